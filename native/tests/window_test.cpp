// The real window under Xvfb (scripts/with-session): its configuration, the clipboard, a message
// box, and the opener's page script going through IPC and the capability check.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <mutex>
#include <set>

#include "host/capability.h"
#include "host/plugins.h"
#include "shell/main_queue.h"
#include "shell/webview.h"
#include "shell/window_plugins.h"
#include "shell_test_helpers.h"
#include "test_support.h"
#include "webview_support.h"

namespace korvo::shell {
namespace {

using test::spin_until;

// What the replaced open_url was asked to open. The mutex lets the op record on one thread while
// the test reads on another, and a multiset keeps duplicates, so a link opened twice does not pass
// for one opened once.
struct Opened {
  std::mutex mutex;
  std::multiset<std::string> urls;
};

// One window per process: the page schemes can be registered only once.
struct WindowTest : ::testing::Test {
  // Shared by the whole suite, so what one test does to the window or its page is there for the
  // next. The pointers stay null when there is no display.
  static inline bool have_display = false;
  static inline test::TempDir* dir = nullptr;
  static inline host::Host* host = nullptr;
  static inline Shell* shell = nullptr;
  static inline Opened* opened = nullptr;

  // Returns early without a display, before anything that needs one is built. `opened` is created
  // ahead of the host and the shell because the replaced op dereferences it as soon as a page
  // calls it.
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr)) return;
    have_display = true;
    mark_main_thread();
    dir = new test::TempDir;
    opened = new Opened;
    host = new host::Host(host::HostOptions{dir->path()}, [](host::PluginHost& plugins,
                                                             const config::AppConfig& config) {
      // The opener's own page script, with an open_url that records instead of launching.
      host::Plugin opener = host::opener_plugin(config);
      // Only this entry of the op map is replaced, and before the plugin is moved into the host. A
      // call without a url is recorded as an empty string, so it would show up as an extra entry
      // in the comparison. The JSON null makes the call succeed for the page.
      opener.ops["open_url"] = [](host::PluginContext&, const nlohmann::json& args) -> CmdResult {
        std::lock_guard lock(opened->mutex);
        opened->urls.insert(args.value("url", ""));
        return nlohmann::json(nullptr);
      };
      plugins.add(std::move(opener));
      plugins.add(clipboard_plugin());
      plugins.add(dialog_plugin());
      plugins.set_capability_check(host::capability_check_for(config));
    });
    shell = new Shell;
    test::start_shell(*host, *shell);
  }

  void SetUp() override {
    // A skip here keeps the test body from running, so the tests can use the shared pointers
    // without checking them.
    if (!have_display) GTEST_SKIP() << "no display (run under scripts/with-session)";
  }
};

TEST_F(WindowTest, OpensWithTheConfiguredTitleSizeAndMinimum) {
  GtkWindow* w = GTK_WINDOW(shell->window);
  EXPECT_STREQ(gtk_window_get_title(w), "Korvo");
  EXPECT_STREQ(gtk_widget_get_name(shell->window), "main");
  GtkWidget* header = gtk_window_get_titlebar(w);
  // These are assertions that stop the test, because the casts and calls after them need a widget
  // of that type.
  ASSERT_TRUE(header && GTK_IS_HEADER_BAR(header));
  EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(header)));
  GtkWidget* title = gtk_header_bar_get_custom_title(GTK_HEADER_BAR(header));
  ASSERT_TRUE(title && GTK_IS_LABEL(title));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "");  // the title is hidden

  // The window gets its size while the main loop runs, so it is polled. The result of the wait is
  // not checked: after a time-out the expectations below fail and show the size it really had.
  int width = 0, height = 0;
  spin_until([&] {
    gtk_window_get_size(w, &width, &height);
    return width == 1200 && height == 800;
  });
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  // Asks for less than the minimum in both directions. The window should shrink from 1200 x 800
  // but stop at 800 x 600 or above, and the wait for a width under 1200 gives the request time to
  // take effect.
  gtk_window_resize(w, 300, 200);
  spin_until(
      [&] {
        gtk_window_get_size(w, &width, &height);
        return width < 1200;
      },
      std::chrono::seconds(2));
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 600);
  // Gives the shared window its configured size back for the tests that follow.
  gtk_window_resize(w, 1200, 800);
}

TEST_F(WindowTest, ClipboardReadsBackWhatWasWritten) {
  host::PluginContext ctx = host->plugin_context();
  host::Plugin clip = clipboard_plugin();
  // The space and the check mark outside ASCII show that the text is kept exactly, not escaped or
  // cut.
  auto r = clip.ops.at("write_text")(ctx, {{"text", "https://share.example.com/a b ✓"}});
  ASSERT_TRUE(r) << r.error();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Runs the main loop until the text arrives and returns a new string the caller must free, or
  // null when there is no text.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "https://share.example.com/a b ✓");
  g_free(text);
  // A context built by itself, not taken from the host: the op has to answer with an error.
  host::PluginContext windowless;
  EXPECT_FALSE(clip.ops.at("write_text")(windowless, {{"text", "x"}}));
}

TEST_F(WindowTest, AskShowsAMessageBoxAndAnswersWithTheButton) {
  host::PluginContext ctx = host->plugin_context();
  host::Plugin dialog = dialog_plugin();
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    // The op answers only once the box is closed, so it waits on a thread of its own while this
    // one runs the main loop that shows the box.
    auto answer = std::async(std::launch::async, [&] {
      return dialog.ops.at("ask")(
          ctx,
          {{"message", "Remove \"Photos\"?"}, {"title", "Remove Folder"}, {"kind", "warning"}});
    });
    GtkWidget* box = nullptr;
    ASSERT_TRUE(spin_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          box = GTK_WIDGET(l->data);
      // Frees only the list; the windows in it still belong to GTK.
      g_list_free(all);
      return box != nullptr;
    }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Remove Folder");
    // Emits the dialog's response signal, just as a click on the button would.
    gtk_dialog_response(GTK_DIALOG(box), response);
    // Polls instead of calling get() at once, which would block this thread and stop the main loop
    // while the op may still need it.
    ASSERT_TRUE(spin_until([&] {
      return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, response == GTK_RESPONSE_YES);
  }
}

TEST_F(WindowTest, LinkClicksLeaveTheAppOnlyWhenTheyShould) {
  // The second address is the document's base, which the wait below recognises it by.
  webkit_web_view_load_html(shell->web_view, "<!doctype html><body></body>",
                            "korvo://localhost/links");
  // The load starts asynchronously: wait for this document, not the one before it.
  ASSERT_TRUE(spin_until([] {
    return !webkit_web_view_is_loading(shell->web_view) &&
           g_strcmp0(webkit_web_view_get_uri(shell->web_view), "korvo://localhost/links") == 0 &&
           test::evaluate(shell->web_view, "document.readyState === 'complete'") == "true";
  }));
  // The opener's listener on the window takes a click it sends out by preventing its default.
  // The page counts those clicks (not prevented when they reach the document, prevented after the
  // window's listeners), so that the test can wait for that many calls: only then is it known that
  // no other link was opened.
  const char* script = R"JS(
    let prevented = false;
    let sent = 0;
    document.addEventListener('click', (e) => { prevented = e.defaultPrevented; });
    window.addEventListener('click', (e) => { if (!prevented && e.defaultPrevented) sent += 1; });
    const click = (href, target, init, handled) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      if (handled) a.addEventListener('click', (e) => e.preventDefault());
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
    };
    click('https://example.com/blank', '_blank', {});
    click('https://example.com/plain', '', {});
    click('https://example.com/ctrl', '', { ctrlKey: true });
    click('https://example.com/shift', '', { shiftKey: true });
    click('mailto:someone@example.com', '_blank', {});
    click('tel:+15551234', '_blank', {});
    click('file:///etc/passwd', '_blank', {});
    click('https://example.com/alt', '_blank', { altKey: true });
    click('https://example.com/meta', '_blank', { metaKey: true });
    click('https://example.com/handled', '_blank', {}, true);
    click('https://example.com/end', '_blank', {});
    window.__linksSent = sent;
  )JS";
  // No callback is needed: the script's last statement sets window.__linksSent, and the wait below
  // polls for that.
  webkit_web_view_evaluate_javascript(shell->web_view, script, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  // Six of the eleven clicks. The plain link has neither a target nor a modifier key, file: is not
  // sent out, alt and meta clicks are left alone, and the handled one was already prevented by its
  // own listener.
  std::multiset<std::string> expected = {"https://example.com/blank",
                                         "https://example.com/ctrl",
                                         "https://example.com/shift",
                                         "mailto:someone@example.com",
                                         "tel:+15551234",
                                         "https://example.com/end"};
  std::string sent;
  ASSERT_TRUE(spin_until([&] {
    // String() turns a value not yet set into "undefined", which tells a script that has not
    // finished from one that counted 0.
    sent = test::evaluate(shell->web_view, "String(window.__linksSent)");
    return sent != "undefined";
  }));
  ASSERT_TRUE(spin_until([&] {
    // Held for one poll only: the op takes the same mutex to record a link, so it must be free
    // while the loop runs.
    std::lock_guard lock(opened->mutex);
    return opened->urls.size() >= std::stoul(sent);
  })) << sent
      << " links sent";
  EXPECT_EQ(std::stoul(sent), expected.size());
  std::lock_guard lock(opened->mutex);
  // Compared without regard to the order in which the calls arrived.
  EXPECT_EQ(opened->urls, expected);
}

}  // namespace
}  // namespace korvo::shell

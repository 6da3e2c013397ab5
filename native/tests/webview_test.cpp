// The window shell against a real WebKitGTK web view: events reach the page's handler with
// their payload intact. Needs a display (the test run provides Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "app.h"
#include "shell/main_queue.h"
#include "shell/plugin.h"
#include "shell/webview.h"
#include "test_support.h"

namespace korvo::shell {
namespace {

// Runs the main loop until `done` or the deadline.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string value;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.value;
}

TEST(Webview, EventsReachThePageWithTheirPayload) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static app::App app;
  ASSERT_TRUE(app::setup(app, dir.path()).ok());
  static PluginHost plugins;
  static Shell shell;
  shell.app = &app;
  shell.plugins = &plugins;
  register_schemes(shell);
  create_window(shell, config::WindowConfig{});
  ASSERT_TRUE(spin_until([] {
    return !webkit_web_view_is_loading(shell.web_view) &&
           g_str_has_prefix(webkit_web_view_get_uri(shell.web_view), "korvo://localhost/");
  }));
  evaluate(shell.web_view,
           "window.__korvoEvent = (name, payload) => { window.__got = JSON.stringify([name, payload]); }; 1");

  nlohmann::json payload = {{"watcherId", "w1"}, {"kind", "create"}, {"paths", {"/a/b\"c</script>"}}};
  std::thread([] {
    emit_event(shell, "fs://change",
               {{"watcherId", "w1"}, {"kind", "create"}, {"paths", {"/a/b\"c</script>"}}});
  }).join();
  std::string got;
  ASSERT_TRUE(spin_until([&] {
    got = evaluate(shell.web_view, "window.__got || ''");
    return !got.empty();
  }));
  EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::array({"fs://change", payload}));
  gtk_widget_destroy(shell.window);
}

}  // namespace
}  // namespace korvo::shell

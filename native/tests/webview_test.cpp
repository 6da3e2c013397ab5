// The window shell against a real WebKitGTK web view: events reach the page's handler with
// their payload intact. Needs a display (the test run provides Xvfb).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "shell/ipc_outbox.h"
#include "shell/main_queue.h"
#include "shell/open_folders.h"
#include "shell/webview.h"
#include "test_support.h"
#include "webview_support.h"

namespace korvo::shell {
namespace {

using test::evaluate;
using test::spin_until;

TEST(Webview, EventsReachThePageWithTheirPayload) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static host::Host host(host::HostOptions{dir.path()});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));
  // The page's own bridge installs the event handler while it starts; record events only after
  // that, so start-up cannot replace the recorder.
  ASSERT_TRUE(spin_until([] {
    return evaluate(shell.web_view, "typeof window.__korvoEvent === 'function'") == "true";
  }));
  evaluate(shell.web_view,
           "window.__korvoEvent = (name, payload) => { window.__got = JSON.stringify([name, "
           "payload]); }; 1");

  std::thread([] {
    emit_event(shell, "fs://change",
               {{"watcherId", "w1"}, {"kind", "create"}, {"paths", {"/a/b\"c</script>"}}});
  }).join();
  std::string got;
  ASSERT_TRUE(spin_until([&] {
    got = evaluate(shell.web_view, "window.__got || ''");
    return !got.empty();
  }));
  // The payload arrives as an object, its members in the order they were written.
  EXPECT_EQ(got,
            R"(["fs://change",{"watcherId":"w1","kind":"create","paths":["/a/b\"c</script>"]}])");

  // Raw bytes in place of the argument object reach the dispatcher as a bytes payload.
  evaluate(shell.web_view,
           "window.__korvoIpc('keyring_get', new Uint8Array([1, 2])).then(r => { window.__raw = "
           "r.ok + ' ' + r.error; }); 1");
  std::string raw;
  ASSERT_TRUE(spin_until([&] {
    raw = evaluate(shell.web_view, "window.__raw || ''");
    return !raw.empty();
  }));
  EXPECT_EQ(
      raw,
      "false invalid args `key` for command `keyring_get`: command keyring_get expected a value "
      "for key key but the IPC call used a bytes payload");

  // The test runs under LANG=C.UTF-8 (or whatever the caller has): numbers are grouped as in
  // the page's language, never in ICU's POSIX variant.
  const char* lang = g_getenv("LANG");
  if (lang && (std::string(lang) == "C.UTF-8" || std::string(lang) == "C")) {
    EXPECT_EQ(evaluate(shell.web_view, "navigator.language"), "en-US");
    EXPECT_EQ(evaluate(shell.web_view, "(10000).toLocaleString()"), "10,000");
  }
  gtk_widget_destroy(shell.window);
}

TEST(Webview, CallsMadeTogetherEachGetTheirOwnReply) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static host::Host host(host::HostOptions{dir.path()});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));

  // Replies come back several to a message and in whatever order the calls finish; each must
  // still reach its own call, errors included.
  evaluate(shell.web_view, R"(
    window.__many = '';
    const calls = [];
    for (let i = 0; i < 300; i++)
      calls.push(window.__korvoIpc('db_select', { sql: 'SELECT ?', params: [i] }));
    calls.push(window.__korvoIpc('exif_extract', {}));
    calls.push(window.__korvoIpc('no_such_command', {}));
    // A lone surrogate, which the JSON reader refuses: still answered, so the promise settles.
    calls.push(window.__korvoIpc('db_select', { sql: "SELECT '\ud800'", params: [] }));
    Promise.all(calls).then((replies) => {
      window.__many = JSON.stringify(replies.map((r) => (r.ok ? r.value[0][0] : r.error)));
    });
    1)");
  std::string many;
  ASSERT_TRUE(spin_until([&] {
    many = evaluate(shell.web_view, "window.__many || ''");
    return !many.empty();
  }));
  nlohmann::json want = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) want.push_back(i);
  want.push_back(
      "invalid args `path` for command `exif_extract`: command exif_extract missing required key "
      "path");
  want.push_back("Command no_such_command not found");
  want.push_back("invalid IPC message");
  EXPECT_EQ(nlohmann::json::parse(many), want);

  // A post in the bridge's own shape with a guessed token is refused as a whole.
  evaluate(shell.web_view, R"(
    window.__guess = '';
    window.webkit.messageHandlers.ipc
      .postMessage('{"token":"0"}\n{"id":1,"cmd":"db_select","args":{"sql":"SELECT 1"}}')
      .then((answer) => { window.__guess = answer; });
    1)");
  std::string guess;
  ASSERT_TRUE(spin_until([&] {
    guess = evaluate(shell.web_view, "window.__guess || ''");
    return !guess.empty();
  }));
  EXPECT_EQ(guess, R"({"ok":false,"error":"IPC call refused: not from the app's main frame"})");

  // Where a statement's name stands in a line is only a hint of where the line is read: the call
  // that runs is the one the whole line names. A post is answered with whatever replies are ready,
  // the app page's own calls' too, and a reply may just as well answer the page's next post: the
  // line is posted again (under ids the page never uses) until an answer holds one of its replies.
  const std::string header = nlohmann::json({{"token", shell.ipc_token}}).dump();
  evaluate(shell.web_view, "window.__header = " + nlohmann::json(header).dump() + R"(;
    window.__hinted = '';
    let id = 100000;
    const again = setInterval(() => {
      if (window.__hinted || id === 100500) return clearInterval(again);
      const line = JSON.stringify({ id: id++, x: { cmd: 'db_select' }, cmd: 'no_such_command' });
      window.webkit.messageHandlers.ipc.postMessage(window.__header + '\n' + line).then((answer) => {
        if (answer.split('\n')[0].split(',').some((i) => Number(i) >= 100000))
          window.__hinted ||= answer;
      });
    }, 10);
    1)");
  std::string hinted;
  ASSERT_TRUE(spin_until([&] {
    hinted = evaluate(shell.web_view, "window.__hinted || ''");
    return !hinted.empty();
  }));
  const size_t newline = hinted.find('\n');
  std::vector<int64_t> ids;
  std::stringstream id_list(hinted.substr(0, newline));
  for (std::string id; std::getline(id_list, id, ',');) ids.push_back(std::stoll(id));
  const nlohmann::json replies = nlohmann::json::parse(hinted.substr(newline + 1));
  const auto ours = std::find_if(ids.begin(), ids.end(), [](int64_t id) { return id >= 100000; });
  EXPECT_EQ(replies.at(ours - ids.begin()),
            nlohmann::json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  gtk_widget_destroy(shell.window);
}

// A web process that ends never leaves the window blank: the page is loaded again in a new one,
// from the start page, which is told why.
TEST(Webview, APageWhoseProcessEndsIsLoadedAgain) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static host::Host host(host::HostOptions{dir.path()});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));
  auto loaded_again = [&](const char* why) {
    return spin_until(
        [&] {
          const char* uri = webkit_web_view_get_uri(shell.web_view);
          return uri &&
                 std::string(uri).find(std::string("recovered=") + why) != std::string::npos &&
                 !webkit_web_view_is_loading(shell.web_view) &&
                 evaluate(shell.web_view, "typeof window.__korvoIpc") == "function";
        },
        std::chrono::seconds(40));
  };

  // Twice: the page loaded again is watched as the first was. The second ending follows soon
  // after the first, so the page is told not to reopen where it was (that may be what ends it).
  for (const char* why : {"ended", "again"}) {
    webkit_web_view_load_uri(shell.web_view, "korvo://localhost/index.html");
    ASSERT_TRUE(spin_until([&] {
      const char* uri = webkit_web_view_get_uri(shell.web_view);
      return uri && !std::strstr(uri, "recovered=") && !webkit_web_view_is_loading(shell.web_view);
    }));
    webkit_web_view_terminate_web_process(shell.web_view);
    EXPECT_TRUE(loaded_again(why)) << why;
  }
  gtk_widget_destroy(shell.window);
}

// A page that stops running while its process stays alive is ended by the watchdog and loaded
// again; one busy for less than the watchdog's limit is left alone.
TEST(Webview, APageThatStopsRunningIsLoadedAgain) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static host::Host host(host::HostOptions{dir.path()});
  static Shell shell;
  shell.options.watchdog = {std::chrono::milliseconds(200), std::chrono::milliseconds(3000)};
  ASSERT_TRUE(test::start_shell(host, shell));
  ASSERT_TRUE(spin_until([] {
    const char* uri = webkit_web_view_get_uri(shell.web_view);
    return uri && !webkit_web_view_is_loading(shell.web_view) &&
           evaluate(shell.web_view, "typeof window.__korvoIpc") == "function";
  }));
  evaluate(shell.web_view, "window.__same = 'yes'; 1");

  // Busy for most of the limit, twice with a breath between: still the same document.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(evaluate(shell.web_view,
                       "(() => { const end = Date.now() + 1500; while (Date.now() < end); })(); 1"),
              "1");
    spin_until([] { return false; }, std::chrono::milliseconds(300));
  }
  spin_until([] { return false; }, std::chrono::milliseconds(3000));
  EXPECT_EQ(evaluate(shell.web_view, "window.__same"), "yes");
  const char* uri = webkit_web_view_get_uri(shell.web_view);
  EXPECT_EQ(std::strstr(uri, "recovered="), nullptr) << uri;

  // A script that never returns: the page is loaded again in a new process, and says why.
  evaluate(shell.web_view, "setTimeout(() => { for (;;) {} }, 0); 1");
  EXPECT_TRUE(spin_until(
      [] {
        const char* now = webkit_web_view_get_uri(shell.web_view);
        return now && std::strstr(now, "recovered=ended") &&
               !webkit_web_view_is_loading(shell.web_view) &&
               evaluate(shell.web_view, "typeof window.__korvoIpc") == "function";
      },
      std::chrono::seconds(40)));
  EXPECT_EQ(evaluate(shell.web_view, "String(window.__same)"), "undefined");
  gtk_widget_destroy(shell.window);
}

// A folder a start names waits until a listener of the page takes it: offered again while the
// page has none (as a page still starting has none), and across a new document, until the app's
// own listener opens it.
TEST(Webview, AFolderWaitsUntilThePageTakesIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  mark_main_thread();
  test::TempDir dir;
  static host::Host host(host::HostOptions{dir.path()});
  static Shell shell;
  ASSERT_TRUE(test::start_shell(host, shell));
  ASSERT_TRUE(spin_until([] {
    return evaluate(shell.web_view, "typeof window.__korvoEvent === 'function'") == "true";
  }));
  evaluate(shell.web_view,
           "window.__offers = 0; window.__korvoEvent = (name) => { if (name === "
           "'app://open-folder') window.__offers++; return false; }; 1");
  const std::filesystem::path folder = dir.path() / "Pictures \"2\"";
  std::filesystem::create_directories(folder);
  open_folder(shell, folder.string());
  ASSERT_TRUE(spin_until(
      [] { return std::atoi(evaluate(shell.web_view, "window.__offers").c_str()) >= 2; }));
  EXPECT_EQ(shell.folders.waiting.size(), 1u);

  // The page starts again: the folder reaches the app's own listener, which opens it.
  webkit_web_view_load_uri(shell.web_view, "korvo://localhost/index.html");
  EXPECT_TRUE(spin_until(
      [&] {
        return evaluate(shell.web_view, "new URL(location.href).searchParams.get('folder')") ==
               folder.string();
      },
      std::chrono::seconds(40)));
  EXPECT_TRUE(shell.folders.waiting.empty());

  // What is not a folder is never queued.
  open_folder(shell, (dir.path() / "missing").string());
  EXPECT_TRUE(shell.folders.waiting.empty());
  gtk_widget_destroy(shell.window);
}

TEST(Webview, PageLanguagesComeFromTheLocaleNames) {
  using Names = std::vector<std::string>;
  const std::pair<Names, Names> cases[] = {
      {{"C.UTF-8", "C"}, {"en-US"}},
      {{"POSIX"}, {"en-US"}},
      {{}, {"en-US"}},
      {{"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}, {"en-GB", "en"}},
      {{"de_DE.UTF-8@euro", "de_DE@euro", "de_DE", "de", "C"}, {"de-DE", "de"}},
      {{"fr", "de", "fr", "C"}, {"fr", "de"}},
  };
  for (const auto& [names, want] : cases) EXPECT_EQ(page_languages(names), want);
}

}  // namespace
}  // namespace korvo::shell

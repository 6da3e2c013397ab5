// The window shell against a real WebKitGTK web view: events reach the page's handler with
// their payload intact. Needs a display (the test run provides Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "shell/ipc_outbox.h"
#include "shell/main_queue.h"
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

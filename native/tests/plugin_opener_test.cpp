// The opener through korvo-ipc with a private desktop database: a test handler stands in for the
// browser, the image viewer and the file manager, and records what it was asked to open.
#include <gtest/gtest.h>

#include "ipc_client.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::host {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home, desktop database and data folder. tmp comes first because home and
// record are built from it, and ipc comes last so that it is destroyed before the directory it
// works in.
struct OpenerFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path record = tmp.path() / "opened.txt";
  std::unique_ptr<test::IpcClient> ipc;

  void SetUp() override {
    fs::path share = tmp.path() / "share";
    fs::path handler = tmp.path() / "handler.sh";
    // Appends its first argument as one line, so the record holds one line per launch. The shell
    // quoting relies on a temporary path without single quotes.
    test::write_text(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    // The desktop entry runs the script directly, so it needs the execute permission.
    fs::permissions(handler, fs::perms::owner_all);
    // %u hands over one URL or file per launch. The types cover both URL schemes, the picture and
    // the folder that a reveal falls back to.
    test::write_text(
        share / "applications/korvo-test-handler.desktop",
        "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler.string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;image/jpeg;"
            "inode/directory;\nNoDisplay=true\n");
    // The defaults are spelled out because /usr/share is searched too and may hold other
    // applications for the same types.
    test::write_text(
        tmp.path() / "config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=korvo-test-handler.desktop\n"
        "x-scheme-handler/mailto=korvo-test-handler.desktop\n"
        "image/jpeg=korvo-test-handler.desktop\ninode/directory=korvo-test-handler.desktop\n");
    // The content starts like a JPEG as well, so the type comes out as image/jpeg whether it is
    // judged by name or by content.
    test::write_text(home / "Pictures/a.jpg", "\xff\xd8\xff\xe0 jpeg");
    // A picture of the same kind outside the connected folder: its location alone must get it
    // refused.
    test::write_text(tmp.path() / "elsewhere/b.jpg", "\xff\xd8\xff\xe0 jpeg");
    test::write_text(home / ".ssh/id_ed25519", "key");
    // The connected folder, as the folder dialog records it.
    test::write_text(
        tmp.path() / "data/persisted-scope.json",
        nlohmann::json{{"version", 1}, {"folders", {(home / "Pictures").string()}}}.dump());
    // Created last, once the scope file, the handler and the defaults are on disk. Both
    // configuration variables point into tmp, which keeps the defaults of the user and the system
    // out of the test.
    ipc = std::make_unique<test::IpcClient>(
        tmp.path() / "data",
        test::IpcClient::Env{
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (tmp.path() / "data-home").string()},
            {"XDG_DATA_DIRS", share.string() + ":/usr/share"},  // the MIME database
            {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
            {"XDG_CONFIG_DIRS", (tmp.path() / "config").string()},
            {"XDG_CURRENT_DESKTOP", "korvo-test"}});
  }

  // The handler is a process of its own and may write after the call has returned, so this polls
  // for at_least lines and then reads the whole file once more. The result can be longer than
  // asked for, which lets a surplus launch show up. The outcome of the wait is not checked here:
  // if lines are missing, the shorter list fails the caller's comparison.
  std::vector<std::string> opened(size_t at_least) {
    test::eventually([&] {
      std::istringstream in(test::read_text(record));
      size_t n = 0;
      for (std::string l; std::getline(in, l);) ++n;
      return n >= at_least;
    });
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(record));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(OpenerFixture, OpensAllowedUrlsAndPathsWithTheirDefaultHandler) {
  auto url = ipc->call("plugin:opener|open_url", {{"url", "https://example.com/search?q=a"}});
  ASSERT_TRUE(url["ok"].get<bool>()) << url.dump();
  ASSERT_TRUE(ipc->call("plugin:opener|open_url", {{"url", "mailto:someone@example.com"}})["ok"]
                  .get<bool>());
  auto path = ipc->call("plugin:opener|open_path", {{"path", (home / "Pictures/a.jpg").string()}});
  ASSERT_TRUE(path["ok"].get<bool>()) << path.dump();
  // No file-manager service on the bus: the folder holding the item is opened.
  auto reveal =
      ipc->call("plugin:opener|reveal_item_in_dir", {{"path", (home / "Pictures/a.jpg").string()}});
  ASSERT_TRUE(reveal["ok"].get<bool>()) << reveal.dump();
  // Four launches are due: two URLs, the picture and its folder.
  auto lines = opened(4);
  // Separate handler processes may write in any order, so order is ignored, while a multiset still
  // notices a target opened twice.
  std::multiset<std::string> got(lines.begin(), lines.end());
  std::multiset<std::string> expected = {
      "https://example.com/search?q=a", "mailto:someone@example.com",
      // local files reach the handler as paths
      (home / "Pictures/a.jpg").string(), (home / "Pictures").string()};
  EXPECT_EQ(got, expected);
}

TEST_F(OpenerFixture, RefusedTargetsLaunchNothing) {
  // A link inside the connected folder that leads out of it. Paths through it must be judged by
  // where they end, not by how they begin.
  fs::create_directory_symlink(home / ".ssh", home / "Pictures/out");
  // The error text is part of the rule. Dots are folded in it, so Pictures/../.ssh/id_ed25519 is
  // reported as .ssh/id_ed25519, while a path through the link is reported as it was given,
  // without naming the link's target. Missing and existing files outside the connected folder get
  // the same wording, so the answer does not tell which of them exist.
  struct Case {
    const char* op;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"open_path",
       {{"path", (tmp.path() / "elsewhere/b.jpg").string()}},
       "Not allowed to open path " + (tmp.path() / "elsewhere/b.jpg").string()},
      {"reveal_item_in_dir", {{"path", "/etc/passwd"}}, "Not allowed to open path /etc/passwd"},
      // The home folder outside the connected folders, an existing file and a missing one alike.
      {"open_path",
       {{"path", (home / ".ssh/id_ed25519").string()}},
       "Not allowed to open path " + (home / ".ssh/id_ed25519").string()},
      {"open_path",
       {{"path", (home / ".ssh/missing").string()}},
       "Not allowed to open path " + (home / ".ssh/missing").string()},
      {"reveal_item_in_dir",
       {{"path", (home / ".ssh").string()}},
       "Not allowed to open path " + (home / ".ssh").string()},
      {"open_path",
       {{"path", (home / "Pictures/../.ssh/id_ed25519").string()}},
       "Not allowed to open path " + (home / ".ssh/id_ed25519").string()},
      {"open_path",
       {{"path", (home / "Pictures/out/id_ed25519").string()}},
       "Not allowed to open path " + (home / "Pictures/out/id_ed25519").string()},
      {"open_path",
       {{"path", (home / "Pictures/out/missing").string()}},
       "Not allowed to open path " + (home / "Pictures/out/missing").string()},
      // Inside, a missing file is said to be missing.
      {"open_path",
       {{"path", (home / "Pictures/gone.jpg").string()}},
       "No such file: " + (home / "Pictures/gone.jpg").string()},
  };
  for (const auto& c : cases) {
    auto r = ipc->call(std::string("plugin:opener|") + c.op, c.args);
    ASSERT_FALSE(r["ok"].get<bool>()) << c.op;
    EXPECT_EQ(r["error"], c.error);
  }
  // A call after the refusals proves the handler would have had time to write.
  ASSERT_TRUE(
      ipc->call("plugin:opener|open_url", {{"url", "https://example.com/last"}})["ok"].get<bool>());
  // The whole record is returned, so a launch by one of the refused calls would stand as an extra
  // line and break the equality.
  EXPECT_EQ(opened(1), std::vector<std::string>{"https://example.com/last"});
}

}  // namespace
}  // namespace korvo::host

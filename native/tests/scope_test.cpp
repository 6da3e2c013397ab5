/*
 * Tests which paths and URLs the program may touch, from plain string functions up to a dispatched
 * plugin call. The table tests feed normalisation, glob matching, path scopes and URL patterns
 * directly, and the configuration tests check what the build settings turn into. The fixture tests
 * then run the capability check made from that configuration against a real folder tree with
 * symlinks. Folders picked at run time sit in the shared scope::granted(), so the fixture empties
 * it around its tests, while the last test follows a separate record through a file on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/config.h"
#include "base/data_folder.h"
#include "host/capability.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::host {
namespace {

namespace fs = std::filesystem;
using scope::Follow;

// Paths are resolved as text, so none of these has to exist. A ".." at the root has nowhere to go,
// which turns "/../../etc" into "/etc", and "/a/.." ends as "/" rather than as an empty string.
// Input without a leading slash gives nullopt.
TEST(ScopePaths, LexicalNormalisation) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/../../etc", "/etc"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/", "/"},
      {"/a/..", "/"},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"./a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scope::normalize_absolute(c.in), c.out) << c.in;
}

TEST(ScopePaths, GlobMatchesByComponent) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "", true},          {"**", "a/b/c", true},
      {"*", "a", true},          {"*", "a/b", false},
      {"*", "", false},          {"*.jpg", "x.jpg", true},
      {"*.jpg", "x.JPG", false}, {"a/**", "a", true},
      {"a/**", "ab", false},     {"a/**/c", "a/b/x/c", true},
      {"a/**/c", "a/c", true},   {"a/*/c", "a/b/x/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scope::glob_match_components(c.glob, c.path), c.match) << c.glob << " " << c.path;
}

struct ScopeTree {
  // Must stay the first member: the strings below are initialised from its path, in declaration
  // order.
  test::TempDir tmp;
  std::string root = tmp.path().string();
  std::string app = root + "/app";
  std::string outside = root + "/outside";
  ScopeTree() {
    fs::create_directories(app + "/sub");
    fs::create_directories(root + "/app2");
    fs::create_directories(outside);
    fs::create_directories(root + "/real-photos/2024");
    test::write_text(outside + "/secret.txt", "s");
    test::write_text(app + "/sub/a.jpg", "a");
    // Both links lie under app by name but resolve to outside, which tells a check of the text
    // alone from one that resolves links.
    fs::create_directory_symlink(outside, app + "/link");
    fs::create_symlink(outside + "/secret.txt", app + "/filelink");
    fs::create_directory_symlink(root + "/real-photos", root + "/picked-link");
  }
};

TEST(ScopePaths, AllowedAndRefusedPaths) {
  ScopeTree t;
  scope::PathScope s;
  // The first of the three folders stands for $APPDATA. The result is optional, and dereferencing
  // it relies on that folder not being empty.
  s.allow(*scope::expand_pattern("$APPDATA/**", {t.app, "", ""}));
  s.allow({t.root + "/picked-link", "**"});
  s.allow({t.root + "/real-photos", "**"});
  struct Case {
    std::string path;
    // Final also resolves a link in the last component, as reading does; NotFinal judges the link
    // itself, as renaming does. The two filelink rows share one path and differ only in this.
    Follow follow;
    bool allowed;
  } cases[] = {
      {t.app, Follow::Final, true},  // "**" covers the folder itself
      {t.app + "/sub/a.jpg", Follow::Final, true},
      {t.app + "/sub/missing/deeper.jpg", Follow::Final, true},
      {t.app + "/../outside/secret.txt", Follow::Final, false},  // ".." never escapes
      {t.root + "/app2/x", Follow::Final, false},                // a sibling sharing the prefix
      {t.root + "/APP/sub/a.jpg", Follow::Final, false},         // case-sensitive
      {t.app + "/link/secret.txt", Follow::Final, false},        // a symlinked folder leading out
      {t.app + "/link", Follow::Final, false},
      {t.app + "/filelink", Follow::Final, false},          // reading through a file link
      {t.app + "/filelink", Follow::NotFinal, true},        // renaming the link itself
      {t.root + "/picked-link/2024", Follow::Final, true},  // a picked folder reached by a link
      {t.root + "/real-photos/2024", Follow::Final, true},
      {t.outside + "/secret.txt", Follow::Final, false},
  };
  for (const auto& c : cases) {
    // The scope is asked about the normalised path, so app + "/../outside/secret.txt" arrives as
    // outside + "/secret.txt" and is refused like the last row.
    auto normalized = scope::normalize_absolute(c.path);
    ASSERT_TRUE(normalized) << c.path;
    EXPECT_EQ(s.allows(*normalized, c.follow), c.allowed) << c.path;
  }
}

TEST(ScopePaths, PatternBaseIsLiteral) {
  // A folder whose name holds "*" stands for itself only.
  scope::PathScope s;
  s.allow(*scope::expand_pattern("$APPDATA/**", {"/data/*", "", ""}));
  EXPECT_TRUE(s.allows("/data/*/x", Follow::NotFinal));
  EXPECT_FALSE(s.allows("/data/other/x", Follow::NotFinal));
  EXPECT_FALSE(scope::expand_pattern("$APPDATA/**", {"", "", ""}));
  // The variable name has to end at the slash, so a longer name that merely starts with $APPDATA
  // is not expanded.
  EXPECT_FALSE(scope::expand_pattern("$APPDATAX/**", {"/data", "", ""}));
}

TEST(ScopeUrls, HttpScopeTable) {
  std::vector<std::string> patterns = {"https://api.example.com/**",
                                       "https://store.example.net/**"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1/x?y=1", true},
      {"https://API.Example.com/", true},
      {"https://api.example.com", true},
      {"https://api.example.com:443/a", true},
      {"https://store.example.net/bucket/key%20with%20space.jpg", true},
      {"http://api.example.com/x", false},
      {"https://api.example.com.evil.org/", false},
      {"https://evil.org/https://api.example.com/", false},
      {"https://api.example.com@evil.org/", false},
      {"https://api.example.com:8443/", false},
      {"ftp://api.example.com/", false},
      {"https://sub.api.example.com/", false},
  };
  for (const auto& c : cases) {
    auto url = net::parse_url(c.url);
    // Each row has to parse, so that a refusal below comes from the scope and not from a malformed
    // URL.
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(scope::url_allowed(patterns, *url), c.allowed) << c.url;
  }
  EXPECT_FALSE(net::parse_url("not a url"));
  EXPECT_FALSE(net::parse_url("https://exa mple.com/"));
}

// The patterns come from the built configuration here, not from the test. They have to cover
// mailto and tel, which carry no host, while file, javascript, data and the program's own scheme
// stay out.
TEST(ScopeUrls, OpenerScopeTable) {
  const config::AppConfig config = config::build_config().value();
  const auto& patterns = config.scopes.opener_urls;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/search?q=1", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"korvo://localhost/index.html", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) {
    auto url = net::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(scope::url_allowed(patterns, *url), c.allowed) << c.url;
  }
}

TEST(Configuration, IdentityWindowAndCapability) {
  auto built = config::build_config();
  ASSERT_TRUE(built);
  const auto& c = *built;
  EXPECT_EQ(c.product_name, "Korvo");
  EXPECT_EQ(c.identifier, "com.dx5.korvo");
  EXPECT_EQ(c.version, "1.7.0");
  // An ASSERT, because windows[0] below would read past the end of an empty vector.
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].width, 1200);
  EXPECT_EQ(c.windows[0].min_height, 600);
  EXPECT_EQ(c.capability.size(), 143u);  // 145 entries less the two scope-only ones
  EXPECT_EQ(c.capability.granted.size(), 18u);
  EXPECT_TRUE(c.capability.allows("window", "start_dragging"));
  EXPECT_FALSE(c.capability.allows("fs", "copy_file"));
  EXPECT_FALSE(c.capability.allows("shell", "execute"));
}

TEST(Configuration, BuildSettingsBecomePatterns) {
  config::BuildSettings s;
  // The empty entry is dropped: three hosts go in, and two patterns come out in the same order.
  s.http_hosts = {"oauth.example.com", "", "store.example.net"};
  s.updater_endpoint = "https://releases.example.org/latest.json";
  s.updater_pubkey = "key";
  auto c = config::build_config_from(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scopes.http, (std::vector<std::string>{"https://oauth.example.com/**",
                                                      "https://store.example.net/**"}));
  EXPECT_EQ(c->updater.endpoints.size(), 1u);
  // Plain http only to the loopback interface, where nothing can be read or changed in between.
  for (const auto& [endpoint, accepted] : std::vector<std::pair<std::string, bool>>{
           {"http://releases.example.org/latest.json", false},
           {"http://127.0.0.1:8123/latest.json", true},
           {"http://localhost/latest.json", true},
           {"http://[::1]:9/latest.json", true},
           {"http://127.0.0.1.example.org/latest.json", false},
           {"http://localhost.example.org:80/latest.json", false},
           {"ftp://127.0.0.1/latest.json", false},
           {"not a url", false}}) {
    // Only the endpoint changes between rows, so it alone decides the outcome. The loopback names
    // must match the whole host: "127.0.0.1.example.org" begins like one and is still refused.
    s.updater_endpoint = endpoint;
    EXPECT_EQ(bool(config::build_config_from(s)), accepted) << endpoint;
  }
  // The loop leaves "not a url" behind, which would fail the build by itself and hide what the
  // host entry below does.
  s.updater_endpoint.clear();
  s.http_hosts = {"evil.com/x?"};
  EXPECT_FALSE(config::build_config_from(s));
}

struct CapabilityFixture : ::testing::Test {
  ScopeTree tree;
  PluginContext ctx;
  // Declared before `check`, which is built from it during member initialisation.
  const config::AppConfig config = config::build_config().value();
  CapabilityCheck check = capability_check_for(config);
  void SetUp() override {
    // The granted folders outlive a test, and one left over would widen the scope of the next.
    scope::granted().clear();
    // tree.app plays the data folder, which puts paths below it in scope and leaves tree.outside
    // out until it is granted.
    ctx.data_dir = tree.app;
    ctx.resource_dir = tree.root + "/resources";
  }
  void TearDown() override { scope::granted().clear(); }
  Status run(const std::string& plugin, const std::string& op, const nlohmann::json& args) {
    return check(ctx, plugin, op, args);
  }
};

TEST_F(CapabilityFixture, RefusesWhatIsNotGranted) {
  EXPECT_TRUE(run("dialog", "open", {{"directory", true}}));
  EXPECT_TRUE(run("os", "platform", nlohmann::json::object()));
  // Both paths lie in the data folder, so the refusal concerns the operation, and the message
  // names that instead of a path.
  Status s = run("fs", "copy_file", {{"fromPath", tree.app + "/a"}, {"toPath", tree.app + "/b"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "plugin:fs|copy_file not allowed");
  EXPECT_FALSE(run("shell", "execute", {{"program", "sh"}}));
  // A granted operation without a scope rule touches nothing either.
  EXPECT_FALSE(run("fs", "write_file", {{"path", tree.app + "/x"}}));
}

TEST_F(CapabilityFixture, ChecksEveryPathArgument) {
  EXPECT_TRUE(run("fs", "read_dir", {{"path", tree.app + "/sub"}}));
  Status out = run("fs", "read_dir", {{"path", tree.outside}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "forbidden path: " + tree.outside);
  // A relative path is refused rather than resolved against some folder, and a missing path
  // argument is refused rather than taken as nothing to check.
  EXPECT_FALSE(run("fs", "read_dir", {{"path", "sub"}}));
  EXPECT_FALSE(run("fs", "read_dir", nlohmann::json::object()));
  EXPECT_FALSE(run("fs", "read_file", {{"path", tree.app + "/link/secret.txt"}}));
  // Both ends of a rename are checked: this one has only its target out of scope, the next only
  // its source.
  EXPECT_FALSE(run("fs", "rename",
                   {{"oldPath", tree.app + "/sub/a.jpg"}, {"newPath", tree.outside + "/a.jpg"}}));
  EXPECT_FALSE(run("fs", "rename",
                   {{"oldPath", tree.outside + "/secret.txt"}, {"newPath", tree.app + "/s.txt"}}));
  // The target does not exist yet, which must not count against it.
  EXPECT_TRUE(run("fs", "rename",
                  {{"oldPath", tree.app + "/sub/a.jpg"}, {"newPath", tree.app + "/sub/b.jpg"}}));
  // A picked folder joins the scope with everything below it.
  ASSERT_TRUE(scope::granted().grant(tree.outside));
  EXPECT_TRUE(run("fs", "read_dir", {{"path", tree.outside}}));
  // Refused above through the same link; now the folder it resolves to is in scope.
  EXPECT_TRUE(run("fs", "read_file", {{"path", tree.app + "/link/secret.txt"}}));
}

TEST_F(CapabilityFixture, OpenerAndHttpScopes) {
  EXPECT_TRUE(run("opener", "open_url", {{"url", "https://example.com/x"}}));
  Status file = run("opener", "open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Not allowed to open url file:///etc/passwd");
  // open_path goes by the path scope, not by the URL patterns, and reveal_item_in_dir does the
  // same.
  EXPECT_FALSE(run("opener", "open_path", {{"path", "/etc/passwd"}}));
  EXPECT_TRUE(run("opener", "open_path", {{"path", tree.app + "/sub/a.jpg"}}));
  EXPECT_FALSE(run("opener", "reveal_item_in_dir", {{"path", tree.outside + "/secret.txt"}}));
  // Roots outside the home folder (on /media or /mnt) open once picked.
  ASSERT_TRUE(scope::granted().grant(tree.outside));
  EXPECT_TRUE(run("opener", "reveal_item_in_dir", {{"path", tree.outside + "/secret.txt"}}));
  Status http = run("http", "fetch", {{"url", "https://unlisted.example.com/"}});
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), "url not allowed on the configured scope: https://unlisted.example.com/");
}

TEST_F(CapabilityFixture, RefusedCallDoesNothing) {
  PluginHost host;
  host.add(fs_plugin(config));
  host.set_capability_check(check);
  std::promise<CmdResult> answer;
  // The return value does not carry the verdict: it is true here although the call is refused. The
  // refusal reaches the callback.
  ASSERT_TRUE(host.dispatch(
      ctx, "plugin:fs|rename",
      {{"oldPath", tree.outside + "/secret.txt"}, {"newPath", tree.app + "/stolen.txt"}},
      [&](CmdResult r) { answer.set_value(std::move(r)); }));
  // Blocks until the callback has run, which also keeps `answer`, captured by reference, alive for
  // it.
  CmdResult r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "forbidden path: " + tree.outside + "/secret.txt");
  EXPECT_TRUE(fs::exists(tree.outside + "/secret.txt"));
  EXPECT_FALSE(fs::exists(tree.app + "/stolen.txt"));
}

TEST(GrantedFolders, RecordSurvivesARestart) {
  test::TempDir tmp;
  fs::path file = data_folder::granted_folders(tmp.path());
  fs::create_directories(tmp.path() / "photos");
  {
    scope::GrantedFolders first;
    // No record exists yet, and that counts as success with an empty list.
    ASSERT_TRUE(first.load(file));
    EXPECT_TRUE(first.folders().empty());
    // Stored in normalised form, so this spelling and the plain one below are the same folder and
    // `second` finds a single entry.
    ASSERT_TRUE(first.grant((tmp.path() / "photos/../photos").string()));
    ASSERT_TRUE(first.grant((tmp.path() / "photos").string()));  // once only
    EXPECT_FALSE(first.grant("relative/folder"));
  }
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  scope::GrantedFolders second;
  ASSERT_TRUE(second.load(file));
  EXPECT_EQ(second.folders(), (std::vector<std::string>{(tmp.path() / "photos").string()}));

  test::write_text(file, "{not json");
  scope::GrantedFolders third;
  // A broken record makes load fail and leaves the list empty, but the object stays usable for the
  // grant below.
  EXPECT_FALSE(third.load(file));
  EXPECT_TRUE(third.folders().empty());
  ASSERT_TRUE(third.grant((tmp.path() / "photos").string()));  // rewrites the broken record
  scope::GrantedFolders fourth;
  ASSERT_TRUE(fourth.load(file));
  EXPECT_EQ(fourth.folders().size(), 1u);
}

}  // namespace
}  // namespace korvo::host

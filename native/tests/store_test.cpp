/*
 * Drives a settings-store registry through its call interface, with a clock moved by hand, and
 * checks both the answers and the bytes left on disk. Most tests go through the StoreTest fixture:
 * a call changes the copy in memory, and a file appears only after `save_due` is given a late
 * enough time, or after `flush` or an explicit save. A store has to be loaded before its keys can
 * be read or set. The last two tests leave the fixture to check what happens without a hand-moved
 * clock: the write at destruction and the saving done by the plugin itself.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/plugin.h"
#include "host/plugin_store.h"
#include "host/plugins.h"
#include "test_support.h"

namespace korvo::host::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

json read_json(const fs::path& p) {
  return json::parse(read_text(p));
}

// A registry whose clock the test moves by hand; nothing is written unless the test says so.
struct StoreTest : ::testing::Test {
  // Declared before `reg`, so it is destroyed after it: a registry writes its pending changes as
  // it ends and still needs the folder then.
  test::TempDir dir;
  Clock::time_point t0 = Clock::time_point{} + 1h;
  Clock::time_point now = t0;
  Registry reg{Options{100ms, false, [this] { return now; }}};

  // Fills in prefs.json when the test names no path. A test of a missing path therefore has to
  // call `reg.call` itself.
  CmdResult call(const std::string& op, json args) {
    if (!args.contains("path")) args["path"] = "prefs.json";
    return reg.call(dir.path(), op, args);
  }
  // A failed call is recorded without stopping the test and yields null. Null is also a proper
  // answer of some operations, so the recorded failure, not the value, tells the two apart.
  json ok(const std::string& op, json args = json::object()) {
    CmdResult r = call(op, std::move(args));
    EXPECT_TRUE(r.ok()) << op << ": " << r.error();
    return r.ok() ? json(r.value()) : json();
  }
  fs::path file() const { return dir.path() / "prefs.json"; }
};

TEST_F(StoreTest, LoadLaysTheFileOverTheDefaultsAndWritesNothing) {
  // No file: the defaults alone, and still no file.
  EXPECT_EQ(ok("load", {{"defaults", {{"a", 1}, {"b", 2}}}}), json({{"a", 1}, {"b", 2}}));
  reg.flush();
  EXPECT_FALSE(fs::exists(file()));

  // The file's 5 wins over the default 2, `a` comes from the defaults alone, and `extra` stays
  // although no default mentions it. The merged result differs from the file, yet the flush below
  // must not count it as a change.
  write_text(dir.path() / "other.json", R"({"b": 5, "extra": [1, 2]})");
  json loaded = ok("load", {{"path", "other.json"}, {"defaults", {{"a", 1}, {"b", 2}}}});
  EXPECT_EQ(loaded, json({{"a", 1}, {"b", 5}, {"extra", {1, 2}}}));
  reg.flush();
  EXPECT_EQ(reg.files_written(), 0u);
}

TEST_F(StoreTest, ABurstOfChangesIsWrittenOnce100msAfterTheLastOne) {
  ok("load", {{"defaults", {{"size", 200}}}});
  // Changes fall at 0, 60 and 120 ms. The second check comes 120 ms after the first change but
  // only 60 ms after the second, so a wait that did not restart would already have written.
  for (int v : {210, 220, 230}) {
    ok("set", {{"key", "size"}, {"value", v}});
    now += 60ms;  // each change restarts the wait
    reg.save_due(now);
    EXPECT_FALSE(fs::exists(file()));
  }
  now = t0 + 120ms + 99ms;  // 99 ms after the last change
  reg.save_due(now);
  EXPECT_FALSE(fs::exists(file()));
  now += 1ms;
  reg.save_due(now);
  EXPECT_EQ(read_json(file()), json({{"size", 230}}));
  EXPECT_EQ(reg.files_written(), 1u);
  // Much later with no new change: a finished write must not stay pending and be repeated.
  now += 10s;
  reg.save_due(now);
  EXPECT_EQ(reg.files_written(), 1u);
}

TEST_F(StoreTest, UnknownMembersSurviveUntilTheStoreIsCleared) {
  write_text(file(), R"({"theme": "dark", "oldKey": {"x": 1}})");
  ok("load", {{"defaults", {{"theme", "system"}, {"welcomed", false}}}});
  ok("set", {{"key", "welcomed"}, {"value", true}});
  reg.flush();
  EXPECT_EQ(read_json(file()),
            json({{"theme", "dark"}, {"oldKey", {{"x", 1}}}, {"welcomed", true}}));

  // Clearing also drops `oldKey` and does not bring the defaults back, so the file then holds just
  // the one key set afterwards. Only `reset` restores the defaults given at load.
  ok("clear");
  ok("set", {{"key", "theme"}, {"value", "light"}});
  reg.flush();
  EXPECT_EQ(read_json(file()), json({{"theme", "light"}}));

  ok("reset");
  reg.flush();
  EXPECT_EQ(read_json(file()), json({{"theme", "system"}, {"welcomed", false}}));
}

TEST_F(StoreTest, AFileThatIsNotAJsonObjectCountsAsEmptyAndIsReplacedByTheFirstChange) {
  // A truncated object, an array, a bare number and an empty file. Each gets its own folder and
  // registry, so no store loaded for one text answers for the next.
  for (const char* text : {"{\"theme\": \"dark\"", "[1, 2, 3]", "42", ""}) {
    SCOPED_TRACE(text);
    test::TempDir d;
    Registry r{Options{100ms, false, [this] { return now; }}};
    write_text(d.path() / "p.json", text);
    json args = {{"path", "p.json"}, {"defaults", {{"theme", "system"}}}};
    auto loaded = r.call(d.path(), "load", args);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), json({{"theme", "system"}}));
    r.flush();
    // Compared as raw text because these contents cannot all be parsed as JSON.
    EXPECT_EQ(read_text(d.path() / "p.json"), text);  // not touched until a change
    ASSERT_TRUE(r.call(d.path(), "set", {{"path", "p.json"}, {"key", "a"}, {"value", 1}}).ok());
    r.flush();
    EXPECT_EQ(read_json(d.path() / "p.json"), json({{"theme", "system"}, {"a", 1}}));
  }
}

TEST_F(StoreTest, ReadingOperations) {
  ok("load", {{"defaults", {{"a", 1}, {"b", json::array()}}}});
  EXPECT_EQ(ok("get", {{"key", "a"}}), json(1));
  // A missing key reads as null rather than failing; `has` is the call that tells whether the key
  // exists. It tests presence, so the empty array under `b` still counts.
  EXPECT_EQ(ok("get", {{"key", "missing"}}), json(nullptr));
  EXPECT_EQ(ok("has", {{"key", "b"}}), json(true));
  EXPECT_EQ(ok("has", {{"key", "missing"}}), json(false));
  EXPECT_EQ(ok("length"), json(2));
  EXPECT_EQ(ok("keys"), json({"a", "b"}));
  EXPECT_EQ(ok("values"), json({json(1), json::array()}));
  // The explicit `json::array` calls matter: a braced list of pairs that each start with a string
  // would be turned into an object.
  EXPECT_EQ(ok("entries"), json::array({json::array({"a", 1}), json::array({"b", json::array()})}));
  EXPECT_EQ(ok("get_store"), json({{"a", 1}, {"b", json::array()}}));

  EXPECT_EQ(ok("delete", {{"key", "a"}}), json(true));
  // The answer says whether something was removed, so deleting the same key again gives false
  // without being an error.
  EXPECT_EQ(ok("delete", {{"key", "a"}}), json(false));
  EXPECT_EQ(ok("keys"), json({"b"}));
}

TEST_F(StoreTest, BadCallsGetClearErrors) {
  // Before any load, asking for the whole store answers null, while asking for one key is an
  // error.
  EXPECT_EQ(ok("get_store"), json(nullptr));
  auto not_loaded = call("get", {{"key", "a"}});
  ASSERT_FALSE(not_loaded.ok());
  EXPECT_EQ(not_loaded.error(), "store not loaded: prefs.json");

  ok("load");
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  std::vector<Case> cases = {
      {"set",
       {{"key", "a"}},
       "invalid args `value` for plugin:store|set: missing required key value"},
      {"get", json::object(), "invalid args `key` for plugin:store|get: missing required key key"},
      {"get",
       {{"key", 5}},
       "invalid args `key` for plugin:store|get: invalid type: integer `5`, expected a string"},
      {"load",
       {{"defaults", json::array()}},
       "invalid args `defaults` for plugin:store|load: invalid type: sequence, expected a map"},
  };
  // The store is loaded by now, so these errors come from the arguments alone. The length of 0
  // checked afterwards shows that no refused call left a key behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    auto r = call(c.op, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(ok("length"), json(0));
}

TEST_F(StoreTest, PathsOutsideTheDataDirectoryAreRefused) {
  test::TempDir outside;
  fs::create_directory(dir.path() / "sub");
  // Both links have names inside the data folder but lead out of it, so looking at the spelling of
  // the path is not enough to refuse them.
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  fs::create_symlink(outside.path() / "secret.json", dir.path() / "file-link.json");
  write_text(outside.path() / "secret.json", R"({"secret": 1})");

  // "sub/../../prefs.json" goes down one level and up two, ending outside. The last entry passes
  // its length of 3 explicitly, since a plain literal would end at the zero byte and become the
  // harmless name "a".
  const std::vector<std::string> refused = {
      "../prefs.json",   "/etc/passwd",    "sub/../../prefs.json", "", ".", "sub/",
      "link/prefs.json", "file-link.json", std::string("a\0b", 3)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    auto r = call("load", {{"path", bad}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("inside the data directory"), std::string::npos) << r.error();
  }
  // Goes past the fixture's `call`, which would have added a path.
  auto missing = reg.call(dir.path(), "load", json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid args `path` for plugin:store|load: missing required key path");

  // Subfolders and "." steps are fine as long as the result stays inside, and the file need not
  // exist yet.
  EXPECT_TRUE(call("load", {{"path", "sub/nested.json"}}).ok());
  EXPECT_TRUE(call("load", {{"path", "./sub/./x.json"}}).ok());
  EXPECT_EQ(read_text(outside.path() / "secret.json"), R"({"secret": 1})");
}

TEST_F(StoreTest, FilesOwnedByOtherModulesAreRefused) {
  write_text(dir.path() / "persisted-scope.json", R"({"granted": []})");
  fs::create_directories(dir.path() / "models" / "m");
  const std::vector<std::string> refused = {
      "persisted-scope.json", "./persisted-scope.json", "korvo.db", "korvo.db-wal",
      "korvo.db-journal", "tokens.enc", "prefs", "prefs.json.tmp", "models/m/tokenizer.json",
      "resize-cache/x.json", "fullres-cache/x.json", "window-state.json",
      // the web view's own data and caches
      "storage/x.json", "localstorage/x.json", "mediakeys/x.json", "WebKitCache/x.json",
      "CacheStorage/x.json", "hsts-storage.sqlite"};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    // None of these stores was ever loaded, yet `set` and `save` must answer with the path error
    // and not "store not loaded": the path is judged first. One argument object serves all three
    // operations.
    for (const char* op : {"load", "set", "save"}) {
      auto r = call(op, {{"path", bad}, {"key", "roots"}, {"value", "/"}});
      ASSERT_FALSE(r.ok()) << op;
      EXPECT_EQ(r.error(), "store path must name a store file of its own: " + bad);
    }
  }
  // Would write anything a refused `set` had left pending, so the checks below cover delayed
  // writes too.
  reg.flush();
  EXPECT_EQ(read_text(dir.path() / "persisted-scope.json"), R"({"granted": []})");
  EXPECT_FALSE(fs::exists(dir.path() / "korvo.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "m" / "tokenizer.json"));
  EXPECT_TRUE(call("load", {{"path", "preferences.json"}}).ok());
}

TEST_F(StoreTest, AFileThatCannotBeReadLeavesTheDefaults) {
  fs::create_directory(file());  // opens, but every read fails
  EXPECT_EQ(ok("load", {{"defaults", {{"theme", "system"}}}}), json({{"theme", "system"}}));
  EXPECT_EQ(ok("get", {{"key", "theme"}}), json("system"));
}

TEST_F(StoreTest, AFailedWriteLeavesNoTemporaryFileAndIsReported) {
  ok("load", {{"defaults", {{"a", 1}}}});
  // Made after the load, which therefore saw no file. The entry put inside it makes the folder
  // non-empty and shows later that the failed save left it alone.
  fs::create_directory(file());  // the rename onto it fails
  write_text(file() / "inside", "x");
  auto saved = call("save", json::object());
  ASSERT_FALSE(saved.ok());
  // `rfind` with position 0 tests for a prefix, leaving the system's own reason at the end of the
  // message unchecked.
  EXPECT_EQ(saved.error().rfind("Failed to save store prefs.json: rename failed", 0), 0u)
      << saved.error();
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"prefs.json"});
  EXPECT_EQ(read_text(file() / "inside"), "x");

  // A timed save fails quietly; memory keeps the change.
  ok("set", {{"key", "a"}, {"value", 2}});
  now += 1s;
  reg.save_due(now);
  EXPECT_EQ(ok("get", {{"key", "a"}}), json(2));
}

TEST_F(StoreTest, SaveReplacesTheFileInOneStep) {
  write_text(file(), R"({"a": 1})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Kept aside because the second `stat` reuses `st`. The comparison is reliable because the old
  // file still exists while its replacement is created, so the two cannot share an inode number.
  ino_t before = st.st_ino;
  ok("load");
  ok("set", {{"key", "a"}, {"value", 2}});
  EXPECT_EQ(ok("save"), json(nullptr));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);  // a new file renamed into place, not the old one rewritten
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_json(file()), json({{"a", 2}}));
  // The explicit save cancelled the pending one.
  now += 1s;
  reg.save_due(now);
  EXPECT_EQ(reg.files_written(), 1u);
}

TEST_F(StoreTest, ReloadDropsUnsavedChangesAndLoadAgainKeepsThem) {
  write_text(file(), R"({"a": 1})");
  ok("load", {{"defaults", {{"a", 0}, {"b", 0}}}});
  ok("set", {{"key", "a"}, {"value", 5}});
  // Loading again (a reloaded page) returns memory, with the unsaved change.
  EXPECT_EQ(ok("load", {{"defaults", {{"a", 0}, {"b", 0}}}}), json({{"a", 5}, {"b", 0}}));
  // Reads the file again and lays it over the defaults: `a` returns to 1 and `b`, absent from the
  // file, to 0. The pending write goes too, or the 5 would still reach the disk a second later.
  EXPECT_EQ(ok("reload"), json({{"a", 1}, {"b", 0}}));
  now += 1s;
  reg.save_due(now);
  EXPECT_EQ(reg.files_written(), 0u);
  EXPECT_EQ(read_json(file()), json({{"a", 1}}));
}

TEST_F(StoreTest, WithoutAutoSaveOnlySaveWrites) {
  ok("load", {{"autoSave", false}});
  ok("set", {{"key", "a"}, {"value", 1}});
  // Far beyond the 100 ms wait, so a timed save would have happened if this store allowed one.
  now += 1s;
  reg.save_due(now);
  EXPECT_FALSE(fs::exists(file()));
  ok("save");
  EXPECT_EQ(read_json(file()), json({{"a", 1}}));
}

TEST(StoreRegistry, PendingChangesAreWrittenWhenTheRegistryEnds) {
  test::TempDir dir;
  {
    // With a ten-minute wait no timed save can fall within the test. The inner block ends the
    // registry while the folder still exists, so the file must come from its destructor.
    Registry reg{Options{10min, true}};
    ASSERT_TRUE(reg.call(dir.path(), "load", {{"path", "p.json"}}).ok());
    ASSERT_TRUE(
        reg.call(dir.path(), "set", {{"path", "p.json"}, {"key", "k"}, {"value", "v"}}).ok());
  }
  EXPECT_EQ(read_json(dir.path() / "p.json"), json({{"k", "v"}}));
}

TEST(StorePlugin, ServesEveryOperationAndSavesByItself) {
  test::TempDir dir;
  Plugin plugin = store_plugin();
  EXPECT_EQ(plugin.name, "store");
  for (const auto& op : operation_names()) EXPECT_TRUE(plugin.ops.count(op)) << op;
  PluginContext ctx;
  ctx.data_dir = dir.path();
  ASSERT_TRUE(plugin.ops.at("load")(ctx, {{"path", "preferences.json"}}).ok());
  ASSERT_TRUE(
      plugin.ops.at("set")(ctx, {{"path", "preferences.json"}, {"key", "k"}, {"value", 1}}).ok());
  // The saver thread writes it shortly; wait generously.
  fs::path file = dir.path() / "preferences.json";
  // Up to 500 waits of 10 ms, about five seconds, ending as soon as the file appears. It can be
  // read at once because a save renames a finished file into place.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_json(file), json({{"k", 1}}));
}

}  // namespace
}  // namespace korvo::host::store

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "host/capability.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "ipc_client.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::host {
namespace {

namespace fs = std::filesystem;

struct FsPluginFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path outside = tmp.path() / "outside";
  const config::AppConfig config = config::build_config().value();
  Plugin plugin = fs_plugin(config);
  PluginContext ctx;
  void SetUp() override {
    scope::granted().clear();
    fs::create_directories(data / "photos");
    fs::create_directories(outside);
    ctx.data_dir = data;
    ctx.resource_dir = tmp.path() / "resources";
    host.add(fs_plugin(config));
    host.set_capability_check(capability_check_for(config));
  }
  void TearDown() override { scope::granted().clear(); }
  // Through the host, the capability check runs first and hands its resolution to the operation.
  bool through_host = false;
  PluginHost host;
  CmdResult op(const std::string& name, const nlohmann::json& args) {
    if (!through_host) return plugin.ops.at(name)(ctx, args);
    std::promise<CmdResult> answer;
    if (!host.dispatch(ctx, "plugin:fs|" + name, args,
                       [&](CmdResult r) { answer.set_value(std::move(r)); }))
      return err("not dispatched");
    return answer.get_future().get();
  }
  void swap_race();
};

TEST_F(FsPluginFixture, ListingReportsLinksWithoutFollowingAndSkipsNonUtf8Names) {
  fs::path dir = data / "photos";
  test::write_text(dir / "a.jpg", "aaaa");
  fs::create_directory(dir / "Folder");
  test::write_text(outside / "elsewhere/b.jpg", "b");
  fs::create_directory_symlink(outside / "elsewhere", dir / "linked");
  test::write_text(dir / std::string("bad\xff\xfe.jpg"), "x");
  auto listed = op("read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& e : *listed) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["a.jpg"]["isFile"].get<bool>());
  EXPECT_TRUE(by_name["Folder"]["isDirectory"].get<bool>());
  EXPECT_TRUE(by_name["linked"]["isSymlink"].get<bool>());
  EXPECT_FALSE(by_name["linked"]["isDirectory"].get<bool>());
  // Listing through the link would leave the scope.
  auto through = op("read_dir", {{"path", (dir / "linked").string()}});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "forbidden path: " + (dir / "linked").string());
  EXPECT_FALSE(op("read_dir", {{"path", (dir / "missing").string()}}));
}

TEST_F(FsPluginFixture, StatExistsAndWholeFileReads) {
  fs::path file = data / "photos/a.jpg";
  std::string bytes("\x00\x01\xff jpeg", 8);
  test::write_text(file, bytes);
  auto st = op("stat", {{"path", file.string()}});
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE((*st)["isFile"].get<bool>());
  EXPECT_FALSE((*st)["isDirectory"].get<bool>());
  EXPECT_EQ((*st)["size"].get<int64_t>(), 8);
  struct stat raw;
  ASSERT_EQ(::stat(file.c_str(), &raw), 0);
  EXPECT_EQ((*st)["mtime"].get<int64_t>(),
            int64_t(raw.st_mtim.tv_sec) * 1000 + raw.st_mtim.tv_nsec / 1000000);

  auto read = op("read_file", {{"path", file.string()}});
  ASSERT_TRUE(read) << read.error();
  gsize n = 0;
  guchar* decoded = g_base64_decode(read->get<std::string>().c_str(), &n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n), bytes);
  g_free(decoded);

  EXPECT_EQ(*op("exists", {{"path", file.string()}}), true);
  EXPECT_EQ(*op("exists", {{"path", (data / "photos/none.jpg").string()}}), false);
  // Out of scope is refused, not answered "false".
  EXPECT_FALSE(op("exists", {{"path", (outside / "x").string()}}));
  EXPECT_FALSE(op("read_file", {{"path", (data / "photos").string()}}));
}

TEST_F(FsPluginFixture, LstatReportsALinkItselfWithinTheScope) {
  fs::path dir = data / "photos";
  test::write_text(dir / "a.jpg", "aaaa");
  test::write_text(outside / "b.jpg", "b");
  fs::create_symlink(dir / "a.jpg", dir / "to-a.jpg");
  fs::create_symlink(outside / "b.jpg", dir / "to-outside.jpg");
  through_host = true;
  for (const char* name : {"to-a.jpg", "to-outside.jpg"}) {
    auto own = op("lstat", {{"path", (dir / name).string()}});
    ASSERT_TRUE(own) << name << ": " << own.error();
    EXPECT_TRUE((*own)["isSymlink"].get<bool>()) << name;
    EXPECT_FALSE((*own)["isFile"].get<bool>()) << name;
  }
  auto file = op("lstat", {{"path", (dir / "a.jpg").string()}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE((*file)["isFile"].get<bool>());
  EXPECT_EQ((*file)["size"].get<int64_t>(), 4);
  // The followed status of the same link still reads its target.
  auto followed = op("stat", {{"path", (dir / "to-a.jpg").string()}});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_TRUE((*followed)["isFile"].get<bool>());
  EXPECT_FALSE((*followed)["isSymlink"].get<bool>());
  EXPECT_FALSE(op("lstat", {{"path", (dir / "missing.jpg").string()}}));
  EXPECT_FALSE(op("lstat", {{"path", (outside / "b.jpg").string()}}));
}

TEST_F(FsPluginFixture, RenameNeverReplaces) {
  fs::path a = data / "photos/a.jpg", b = data / "photos/b.jpg";
  test::write_text(a, "a");
  test::write_text(b, "b");
  auto taken = op("rename", {{"oldPath", a.string()}, {"newPath", b.string()}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(test::read_text(a), "a");
  EXPECT_EQ(test::read_text(b), "b");
  ASSERT_TRUE(
      op("rename", {{"oldPath", a.string()}, {"newPath", (data / "photos/c.jpg").string()}}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(test::read_text(data / "photos/c.jpg"), "a");
  auto gone =
      op("rename", {{"oldPath", a.string()}, {"newPath", (data / "photos/d.jpg").string()}});
  EXPECT_FALSE(gone);
  // ".." in the new name cannot carry the file out of the scope.
  auto escape = op("rename", {{"oldPath", b.string()},
                              {"newPath", (data / "photos/../../outside/b.jpg").string()}});
  ASSERT_FALSE(escape);
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(outside / "b.jpg"));
}

// A local process swaps a folder inside the scope for a symlink that leads out of it, over and
// over, while the page reads, lists, tests and renames below that folder: not one operation may
// reach the outside folder.
void FsPluginFixture::swap_race() {
  fs::path photos = data / "photos";
  fs::path album = photos / "album";  // swapped, again and again, with the link beside it
  test::write_text(album / "f.jpg", "inside");
  test::write_text(outside / "album/f.jpg", "secret");
  test::write_text(outside / "album/only-outside.jpg", "x");
  test::write_text(outside / "album/victim.jpg", "victim");
  fs::create_directory_symlink(outside / "album", photos / "swap");

  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop)
      ::renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, (photos / "swap").c_str(), RENAME_EXCHANGE);
  });
  auto decoded = [](const nlohmann::json& v) {
    gsize n = 0;
    guchar* bytes = g_base64_decode(v.get<std::string>().c_str(), &n);
    std::string text(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    return text;
  };
  const std::string file = (album / "f.jpg").string();
  const std::string only_outside = (album / "only-outside.jpg").string();
  struct Probe {
    const char* name;
    int rounds;
    std::function<bool()> leaked;
  };
  const Probe probes[] = {
      {"read_file", 4000,
       [&] {
         auto r = op("read_file", {{"path", file}});
         return r && decoded(*r) == "secret";
       }},
      {"read_dir", 2000,
       [&] {
         auto r = op("read_dir", {{"path", album.string()}});
         if (!r) return false;
         for (const auto& e : *r)
           if (e["name"] == "only-outside.jpg") return true;
         return false;
       }},
      {"stat", 2000,
       [&] {
         return bool(op("stat", {{"path", only_outside}}));
       }},
      {"exists", 2000,
       [&] {
         auto r = op("exists", {{"path", only_outside}});
         return r && *r == true;
       }},
      {"rename", 2000,
       [&] {
         auto r = op("rename", {{"oldPath", (album / "victim.jpg").string()},
                                {"newPath", (album / "moved.jpg").string()}});
         return bool(r);
       }},
  };
  std::map<std::string, int> leaks;
  for (const auto& probe : probes)
    for (int i = 0; i < probe.rounds; ++i)
      if (probe.leaked()) ++leaks[probe.name];
  stop = true;
  racer.join();
  EXPECT_TRUE(leaks.empty()) << nlohmann::json(leaks).dump();
  EXPECT_EQ(test::read_text(outside / "album/victim.jpg"), "victim");
  // With the swapping over, the folder is served again.
  if (fs::is_symlink(album))
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, (photos / "swap").c_str(), RENAME_EXCHANGE),
        0);
  auto read = op("read_file", {{"path", file}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(decoded(*read), "inside");
}

TEST_F(FsPluginFixture, AFolderSwappedForASymlinkNeverLeadsOutOfTheScope) {
  swap_race();
}

TEST_F(FsPluginFixture, AFolderSwappedAfterTheCapabilityCheckNeverLeadsOutOfTheScope) {
  through_host = true;
  swap_race();
}

// The page saves a store file naming the whole disk and tries to put it where the grant record
// lies (onto a missing record, or after moving the record aside), then restarts: nothing it
// renames reaches the files Korvo's own modules keep in the data folder, and after the restart
// the outside is still refused. Its own files and the picked folders rename as before.
TEST(DataFolderFiles, ThePageCannotPutAGrantOfItsOwnInPlaceOfTheRecord) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", picked = tmp.path() / "Picked",
                 outside = tmp.path() / "outside";
  test::write_text(outside / "secret.txt", "secret");
  test::write_text(picked / "a.jpg", "a");
  fs::create_directories(data / "models/m");
  fs::create_directories(data / "resize-cache");
  const std::string D = data.string();
  auto call_all = [&](test::IpcClient& ipc) {
    auto saved = ipc.call("plugin:store|load", {{"path", "mine.json"}});
    ASSERT_TRUE(saved["ok"].get<bool>()) << saved;
    ASSERT_TRUE(ipc.call("plugin:store|set",
                         {{"path", "mine.json"}, {"key", "folders"}, {"value", {"/"}}})["ok"]
                    .get<bool>());
    ASSERT_TRUE(ipc.call("plugin:store|save", {{"path", "mine.json"}})["ok"].get<bool>());
    const std::pair<std::string, std::string> refused[] = {
        {D + "/mine.json", D + "/persisted-scope.json"},  // onto a missing record
        {D + "/mine.json", D + "/korvo.db-journal"},
        {D + "/mine.json", D + "/tokens.enc"},
        {D + "/mine.json", D + "/models/m/model.onnx"},
        {D + "/mine.json", D + "/resize-cache/ab.jpg"},
        {D + "/korvo.db", D + "/aside.db"},
        {D + "/models", D + "/aside"},
        {D, tmp.path().string() + "/data-aside"},  // the folder that holds them all
        {D + "/../data", tmp.path().string() + "/data-aside"},
    };
    for (const auto& [from, to] : refused) {
      SCOPED_TRACE(from + " -> " + to);
      auto r = ipc.call("plugin:fs|rename", {{"oldPath", from}, {"newPath", to}});
      ASSERT_FALSE(r["ok"].get<bool>());
      EXPECT_EQ(r["error"].get<std::string>().rfind("forbidden path: ", 0), 0u) << r;
    }
  };
  {
    test::IpcClient ipc(data);
    call_all(ipc);
    EXPECT_FALSE(fs::exists(data / "persisted-scope.json"));
    EXPECT_TRUE(fs::exists(data / "korvo.db"));
    // The page's own store file is its to rename.
    ASSERT_TRUE(ipc.call("plugin:fs|rename",
                         {{"oldPath", D + "/mine.json"}, {"newPath", D + "/mine2.json"}})["ok"]
                    .get<bool>());
  }
  // With a record: moving it aside is refused too.
  test::write_text(data / "persisted-scope.json",
                   nlohmann::json{{"version", 1}, {"folders", {picked.string()}}}.dump());
  const std::string record = test::read_text(data / "persisted-scope.json");
  {
    test::IpcClient ipc(data);
    auto aside = ipc.call("plugin:fs|rename", {{"oldPath", D + "/persisted-scope.json"},
                                               {"newPath", D + "/aside.json"}});
    EXPECT_EQ(aside["error"], "forbidden path: " + D + "/persisted-scope.json");
    call_all(ipc);
    auto moved = ipc.call("plugin:fs|rename", {{"oldPath", (picked / "a.jpg").string()},
                                               {"newPath", (picked / "b.jpg").string()}});
    EXPECT_TRUE(moved["ok"].get<bool>()) << moved;
  }
  EXPECT_EQ(test::read_text(data / "persisted-scope.json"), record);
  test::IpcClient after(data);
  auto read = after.call("plugin:fs|read_file", {{"path", (outside / "secret.txt").string()}});
  EXPECT_EQ(read["error"], "forbidden path: " + (outside / "secret.txt").string());
  EXPECT_FALSE(after.call("plugin:fs|read_dir", {{"path", "/"}})["ok"].get<bool>());
}

// The whole road across a restart of the program: the folder dialog (scripted answers) grants a
// folder, the next run of the program still reaches it, and a folder never picked stays refused.
TEST(PickedFolders, StayInScopeAfterARestart) {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path photos = tmp.path() / "Photos";
  fs::path other = tmp.path() / "Other";
  test::write_text(photos / "2024/a.jpg", "a");
  test::write_text(other / "b.jpg", "b");
  fs::path answers = tmp.path() / "answers.jsonl";
  test::write_text(answers, "\"" + photos.string() + "\"\nnull\ntrue\n");
  fs::path record = tmp.path() / "dialogs.jsonl";
  // A home with a pictures folder, where the picker opens when the page names no folder.
  fs::path pictures = tmp.path() / "home" / "Pictures";
  fs::create_directories(pictures);
  test::IpcClient::Env env = {{"KORVO_DIALOG_ANSWERS", answers.string()},
                              {"KORVO_DIALOG_RECORD", record.string()},
                              {"HOME", (tmp.path() / "home").string()},
                              {"XDG_CONFIG_HOME", (tmp.path() / "config").string()}};
  nlohmann::json list_photos = {{"path", (photos / "2024").string()}};
  {
    test::IpcClient ipc(data, env);
    auto before = ipc.call("plugin:fs|read_dir", list_photos);
    ASSERT_FALSE(before["ok"].get<bool>());
    EXPECT_EQ(before["error"], "forbidden path: " + (photos / "2024").string());
    auto picked =
        ipc.call("plugin:dialog|open",
                 {{"directory", true}, {"recursive", true}, {"title", "Select a photo folder"}});
    ASSERT_TRUE(picked["ok"].get<bool>()) << picked.dump();
    EXPECT_EQ(picked["value"], photos.string());
    auto cancelled =
        ipc.call("plugin:dialog|open",
                 {{"directory", true}, {"recursive", true}, {"defaultPath", other.string()}});
    EXPECT_TRUE(cancelled["value"].is_null());
    auto yes = ipc.call("plugin:dialog|ask", {{"message", "Remove?"}, {"kind", "warning"}});
    EXPECT_EQ(yes["value"], true);
    auto exhausted = ipc.call("plugin:dialog|confirm", {{"message", "Sure?"}});
    EXPECT_FALSE(exhausted["ok"].get<bool>());
    auto after = ipc.call("plugin:fs|read_dir", list_photos);
    ASSERT_TRUE(after["ok"].get<bool>()) << after.dump();
    // Every scripted dialog is recorded with its texts, the unanswered one too.
    EXPECT_EQ(
        test::read_text(record),
        "{\"dialog\":\"open\",\"title\":\"Select a photo folder\",\"message\":\"\","
        "\"kind\":\"\",\"folder\":\"" +
            pictures.string() +
            "\"}\n"
            "{\"dialog\":\"open\",\"title\":\"\",\"message\":\"\",\"kind\":\"\","
            "\"folder\":\"" +
            other.string() +
            "\"}\n"
            "{\"dialog\":\"ask\",\"title\":\"\",\"message\":\"Remove?\",\"kind\":\"warning\"}\n"
            "{\"dialog\":\"confirm\",\"title\":\"\",\"message\":\"Sure?\",\"kind\":\"\"}\n");
    ipc.close_input();
    EXPECT_EQ(ipc.wait_exit(), 0);
  }
  test::IpcClient again(data);
  auto listed = again.call("plugin:fs|read_dir", list_photos);
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["name"], "a.jpg");
  auto refused = again.call("plugin:fs|read_dir", {{"path", other.string()}});
  EXPECT_FALSE(refused["ok"].get<bool>());
}

}  // namespace
}  // namespace korvo::host

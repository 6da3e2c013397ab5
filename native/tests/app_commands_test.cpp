#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/app_commands.h"
#include "ipc_client.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;

// The record of granted folders, as the folder dialog leaves it in the data folder.
void grant(const fs::path& data, const std::vector<std::string>& folders) {
  test::write_text(data / "persisted-scope.json",
                   nlohmann::json{{"version", 1}, {"folders", folders}}.dump());
}

// korvo-ipc with its own home and trash, so GIO's trash lands in the test folder; the photos
// folder is the connected (granted) one.
struct TrashFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path photos = home / "photos";
  fs::path data_home = home / ".local/share";
  fs::path trash = data_home / "Trash";
  std::unique_ptr<test::IpcClient> ipc;
  void SetUp() override { start(tmp.path() / "data"); }
  void start(const fs::path& data) {
    fs::create_directories(data_home);
    fs::create_directories(photos);
    grant(data, {photos.string()});
    ipc = std::make_unique<test::IpcClient>(
        data, test::IpcClient::Env{{"HOME", home.string()}, {"XDG_DATA_HOME", data_home.string()}});
  }
};

TEST_F(TrashFixture, FolderGoesToTheTrashWithItsContents) {
  fs::path album = home / "photos/album";
  test::write_text(album / "a.jpg", "a");
  test::write_text(album / "sub/b.jpg", "b");
  auto reply = ipc->call("trash_file", {{"path", album.string()}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(reply["value"].is_null());
  EXPECT_FALSE(fs::exists(album));
  EXPECT_EQ(test::read_text(trash / "files/album/sub/b.jpg"), "b");
  EXPECT_TRUE(fs::exists(trash / "files/album/a.jpg"));
  std::string info = test::read_text(trash / "info/album.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path="), std::string::npos);
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
}

TEST_F(TrashFixture, FailuresAnswerWithTheServiceTextAndDeleteNothing) {
  auto missing = ipc->call("trash_file", {{"path", (photos / "gone.jpg").string()}});
  ASSERT_FALSE(missing["ok"].get<bool>());
  EXPECT_FALSE(missing["error"].get<std::string>().empty());

  auto relative = ipc->call("trash_file", {{"path", "photos/a.jpg"}});
  ASSERT_FALSE(relative["ok"].get<bool>());

  // No Trash can be made (a plain file is in its place): the photo must stay where it is.
  test::write_text(trash, "not a folder");
  fs::path photo = home / "photos/keep.jpg";
  test::write_text(photo, "k");
  auto refused = ipc->call("trash_file", {{"path", photo.string()}});
  ASSERT_FALSE(refused["ok"].get<bool>()) << refused.dump();
  EXPECT_EQ(test::read_text(photo), "k");
}

TEST_F(TrashFixture, OnlyWhatLiesBelowAConnectedFolderGoesAndNeverTheDataFolder) {
  test::write_text(home / ".bashrc", "rc");
  test::write_text(home / "secret/key", "k");
  test::write_text(photos / "a.jpg", "a");
  fs::create_directory_symlink(home / "secret", photos / "out");
  fs::path data = tmp.path() / "data";
  const std::string outside = " to the Trash: it lies outside the connected folders";
  const std::pair<fs::path, std::string> refused[] = {
      {home / ".bashrc", outside},
      {home, outside},
      {photos, outside},              // the connected folder itself
      {photos / "out/key", outside},  // through a link to elsewhere
      {photos / "../.bashrc", outside},
      {data / "korvo.db", " to the Trash: it holds Korvo's own data"},
      {data, " to the Trash: it holds Korvo's own data"},
  };
  for (const auto& [path, why] : refused) {
    auto r = ipc->call("trash_file", {{"path", path.string()}});
    ASSERT_FALSE(r["ok"].get<bool>()) << path;
    EXPECT_EQ(r["error"], "Not allowed to move " + path.string() + why);
  }
  EXPECT_EQ(test::read_text(home / ".bashrc"), "rc");
  EXPECT_EQ(test::read_text(home / "secret/key"), "k");
  EXPECT_TRUE(fs::exists(data / "korvo.db"));
  EXPECT_FALSE(fs::exists(trash / "files"));
  EXPECT_TRUE(ipc->call("trash_file", {{"path", (photos / "a.jpg").string()}})["ok"].get<bool>());

  // A data folder inside the connected folder stays out of reach, with all it holds.
  fs::path inner = photos / "korvo-data";
  start(inner);
  for (const fs::path& path : {inner, inner / "korvo.db", inner / "persisted-scope.json"}) {
    auto r = ipc->call("trash_file", {{"path", path.string()}});
    ASSERT_FALSE(r["ok"].get<bool>()) << path;
    EXPECT_EQ(r["error"],
              "Not allowed to move " + path.string() + " to the Trash: it holds Korvo's own data");
  }
  EXPECT_TRUE(fs::exists(inner / "korvo.db"));

  // So does one named through a link, by either of its names.
  fs::path moved = photos / "moved-data";
  fs::create_directories(moved);
  fs::create_directory_symlink(moved, tmp.path() / "data-link");
  start(tmp.path() / "data-link");
  for (const fs::path& path : {moved / "korvo.db", tmp.path() / "data-link" / "korvo.db"}) {
    auto r = ipc->call("trash_file", {{"path", path.string()}});
    ASSERT_FALSE(r["ok"].get<bool>()) << path;
    EXPECT_EQ(r["error"],
              "Not allowed to move " + path.string() + " to the Trash: it holds Korvo's own data");
  }
  EXPECT_TRUE(fs::exists(moved / "korvo.db"));
}

// A folder inside the connected one and a folder outside, each holding the same names, and a
// link to the outside one beside the inside one: another process exchanges the folder and the
// link, thousands of times, while the page trashes every file of the folder.
struct TrashSwap {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path photos = home / "photos";
  fs::path tdir = photos / "tdir";
  fs::path link = photos / "link";
  fs::path outside = tmp.path() / "outside";
  fs::path trash_files = home / ".local/share/Trash/files";
  int count;
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread racer;

  explicit TrashSwap(int files) : count(files) {
    fs::create_directories(home / ".local/share");
    for (int i = 0; i < count; ++i) {
      test::write_text(tdir / name(i), "inside");
      test::write_text(outside / name(i), "outside");
    }
    fs::create_directory_symlink(outside, link);
  }
  static std::string name(int i) { return "f" + std::to_string(i) + ".jpg"; }
  void start_swapping() {
    racer = std::thread([this] {
      while (!done) {
        ASSERT_EQ(::renameat2(AT_FDCWD, tdir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        ++swaps;
      }
    });
  }
  void stop_swapping() {
    done = true;
    racer.join();
    if (fs::is_symlink(tdir))
      ASSERT_EQ(::renameat2(AT_FDCWD, tdir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  // Not one outside file moved, and the Trash holds only inside ones.
  void expect_nothing_outside_moved() {
    int left = 0;
    for (int i = 0; i < count; ++i)
      if (fs::exists(outside / name(i)) && test::read_text(outside / name(i)) == "outside") ++left;
    EXPECT_EQ(left, count);
    int trashed = 0;
    if (fs::exists(trash_files))
      for (const auto& e : fs::directory_iterator(trash_files)) {
        EXPECT_EQ(test::read_text(e.path()), "inside") << e.path();
        ++trashed;
      }
    EXPECT_GT(trashed, 0);
    EXPECT_GE(swaps.load(), 1000);
  }
};

TEST(TrashDuringASwap, TheCommandMovesOnlyFromTheFolderTheGrantOpened) {
  TrashSwap t(3000);
  ::setenv("HOME", t.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t.home / ".local/share").c_str(), 1);
  AppHandle app;
  app.paths.data_dir = t.tmp.path() / "data";
  app.granted_folders = [&] { return std::vector<std::string>{t.photos.string()}; };
  t.start_swapping();
  for (int i = 0; i < t.count; ++i) {
    // Each call meets at least one more exchange.
    for (int seen = t.swaps; t.swaps == seen;) std::this_thread::yield();
    (void)trash_file(app, (t.tdir / TrashSwap::name(i)).string());
  }
  t.stop_swapping();
  t.expect_nothing_outside_moved();
}

TEST(TrashDuringASwap, OverKorvoIpcNothingOutsideMoves) {
  TrashSwap t(1500);
  const fs::path data = t.tmp.path() / "data";
  grant(data, {t.photos.string()});
  test::IpcClient ipc(data,
                      test::IpcClient::Env{{"HOME", t.home.string()},
                                           {"XDG_DATA_HOME", (t.home / ".local/share").string()}});
  ASSERT_TRUE(ipc.call("plugin:os|platform")["ok"].get<bool>());
  t.start_swapping();
  std::vector<int> ids;
  for (int i = 0; i < t.count; ++i)
    ids.push_back(ipc.send("trash_file", {{"path", (t.tdir / TrashSwap::name(i)).string()}}));
  for (int id : ids) ipc.wait(id);
  t.stop_swapping();
  t.expect_nothing_outside_moved();
}

// The item's record goes first and names where it lay; an item whose name is in the Trash
// already goes beside it under a name of its own, and both records stay.
TEST_F(TrashFixture, TheRecordNamesWhereTheItemLayAndNamesNeverCollide) {
  test::write_text(photos / "a b.jpg", "one");
  ASSERT_TRUE(ipc->call("trash_file", {{"path", (photos / "a b.jpg").string()}})["ok"].get<bool>());
  test::write_text(photos / "a b.jpg", "two");
  ASSERT_TRUE(ipc->call("trash_file", {{"path", (photos / "a b.jpg").string()}})["ok"].get<bool>());
  EXPECT_EQ(test::read_text(trash / "files/a b.jpg"), "one");
  EXPECT_EQ(test::read_text(trash / "files/a b.jpg.2"), "two");
  for (const char* info : {"info/a b.jpg.trashinfo", "info/a b.jpg.2.trashinfo"}) {
    const std::string text = test::read_text(trash / info);
    EXPECT_EQ(
        text.rfind("[Trash Info]\nPath=" + (photos / "a%20b.jpg").string() + "\nDeletionDate=", 0),
        0u)
        << text;
  }
}

// An item on another file system than the home folder would go to that file system's own Trash
// at its top; as the desktop's Trash, none is made on the system's internal mounts, and the
// item stays. Shared memory is such a mount.
TEST(TrashOnAnotherDrive, NoTrashIsMadeOnASystemMount) {
  struct stat shm, tmp_st;
  test::TempDir tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &tmp_st) != 0 ||
      shm.st_dev == tmp_st.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  std::string pattern = "/dev/shm/korvo-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path drive = pattern, photos = drive / "photos";
  test::write_text(photos / "a.jpg", "far");
  fs::path home = tmp.path() / "home";
  fs::create_directories(home / ".local/share");
  const fs::path data = tmp.path() / "data";
  grant(data, {photos.string()});
  {
    test::IpcClient ipc(data,
                        test::IpcClient::Env{{"HOME", home.string()},
                                             {"XDG_DATA_HOME", (home / ".local/share").string()}});
    auto r = ipc.call("trash_file", {{"path", (photos / "a.jpg").string()}});
    EXPECT_EQ(r["error"], "Failed to move " + (photos / "a.jpg").string() +
                              " to the Trash: Trashing on system internal mounts is not supported");
  }
  EXPECT_EQ(test::read_text(photos / "a.jpg"), "far");
  EXPECT_FALSE(fs::exists(home / ".local/share/Trash/files/a.jpg"));
  std::error_code ec;
  fs::remove_all(drive, ec);
}

TEST(ResetAppData, RemovesTheDataFolderSparesLinkTargetsAndExitsWithoutReply) {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path keep = tmp.path() / "keep";
  test::write_text(keep / "precious.txt", "p");
  test::IpcClient ipc(data);
  ASSERT_TRUE(ipc.call("plugin:os|platform")["ok"].get<bool>());  // set up and serving
  test::write_text(data / "models/m.onnx", "m");
  test::write_text(data / "resize-cache/ab/x.jpg", "x");
  fs::create_directory_symlink(keep, data / "models/linked-folder");
  fs::create_symlink(keep / "precious.txt", data / "linked-file");

  ipc.send("reset_app_data");
  EXPECT_FALSE(ipc.next(std::chrono::seconds(5)).has_value());  // no reply, the process ended
  EXPECT_EQ(ipc.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_EQ(test::read_text(keep / "precious.txt"), "p");
}

TEST(ResetAppData, ADataFolderThatIsALinkGoesWhereItPointsAndTheLinkGoesToo) {
  test::TempDir tmp;
  fs::path real = tmp.path() / "other-drive" / "korvo";
  fs::create_directories(real);
  fs::path data = tmp.path() / "data";
  fs::create_directory_symlink(real, data);
  test::IpcClient ipc(data);
  ASSERT_TRUE(ipc.call("plugin:os|platform")["ok"].get<bool>());
  test::write_text(real / "models/m.onnx", "m");
  ASSERT_TRUE(fs::exists(real / "library.db") || !fs::is_empty(real));

  ipc.send("reset_app_data");
  EXPECT_EQ(ipc.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(fs::exists(tmp.path() / "other-drive"));
}

TEST(ResetAppData, MissingFolderStillExitsZero) {
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  test::IpcClient ipc(data);
  ASSERT_TRUE(ipc.call("plugin:os|platform")["ok"].get<bool>());
  fs::remove_all(data);
  ipc.send("reset_app_data");
  EXPECT_EQ(ipc.wait_exit(), 0);
}

TEST(OpenDevtools, AnswersNullWithOrWithoutAWindow) {
  auto none = open_devtools(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  int opened = 0;
  WindowHandle window;
  window.open_devtools = [&]() -> Status {
    ++opened;
    return err("inspector unavailable");
  };
  auto r = open_devtools(&window);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace korvo::app

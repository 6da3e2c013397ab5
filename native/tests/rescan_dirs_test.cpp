// The rescan's native reading of directories: the time form it compares with, what it leaves
// out as stored, and what it refuses to read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "app/rescan_dirs.h"
#include "ipc_client.h"
#include "shell_test_helpers.h"
#include "test_support.h"

namespace korvo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(IsoTime, WritesThePagesFormAndNothingOutsideFourDigitYears) {
  // Times before 1970 must round down: -1 is the last millisecond of 1969, not a negative fraction
  // of 1970. The February cases cover the century rule, since 2000 has a 29th and 1900 does not.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709210096789, "2024-02-29T12:34:56.789Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {951868800000, "2000-03-01T00:00:00.000Z"},
      {-2203891200001, "1900-02-28T23:59:59.999Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [millis, text] : cases) EXPECT_EQ(iso_time(millis), text) << millis;
  // One millisecond past either end of years 0000 to 9999 the year no longer fits four digits, so
  // there is no text at all.
  EXPECT_EQ(iso_time(-62167219200001), std::nullopt);
  EXPECT_EQ(iso_time(253402300800000), std::nullopt);
}

// A library with the rows the rescan reads, and a granted folder of photos.
class RescanDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup(app_, dir_.path() / "data").ok());
    fs::create_directories(photos_);
    // Only the photos folder is granted, so its sibling folders under dir_ count as outside.
    app_.handle.granted_folders = [this] { return std::vector<std::string>{photos_.string()}; };
    ASSERT_TRUE(db::db_execute_batch(*app_.states.db,
                                     "CREATE TABLE photos (path TEXT UNIQUE, parent_path TEXT, "
                                     "modified_at TEXT, size INTEGER, is_folder INTEGER)")
                    .ok());
  }

  // Time and size are JSON values so that a test can store null for either. A failed assertion
  // ends just this helper, and the test goes on.
  void row(const fs::path& path, json modified, json size, int folder) {
    ASSERT_TRUE(db::db_execute(*app_.states.db, "INSERT INTO photos VALUES (?, ?, ?, ?, ?)",
                               {path.string(), path.parent_path().string(), modified, size, folder})
                    .ok());
  }

  // A file with the given content and modification time (milliseconds since 1970).
  fs::path file(const std::string& name, const std::string& content, int64_t millis) {
    fs::path path = photos_ / name;
    test::write_text(path, content);
    // Set after the content, because writing would move the time again. 1717200000123 splits into
    // 1717200000 seconds and 123 * 1000000 nanoseconds; a negative time would give a negative
    // remainder, so millis must not be below 0.
    struct timespec times[2] = {{millis / 1000, (millis % 1000) * 1000000},
                                {millis / 1000, (millis % 1000) * 1000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  json read(const std::vector<std::string>& dirs) {
    // The query has one parameter, the directories as a JSON array that json_each turns into rows.
    // Sorting by parent_path keeps the rows of a directory together, and rowid keeps them in the
    // order they were inserted, which the expected file lists rely on.
    CmdResult r = rescan_read_dirs(
        app_.handle, *app_.states.db, dirs,
        "SELECT parent_path, path, modified_at, size, is_folder FROM photos WHERE parent_path "
        "IN (SELECT value FROM json_each(?)) ORDER BY parent_path, rowid");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // After a failure the tests get a null value, with the error already reported above. The
    // result goes through its text form, so they compare plain JSON.
    return r.ok() ? json::parse(r.value().dump()) : json();
  }

  // Takes both shapes found in the answer: folders are plain strings, differing entries are
  // objects with a name. Sorted, because a directory is read in no particular order.
  static std::vector<std::string> names(const json& entries) {
    std::vector<std::string> out;
    for (const json& e : entries)
      out.push_back(e.is_string() ? e.get<std::string>() : e["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first so that it outlives app_, whose data folder lies in it, and because photos_ is
  // built from it.
  test::TempDir dir_;
  App app_;
  fs::path photos_ = dir_.path() / "photos";
};

TEST_F(RescanDirsTest, SendsOnlyWhatDiffersFromTheStoredRows) {
  const int64_t t1 = 1704067200000;  // 2024-01-01T00:00:00.000Z
  const int64_t t2 = 1717200000123;  // 2024-06-01T00:00:00.123Z
  // Time and size both match the row, so nothing about this file is sent.
  row(file("same.jpg", "s", t1), "2024-01-01T00:00:00.000Z", 1, 0);
  // Only the size moved: the time alone says whether a file is read again.
  row(file("grown.jpg", "longer", t1), "2024-01-01T00:00:00.000Z", 1, 0);
  // The row says January and the file says June, so it has to be read again.
  row(file("touched.jpg", "t", t2), "2024-01-01T00:00:00.000Z", 1, 0);
  // A row without its time or size was never read from the file as it is: it is read again.
  row(file("no-time.jpg", "n", t2), nullptr, 1, 0);
  row(file("no-size.jpg", "z", t1), "2024-01-01T00:00:00.000Z", nullptr, 0);
  // A time in another form than the page writes is not the same time.
  row(file("other-form.jpg", "o", t1), "2024-01-01T00:00:00Z", 1, 0);
  // On disk without a row, so it differs.
  file("new.jpg", "n", t1);
  // This file, the link and .cache have no rows either, yet must not turn up as new: hidden names
  // and links are left out.
  file(".hidden.jpg", "h", t1);
  fs::create_symlink(photos_ / "same.jpg", photos_ / "link.jpg");
  // A row without a file on disk, which has to come back among the unmatched rows.
  row(photos_ / "gone.jpg", "2024-01-01T00:00:00.000Z", 5, 0);
  // A folder that has its row is listed among the folders but does not differ, while Fresh, which
  // has none, does both.
  fs::create_directories(photos_ / "Known");
  row(photos_ / "Known", nullptr, nullptr, 1);
  fs::create_directories(photos_ / "Fresh");
  fs::create_directories(photos_ / ".cache");
  // A stored folder missing from the disk belongs in storedFolders, apart from the file rows.
  row(photos_ / "Vanished", nullptr, nullptr, 1);
  // A file that became a folder: its file row is unmatched, the folder differs.
  fs::create_directories(photos_ / "was-file");
  row(photos_ / "was-file", "2024-01-01T00:00:00.000Z", 3, 0);

  json all = read({photos_.string()});
  ASSERT_EQ(all.size(), 1u);
  const json& got = all[0];
  // grown.jpg is absent although its size is 6 and the row says 1, because the times agree.
  EXPECT_EQ(names(got["differing"]),
            (std::vector<std::string>{"Fresh", "new.jpg", "no-size.jpg", "no-time.jpg",
                                      "other-form.jpg", "touched.jpg", "was-file"}));
  EXPECT_EQ(names(got["folders"]), (std::vector<std::string>{"Fresh", "Known", "was-file"}));
  // A file read again keeps its row among the unmatched ones, which the page pairs and updates.
  auto stored = [this](const char* name, json time, json size) {
    // A file row comes back as path, time and size, with null where nothing was stored.
    return json::array({(photos_ / name).string(), time, size});
  };
  // The order is that of insertion. The rows of same.jpg and grown.jpg are missing because they
  // matched.
  EXPECT_EQ(got["files"], json::array({stored("touched.jpg", "2024-01-01T00:00:00.000Z", 1),
                                       stored("no-time.jpg", nullptr, 1),
                                       stored("no-size.jpg", "2024-01-01T00:00:00.000Z", nullptr),
                                       stored("other-form.jpg", "2024-01-01T00:00:00Z", 1),
                                       stored("gone.jpg", "2024-01-01T00:00:00.000Z", 5),
                                       stored("was-file", "2024-01-01T00:00:00.000Z", 3)}));
  EXPECT_EQ(got["storedFolders"],
            json::parse(R"([[")" + (photos_ / "Vanished").string() + R"(", null, null]])"));
  for (const json& e : got["differing"]) {
    if (e["name"] == "touched.jpg") {
      // The time is sent as milliseconds, not as the text the rows hold.
      EXPECT_EQ(e, json({{"name", "touched.jpg"},
                         {"isDirectory", false},
                         {"isFile", true},
                         {"isSymlink", false},
                         {"size", 1},
                         {"mtime", t2}}));
    }
    if (e["name"] == "Fresh") EXPECT_EQ(e["isDirectory"], true);
  }
}

TEST_F(RescanDirsTest, ReadsEachDirectoryWithItsOwnRowsAndRefusesWhatLiesOutsideTheGrant) {
  fs::create_directories(photos_ / "A");
  // The file's time 0 and the stored text name the same instant, so folder A has nothing to
  // report.
  row(file("A/a.jpg", "a", 0), "1970-01-01T00:00:00.000Z", 1, 0);
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  test::write_text(outside / "secret.jpg", "s");
  // The link itself lies in the granted folder but its target does not, so reading through it has
  // to be refused.
  fs::create_symlink(outside, photos_ / "Out");

  // One answer per directory, in the order asked, so a refused or missing one does not stop the
  // others. The missing folder lies inside the grant and may therefore be told apart by its real
  // error.
  json all = read({(photos_ / "A").string(), (photos_ / "missing").string(), outside.string(),
                   (photos_ / "Out").string(), "relative"});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["differing"], json::array());
  EXPECT_EQ(all[0]["files"], json::array());
  EXPECT_EQ(all[1], json({{"error", "failed to read directory " + (photos_ / "missing").string() +
                                        ": No such file or directory"}}));
  EXPECT_EQ(all[2], json({{"error", "forbidden path: " + outside.string()}}));
  EXPECT_EQ(all[3], json({{"error", "forbidden path: " + (photos_ / "Out").string()}}));
  EXPECT_EQ(all[4], json({{"error", "forbidden path: relative"}}));
}

TEST_F(RescanDirsTest, AFailingRowQueryFailsTheWholeReading) {
  // A directory that fails fills just its own slot, but without the rows no directory can be
  // compared, so a bad query fails the call. The statement keeps its one parameter, so the missing
  // table is the error.
  CmdResult r = rescan_read_dirs(app_.handle, *app_.states.db, {photos_.string()},
                                 "SELECT x FROM nowhere WHERE ? IS NULL");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no such table: nowhere"), std::string::npos) << r.error();
}

// Over korvo-ipc, as the page asks: whatever lies outside the granted folders, and whatever it is
// (missing, a file, a folder, unreadable), the answer is the same and tells nothing of it.
TEST(RescanDirsIpc, EveryPathOutsideTheGrantGetsTheSameAnswer) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", photos = tmp.path() / "photos";
  fs::create_directories(photos / "2024");
  fs::create_directories(data);
  // The grant has to be on disk before the client is created on this data folder.
  test::write_text(data / "persisted-scope.json",
                   json{{"version", 1}, {"folders", {photos.string()}}}.dump());
  test::IpcClient ipc(data);
  const std::string sql =
      "SELECT parent_path, path, modified_at, size, is_folder FROM photos WHERE parent_path IN "
      "(SELECT value FROM json_each(?))";
  ASSERT_TRUE(ipc.call("db_execute_batch",
                       {{"sql",
                         "CREATE TABLE photos (path TEXT, parent_path TEXT, modified_at TEXT, "
                         "size INTEGER, is_folder INTEGER)"}})["ok"]
                  .get<bool>());
  // A mix of folders, a file and a path that does not exist, some of which may also be unreadable,
  // so a difference between the answers would give that away.
  const std::vector<std::string> outside = {"/root/.ssh", "/etc/passwd", "/etc",
                                            (tmp.path() / "missing").string(), "/proc/1/root"};
  json dirs = outside;
  // One granted folder at the end shows that the call works and that the refusals are about the
  // paths.
  dirs.push_back((photos / "2024").string());
  auto r = ipc.call("rescan_read_dirs", {{"dirs", dirs}, {"sql", sql}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  ASSERT_EQ(r["value"].size(), outside.size() + 1);
  for (size_t i = 0; i < outside.size(); ++i)
    EXPECT_EQ(r["value"][i], json({{"error", "forbidden path: " + outside[i]}})) << outside[i];
  // No subfolders and no stored rows: an empty list, not an error.
  EXPECT_EQ(r["value"].back()["folders"], json::array());
}

}  // namespace
}  // namespace korvo::app

/*
 * Checks that a file is replaced whole or not at all, by writing a temporary and renaming it over
 * the target. The one-call form is tried first, with its modes and its failing steps, then the
 * form that goes through open, write, an optional finish and commit. A replacement dropped before
 * its commit must leave the target as it was, and whether its temporary survives depends on the
 * options. Folder listings after the steps show that no stray file remains.
 */
#include "base/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvo;

namespace {

// A file that cannot be opened reads as an empty string, so a missing target fails the comparison
// with its expected text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory iteration has no specified order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FileWriteTest, ReplaceSwapsInANewFileWithTheRequestedModeForEverySyncChoice) {
  test::TempDir dir;
  fs::path target = dir.path() / "a.json";
  for (auto sync :
       {file_write::Sync::none, file_write::Sync::file, file_write::Sync::file_and_folder}) {
    { std::ofstream(target) << "old"; }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ASSERT_TRUE(file_write::replace(target, "new contents", {sync, 0600}));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // A new inode proves that another file took the name and the old one was not rewritten in
    // place. The numbers cannot coincide by reuse, since the old file still exists while its
    // replacement is being created.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(target), "new contents");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.json"});
  }
}

TEST(FileWriteTest, FailuresNameTheirStepAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  // The rename fails onto a non-empty folder; the folder is left as it was.
  fs::path target = dir.path() / "taken";
  fs::create_directory(target);
  { std::ofstream(target / "inside") << "x"; }
  // Renaming is the last step, so the data has already been written to a temporary by then; the
  // listing below shows that it was removed.
  auto renamed = file_write::replace(target, "data");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.failure->step, file_write::Step::rename);
  EXPECT_EQ(renamed.status().error().rfind("rename failed: ", 0), 0u) << renamed.status().error();
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_text(target / "inside"), "x");

  // The temporary cannot be created in a missing folder.
  auto created = file_write::replace(dir.path() / "missing" / "f", "data");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.failure->step, file_write::Step::create);
  EXPECT_EQ(created.status().error().rfind("cannot create " + (dir.path() / "missing").string(), 0),
            0u);
}

TEST(FileWriteTest, AReplacementWrittenInPiecesAppearsOnlyOnCommit) {
  test::TempDir dir;
  fs::path target = dir.path() / "model.onnx";
  {
    // The inner scope matters: the replacement's destructor runs at its end, before the target is
    // read.
    file_write::Replacement r;
    ASSERT_TRUE(r.open(target, {file_write::Sync::file, 0644}));
    ASSERT_TRUE(r.write("abc"));
    ASSERT_TRUE(r.write("def"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(r.temp_path()));
    ASSERT_TRUE(r.commit());
  }
  EXPECT_EQ(read_text(target), "abcdef");
  {
    // Abandoned: the destructor removes the temporary, the committed file stays.
    file_write::Replacement r;
    ASSERT_TRUE(r.open(target));
    ASSERT_TRUE(r.write("partial"));
  }
  EXPECT_EQ(read_text(target), "abcdef");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"model.onnx"});
}

TEST(FileWriteTest, ANamedTemporaryIsTruncatedCanBeReadBeforeTheCommitAndIsKeptWhenAsked) {
  test::TempDir dir;
  fs::path target = dir.path() / "model.onnx";
  fs::path temp = dir.path() / "model.tmp";
  { std::ofstream(temp) << "left by an earlier, longer attempt"; }
  file_write::Options keep;
  keep.temp = temp;
  keep.keep_partial = true;
  {
    file_write::Replacement r;
    // The leftover text is longer than "new", so without truncation its tail would still follow
    // the new bytes.
    ASSERT_TRUE(r.open(target, keep));
    ASSERT_TRUE(r.write("new"));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(read_text(temp), "new");  // closed and whole: ready to be checked
    EXPECT_FALSE(r.write("more"));      // nothing is written after finish
  }
  // Abandoned (and failed) replacements keep the named file; the target never appears.
  EXPECT_EQ(read_text(temp), "new");
  EXPECT_FALSE(fs::exists(target));
  {
    // The second attempt reuses the temporary that the first one left behind, and commits after an
    // explicit finish. The pieces test commits without one, so both orders must work.
    file_write::Replacement r;
    ASSERT_TRUE(r.open(target, keep));
    ASSERT_TRUE(r.write("checked"));
    ASSERT_TRUE(r.finish());
    ASSERT_TRUE(r.commit());
  }
  EXPECT_EQ(read_text(target), "checked");
  EXPECT_FALSE(fs::exists(temp));
  {
    file_write::Replacement r;
    ASSERT_TRUE(r.open(target, keep));
    ASSERT_TRUE(r.write("rejected"));
    ASSERT_TRUE(r.finish());
    r.discard();  // removes it even when kept
  }
  // The target here is the one committed above; discarding a later attempt must not touch it.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"model.onnx"});
  EXPECT_EQ(read_text(target), "checked");
}

// Both ends are closed, so fds[1] holds a stale number and the write fails with an error. Closing
// only the reading end would raise SIGPIPE, which by default ends the process. Nothing may open a
// descriptor before the write, or the number could be in use again.
TEST(FileWriteTest, WriteAllReportsAFailedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(file_write::write_all(fds[1], "x"));
}

// The setup hook: the data directory, the database, the five states and the failure texts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "app/app.h"
#include "app/config.h"
#include "host/context_thread.h"
#include "test_support.h"

namespace korvo {
namespace {

TEST(Setup, CreatesAPrivateDataDirectoryWithParentsAndRegistersAllStates) {
  test::TempDir dir;
  auto data = dir.path() / "a" / "b" / "com.dx5.korvo";
  app::App app;
  ASSERT_TRUE(app::setup(app, data).ok());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. 0700 gives
  // access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "korvo.db"));
  // Setup records only the path of the store. The file and the key come with the first
  // secure-store command, so starting up needs no keychain.
  EXPECT_FALSE(std::filesystem::exists(data / "tokens.enc"));
  EXPECT_TRUE(app.ready.load());
  ASSERT_TRUE(app.states.db && app.states.watch && app.states.secure_store && app.states.ai &&
              app.states.tag_embeddings);
  EXPECT_EQ(app.states.secure_store->path, data / "tokens.enc");
  EXPECT_FALSE(app.states.secure_store->cached_key.has_value());
}

TEST(Setup, AnExistingDirectoryAndDatabaseAreUsedAsTheyAre) {
  test::TempDir dir;
  {
    // The inner block destroys the first App before the second one opens the same database, as two
    // separate runs would.
    app::App first;
    ASSERT_TRUE(app::setup(first, dir.path()).ok());
    ASSERT_EQ(
        sqlite3_exec(first.states.db->conn, "CREATE TABLE kept(x)", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  app::App second;
  ASSERT_TRUE(app::setup(second, dir.path()).ok());
  EXPECT_EQ(sqlite3_exec(second.states.db->conn, "SELECT x FROM kept", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST(Setup, FailuresEndSetupWithTheirTextsAndRegisterNoState) {
  test::TempDir dir;
  // A plain file stands where a parent folder is needed, so creating the data directory must fail.
  std::ofstream(dir.path() / "file") << "not a folder";
  app::App blocked;
  Status s = app::setup(blocked, dir.path() / "file" / "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Failed to create app data dir: ", 0), 0u) << s.error();
  EXPECT_FALSE(blocked.states.db);

  // 4096 bytes without the SQLite header make SQLite refuse the file as not a database. The
  // temporary stream closes at the end of the statement, so the bytes are on disk before setup
  // runs.
  std::ofstream(dir.path() / "korvo.db") << std::string(4096, 'x');
  app::App corrupt;
  s = app::setup(corrupt, dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Database init failed: ", 0), 0u) << s.error();
  EXPECT_FALSE(corrupt.states.db);
  EXPECT_FALSE(corrupt.ready.load());

  // These bytes are legal in a Linux file name but are not valid UTF-8, so the refusal comes from
  // setup and not from the file system.
  std::string bad = "\xff\xfe";
  app::App invalid;
  s = app::setup(invalid, dir.path() / bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Invalid db path");
}

TEST(Setup, AFreshConnectionHasTheVectorExtension) {
  sqlite3* db = nullptr;
  // Opened with plain sqlite3_open and no loading step, so the extension has to be present on the
  // connection by itself.
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT vec_version()", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).rfind("v0.1.6", 0),
      0u);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(StartupDeathTest, AConfigurationThatCannotBeBuiltExitsWith101AndOneLine) {
  // The call ends the process, so gtest runs it in a child and matches the child's error output.
  // The anchors ^ and $ make the one line the entire output.
  EXPECT_EXIT(host::build_config_on_context_thread(
                  []() -> Result<config::AppConfig> { return err("broken"); }),
              ::testing::ExitedWithCode(101),
              "^korvo: the generated application context failed during its creation: broken\n$");
}

TEST(Startup, TheConfigurationIsBuiltOnItsOwnThreadWithAnEightMegabyteStack) {
  size_t stack = 0;
  // The callback runs on the new thread, so pthread_self() names that thread and not the test's.
  // stack is captured by reference, so the thread must be finished with it before the call
  // returns.
  auto config = host::build_config_on_context_thread([&]() -> Result<config::AppConfig> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return config::build_config();
  });
  // At least 8 * 1024 * 1024 = 8388608 bytes; a larger stack is fine too.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_FALSE(config.windows.empty());
  EXPECT_EQ(config.windows[0].label, "main");
  EXPECT_EQ(config.windows[0].width, 1200);
  EXPECT_EQ(config.windows[0].min_height, 600);
}

}  // namespace
}  // namespace korvo

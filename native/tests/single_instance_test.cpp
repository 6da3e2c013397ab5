// One window per library, through the real claim on a private session bus (scripts/with-session):
// the processes holding and asking for the claim are this test program run again in a role.
#include "shell/single_instance.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_write.h"
#include "host/self_update.h"
#include "secrets_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace korvo;

namespace {

constexpr const char* kRole = "KORVO_TEST_INSTANCE_ROLE";  // "holder" or "start"
constexpr const char* kId = "KORVO_TEST_INSTANCE_ID";      // the library's bus name
constexpr const char* kOut = "KORVO_TEST_INSTANCE_OUT";    // where each role says what it saw
constexpr const char* kRelaunch = "KORVO_TEST_INSTANCE_RELAUNCH";  // the holder relaunches a start

std::string self_program() {
  return fs::read_symlink("/proc/self/exe").string();
}

std::vector<std::string> role_argv() {
  return {self_program(), "--gtest_filter=DISABLED_InstanceRole.Run",
          "--gtest_also_run_disabled_tests"};
}

// Written whole, so a reader never sees half of it.
void say(const fs::path& file, const std::string& text) {
  file_write::Outcome written = file_write::replace(file, text);
  ASSERT_TRUE(written) << written.status().error();
}

std::string wait_for_text(const fs::path& file) {
  for (int i = 0; i < 1200 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::read_text(file);
}

// Holds the claim until SIGTERM; with kRelaunch set it relaunches a start at once and quits
// slowly, as a process does that relaunched itself after an update.
void hold(const std::string& id, const fs::path& out) {
  // The start it relaunches inherits its environment; set while no other thread runs.
  const bool relaunches = std::getenv(kRelaunch) != nullptr;
  if (relaunches) g_setenv(kRole, "start", TRUE);
  bool handed_over = false;
  shell::InstanceClaim claim = shell::claim_instance(
      id, {}, {[out] { say(out / "raised", "raised"); }, nullptr}, handed_over);
  ASSERT_TRUE(claim);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  if (relaunches) {
    Status relaunched = host::update::relaunch(self_program(), role_argv());
    ASSERT_TRUE(relaunched) << relaunched.error();
    g_timeout_add(
        1500,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  say(out / "holder", "held");
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void start(const std::string& id, const fs::path& out) {
  bool handed_over = false;
  shell::InstanceClaim claim = shell::claim_instance(id, {}, {}, handed_over);
  std::string seen = claim ? "claimed" : handed_over ? "handed over" : "neither";
  if (std::getenv(host::update::kRelaunchedByVariable)) seen += ", still marked";
  say(out / "start", seen);
}

}  // namespace

// Not a test: the role a process of the tests below plays.
TEST(DISABLED_InstanceRole, Run) {
  const char* role = std::getenv(kRole);
  ASSERT_TRUE(role && std::getenv(kId) && std::getenv(kOut));
  if (std::string(role) == "holder")
    hold(std::getenv(kId), std::getenv(kOut));
  else
    start(std::getenv(kId), std::getenv(kOut));
}

struct SingleInstance : ::testing::Test {
  test::TempDir tmp;
  std::string id = shell::instance_id("com.dx5.korvo.test", tmp.path() / "data");
  GPid holder = 0;

  void SetUp() override {
    if (!test::in_private_session()) GTEST_SKIP() << "needs scripts/with-session";
  }
  void TearDown() override {
    if (holder <= 0) return;
    ::kill(holder, SIGTERM);
    ::waitpid(holder, nullptr, 0);
  }

  // Runs a role of this program with `extra` (NAME=value) in its environment; its pid.
  GPid run_role(const std::string& role, const std::vector<std::string>& extra) {
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, kRole, role.c_str(), TRUE);
    env = g_environ_setenv(env, kId, id.c_str(), TRUE);
    env = g_environ_setenv(env, kOut, tmp.path().c_str(), TRUE);
    env = g_environ_unsetenv(env, host::update::kRelaunchedByVariable);
    for (const auto& e : extra) {
      auto eq = e.find('=');
      env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    std::vector<std::string> argv = role_argv();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    gboolean ok = g_spawn_async(
        nullptr, args.data(), env,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
        nullptr, &pid, &error);
    g_strfreev(env);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    g_clear_error(&error);
    return ok ? pid : 0;
  }

  void start_holder(const std::vector<std::string>& extra = {}) {
    holder = run_role("holder", extra);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(wait_for_text(tmp.path() / "holder"), "held");
  }
};

// The holder relaunches a start and is still quitting when the start begins: the start waits for
// it to end, then claims the library, and nothing it starts is marked.
TEST_F(SingleInstance, ARelaunchedStartClaimsTheLibraryOnceTheRelaunchingProcessHasEnded) {
  start_holder({std::string(kRelaunch) + "=1"});
  EXPECT_EQ(wait_for_text(tmp.path() / "start"), "claimed");
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  holder = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(tmp.path() / "raised")) << "the start was handed to the old process";
}

// A start the user makes, or one marked by a process that has already ended, is handed to the
// running window as before, and does not wait.
TEST_F(SingleInstance, AnyOtherStartIsHandedToTheRunningProcess) {
  start_holder();
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::vector<std::vector<std::string>> marks = {
      {}, {std::string(host::update::kRelaunchedByVariable) + "=" + std::to_string(gone)}};
  for (const auto& mark : marks) {
    fs::remove(tmp.path() / "start");
    fs::remove(tmp.path() / "raised");
    GPid pid = run_role("start", mark);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(test::read_text(tmp.path() / "start"), "handed over") << mark.size();
    EXPECT_EQ(wait_for_text(tmp.path() / "raised"), "raised") << mark.size();
  }
}

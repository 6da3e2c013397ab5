// The keychain commands through korvo-ipc against the session's Secret Service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "secrets_support.h"
#include "test_support.h"

// Drives the keyring commands in a korvo-ipc child and compares each whole reply, then looks at
// the store itself through helpers that do not use the child, so a wrong write cannot be hidden by
// an equally wrong read. The fixture gives each test its own child and its own account names, and
// skips outside a private session. The last test leaves the fixture aside: it starts a bus of its
// own, points a child at it through the environment and expects errors instead of values.
extern char** environ;

namespace korvo {
namespace {

using nlohmann::json;

// Replies are compared whole, so a further member in the answer would fail the test. A null value
// is what set, delete and a get of an absent entry answer.
json ok(const json& value) {
  return {{"ok", true}, {"value", value}};
}
json failed(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

class KeyringTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies may use ipc_ without checking
  // it for null.
  void SetUp() override {
    if (!test::in_private_session()) GTEST_SKIP() << "needs scripts/with-session";
    ipc_ = std::make_unique<test::IpcProcess>(dir_.path() / "app", dir_.path() / "home");
  }
  // An account of this test alone, so leftovers of other runs never meet it.
  std::string account(const std::string& name) {
    // The name of the running test goes in front: "k" in the delete test becomes
    // "AbsentEntriesReadAsNullAndDeleteIsIdempotent.k".
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
           name;
  }
  test::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the child is let go before the directory it
  // works in.
  std::unique_ptr<test::IpcProcess> ipc_;
};

TEST_F(KeyringTest, NonAsciiTextAndEmptyValuesComeBackAsStoredAndKeysKeepTheirBlanks) {
  // After the prefix the blanks stand behind the dot and at the very end of the account; trimming
  // either would make it a different one.
  const std::string key = account(" ключ ");
  EXPECT_EQ(ipc_->call("keyring_set", {{"key", key}, {"value", "päss wörd ✓ \"q\"\n"}}),
            ok(nullptr));
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", key}}), ok("päss wörd ✓ \"q\"\n"));
  // Read without the child: the final newline must be in the stored secret, not something the get
  // command adds.
  EXPECT_EQ(test::lookup_secret(key).out, "päss wörd ✓ \"q\"\n");
  // The blank is part of the account: without it there is no entry.
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", account("ключ")}}), ok(nullptr));

  // An empty secret is still an entry. It has to read back as "" and not as null, which would mean
  // absent, and the store must hold one item for it.
  const std::string empty = account("empty");
  EXPECT_EQ(ipc_->call("keyring_set", {{"key", empty}, {"value", ""}}), ok(nullptr));
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", empty}}), ok(""));
  EXPECT_EQ(test::count_items(empty), 1);
}

TEST_F(KeyringTest, SetReplacesTheSecretInPlaceAlsoOfAnItemAnotherProgramWrote) {
  const std::string ours = account("ours");
  ASSERT_EQ(ipc_->call("keyring_set", {{"key", ours}, {"value", "one"}}), ok(nullptr));
  ASSERT_EQ(ipc_->call("keyring_set", {{"key", ours}, {"value", "two"}}), ok(nullptr));
  // The get below could pass with two items under the same account, so the count is what shows the
  // second set replaced the first.
  EXPECT_EQ(test::count_items(ours), 1);
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", ours}}), ok("two"));

  const std::string theirs = account("theirs");
  test::store_secret(theirs, "old", "written elsewhere");
  ASSERT_EQ(ipc_->call("keyring_set", {{"key", theirs}, {"value", "new"}}), ok(nullptr));
  EXPECT_EQ(test::count_items(theirs), 1);
  EXPECT_EQ(test::lookup_secret(theirs).out, "new");
  // The label given by the other writer must outlive the set, which shows that only the secret of
  // the existing item changed.
  auto listing = test::run_tool(
      {"secret-tool", "search", "--all", "service", "com.dx5.korvo", "account", theirs});
  EXPECT_NE(listing.out.find("label = written elsewhere"), std::string::npos) << listing.out;
}

TEST_F(KeyringTest, AbsentEntriesReadAsNullAndDeleteIsIdempotent) {
  const std::string key = account("k");
  // Neither a get nor a delete of an entry that was never set is an error; both answer ok with
  // null. The same calls are repeated after a real delete, which must leave the account in that
  // same state.
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", key}}), ok(nullptr));
  EXPECT_EQ(ipc_->call("keyring_delete", {{"key", key}}), ok(nullptr));
  ASSERT_EQ(ipc_->call("keyring_set", {{"key", key}, {"value", "v"}}), ok(nullptr));
  EXPECT_EQ(ipc_->call("keyring_delete", {{"key", key}}), ok(nullptr));
  EXPECT_EQ(test::count_items(key), 0);
  EXPECT_EQ(ipc_->call("keyring_delete", {{"key", key}}), ok(nullptr));
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", key}}), ok(nullptr));
}

TEST_F(KeyringTest, SecretsThatAreNotUtf8AreReportedNotHidden) {
  const std::string key = account("bytes");
  // The byte 0xff cannot occur in UTF-8, so decoding fails whatever follows it. The 5 counts
  // bytes: two raw ones, a blank and "ok".
  test::store_secret(key, std::string("\xff\xfe ok", 5));
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", key}}),
            failed("keyring get failed: Data is not UTF-8 encoded"));
  // Deleting needs no decoding.
  EXPECT_EQ(ipc_->call("keyring_delete", {{"key", key}}), ok(nullptr));
  EXPECT_EQ(test::count_items(key), 0);
}

TEST_F(KeyringTest, EmptyKeysAndBadArgumentsAreRefusedBeforeTheStoreIsTouched) {
  const std::string refused = "keyring error: Attribute user is invalid: cannot be empty";
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", ""}}), failed(refused));
  EXPECT_EQ(ipc_->call("keyring_set", {{"key", ""}, {"value", "v"}}), failed(refused));
  EXPECT_EQ(ipc_->call("keyring_delete", {{"key", ""}}), failed(refused));
  // The refused set must not have left an item under an empty account.
  EXPECT_EQ(test::count_items(""), 0);

  // The key is valid from here on, so the refusal comes from the arguments: a missing value, a
  // null one, and a number, which is not turned into the text "7". The count at the end shows that
  // neither refused set stored anything.
  const std::string key = account("args");
  EXPECT_EQ(ipc_->call("keyring_set", {{"key", key}}),
            failed("invalid args `value` for command `keyring_set`: command keyring_set missing "
                   "required key value"));
  EXPECT_EQ(ipc_->call("keyring_set", {{"key", key}, {"value", nullptr}}),
            failed("invalid args `value` for command `keyring_set`: invalid type: null, expected "
                   "a string"));
  EXPECT_EQ(ipc_->call("keyring_get", {{"key", 7}}),
            failed("invalid args `key` for command `keyring_get`: invalid type: integer `7`, "
                   "expected a string"));
  EXPECT_EQ(test::count_items(key), 0);
}

// A bus of its own with nothing on it: no Secret Service can be reached or started.
class EmptyBus {
 public:
  // Writes the configuration, starts the daemon and waits up to 5 seconds (100 times 50 ms) for
  // its socket to appear. The configuration names no service directories, so the bus has nothing
  // it could start on demand. A failure is not reported here; callers ask ready().
  explicit EmptyBus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    socket_ = dir / "bus";
    auto config = dir / "bus.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    std::string program = "dbus-daemon";
    std::string arg1 = "--config-file=" + config.string();
    // Without forking, pid_ stays the daemon's own process, which the destructor has to signal and
    // wait for.
    std::string arg2 = "--nofork";
    char* argv[] = {program.data(), arg1.data(), arg2.data(), nullptr};
    // A failed spawn leaves pid_ unspecified; -1 keeps ready() false and stops the destructor from
    // signalling a process that is not ours.
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~EmptyBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the daemon, so it has ended before the test goes on to destroy its directory.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path socket_;
};

TEST(KeyringWithoutService, EveryCommandSaysTheStorageCannotBeReached) {
  if (!test::in_private_session()) GTEST_SKIP() << "needs scripts/with-session";
  test::TempDir dir;
  // Declared before the child, so the bus is still there when the child is shut down.
  EmptyBus bus(dir.path() / "bus");
  ASSERT_TRUE(bus.ready());
  test::IpcProcess ipc(dir.path() / "app", dir.path() / "home",
                       {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string cause = "Couldn't access platform secure storage: ";
  struct Case {
    const char* cmd;
    json args;
    std::string prefix;
  };
  // secure_store_get is expected to fail with the same prefix as keyring_get.
  const Case cases[] = {
      {"keyring_get", {{"key", "k"}}, "keyring get failed: " + cause},
      {"keyring_set", {{"key", "k"}, {"value", "v"}}, "keyring set failed: " + cause},
      {"keyring_delete", {{"key", "k"}}, "keyring delete failed: " + cause},
      {"secure_store_get", {{"key", "k"}}, "keyring get failed: " + cause},
  };
  for (const auto& c : cases) {
    auto answer = ipc.call(c.cmd, c.args);
    ASSERT_EQ(answer["ok"], false) << c.cmd;
    // Tests that the error starts with the prefix; what follows the cause is left open and only
    // printed on failure.
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.prefix, 0), 0u) << answer["error"];
  }
  // With the service out of reach, none of the calls may leave a tokens.enc behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "tokens.enc"));
}

}  // namespace
}  // namespace korvo

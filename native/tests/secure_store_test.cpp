// The secure-store commands through korvo-ipc, with the key in the session's Secret Service and
// the file decrypted here independently.
#include <gtest/gtest.h>

#include <set>

#include "secrets_support.h"
#include "test_support.h"

namespace korvo {
namespace {

using nlohmann::json;

constexpr const char* kKeyAccount = "secure-store-key";
const std::string kLogLine = "secure store: encryption key loaded";

// Builds the whole expected answer, so each comparison covers every field. ok(nullptr) stands for
// {"ok":true,"value":null}, the answer to a set, a delete or a get of an absent key.
json ok(const json& value) {
  return {{"ok", true}, {"value", value}};
}
json failed(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test runs the real command process over its own home and app folder, while the key entry is
// shared through the session's keychain. That entry is why it is cleared before and after each
// test.
class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the entry is not cleared outside a private session.
    // TearDown still runs after a skip and has to repeat the check.
    if (!test::in_private_session()) GTEST_SKIP() << "needs scripts/with-session";
    test::clear_secret(kKeyAccount);
  }
  void TearDown() override {
    ipc_.reset();
    if (test::in_private_session()) test::clear_secret(kKeyAccount);
  }
  test::IpcProcess& start(const std::map<std::string, std::string>& env = {}) {
    // The old process object is destroyed before the new one is built. With the assignment alone,
    // both would exist for a moment over the same app folder. A reference from an earlier start()
    // is invalid from here on.
    ipc_.reset();
    ipc_ = std::make_unique<test::IpcProcess>(app(), dir_.path() / "home", env);
    return *ipc_;
  }
  std::filesystem::path app() const { return dir_.path() / "app"; }
  std::filesystem::path file() const { return app() / "tokens.enc"; }
  std::vector<uint8_t> keychain_key() {
    auto r = test::lookup_secret(kKeyAccount);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
    // lookup the decoding still runs on whatever came back.
    EXPECT_EQ(r.status, 0);
    return test::base64_decode(r.out);
  }
  // The file's plaintext, decrypted here.
  std::string plaintext() {
    // The key comes from the keychain and not from the process, so this also proves that the file
    // was sealed with the stored entry. It fails once the entry has been cleared or replaced.
    std::string plain;
    EXPECT_TRUE(test::gcm_open(keychain_key(), test::read_file(file()), plain));
    return plain;
  }

  test::TempDir dir_;
  std::unique_ptr<test::IpcProcess> ipc_;
};

TEST_F(SecureStoreTest, FirstUseMakesOneKeyLogsOnceAndWritesOnlyOnSet) {
  auto& ipc = start({{"KORVO_LOG", "info"}});
  // Even a get on an empty store loads the key and creates it if there is none, but it writes no
  // file.
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "k"}}), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto entry = test::lookup_secret(kKeyAccount);
  ASSERT_EQ(entry.status, 0);
  // 32 bytes are ten groups of three plus two left over. Base64 makes 11 groups of four characters
  // from that, 44 in all, with a single = at index 43.
  ASSERT_EQ(entry.out.size(), 44u);
  EXPECT_EQ(entry.out.back(), '=');
  EXPECT_EQ(entry.out.find('='), 43u);
  EXPECT_EQ(test::base64_decode(entry.out).size(), 32u);

  // Nothing was removed, so nothing is saved and the file still does not appear.
  EXPECT_EQ(ipc.call("secure_store_delete", {{"key", "k"}}), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(ipc.call("secure_store_set", {{"key", "k"}, {"value", "v"}}), ok(nullptr));
  // {"k":"v"} has 9 bytes, and nonce and tag add 12 + 16, which makes 37.
  EXPECT_EQ(test::read_file(file()).size(), 9u + 28u);
  EXPECT_EQ(plaintext(), "{\"k\":\"v\"}");
  EXPECT_EQ(test::lookup_secret(kKeyAccount).out, entry.out);
  EXPECT_EQ(test::count_items(kKeyAccount), 1);
  // The process is ended before its log is read, so the count covers the whole run: three commands
  // used the key, and it was logged once.
  ASSERT_EQ(ipc.finish(), 0);
  EXPECT_EQ(count_of(ipc.stderr_text(), kLogLine), 1u) << ipc.stderr_text();
  // The key never reaches the log.
  EXPECT_EQ(ipc.stderr_text().find(entry.out), std::string::npos);
}

TEST_F(SecureStoreTest, SetGetAndDeleteFollowTheMapWithExactKeys) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "Token"}, {"value", "upper"}}), ok(nullptr));
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "token"}, {"value", "first"}}), ok(nullptr));
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "token"}, {"value", "second"}}), ok(nullptr));
  // The same visible word in two encodings: é as one code point (c3 a9), then e followed by a
  // combining accent (cc 81). Names are compared byte by byte without Unicode normalization, so
  // these are two entries.
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "caf\xc3\xa9"}, {"value", "nfc"}}), ok(nullptr));
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "cafe\xcc\x81"}, {"value", "nfd"}}), ok(nullptr));
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", ""}, {"value", ""}}), ok(nullptr));
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "token"}}), ok("second"));
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "Token"}}), ok("upper"));
  // An empty name is a valid key and an empty value is returned as "". Only an absent key gives
  // null.
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", ""}}), ok(""));
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "never"}}), ok(nullptr));
  // Six sets leave five entries, because the second value for token replaced the first.
  EXPECT_EQ(json::parse(plaintext()), (json{{"Token", "upper"},
                                            {"token", "second"},
                                            {"caf\xc3\xa9", "nfc"},
                                            {"cafe\xcc\x81", "nfd"},
                                            {"", ""}}));

  // Removing one spelling must leave the other one in place.
  ASSERT_EQ(ipc.call("secure_store_delete", {{"key", "caf\xc3\xa9"}}), ok(nullptr));
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "cafe\xcc\x81"}}), ok("nfd"));
  ASSERT_EQ(ipc.call("secure_store_delete", {{"key", ""}}), ok(nullptr));
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", ""}}), ok(nullptr));
  EXPECT_EQ(json::parse(plaintext()),
            (json{{"Token", "upper"}, {"token", "second"}, {"cafe\xcc\x81", "nfd"}}));
}

TEST_F(SecureStoreTest, SetAlwaysRewritesAndDeletingAnAbsentKeyLeavesTheFileByteForByte) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "1"}}), ok(nullptr));
  std::string before = test::read_file(file());
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "1"}}), ok(nullptr));
  std::string same_value = test::read_file(file());
  // The same value is still saved again under a fresh nonce, so the bytes differ although the
  // plaintext does not.
  EXPECT_NE(same_value, before);
  EXPECT_EQ(plaintext(), "{\"a\":\"1\"}");

  // A save would draw a new nonce and change the bytes, so equal bytes prove that deleting an
  // absent key skips the save.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ipc.call("secure_store_delete", {{"key", "absent"}}), ok(nullptr));
    EXPECT_EQ(test::read_file(file()), same_value);
  }
  EXPECT_EQ(ipc.call("secure_store_delete", {{"key", "a"}}), ok(nullptr));
  // Deleting the last entry keeps the file, now holding {}: 2 + 28 = 30 bytes.
  EXPECT_EQ(test::read_file(file()).size(), 30u);
  EXPECT_EQ(plaintext(), "{}");
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "a"}}), ok(nullptr));
  for (const auto& name : test::file_names(app()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(SecureStoreTest, AFileThatCannotBeReadFailsEveryMemberAndIsNeverOverwritten) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_get", {{"key", "k"}}), ok(nullptr));  // makes the key
  const std::string bad = "failed to decrypt store (wrong key or corrupted file)";
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The lengths sit around the limits: 0 and 11 are too short for the nonce, 27 is one byte less
  // than nonce plus tag, and 64 is long enough but not authentic. The last case is a well-formed
  // file under a different key.
  const Case cases[] = {
      {"", "store file too short"},
      {std::string(11, 'x'), "store file too short"},
      {std::string(27, 'x'), bad},
      {std::string(64, 'x'), bad},
      {test::gcm_seal(std::vector<uint8_t>(32, 1), std::string(12, 'n'), "{\"a\":\"b\"}"), bad},
  };
  for (const auto& c : cases) {
    test::write_file(file(), c.bytes);
    EXPECT_EQ(ipc.call("secure_store_get", {{"key", "a"}}), failed(c.error));
    // Set and delete load the map before they change it, so an unreadable file stops them before
    // anything is written.
    EXPECT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "new"}}), failed(c.error));
    EXPECT_EQ(ipc.call("secure_store_delete", {{"key", "a"}}), failed(c.error));
    EXPECT_EQ(test::read_file(file()), c.bytes);
  }
  // Under the right key, a plaintext that is not an object of strings.
  test::write_file(file(), test::gcm_seal(keychain_key(), std::string(12, 'n'), "{\"a\":1}"));
  auto answer = ipc.call("secure_store_set", {{"key", "a"}, {"value", "x"}});
  // Only the prefix is compared here; the store file tests check the full text.
  EXPECT_EQ(answer["error"].get<std::string>().rfind("failed to parse store JSON: ", 0), 0u);
  // Once the unreadable file is gone, the same process works again, since a missing file counts as
  // an empty map.
  std::filesystem::remove(file());
  EXPECT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "x"}}), ok(nullptr));
}

TEST_F(SecureStoreTest, MalformedKeyEntriesFailEveryCallAndAreLeftAlone) {
  auto& ipc = start();
  // The Base64 text of the 32 bytes 0, 1, 2 up to 31, which the end of this test rebuilds by hand.
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    std::string entry;
    std::string error;
  };
  // The cases cover missing padding, the two characters of the URL-safe alphabet, a trailing
  // newline and wrong decoded lengths. Symbols are reported by character code and zero-based
  // offset: - is 45 at offset 42, _ is 95 at offset 0, and the newline is 10 at offset 44.
  const Case cases[] = {
      {key32.substr(0, 43), "base64 decode failed: Invalid padding"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=",
       "base64 decode failed: Invalid symbol 45, offset 42."},
      {"_AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "base64 decode failed: Invalid symbol 95, offset 0."},
      {key32 + "\n", "base64 decode failed: Invalid symbol 10, offset 44."},
      {"AAECAwQFBgcICQoLDA0ODw==", "invalid key length: 16 (expected 32)"},
      {"", "invalid key length: 0 (expected 32)"},
  };
  // One process goes through all the cases, so each new entry is noticed only because a failed
  // load caches nothing.
  for (const auto& c : cases) {
    test::store_secret(kKeyAccount, c.entry);
    EXPECT_EQ(ipc.call("secure_store_get", {{"key", "k"}}), failed(c.error)) << c.entry;
    EXPECT_EQ(ipc.call("secure_store_set", {{"key", "k"}, {"value", "v"}}), failed(c.error));
    // A malformed entry must not be replaced by a new key, since that would make a store sealed
    // under the old one unreadable.
    EXPECT_EQ(test::lookup_secret(kKeyAccount).out, c.entry);
    EXPECT_EQ(test::count_items(kKeyAccount), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A well-formed entry written by another program is taken as it is.
  test::store_secret(kKeyAccount, key32);
  // This is still the process that refused the earlier entries; it needs no restart once the entry
  // is well formed.
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "k"}, {"value", "v"}}), ok(nullptr));
  std::vector<uint8_t> expected(32);
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(i);
  std::string plain;
  ASSERT_TRUE(test::gcm_open(expected, test::read_file(file()), plain));
  EXPECT_EQ(plain, "{\"k\":\"v\"}");
  EXPECT_EQ(test::lookup_secret(kKeyAccount).out, key32);
}

TEST_F(SecureStoreTest, SixteenConcurrentFirstCallsCreateExactlyOneKey) {
  auto& ipc = start({{"KORVO_LOG", "info"}});
  // All 16 requests are sent before an answer is read, so the first uses of the key can overlap.
  // Without a lock around looking it up and creating it, several calls could each make a key.
  for (int i = 0; i < 16; ++i) ipc.send(i, "secure_store_get", {{"key", "k"}});
  // Answers may come in any order, so only the value is checked and not the id.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ipc.next_answer()["value"], nullptr);
  EXPECT_EQ(test::count_items(kKeyAccount), 1);
  ASSERT_EQ(ipc.finish(), 0);
  EXPECT_EQ(count_of(ipc.stderr_text(), kLogLine), 1u);
}

TEST_F(SecureStoreTest, TwentyConcurrentSetsWithDistinctKeysAllSurvive) {
  auto& ipc = start();
  // The key and the file exist before the burst, so what is tested is the cycle of load, change
  // and save. If two sets overlapped there, the later save would drop the other's entry.
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "seed"}, {"value", "0"}}), ok(nullptr));
  for (int i = 0; i < 20; ++i)
    ipc.send(i, "secure_store_set",
             {{"key", "k" + std::to_string(i)}, {"value", std::to_string(i)}});
  // Collects the ids because the order of answers is open. Twenty different ids mean that each
  // request was answered once.
  std::set<int> answered;
  for (int i = 0; i < 20; ++i) {
    auto a = ipc.next_answer();
    EXPECT_EQ(a["ok"], true) << a.dump();
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 20u);
  auto map = json::parse(plaintext());
  // The seed and the twenty new entries.
  EXPECT_EQ(map.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(map["k" + std::to_string(i)], std::to_string(i));
  for (const auto& name : test::file_names(app()))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(SecureStoreTest, ResetRemovesTheStoreButTheNextRunFindsTheSameKey) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "1"}}), ok(nullptr));
  // A leftover temporary file must go as well, since the whole app folder is expected to be gone.
  test::write_file(app() / "tokens.enc.tmp", "stale");
  auto key = keychain_key();
  // Sent without waiting for its answer: the test judges the reset by the exit status and the
  // missing folder.
  ipc.send(1, "reset_app_data", json::object());
  EXPECT_EQ(ipc.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(app()));

  auto& next = start();
  EXPECT_EQ(next.call("secure_store_get", {{"key", "a"}}), ok(nullptr));
  ASSERT_EQ(next.call("secure_store_set", {{"key", "b"}, {"value", "2"}}), ok(nullptr));
  // The reset leaves the keychain entry alone, so the new run seals its store with the key it
  // finds there.
  EXPECT_EQ(keychain_key(), key);
  EXPECT_EQ(test::count_items(kKeyAccount), 1);
  EXPECT_EQ(plaintext(), "{\"b\":\"2\"}");
}

// The page's keychain commands never reach the store's own key: it is not read out, and it is
// neither replaced nor removed, so the next run still decrypts the store.
TEST_F(SecureStoreTest, TheKeychainCommandsRefuseTheStoresOwnKey) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "1"}}), ok(nullptr));
  const std::vector<uint8_t> key = keychain_key();
  const json refused =
      failed("keyring error: the account secure-store-key is the secure store's own");
  EXPECT_EQ(ipc.call("keyring_get", {{"key", kKeyAccount}}), refused);
  // "AAAA" is valid Base64 but only three bytes. Had it been stored, the next run would refuse the
  // key for its length.
  EXPECT_EQ(ipc.call("keyring_set", {{"key", kKeyAccount}, {"value", "AAAA"}}), refused);
  EXPECT_EQ(ipc.call("keyring_delete", {{"key", kKeyAccount}}), refused);
  EXPECT_EQ(keychain_key(), key);
  // Any other account is the page's as before.
  EXPECT_EQ(ipc.call("keyring_set", {{"key", "secure-store-key2"}, {"value", "v"}}), ok(nullptr));
  // This account begins with the reserved name, so its success shows that the whole name is
  // compared and not just a prefix.
  EXPECT_EQ(ipc.call("keyring_get", {{"key", "secure-store-key2"}}), ok("v"));
  EXPECT_EQ(ipc.call("keyring_delete", {{"key", "secure-store-key2"}}), ok(nullptr));

  // A new process has no cached key, so reading the value back proves that the keychain entry
  // still fits the file.
  auto& next = start();
  EXPECT_EQ(next.call("secure_store_get", {{"key", "a"}}), ok("1"));
}

// Another program removing the entry: the running process keeps its cached key.
TEST_F(SecureStoreTest, TheCachedKeyOutlivesItsEntryUntilTheNextRun) {
  auto& ipc = start();
  ASSERT_EQ(ipc.call("secure_store_set", {{"key", "a"}, {"value", "1"}}), ok(nullptr));
  test::clear_secret(kKeyAccount);
  // The answer comes from the cached key, and the count below shows that the process does not put
  // the entry back.
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", "a"}}), ok("1"));
  EXPECT_EQ(test::count_items(kKeyAccount), 0);
  std::string written = test::read_file(file());

  auto& next = start();
  const std::string bad = "failed to decrypt store (wrong key or corrupted file)";
  // This run finds no entry and makes another key, which cannot open the old file.
  EXPECT_EQ(next.call("secure_store_get", {{"key", "a"}}), failed(bad));
  // The set is refused instead of starting a new store, so the old bytes stay as they were.
  EXPECT_EQ(next.call("secure_store_set", {{"key", "a"}, {"value", "2"}}), failed(bad));
  EXPECT_EQ(test::read_file(file()), written);
  EXPECT_EQ(test::count_items(kKeyAccount), 1);  // the new run made a new key
}

TEST_F(SecureStoreTest, ArgumentErrorsComeBeforeTheKeychainAndTheFile) {
  auto& ipc = start();
  EXPECT_EQ(ipc.call("secure_store_set", {{"key", "a"}}),
            failed("invalid args `value` for command `secure_store_set`: command "
                   "secure_store_set missing required key value"));
  // With both arguments missing, the error names key, the first one checked.
  EXPECT_EQ(ipc.call("secure_store_set", json::object()),
            failed("invalid args `key` for command `secure_store_set`: command secure_store_set "
                   "missing required key key"));
  // A boolean is refused and not turned into the text "false".
  EXPECT_EQ(ipc.call("secure_store_get", {{"key", false}}),
            failed("invalid args `key` for command `secure_store_get`: invalid type: boolean "
                   "`false`, expected a string"));
  // A valid get would have created the key, so a count of 0 shows that the arguments are checked
  // before the keychain is used.
  EXPECT_EQ(test::count_items(kKeyAccount), 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace korvo

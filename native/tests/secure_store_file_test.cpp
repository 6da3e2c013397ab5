// The store file and the key text, without the keychain: strict Base64, load and save.
#include <gtest/gtest.h>

#include "credentials/secure_store.h"
#include "secrets_support.h"
#include "test_support.h"

namespace korvo {
namespace {

namespace ss = secure_store;

// Byte i is seed + 7 * i, cut to eight bits: test_key(3) starts 3, 10, 17 and test_key(4) starts
// 4, 11, 18. Two different seeds therefore differ in every byte.
ss::Key test_key(uint8_t seed) {
  ss::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::vector<uint8_t> as_vector(const ss::Key& k) {
  return {k.begin(), k.end()};
}

// Each test gets its own empty folder and the same key. path() only names the store file, which
// does not exist until a test or save_store writes it.
class StoreFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "tokens.enc"; }
  test::TempDir dir_;
  ss::Key key_ = test_key(3);
};

TEST_F(StoreFileTest, MissingFileIsTheEmptyMapAndCreatesNothing) {
  auto map = ss::load_store(path(), key_);
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_TRUE(map->empty());
  // Here the parent folder is missing as well. That also counts as an empty store, and the next
  // check shows that loading did not create the folder.
  EXPECT_TRUE(ss::load_store(dir_.path() / "no" / "tokens.enc", key_).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(StoreFileTest, SavedFileIsNonceCiphertextTagOverCompactJsonWithMinimalEscaping) {
  // One byte or sequence for each escaping class: a quote, a backslash, control bytes without a
  // short escape (0x01, 0x1f), DEL, a two-byte UTF-8 letter, a tab and a slash.
  const std::string name = "q\"\\\x01\x1f\x7f\xc3\xa9\t/";
  // The explicit length 5 keeps the trailing NUL, which a string built from the bare literal would
  // drop.
  const std::string value = std::string("\b\f\n\r\0", 5) + "☃";
  ASSERT_TRUE(ss::save_store(path(), key_, {{name, value}}).ok());
  const std::string expected =
      "{\"q\\\"\\\\\\u0001\\u001f\x7f\xc3\xa9\\t/\":\"\\b\\f\\n\\r\\u0000☃\"}";
  std::string file = test::read_file(path());
  // GCM ciphertext is as long as its plaintext, so the extra 28 bytes are the 12-byte nonce in
  // front and the 16-byte tag behind.
  ASSERT_EQ(file.size(), expected.size() + 28);
  std::string plain;
  ASSERT_TRUE(test::gcm_open(as_vector(key_), file, plain));
  EXPECT_EQ(plain, expected);
  EXPECT_EQ(test::file_names(dir_.path()), std::vector<std::string>{"tokens.enc"});

  auto back = ss::load_store(path(), key_);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (ss::StoreMap{{name, value}}));

  ASSERT_TRUE(ss::save_store(path(), key_, {}).ok());
  file = test::read_file(path());
  // An empty map is still written as a full file: 2 bytes for {} plus the 28 bytes of nonce and
  // tag.
  ASSERT_EQ(file.size(), 30u);
  ASSERT_TRUE(test::gcm_open(as_vector(key_), file, plain));
  EXPECT_EQ(plain, "{}");
}

TEST_F(StoreFileTest, EverySaveDrawsAFreshNonceAndLeavesNoTemporaryFile) {
  ss::StoreMap map{{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(ss::save_store(path(), key_, map).ok());
  std::string first = test::read_file(path());
  ASSERT_TRUE(ss::save_store(path(), key_, map).ok());
  std::string second = test::read_file(path());
  // The first 12 bytes are the nonce. GCM loses its protection when a nonce repeats under one key,
  // so saving the same map again must not reuse it.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(test::file_names(dir_.path()), std::vector<std::string>{"tokens.enc"});
  // Each saved file is put back in turn. Both must load, which works only if the nonce is taken
  // from the file itself.
  for (const auto& bytes : {first, second}) {
    test::write_file(path(), bytes);
    auto loaded = ss::load_store(path(), key_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, map);
  }
}

TEST_F(StoreFileTest, ShortChangedOrForeignFilesFailAndStayAsTheyWere) {
  ASSERT_TRUE(ss::save_store(path(), key_, {{"name", "secret"}}).ok());
  const std::string good = test::read_file(path());
  // Writes the bytes, expects exactly this error, and checks that the failed load left the file
  // alone. An ASSERT in here leaves only the lambda, so the remaining cases still run.
  auto expect_failure = [&](const std::string& bytes, const ss::Key& key, const std::string& e) {
    test::write_file(path(), bytes);
    auto r = ss::load_store(path(), key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), e) << bytes.size();
    EXPECT_EQ(test::read_file(path()), bytes);
  };
  const std::string bad = "failed to decrypt store (wrong key or corrupted file)";
  // Fewer than 12 bytes cannot hold the nonce and get their own error. From 12 to 27 bytes the
  // nonce fits but nonce and tag together do not, and that is reported as a failed decryption.
  for (size_t n = 0; n < 12; ++n) expect_failure(good.substr(0, n), key_, "store file too short");
  for (size_t n = 12; n < 28; ++n) expect_failure(good.substr(0, n), key_, bad);
  // One bit is flipped at the edges of each part. The plaintext has 17 bytes, so the file has 45:
  // 0 and 11 bound the nonce, 12 and 28 (45 - 17) bound the ciphertext, and 44 is the last tag
  // byte.
  for (size_t i : {size_t(0), size_t(11), size_t(12), good.size() - 17, good.size() - 1}) {
    std::string changed = good;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    expect_failure(changed, key_, bad);
  }
  expect_failure(good.substr(0, good.size() - 1), key_, bad);
  expect_failure(good, test_key(4), bad);
}

TEST_F(StoreFileTest, ThePlaintextMustBeOneObjectOfStrings) {
  struct Case {
    std::string plain;
    bool loads;
  };
  // JSON whitespace around the object is accepted, and so is a repeated name. Another top-level
  // type, a value that is not a string, text after the object, invalid UTF-8 and an empty
  // plaintext are refused.
  const Case cases[] = {
      {"{}\n", true},
      {" \t\r\n{\"a\" : \"b\"} ", true},
      {"{\"a\":\"1\",\"a\":\"2\"}", true},
      {"[]", false},
      {"\"text\"", false},
      {"{\"a\":1}", false},
      {"{\"a\":null}", false},
      {"{\"a\":[\"b\"]}", false},
      {"{\"a\":{}}", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\":\"\xff\"}", false},
      {"", false},
  };
  std::string nonce(12, '\x07');
  for (const auto& c : cases) {
    // Sealed with the right key, so decryption succeeds and a failure can only come from reading
    // the JSON.
    test::write_file(path(), test::gcm_seal(as_vector(key_), nonce, c.plain));
    auto r = ss::load_store(path(), key_);
    EXPECT_EQ(r.ok(), c.loads) << c.plain;
    if (!r.ok()) {
      // rfind with start position 0 can match only at the front, so a result of 0 means the error
      // starts with this prefix.
      EXPECT_EQ(r.error().rfind("failed to parse store JSON: ", 0), 0u) << r.error();
      // The reader's description never repeats the secrets it read.
      EXPECT_EQ(r.error().find("\xff"), std::string::npos) << r.error();
    }
  }
  test::write_file(path(), test::gcm_seal(as_vector(key_), nonce, "{\"a\":\"1\",\"a\":\"2\"}"));
  // When a name occurs twice, the later value wins.
  EXPECT_EQ(ss::load_store(path(), key_)->at("a"), "2");
  test::write_file(path(), test::gcm_seal(as_vector(key_), nonce, "{\"a\":1}"));
  // The message names the type it found but not the value 1.
  EXPECT_EQ(ss::load_store(path(), key_).error(),
            "failed to parse store JSON: invalid type: integer, expected a string");
}

TEST_F(StoreFileTest, FailedSavesNameTheirStepAndLeaveNoTemporaryFile) {
  // The parent folder does not exist, and save_store must fail at its first write instead of
  // creating it.
  auto missing = dir_.path() / "gone" / "tokens.enc";
  auto r = ss::save_store(missing, key_, {{"a", "b"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to write store tmp: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // A rename that fails (the store path is a folder) leaves nothing beside it.
  std::filesystem::create_directories(path() / "inside");
  // The temporary file can be created here because its folder exists, so the save gets as far as
  // the rename. The listing below then shows that the temporary file was removed again.
  auto refused = ss::save_store(path(), key_, {{"a", "c"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "failed to rename store file: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path() / "inside"));
  EXPECT_EQ(test::file_names(dir_.path()), std::vector<std::string>{"tokens.enc"});
}

TEST(SecureStoreKey, APoisonedKeyCacheLockRefusesEvenWithACachedKey) {
  test::TempDir dir;
  ss::SecureStoreState state(dir.path() / "tokens.enc");
  // With a key already cached, ensure_key returns it, so this test needs no keychain.
  state.cached_key = test_key(9);
  EXPECT_EQ(*ss::ensure_key(state), test_key(9));
  // The flag must be looked at before the cache, otherwise the cached key would still be handed
  // out. The second round shows that a refusal does not clear the flag.
  state.key_poisoned = true;
  for (int i = 0; i < 2; ++i) {
    auto r = ss::ensure_key(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "lock poisoned: poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace korvo

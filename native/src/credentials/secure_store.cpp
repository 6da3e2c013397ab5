/*
 * Keeps a map of names to secrets in one encrypted file laid out as nonce, ciphertext and tag.
 * Each command first gets the key from ensure_key, then decrypts and parses the whole file with
 * load_store; a change edits that map and save_store writes all of it back. ensure_key releases
 * its lock before set and delete take store_mutex, so the two are not held together. A file that
 * cannot be decrypted or parsed is an error and not an empty map, which keeps set from replacing
 * it.
 */
#include "credentials/secure_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "base/file_write.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "credentials/credential_store.h"
#include "credentials/keyring.h"
#include "net/base64.h"
#include "net/digest.h"

namespace korvo::secure_store {
namespace {

namespace cs = credential_store;
using nlohmann::json;

constexpr const char* kLog = "korvo_lib::secure_store";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// One text serves every decryption failure, since a failed tag check cannot tell a wrong key from
// altered bytes.
constexpr const char* kDecryptFailed = "failed to decrypt store (wrong key or corrupted file)";

using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure on this
// thread does not pick up a stale one.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Marks the key-cache lock poisoned when the holder leaves by an exception.
class KeyCacheLock {
 public:
  // The number of exceptions in flight is recorded here and compared in the destructor. A plain
  // "is one in flight" test would wrongly poison a lock that was taken and released normally
  // during another exception's unwinding.
  explicit KeyCacheLock(SecureStoreState& s)
      : state_(s), lock_(s.key_mutex), exceptions_(std::uncaught_exceptions()) {}
  // The destructor's body runs before lock_ is destroyed, so key_poisoned is written while the
  // mutex is still held.
  ~KeyCacheLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.key_poisoned = true;
  }
  KeyCacheLock(const KeyCacheLock&) = delete;
  KeyCacheLock& operator=(const KeyCacheLock&) = delete;

 private:
  SecureStoreState& state_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// A JSON value's kind, never its content: the store's values are secrets.
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The reader's description with its position, without the text it had read last.
std::string parse_fault(const json::parse_error& e) {
  std::string what = e.what();
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != what.npos)
    what.erase(0, close + 2);
  if (auto last = what.find("; last read: "); last != what.npos) what.erase(last);
  return what;
}

// All or nothing: a single value that is not a string fails the whole load, and the error names
// its kind but not its entry.
Result<StoreMap> parse_store(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return err("failed to parse store JSON: " + parse_fault(e));
  }
  if (!doc.is_object())
    return err("failed to parse store JSON: invalid type: " + kind_of(doc) + ", expected a map");
  StoreMap map;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string())
      return err("failed to parse store JSON: invalid type: " + kind_of(value) +
                 ", expected a string");
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

// `missing` separates a file that does not exist from one that is empty. Both return an empty
// string, but load_store treats the first as an empty map and the second as an error.
Result<std::string> read_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return err(os_error(errno));
  }
  std::string data;
  char chunk[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

// The plaintext only once its tag verified: what the cipher wrote before the check is wiped.
Result<std::string> decrypt(const std::string& file, const Key& key) {
  // The file must hold at least kNonceSize bytes, or this unsigned subtraction wraps around;
  // load_store checks that first.
  size_t body = file.size() - kNonceSize;
  // The tag size is compared before it is subtracted, again to avoid wrapping. The upper bound is
  // there because the cipher call takes an int length. The smallest file that passes is 28 bytes,
  // with an empty ciphertext.
  if (body < kTagSize || body - kTagSize > static_cast<size_t>(std::numeric_limits<int>::max()))
    return err(kDecryptFailed);
  size_t cipher_len = body - kTagSize;
  // In a 100-byte file the nonce is bytes 0 to 11, the ciphertext the 72 bytes from 12 to 83, and
  // the tag bytes 84 to 99.
  auto* nonce = reinterpret_cast<const unsigned char*>(file.data());
  auto* cipher = nonce + kNonceSize;
  std::string tag = file.substr(file.size() - kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(cipher_len, '\0');
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce given. The expected tag must be set before the final call. The && chain stops at the
  // first step that fails.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              cipher, static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int final_len = 0;
  // This call compares the tag. Until it returns 1, `plain` holds unverified bytes.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                 &final_len) == 1;
  // The failure text is fixed, so the queued OpenSSL errors are dropped here and do not surface in
  // a later openssl_error.
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return err(kDecryptFailed);
  }
  return plain;
}

// Returns nonce, ciphertext and tag in one string, the layout decrypt expects. The caller must
// pass a nonce not used before with this key.
Result<std::string> encrypt(const std::string& plain, const Key& key,
                            const std::array<uint8_t, kNonceSize>& nonce) {
  // GCM's limit for one message: 2^39 - 256 bits.
  if (plain.size() > (uint64_t(1) << 36) - 32) return err("encryption failed: plaintext too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return err("encryption failed: " + openssl_error());
  // GCM ciphertext is as long as its plaintext, so the size is exact: 10 bytes of text give 12 +
  // 10 + 16 = 38.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  constexpr size_t kChunk = size_t(1) << 30;  // the cipher takes an int length
  // An empty plaintext skips the loop and yields only nonce and tag.
  for (size_t done = 0; done < plain.size();) {
    int step = static_cast<int>(std::min(kChunk, plain.size() - done));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &len, src + done, step) != 1)
      return err("encryption failed: " + openssl_error());
    done += static_cast<size_t>(len);
  }
  int final_len = 0;
  // The final call adds no bytes in GCM, so the place after the ciphertext is free for the tag,
  // which can be read only once this call has succeeded.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + plain.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1)
    return err("encryption failed: " + openssl_error());
  return out;
}

// The new file reaches the disk before it replaces the old one, and the rename is flushed too:
// a power loss leaves the previous store or the new one, never an empty file.
Status write_replace(const std::filesystem::path& path, const std::string& bytes) {
  // Mode 0600 lets only the file's owner read or write it.
  file_write::Options options;
  options.sync = file_write::Sync::file_and_folder;
  options.mode = 0600;
  auto outcome = file_write::replace(path, bytes, options);
  if (outcome) return ok_status();
  const auto& f = *outcome.failure;
  if (f.step == file_write::Step::rename)
    return err("failed to rename store file: " + os_error(f.code));
  return err("failed to write store tmp: " + os_error(f.code));
}

}  // namespace

Result<Key> ensure_key(SecureStoreState& state) {
  // Held across the keychain calls so that two first callers cannot both find no entry and each
  // store a different key, leaving one of them with a key that the keychain no longer has.
  KeyCacheLock lock(state);
  if (state.key_poisoned) return err("lock poisoned: poisoned lock: another task failed inside");
  // Only a success fills the cache, so after an ordinary error the next call asks the keychain
  // again.
  if (state.cached_key) return *state.cached_key;

  auto entry = cs::make_entry(keyring::kService, kKeyAccount);
  if (!entry) return err("keyring error: " + entry.error());

  Key key{};
  auto read = cs::get_password(*entry);
  // An entry exists and must decode to exactly 32 bytes. A bad entry is reported and left as it
  // is, since a new key could not open a file written with the old one. The text and decoded
  // copies are wiped after use.
  if (auto* text = std::get_if<std::string>(&read)) {
    auto decoded = net::base64_decode_canonical(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!decoded) return err("base64 decode failed: " + decoded.error());
    if (decoded->size() != key.size()) {
      size_t size = decoded->size();
      OPENSSL_cleanse(decoded->data(), decoded->size());
      return err("invalid key length: " + std::to_string(size) + " (expected 32)");
    }
    std::memcpy(key.data(), decoded->data(), key.size());
    OPENSSL_cleanse(decoded->data(), decoded->size());
  } else if (const auto& failure = std::get<cs::Failure>(read);
             failure.kind == cs::ErrorKind::NoEntry) {
    // A new key is made only when the keychain says there is no entry. Any other failure goes to
    // the last branch, because a replacement key would make an existing store file unreadable.
    if (Status filled = net::fill_random(key.data(), key.size()); !filled)
      return err("failed to generate key: " + filled.error());
    std::string encoded =
        net::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    auto stored = cs::set_password(*entry, encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    // A value in `stored` is the failure. The new key is then discarded, as a file encrypted with
    // a key that was not saved could not be opened after a restart.
    if (stored) {
      OPENSSL_cleanse(key.data(), key.size());
      return err("keyring set failed: " + stored->text);
    }
  } else {
    return err("keyring get failed: " + failure.text);
  }

  state.cached_key = key;
  if (log::enabled(log::Level::Info)) log::info(kLog, "secure store: encryption key loaded");
  return key;
}

Result<StoreMap> load_store(const std::filesystem::path& path, const Key& key) {
  bool missing = false;
  auto file = read_file(path, missing);
  if (!file) return err("failed to read store file: " + file.error());
  if (missing) return StoreMap{};
  // Guards the subtraction at the start of decrypt. A file of 12 to 27 bytes passes here and is
  // refused there for lacking a full tag.
  if (file->size() < kNonceSize) return err("store file too short");
  auto plain = decrypt(*file, key);
  if (!plain) return std::move(plain).take_error();
  auto map = parse_store(*plain);
  // The map has its own copies by now, and the plaintext is wiped whether parsing succeeded or
  // failed.
  OPENSSL_cleanse(plain->data(), plain->size());
  return map;
}

Status save_store(const std::filesystem::path& path, const Key& key, const StoreMap& map) {
  std::string text;
  try {
    // Starting from an object makes an empty map serialize as "{}"; a default JSON value would
    // give "null", which parse_store refuses.
    json doc = json::object();
    for (const auto& [name, value] : map) doc[name] = value;
    // dump throws on a string that is not valid UTF-8. The error returns before anything is
    // written, so the old file stays.
    text = doc.dump();
  } catch (const std::exception& e) {
    return err(std::string("failed to serialize store: ") + e.what());
  }
  // Each save draws a new random nonce, because repeating one under the same key breaks GCM's
  // secrecy and its tamper check.
  std::array<uint8_t, kNonceSize> nonce{};
  if (Status filled = net::fill_random(nonce.data(), nonce.size()); !filled)
    return err("failed to generate nonce: " + filled.error());
  auto sealed = encrypt(text, key, nonce);
  OPENSSL_cleanse(text.data(), text.size());
  if (!sealed) return std::move(sealed).take_error();
  return write_replace(path, *sealed);
}

// Returns JSON null for an unknown name. It reads without store_mutex: saves replace the file by
// rename, so a reader opens either the old file or the new one.
CmdResult secure_store_get(SecureStoreState& state, const std::string& key) {
  auto store_key = ensure_key(state);
  if (!store_key) return std::move(store_key).take_error();
  auto map = load_store(state.path, *store_key);
  if (!map) return std::move(map).take_error();
  auto it = map->find(key);
  if (it == map->end()) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(it->second);
}

CmdResult secure_store_set(SecureStoreState& state, const std::string& key,
                           const std::string& value) {
  auto store_key = ensure_key(state);
  if (!store_key) return std::move(store_key).take_error();
  // The map is loaded only after the lock is taken. If two calls adding "a" and "b" loaded the
  // same map, the later save would drop the other's entry.
  std::lock_guard lock(state.store_mutex);
  auto map = load_store(state.path, *store_key);
  if (!map) return std::move(map).take_error();
  (*map)[key] = value;
  if (Status saved = save_store(state.path, *store_key, *map); !saved)
    return std::move(saved).take_error();
  return nlohmann::ordered_json(nullptr);
}

CmdResult secure_store_delete(SecureStoreState& state, const std::string& key) {
  auto store_key = ensure_key(state);
  if (!store_key) return std::move(store_key).take_error();
  std::lock_guard lock(state.store_mutex);
  auto map = load_store(state.path, *store_key);
  if (!map) return std::move(map).take_error();
  // An absent name counts as success, and the file is not rewritten.
  if (map->erase(key) == 0) return nlohmann::ordered_json(nullptr);
  if (Status saved = save_store(state.path, *store_key, *map); !saved)
    return std::move(saved).take_error();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace korvo::secure_store

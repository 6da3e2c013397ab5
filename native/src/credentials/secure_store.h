// The encrypted secret store: a map of names to secret strings in tokens.enc (AES-256-GCM), whose
// 32-byte key lives in the keychain under the account "secure-store-key" and is cached here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace korvo::secure_store {

using Key = std::array<uint8_t, 32>;
using StoreMap = std::unordered_map<std::string, std::string>;

inline constexpr const char* kKeyAccount = "secure-store-key";

struct SecureStoreState {
  explicit SecureStoreState(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;  // <data dir>/tokens.enc

  // The key-cache lock: held through the keychain requests of the first successful call. A call
  // that fails abnormally while holding it marks it poisoned for the rest of the process.
  std::mutex key_mutex;
  bool key_poisoned = false;
  std::optional<Key> cached_key;

  // Held from reading the file to the end of writing it back, so that changes never overwrite
  // each other and saves never share the temporary file. Never taken together with key_mutex.
  std::mutex store_mutex;
};

// The store key: from the cache, else from the keychain, else a new random key stored there.
Result<Key> ensure_key(SecureStoreState& state);

// The map in the file; a missing file is the empty map.
Result<StoreMap> load_store(const std::filesystem::path& path, const Key& key);
// Replaces the file with the map encrypted under a fresh nonce.
Status save_store(const std::filesystem::path& path, const Key& key, const StoreMap& map);

CmdResult secure_store_get(SecureStoreState& state, const std::string& key);
CmdResult secure_store_set(SecureStoreState& state, const std::string& key,
                           const std::string& value);
CmdResult secure_store_delete(SecureStoreState& state, const std::string& key);

}  // namespace korvo::secure_store

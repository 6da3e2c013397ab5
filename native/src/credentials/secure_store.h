// The encrypted secret store file and its key slot.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvo::secure_store {

struct SecureStoreState {
  explicit SecureStoreState(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;  // <data dir>/tokens.enc
  std::mutex mutex;                  // covers the key slot and every load-modify-save
  std::optional<std::array<uint8_t, 32>> key;
};

CmdResult secure_store_get(SecureStoreState& state, const std::string& key);
CmdResult secure_store_set(SecureStoreState& state, const std::string& key,
                           const std::string& value);
CmdResult secure_store_delete(SecureStoreState& state, const std::string& key);

}  // namespace korvo::secure_store

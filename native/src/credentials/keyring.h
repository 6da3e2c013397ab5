// The system keychain (Secret Service) under the application's service name.
#pragma once

#include <string>

#include "base/result.h"

namespace korvo::keyring {

// The keychain service of every entry the program keeps, the secure store's key included.
inline constexpr const char* kService = "com.dx5.korvo";

CmdResult keyring_get(const std::string& key);
CmdResult keyring_set(const std::string& key, const std::string& value);
CmdResult keyring_delete(const std::string& key);

}  // namespace korvo::keyring

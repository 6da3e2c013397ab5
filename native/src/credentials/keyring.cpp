#include "credentials/keyring.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::keyring {

CmdResult keyring_get(const std::string&) {
  return unavailable("keyring_get");
}

CmdResult keyring_set(const std::string&, const std::string&) {
  return unavailable("keyring_set");
}

CmdResult keyring_delete(const std::string&) {
  return unavailable("keyring_delete");
}

}  // namespace korvo::keyring

#include "credentials/secure_store.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::secure_store {

CmdResult secure_store_get(SecureStoreState&, const std::string&) {
  return unavailable("secure_store_get");
}

CmdResult secure_store_set(SecureStoreState&, const std::string&, const std::string&) {
  return unavailable("secure_store_set");
}

CmdResult secure_store_delete(SecureStoreState&, const std::string&) {
  return unavailable("secure_store_delete");
}

}  // namespace korvo::secure_store

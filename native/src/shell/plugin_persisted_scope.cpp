#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin persisted_scope_plugin() { return Plugin{"persisted-scope", {}, nullptr, {}}; }

}  // namespace korvo::shell

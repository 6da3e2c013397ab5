#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin store_plugin() { return Plugin{"store", {}, nullptr, {}}; }

}  // namespace korvo::shell

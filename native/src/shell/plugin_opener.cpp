#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin opener_plugin() { return Plugin{"opener", {}, nullptr, {}}; }

}  // namespace korvo::shell

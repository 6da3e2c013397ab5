#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin fs_plugin() { return Plugin{"fs", {}, nullptr, {}}; }

}  // namespace korvo::shell

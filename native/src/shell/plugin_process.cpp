#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin process_plugin() { return Plugin{"process", {}, nullptr, {}}; }

}  // namespace korvo::shell

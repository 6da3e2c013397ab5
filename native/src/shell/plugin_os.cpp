#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin os_plugin() { return Plugin{"os", {}, nullptr, {}}; }

}  // namespace korvo::shell

#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin http_plugin() { return Plugin{"http", {}, nullptr, {}}; }

}  // namespace korvo::shell

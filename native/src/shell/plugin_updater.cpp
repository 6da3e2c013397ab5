#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin updater_plugin() { return Plugin{"updater", {}, nullptr, {}}; }

}  // namespace korvo::shell

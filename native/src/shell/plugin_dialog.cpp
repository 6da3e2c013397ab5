#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin dialog_plugin() { return Plugin{"dialog", {}, nullptr, {}}; }

}  // namespace korvo::shell

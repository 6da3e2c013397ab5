#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: no operations.
Plugin clipboard_plugin() { return Plugin{"clipboard", {}, nullptr, {}}; }

}  // namespace korvo::shell

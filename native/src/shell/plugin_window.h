// The window family of the shell's own operations that the front end uses: dragging the window by
// the page's header bar.
#pragma once

#include "host/plugin.h"

namespace korvo::shell {

Plugin window_plugin();

}  // namespace korvo::shell

// The page's watchdog: a page whose web process stays alive but no longer runs (a script that
// never returns, a stuck process) draws nothing and answers nothing, and no signal tells the
// window so. The main thread asks the page for a trivial value every so often; when the page
// has not answered for long enough, its web process is ended, and the window loads the page
// again in a new one as for any web process that ends.
#pragma once

#include "shell/shell_state.h"

namespace korvo::shell {

// Watches the shell's web view, at the shell's watchdog times, for as long as it lives. Main
// thread.
void watch_page(Shell& shell);

}  // namespace korvo::shell

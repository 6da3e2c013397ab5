// The window program's start-up: the host (vector extension, configuration on its own thread,
// plugins), the toolkit, the schemes, the window and the setup hook, then the event loop.
#pragma once

#include <functional>

#include "app/config.h"
#include "base/result.h"

namespace korvo::shell {

// The program's entry; returns the process status when the event loop ends.
int run(int argc, char** argv);

// Builds the configuration on a thread with an 8 MiB stack and joins it. A failure there writes
// one line to standard error and ends the process with status 101.
config::AppConfig build_config_on_context_thread(
    const std::function<Result<config::AppConfig>()>& build);

struct Shell;

// Once the toolkit is up and the host's plugins are initialised: registers the schemes and,
// when the loop is ready, creates the configured windows and then runs the setup hook once (a
// failure ends the process with status 101).
void start_window_shell(Shell& shell);

}  // namespace korvo::shell

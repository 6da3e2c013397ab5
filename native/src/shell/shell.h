// The window program's start-up: the host (vector extension, configuration on its own thread,
// plugins), the toolkit, the schemes, the window and the setup hook, then the event loop.
#pragma once

#include <string>
#include <vector>

namespace korvo::shell {

// The program's entry; returns the process status when the event loop ends.
int run(int argc, char** argv);

struct Shell;

// Once the toolkit is up: when the loop is ready, starts the shell's host with the page as its
// event sink, registering the schemes and creating the configured windows between the plugins'
// init and the setup hook. A failed hook is reported and the page still shows: every command
// answers the failure, so start-up offers the reset. Then the `folders` of the command line are
// opened in the window.
void start_window_shell(Shell& shell, std::vector<std::string> folders = {});

}  // namespace korvo::shell

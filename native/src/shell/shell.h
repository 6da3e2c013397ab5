// Native start-up: the vector extension, the shell with its scheme, setup hook, plugins and
// dispatcher, the configuration built on its own thread, then the event loop.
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

// Adds the ten plugins to a host in start-up order.
class PluginHost;
void add_plugins(PluginHost& host);

}  // namespace korvo::shell

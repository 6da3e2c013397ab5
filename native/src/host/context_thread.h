// The thread that builds the configuration: the generated context is built once, on a thread of
// its own with a large stack, before anything reads it.
#pragma once

#include <functional>

#include "app/config.h"
#include "base/result.h"

namespace korvo::host {

// Builds the configuration on a thread with an 8 MiB stack and joins it. A failure there writes
// one line to standard error and ends the process with status 101.
config::AppConfig build_config_on_context_thread(
    const std::function<Result<config::AppConfig>()>& build);

}  // namespace korvo::host

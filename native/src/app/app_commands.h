// The application-level commands.
#pragma once

#include <string>

#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::app {

// Moves an item below a granted folder to the Trash; anything else is refused untouched.
CmdResult trash_file(const AppHandle& app, const std::string& path);
// Removes the data directory and ends the process; answers only on failure.
CmdResult reset_app_data(const AppHandle& app);
CmdResult open_devtools(const WindowHandle* window);

}  // namespace korvo::app

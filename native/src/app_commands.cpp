#include "app_commands.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::app {

CmdResult trash_file(const std::string&) { return unavailable("trash_file"); }

CmdResult reset_app_data(const AppHandle&) { return unavailable("reset_app_data"); }

CmdResult open_devtools(const WindowHandle*) { return unavailable("open_devtools"); }

}  // namespace korvo::app

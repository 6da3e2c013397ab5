// Folders named on a command line, this start's or a later start's: granted as a picked folder
// is, then handed to the page. The page takes them only once its listener is there, which is
// some time after the window opens (and again after the page is loaded anew), so each folder
// waits here until a listener of the page has taken it.
#pragma once

#include <string>

#include "shell/shell_state.h"

namespace korvo::shell {

// Raises the window, grants `folder` and queues it for the page. Main thread.
void open_folder(Shell& shell, const std::string& folder);

}  // namespace korvo::shell

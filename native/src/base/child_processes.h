// The program's own child processes (the web view's helper processes among them).
#pragma once

namespace korvo::child_processes {

// Kills every child process of this program and waits until each has ended. The web view's
// helpers write into the data folder on their own schedule, so whatever must find that folder
// untouched afterwards ends them first.
// From the first call on, the program is ending: `ending` says so, and nothing may start a helper
// again (a page reloaded after its web process was killed would start a new one mid-exit).
void end_all();
bool ending();

}  // namespace korvo::child_processes

#include "watch/watch.h"

// Not built yet: every command here answers that it is unavailable.
namespace korvo::watch {

CmdResult fs_watch_start(const AppHandle&, WatchState&, const std::string&,
                         const std::vector<std::string>&) {
  return unavailable("fs_watch_start");
}

CmdResult fs_watch_stop(WatchState&, const std::string&) {
  return unavailable("fs_watch_stop");
}

}  // namespace korvo::watch

// The recursive, debounced file-system watcher and its two events. Each watcher is one inotify
// instance read by its own thread: every folder under a watched path is watched, created or
// moved-in folders are watched and then listed, the two halves of a rename are paired by their
// cookie, and events are handed over once 500 ms have passed since they happened.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"

namespace korvo::watch {

struct Watcher;  // a running watcher; defined by the module

struct WatchState {
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`; set when a command ended abnormally holding it
  std::map<std::string, std::shared_ptr<Watcher>> watchers;
};

CmdResult fs_watch_start(const AppHandle& app, WatchState& state, const std::string& watcher_id,
                         const std::vector<std::string>& paths);
CmdResult fs_watch_stop(WatchState& state, const std::string& watcher_id);

namespace testing {
// While held, every watcher leaves its inotify queue unread, so that a test can make it overflow.
void hold_reading(bool hold);
// From now on this process may add `count` more watches; the next one fails as when the system's
// watch limit is reached. A negative count lifts the bound.
void limit_watches(long count);
}  // namespace testing

}  // namespace korvo::watch

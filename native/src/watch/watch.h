// The recursive, debounced file-system watcher and its two events.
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
  std::map<std::string, std::shared_ptr<Watcher>> watchers;
};

CmdResult fs_watch_start(const AppHandle& app, WatchState& state, const std::string& watcher_id,
                         const std::vector<std::string>& paths);
CmdResult fs_watch_stop(WatchState& state, const std::string& watcher_id);

}  // namespace korvo::watch

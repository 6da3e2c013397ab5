// The store-file plugin: JSON key-value files in the data directory, held in memory and written
// back by themselves shortly after the last change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvo::host::store {

using Clock = std::chrono::steady_clock;

struct Options {
  // A burst of changes is written once, this long after the last of them.
  std::chrono::milliseconds save_delay{100};
  // Without the saver thread nothing is written by itself: the caller drives `save_due` (tests).
  bool saver_thread = true;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The open stores of one shell, keyed by file. Thread-safe: operations arrive on any worker.
class Registry {
 public:
  explicit Registry(Options options = {});
  ~Registry();  // stops the saver, then writes whatever is still pending
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Runs one operation ("load", "set", ...; see `operation_names`). Paths in `args` are relative
  // to `data_dir` and refused when they lead out of it.
  CmdResult call(const std::filesystem::path& data_dir, const std::string& op,
                 const nlohmann::json& args);

  // Writes every store whose wait has ended by `now`.
  void save_due(Clock::time_point now);
  // Writes every store with unsaved changes at once.
  void flush();
  // How many times a store file has been written (to tell a burst's one write from several).
  uint64_t files_written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The operations the plugin offers.
const std::vector<std::string>& operation_names();

// Writes the unsaved changes of every store of every live registry; the process calls it before
// it ends so that a change made just before quitting is not lost.
void flush_all();

}  // namespace korvo::host::store

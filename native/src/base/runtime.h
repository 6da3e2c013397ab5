// The command run time: a growable worker pool for command bodies and a second growable pool for
// blocking work that a body awaits. Pools grow a thread whenever no thread is idle, so a body that
// holds its thread for a long time never starves the others.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace korvo::runtime {

// Runs `job` on a command worker thread; returns at once.
void spawn(std::function<void()> job);

// Runs `job` on the blocking pool and returns at once.
void spawn_blocking(std::function<void()> job);

// The text of a caught exception.
std::string describe_exception(std::exception_ptr e);

// Runs `fn` on the blocking pool and waits for its result. An exception thrown by `fn` becomes an
// error whose text is "Task join error: " followed by its description.
template <class Fn>
auto run_blocking(Fn fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  spawn_blocking([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (...) {
    return R(err("Task join error: " + describe_exception(std::current_exception())));
  }
}

}  // namespace korvo::runtime

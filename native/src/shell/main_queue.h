// Every GTK and WebKit call runs on the main thread; other threads hand work over through this
// one FIFO queue.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace korvo::shell {

// Queues `job` to run on the main loop, after every job queued before it. Any thread.
void post_to_main(std::function<void()> job);

// True on the thread that runs the main loop.
bool on_main_thread();

// Records the calling thread as the main thread (start-up calls it once).
void mark_main_thread();

// Runs `fn` on the main thread and waits for its result (runs it at once when already there).
template <class Fn>
auto call_on_main(Fn fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto future = task->get_future();
  post_to_main([task] { (*task)(); });
  return future.get();
}

}  // namespace korvo::shell

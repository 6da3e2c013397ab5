/*
 * Jobs from any thread enter one locked queue, which a single main loop callback empties in order.
 */
#include "shell/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace korvo::shell {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_jobs;
bool g_scheduled = false;
std::thread::id g_main_thread;

gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(g_mutex);
      if (g_jobs.empty()) {
        // Cleared under the lock that saw the queue empty, so a later post schedules a new
        // callback and no job is stranded.
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(g_jobs.front());
      g_jobs.pop_front();
    }
    // Runs unlocked, so a job may itself post; that job runs in this same drain.
    job();
  }
}

}  // namespace

void post_to_main(std::function<void()> job) {
  std::lock_guard lock(g_mutex);
  g_jobs.push_back(std::move(job));
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread;
}

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
}

}  // namespace korvo::shell

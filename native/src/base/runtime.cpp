#include "base/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace korvo::runtime {
namespace {

constexpr auto kIdleExit = std::chrono::seconds(30);

class GrowablePool {
 public:
  explicit GrowablePool(const char* name) : name_(name) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(job));
    // An idle thread takes one queued job once it wakes; until then it still counts as idle, so
    // the test is against the jobs not yet taken, or a job would wait behind a long one.
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        log::error("korvo_lib", std::string(name_) +
                                    " job failed: " + describe_exception(std::current_exception()));
      }
      lock.lock();
    }
  }

  const char* name_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int threads_ = 0;
};

// Never destroyed: detached workers may still run while the process exits.
GrowablePool& workers() {
  static auto* pool = new GrowablePool("worker");
  return *pool;
}

GrowablePool& blocking() {
  static auto* pool = new GrowablePool("blocking");
  return *pool;
}

}  // namespace

void spawn(std::function<void()> job) {
  workers().submit(std::move(job));
}

void spawn_blocking(std::function<void()> job) {
  blocking().submit(std::move(job));
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvo::runtime

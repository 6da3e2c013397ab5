/*
 * Runs `build` on a second thread through one job record on the caller's stack, which brings back
 * the configuration, an error or an exception's text.
 */
#include "host/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/os_error.h"

namespace korvo::host {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// `_Exit` runs no destructors or exit handlers and need not flush streams, hence the explicit
// flush.
[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "korvo: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// An empty `result` after the join means `build` threw, and `failure` then holds the reason.
struct ContextJob {
  const std::function<Result<config::AppConfig>()>* build;
  std::optional<Result<config::AppConfig>> result;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would terminate the process before the cause
  // could be printed.
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

config::AppConfig build_config_on_context_thread(
    const std::function<Result<config::AppConfig>()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + os_error(rc));
  pthread_setname_np(thread, "korvo-context");
  // `job` lives in this frame and is written by the thread, so it may be read, or go out of scope,
  // only after the join.
  pthread_join(thread, nullptr);
  if (job.result && job.result->ok()) return std::move(*job.result).value();
  std::string cause = job.result ? job.result->error() : job.failure;
  std::fprintf(stderr, "korvo: the generated application context failed during its creation: %s\n",
               cause.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace korvo::host

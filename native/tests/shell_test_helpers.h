// Helpers for the shell's tests: polling for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace korvo::test {

// Polls `done` every 20 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace korvo::test

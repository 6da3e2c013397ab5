#include "base/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Jobs submitted together each get a thread, even when some threads were idle: a short job must
// never queue behind a long one that happened to be submitted just before it.
TEST(Runtime, AJobSubmittedBesideLongOnesNeverWaitsForThem) {
  for (auto* submit : {&runtime::spawn, &runtime::spawn_blocking}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      auto release = std::make_shared<std::promise<void>>();
      std::shared_future<void> released = release->get_future().share();
      std::vector<std::future<void>> long_done;
      // One more job than the round before: the pool has fewer idle threads than jobs.
      for (int i = 0; i <= round; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        long_done.push_back(done->get_future());
        submit([released, done] {
          released.wait();
          done->set_value();
        });
      }
      auto short_done = std::make_shared<std::promise<void>>();
      auto short_future = short_done->get_future();
      submit([short_done] { short_done->set_value(); });
      const bool ran = short_future.wait_for(10s) == std::future_status::ready;
      release->set_value();
      for (auto& f : long_done) f.wait();
      ASSERT_TRUE(ran) << "the short job waited behind the long ones";
    }
  }
}

}  // namespace
}  // namespace korvo

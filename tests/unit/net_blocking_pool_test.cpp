// The blocking pool grows while tasks wait, queues past its maximum, and lets idle threads go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/server_runtime.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, GrowsToItsMaximumQueuesThenShrinks) {
  net::detail::BlockingPool pool(4, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0, finished = 0;
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return started == 4; }));
  }
  EXPECT_EQ(pool.Threads(), 4u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(started, 4);  // two wait in the queue
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return finished == 6; }));
  }
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
}

}  // namespace

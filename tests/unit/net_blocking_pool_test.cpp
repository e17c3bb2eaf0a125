// The blocking pool: a bounded number of threads and of waiting tasks, order kept, refusals
// that leave nothing behind, and tasks that throw without taking a thread with them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/server_runtime.h"
#include "support/latch.h"

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<int> ran;  // task numbers in the order they finished

  void pass(int n) {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    ran.push_back(n);
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool waitRan(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return ran.size() >= n; });
  }
};

TEST(BlockingPool, BoundsThreadsAndWaitingTasksAndKeepsOrder) {
  Gate gate;
  net::detail::BlockingPool pool(2, 3);
  EXPECT_EQ(pool.Threads(), 0u) << "threads start only when needed";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit([&gate, i] { gate.pass(i); }));
  ASSERT_TRUE(gate.waitFor(2));
  // Both threads are busy: three may wait, the fourth is refused and never runs.
  std::mutex orderMu;
  std::vector<int> order;
  testsupport::Latch queuedRan(3);
  for (int i = 2; i < 5; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard lk(orderMu);
      order.push_back(i);
      queuedRan.CountDown();
    }));
  EXPECT_FALSE(pool.Submit([&] { ADD_FAILURE() << "a refused task ran"; }));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.release();
  ASSERT_TRUE(gate.waitRan(2));
  ASSERT_TRUE(queuedRan.Wait(5s));
  std::lock_guard lk(orderMu);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(pool.Threads(), 2u) << "threads stay: the count does not follow the load";
}

TEST(BlockingPool, OneThreadRunsTasksInSubmitOrder) {
  net::detail::BlockingPool pool(1, 100);
  std::mutex mu;
  std::vector<int> order;
  testsupport::Latch allRan(50);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      allRan.CountDown();
    }));
  ASSERT_TRUE(allRan.Wait(5s));
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);
}

// A thread that cannot be started is not counted, and the task that needed it is refused
// rather than left in the queue to run long after its request was answered.
TEST(BlockingPool, FailedThreadStartLeavesNoCountAndNoStaleTask) {
  bool allow = false;
  net::detail::BlockingPool pool(2, 10, [&](std::function<void()> fn) {
    if (!allow) return false;
    std::thread(std::move(fn)).detach();
    return true;
  });
  std::atomic<int> stale{0};
  EXPECT_FALSE(pool.Submit([&] { ++stale; }));
  EXPECT_EQ(pool.Threads(), 0u);
  allow = true;
  Gate gate;
  gate.release();
  ASSERT_TRUE(pool.Submit([&] { gate.pass(1); }));
  ASSERT_TRUE(gate.waitRan(1));
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(stale.load(), 0) << "the refused task ran later";
}

TEST(BlockingPool, ThrowingTaskIsReportedAndThePoolGoesOn) {
  net::detail::BlockingPool pool(1, 10);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("kaboom"); }));
  Gate gate;
  gate.release();
  ASSERT_TRUE(pool.Submit([&] { gate.pass(1); }));
  ASSERT_TRUE(gate.waitRan(1));
  ASSERT_TRUE(base::FlushStderr(5s));  // the lines go out on a writer thread of their own
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: blocking task failed: kaboom"), std::string::npos) << err;
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(BlockingPool, DestructionRunsWhatWaitsThenEndsItsThreads) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    net::detail::BlockingPool pool(1, 10);
    ASSERT_TRUE(pool.Submit([&] { gate.pass(0); }));
    ASSERT_TRUE(gate.waitFor(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    gate.release();
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace

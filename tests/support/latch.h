// Events that tests wait for, with a bound, instead of sleeping or polling: a latch that opens
// once counted down, and a count that can be waited on to reach a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Latch {
 public:
  explicit Latch(int count = 1) : left_(count) {}
  // Notifies with the lock held: a waiter may destroy the latch as soon as it has returned.
  void CountDown() {
    std::lock_guard lk(mu_);
    if (left_ > 0) --left_;
    cv_.notify_all();
  }
  // True once the count reached zero; false when bound passed first.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;  // guarded by mu_
};

class Count {
 public:
  Count& operator++() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
    return *this;
  }
  int load() const {
    std::lock_guard lk(mu_);
    return n_;
  }
  // True once the count is at least n; false when bound passed first.
  bool WaitFor(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;  // guarded by mu_
};

}  // namespace testsupport

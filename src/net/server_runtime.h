// The threads every HttpServer of the process shares: a few I/O threads that run connection
// coroutines, and a blocking pool that grows on demand for handlers that may wait.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace net::detail {

// One io_context per thread (one per core), each run by exactly one thread, so everything a
// connection does happens on one thread without locks. Created on first use, never destroyed.
class IoPool {
 public:
  static IoPool& Shared();
  // The next io_context, round-robin.
  boost::asio::io_context& Next();
  boost::asio::io_context& At(size_t i) { return *contexts_[i]; }
  size_t Size() const { return contexts_.size(); }
  // True on one of the pool's threads (where nothing may block).
  static bool OnIoThread();

 private:
  explicit IoPool(size_t n);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<size_t> next_{0};
};

// Threads for handlers that may block (store, outbound HTTP). A task starts at once on an idle
// thread or on a new one while fewer than maxThreads exist; past that it queues. Threads idle
// for longer than idleTimeout end. Never destroyed.
class BlockingPool {
 public:
  static BlockingPool& Shared();
  BlockingPool(size_t maxThreads, std::chrono::milliseconds idleTimeout);
  void Submit(std::move_only_function<void()> task);
  size_t Threads() const;

 private:
  void work();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;  // guarded by mu_
  size_t threads_ = 0;                                 // guarded by mu_
  size_t idle_ = 0;                                    // guarded by mu_
  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
};

}  // namespace net::detail

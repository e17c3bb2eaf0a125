// The threads of the HTTP servers: a few I/O threads, shared by every server, that run the
// connection coroutines, and the bounded pool each server has for handlers that may wait.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net::detail {

// How many I/O threads to run: the CPUs this process may run on (its affinity mask, as taskset
// or systemd's CPUAffinity= set it), fewer when its cgroup's CPU quota allows fewer; at least 1.
size_t IoThreadCount();

// The steps of IoThreadCount, apart so that tests can give them their texts and files.
// The CPUs a cgroup v2 cpu.max text ("150000 100000") allows: quota over period, rounded up.
// None for "max" (no quota) and for a text that is not of that form.
std::optional<size_t> ParseCpuMax(std::string_view text);
// The cgroup v2 path ("/system.slice/quillet.service") in a /proc/self/cgroup text; none
// without a "0::" line.
std::optional<std::string> CgroupV2Path(std::string_view procSelfCgroup);
// The smallest quota on the way from the cgroup at path up to the root of the cgroup v2 tree
// mounted at root (the cpu.max files there); none when no cgroup on the way has one.
std::optional<size_t> CgroupCpuQuota(const std::string& root, std::string_view path);
// The affinity count capped by the quota, at least 1.
size_t CombineCpuLimits(size_t affinityCpus, std::optional<size_t> quotaCpus);

// One io_context per thread (IoThreadCount of them), each run by exactly one thread, so everything a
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

// A fixed number of threads for handlers that may block (the store, outbound HTTP), with a
// bounded queue. Threads start on demand up to maxThreads and stay until the pool is destroyed;
// tasks run in the order they were submitted.
class BlockingPool {
 public:
  // Starts a thread that runs fn; false when none could be started.
  using Spawn = std::function<bool(std::function<void()> fn)>;
  BlockingPool(size_t maxThreads, size_t maxQueued, Spawn spawn = {});
  // Lets the queued tasks run, then ends the threads and waits for them.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs task on an idle thread or a new one, else queues it; false (and task dropped unrun)
  // when maxQueued tasks already wait, or when no thread exists and none could be started. A
  // task that throws is reported on standard error.
  bool Submit(std::move_only_function<void()> task);
  size_t Threads() const;

 private:
  void work();
  mutable std::mutex mu_;
  std::condition_variable cv_;      // work queued, or stopping
  std::condition_variable doneCv_;  // a thread ended
  struct Entry {
    uint64_t id;
    std::move_only_function<void()> task;
  };
  std::deque<Entry> queue_;  // guarded by mu_
  uint64_t lastId_ = 0;      // guarded by mu_
  size_t threads_ = 0;       // guarded by mu_: running or starting
  size_t idle_ = 0;          // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  const size_t maxThreads_;
  const size_t maxQueued_;
  Spawn spawn_;
};

}  // namespace net::detail

// The shared I/O threads and the bounded blocking pools.
#include "net/server_runtime.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "net/http.h"

namespace net::detail {

namespace {

thread_local bool tlOnIoThread = false;

// Every connection is a descriptor; a server is expected to hold many thousands, more than the
// usual soft limit of 1024, so the process takes all that its hard limit allows.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

IoPool& IoPool::Shared() {
  static IoPool* pool = [] {
    raiseFileLimit();
    return new IoPool(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return *pool;
}

IoPool::IoPool(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    boost::asio::io_context* ioc = contexts_.back().get();
    std::thread([ioc] {
      base::NameThread("quillet-io");
      tlOnIoThread = true;
      auto guard = boost::asio::make_work_guard(*ioc);
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          // A completion handler threw; the connection it belonged to is lost, the thread is not.
          base::WriteStderrLine(std::string("http: internal error on I/O thread: ") + e.what());
        }
      }
    }).detach();
  }
}

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1) % contexts_.size()];
}

bool IoPool::OnIoThread() {
  return tlOnIoThread;
}

BlockingPool::BlockingPool(size_t maxThreads, size_t maxQueued, Spawn spawn)
    : maxThreads_(std::max<size_t>(1, maxThreads)), maxQueued_(maxQueued), spawn_(std::move(spawn)) {
  if (!spawn_) {
    spawn_ = [](std::function<void()> fn) {
      try {
        std::thread([fn = std::move(fn)] {
          base::NameThread("quillet-pool");
          fn();
        }).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  doneCv_.wait(lk, [&] { return threads_ == 0; });
}

bool BlockingPool::Submit(std::move_only_function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  // Tasks queued beyond the idle threads wait for one; at most maxQueued of them.
  bool spawn = queue_.size() >= idle_ && threads_ < maxThreads_;
  if (!spawn && queue_.size() >= idle_ + maxQueued_) return false;
  uint64_t id = ++lastId_;
  queue_.push_back(Entry{id, std::move(task)});
  cv_.notify_one();
  if (!spawn) return true;
  // The new thread is counted before it starts, so that other submitters see it coming, and
  // taken back when it cannot start.
  ++threads_;
  lk.unlock();
  bool started = spawn_([this] { work(); });
  lk.lock();
  if (started) return true;
  --threads_;
  doneCv_.notify_all();
  if (threads_ > 0) return true;  // a running thread will take it
  // Nobody would ever run it: take it back rather than leave a task that runs much later for a
  // request that was refused.
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == queue_.end()) return true;
  queue_.erase(it);
  return false;
}

size_t BlockingPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) break;  // stopping, and nothing left to run
    auto task = std::move(queue_.front().task);
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::WriteStderrLine(std::string("http: blocking task failed: ") + e.what());
    } catch (...) {
      base::WriteStderrLine("http: blocking task failed");
    }
    task = nullptr;
    lk.lock();
  }
  --threads_;
  // Notified under the lock: the destructor may free the pool as soon as it sees zero.
  doneCv_.notify_all();
}

}  // namespace net::detail

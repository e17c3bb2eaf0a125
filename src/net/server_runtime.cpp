// The shared I/O threads and the on-demand blocking pool.
#include "net/server_runtime.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "base/log.h"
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

BlockingPool& BlockingPool::Shared() {
  static BlockingPool* pool = new BlockingPool(512, std::chrono::seconds(60));
  return *pool;
}

BlockingPool::BlockingPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads), idleTimeout_(idleTimeout) {}

void BlockingPool::Submit(std::move_only_function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_ < maxThreads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread([this] { work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

size_t BlockingPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idleTimeout_, [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
}

}  // namespace net::detail

void net::RunBlocking(std::move_only_function<void()> fn) {
  detail::BlockingPool::Shared().Submit(std::move(fn));
}

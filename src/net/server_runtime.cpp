// The shared I/O threads and the bounded blocking pools.
#include "net/server_runtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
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

// The CPUs the calling thread may run on; the count of CPUs online when the mask cannot be read.
size_t affinityCpus() {
  // A mask sized for more CPUs than the kernel's is accepted; a smaller one fails with EINVAL.
  for (int n = 1024; n <= (1 << 22); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(n);
    int rc = ::sched_getaffinity(0, size, set);
    int err = errno;
    size_t count = rc == 0 ? size_t(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<int64_t> parsePositive(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<size_t> ParseCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view quota = text.substr(0, sp), period = text.substr(sp + 1);
  if (quota == "max") return std::nullopt;
  auto q = parsePositive(quota);
  auto p = parsePositive(period);
  if (!q || !p) return std::nullopt;
  return size_t((*q + *p - 1) / *p);
}

std::optional<std::string> CgroupV2Path(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    size_t nl = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, nl);
    procSelfCgroup = nl == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(nl + 1);
    if (line.starts_with("0::") && line.size() > 3 && line[3] == '/') return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<size_t> CgroupCpuQuota(const std::string& root, std::string_view path) {
  // A quota set on a parent (a slice, a container's cgroup) binds its children too.
  std::optional<size_t> least;
  std::string dir(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    std::string file = root + (dir == "/" ? "" : dir) + "/cpu.max";
    if (auto text = readSmallFile(file))
      if (auto q = ParseCpuMax(*text); q && (!least || *q < *least)) least = q;
    if (dir.empty() || dir == "/") break;
    size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return least;
}

size_t CombineCpuLimits(size_t affinityCpus, std::optional<size_t> quotaCpus) {
  size_t n = affinityCpus;
  if (quotaCpus) n = std::min(n, *quotaCpus);
  return std::max<size_t>(1, n);
}

size_t IoThreadCount() {
  std::optional<size_t> quota;
  if (auto text = readSmallFile("/proc/self/cgroup"))
    if (auto path = CgroupV2Path(*text)) quota = CgroupCpuQuota("/sys/fs/cgroup", *path);
  return CombineCpuLimits(affinityCpus(), quota);
}

IoPool& IoPool::Shared() {
  static IoPool* pool = [] {
    raiseFileLimit();
    return new IoPool(IoThreadCount());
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

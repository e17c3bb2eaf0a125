// Debug capture files. Each call writes its own file and renames it into place; no lock. Queued
// captures are written in order by one writer thread.
#include "relay/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread_name.h"

namespace relay {

// The capture writer: a queue bounded by bytes and the thread that empties it, started with the
// first queued capture.
struct DebugLogger::Writer {
  base::Mutex mu;
  base::CondVar cv;                                                      // work queued, or stopping
  base::CondVar doneCv;                                                  // a capture written or dropped
  std::deque<std::pair<std::string, std::string>> queue GUARDED_BY(mu);  // file name, bytes
  size_t bytes GUARDED_BY(mu) = 0;                                       // queued bytes
  uint64_t queued GUARDED_BY(mu) = 0, finished GUARDED_BY(mu) = 0;       // counts, for Flush
  std::jthread thread GUARDED_BY(mu);  // started by the first capture queued

  // Writes until stopped with an empty queue: what was queued before the stop is written.
  void run(std::stop_token st, const DebugLogger& owner) {
    base::WakeOnStop onStop(st, mu, cv);
    base::MutexLock lk(mu);
    for (;;) {
      while (queue.empty() && !st.stop_requested()) cv.Wait(mu);
      if (queue.empty()) return;
      auto [name, data] = std::move(queue.front());
      queue.pop_front();
      lk.Unlock();
      owner.writeFile(name, data);
      lk.Lock();
      bytes -= data.size();
      ++finished;
      doneCv.NotifyAll();
    }
  }
};

DebugLogger::DebugLogger(std::string dir, base::Logger* logger, const base::Clock* clock)
    : dir_(std::move(dir)),
      logger_(logger),
      clock_(clock ? clock : &base::Clock::System()),
      writer_(std::make_unique<Writer>()) {
  if (dir_.empty()) return;
  if (auto s = base::MakeDirs(dir_); !s && logger_)
    logger_->Warn("failed to create debug log directory", {{"dir", dir_}, {"error", s.error()}});
}

std::string DebugLogger::Stamp(base::SystemTime t) {
  // floor, not a cast: a cast rounds toward zero, which before 1970 would step forward a millisecond.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  long frac = long(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string DebugLogger::WriteInbound(std::string_view body) const {
  std::string stamp = Stamp(clock_->Now());
  if (!dir_.empty()) writeFile("webhook_" + stamp + "-inbound.xml", body);
  return stamp;
}

DebugLogger::~DebugLogger() {
  std::jthread thread;
  {
    base::MutexLock lk(writer_->mu);
    thread = std::move(writer_->thread);
  }
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

void DebugLogger::QueueInbound(std::string_view body) const {
  if (dir_.empty()) return;
  std::string name = "webhook_" + Stamp(clock_->Now()) + "-inbound.xml";
  Writer& w = *writer_;
  {
    base::MutexLock lk(w.mu);
    if (w.bytes + body.size() <= kMaxQueuedBytes || w.queue.empty()) {
      if (!w.thread.joinable())
        w.thread = std::jthread([this](std::stop_token st) {
          base::NameThread("quillet-capture");
          writer_->run(st, *this);
        });
      w.queue.emplace_back(std::move(name), std::string(body));
      w.bytes += body.size();
      ++w.queued;
      w.cv.NotifyOne();
      return;
    }
  }
  if (logger_) {
    std::string path = (std::filesystem::path(dir_) / name).lexically_normal().string();
    logger_->Warn("failed to write debug file", {{"path", path}, {"error", "capture queue full"}});
  }
}

void DebugLogger::Flush() const {
  Writer& w = *writer_;
  base::MutexLock lk(w.mu);
  uint64_t target = w.queued;
  while (w.finished < target) w.doneCv.Wait(w.mu);
}

void DebugLogger::WriteForwardResult(std::string_view stamp, bool success, int statusCode,
                                     std::string_view errorText) const {
  if (dir_.empty()) return;
  std::string name =
      "webhook_" + std::string(stamp) + "-forward-" + (success ? "success" : "failure") + ".txt";
  std::string content =
      "status_code: " + std::to_string(statusCode) + "\nerror: " + std::string(errorText) + "\n";
  writeFile(name, content);
}

void DebugLogger::writeFile(std::string_view name, std::string_view data) const {
  std::string path = (std::filesystem::path(dir_) / std::filesystem::path(name)).lexically_normal().string();
  // Two captures in the same millisecond share a name. Writing through O_TRUNC would let their
  // bytes interleave in one file; a private temporary renamed over the name leaves one whole body.
  static std::atomic<uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    std::string tmpName(".");
    tmpName.append(name).append(".tmp-").append(std::to_string(::getpid()));
    tmpName.append("-").append(std::to_string(seq++));
    tmp = (std::filesystem::path(path).parent_path() / tmpName).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  std::string err;
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
  } else {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = "write " + path + ": " + std::strerror(errno);
        break;
      }
      data.remove_prefix(size_t(n));
    }
    if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + std::strerror(errno);
    if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
      err = "rename " + path + ": " + std::strerror(errno);
    if (!err.empty()) ::unlink(tmp.c_str());
  }
  if (!err.empty() && logger_) logger_->Warn("failed to write debug file", {{"path", path}, {"error", err}});
}

std::unique_ptr<DebugLogger> NewDebugLogger(std::string dir, base::Logger* logger) {
  return std::make_unique<DebugLogger>(std::move(dir), logger);
}

}  // namespace relay

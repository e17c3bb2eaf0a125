// JSON-lines logger: formatting on the caller's thread, a bounded queue of finished lines, and
// a writer thread that writes whatever has queued up in one go.
#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/json.h"

namespace base {

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Writes all of s unless the descriptor fails; an output that someone made non-blocking is
// waited for rather than given up on.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

// The queue between the threads that log and the one that writes. Shared with the writer
// thread, so that a logger destroyed while its output is stuck can leave the thread behind.
struct Logger::Writer {
  Writer(int f, size_t c, const Clock* k) : fd(f), cap(c), clock(k) {}

  // Queues one line, or counts it as dropped when the queue is full. Once full, the queue takes
  // nothing until the writer has taken it, so that the drop record stands exactly at the gap.
  void push(const std::string& line) {
    std::unique_lock lk(mu);
    if (full || (!pending.empty() && pending.size() + line.size() > cap)) {
      full = true;
      ++dropped;
      return;
    }
    pending += line;
    queuedBytes += line.size();
    bool wakeIt = idle;
    idle = false;
    lk.unlock();
    if (wakeIt) wake.notify_one();
  }

  void run() {
    std::string batch;
    std::unique_lock lk(mu);
    for (;;) {
      idle = true;
      wake.wait(lk, [&] { return stop || !pending.empty() || dropped > 0; });
      idle = false;
      if (pending.empty() && dropped == 0) break;  // stopping, and nothing is left
      batch.swap(pending);
      if (dropped > 0) {
        std::string notice = Format(clock->Now(), Level::Warn, "log records dropped",
                                    {{"count", static_cast<int64_t>(dropped)}});
        batch += notice;
        queuedBytes += notice.size();
        dropped = 0;
      }
      full = false;
      lk.unlock();
      writeAll(fd, batch);
      lk.lock();
      writtenBytes += batch.size();
      batch.clear();
      done.notify_all();
    }
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    // A pending drop record counts too: it is written after everything queued so far.
    uint64_t target = queuedBytes + (dropped > 0 ? 1 : 0);
    if (writtenBytes >= target) return true;
    wake.notify_one();
    return done.wait_for(lk, timeout, [&] { return writtenBytes >= target; });
  }

  const int fd;
  const size_t cap;
  const Clock* clock;
  std::thread thread;

  std::mutex mu;
  std::condition_variable wake;  // the writer waits here for lines
  std::condition_variable done;  // flushes wait here for a batch to be written
  std::string pending;           // guarded by mu: complete lines not yet taken by the writer
  bool full = false;             // guarded by mu: dropping until the writer takes pending
  uint64_t dropped = 0;          // guarded by mu: lines dropped since the last drop record
  uint64_t queuedBytes = 0;      // guarded by mu: bytes ever queued
  uint64_t writtenBytes = 0;     // guarded by mu: bytes written (or lost to a failed output)
  bool idle = false;             // guarded by mu: the writer waits on wake
  bool stop = false;             // guarded by mu
};

Logger::Logger(Level min, int fd, size_t bufferBytes)
    : min_(min), clock_(&Clock::System()), writer_(std::make_shared<Writer>(fd, bufferBytes, clock_)) {
  // The process takes its signals on a thread of its choosing, which may block them only after
  // this one has started; the writer is born with them blocked (all but those a fault raises).
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    writer_->thread = std::thread([w = writer_] { w->run(); });
  } catch (const std::system_error&) {
    // Without a thread of its own the logger still logs, writing on the caller's thread.
    writer_.reset();
    sink_ = [fd](std::string_view line) { writeAll(fd, line); };
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Logger::Logger(Level min, Sink sink, const Clock* clock)
    : min_(min), sink_(std::move(sink)), clock_(clock ? clock : &Clock::System()) {}

Logger::~Logger() {
  if (!writer_) return;
  bool flushed = writer_->flush(std::chrono::seconds(2));
  {
    std::lock_guard lk(writer_->mu);
    writer_->stop = true;
  }
  writer_->wake.notify_one();
  // A writer stuck on an output that nobody reads is left behind; it owns a share of the queue.
  if (flushed)
    writer_->thread.join();
  else
    writer_->thread.detach();
}

std::string Logger::Format(SystemTime t, Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(256);  // a usual record fits, so formatting allocates once
  out += "{\"time\":";
  JsonWriter::AppendString(out, FormatRFC3339NanoLocal(t), false);
  out += ",\"level\":\"";
  out += levelName(l);
  out += "\",\"msg\":";
  JsonWriter::AppendString(out, msg, false);
  for (const Attr& a : attrs) {
    out += ',';
    JsonWriter::AppendString(out, a.key, false);
    out += ':';
    switch (a.kind) {
      case Attr::Kind::String: JsonWriter::AppendString(out, a.s, false); break;
      case Attr::Kind::Int: out += std::to_string(a.i); break;
      case Attr::Kind::Bool: out += a.b ? "true" : "false"; break;
      case Attr::Kind::Double: JsonWriter::AppendDouble(out, a.d); break;
    }
  }
  out += "}\n";
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  std::string line = Format(clock_->Now(), l, msg, attrs);
  if (writer_) {
    writer_->push(line);
    return;
  }
  std::lock_guard lk(sinkMu_);
  sink_(line);
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  return writer_ ? writer_->flush(timeout) : true;
}

void WriteStderrLine(std::string_view message) {
  std::string line = FormatFatalStamp(Clock::System().Now());
  line += ' ';
  line += message;
  line += '\n';
  writeAll(2, line);
}

}  // namespace base

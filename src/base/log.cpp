// JSON-lines logger and standard error lines: formatting on the caller's thread, a bounded
// queue of finished lines, and a writer thread per output that writes whatever has queued up.
#include "base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/test_hooks.h"
#include "base/thread_name.h"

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

// Writes as much of s as the descriptor takes; returns how much that was, all of s unless the
// output failed (a reader that has gone, a full disk). An output that someone made
// non-blocking is waited for rather than given up on.
size_t writeAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return done;
    }
    done += size_t(n);
  }
  return done;
}

// The lines of s[from, to) that did not get out whole when only s[0, offset) was written: those
// whose line end lies at or after offset.
uint64_t linesFrom(std::string_view s, size_t offset, size_t from, size_t to) {
  from = std::max(from, offset);
  if (from >= to) return 0;
  return uint64_t(std::count(s.begin() + ptrdiff_t(from), s.begin() + ptrdiff_t(to), '\n'));
}

}  // namespace

namespace detail {

// A bounded queue of complete lines and the thread that writes whatever has queued up in one
// go. Shared with that thread, so that an owner that gives up on a stuck output can leave the
// thread behind.
class LineWriter {
 public:
  // notice makes the line that says how many lines were lost.
  using Notice = std::function<std::string(uint64_t count)>;

  LineWriter(int fd, size_t cap, Notice notice) : fd_(fd), cap_(cap), notice_(std::move(notice)) {}

  // Starts the writer thread; false when the process cannot start one.
  static bool Start(const std::shared_ptr<LineWriter>& w) {
    // The process takes its signals on a thread of its choosing, which may block them only
    // after this one has started; the writer is born with them blocked (all but those a fault
    // raises), so that SIGPIPE from an output whose reader has gone never lands here either.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
      w->thread_ = std::jthread([w](std::stop_token st) {
        NameThread(w->fd_ == 2 ? "quillet-stderr" : "quillet-log");
        w->run(st);
      });
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  // Queues one complete line, or counts it as dropped when the queue is full. Once full, the
  // queue takes nothing until the writer has taken it, so that the drop line stands exactly at
  // the gap.
  void Push(std::string_view line) {
    MutexLock lk(mu_);
    if (full_ || (!pending_.empty() && pending_.size() + line.size() > cap_)) {
      full_ = true;
      ++dropped_;
      return;
    }
    pending_ += line;
    queuedBytes_ += line.size();
    bool wakeIt = idle_;
    idle_ = false;
    lk.Unlock();
    if (wakeIt) wake_.NotifyOne();
  }

  // Waits until every line queued before the call is written (or lost to a failed output).
  bool Flush(std::chrono::milliseconds timeout) {
    const auto deadline = CondVar::Clock::now() + timeout;
    MutexLock lk(mu_);
    // A pending drop line counts too: it is written after everything queued so far.
    uint64_t target = queuedBytes_ + (noticeDue() ? 1 : 0);
    if (writtenBytes_ >= target) return true;
    wake_.NotifyOne();
    ++flushWaiters_;
    while (writtenBytes_ < target && done_.WaitUntil(mu_, deadline)) {
    }
    --flushWaiters_;
    return writtenBytes_ >= target;
  }

  // Flushes for at most timeout, then ends the thread: joined when it is done, left behind
  // (with its share of the queue) when the output is stuck.
  void Stop(std::chrono::milliseconds timeout) {
    bool flushed = Flush(timeout);
    thread_.request_stop();
    if (flushed)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  // A drop line is written only while the output works, so that a failed output is not tried
  // again and again for the drop line alone; new lines try it again.
  bool noticeDue() const REQUIRES(mu_) { return !failing_ && (dropped_ > 0 || lost_ > 0); }
  bool hasWork() const REQUIRES(mu_) { return !pending_.empty() || noticeDue(); }

  void run(std::stop_token st) {
    WakeOnStop onStop(st, mu_, wake_);
    std::string batch;
    MutexLock lk(mu_);
    for (;;) {
      idle_ = true;
      while (!st.stop_requested() && !hasWork()) wake_.Wait(mu_);
      idle_ = false;
      if (!hasWork()) break;  // stopping, and nothing is left
      batch.swap(pending_);
      full_ = false;
      // Lines lost to a failed write went missing before the ones queued since; lines dropped
      // for want of room, after them.
      uint64_t lostNoted = lost_, droppedNoted = dropped_;
      size_t head = 0;
      if (lostNoted > 0) {
        std::string n = notice_(lostNoted);
        batch.insert(0, n);
        head = n.size();
        queuedBytes_ += n.size();
      }
      size_t tail = batch.size();
      if (droppedNoted > 0) {
        std::string n = notice_(droppedNoted);
        batch += n;
        queuedBytes_ += n.size();
      }
      lost_ = dropped_ = 0;
      lk.Unlock();
      size_t written = writeAll(fd_, batch);
      lk.Lock();
      if (written < batch.size()) {
        // What did not get out whole is lost: the lines, and the counts of the drop lines.
        failing_ = true;
        lost_ += linesFrom(batch, written, head, tail);
        if (head > 0 && written < head) lost_ += lostNoted;
        if (droppedNoted > 0 && written < batch.size()) lost_ += droppedNoted;
      } else {
        failing_ = false;
      }
      writtenBytes_ += batch.size();
      batch.clear();
      done_.NotifyAll();
      if (st.stop_requested() || failing_ || flushWaiters_ > 0) continue;
      // Under a steady stream of lines, let the next ones gather for a moment rather than be
      // woken for each: a wake costs a system call on both sides. Not idle meanwhile, so nobody
      // wakes the writer; a flush waits at most this long more.
      lk.Unlock();
      std::this_thread::sleep_for(kGather);
      lk.Lock();
    }
  }

  static constexpr std::chrono::microseconds kGather{500};

  const int fd_;
  const size_t cap_;
  const Notice notice_;

  Mutex mu_;
  CondVar wake_;                               // the writer waits here for lines, or the stop
  CondVar done_;                               // flushes wait here for a batch to be written
  std::string pending_ GUARDED_BY(mu_);        // complete lines not yet taken by the writer
  bool full_ GUARDED_BY(mu_) = false;          // dropping until the writer takes pending_
  uint64_t dropped_ GUARDED_BY(mu_) = 0;       // lines dropped for want of room since the last notice
  uint64_t lost_ GUARDED_BY(mu_) = 0;          // lines lost to failed writes since the last notice
  bool failing_ GUARDED_BY(mu_) = false;       // the last write failed
  uint64_t queuedBytes_ GUARDED_BY(mu_) = 0;   // bytes ever queued
  uint64_t writtenBytes_ GUARDED_BY(mu_) = 0;  // bytes written (or lost to a failed output)
  bool idle_ GUARDED_BY(mu_) = false;          // the writer waits on wake_
  int flushWaiters_ GUARDED_BY(mu_) = 0;       // callers of Flush waiting
  std::jthread thread_;                        // its stop token is the stop signal
};

}  // namespace detail

Logger::Logger(Level min, int fd, size_t bufferBytes) : min_(min), clock_(&Clock::System()) {
  auto notice = [clock = clock_](uint64_t count) {
    return Format(clock->Now(), Level::Warn, "log records dropped", {{"count", static_cast<int64_t>(count)}});
  };
  writer_ = std::make_shared<detail::LineWriter>(fd, bufferBytes, notice);
  if (!detail::LineWriter::Start(writer_)) {
    // Without a thread of its own the logger still logs, writing on the caller's thread.
    writer_.reset();
    sink_ = [fd](std::string_view line) { writeAll(fd, line); };
  }
}

Logger::Logger(Level min, Sink sink, const Clock* clock)
    : min_(min), sink_(std::move(sink)), clock_(clock ? clock : &Clock::System()) {}

Logger::~Logger() {
  if (writer_) writer_->Stop(std::chrono::seconds(2));
}

namespace {

// A record's text: a time is never escaped, so it goes in as it is.
void appendRecord(std::string& out, SystemTime t, Level l, std::string_view msg,
                  std::initializer_list<Attr> attrs) {
  out += "{\"time\":\"";
  AppendRFC3339NanoLocal(out, t);
  out += "\",\"level\":\"";
  out += levelName(l);
  out += "\",\"msg\":";
  JsonWriter::AppendString(out, msg, false);
  for (const Attr& a : attrs) {
    out += ',';
    JsonWriter::AppendString(out, a.key, false);
    out += ':';
    switch (a.kind) {
      case Attr::Kind::String: JsonWriter::AppendString(out, a.s, false); break;
      case Attr::Kind::Int: {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, a.i);
        out.append(digits, end);
        break;
      }
      case Attr::Kind::Bool: out += a.b ? "true" : "false"; break;
      case Attr::Kind::Double: JsonWriter::AppendDouble(out, a.d); break;
    }
  }
  out += "}\n";
}

}  // namespace

std::string Logger::Format(SystemTime t, Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(256);  // a usual record fits, so formatting allocates once
  appendRecord(out, t, l, msg, attrs);
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  // Each thread formats into a line of its own, kept from record to record: a record costs no
  // allocation unless it is longer than any before it (and a rare long one is not kept).
  constexpr size_t kKeptLine = 16 << 10;
  thread_local std::string line;
  line.clear();
  appendRecord(line, clock_->Now(), l, msg, attrs);
  if (writer_) {
    writer_->Push(line);
  } else {
    MutexLock lk(sinkMu_);
    sink_(line);
  }
  if (line.capacity() > kKeptLine) std::string().swap(line);
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  return writer_ ? writer_->Flush(timeout) : true;
}

namespace {

// The writer of standard error, started by the first line. It is never destroyed, as lines
// may come from any thread until the very end; exit() flushes it for a moment. A child made
// by fork has none of its parent's threads, so it starts a writer of its own.
Mutex stderrStartMu;                                      // held while the writer starts, and across fork
std::atomic<detail::LineWriter*> stderrStarted{nullptr};  // set once started
bool stderrNoThread GUARDED_BY(stderrStartMu) = false;    // no thread to be had
// Every writer ever started, kept for the life of the process (a forked child starts one of its
// own while the parent's goes on).
std::vector<std::shared_ptr<detail::LineWriter>>* stderrWriters GUARDED_BY(stderrStartMu) = nullptr;

// The lock is taken before a fork and let go on both sides of it, which the analysis cannot pair.
void lockBeforeFork() NO_THREAD_SAFETY_ANALYSIS {
  stderrStartMu.Lock();
}
void unlockInParent() NO_THREAD_SAFETY_ANALYSIS {
  stderrStartMu.Unlock();
}
void unlockInChild() NO_THREAD_SAFETY_ANALYSIS {
  stderrStarted.store(nullptr);  // the parent's writer goes on writing its lines
  stderrNoThread = false;
  stderrStartMu.Unlock();
}

detail::LineWriter* stderrWriter() {
  if (auto* w = stderrStarted.load(std::memory_order_acquire)) return w;
  MutexLock lk(stderrStartMu);
  if (auto* w = stderrStarted.load(std::memory_order_acquire)) return w;
  if (stderrNoThread) return nullptr;
  static bool hooked = [] {
    std::atexit([] { FlushStderr(std::chrono::seconds(2)); });
    pthread_atfork(lockBeforeFork, unlockInParent, unlockInChild);
    return true;
  }();
  (void)hooked;
  auto notice = [](uint64_t count) {
    return FormatFatalStamp(Clock::System().Now()) +
           " standard error lines dropped: " + std::to_string(count) + "\n";
  };
  auto shared = std::make_shared<detail::LineWriter>(
      2, size_t(TestInt("QUILLET_STDERR_BUFFER", int64_t(kStderrBufferBytes))), notice);
  if (!detail::LineWriter::Start(shared)) {
    stderrNoThread = true;
    return nullptr;
  }
  if (!stderrWriters) stderrWriters = new std::vector<std::shared_ptr<detail::LineWriter>>();
  stderrWriters->push_back(shared);
  stderrStarted.store(shared.get(), std::memory_order_release);
  return shared.get();
}

}  // namespace

void WriteStderrLine(std::string_view message) {
  std::string line = FormatFatalStamp(Clock::System().Now());
  line += ' ';
  line += message;
  line += '\n';
  if (auto* w = stderrWriter()) {
    w->Push(line);
    return;
  }
  // Without a writer thread the line is still written, on the caller's thread.
  writeAll(2, line);
}

bool FlushStderr(std::chrono::milliseconds timeout) {
  // Before the first line there is nothing to flush, and no writer to start for it.
  auto* w = stderrStarted.load(std::memory_order_acquire);
  return w ? w->Flush(timeout) : true;
}

[[noreturn]] void AbortWithStderrLine(std::string_view message) {
  WriteStderrLine(message);
  FlushStderr(std::chrono::seconds(2));
  std::abort();
}

}  // namespace base

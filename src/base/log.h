// JSON-lines service logger: one compact object per record ("time", "level", "msg", then
// the attributes in order). The caller only formats; a writer thread of the logger writes the
// records in batches, so that a stalled output never holds up the thread that logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

namespace detail {
class LineWriter;
}

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record. Durations are written as whole nanoseconds, errors as their text.
struct Attr {
  enum class Kind { String, Int, Bool, Double };
  std::string_view key;
  Kind kind;
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;

  Attr(std::string_view k, std::string_view v) : key(k), kind(Kind::String), s(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), kind(Kind::String), s(v) {}
  Attr(std::string_view k, const char* v) : key(k), kind(Kind::String), s(v) {}
  Attr(std::string_view k, const Error& e) : key(k), kind(Kind::String), s(e.Message()) {}
  Attr(std::string_view k, int v) : key(k), kind(Kind::Int), i(v) {}
  Attr(std::string_view k, long v) : key(k), kind(Kind::Int), i(v) {}
  Attr(std::string_view k, long long v) : key(k), kind(Kind::Int), i(v) {}
  Attr(std::string_view k, unsigned v) : key(k), kind(Kind::Int), i(v) {}
  Attr(std::string_view k, unsigned long v) : key(k), kind(Kind::Int), i(int64_t(v)) {}
  Attr(std::string_view k, bool v) : key(k), kind(Kind::Bool), b(v) {}
  Attr(std::string_view k, double v) : key(k), kind(Kind::Double), d(v) {}
  Attr(std::string_view k, std::chrono::nanoseconds v) : key(k), kind(Kind::Int), i(v.count()) {}
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Records waiting for the output at most, by default; the ones that do not fit are dropped
  // and counted, as are those lost to a failed write, and a "log records dropped" record says
  // how many once the output moves again.
  static constexpr size_t kDefaultBufferBytes = 1 << 20;

  // Writes to file descriptor fd (1 = standard output) from a writer thread of its own.
  explicit Logger(Level min = Level::Info, int fd = 1, size_t bufferBytes = kDefaultBufferBytes);
  // Hands each complete line to sink on the logging thread, under a lock (tests).
  Logger(Level min, Sink sink, const Clock* clock = nullptr);
  // Flushes for at most a few seconds, then stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level l) const { return int(l) >= int(min_); }
  // Formats the record and queues it; never waits for the output.
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // Waits until every record queued before the call is written; false when the output did not
  // take them within timeout.
  bool Flush(std::chrono::milliseconds timeout);

  // Formats one record without writing it.
  static std::string Format(SystemTime t, Level l, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  Level min_;
  Mutex sinkMu_;  // one sink call at a time
  Sink sink_ GUARDED_BY(sinkMu_);
  const Clock* clock_;
  std::shared_ptr<detail::LineWriter> writer_;  // null with a sink
};

// Lines waiting for standard error at most; the ones that do not fit are dropped and counted,
// and a line "standard error lines dropped: N" says how many once standard error moves again.
inline constexpr size_t kStderrBufferBytes = 256 << 10;

// Queues "YYYY/MM/DD HH:MM:SS message\n" for standard error (fatal lines and the HTTP server's
// own diagnostics); a writer thread writes it whole, so the caller never waits for the output.
void WriteStderrLine(std::string_view message);
// Waits until every standard error line queued before the call is written; false when the
// output did not take them within timeout. The process flushes with it before _Exit.
bool FlushStderr(std::chrono::milliseconds timeout);
// Writes the line as WriteStderrLine does, waits a moment for it to get out, then aborts (a
// programming error found while the process is being put together).
[[noreturn]] void AbortWithStderrLine(std::string_view message);

}  // namespace base

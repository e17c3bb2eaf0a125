// Wall clock that tests can set, and the time texts the service writes: RFC 3339 in the
// local zone (log records), UTC RFC 3339 in whole seconds, the fatal-line stamp, local dates.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  // The real system clock, shared by the whole process.
  static const Clock& System();
};

// A clock that stands still until a test moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SystemTime t) : ns_(t.time_since_epoch().count()) {}
  SystemTime Now() const override { return SystemTime(SystemTime::duration(ns_.load())); }
  void Set(SystemTime t) { ns_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) {
    ns_ += std::chrono::duration_cast<SystemTime::duration>(d).count();
  }

 private:
  std::atomic<SystemTime::duration::rep> ns_;
};

// Local zone, up to nine fraction digits with trailing zeros dropped, "Z" or +hh:mm.
std::string FormatRFC3339NanoLocal(SystemTime t);
// The same text, appended to out.
void AppendRFC3339NanoLocal(std::string& out, SystemTime t);
// Local zone, whole seconds, "Z" or +hh:mm; seconds reach far beyond what a SystemTime holds.
std::string FormatRFC3339Local(std::chrono::sys_seconds t);
// then to now, saturated at the ends of a Duration (a row dated centuries away has an age of
// the greatest duration, not one of the other sign).
std::chrono::nanoseconds Elapsed(SystemTime then, SystemTime now);
// UTC, whole seconds, "Z": 2024-01-31T23:59:59Z.
std::string FormatRFC3339UTC(SystemTime t);
// Local "2025/01/31 09:15:02", as at the start of a fatal line.
std::string FormatFatalStamp(SystemTime t);
// Local calendar date "YYYY-MM-DD".
std::string FormatLocalDate(SystemTime t);
// UTC "YYYY-MM-DD HH:MM:SS", seconds truncated.
std::string FormatUTCSeconds(SystemTime t);

}  // namespace base

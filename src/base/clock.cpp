// Clock and time texts. The local zone is the host's usual setting (TZ, else /etc/localtime),
// read through localtime_r.
#include "base/clock.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <type_traits>

namespace base {

namespace {

// Turns points in time into fixed text forms and measures the gap between two of them. Most
// formatters go through split, which rounds down to a whole second and then lets localtime_r or
// gmtime_r break it into calendar fields. The record format keeps a per-thread copy of its last
// second and zone, so threads share no formatting state and need no lock. FormatRFC3339Local
// starts from whole seconds and bypasses split, which spares it the nanosecond range limit.
class SystemClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};

struct Split {
  time_t secs = 0;
  long nanos = 0;  // 0..999999999
  std::tm tm{};    // filled by split, not by splitSeconds
};

Split splitSeconds(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Split s;
  s.secs = time_t(ns / 1000000000);
  s.nanos = long(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and nanos -1, which becomes secs -1 and nanos
  // 999999999.
  if (s.nanos < 0) {
    s.nanos += 1000000000;
    s.secs -= 1;
  }
  return s;
}

Split split(SystemTime t, bool local) {
  Split s = splitSeconds(t);
  if (local)
    localtime_r(&s.secs, &s.tm);
  else
    gmtime_r(&s.secs, &s.tm);
  return s;
}

}  // namespace

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together.
const Clock& Clock::System() {
  static SystemClock c;
  return c;
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  std::string out;
  AppendRFC3339NanoLocal(out, t);
  return out;
}

// Appends without clearing out, so a caller can build a whole record in one string.
void AppendRFC3339NanoLocal(std::string& out, SystemTime t) {
  // Every log record carries one, and records come many to the second: each thread keeps the
  // date, time and zone of the last second it formatted and only writes the fraction anew. A
  // zone set again since (tzset) starts afresh.
  struct Second {
    bool set = false;
    time_t secs = 0;
    long zoneWest = 0;
    const char* zoneNames[2] = {};
    char date[32] = {};  // "2006-01-02T15:04:05"
    size_t dateLen = 0;
    char zone[16] = {};  // "Z" or "+01:00"
    size_t zoneLen = 0;
  };
  thread_local Second last;
  Split s = splitSeconds(t);
  const time_t secs = s.secs;
  long nanos = s.nanos;
  // The zone names are compared as pointers, not as text. The fraction is not part of the key,
  // because it is written on each call.
  if (!last.set || last.secs != secs || last.zoneWest != ::timezone || last.zoneNames[0] != ::tzname[0] ||
      last.zoneNames[1] != ::tzname[1]) {
    s = split(t, true);
    int n = std::snprintf(last.date, sizeof last.date, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900,
                          s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    // snprintf returns the length it wanted, which can exceed the buffer, or a negative value on
    // error. The clamp keeps the later append inside date.
    last.dateLen = size_t(std::clamp(n, 0, int(sizeof last.date) - 1));
    long off = s.tm.tm_gmtoff;
    if (off == 0) {
      last.zone[0] = 'Z';
      last.zoneLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken first so that the divisions see a positive offset: -12600 gives 3 and
      // 30, hence "-03:30".
      if (off < 0) off = -off;
      n = std::snprintf(last.zone, sizeof last.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
      last.zoneLen = size_t(std::clamp(n, 0, int(sizeof last.zone) - 1));
    }
    last.secs = secs;
    last.zoneWest = ::timezone;
    last.zoneNames[0] = ::tzname[0];
    last.zoneNames[1] = ::tzname[1];
    last.set = true;
  }
  char frac[10];
  size_t fracLen = 0;
  if (nanos) {
    frac[0] = '.';
    // Filling from the right keeps leading zeros: 5000000 becomes ".005000000", then ".005" after
    // trimming. The trim stops at a nonzero digit, which must exist because nanos was not zero.
    for (int i = 9; i >= 1; --i, nanos /= 10) frac[i] = char('0' + nanos % 10);
    fracLen = 10;
    while (frac[fracLen - 1] == '0') --fracLen;
  }
  out.reserve(out.size() + last.dateLen + fracLen + last.zoneLen);
  out.append(last.date, last.dateLen).append(frac, fracLen).append(last.zone, last.zoneLen);
}

std::string FormatRFC3339Local(std::chrono::sys_seconds t) {
  time_t secs = time_t(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // buf can be reused here because out already holds its own copy of the date and time.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

std::chrono::nanoseconds Elapsed(SystemTime then, SystemTime now) {
  static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>);
  int64_t d;
  // Subtracting distant times can overflow 64 bits, so the order of the two picks the end to
  // saturate at: a later now gives the maximum, an earlier one the minimum.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &d))
    return now > then ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(d);
}

// The fraction is dropped by rounding down, so half a second before the epoch prints as
// 1969-12-31T23:59:59Z.
std::string FormatRFC3339UTC(SystemTime t) {
  Split s = split(t, false);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

std::string FormatFatalStamp(SystemTime t) {
  Split s = split(t, true);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

// The day is the one in the local zone, which near midnight can differ from the UTC day.
std::string FormatLocalDate(SystemTime t) {
  Split s = split(t, true);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
  return buf;
}

std::string FormatUTCSeconds(SystemTime t) {
  Split s = split(t, false);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

}  // namespace base

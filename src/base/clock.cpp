// Clock and time texts. The local zone is the host's usual setting (TZ, else /etc/localtime),
// read through localtime_r.
#include "base/clock.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

class SystemClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};

struct Split {
  std::tm tm{};
  long nanos = 0;  // 0..999999999
};

Split split(SystemTime t, bool local) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  Split s;
  s.nanos = frac;
  if (local)
    localtime_r(&secs, &s.tm);
  else
    gmtime_r(&secs, &s.tm);
  return s;
}

}  // namespace

const Clock& Clock::System() {
  static SystemClock c;
  return c;
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  Split s = split(t, true);
  // Built in place and copied out once: every log record carries one.
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900,
                        s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  size_t len = size_t(std::clamp(n, 0, 95));
  if (s.nanos) {
    std::snprintf(buf + len, 24, ".%09ld", s.nanos);
    len += 10;
    while (buf[len - 1] == '0') --len;
  }
  long off = s.tm.tm_gmtoff;
  if (off == 0) {
    buf[len++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    len += size_t(std::snprintf(buf + len, 40, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
  }
  return std::string(buf, len);
}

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

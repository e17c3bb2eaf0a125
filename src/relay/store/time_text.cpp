// The store's time texts: the stored form and the lenient forms an older file may hold.
#include "relay/store/time_text.h"

#include <chrono>

namespace relay::storage {

// Turns a date or date-time text into a UTC instant by reading digits at fixed positions, so a
// missing leading zero is refused. The calendar date comes first, then an optional time, fraction
// and offset; the fields gathered are range-checked together near the end, and the offset is
// subtracted last. With storedOnly set, only the blank-separated form with seconds passes, with or
// without a fraction. Leftover characters or an impossible value give nullopt, never a partial
// result.
std::optional<base::SystemTime> ParseTime(std::string_view s, bool storedOnly) {
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  bool zulu = false;
  if (!storedOnly && s.ends_with('Z')) {
    s.remove_suffix(1);
    zulu = true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long nanos = 0;
  int offsetMin = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) {
    return std::nullopt;
  }
  size_t i = 10;
  if (i == s.size()) {
    if (storedOnly) return std::nullopt;
  } else {
    if (!(s[i] == ' ' || (s[i] == 'T' && !storedOnly))) return std::nullopt;
    if (!num(11, 2, h) || s.size() < 14 || s[13] != ':' || !num(14, 2, mi)) return std::nullopt;
    i = 16;
    bool seconds = false;
    if (i < s.size() && s[i] == ':') {
      if (!num(17, 2, sec)) return std::nullopt;
      i = 19;
      seconds = true;
      if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // The first digit counts tenths, so .25 gives 200000000 + 50000000 nanoseconds; from the
        // tenth digit on the scale is 0, and digits are read but add nothing.
        long scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          nanos += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    } else if (storedOnly) {
      return std::nullopt;
    }
    if (i < s.size()) {
      if (!seconds || storedOnly || zulu || (s[i] != '+' && s[i] != '-')) return std::nullopt;
      int oh = 0, om = 0;
      if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
        return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      // The offset is signed here and subtracted below: 12:00:00+02:30 gives 150 minutes and so
      // 09:30 UTC.
      offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
      i += 6;
    }
    if (i != s.size()) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) - std::chrono::minutes(offsetMin);
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(t.time_since_epoch()));
}

}  // namespace relay::storage

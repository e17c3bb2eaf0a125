// Duration and integer text. Overflow bounds follow the signed 64-bit nanosecond range:
// magnitudes up to 2^63 are accepted while reading so that the most negative value parses.
#include "base/duration.h"

#include <cstring>
#include <limits>

namespace base {

namespace {

// Converts durations and integers to and from text and rounds durations, working on unsigned
// magnitudes so that the most negative value needs no special path. The parsers strip the sign,
// gather digits with checks against this limit and apply the sign last. They write out only on
// success and err only on failure. The printer fills a buffer from its end toward the front, since
// the lowest digits come first. ParseDuration and ParseInt wrap the plain readers in a Result.
constexpr uint64_t kLimit = uint64_t(1) << 63;

std::string invalidDuration(std::string_view orig) {
  return "time: invalid duration " + QuoteForError(orig);
}

// Leading decimal digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying: at or below this bound, ten times x plus a digit still fits in
    // 64 unsigned bits, so the exact test after it is reliable.
    if (x > kLimit / 10) return false;
    x = x * 10 + uint64_t(c - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits after the point; digits past what 64 bits hold are dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Digits that no longer fit are still consumed, so that the text left over starts at the unit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(c - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with digits that were kept, so x / scale is the fraction: ".25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// The unit must match a whole name. Both Unicode spellings of micro are accepted, and out is
// untouched when nothing matches.
bool unitValue(std::string_view u, uint64_t& out) {
  static constexpr struct {
    std::string_view name;
    uint64_t ns;
  } units[] = {
      {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
  };
  for (const auto& e : units)
    if (e.name == u) {
      out = e.ns;
      return true;
    }
  return false;
}

// Writes v into the end of buf (before w) with prec fraction digits, trailing zeros dropped.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  // Printing starts at the first nonzero digit from the right, which drops trailing zeros. For v
  // 1500 and prec 3 the digits are 0, 0, 5, so ".5" is written and rest is 1.
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

// Writes backward from w and returns the new start of the text.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string QuoteForError(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Works on bytes, not characters, so a two-byte micro sign comes out as \xc2\xb5. The unsigned
  // type keeps the hex index within 0 to 15.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
  }
  out += '"';
  return out;
}

// Sums number and unit pairs in whatever order they come: "1h30m" adds 3600 and 1800 seconds.
bool ParseDurationTo(std::string_view text, Duration& out, std::string& err) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return out = Duration(0), true;
  if (s.empty()) return err = invalidDuration(text), false;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return err = invalidDuration(text), false;
    size_t before = s.size();
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return err = invalidDuration(text), false;
    // Comparing lengths shows whether digits were read. ".5s" and "1.s" are accepted, while a lone
    // point with no digit on either side is refused.
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return err = invalidDuration(text), false;
    size_t i = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return err = "time: missing unit in duration " + QuoteForError(text), false;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitValue(u, unit))
      return err = "time: unknown unit " + QuoteForError(u) + " in duration " + QuoteForError(text), false;
    // Dividing the limit avoids a product that could wrap before it was tested.
    if (v > kLimit / unit) return err = invalidDuration(text), false;
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, which adds 500000000. Anything below
      // a nanosecond is cut off.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return err = invalidDuration(text), false;
    }
    d += v;
    if (d > kLimit) return err = invalidDuration(text), false;
  }
  if (neg) return out = Duration(int64_t(0 - d)), true;  // two's complement: 2^63 maps to the minimum
  // The positive side ends one below the limit, so 2^63 is valid only with a minus sign.
  if (d > kLimit - 1) return err = invalidDuration(text), false;
  out = Duration(int64_t(d));
  return true;
}

std::string FormatDuration(Duration dur) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t d = dur.count();
  uint64_t u = uint64_t(d);
  bool neg = d < 0;
  // Negating the unsigned value also works for the minimum, whose magnitude does not fit in
  // int64_t.
  if (neg) u = 0 - u;
  // Below one second a smaller unit is chosen so that the whole part is not zero: 1500 ns prints
  // as "1.5µs", not as a fraction of a second.
  if (u < 1000000000) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes; write them before the 's'.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    w--;
    buf[w] = 's';
    uint64_t rest = 0;
    // For 90 seconds rest is 90, which leaves 30 for the seconds and 1 for the minutes: "1m30s".
    w = fmtFrac(buf, w, u, 9, rest);
    u = rest;
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Once a larger unit is present the smaller ones are printed even when zero, so one hour is
      // "1h0m0s".
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration RoundDuration(Duration dur, Duration mdur) {
  int64_t d = dur.count(), m = mdur.count();
  if (m <= 0) return dur;
  // Doubling is done unsigned because twice a large remainder can exceed int64_t.
  auto lessThanHalf = [](int64_t x, int64_t y) { return uint64_t(x) + uint64_t(x) < uint64_t(y); };
  int64_t r = d % m;
  if (d < 0) {
    // The remainder takes the sign of d, so it is flipped to a distance. For d -1500 and m 1000 it
    // is 500, not less than half, and the result is -2000.
    r = -r;
    if (lessThanHalf(r, m)) return Duration(d + r);
    if (d - std::numeric_limits<int64_t>::min() >= m - r) return Duration(d - m + r);
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (lessThanHalf(r, m)) return Duration(d - r);
  // The room left is measured before adding, so the sum cannot overflow; without room the result
  // is the maximum.
  if (std::numeric_limits<int64_t>::max() - d >= m - r) return Duration(d + m - r);
  return Duration(std::numeric_limits<int64_t>::max());
}

bool ParseIntTo(std::string_view text, int64_t& out, std::string& err) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto fail = [&](const char* why) {
    // As given, not escaped: the reader sees the very text that was refused.
    err = "strconv.ParseInt: parsing \"" + std::string(text) + "\": " + why;
    return false;
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Scanning goes on after an overflow so that a bad character later in the text is reported as
    // invalid syntax rather than as out of range.
    if (overflow) continue;
    if (v > kLimit / 10 || v * 10 + uint64_t(c - '0') > kLimit) {
      overflow = true;
      continue;
    }
    v = v * 10 + uint64_t(c - '0');
  }
  // "-9223372036854775808" is accepted, but the same digits without the minus are out of range.
  if (overflow || (!neg && v > kLimit - 1)) return fail("value out of range");
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

#ifndef QUILLET_CORE_ONLY
Result<Duration> ParseDuration(std::string_view text) {
  Duration d{};
  std::string err;
  if (!ParseDurationTo(text, d, err)) return Fail(std::move(err));
  return d;
}

Result<int64_t> ParseInt(std::string_view text) {
  int64_t n = 0;
  std::string err;
  if (!ParseIntTo(text, n, err)) return Fail(std::move(err));
  return n;
}
#endif

}  // namespace base

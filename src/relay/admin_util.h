// Pieces the admin handlers share: the reply forms of durations and times, the handler's
// deadline, and reading the query and the path's id.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "net/http.h"
#include "net/router.h"
#include "relay/store/store.h"

namespace relay::adminutil {

using base::Seconds;

inline std::string durationText(base::Duration d) {
  return base::FormatDuration(base::RoundDuration(d, std::chrono::seconds(1)));
}

// RFC 3339 in whole seconds in the local zone ("Z" when local time is UTC).
inline std::string localSeconds(base::SystemTime t) {
  return base::FormatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(t));
}

// Releases a derived context when the handler returns.
struct ScopedContext {
  base::Context ctx;
  ScopedContext(const base::Context& parent, base::Duration timeout)
      : ctx(base::Context::WithTimeout(parent, timeout)) {}
  ~ScopedContext() { ctx.Cancel(); }
};

// The first value of a query parameter, percent-decoded; pairs that do not decode are skipped.
// "+" is kept as it stands, so that limit=+7 reads as the integer text it looks like.
inline std::optional<std::string> queryValue(std::string_view raw, std::string_view name) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = net::UnescapePath(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = net::UnescapePath(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

// The listings' limit: 1 to 1000, else 50.
inline int64_t readLimit(const net::Request& r) {
  constexpr int64_t kDefault = 50;
  auto text = queryValue(r.rawQuery, "limit");
  if (!text || text->empty()) return kDefault;
  auto n = base::ParseInt(*text);
  if (!n || *n < 1 || *n > 1000) return kDefault;
  return *n;
}

// The path's {id} as integer text.
inline std::optional<int64_t> readID(const net::Request& r) {
  auto n = base::ParseInt(r.Param("id"));
  if (!n) return std::nullopt;
  return *n;
}

// An RFC 3339 date and time (2027-01-03T10:00:00Z, with an optional fraction of the second, and
// "Z" or a +hh:mm / -hh:mm offset); nullopt for anything else.
inline std::optional<base::SystemTime> parseRFC3339(std::string_view s) {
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
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offsetMin = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::chrono::sys_seconds t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                               std::chrono::seconds(sec) - std::chrono::minutes(offsetMin);
  // Times beyond what an instant holds (about 1678 to 2262) stand at its ends: a filter from
  // year 9999 still means "everything before".
  constexpr int64_t kEnd = int64_t(250) * 365 * 86400;
  const int64_t secs = std::clamp<int64_t>(t.time_since_epoch().count(), -kEnd, kEnd);
  return base::SystemTime(std::chrono::seconds(secs)) + std::chrono::nanoseconds(nanos);
}

// Two members with their keys in alphabetical order: a text and an integer.
inline std::string smallObject(std::string_view intKey, int64_t n, std::string_view textKey,
                               std::string_view text) {
  base::JsonWriter j;
  j.BeginObject();
  if (intKey < textKey) {
    j.Key(intKey).Int(n).Key(textKey).String(text);
  } else {
    j.Key(textKey).String(text).Key(intKey).Int(n);
  }
  j.EndObject();
  return j.Take();
}

// The fields a message's element opens with, in the listing and alone: id to soap_action.
inline void openMessage(base::JsonWriter& j, const Message& m, base::SystemTime now) {
  j.BeginObject()
      .Key("id")
      .Int(m.ID)
      .Key("created_at")
      .String(base::FormatRFC3339UTC(m.CreatedAt))
      .Key("age_seconds")
      .Double(Seconds(base::Elapsed(m.CreatedAt, now)))
      .Key("content_type")
      .String(m.ContentType);
  if (!m.SOAPAction.empty()) j.Key("soap_action").String(m.SOAPAction);
}

// The fields a dead letter's element opens with, in the listing and alone: id to soap_action.
inline void openDeadLetter(base::JsonWriter& j, const DeadLetter& d, base::SystemTime now) {
  j.BeginObject()
      .Key("id")
      .Int(d.ID)
      .Key("original_id")
      .Int(d.OriginalID)
      .Key("created_at")
      .String(base::FormatRFC3339UTC(d.CreatedAt))
      .Key("moved_at")
      .String(base::FormatRFC3339UTC(d.MovedAt))
      .Key("age_seconds")
      .Double(Seconds(base::Elapsed(d.CreatedAt, now)))
      .Key("content_type")
      .String(d.ContentType);
  if (!d.SOAPAction.empty()) j.Key("soap_action").String(d.SOAPAction);
}

}  // namespace relay::adminutil

// Row readers: lenient time texts, integers from any numeric form, and the two row records.
#include "relay/store_rows.h"

#include <chrono>
#include <cmath>
#include <string>

namespace relay::storage {

// Turns the current row of a statement into Message and DeadLetter records, reading columns by
// position and stopping at the first one that cannot be read. Numbers, required texts and times go
// through ReadInt, readText and readTime, which look at what the column really holds, as SQLite
// may store another type than the one declared; their failures pass through scanError, which names
// the column and the value. Time columns end in ParseTime, which reads digits at fixed positions,
// range-checks the fields and returns nullopt for a text it cannot consume to its end.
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
  // The Z is cut off before the positions are read, so it may follow a bare date as well as a
  // time; zulu later refuses an offset beside it.
  if (!storedOnly && s.ends_with('Z')) {
    s.remove_suffix(1);
    zulu = true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long nanos = 0;
  int offsetMin = 0;
  // The size test must stand before s[4] and s[7] are read; num tests its own bounds.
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
      offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
      i += 6;
    }
    if (i != s.size()) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  // ok() refuses dates such as 2023-02-29, which the digit tests let through; an hour of 24 and a
  // second of 60 are refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) - std::chrono::minutes(offsetMin);
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(t.time_since_epoch()));
}

namespace {

std::string describe(const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "integer " + std::to_string(st.Int(col));
    case SQLITE_FLOAT: return "real " + std::to_string(sqlite3_column_double(st.get(), col));
    case SQLITE_BLOB: return "blob";
    default: return base::QuoteForError(st.Text(col));
  }
}

// For a NULL in attempts this gives "column attempts: cannot read NULL as integer".
base::Error scanError(const sqlite::Stmt& st, int col, const char* as) {
  return base::Error(std::string("column ") + st.ColumnName(col) + ": cannot read " + describe(st, col) +
                     " as " + as);
}

}  // namespace

base::Result<int64_t> ReadInt(const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case SQLITE_INTEGER: return st.Int(col);
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(st.get(), col);
      // The limit lies under 2^63, about 9.22e18, so the cast cannot overflow; NaN fails the
      // equality and infinity the limit. 3.0 reads as 3, while 3.5 is an error.
      if (std::trunc(v) == v && std::fabs(v) < 9.0e18) return int64_t(v);
      break;
    }
    case SQLITE_TEXT: {
      auto v = base::ParseInt(st.Text(col));
      if (v) return *v;
      break;
    }
    default: break;
  }
  return base::Fail(scanError(st, col, "integer"));
}

namespace {

// NULL is an error here, while an empty text passes.
base::Result<std::string> readText(const sqlite::Stmt& st, int col) {
  if (st.IsNull(col)) return base::Fail(scanError(st, col, "text"));
  return std::string(st.Text(col));
}

// NULL and empty text both come back empty, so the caller cannot tell them apart.
std::string readOptText(const sqlite::Stmt& st, int col) {
  return st.IsNull(col) ? std::string() : std::string(st.Text(col));
}

base::Result<base::SystemTime> readTime(const sqlite::Stmt& st, int col) {
  int type = st.Type(col);
  // A blob is tried as text too; integers and reals are refused instead of being taken as a count
  // from some epoch.
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    if (auto t = ParseTime(st.Text(col), false)) return *t;
  }
  return base::Fail(scanError(st, col, "time"));
}

using TextField = std::pair<int, std::string*>;

}  // namespace

// The column numbers follow the select list of kGetPendingSQL, so a change of order there must be
// made here too. The schema lets content_type, soap_action, remote_addr, signature and status be
// NULL, but a NULL in one of them fails the row.
base::Result<Message> ScanMessage(const sqlite::Stmt& st) {
  Message m;
  auto id = ReadInt(st, 0);
  if (!id) return base::Fail(id.error());
  m.ID = *id;
  auto created = readTime(st, 1);
  if (!created) return base::Fail(created.error());
  m.CreatedAt = *created;
  for (auto [col, field] : {TextField{2, &m.ContentType}, TextField{3, &m.SOAPAction}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  // There is no NULL test here: the schema declares body NOT NULL.
  m.Body = std::string(st.Blob(4));
  auto size = ReadInt(st, 5);
  if (!size) return base::Fail(size.error());
  m.BodySize = *size;
  for (auto [col, field] :
       {TextField{6, &m.RemoteAddr}, TextField{7, &m.Signature}, TextField{8, &m.Status}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  auto attempts = ReadInt(st, 9);
  if (!attempts) return base::Fail(attempts.error());
  m.Attempts = *attempts;
  // NULL until kMarkFailedSQL first records a failed attempt; LastAttempt then keeps its initial
  // value.
  if (!st.IsNull(10)) {
    auto t = readTime(st, 10);
    if (!t) return base::Fail(t.error());
    m.LastAttempt = *t;
  }
  m.LastError = readOptText(st, 11);
  return m;
}

// The positions differ from those in ScanMessage: reason is column 10 and body_size column 11,
// after the other ten.
base::Result<DeadLetter> ScanDeadLetter(const sqlite::Stmt& st) {
  DeadLetter d;
  auto id = ReadInt(st, 0);
  if (!id) return base::Fail(id.error());
  d.ID = *id;
  // The schema lets original_id be NULL; OriginalID then keeps its initial value, whereas a NULL
  // id fails the row.
  if (!st.IsNull(1)) {
    auto orig = ReadInt(st, 1);
    if (!orig) return base::Fail(orig.error());
    d.OriginalID = *orig;
  }
  auto created = readTime(st, 2);
  if (!created) return base::Fail(created.error());
  d.CreatedAt = *created;
  auto moved = readTime(st, 3);
  if (!moved) return base::Fail(moved.error());
  d.MovedAt = *moved;
  for (auto [col, field] : {TextField{4, &d.ContentType}, TextField{5, &d.SOAPAction}}) {
    auto t = readText(st, col);
    if (!t) return base::Fail(t.error());
    *field = std::move(*t);
  }
  d.Body = std::string(st.Blob(6));
  auto remote = readText(st, 7);
  if (!remote) return base::Fail(remote.error());
  d.RemoteAddr = std::move(*remote);
  auto attempts = ReadInt(st, 8);
  if (!attempts) return base::Fail(attempts.error());
  d.Attempts = *attempts;
  d.LastError = readOptText(st, 9);
  d.Reason = readOptText(st, 10);
  auto size = ReadInt(st, 11);
  if (!size) return base::Fail(size.error());
  d.BodySize = *size;
  return d;
}

}  // namespace relay::storage

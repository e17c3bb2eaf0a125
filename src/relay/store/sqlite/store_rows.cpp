// Row readers: integers from any numeric form, and the two row records.
#include "relay/store/sqlite/store_rows.h"

#include <chrono>
#include <cmath>
#include <string>

#include "relay/store/time_text.h"

namespace relay::storage {

namespace {

// Turns the current row of a prepared statement into an integer, a Message or a DeadLetter.
// Columns are read by position, so the scan functions depend on the column order of the SELECT
// lists they are used with, and a reordered list must be matched here. The scanners fill a local
// record column by column through the small typed readers. The first column that cannot be read
// ends the scan with an error, so a caller gets a complete record or none. Stepping the statement
// is left to the caller.
std::string describe(const sqlite::Stmt& st, int col) {
  switch (st.Type(col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return "integer " + std::to_string(st.Int(col));
    case SQLITE_FLOAT: return "real " + std::to_string(sqlite3_column_double(st.get(), col));
    case SQLITE_BLOB: return "blob";
    default: return base::QuoteForError(st.Text(col));
  }
}

// A real 3.5 in the attempts column gives "column attempts: cannot read real 3.500000 as integer".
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
      // 3.0 reads as 3, while 3.5 and NaN fail the first test. The bound lies below 2^63 (about
      // 9.22e18), so the cast cannot overflow, and it also stops infinity, which equals its own
      // truncation.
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
  // NULL, blobs, fractional or huge reals and unparsable text all end here.
  return base::Fail(scanError(st, col, "integer"));
}

namespace {

base::Result<std::string> readText(const sqlite::Stmt& st, int col) {
  if (st.IsNull(col)) return base::Fail(scanError(st, col, "text"));
  return std::string(st.Text(col));
}

// NULL and empty text become indistinguishable to the caller.
std::string readOptText(const sqlite::Stmt& st, int col) {
  return st.IsNull(col) ? std::string() : std::string(st.Text(col));
}

base::Result<base::SystemTime> readTime(const sqlite::Stmt& st, int col) {
  int type = st.Type(col);
  // Numeric columns are refused, not taken as epoch seconds.
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    if (auto t = ParseTime(st.Text(col), false)) return *t;
  }
  return base::Fail(scanError(st, col, "time"));
}

using TextField = std::pair<int, std::string*>;

}  // namespace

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
  // The string owns its bytes, because SQLite's column memory lasts only until the next step or
  // reset.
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
  // last_attempt stays NULL until a delivery is marked failed; the field then keeps its initial
  // value.
  if (!st.IsNull(10)) {
    auto t = readTime(st, 10);
    if (!t) return base::Fail(t.error());
    m.LastAttempt = *t;
  }
  m.LastError = readOptText(st, 11);
  return m;
}

base::Result<DeadLetter> ScanDeadLetter(const sqlite::Stmt& st) {
  DeadLetter d;
  auto id = ReadInt(st, 0);
  if (!id) return base::Fail(id.error());
  d.ID = *id;
  // original_id may be NULL in the schema, unlike the row's own id.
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
  // A message moved by age before any failure carries a NULL last_error.
  d.LastError = readOptText(st, 9);
  d.Reason = readOptText(st, 10);
  // body_size comes last here, but sixth in a Message row.
  auto size = ReadInt(st, 11);
  if (!size) return base::Fail(size.error());
  d.BodySize = *size;
  return d;
}

}  // namespace relay::storage

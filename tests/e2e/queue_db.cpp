// The two kinds of queue database a test's relay may use: a SQLite file read with the SQLite C
// API, and a schema of the program's PostgreSQL server read over libpq.
#include "queue_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "relay/store/postgres/pg.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/sqlite/sqlite_store.h"
#include "support/pg_server.h"

namespace e2e {

// Lets one parameterised test run against SQLite or PostgreSQL through the QueueDB interface.
// QueueDB::New picks the implementation, Use points a relay's environment at that database, and
// Create has the program's own store code set it up. Rows can be inserted once the tables exist;
// Fill calls Create itself. Reads and inserts go around the relay on a connection opened for the
// call, so a test sees what is stored and not what a relay reports. Database errors are recorded
// as failures of the running test, and most calls then return an empty or shortened result.
std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::SQLite ? "SQLite" : "PostgreSQL";
}

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it
// must stay in the namespace of Store.
void PrintTo(Store s, std::ostream* os) {
  *os << (s == Store::SQLite ? "SQLite" : "PostgreSQL");
}

// Formats in UTC whatever the local time zone. An offset of -3600 s at 2025-03-01 12:00:00 UTC
// gives "2025-03-01 11:00:00", so tests can make rows of a chosen age.
std::string StoredTime(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Looks through the pending rows alone, so an empty result means that the message is not pending,
// not that it never existed.
std::optional<QueueRow> QueueDB::Row(int64_t id) const {
  for (auto& r : Pending())
    if (r.id == id) return r;
  return std::nullopt;
}

// Opening the program's store creates the schema, so tests need no copy of it. A failed close
// counts as a failure too.
bool CreateQueueFile(const std::string& path) {
  auto store = relay::NewSQLiteStore(path);
  return store && (*store)->Close().has_value();
}

// --- SQLite ----------------------------------------------------------------------------------------

namespace {

std::string blob(sqlite3_stmt* st, int col) {
  // SQLite returns a null pointer for NULL and for a zero-length blob; both become an empty string
  // here. The length comes from column_bytes, so bodies with zero bytes inside survive.
  auto p = static_cast<const char*>(sqlite3_column_blob(st, col));
  return std::string(p ? p : "", size_t(sqlite3_column_bytes(st, col)));
}

sqlite3* openFile(const std::string& path, bool readOnly) {
  sqlite3* h = nullptr;
  // Neither mode includes SQLITE_OPEN_CREATE, so a wrong path is not turned into a new empty
  // database. The open result is not looked at here; an error shows when the handle is used.
  sqlite3_open_v2(path.c_str(), &h, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
  // A relay may be writing to the same file: wait up to 5 s for its lock instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(h, 5000);
  return h;
}

// Runs a query on a connection of its own; a failure fails the test rather than passing for an
// empty table.
template <typename F>
void query(const std::string& path, const std::string& sql, F each, bool readOnly = true) {
  sqlite3* h = openFile(path, readOnly);
  sqlite3_stmt* st = nullptr;
  // No tail pointer is taken, so just the first statement in sql runs.
  int rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  if (rc == SQLITE_OK)
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) each(st);
  // Has to come before the finalize and close below, while the handle still holds the error text.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) ADD_FAILURE() << path << ": " << sql << ": " << sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace

void QueueFile::Use(std::map<std::string, std::string>& vars) const {
  vars["DATABASE_PATH"] = path_;
  // The other store's variable must go, so that the environment names one database.
  vars.erase("DATABASE_URL");
}

// Returns the new ids in the order of rows. A row that fails is reported and skipped, which leaves
// fewer ids than rows and shifts the later ones.
std::vector<int64_t> QueueFile::Insert(const std::vector<NewRow>& rows) const {
  std::vector<int64_t> ids;
  sqlite3* h = openFile(path_, false);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      h,
      "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
      "signature, status, attempts, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
      -1, &st, nullptr);
  for (const auto& r : rows) {
    // A statement that has been stepped must be reset before it can be bound again. Reset keeps
    // the old bindings, so each of the nine parameters is bound anew for each row.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, r.createdAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.contentType.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.soapAction.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, r.body.data(), int(r.body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, int64_t(r.body.size()));
    sqlite3_bind_text(st, 6, r.remoteAddr.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, r.signature.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 8, r.attempts);
    // The null has to be bound explicitly; otherwise a row without an error would inherit the text
    // of the row before it.
    if (r.lastError)
      sqlite3_bind_text(st, 9, r.lastError->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, 9);
    // The last rowid belongs to this connection, so inserts made by a running relay cannot disturb
    // it.
    if (sqlite3_step(st) == SQLITE_DONE)
      ids.push_back(sqlite3_last_insert_rowid(h));
    else
      ADD_FAILURE() << path_ << ": insert: " << sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return ids;
}

void QueueFile::InsertDead(const std::vector<NewDead>& rows) const {
  sqlite3* h = openFile(path_, false);
  // One transaction for the batch avoids a commit per row. A failed insert is reported, yet the
  // other rows are still committed.
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      h,
      "INSERT INTO dead_letters (original_id, created_at, moved_at, content_type, soap_action, "
      "body, body_size, remote_addr, attempts, last_error, reason) VALUES (?, ?, ?, 'text/xml', "
      "'', ?, ?, '192.0.2.2', ?, ?, ?)",
      -1, &st, nullptr);
  for (const auto& r : rows) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, r.originalId);
    sqlite3_bind_text(st, 2, r.createdAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.movedAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, r.body.data(), int(r.body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, int64_t(r.body.size()));
    sqlite3_bind_int64(st, 6, r.attempts);
    sqlite3_bind_text(st, 7, r.lastError.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, r.reason.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE)
      ADD_FAILURE() << path_ << ": insert dead letter: " << sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    ADD_FAILURE() << path_ << ": commit: " << sqlite3_errmsg(h);
  sqlite3_close(h);
}

// ASSERT_TRUE leaves just this function, so a caller that must not go on has to check for the
// failure itself.
void QueueFile::Fill(int pending, int dead) const {
  ASSERT_TRUE(Create());
  sqlite3* h = openFile(path_, false);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
  };
  exec("BEGIN");
  // The recursive query yields 1 before it tests the limit, so a count of 0 would still insert one
  // row; hence the guard. With 3 it yields 1, 2 and 3. The size 4 is the length of '<m/>', and the
  // cast stores the body as a blob, as Insert does.
  if (pending > 0)
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(pending) +
         ") INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature) "
         "SELECT 'text/xml', 'urn:x', CAST('<m/>' AS BLOB), 4, '192.0.2.1', '' FROM n");
  // Original ids start at 100001, away from the low ids of a freshly filled queue: a count of 2
  // gives 100001 and 100002.
  if (dead > 0)
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(dead) +
         ") INSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
         "remote_addr, attempts, last_error, reason) SELECT 100000 + i, '2025-03-01 12:00:00', 'text/xml', "
         "'', "
         "CAST('<d/>' AS BLOB), 4, '192.0.2.2', 3, 'HTTP 503', 'max_age' FROM n");
  exec("COMMIT");
  sqlite3_close(h);
}

std::vector<QueueRow> QueueFile::Pending() const {
  std::vector<QueueRow> out;
  // Columns are read by position below, so the select list and the indexes must change together.
  query(path_,
        "SELECT id, body, attempts, last_error, content_type, soap_action, remote_addr, signature FROM queue "
        "WHERE status = 'pending' ORDER BY id",
        [&](sqlite3_stmt* st) {
          QueueRow r;
          r.id = sqlite3_column_int64(st, 0);
          r.body = blob(st, 1);
          r.attempts = sqlite3_column_int64(st, 2);
          // NULL stays an empty optional, which keeps "no error yet" distinct from an error with
          // empty text.
          if (sqlite3_column_type(st, 3) != SQLITE_NULL) r.lastError = blob(st, 3);
          r.contentType = blob(st, 4);
          r.soapAction = blob(st, 5);
          r.remoteAddr = blob(st, 6);
          r.signature = blob(st, 7);
          out.push_back(std::move(r));
        });
  return out;
}

std::vector<DeadRow> QueueFile::Dead() const {
  std::vector<DeadRow> out;
  // The explicit order lets tests compare the whole vector, whatever order the messages died in.
  query(path_, "SELECT original_id, body, reason FROM dead_letters ORDER BY original_id",
        [&](sqlite3_stmt* st) {
          out.push_back({sqlite3_column_int64(st, 0), blob(st, 1), blob(st, 2)});
        });
  return out;
}

// Returns the first column of the first row: "NULL" for a null, an empty string when there are no
// rows. The connection is writable, so tests can also change data through it.
std::string QueueFile::Query(const std::string& sql) const {
  std::optional<std::string> out;
  query(
      path_, sql,
      [&](sqlite3_stmt* st) {
        // Later rows are stepped through but ignored, so the statement runs to its end.
        if (!out) out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : blob(st, 0);
      },
      false);
  return out.value_or("");
}

// --- PostgreSQL ------------------------------------------------------------------------------------

namespace {

testsupport::PgServer& pgServer() {
  auto s = testsupport::PgServer::Shared();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    // There is no server to return a reference to, so the process ends here, after the reason has
    // been recorded.
    std::abort();
  }
  return **s;
}

// A schema of the program's database, named after the process and a count.
class QueueSchema final : public QueueDB {
 public:
  // A name such as q4711_2 is the second schema of process 4711. The process id keeps test
  // programs running at the same time apart on one server, and the count does so within a program.
  QueueSchema() {
    static int n = 0;
    char name[64];  // printed: GCC 12 warns falsely about concatenations of to_string
    std::snprintf(name, sizeof name, "q%d_%d", int(::getpid()), ++n);
    schema_ = name;
    const std::string& db = pgServer().DatabaseURL();
    // Takes what follows the last slash, so a URL ending in /tests gives "tests". This relies on
    // the URL carrying no query part yet; the options are appended further down.
    dbName_ = db.substr(db.rfind('/') + 1);
    auto r = pgServer().Query(dbName_, "CREATE SCHEMA " + schema_);
    EXPECT_TRUE(r) << r.error().Message();
    // Decodes to the option "-c search_path=" and the schema's name. Any connection made with this
    // URL, a relay's included, therefore finds its unqualified table names in this schema.
    url_ = db + "?options=-c%20search_path%3D" + schema_;
  }

  Store Kind() const override { return Store::PostgreSQL; }
  void Use(std::map<std::string, std::string>& vars) const override {
    vars["DATABASE_URL"] = url_;
    vars.erase("DATABASE_PATH");
  }
  bool Create() const override {
    auto s = relay::NewPostgresStore(url_, {.startRetry = std::chrono::seconds(0)});
    EXPECT_TRUE(s) << s.error().Message();
    return s && (*s)->Close().has_value();
  }

  std::vector<int64_t> Insert(const std::vector<NewRow>& rows) const override {
    std::vector<int64_t> ids;
    auto c = conn();
    if (!c) return ids;
    int64_t bytes = 0;
    for (const auto& r : rows) {
      const std::string lastError = r.lastError.value_or("");  // the parameters only point to it
      relay::pg::Params p;
      // The calls fill $1 to $10 in order, so they must match the column list of the statement
      // below. A null error travels as two parameters: $9 says whether there is one and $10 holds
      // its text, and the CASE without ELSE gives NULL when $9 is 0.
      p.Text(r.createdAt)
          .Bytes(r.contentType)
          .Bytes(r.soapAction)
          .Bytes(r.body)
          .Int(int64_t(r.body.size()))
          .Bytes(r.remoteAddr)
          .Bytes(r.signature)
          .Int(r.attempts)
          .Int(r.lastError ? 1 : 0)
          .Text(lastError);
      auto res =
          c->Exec(base::Context(),
                  "INSERT INTO queue (created_at, content_type, soap_action, body, body_size, remote_addr, "
                  "signature, status, attempts, last_error) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', "
                  "$8, CASE WHEN $9 = 1 THEN $10 END) RETURNING id",
                  p);
      // A failed row adds neither an id nor bytes, so the totals written below match what was
      // really inserted.
      if (!res) {
        ADD_FAILURE() << "insert: " << res.error().Message();
        continue;
      }
      ids.push_back(res->Int(0, 0).value_or(0));
      bytes += int64_t(r.body.size());
    }
    // The relays read the queue's size from their totals: rows from outside count under a name
    // of their own, which the next relay to start folds into its row.
    relay::pg::Params t;
    t.Int(int64_t(ids.size())).Int(bytes);
    // The conflict clause adds to an existing row: inserting 2 rows and then 3, with no relay
    // started between, leaves pending at 5.
    auto res = c->Exec(base::Context(),
                       "INSERT INTO queue_totals AS t (relay, pending, bytes) VALUES ('outside', $1, $2) "
                       "ON CONFLICT (relay) DO UPDATE SET pending = t.pending + excluded.pending, "
                       "bytes = t.bytes + excluded.bytes",
                       t);
    EXPECT_TRUE(res) << "totals: " << res.error().Message();
    return ids;
  }

  void InsertDead(const std::vector<NewDead>& rows) const override {
    auto c = conn();
    if (!c) return;
    // One pipeline: every insert in one round trip, inside one transaction.
    std::vector<relay::pg::Params> params(rows.size());
    std::vector<relay::pg::Command> cmds;
    cmds.push_back({.sql = "BEGIN"});
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The vector was given its full size before the loop, so the address stored in each command
      // stays valid until the pipeline has run.
      params[i]
          .Int(r.originalId)
          .Text(r.createdAt)
          .Text(r.movedAt)
          .Bytes(r.body)
          .Int(int64_t(r.body.size()))
          .Int(r.attempts)
          .Text(r.lastError)
          .Text(r.reason);
      cmds.push_back({.sql =
                          "INSERT INTO dead_letters (original_id, created_at, moved_at, content_type, "
                          "soap_action, body, body_size, remote_addr, attempts, last_error, reason) VALUES "
                          "($1, $2, $3, 'text/xml', '', $4, $5, '192.0.2.2', $6, $7, $8)",
                      .params = &params[i]});
    }
    cmds.push_back({.sql = "COMMIT"});
    auto out = c->Pipeline(base::Context(), cmds);
    ASSERT_TRUE(out) << out.error().Message();
    // Each command has its own result, and a failed insert shows here alone. It also spoils the
    // transaction, so one bad row leaves none of the batch stored, unlike the SQLite version.
    for (const auto& o : *out) EXPECT_FALSE(o.err) << "insert dead letter: " << o.err->Message();
  }

  // Needs no guard for zero, since generate_series(1, 0) is empty. The totals must agree with the
  // rows: 3 pending messages of 4 bytes count as 12 bytes. They are inserted without a conflict
  // clause, so call this before Insert and once per schema, or the whole transaction fails.
  void Fill(int pending, int dead) const override {
    ASSERT_TRUE(Create());
    const std::string p = std::to_string(pending), d = std::to_string(dead);
    Query(
        "BEGIN; INSERT INTO queue (content_type, soap_action, body, body_size, remote_addr, signature) "
        "SELECT 'text/xml', 'urn:x', '<m/>', 4, '192.0.2.1', '' FROM generate_series(1, " +
        p +
        "); INSERT INTO dead_letters (original_id, created_at, content_type, soap_action, body, body_size, "
        "remote_addr, attempts, last_error, reason) SELECT 100000 + i, '2025-03-01 12:00:00', 'text/xml', "
        "'', "
        "'<d/>', 4, '192.0.2.2', 3, 'HTTP 503', 'max_age' FROM generate_series(1, " +
        d + ") AS i; INSERT INTO queue_totals (relay, pending, bytes) VALUES ('outside', " + p + ", 4 * " +
        p + "); COMMIT");
  }

  std::vector<QueueRow> Pending() const override {
    std::vector<QueueRow> out;
    auto c = conn();
    if (!c) return out;
    auto res =
        c->Exec(base::Context(),
                "SELECT id, body, attempts, last_error, content_type, soap_action, remote_addr, signature "
                "FROM queue WHERE status = 'pending' ORDER BY id");
    // The failure is recorded first, so the empty vector returned next cannot pass for an empty
    // queue.
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return out;
    for (int i = 0; i < res->Rows(); ++i) {
      QueueRow r;
      r.id = res->Int(i, 0).value_or(0);
      r.body = std::string(res->Bytes(i, 1));
      r.attempts = res->Int(i, 2).value_or(0);
      if (!res->IsNull(i, 3)) r.lastError = std::string(res->Bytes(i, 3));
      r.contentType = std::string(res->Bytes(i, 4));
      r.soapAction = std::string(res->Bytes(i, 5));
      r.remoteAddr = std::string(res->Bytes(i, 6));
      r.signature = std::string(res->Bytes(i, 7));
      out.push_back(std::move(r));
    }
    return out;
  }

  // Selects the same columns in the same order as the SQLite version, so a test can compare either
  // result with one expected list.
  std::vector<DeadRow> Dead() const override {
    std::vector<DeadRow> out;
    auto c = conn();
    if (!c) return out;
    auto res =
        c->Exec(base::Context(), "SELECT original_id, body, reason FROM dead_letters ORDER BY original_id");
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return out;
    for (int i = 0; i < res->Rows(); ++i)
      out.push_back(
          {res->Int(i, 0).value_or(0), std::string(res->Bytes(i, 1)), std::string(res->Bytes(i, 2))});
    return out;
  }

  std::string Query(const std::string& sql) const override {
    // This query goes in by database name and not through url_, so the search path has to be set
    // in front of it, in the same string and thus the same session.
    auto r = pgServer().Query(dbName_, "SET search_path TO " + schema_ + "; " + sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    // A marker instead of an empty string, so that a failed query is not mistaken for one without
    // rows.
    return r.value_or("<error>");
  }

 private:
  // Opens a connection from url_, which brings the search path with it. The 10 s limit keeps an
  // unreachable server from hanging the test. An empty result means that the failure is already
  // recorded, so callers simply return.
  std::optional<relay::pg::Conn> conn() const {
    auto settings = relay::pg::Settings::Parse(url_);
    if (!settings) {
      ADD_FAILURE() << settings.error().Message();
      return std::nullopt;
    }
    auto c = relay::pg::Conn::Open(base::Context::WithTimeout(base::Context(), std::chrono::seconds(10)),
                                   *settings);
    if (!c) {
      ADD_FAILURE() << "connect: " << c.error().Message();
      return std::nullopt;
    }
    return std::move(*c);
  }

  std::string schema_, dbName_, url_;
};

}  // namespace

// dir and name matter for SQLite alone. Two calls with the same pair share one file there, while
// each PostgreSQL call gets a new schema.
std::unique_ptr<QueueDB> QueueDB::New(Store store, const std::string& dir, const std::string& name) {
  if (store == Store::SQLite) return std::make_unique<QueueFile>(dir + "/" + name);
  return std::make_unique<QueueSchema>();
}

}  // namespace e2e

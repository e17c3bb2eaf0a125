// The Store contract, held against both stores: the same tests run on a SQLite file in a
// temporary folder and on a schema of this program's own PostgreSQL server. Order, moves and
// replays, counters by local date, contexts, failures, Close, and the operator's operations.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "relay/store/postgres/pg.h"
#include "relay/store/postgres/pg_store.h"
#include "support/pg_server.h"
#include "unit/store_support.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

// prefix and a number ("m7"); written out because GCC 12 warns falsely about "m" + to_string(i).
std::string label(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

// What a test needs of a database beside the Store: an empty one, a way in from outside (as
// another client), and the few things each database spells its own way.
class Backend {
 public:
  // Virtual because the fixture owns its backend through std::unique_ptr<Backend>; without it,
  // deleting a SQLiteBackend or PostgresBackend by the base pointer would be undefined.
  virtual ~Backend() = default;
  // An empty database of the test's own.
  virtual void Create() = 0;
  // A store on the test's database; clock gives the counters' date (and, where the store takes
  // its times from the relay, the rows' times).
  virtual std::unique_ptr<relay::Store> Open(const base::Clock* clock) = 0;
  // The first column of the first row of sql as text: "NULL" for null, "" when there is no row.
  virtual std::string Query(const std::string& sql) = 0;
  // The clock the rows' times come from, and how far a time read back may be from it.
  virtual base::SystemTime Now() = 0;
  // Tests add and subtract this around an expected time. It is zero where the rows take their
  // times from the test's ManualClock, which stands still, and a few seconds where a real clock
  // runs on between the write and the check.
  virtual base::Duration Slack() const = 0;
  // Sets a pending message's creation time to ago before Now().
  virtual void Backdate(int64_t id, base::Duration ago) = 0;
  // From now on, op ("INSERT", "DELETE", "UPDATE", or two joined by " OR ") on table fails with
  // Refusal() as the database's error text.
  virtual void Refuse(const std::string& table, const std::string& op) = 0;
  // Tests compare this with the end of the store's error message only, so whatever the store puts
  // in front of the database's text does not matter.
  virtual std::string Refusal() const = 0;
  // Another client takes the queue's write lock and keeps it until Release.
  virtual void Hold() = 0;
  // Needs a Hold before it. Writes that waited behind the lock may commit as soon as this returns,
  // or even earlier.
  virtual void Release() = 0;
  // Waits, with a bound, until n of the store's writes wait behind the held lock.
  virtual bool AwaitBlockedWrites(relay::Store& s, size_t n) = 0;
  // Writes n dead letters from outside: ids 1..n, original_id i, moved at 2025-03-01 11:MM:00
  // with MM = (i / 300) % 60, reasons alternating between "max_age" (odd) and "manual".
  virtual void InsertDeadLetters(int n) = 0;
  // Called when the test ends, the store closed.
  virtual void Drop() {}
};

// Works on the one file queue.db from two sides: the store that Open makes, and a Raw made anew
// for each outside access. holder_ is the exception, a Raw kept from Hold to Release because the
// open transaction belongs to its connection.
class SQLiteBackend : public Backend {
 public:
  void Create() override { dir_ = std::make_unique<testsupport::TempDir>(); }
  std::unique_ptr<relay::Store> Open(const base::Clock* clock) override {
    // Kept because Now, and through it Backdate, reads the same clock as the store. Both therefore
    // need an Open first: until then clock_ is null.
    clock_ = clock;
    auto s = relay::NewSQLiteStore(dir_->file("queue.db"), clock);
    EXPECT_TRUE(s) << s.error().Message();
    // A failed open has already been reported by the expectation above; the null pointer makes the
    // fixture's open() stop with a fatal failure.
    return s ? std::move(*s) : nullptr;
  }
  std::string Query(const std::string& sql) override {
    std::string v = Raw(dir_->file("queue.db")).Text(sql);
    return v == "<none>" ? "" : v;
  }
  base::SystemTime Now() override { return clock_->Now(); }
  base::Duration Slack() const override { return 0s; }
  void Backdate(int64_t id, base::Duration ago) override {
    // Written in the same text form and zone as the store's own times, so that comparisons in the
    // store still hold. With the clock at 12:00:00, an ago of 90s stores 11:58:30.
    Raw(dir_->file("queue.db"))
        .Exec("UPDATE queue SET created_at = '" + base::FormatUTCSeconds(Now() - ago) +
              "' WHERE id = " + std::to_string(id));
  }
  void Refuse(const std::string& table, const std::string& op) override {
    // A SQLite trigger names one event only, so op is cut at each " OR " and gets a trigger per
    // event. For "INSERT OR UPDATE" the first cut ends at 6, start moves on to 10, and the rest,
    // "UPDATE", ends the loop. The event is part of the trigger's name, which keeps the two apart.
    Raw raw(dir_->file("queue.db"));
    size_t start = 0;
    for (;;) {
      size_t end = op.find(" OR ", start);
      std::string one = op.substr(start, end == std::string::npos ? std::string::npos : end - start);
      raw.Exec("CREATE TRIGGER refuse_" + table + "_" + one + " BEFORE " + one + " ON " + table +
               " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
      if (end == std::string::npos) break;
      start = end + 4;
    }
  }
  // Begins with the database's own wording and ends with its result code, both of which are part
  // of the compared text; only the middle comes from the RAISE in Refuse.
  std::string Refusal() const override { return "constraint failed: refused by test (1811)"; }
  void Hold() override {
    holder_ = std::make_unique<Raw>(dir_->file("queue.db"));
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first write,
    // and the store's writes would go straight through.
    holder_->Exec("BEGIN IMMEDIATE");
  }
  void Release() override {
    // The transaction wrote nothing; the COMMIT only gives the lock back. It comes before the
    // connection is dropped, so that the release does not hang on how a Raw is destroyed.
    holder_->Exec("COMMIT");
    holder_.reset();
  }
  bool AwaitBlockedWrites(relay::Store& s, size_t n) override {
    // QueuedWrites is asked of the concrete class, hence the cast. Being a cast to a reference, it
    // throws std::bad_cast if s is some other store.
    auto& store = dynamic_cast<relay::SQLiteStore&>(s);
    // At most 5000 sleeps of 1 ms, so it gives up after 5 seconds or a little more. The count is
    // read once more after the loop, and that reading is the answer.
    for (int i = 0; i < 5000 && store.QueuedWrites() < n; ++i) std::this_thread::sleep_for(1ms);
    return store.QueuedWrites() >= n;
  }
  void InsertDeadLetters(int n) override {
    // The recursive query counts i from 1 to n; the first row comes unconditionally, so n must be
    // at least 1. Integer division puts ids 1 to 299 in minute 00, 300 to 599 in minute 01, and
    // 2500 in minute 08. The cast keeps the body a blob, and 4 is the length of "<d/>".
    Raw(dir_->file("queue.db"))
        .Exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO dead_letters (id, original_id, created_at, moved_at, content_type, soap_action, "
            "body, body_size, remote_addr, attempts, last_error, reason) SELECT i, i, '2025-03-01 10:00:00', "
            "printf('2025-03-01 11:%02d:00', (i / 300) % 60), 'text/xml', '', CAST('<d/>' AS BLOB), 4, "
            "'192.0.2.2', 1, '', CASE WHEN i % 2 THEN 'max_age' ELSE 'manual' END FROM n");
  }
  void Drop() override { dir_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  const base::Clock* clock_ = nullptr;
  std::unique_ptr<Raw> holder_;
};

testsupport::PgServer& pgServer() {
  auto s = testsupport::PgServer::Shared();
  if (!s) {
    // Reported before the abort, so that the reason stands in the output: without a server there
    // is nothing to return a reference to, and no PostgreSQL test could run.
    ADD_FAILURE() << s.error().Message();
    std::abort();
  }
  return **s;
}

// All tests share one database, and each Create gives them a schema of their own. The store
// reaches it through the search_path in url_, outside queries through a SET in front of the
// statement, so both can use bare table names.
class PostgresBackend : public Backend {
 public:
  // A schema per test in the program's database.
  void Create() override {
    // Process id and counter together make the name unique: process 4711 gets c4711_1, c4711_2 and
    // so on. The id separates test processes on one server, the counter the tests within a
    // process, and also two Create calls in the same test.
    static int n = 0;
    schema_ = "c" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    const std::string& db = pgServer().DatabaseURL();
    // The database's name is what follows the last slash. This, and the query string appended
    // below, both need a URL that has no query part of its own.
    dbName_ = db.substr(db.rfind('/') + 1);
    auto r = pgServer().Query(dbName_, "CREATE SCHEMA " + schema_);
    // A fatal assertion leaves only this function, not the test; SetUp looks at HasFatalFailure
    // afterwards to stop there.
    ASSERT_TRUE(r) << r.error().Message();
    // Decoded, the option reads "-c search_path=" and the schema. It is applied when a connection
    // starts, so every connection opened with this URL works in the test's schema without a
    // statement of its own.
    url_ = db + "?options=-c%20search_path%3D" + schema_;
  }
  std::unique_ptr<relay::Store> Open(const base::Clock* clock) override {
    auto s = relay::NewPostgresStore(url_, {.clock = clock, .startRetry = 0s});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  std::string Query(const std::string& sql) override {
    // The search_path goes in the same call as the statement, so the tables are found in this
    // test's schema whichever session runs it.
    auto r = pgServer().Query(dbName_, "SET search_path TO " + schema_ + "; " + sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    // Any text but a number makes the fixture's qi throw from std::stoll; the failure with the
    // statement's text has been recorded by then.
    return r.value_or("<error>");
  }
  // The server's clock, which is this machine's.
  base::SystemTime Now() override { return std::chrono::system_clock::now(); }
  // Time passes on the server between a write and the check, and times are stored in whole
  // seconds, so an exact match cannot be asked for. The ages used with Backdate stay further than
  // this from the limits they test.
  base::Duration Slack() const override { return 3s; }
  void Backdate(int64_t id, base::Duration ago) override {
    // Counted back from the server's now(), not from the relay's clock, as that is what the rows'
    // times come from here. The age is cut to whole seconds, 61min becoming 3660, and to_char
    // writes the stored form in UTC whatever the session's zone.
    Query("UPDATE queue SET created_at = to_char((now() - interval '" +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ago).count()) +
          " seconds') AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') WHERE id = " + std::to_string(id));
  }
  void Refuse(const std::string& table, const std::string& op) override {
    // Counts over the whole process, so that several refusals in one schema never share a function
    // or trigger name.
    static int n = 0;
    std::string fn = label("refuse_", ++n);
    // PostgreSQL takes "INSERT OR UPDATE" in one trigger, so op goes in as it is. The trigger
    // fires for each row: a statement that touches no row is not refused, and a test needs a row
    // in place to see the failure. The function needs no RETURN, as it always raises.
    Query("CREATE FUNCTION " + fn +
          "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused by test'; END $$; "
          "CREATE TRIGGER " +
          fn + " BEFORE " + op + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + fn + "()");
  }
  std::string Refusal() const override { return "refused by test (SQLSTATE P0001)"; }
  void Hold() override {
    // A connection of its own, apart from the store's, since the lock must belong to another
    // client. It uses the test's URL so that "queue" below means this schema's table.
    auto c = relay::pg::Conn::Open(base::Context(), *relay::pg::Settings::Parse(url_));
    ASSERT_TRUE(c) << c.error().Message();
    holder_ = std::move(*c);
    ASSERT_TRUE(holder_.Exec(base::Context(), "BEGIN"));
    // SHARE conflicts with the lock that INSERT, UPDATE and DELETE take, but not with that of a
    // plain SELECT, so writes wait while reads go on. A table lock lasts until its transaction
    // ends, which is why the BEGIN comes first.
    ASSERT_TRUE(holder_.Exec(base::Context(), "LOCK TABLE queue IN SHARE MODE"));
  }
  void Release() override {
    EXPECT_TRUE(holder_.Exec(base::Context(), "COMMIT"));
    // The COMMIT has given up the lock; assigning an empty Conn lets go of the connection, so the
    // next Hold starts with a new one.
    holder_ = relay::pg::Conn();
  }
  bool AwaitBlockedWrites(relay::Store&, size_t) override {
    // The writer sends a group at a time: one statement waits on the server for the lock.
    auto waiting = [&] { return Query("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; };
    // Up to 500 looks 10 ms apart, 5 seconds or somewhat more in all; the look after the loop
    // decides.
    for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(10ms);
    return waiting();
  }
  void InsertDeadLetters(int n) override {
    // The ids are given explicitly, which does not advance the column's sequence. The setval puts
    // it at the highest id; without it the next dead letter the store writes would be given id 1
    // and clash. lpad makes minute 8 into "08", so the text keeps the stored form and sorts by
    // time.
    Query(
        "INSERT INTO dead_letters (id, original_id, created_at, moved_at, content_type, soap_action, body, "
        "body_size, remote_addr, attempts, last_error, reason) SELECT i, i, '2025-03-01 10:00:00', "
        "'2025-03-01 11:' || lpad(((i / 300) % 60)::text, 2, '0') || ':00', 'text/xml', '', '<d/>', 4, "
        "'192.0.2.2', 1, '', CASE WHEN i % 2 = 1 THEN 'max_age' ELSE 'manual' END FROM generate_series(1, " +
        std::to_string(n) +
        ") AS i; SELECT setval(pg_get_serial_sequence('dead_letters', 'id'), (SELECT max(id) FROM "
        "dead_letters))");
  }
  // CASCADE takes the tables along with the functions and triggers that Refuse made, and the
  // raised message level silences the notices about them. The result is dropped: a schema left
  // behind disturbs no later test, as names are not reused within a process.
  void Drop() override {
    (void)pgServer().Query(dbName_,
                           "SET client_min_messages TO warning; DROP SCHEMA " + schema_ + " CASCADE");
  }

 private:
  std::string schema_, dbName_, url_;
  // Open between Hold and Release only; the lock lives in this connection's transaction.
  relay::pg::Conn holder_;
};

// The test parameter. It carries a function and not a backend, because parameters are copied and
// shared while each test needs a new backend of its own.
struct BackendKind {
  const char* name;
  std::unique_ptr<Backend> (*make)();
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in messages;
// otherwise it would print the struct's bytes.
void PrintTo(const BackendKind& k, std::ostream* os) {
  *os << k.name;
}

// The pointer is built as unique_ptr<Backend> on purpose: a lambda converts to a function pointer
// only if its return type matches exactly, and make_unique<SQLiteBackend> would give another type.
const BackendKind kSQLite{"SQLite", [] { return std::unique_ptr<Backend>(new SQLiteBackend); }};
const BackendKind kPostgres{"PostgreSQL", [] { return std::unique_ptr<Backend>(new PostgresBackend); }};

// Each test gets a new backend, an empty database and an open store. Tests act through store and
// check through q, qi and counter, which go round the store as a second client, so that a wrong
// answer from the store cannot confirm itself.
class StoreContract : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    db = GetParam().make();
    db->Create();
    // An ASSERT in Create ends Create alone; without this check the test would go on to open a
    // store on a database that was not made.
    if (HasFatalFailure()) return;
    open();
  }
  void TearDown() override {
    // GetStats needs an open store, so the check is left out after close(). A test that changes
    // rows from outside must bring them back in line with the store before it ends, or these three
    // comparisons fail.
    if (store && !closed) {
      // Whatever the test did, the statistics say what the rows say.
      auto s = store->GetStats(ctx);
      EXPECT_TRUE(s) << s.error().Message();
      if (s) {
        EXPECT_EQ(s->Pending, qi("SELECT count(*) FROM queue"));
        EXPECT_EQ(s->QueueBytes, qi("SELECT coalesce(sum(body_size), 0) FROM queue"));
        EXPECT_EQ(s->Dead, qi("SELECT count(*) FROM dead_letters"));
      }
    }
    // The order matters: Close finishes or fails the outstanding work, reset frees the store, and
    // only then may Drop take the database away. The store is null if opening it failed.
    if (store) store->Close();
    store.reset();
    db->Drop();
  }

  void open() {
    // The new store is made before the assignment destroys the old one. A test that reopens
    // therefore closes first, or two stores would be on the same database for a moment.
    store = db->Open(&clock);
    ASSERT_TRUE(store);
    closed = false;
  }
  void close() {
    ASSERT_TRUE(store->Close());
    closed = true;
  }
  std::string q(const std::string& sql) { return db->Query(sql); }
  int64_t qi(const std::string& sql) {
    std::string v = q(sql);
    // -1 stands for "no row", which no count or sum of sizes can be. A null arrives as "NULL" and
    // would make std::stoll throw, hence the coalesce around the sums in the queries.
    return v.empty() ? -1 : std::stoll(v);
  }
  int64_t enqueue(const std::string& body) {
    auto id = store->Enqueue(ctx, msg(body));
    EXPECT_TRUE(id) << id.error().Message();
    // On failure the test goes on with id 0; the expectation above has already marked it as
    // failed.
    return id.value_or(0);
  }
  // A counter of the local date, summed over the rows the store keeps for it.
  int64_t counter(const std::string& name, const std::string& date = "2025-03-01") {
    // Summed because a store may spread a day over several rows; a day without rows gives 0. The
    // default date is that of the fixture's clock, noon UTC, which is the same local date in zones
    // less than twelve hours from UTC.
    return qi("SELECT coalesce(sum(" + name + "), 0) FROM daily_stats WHERE date = '" + date + "'");
  }
  // Empties both tables through the store, so that its totals stay true.
  void empty() {
    // The smallest duration moves every message, as MoveAgedBounds checks. These moves count as
    // dead letters like others, so tests that call empty() read the counter afterwards and compare
    // with that value. A DELETE from outside would leave the store's totals, and so TearDown's
    // checks, wrong.
    ASSERT_TRUE(store->MoveAgedToDead(ctx, base::Duration::min()));
    ASSERT_TRUE(store->PurgeDeadLetters(ctx));
  }
  // A time read back from a row is the moment of the write, on the clock the rows take.
  void expectNow(base::SystemTime t, const char* what) {
    // Rows hold whole seconds, so now is cut to the second too. With a Slack of zero the two
    // bounds meet and the time must match exactly.
    auto now = std::chrono::floor<std::chrono::seconds>(db->Now());
    EXPECT_GE(t, now - db->Slack()) << what;
    EXPECT_LE(t, now + db->Slack()) << what;
  }
  std::vector<std::string> pendingBodies() {
    std::vector<std::string> out;
    auto pending = store->GetPending(ctx, 1000);
    EXPECT_TRUE(pending) << pending.error().Message();
    for (const auto& m : pending.value_or(std::vector<relay::Message>{})) out.push_back(m.Body);
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the clock it was given a
  // pointer to and before the backend whose database it uses. Keep store below both.
  std::unique_ptr<Backend> db;
  base::ManualClock clock{utc(2025, 3, 1, 12, 0, 0)};
  std::unique_ptr<relay::Store> store;
  bool closed = false;
  base::Context ctx;
};

// --- the queue --------------------------------------------------------------------------------------

TEST_P(StoreContract, ReopenKeepsRowsAndIdsNeverComeBack) {
  int64_t a = enqueue("a"), b = enqueue("b");
  // b has the highest id when it goes. An id taken as the highest remaining plus one would hand
  // b's id to c after the reopen, which the comparison below would catch.
  ASSERT_TRUE(store->DeleteMessage(ctx, b));
  close();
  open();
  int64_t c = enqueue("c");
  EXPECT_GT(c, b);
  auto p = store->GetPending(ctx, 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].ID, a);
  EXPECT_EQ((*p)[1].ID, c);
}

// Bodies and header texts are kept byte for byte; empty ones stay empty, not null; the creation
// time is stored in the stored form.
TEST_P(StoreContract, EnqueueStoresEveryFieldAndGetPendingReadsThemBack) {
  std::string body;
  // All 256 byte values, among them the zero byte and sequences that are not UTF-8, so that a body
  // treated as text or as a C string would come back changed.
  for (int i = 0; i < 256; ++i) body += char(i);
  relay::Message m = msg(body, "urn:caf\xe9");  // a Latin-1 byte, no UTF-8
  m.RemoteAddr = "203.0.113.9";
  m.BodySize = 999;  // not consulted
  auto id = store->Enqueue(ctx, m);
  ASSERT_TRUE(id) << id.error().Message();
  auto empty = store->Enqueue(ctx, relay::Message{});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_GT(*empty, *id);
  auto p = store->GetPending(ctx, 10);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), 2u);
  const relay::Message& got = (*p)[0];
  EXPECT_EQ(got.ID, *id);
  EXPECT_EQ(got.Body, body);
  EXPECT_EQ(got.BodySize, 256);
  EXPECT_EQ(got.ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(got.SOAPAction, "urn:caf\xe9");
  EXPECT_EQ(got.RemoteAddr, "203.0.113.9");
  EXPECT_EQ(got.Signature, "sha256=abc");
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.Attempts, 0);
  EXPECT_FALSE(got.LastAttempt);
  EXPECT_EQ(got.LastError, "");
  expectNow(got.CreatedAt, "created");
  EXPECT_TRUE(std::regex_match(q("SELECT created_at FROM queue WHERE id = " + std::to_string(*id)),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Counts both messages: before a first attempt the two columns are null, although the error
  // reads back as "".
  EXPECT_EQ(q("SELECT count(*) FROM queue WHERE last_attempt IS NULL AND last_error IS NULL"), "2");

  const relay::Message& none = (*p)[1];
  EXPECT_EQ(none.Body, "");
  EXPECT_EQ(none.BodySize, 0);
  EXPECT_EQ(none.ContentType, "");
  // Asked of the database itself, since a null could read back as an empty string and the checks
  // above would not notice.
  EXPECT_EQ(q("SELECT count(*) FROM queue WHERE body IS NULL OR content_type IS NULL OR soap_action IS NULL "
              "OR remote_addr IS NULL OR signature IS NULL"),
            "0");
  EXPECT_EQ(counter("received"), 2);
}

TEST_P(StoreContract, PendingMessagesComeInTheOrderTheyWereTakenWithinTheLimit) {
  EXPECT_TRUE(store->GetPending(ctx, 10).value().empty());
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(enqueue(label("m", i)));
    if (i > 0) {
      EXPECT_GT(ids[size_t(i)], ids[size_t(i) - 1]);
    }
  }
  auto p = store->GetPending(ctx, 3);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*p)[i].ID, ids[i]);
  ASSERT_TRUE(store->MarkSuccess(ctx, ids[0]));
  auto rest = store->GetPending(ctx, 10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 4u);
  // The delivered message no longer takes a place: the list now starts at the second one.
  EXPECT_EQ(rest->front().ID, ids[1]);
  EXPECT_EQ(rest->back().ID, ids[4]);
}

TEST_P(StoreContract, MarkFailedRecordsAttemptTimeAndText) {
  int64_t id = enqueue("x");
  ASSERT_TRUE(store->MarkFailed(ctx, id, base::Error("timeout")));
  auto p = store->GetPending(ctx, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].Attempts, 1);
  EXPECT_EQ((*p)[0].LastError, "timeout");
  EXPECT_EQ((*p)[0].Status, "pending");
  ASSERT_TRUE((*p)[0].LastAttempt);
  expectNow(*(*p)[0].LastAttempt, "last attempt");

  // A failure without a text still counts as an attempt, and it replaces the earlier "timeout" by
  // nothing instead of keeping it.
  ASSERT_TRUE(store->MarkFailed(ctx, id, std::nullopt));
  p = store->GetPending(ctx, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].Attempts, 2);
  EXPECT_EQ((*p)[0].LastError, "");
  EXPECT_EQ(counter("failed"), 2);
}

TEST_P(StoreContract, OutcomesCountEvenWhenTheRowIsGone) {
  // No row has this id. The counters record what happened at delivery and not which rows changed,
  // so a message removed by hand while under way is still counted.
  ASSERT_TRUE(store->MarkSuccess(ctx, 4242));
  ASSERT_TRUE(store->MarkFailed(ctx, 4242, base::Error("boom")));
  ASSERT_TRUE(store->DeleteMessage(ctx, 4242));
  EXPECT_EQ(counter("forwarded"), 1);
  EXPECT_EQ(counter("failed"), 1);
  EXPECT_EQ(counter("received"), 0);

  int64_t id = enqueue("a");
  ASSERT_TRUE(store->DeleteMessage(ctx, id));
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 0);
  EXPECT_EQ(counter("forwarded"), 1);  // a delete by hand is no forward
  int64_t id2 = enqueue("b");
  ASSERT_TRUE(store->MarkSuccess(ctx, id2));
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 0);
  EXPECT_EQ(counter("forwarded"), 2);
  EXPECT_EQ(counter("received"), 2);
}

TEST_P(StoreContract, StatsOfEmptyAndFilledQueue) {
  auto empty = store->GetStats(ctx);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Pending, 0);
  EXPECT_EQ(empty->QueueBytes, 0);
  EXPECT_EQ(empty->OldestAge, base::Duration(0));
  EXPECT_EQ(empty->Dead, 0);
  EXPECT_EQ(empty->TodayForwarded, 0);
  EXPECT_EQ(empty->TodayFailed, 0);

  int64_t a = enqueue(std::string(100, 'a'));
  int64_t b = enqueue(std::string(250, 'b'));
  enqueue("");
  // Set so that the expected values can be worked out: a is the oldest and leaves with its 100
  // bytes. What stays is b with 250 bytes and the empty message with 0, so Pending is 2,
  // QueueBytes 250 and the oldest age b's 90 seconds.
  db->Backdate(a, 300s);
  db->Backdate(b, 90s);
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("x")));
  // Ids without a row are enough to raise the forwarded counter, and they leave Pending and
  // QueueBytes alone.
  ASSERT_TRUE(store->MarkSuccess(ctx, 999));
  ASSERT_TRUE(store->MarkSuccess(ctx, 998));
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1).value(), 1);  // a
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Pending, 2);
  EXPECT_EQ(s->QueueBytes, 250);
  EXPECT_GE(s->OldestAge, 90s - db->Slack());
  EXPECT_LE(s->OldestAge, 90s + db->Slack());
  EXPECT_EQ(s->Dead, 1);
  EXPECT_EQ(s->TodayForwarded, 2);
  EXPECT_EQ(s->TodayFailed, 1);
  auto ready = store->CheckReady(ctx);
  ASSERT_TRUE(ready.Reachable) << ready.Reachable.error().Message();
  EXPECT_EQ(ready.Pending.value_or(-1), 2);
}

TEST_P(StoreContract, OldestAgeIsTheSameInEveryZone) {
  db->Backdate(enqueue("x"), 90s);
  // In POSIX zone strings the sign is reversed: JST-9 is nine hours ahead of UTC and EST5 five
  // hours behind. The last one adds a half-hour offset and summer time. Rows hold UTC, so reading
  // them as local time would shift the age by hours.
  for (const char* zone : {"UTC0", "JST-9", "EST5", "ACST-9:30ACDT,M10.1.0,M4.1.0/3"}) {
    ScopedTZ tz(zone);
    auto s = store->GetStats(ctx);
    ASSERT_TRUE(s);
    EXPECT_GE(s->OldestAge, 90s - db->Slack()) << zone;
    EXPECT_LE(s->OldestAge, 90s + db->Slack()) << zone;
  }
}

// The day's counters go under the relay's local date of the moment of the update, whatever UTC's
// date is then; today's are those of the local date now.
TEST_P(StoreContract, CountersGoUnderTheLocalDateOfTheMoment) {
  struct Case {
    const char* tz;
    base::SystemTime now;
    const char* dateKey;
  };
  // The same instant can fall on two dates: 23:59:59 UTC on 1 March is 08:59:59 on 2 March at
  // JST-9 and 18:59:59 on 1 March at EST5.
  const Case cases[] = {
      {"UTC0", utc(2025, 3, 1, 23, 59, 59), "2025-03-01"},
      {"JST-9", utc(2025, 3, 1, 23, 59, 59), "2025-03-02"},
      {"EST5", utc(2025, 3, 1, 23, 59, 59), "2025-03-01"},
      // Just after local midnight ahead of UTC: a new local day, still the old UTC date.
      {"JST-9", utc(2025, 3, 1, 15, 0, 30), "2025-03-02"},
      {"JST-9", utc(2025, 3, 1, 14, 59, 59), "2025-03-01"},
      // Just before local midnight behind UTC: the old local day, already the new UTC date.
      {"EST5", utc(2025, 3, 2, 4, 59, 59), "2025-03-01"},
      {"EST5", utc(2025, 3, 2, 5, 0, 0), "2025-03-02"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 7, 2, 3, 59, 59), "2025-07-01"},
  };
  // What the test expects so far, by date. All cases run on one store and several share a date, so
  // counts add up: 2025-03-01 has received 4 messages by the end and 2025-03-02 has 3.
  std::map<std::string, int64_t> received, forwarded;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.dateKey);
    ScopedTZ tz(c.tz);
    clock.Set(c.now);
    int64_t id = enqueue("x");
    ++received[c.dateKey];
    // Looks at every date seen so far and not just this case's, so that a message counted under a
    // neighbouring date shows up.
    for (const auto& [date, n] : received) EXPECT_EQ(counter("received", date), n) << date;
    // A new day's row starts with nothing else counted.
    EXPECT_EQ(counter("forwarded", c.dateKey), forwarded[c.dateKey]);
    EXPECT_EQ(counter("failed", c.dateKey) + counter("dead_lettered", c.dateKey), 0);
    EXPECT_EQ(store->GetStats(ctx).value().TodayForwarded, forwarded[c.dateKey]);
    ASSERT_TRUE(store->MarkSuccess(ctx, id));
    ++forwarded[c.dateKey];
    EXPECT_EQ(counter("forwarded", c.dateKey), forwarded[c.dateKey]);
    EXPECT_EQ(store->GetStats(ctx).value().TodayForwarded, forwarded[c.dateKey]);
    // Today's figures are the local date's of the moment they are read.
    clock.Advance(90s);
    // In the first case 23:59:59 plus 90 s is 00:01:29 on 2 March, a date with nothing forwarded
    // yet, for which the map's operator[] supplies 0. The store must return to 0 there without any
    // write in between.
    EXPECT_EQ(store->GetStats(ctx).value().TodayForwarded, forwarded[base::FormatLocalDate(clock.Now())]);
  }
}

// --- dead letters -------------------------------------------------------------------------------------

TEST_P(StoreContract, MoveAgedTakesOnlyOlderMessagesInEveryZone) {
  for (const char* zone : {"UTC0", "JST-9", "EST5"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    empty();
    clock.Set(utc(2025, 3, 1, 23, 30, 0));
    const std::string date = base::FormatLocalDate(clock.Now());
    // Read after empty(), whose own moves are counted too. UTC0 and EST5 both see 1 March at this
    // instant, so the third round continues the first one's count.
    const int64_t before = counter("dead_lettered", date);
    int64_t old = enqueue("old");
    ASSERT_TRUE(store->MarkFailed(ctx, old, base::Error("refused")));
    int64_t young = enqueue("young");
    // One minute to either side of the one-hour limit below, well beyond Slack, so the seconds the
    // test takes cannot change which message moves.
    db->Backdate(old, 61min);
    db->Backdate(young, 59min);
    // Read before the move, as the row is gone afterwards; the dead letter must carry this very
    // time and not that of the move.
    auto created = store->GetMessage(ctx, old).value().value().CreatedAt;
    std::vector<relay::MovedMessage> moved;
    auto n = store->MoveAgedToDead(ctx, 1h, &moved);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(pendingBodies(), std::vector<std::string>{"young"});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].QueueID, old);
    auto d = store->GetDeadLetter(ctx, moved[0].DeadLetterID).value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->OriginalID, old);
    EXPECT_EQ(d->CreatedAt, created);
    expectNow(d->MovedAt, "moved");
    EXPECT_EQ(d->Body, "old");
    EXPECT_EQ(d->BodySize, 3);
    EXPECT_EQ(d->Attempts, 1);
    EXPECT_EQ(d->LastError, "refused");
    EXPECT_EQ(d->Reason, "max_age");
    EXPECT_EQ(d->ContentType, "text/xml; charset=utf-8");
    EXPECT_EQ(d->SOAPAction, "urn:test");
    EXPECT_EQ(d->RemoteAddr, "192.0.2.7");
    EXPECT_EQ(counter("dead_lettered", date), before + 1);
  }
}

TEST_P(StoreContract, MoveAgedBounds) {
  int64_t a = enqueue("a");
  // Nothing old enough: nothing moves, and no counter changes.
  q("DELETE FROM daily_stats");
  EXPECT_EQ(store->MoveAgedToDead(ctx, 1h).value(), 0);
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 1);
  EXPECT_EQ(counter("dead_lettered"), 0);
  // Zero takes what was queued before the current second; the longest age nothing, the
  // shortest and any negative one everything.
  db->Backdate(a, 5s);
  // Five seconds back is needed here: a message queued in the current second is not older than an
  // age of zero. The next ones need no Backdate, since an age of -1h puts the limit an hour ahead
  // of now.
  EXPECT_EQ(store->MoveAgedToDead(ctx, 0s).value(), 1);
  enqueue("b");
  EXPECT_EQ(store->MoveAgedToDead(ctx, base::Duration::max()).value(), 0);
  EXPECT_EQ(store->MoveAgedToDead(ctx, -1h).value(), 1);
  enqueue("c");
  EXPECT_EQ(store->MoveAgedToDead(ctx, base::Duration::min()).value(), 1);
  // a, b and c, one from each call that moved something; the calls that returned 0 added nothing.
  EXPECT_EQ(counter("dead_lettered"), 3);
}

TEST_P(StoreContract, MoveOldestTakesTheShortestOldestRunThatFreesEnough) {
  struct Case {
    int64_t toFree;
    int64_t moved;
    std::vector<std::string> left;
  };
  // The messages have 100, 200 and 300 bytes, oldest first. To free 150, a alone is too little and
  // a with bb gives 300, so two move. Exactly 100 is met by a, 301 is one more than the first two
  // give, 10000 exceeds the whole queue and takes it all, and zero or less takes nothing.
  const Case cases[] = {
      {150, 2, {"ccc"}}, {100, 1, {"bb", "ccc"}},    {301, 3, {}},
      {10000, 3, {}},    {0, 0, {"a", "bb", "ccc"}}, {-5, 0, {"a", "bb", "ccc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toFree);
    empty();
    const int64_t before = counter("dead_lettered");
    std::map<std::string, int64_t> ids;
    for (auto [name, size] : {std::pair{"a", 100}, {"bb", 200}, {"ccc", 300}}) {
      relay::Message m = msg(std::string(size_t(size), name[0]));
      // The bodies are long runs of one letter, so the name travels in this field and identifies
      // the message in the lists below.
      m.SOAPAction = name;
      ids[name] = store->Enqueue(ctx, m).value();
    }
    std::vector<relay::MovedMessage> moved;
    auto n = store->MoveOldestToDead(ctx, c.toFree, &moved);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.moved);
    std::vector<std::string> left;
    auto pending = store->GetPending(ctx, 10).value();
    for (const auto& m : pending) left.push_back(m.SOAPAction);
    EXPECT_EQ(left, c.left);
    // empty() cleared the dead letters of the case before, so this counts the present case's moves
    // alone.
    EXPECT_EQ(qi("SELECT count(*) FROM dead_letters WHERE reason = 'max_bytes'"), c.moved);
    ASSERT_EQ(int64_t(moved.size()), c.moved);
    if (c.moved) {
      EXPECT_EQ(moved[0].QueueID, ids["a"]);
      EXPECT_EQ(store->GetDeadLetter(ctx, moved[0].DeadLetterID).value().value().SOAPAction, "a");
    }
    EXPECT_EQ(counter("dead_lettered"), before + c.moved);
  }
}

TEST_P(StoreContract, DeadLettersNewestMoveFirst) {
  EXPECT_TRUE(store->GetDeadLetters(ctx, 10).value().empty());
  int64_t a = enqueue("a");
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("503")));
  int64_t b = enqueue("b");
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1).value(), 1);  // a
  ASSERT_EQ(store->MoveAgedToDead(ctx, -1h).value(), 1);  // b
  // a was moved at 14:00, b a minute later, as the rows say.
  q("UPDATE dead_letters SET moved_at = '2025-03-01 14:00:00' WHERE original_id = " + std::to_string(a));
  // The two moves above can fall in the same second, where their times would not tell them apart.
  // With a minute between them the order by time of the move is plain.
  q("UPDATE dead_letters SET moved_at = '2025-03-01 14:01:00' WHERE original_id = " + std::to_string(b));
  auto dl = store->GetDeadLetters(ctx, 10);
  ASSERT_TRUE(dl) << dl.error().Message();
  ASSERT_EQ(dl->size(), 2u);
  EXPECT_EQ((*dl)[0].Body, "b");
  EXPECT_EQ((*dl)[1].Body, "a");
  const relay::DeadLetter& d = (*dl)[1];
  EXPECT_EQ(d.OriginalID, a);
  EXPECT_EQ(d.MovedAt, utc(2025, 3, 1, 14, 0, 0));
  EXPECT_EQ(d.ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(d.SOAPAction, "urn:test");
  EXPECT_EQ(d.RemoteAddr, "192.0.2.7");
  EXPECT_EQ(d.Attempts, 1);
  EXPECT_EQ(d.LastError, "503");
  EXPECT_EQ(store->GetDeadLetters(ctx, 1).value().size(), 1u);

  // A dead letter written by an outside hand with no original id or error reads as 0 and "".
  q("UPDATE dead_letters SET original_id = NULL, last_error = NULL");
  dl = store->GetDeadLetters(ctx, 10);
  ASSERT_TRUE(dl) << dl.error().Message();
  // The update covered both rows, so it does not matter which of them comes first.
  EXPECT_EQ((*dl)[0].OriginalID, 0);
  EXPECT_EQ((*dl)[0].LastError, "");
}

TEST_P(StoreContract, ReplayMakesAFreshPendingMessageWithTheOldCreationTime) {
  int64_t a = enqueue("a");
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("nope")));
  db->Backdate(a, 2h);
  auto created = store->GetMessage(ctx, a).value().value().CreatedAt;
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h).value(), 1);
  // Queued before the replay to show that the replayed message gets a new id behind it, even
  // though its creation time is two hours older.
  int64_t later = enqueue("later");
  int64_t dead = store->GetDeadLetters(ctx, 1).value().at(0).ID;
  auto id = store->ReplayDeadLetter(ctx, dead);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, later);
  auto m = store->GetMessage(ctx, *id).value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "a");
  EXPECT_EQ(m->CreatedAt, created);
  // The original carried a signature, but a replayed message has none; everything the first
  // delivery attempts left behind is cleared as well.
  EXPECT_EQ(m->Signature, "");
  EXPECT_EQ(m->Status, "pending");
  EXPECT_EQ(m->Attempts, 0);
  EXPECT_FALSE(m->LastAttempt);
  EXPECT_EQ(m->LastError, "");
  EXPECT_EQ(m->BodySize, 1);
  EXPECT_EQ(m->ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(m->RemoteAddr, "192.0.2.7");
  EXPECT_TRUE(store->GetDeadLetters(ctx, 10).value().empty());
  // The replayed message and "later": the error is stored as null again, like in a message that
  // was never tried.
  EXPECT_EQ(q("SELECT count(*) FROM queue WHERE last_error IS NULL"), "2");

  // Unknown ids change nothing and are no error.
  EXPECT_EQ(store->ReplayDeadLetter(ctx, 4242).value(), 0);
  ASSERT_TRUE(store->DeleteDeadLetter(ctx, 4242));
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 2);
  EXPECT_EQ(counter("received"), 2);  // a replay is not received again
}

TEST_P(StoreContract, ReplayAllPurgeAndDelete) {
  EXPECT_EQ(store->ReplayAllDeadLetters(ctx).value(), 0);
  EXPECT_EQ(store->PurgeDeadLetters(ctx).value(), 0);
  for (auto b : {"a", "b", "c", "d"}) enqueue(b);
  // The four bodies have one byte each, 4 in all, so asking for 100 takes every one of them.
  ASSERT_EQ(store->MoveOldestToDead(ctx, 100).value(), 4);
  EXPECT_EQ(store->ReplayAllDeadLetters(ctx).value(), 4);
  EXPECT_TRUE(store->GetDeadLetters(ctx, 10).value().empty());
  EXPECT_EQ(store->GetPending(ctx, 10).value().size(), 4u);

  ASSERT_EQ(store->MoveOldestToDead(ctx, 100).value(), 4);
  int64_t one = store->GetDeadLetters(ctx, 1).value().at(0).ID;
  ASSERT_TRUE(store->DeleteDeadLetter(ctx, one));
  EXPECT_EQ(store->PurgeDeadLetters(ctx).value(), 3);
  EXPECT_EQ(store->PurgeDeadLetters(ctx).value(), 0);
  EXPECT_EQ(store->GetStats(ctx).value().Dead, 0);
  // Two moves of four messages. Replays, deletes and purges take nothing back from the counter.
  EXPECT_EQ(counter("dead_lettered"), 8);
  EXPECT_EQ(counter("received"), 4);
}

// A failure inside a move undoes the whole move: nothing ends up in both tables or in neither,
// and nothing is counted.
TEST_P(StoreContract, AFailedMoveLeavesBothTablesAsTheyWere) {
  struct Case {
    const char* table;
    const char* op;
  };
  // The two cases break a move at either half: while the dead letter is written, and while the
  // queue row is removed. Each would leave its own trace, a lost or a doubled message, if the
  // halves were not undone together.
  for (const Case& c : {Case{"dead_letters", "INSERT"}, Case{"queue", "DELETE"}}) {
    SCOPED_TRACE(std::string(c.op) + " " + c.table);
    // A database of its own for each case, as the refusal stays.
    store->Close();
    db->Drop();
    db->Create();
    // Replaces the store closed above and clears the closed flag, so that TearDown compares the
    // totals of this new one.
    open();
    int64_t a = enqueue("a");
    enqueue("b");
    // The refusals act on rows, so there must be a message old enough to move; with none, the call
    // would succeed with 0.
    db->Backdate(a, 2h);
    db->Refuse(c.table, c.op);
    auto n = store->MoveAgedToDead(ctx, 1h);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Message().ends_with(": " + db->Refusal())) << n.error().Message();
    auto m = store->MoveOldestToDead(ctx, 1);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().ends_with(db->Refusal())) << m.error().Message();
    auto one = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().Message().ends_with(db->Refusal())) << one.error().Message();
    EXPECT_EQ(qi("SELECT count(*) FROM queue"), 2);
    EXPECT_EQ(qi("SELECT count(*) FROM dead_letters"), 0);
    EXPECT_EQ(counter("dead_lettered"), 0);
    // The totals that the store reports must not have moved ahead of the undone changes either.
    auto s = store->GetStats(ctx).value();
    EXPECT_EQ(s.Pending, 2);
    EXPECT_EQ(s.Dead, 0);
  }
}

// A failed replay leaves the dead letters where they were.
TEST_P(StoreContract, AFailedReplayLeavesBothTablesAsTheyWere) {
  for (auto b : {"a", "b"}) enqueue(b);
  ASSERT_EQ(store->MoveAgedToDead(ctx, -1h).value(), 2);
  int64_t dead = store->GetDeadLetters(ctx, 1).value().at(0).ID;
  db->Refuse("dead_letters", "DELETE");
  EXPECT_FALSE(store->ReplayDeadLetter(ctx, dead));
  EXPECT_FALSE(store->ReplayAllDeadLetters(ctx));
  // An empty filter matches every dead letter, so all three ways of replaying meet the refused
  // delete. An empty queue afterwards shows that no copy was left behind.
  EXPECT_FALSE(store->ReplayDeadLetters(ctx, {}));
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 0);
  EXPECT_EQ(qi("SELECT count(*) FROM dead_letters"), 2);
}

// The day's counters are best-effort: when their update fails, the operation still stands.
TEST_P(StoreContract, AFailingCounterUpdateFailsNothing) {
  // Both events are refused, so the day's row can neither be created nor raised, however the store
  // goes about it.
  db->Refuse("daily_stats", "INSERT OR UPDATE");
  int64_t id = enqueue("a");
  EXPECT_GT(id, 0);
  EXPECT_TRUE(store->MarkFailed(ctx, id, base::Error("x")));
  EXPECT_EQ(q("SELECT attempts FROM queue"), "1");
  // Shows that the refusal took effect; otherwise the successes around it would prove nothing.
  EXPECT_EQ(qi("SELECT count(*) FROM daily_stats"), 0);
  auto moved = store->MoveAgedToDead(ctx, -1s);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(qi("SELECT count(*) FROM dead_letters"), 1);
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 0);
}

// Every message ends up in exactly one of the two tables, however moves and replays interleave
// with each other and with enqueues.
TEST_P(StoreContract, MovesReplaysAndEnqueuesAccountForEveryMessage) {
  constexpr int kWriters = 4, kPerWriter = 150;
  // Tells the background threads how long to go on; each writer lowers it once, after its last
  // enqueue.
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int64_t> moved{0}, replayed{0};
  std::vector<std::string> errors;
  std::mutex errMu;
  // Called from all the threads. Errors are collected under the lock and judged after the joins.
  auto fail = [&](const base::Error& e) {
    std::lock_guard lk(errMu);
    errors.push_back(e.Message());
  };
  // "m-<writer>-<i>"; written out because GCC 12 warns falsely about concatenations.
  auto bodyOf = [](int w, int i) {
    std::string b = "m-";
    b += std::to_string(w);
    b += '-';
    b += std::to_string(i);
    return b;
  };
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto id = store->Enqueue(ctx, msg(bodyOf(w, i)));
        if (!id) fail(id.error());
      }
      --writersLeft;
    });
  }
  // Each background actor runs at least a few rounds, and on until the writers are done.
  auto actor = [&](auto step) {
    return std::thread([&, step] {
      // Goes on while either condition holds: a thread that starts after the writers have ended
      // still does five rounds, and one that starts early keeps going until the last writer is
      // done.
      for (int round = 0; round < 5 || writersLeft > 0; ++round) step();
    });
  };
  ts.push_back(actor([&] {
    auto n = store->MoveAgedToDead(ctx, -1s);  // everything pending is "old"
    n ? (void)(moved += *n) : fail(n.error());
  }));
  ts.push_back(actor([&] {
    auto n = store->MoveOldestToDead(ctx, 40);
    n ? (void)(moved += *n) : fail(n.error());
  }));
  ts.push_back(actor([&] {
    auto n = store->ReplayAllDeadLetters(ctx);
    n ? (void)(replayed += *n) : fail(n.error());
  }));
  ts.push_back(actor([&] {
    relay::ReplayFilter f;
    // Only the dead letters of MoveOldestToDead, so this replay competes with the one that takes
    // everything for the same rows.
    f.Reason = "max_bytes";
    auto n = store->ReplayDeadLetters(ctx, f);
    n ? (void)(replayed += *n) : fail(n.error());
  }));
  ts.push_back(actor([&] {
    auto dl = store->GetDeadLetters(ctx, 7);
    if (!dl) return fail(dl.error());
    for (const auto& d : *dl) {
      // Another thread may have replayed the dead letter since it was listed. That gives id 0 and
      // no error, so only true failures are recorded; the same goes for the moves of single
      // messages below.
      if (auto s = store->ReplayDeadLetter(ctx, d.ID); !s) fail(s.error());
    }
  }));
  ts.push_back(actor([&] {
    auto p = store->GetPending(ctx, 3);
    if (!p) return fail(p.error());
    for (const auto& m : *p) {
      if (auto s = store->MoveMessageToDead(ctx, m.ID, "manual", std::nullopt); !s) fail(s.error());
    }
  }));
  for (auto& t : ts) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Without at least one move and one replay the threads never interfered, and the account below
  // would say nothing about them.
  EXPECT_GT(moved.load(), 0);
  EXPECT_GT(replayed.load(), 0);

  // A multiset, so that a doubled body counts twice. The 4 x 150 = 600 messages stay well under
  // the limit of 10000 in the two lists, and the comparison with the bodies sent finds any that is
  // lost, doubled or altered.
  std::multiset<std::string> all;
  auto pending = store->GetPending(ctx, 10000).value();
  auto dead = store->GetDeadLetters(ctx, 10000).value();
  for (const auto& m : pending) all.insert(m.Body);
  for (const auto& d : dead) all.insert(d.Body);
  std::multiset<std::string> want;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i) want.insert(bodyOf(w, i));
  EXPECT_EQ(all.size(), want.size());
  EXPECT_TRUE(all == want) << "messages lost or doubled";
}

// --- contexts, a lock held elsewhere, Close -----------------------------------------------------------

TEST_P(StoreContract, AnEndedContextFailsEveryOperationWithItsError) {
  int64_t id = enqueue("x");
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "canceled");
    // A timeout of -1s has run out when it is made, so no case has to wait for it. Cancel gives
    // the other kind of end.
    base::Context ended = deadline ? base::Context::WithTimeout(ctx, -1s) : base::Context::WithCancel(ctx);
    if (!deadline) ended.Cancel();
    std::vector<std::pair<std::string, base::Status>> results;
    // Turns results of different types into a Status, dropping the value and keeping the error, so
    // that they fit in one list.
    auto st = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
    results.push_back({"Enqueue", st(store->Enqueue(ended, msg("y")))});
    results.push_back({"GetPending", st(store->GetPending(ended, 1))});
    results.push_back({"GetStats", st(store->GetStats(ended))});
    results.push_back({"GetDeadLetters", st(store->GetDeadLetters(ended, 1))});
    results.push_back({"MarkSuccess", store->MarkSuccess(ended, id)});
    results.push_back({"MarkFailed", store->MarkFailed(ended, id, std::nullopt)});
    results.push_back({"DeleteMessage", store->DeleteMessage(ended, id)});
    results.push_back({"MoveAgedToDead", st(store->MoveAgedToDead(ended, -1h))});
    results.push_back({"MoveOldestToDead", st(store->MoveOldestToDead(ended, 10))});
    results.push_back({"ReplayDeadLetter", st(store->ReplayDeadLetter(ended, 1))});
    results.push_back({"ReplayDeadLetters", st(store->ReplayDeadLetters(ended, {}))});
    results.push_back({"MoveMessageToDead", st(store->MoveMessageToDead(ended, id, "manual", std::nullopt))});
    results.push_back({"GetMessage", st(store->GetMessage(ended, id))});
    results.push_back({"GetDeadLetter", st(store->GetDeadLetter(ended, 1))});
    results.push_back({"GetPendingAfter", st(store->GetPendingAfter(ended, 0, 1))});
    results.push_back({"GetDeadLettersAfter", st(store->GetDeadLettersAfter(ended, 0, 1))});
    results.push_back({"SetDeliveryPaused", st(store->SetDeliveryPaused(ended, true))});
    results.push_back({"ReplayAllDeadLetters", st(store->ReplayAllDeadLetters(ended))});
    results.push_back({"DeleteDeadLetter", store->DeleteDeadLetter(ended, 1)});
    results.push_back({"PurgeDeadLetters", st(store->PurgeDeadLetters(ended))});
    results.push_back({"Ping", store->Ping(ended)});
    results.push_back({"CheckReady", store->CheckReady(ended).Reachable});
    for (auto& [name, r] : results) {
      ASSERT_FALSE(r) << name;
      EXPECT_TRUE(deadline ? r.error().IsDeadlineExceeded() : r.error().IsCanceled())
          << name << ": " << r.error().Message();
    }
    // This check takes the first entry and the one after the loop the last, so Enqueue must stay
    // at the front of the list and CheckReady at the end. The first adds its own words to the
    // error; readiness passes it on bare.
    EXPECT_EQ(results[0].second.error().Message(),
              deadline ? "failed to enqueue message: context deadline exceeded"
                       : "failed to enqueue message: context canceled");
    EXPECT_EQ(results.back().second.error().Message(),
              deadline ? "context deadline exceeded" : "context canceled");
    // Plain bools without a lock will do, because the callbacks must run inside the calls below,
    // on this thread.
    bool called = false, markCalled = false;
    store->EnqueueAsync(ended, msg("z"), [&](base::Result<int64_t> r) {
      called = true;
      EXPECT_FALSE(r);
    });
    store->MarkSuccessAsync(ended, id, [&](base::Status st) {
      markCalled = true;
      EXPECT_FALSE(st);
    });
    EXPECT_TRUE(called);  // told at once, on this thread
    EXPECT_TRUE(markCalled);
  }
  // The ids used above belong to a real message, so any operation that went ahead in spite of its
  // context would have left a trace in the row, the pause or the counters.
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 1);
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(counter("forwarded") + counter("failed"), 0);
}

// Another client holds the queue's write lock: a write waits until its context ends; EnqueueAsync
// and MarkSuccessAsync return at once all the same, since their callers must not wait; reads,
// readiness included, answer meanwhile from the last commit; once the lock goes, the waiting
// writes are committed.
TEST_P(StoreContract, WritesHeldUpElsewhereWaitForNoCallerAndHoldUpNoRead) {
  int64_t first = enqueue("first");
  db->Hold();
  auto started = std::chrono::steady_clock::now();
  // Its context ends after 300 ms while the lock is still held. The bound of 3 s below leaves room
  // for a slow machine but not for a wait until the lock goes.
  auto quick = store->Enqueue(base::Context::WithTimeout(ctx, 300ms), msg("quick"));
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().Message(), "failed to enqueue message: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Written by the writer thread and read only after its join, which is why it needs no lock.
  base::Result<int64_t> waited = 0;
  std::thread writer([&] { waited = store->Enqueue(ctx, msg("waited")); });
  // Makes sure that a write really is stuck before the asynchronous calls are made; otherwise they
  // might be timed against an idle writer.
  ASSERT_TRUE(db->AwaitBlockedWrites(*store, 1));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<int64_t>> async;
  // Bounded, so that a call that blocks fails the test instead of hanging it.
  base::Context asyncCtx = base::Context::WithTimeout(ctx, 10s);
  auto asyncStarted = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    store->EnqueueAsync(asyncCtx, msg(label("async", i)), [&](base::Result<int64_t> r) {
      std::lock_guard lk(mu);
      async.push_back(std::move(r));
      cv.notify_all();
    });
  }
  std::optional<base::Status> marked;
  store->MarkSuccessAsync(asyncCtx, first, [&](base::Status st) {
    std::lock_guard lk(mu);
    marked = std::move(st);
    cv.notify_all();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - asyncStarted, 500ms);

  // A bound on the reads, so that one which waits for the lock fails with its deadline instead of
  // hanging the test.
  base::Context bounded = base::Context::WithTimeout(ctx, 1s);
  auto stats = store->GetStats(bounded);
  ASSERT_TRUE(stats) << stats.error().Message();
  // Only "first" is committed. Its MarkSuccess is waiting as well, so it still counts as pending.
  EXPECT_EQ(stats->Pending, 1);
  auto pending = store->GetPending(bounded, 10);
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, first);
  EXPECT_TRUE(store->GetDeadLetters(bounded, 10));
  EXPECT_TRUE(store->GetMessage(bounded, first).value());
  auto ready = store->CheckReady(bounded);
  ASSERT_TRUE(ready.Reachable) << ready.Reachable.error().Message();
  EXPECT_EQ(ready.Pending.value_or(-1), 1);
  {
    // Nothing can be committed while the lock is held, so no callback may have reported a success
    // yet, nor a failure.
    std::lock_guard lk(mu);
    EXPECT_TRUE(async.empty());
    EXPECT_FALSE(marked);
  }

  db->Release();
  writer.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  std::unique_lock lk(mu);
  // The callbacks write to variables of this test, so it waits for all four of them before it
  // reads on.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return async.size() == 3 && marked; }));
  for (auto& r : async) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*marked) << marked->error().Message();
  lk.unlock();
  // They were all waiting at once, none answered before another was sent: any order is theirs
  // (on PostgreSQL two writer connections may commit them either way round).
  auto bodies = pendingBodies();
  std::sort(bodies.begin(), bodies.end());
  // "first" is gone, delivered by the waiting MarkSuccessAsync, and "quick" must not appear: its
  // caller was told that it failed, so it may not be committed afterwards.
  EXPECT_EQ(bodies, (std::vector<std::string>{"async0", "async1", "async2", "waited"}));
  EXPECT_EQ(counter("forwarded"), 1);
}

TEST_P(StoreContract, ReadinessCountsThePendingMessages) {
  enqueue("a");
  enqueue("b");
  relay::Readiness r = store->CheckReady(ctx);
  ASSERT_TRUE(r.Reachable) << r.Reachable.error().Message();
  ASSERT_TRUE(r.Pending) << r.Pending.error().Message();
  EXPECT_EQ(*r.Pending, 2);
  close();
  // The bare text, without the words that other operations put in front of it.
  EXPECT_EQ(store->CheckReady(ctx).Reachable.error().Message(), "database is closed");
}

TEST_P(StoreContract, OperationsAfterCloseFail) {
  EXPECT_TRUE(store->Ping(ctx));
  enqueue("kept");
  close();
  // Called on the store directly, since TearDown will close it once more anyway and must be able
  // to.
  EXPECT_TRUE(store->Close());  // a second Close does nothing
  EXPECT_EQ(store->Ping(ctx).error().Message(), "database is closed");
  EXPECT_EQ(store->Enqueue(ctx, msg("a")).error().Message(), "failed to enqueue message: database is closed");
  EXPECT_EQ(store->GetPending(ctx, 1).error().Message(),
            "failed to get pending messages: database is closed");
  EXPECT_FALSE(store->MarkSuccess(ctx, 1));
  EXPECT_FALSE(store->GetStats(ctx));
  EXPECT_FALSE(store->MoveAgedToDead(ctx, -1h));
  // The database is whole and can be opened again.
  open();
  EXPECT_TRUE(store->Ping(ctx));
  EXPECT_EQ(pendingBodies(), std::vector<std::string>{"kept"});
}

// The outcomes of asynchronous enqueues, awaited with a bound.
struct AsyncResults {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<int64_t>> results;

  // The callback keeps a pointer to this object, which must therefore outlive every call it is
  // passed to.
  relay::Store::EnqueueDone collect() {
    return [this](base::Result<int64_t> r) {
      std::lock_guard lk(mu);
      results.push_back(std::move(r));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    // Counts all results since the object was made, not those since the last wait: a test that has
    // waited for one asks for 2 next time.
    return cv.wait_for(lk, 10s, [&] { return results.size() >= n; });
  }
};

// Each callback runs once the row is committed: another client sees it already.
TEST_P(StoreContract, AsyncEnqueuesAreCommittedWhenCalledBack) {
  constexpr int kAsync = 50;
  std::atomic<int> invisible{0};
  AsyncResults got;
  for (int i = 0; i < kAsync; ++i) {
    store->EnqueueAsync(ctx, msg("async"), [&, done = got.collect()](base::Result<int64_t> r) mutable {
      // Looks from outside first and reports to done after, so that once all results are in,
      // invisible is final and can be read.
      if (r && qi("SELECT count(*) FROM queue WHERE id = " + std::to_string(r.value_or(0))) != 1) ++invisible;
      done(std::move(r));
    });
  }
  ASSERT_TRUE(got.waitFor(kAsync));
  std::set<int64_t> ids;
  for (auto& r : got.results) {
    ASSERT_TRUE(r) << r.error().Message();
    ids.insert(*r);
  }
  // Fifty different ids: no two callbacks were given the same row.
  EXPECT_EQ(ids.size(), size_t(kAsync));
  EXPECT_EQ(invisible.load(), 0);
  EXPECT_EQ(counter("received"), kAsync);
}

TEST_P(StoreContract, AsyncEnqueueFailsLikeEnqueue) {
  AsyncResults got;
  auto canceled = base::Context::WithCancel(ctx);
  canceled.Cancel();
  store->EnqueueAsync(canceled, msg("late"), got.collect());
  ASSERT_TRUE(got.waitFor(1));
  ASSERT_FALSE(got.results[0]);
  EXPECT_EQ(got.results[0].error().Message(), "failed to enqueue message: context canceled");

  close();
  store->EnqueueAsync(ctx, msg("closed"), got.collect());
  ASSERT_TRUE(got.waitFor(2));
  ASSERT_FALSE(got.results[1]);
  EXPECT_EQ(got.results[1].error().Message(), "failed to enqueue message: database is closed");
  // Asked by the backend's own connection, which works although the store is closed.
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 0);
}

// Close lets the group in progress finish and fails the rest; every callback runs before Close
// returns, and every success is a row.
TEST_P(StoreContract, CloseAnswersEveryAsyncEnqueue) {
  constexpr int kAsync = 500;
  AsyncResults got;
  // Far more than can be committed before the close that follows at once, as a rule, so that some
  // are still waiting then. The test holds however many make it.
  for (int i = 0; i < kAsync; ++i) store->EnqueueAsync(ctx, msg("x"), got.collect());
  close();
  {
    std::lock_guard lk(got.mu);
    // Deliberately without a wait: if Close returned before the last callback, the number would
    // fall short here.
    ASSERT_EQ(got.results.size(), size_t(kAsync));
  }
  int ok = 0;
  for (auto& r : got.results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().Message(), "failed to enqueue message: database is closed");
    }
  }
  // Equality works both ways: every reported success has its row, and no message reported as
  // failed was stored after all.
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), ok);
}

// Close while writers keep coming: each call either reports its id, and the row is there, or
// fails with the closed error.
TEST_P(StoreContract, CloseUnderLoadLosesNothingReported) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int64_t> reported;
  std::vector<std::string> otherErrors;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      while (!stop) {
        auto id = store->Enqueue(ctx, msg("x"));
        // Taken after Enqueue has returned, so that the eight threads enqueue at the same time and
        // share the lock just for the lists.
        std::lock_guard lk(mu);
        if (id) {
          reported.push_back(*id);
        } else if (id.error().Message() == "failed to enqueue message: database is closed") {
          return;
        } else {
          otherErrors.push_back(id.error().Message());
        }
      }
    });
  }
  // Waits up to about 5 seconds for 50 reported ids, so that the close meets writers in full run
  // and there is something to check afterwards.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lk(mu);
      if (reported.size() >= 50) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  close();
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_TRUE(otherErrors.empty()) << otherErrors.front();
  std::string list;
  for (int64_t id : reported) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  // An empty list would make the query below invalid SQL and the test empty of meaning.
  ASSERT_FALSE(list.empty());
  // The equal total shows that no stored row went unreported; the second count shows that each
  // reported id is there.
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), int64_t(reported.size()));
  EXPECT_EQ(qi("SELECT count(*) FROM queue WHERE id IN (" + list + ")"), int64_t(reported.size()));
}

// --- the operator's operations ------------------------------------------------------------------------

TEST_P(StoreContract, ThePauseOutlivesAReopenAndTellsWhetherItChangedAnything) {
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), false);  // never paused: no change
  EXPECT_EQ(store->SetDeliveryPaused(ctx, true).value(), true);
  EXPECT_TRUE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, true).value(), false);
  close();
  open();
  EXPECT_TRUE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), true);
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(store->SetDeliveryPaused(ctx, false).value(), false);
  // The resume must outlive a reopen just as the pause did, so the store is opened a third time.
  close();
  open();
  EXPECT_FALSE(store->DeliveryPaused());
}

TEST_P(StoreContract, OneMessageAndOneDeadLetterWithEveryField) {
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // "bin". Its last byte is not valid UTF-8.
  int64_t a = enqueue(std::string("bin\0ary\xff", 8));
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("target returned 503: busy")));
  auto m = store->GetMessage(ctx, a);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->ID, a);
  EXPECT_EQ((*m)->Body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ((*m)->BodySize, 8);
  EXPECT_EQ((*m)->Signature, "sha256=abc");
  EXPECT_EQ((*m)->Attempts, 1);
  ASSERT_TRUE((*m)->LastAttempt);
  expectNow(*(*m)->LastAttempt, "last attempt");
  EXPECT_EQ((*m)->LastError, "target returned 503: busy");
  // An id without a row is no error: the call succeeds with an empty optional.
  EXPECT_FALSE(store->GetMessage(ctx, a + 1000).value());

  auto dead = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
  ASSERT_TRUE(dead) << dead.error().Message();
  ASSERT_TRUE(*dead);
  EXPECT_FALSE(store->GetMessage(ctx, a).value());
  auto d = store->GetDeadLetter(ctx, **dead);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->ID, **dead);
  EXPECT_EQ((*d)->OriginalID, a);
  EXPECT_EQ((*d)->Reason, "manual");
  EXPECT_EQ((*d)->BodySize, 8);
  EXPECT_EQ((*d)->Body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ((*d)->Attempts, 1);
  EXPECT_EQ((*d)->LastError, "target returned 503: busy");
  EXPECT_EQ((*d)->CreatedAt, (*m)->CreatedAt);
  expectNow((*d)->MovedAt, "moved");
  EXPECT_FALSE(store->GetDeadLetter(ctx, **dead + 1000).value());
}

TEST_P(StoreContract, MovingOneMessageCountsItAndKeepsTheTotals) {
  int64_t a = enqueue("aaaa");
  int64_t b = enqueue("bbbbbb");
  int64_t c = enqueue("cc");
  // Gives b one attempt and an error text before it is moved, so that the rejection can be seen to
  // add to the first and replace the second.
  ASSERT_TRUE(store->MarkFailed(ctx, b, base::Error("earlier")));
  const int64_t failedBefore = counter("failed");

  // By hand: the row as it stands.
  auto manual = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
  ASSERT_TRUE(manual && *manual);
  // After a rejected attempt: that attempt and its error on top.
  auto rejected = store->MoveMessageToDead(ctx, b, "rejected", base::Error("target returned 400: bad order"));
  ASSERT_TRUE(rejected && *rejected);
  auto d = store->GetDeadLetter(ctx, **rejected).value();
  ASSERT_TRUE(d);
  // One earlier failure and the rejected attempt. The move with an error does the work of
  // MarkFailed as well, which is why the failed counter goes up by one below; the move by hand,
  // without an error, leaves both alone.
  EXPECT_EQ(d->Attempts, 2);
  EXPECT_EQ(d->LastError, "target returned 400: bad order");
  EXPECT_EQ(d->Reason, "rejected");
  EXPECT_EQ(store->GetDeadLetter(ctx, **manual).value()->Attempts, 0);

  // Gone already, or never there: nothing happens.
  for (int64_t id : {a, b, int64_t(999), int64_t(-1)}) {
    auto again = store->MoveMessageToDead(ctx, id, "manual", std::nullopt);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(counter("dead_lettered"), 2);
  EXPECT_EQ(counter("failed"), failedBefore + 1);
  auto stats = store->GetStats(ctx).value();
  EXPECT_EQ(stats.Pending, 1);
  // Only "cc" is left, with its 2 bytes.
  EXPECT_EQ(stats.QueueBytes, 2);
  EXPECT_EQ(stats.Dead, 2);
  EXPECT_EQ(store->GetPending(ctx, 10).value().at(0).ID, c);
}

TEST_P(StoreContract, PolicyMovesTellWhichMessagesTheyTook) {
  int64_t a = enqueue("old-a"), b = enqueue("old-b");
  int64_t c = enqueue("young-c"), d = enqueue("young-d");
  db->Backdate(a, 2h);
  db->Backdate(b, 2h);
  std::vector<relay::MovedMessage> moved;
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h, &moved).value(), 2);
  ASSERT_EQ(moved.size(), 2u);
  std::set<int64_t> queueIds;
  for (const auto& m : moved) {
    queueIds.insert(m.QueueID);
    EXPECT_EQ(store->GetDeadLetter(ctx, m.DeadLetterID).value()->OriginalID, m.QueueID);
  }
  EXPECT_EQ(queueIds, (std::set<int64_t>{a, b}));
  // moved still holds the two entries of the call before. It must come back with this call's
  // alone, so the store replaces what the vector held and does not append.
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1, &moved).value(), 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].QueueID, c);
  EXPECT_EQ(store->GetDeadLetter(ctx, moved[0].DeadLetterID).value()->Reason, "max_bytes");
  // Nothing to move: nothing reported.
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h, &moved).value(), 0);
  // Cleared even when nothing was moved, so a caller never takes an earlier call's messages for
  // this one's.
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(store->GetPending(ctx, 10).value().at(0).ID, d);
}

// Pages of `limit` after the last id of the page before, until one comes back short.
template <typename Row, typename First, typename After>
std::vector<int64_t> pageThrough(int64_t limit, First first, After after) {
  // first(limit) fetches the opening page and after(id, limit) each one that follows the last id
  // seen. Row cannot be deduced from the two, so callers name it.
  std::vector<int64_t> ids;
  auto page = first(limit);
  for (;;) {
    EXPECT_TRUE(page) << page.error().Message();
    // A failed page has been recorded; the ids so far go back and the caller's comparison shows
    // where it stopped.
    if (!page) return ids;
    for (const Row& r : *page) ids.push_back(r.ID);
    // A last page that is exactly full costs one more request, which comes back empty and ends the
    // loop here: 28 rows at a limit of 28 take two requests. As limit is at least 1, back() below
    // is never called on an empty page.
    if (int64_t(page->size()) < limit) return ids;
    page = after(page->back().ID, limit);
  }
}

TEST_P(StoreContract, PagesOfPendingMessagesFollowTheQueuesOrder) {
  // Replayed messages that keep their early creation time among younger ones.
  std::vector<int64_t> ids;
  for (int i = 0; i < 23; i++) ids.push_back(enqueue(std::string("m") + char('a' + i)));
  // Ages fall from 10823 s for the first message to 10818 s for the last, one second less for
  // every four. Neighbours thus share a creation time, and a page that went by time alone would
  // skip or repeat some of them.
  for (int i = 0; i < 23; i++) db->Backdate(ids[size_t(i)], std::chrono::seconds(3 * 3600 + 23 - i / 4));
  ASSERT_EQ(store->MoveAgedToDead(ctx, 2h).value(), 23);
  auto dead = store->GetDeadLetters(ctx, 1).value();
  // One is replayed ahead of the rest, so the order of the new ids need not follow that of the
  // creation times.
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, dead.at(0).ID));
  ASSERT_TRUE(store->ReplayAllDeadLetters(ctx));
  for (const char* late : {"late-a", "late-b", "late-c", "late-d", "late-e"}) enqueue(late);

  std::vector<int64_t> all;
  auto listed = store->GetPending(ctx, 1000).value();
  for (const auto& m : listed) all.push_back(m.ID);
  ASSERT_EQ(all.size(), 28u);
  // One row per page, two sizes that do not divide 28 evenly or do so with a full last page, the
  // exact total, and more than there is. The unpaged list is the measure for all.
  for (int64_t limit : {1, 4, 7, 28, 50}) {
    auto paged = pageThrough<relay::Message>(
        limit, [&](int64_t n) { return store->GetPending(ctx, n); },
        [&](int64_t after, int64_t n) { return store->GetPendingAfter(ctx, after, n); });
    EXPECT_EQ(paged, all) << limit;
  }
  // A message delivered since the page was shown: the next page starts after its place.
  ASSERT_TRUE(store->MarkSuccess(ctx, all[27]));
  ASSERT_TRUE(store->MarkSuccess(ctx, all[25]));
  // The row with this id no longer exists, yet the store must still find its place. Of the last
  // three, only the middle one is left.
  auto next = store->GetPendingAfter(ctx, all[25], 10).value();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].ID, all[26]);
  EXPECT_TRUE(store->GetPendingAfter(ctx, all[26], 10).value().empty());
}

TEST_P(StoreContract, PagesOfTwentyFiveHundredDeadLettersMissNoneAndRepeatNone) {
  // Moved in runs that share their second, and one run moved before an older one's ids.
  db->InsertDeadLetters(2500);
  // Ids 2401 to 2500 now carry the earliest time. Listed by newest move, ids 2400 down to 1 come
  // first and then 2500 down to 2401, so the order is not simply that of the ids.
  q("UPDATE dead_letters SET moved_at = '2025-03-01 09:00:00' WHERE id > 2400");
  std::vector<int64_t> all;
  auto listed = store->GetDeadLetters(ctx, 5000).value();
  for (const auto& d : listed) all.push_back(d.ID);
  ASSERT_EQ(all.size(), 2500u);
  EXPECT_EQ(all.back(), 2401);  // moved first, though its id is high
  // A limit of 1000 gives pages of 1000, 1000 and 500; one of 7 gives 357 full pages and a last
  // row. Page ends fall inside runs that share a second.
  for (int64_t limit : {1000, 7}) {
    auto paged = pageThrough<relay::DeadLetter>(
        limit, [&](int64_t n) { return store->GetDeadLetters(ctx, n); },
        [&](int64_t after, int64_t n) { return store->GetDeadLettersAfter(ctx, after, n); });
    EXPECT_EQ(paged, all) << limit;
    EXPECT_EQ(std::set<int64_t>(paged.begin(), paged.end()).size(), 2500u);
  }
  // The last row of a page replayed meanwhile: the next page goes on below its id.
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, all[999]));
  auto next = store->GetDeadLettersAfter(ctx, all[999], 3).value();
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].ID, all[1000]);
  // The outside rows are not among the totals the store keeps; the replay is.
  empty();
}

TEST_P(StoreContract, ReplaysByReasonAndByTimeOfTheMove) {
  auto t = [](int h, int mi, int s, int ms = 0) {
    return utc(2025, 3, 1, h, mi, s) + std::chrono::milliseconds(ms);
  };
  using T = std::optional<base::SystemTime>;
  // The moves lie on whole seconds at 12:00:00, 12:30:00 and 13:00:00, and the bounds have
  // milliseconds. A since of 12:30:00.001 must leave out "two"; cut to the second it would let it
  // in. An until of 12:30:00.001 must take "two" for the same reason.
  const struct {
    const char* name;
    const char* reason;  // nullptr: any
    T since, until;
    std::set<std::string> bodies;
  } cases[] = {
      {"no filter", nullptr, {}, {}, {"one", "two", "three"}},
      {"reason manual", "manual", {}, {}, {"one", "three"}},
      {"reason unknown", "nope", {}, {}, {}},
      {"since, inclusive", nullptr, t(12, 30, 0), {}, {"two", "three"}},
      {"since within the second before", nullptr, t(12, 29, 59, 500), {}, {"two", "three"}},
      {"since within the second of the move", nullptr, t(12, 30, 0, 1), {}, {"three"}},
      {"until, exclusive", nullptr, {}, t(12, 30, 0), {"one"}},
      {"until within the second of the move", nullptr, {}, t(12, 30, 0, 1), {"one", "two"}},
      {"both", nullptr, t(12, 0, 1), t(13, 0, 1), {"two", "three"}},
      {"reason and time", "manual", t(12, 0, 1), {}, {"three"}},
      {"an empty window", nullptr, t(13, 0, 0), t(12, 0, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty();
    // Dead letters moved at 12:00:00 (manual), 12:30:00 (max_age) and 13:00:00 (manual).
    const std::tuple<const char*, const char*, const char*> moves[] = {
        {"one", "manual", "12:00:00"}, {"two", "max_age", "12:30:00"}, {"three", "manual", "13:00:00"}};
    for (auto [body, reason, at] : moves) {
      auto dead = store->MoveMessageToDead(ctx, enqueue(body), reason, std::nullopt);
      ASSERT_TRUE(dead && *dead);
      q(std::string("UPDATE dead_letters SET moved_at = '2025-03-01 ") + at +
        "' WHERE id = " + std::to_string(**dead));
    }
    relay::ReplayFilter filter;
    // Left unset for a null pointer, so the filter keeps its default and any reason matches.
    if (c.reason) filter.Reason = c.reason;
    filter.Since = c.since;
    filter.Until = c.until;
    std::vector<relay::MovedMessage> replayed;
    auto n = store->ReplayDeadLetters(ctx, filter, &replayed);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, int64_t(c.bodies.size()));
    ASSERT_EQ(replayed.size(), c.bodies.size());
    std::set<std::string> got;
    for (size_t i = 0; i < replayed.size(); i++) {
      // QueueID is the new message and DeadLetterID the dead letter it came from, which must be
      // gone by now.
      auto m = store->GetMessage(ctx, replayed[i].QueueID).value();
      ASSERT_TRUE(m);
      got.insert(m->Body);
      EXPECT_FALSE(store->GetDeadLetter(ctx, replayed[i].DeadLetterID).value());
      // Oldest dead letter first, and the new ids in the same order.
      if (i > 0) {
        EXPECT_GT(replayed[i].DeadLetterID, replayed[i - 1].DeadLetterID);
        EXPECT_GT(replayed[i].QueueID, replayed[i - 1].QueueID);
      }
    }
    EXPECT_EQ(got, c.bodies);
    auto stats = store->GetStats(ctx).value();
    EXPECT_EQ(stats.Pending, int64_t(c.bodies.size()));
    // Each case starts with three dead letters, and those not replayed stay.
    EXPECT_EQ(stats.Dead, 3 - int64_t(c.bodies.size()));
    int64_t bytes = 0;
    // The bodies are the names themselves, so "one" and "three" together must give 8 bytes in the
    // queue.
    for (const auto& b : c.bodies) bytes += int64_t(b.size());
    EXPECT_EQ(stats.QueueBytes, bytes);
  }
}

TEST_P(StoreContract, AReplayOfOneTellsTheNewId) {
  int64_t a = enqueue("a");
  int64_t dead = store->MoveMessageToDead(ctx, a, "manual", std::nullopt).value().value();
  auto id = store->ReplayDeadLetter(ctx, dead);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, a);
  EXPECT_EQ(store->GetMessage(ctx, *id).value()->Body, "a");
  EXPECT_EQ(store->ReplayDeadLetter(ctx, dead).value(), 0);  // gone: no error, no id
}

// Runs every test above once per store and uses the backend's name as the last part of the test's
// name. GoogleTest allows only letters, digits and underscores there, which a new BackendKind must
// keep to.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(kSQLite, kPostgres),
                         [](const ::testing::TestParamInfo<BackendKind>& info) { return info.param.name; });

}  // namespace

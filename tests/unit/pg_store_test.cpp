// What PostgresStore alone does, against a real PostgreSQL server of this program's own: the
// schema, id order, texts kept as UTF-8, the server's clock, the pause and the totals that several
// relays share, group commit in one pipeline with failures kept to their operation, cancellation
// on the server, a server that goes away and comes back. Each test has a schema of its own; after
// each, the relays' totals must agree with the rows. The contract both stores keep is held in
// store_contract_test.cpp.
#include "relay/store/postgres/pg_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "relay/store/postgres/pg.h"
#include "support/log_records.h"
#include "support/pg_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

testsupport::PgServer& server() {
  return testsupport::PgServer::SharedOrExit();
}

std::string dbName() {
  return server().DatabaseName();
}

base::SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return base::SystemTime(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) +
                          seconds(s));
}

// prefix and a number ("m7"); written out because GCC 12 warns falsely about "m" + to_string(i).
std::string label(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

relay::Message msg(std::string body, std::string soapAction = "urn:test") {
  relay::Message m;
  m.ContentType = "text/xml; charset=utf-8";
  m.SOAPAction = std::move(soapAction);
  m.Body = std::move(body);
  m.RemoteAddr = "192.0.2.7";
  m.Signature = "sha256=abc";
  return m;
}

using Records = testsupport::LogRecords;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    schema = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    ASSERT_TRUE(server().Query(dbName(), "CREATE SCHEMA " + schema)) << "create schema";
    url = server().DatabaseURL() + "?options=-c%20search_path%3D" + schema;
    store = open();
    ASSERT_TRUE(store);
  }

  void TearDown() override {
    if (!store) return;
    // Whatever the test did, the totals say what the rows say.
    EXPECT_EQ(q("SELECT coalesce(sum(pending), 0) FROM queue_totals"), q("SELECT count(*) FROM queue"));
    EXPECT_EQ(q("SELECT coalesce(sum(bytes), 0) FROM queue_totals"),
              q("SELECT coalesce(sum(body_size), 0) FROM queue"));
    store->Close();
  }

  std::unique_ptr<relay::PostgresStore> open(base::Logger* logger = nullptr) {
    auto s = relay::NewPostgresStore(url, {.clock = &clock, .logger = logger, .startRetry = 0s});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // The first column of the first row of sql, run in the test's schema, as text.
  std::string q(const std::string& sql) {
    auto r = server().Query(dbName(), "SET search_path TO " + schema + "; " + sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r.value_or("<error>");
  }
  int64_t qi(const std::string& sql) { return std::stoll(q(sql)); }

  int64_t enqueue(const std::string& body) {
    auto id = store->Enqueue(ctx, msg(body));
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  // Backdates a message by the given seconds, on the server's clock.
  void age(int64_t id, int64_t seconds) {
    q("UPDATE queue SET created_at = to_char((now() - interval '" + std::to_string(seconds) +
      " seconds') AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') WHERE id = " + std::to_string(id));
  }
  int64_t counter(const std::string& name, const std::string& date = "2025-03-01") {
    return qi("SELECT coalesce(sum(" + name + "), 0) FROM daily_stats WHERE date = '" + date + "'");
  }
  // Installs a trigger that raises "refused by test" before what `when` matches happens on table.
  void refuse(const std::string& table, const std::string& when = "true") {
    q("CREATE FUNCTION refuse_" + table + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + when +
      " THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE "
      "INSERT OR "
      "UPDATE ON " +
      table + " FOR EACH ROW EXECUTE FUNCTION refuse_" + table + "()");
  }
  // A connection of the test's own, like another client's.
  relay::pg::Conn raw() {
    auto c = relay::pg::Conn::Open(base::Context(), *relay::pg::Settings::Parse(url));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : relay::pg::Conn();
  }

  std::string schema, url;
  base::ManualClock clock{utc(2025, 3, 1, 12, 0, 0)};
  std::unique_ptr<relay::PostgresStore> store;
  base::Context ctx;
};

TEST_F(PgStoreTest, SchemaTypesIdentityAndVersion) {
  EXPECT_EQ(q("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_version"), "1,2,3");
  EXPECT_EQ(q("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
              "WHERE table_schema = current_schema()"),
            "daily_stats,dead_letters,drain_circuit,queue,queue_totals,schema_version,settings");
  EXPECT_EQ(
      q("SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_schema = current_schema() AND table_name = 'queue'"),
      "id bigint,created_at text,content_type bytea,soap_action bytea,body bytea,body_size bigint,"
      "remote_addr bytea,signature bytea,status text,attempts bigint,last_attempt text,last_error text");
  // Ids in the order the inserts ask for them, across connections: no per-session cache.
  EXPECT_EQ(
      q("SELECT string_agg(cache_size::text, ',') FROM pg_sequences WHERE schemaname = current_schema()"),
      "1,1");
}

TEST_F(PgStoreTest, ANewerSchemaVersionIsRefused) {
  q("INSERT INTO schema_version (version) VALUES (4)");
  auto s = relay::NewPostgresStore(url, {.startRetry = 0s});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to migrate database: database schema version 4 is newer than this relay's (3)");
}

TEST_F(PgStoreTest, GetPendingIsIdOrderWithinTheLimit) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue(label("m", i)));
  // An older creation time does not move a message ahead: pending order is id order.
  age(ids[3], 3600);
  auto p = store->GetPending(ctx, 3);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*p)[i].ID, ids[i]);
  ASSERT_TRUE(store->MarkSuccess(ctx, ids[0]));
  auto rest = store->GetPending(ctx, 10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 4u);
  EXPECT_EQ(rest->front().ID, ids[1]);
}

// Text columns hold UTF-8 only: what is not becomes U+FFFD.
TEST_F(PgStoreTest, FailureTextsAreKeptAsUTF8) {
  int64_t id = enqueue("x");
  ASSERT_TRUE(store->MarkFailed(ctx, id, base::Error("target returned 500: \xff\xfe broken\x00"s)));
  auto p = store->GetPending(ctx, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].LastError, "target returned 500: \xef\xbf\xbd\xef\xbf\xbd broken\xef\xbf\xbd");
  auto dead = store->MoveMessageToDead(ctx, id, "rejected", base::Error("bad \xc3"));
  ASSERT_TRUE(dead && *dead) << (dead ? "" : dead.error().Message());
  EXPECT_EQ(store->GetDeadLetter(ctx, **dead).value()->LastError, "bad \xef\xbf\xbd");
}

TEST_F(PgStoreTest, OldestAgeIsMeasuredOnTheServersClock) {
  int64_t id = enqueue("x");
  age(id, 90);
  clock.Set(utc(2001, 1, 1));  // the relay's clock has no say
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s);
  EXPECT_GE(s->OldestAge, 89s);
  EXPECT_LE(s->OldestAge, 95s);
}

// ---- the operator's toolbox ----

TEST_F(PgStoreTest, ThePauseIsTheDatabasesForEveryRelay) {
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_FALSE(store->SetDeliveryPaused(ctx, false).value());
  EXPECT_TRUE(store->SetDeliveryPaused(ctx, true).value());
  EXPECT_FALSE(store->SetDeliveryPaused(ctx, true).value());
  EXPECT_TRUE(store->DeliveryPaused());
  // Another relay on the same database sees it at once, and its resume reaches this one.
  auto other = open();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->DeliveryPaused());
  EXPECT_TRUE(other->SetDeliveryPaused(ctx, false).value());
  bool seen = false;
  for (int i = 0; i < 300 && !seen; i++) {
    seen = !store->DeliveryPaused();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  other->Close();
  auto b = store->Backup(ctx);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "Backups of a PostgreSQL queue are taken with pg_dump");
  EXPECT_EQ(store->BackupElsewhere(), "Backups of a PostgreSQL queue are taken with pg_dump");
}

// Concurrent enqueues share commits (the one behind the lock's, then one for the rest on each of
// the writer's connections); the one whose insert fails fails alone, each of the others gets the
// id of its own row.
TEST_F(PgStoreTest, ConcurrentEnqueuesShareACommitAndAFailureStaysWithItsOperation) {
  refuse("queue", "NEW.body = convert_to('refuse', 'UTF8')");
  relay::pg::Conn blocker = raw();
  ASSERT_TRUE(blocker.Exec(ctx, "BEGIN"));
  ASSERT_TRUE(blocker.Exec(ctx, "LOCK TABLE queue IN SHARE MODE"));
  // The first write waits for the lock, and holds the writer while the others queue behind it.
  std::thread first([&] { EXPECT_TRUE(store->Enqueue(ctx, msg("first"))); });
  for (int i = 0; i < 500 && q("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0"; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(q("SELECT count(*) FROM pg_locks WHERE NOT granted"), "0");
  uint64_t commits = store->Commits();
  constexpr int kOps = 20;
  std::mutex mu;
  std::vector<base::Result<int64_t>> results(kOps, base::Result<int64_t>(0));
  std::atomic<int> done{0};
  for (int i = 0; i < kOps; ++i) {
    store->EnqueueAsync(ctx, msg(i == 7 ? "refuse" : label("m", i)), [&, i](base::Result<int64_t> r) {
      std::lock_guard lk(mu);
      results[size_t(i)] = std::move(r);
      ++done;
    });
  }
  // Every EnqueueAsync above returned while the writer waited. Reads wait for no write either.
  base::Context bounded = base::Context::WithTimeout(ctx, 2s);
  EXPECT_TRUE(store->CheckReady(bounded).Reachable);
  EXPECT_TRUE(store->GetPending(bounded, 10));
  EXPECT_TRUE(store->GetStats(bounded));
  EXPECT_EQ(done, 0);
  ASSERT_TRUE(blocker.Exec(ctx, "ROLLBACK"));
  first.join();
  for (int i = 0; i < 1000 && done < kOps; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kOps);
  // The first one's, and for the rest one group on the second connection (taken while the first
  // waited) and at most one more.
  EXPECT_GE(store->Commits(), commits + 2);
  EXPECT_LE(store->Commits(), commits + 3);
  std::lock_guard lk(mu);
  ASSERT_FALSE(results[7]);
  EXPECT_EQ(results[7].error().Message(), "failed to enqueue message: refused by test (SQLSTATE P0001)");
  for (int i = 0; i < kOps; ++i) {
    if (i == 7) continue;
    ASSERT_TRUE(results[size_t(i)]) << i << ": " << results[size_t(i)].error().Message();
    EXPECT_EQ(
        q("SELECT convert_from(body, 'UTF8') FROM queue WHERE id = " + std::to_string(*results[size_t(i)])),
        label("m", i));
  }
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), kOps);  // the first and 19 of the 20
  EXPECT_EQ(counter("received"), kOps);
}

// While one group waits for its COMMIT (a deferred trigger waits there for a lock another session
// holds), the next groups commit on the writer's second connection: their callers are answered and
// their rows seen from outside, as neither connection's transactions touch the other's rows of the
// totals and counters. Once both have committed, the rows of both add up, and a delivery (which
// runs on the first connection) counts against a message the second took in.
TEST_F(PgStoreTest, AGroupWaitingForItsCommitHoldsUpNoOtherGroup) {
  q("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.body = convert_to('held', "
    "'UTF8') THEN PERFORM pg_advisory_xact_lock(4711); END IF; RETURN NULL; END $$; CREATE CONSTRAINT "
    "TRIGGER hold AFTER INSERT ON queue DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION hold()");
  relay::pg::Conn blocker = raw();
  ASSERT_TRUE(blocker.Exec(ctx, "SELECT pg_advisory_lock(4711)"));
  std::atomic<bool> heldAnswered{false};
  base::Result<int64_t> held(0);
  std::thread first([&] {
    held = store->Enqueue(ctx, msg("held"));
    heldAnswered = true;
  });
  auto waiting = [&] {
    return q("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
  };
  for (int i = 0; i < 500 && waiting() == "0"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting(), "1");

  auto free = store->Enqueue(base::Context::WithTimeout(ctx, 5s), msg("free"));
  ASSERT_TRUE(free) << free.error().Message();
  constexpr int kAsync = 10;
  std::atomic<int> done{0}, ok{0};
  for (int i = 0; i < kAsync; ++i)
    store->EnqueueAsync(ctx, msg(label("a", i)), [&](base::Result<int64_t> r) {
      ok += bool(r);
      ++done;
    });
  for (int i = 0; i < 500 && done < kAsync; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kAsync);
  EXPECT_EQ(ok, kAsync);
  EXPECT_FALSE(heldAnswered);
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), 1 + kAsync);  // all but the held one
  EXPECT_EQ(counter("received"), 1 + kAsync);
  EXPECT_EQ(waiting(), "1");

  ASSERT_TRUE(blocker.Exec(ctx, "SELECT pg_advisory_unlock(4711)"));
  first.join();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_LT(*held, *free);  // its insert ran first, its commit last
  EXPECT_EQ(counter("received"), 2 + kAsync);
  EXPECT_EQ(q("SELECT count(*) FROM queue_totals"), "2");
  EXPECT_EQ(q("SELECT count(*) FROM daily_stats"), "2");
  ASSERT_TRUE(store->MarkSuccess(ctx, *free));
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pending, 1 + kAsync);
  EXPECT_EQ(s->QueueBytes, qi("SELECT sum(body_size) FROM queue"));
  EXPECT_EQ(s->TodayForwarded, 1);
  EXPECT_EQ(store->CheckReady(ctx).Pending.value_or(-1), 1 + kAsync);
}

// A statement that waits on the server (here for a lock another client holds) is cancelled there
// when its caller's context ends; the store goes on working.
TEST_F(PgStoreTest, AContextEndingMidStatementCancelsItOnTheServer) {
  enqueue("x");
  relay::pg::Conn blocker = raw();
  ASSERT_TRUE(blocker.Exec(ctx, "BEGIN"));
  ASSERT_TRUE(blocker.Exec(ctx, "LOCK TABLE queue IN ACCESS EXCLUSIVE MODE"));
  auto started = std::chrono::steady_clock::now();
  auto w = store->Enqueue(base::Context::WithTimeout(ctx, 300ms), msg("y"));
  auto r = store->GetPending(base::Context::WithTimeout(ctx, 300ms), 1);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().IsDeadlineExceeded()) << w.error().Message();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsDeadlineExceeded()) << r.error().Message();
  EXPECT_LT(took, 3s);
  // Neither statement waits on the server any more.
  bool clear = false;
  for (int i = 0; i < 300 && !clear; ++i) {
    clear = q("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0";
    if (!clear) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clear);
  ASSERT_TRUE(blocker.Exec(ctx, "ROLLBACK"));
  EXPECT_GT(enqueue("z"), 0);
  auto p = store->GetPending(ctx, 10);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 2u);  // the cancelled one is not there
}

// Relays share the database: each keeps its own rows of totals and counters, which add up, and
// a relay that starts folds the others' rows into its own.
TEST_F(PgStoreTest, RelaysKeepTotalsOfTheirOwnThatAddUp) {
  auto other = open();
  ASSERT_TRUE(other);
  EXPECT_NE(other->RelayName(), store->RelayName());
  int64_t a = enqueue("aaaa");
  auto b = other->Enqueue(ctx, msg("bb"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(other->MarkSuccess(ctx, a));  // one relay delivers what the other took in
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pending, 1);
  EXPECT_EQ(s->QueueBytes, 2);
  EXPECT_EQ(q("SELECT count(*) FROM queue_totals"), "2");
  auto third = open();
  ASSERT_TRUE(third);
  EXPECT_EQ(q("SELECT string_agg(relay, ',') FROM queue_totals"), third->RelayName());
  EXPECT_EQ(q("SELECT count(*) FROM daily_stats"), "1");
  EXPECT_EQ(counter("received"), 2);
  EXPECT_EQ(counter("forwarded"), 1);
  // The folded relays carry on with rows of their own.
  enqueue("c");
  ASSERT_TRUE(other->MarkSuccess(ctx, *b));
  EXPECT_EQ(store->CheckReady(ctx).Pending.value_or(-1), 1);
  // Today's figures are the sum over the relays' rows.
  q("INSERT INTO daily_stats (date, relay, forwarded, failed) VALUES ('2025-03-01', 'elsewhere', 10, 20)");
  auto today = store->GetStats(ctx);
  ASSERT_TRUE(today);
  EXPECT_EQ(today->TodayForwarded, 12);
  EXPECT_EQ(today->TodayFailed, 20);
  other->Close();
  third->Close();
}

TEST(PgStoreStart, AnUnparsableURLFailsAtOnce) {
  auto s = relay::NewPostgresStore("postgresql://h/db?nosuch=1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid database URL: invalid URI query parameter: \"nosuch\"");
}

TEST(PgStoreStart, AnUnreachableServerFailsAfterLoggedRetries) {
  Records rec;
  int port = testsupport::FreePort();
  auto started = std::chrono::steady_clock::now();
  auto s = relay::NewPostgresStore("postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/q",
                                   {.logger = &rec.logger, .startRetry = 1200ms});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().Message().starts_with("failed to connect to database: connection to server at "
                                      "\"127.0.0.1\", port " +
                                      std::to_string(port) + " failed: Connection refused"))
      << s.error().Message();
  EXPECT_EQ(rec.count("database not reachable, retrying"), 1u);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
}

// The last tests stop and restart the program's server.

// While the server is down, operations fail at once with the last attempt's error and readiness
// says the database does not answer; once it is back, the same store works again.
TEST_F(PgStoreTest, AServerThatGoesAwayFailsOperationsUntilItIsBack) {
  Records rec;
  store->Close();
  store = open(&rec.logger);
  ASSERT_TRUE(store);
  enqueue("before");
  ASSERT_TRUE(server().Stop("fast"));
  auto e = store->Enqueue(ctx, msg("during"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("failed to enqueue message: ")) << e.error().Message();
  auto again = std::chrono::steady_clock::now();
  auto e2 = store->Enqueue(ctx, msg("during"));
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().Message().starts_with("failed to enqueue message: failed to connect to database: "))
      << e2.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
  auto ready = store->CheckReady(base::Context::WithTimeout(ctx, 5s));
  EXPECT_FALSE(ready.Reachable);
  EXPECT_FALSE(store->GetStats(ctx));
  ASSERT_TRUE(server().StartAgain());
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = bool(store->Enqueue(ctx, msg("after")));
    if (!back) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(back);
  bool readyAgain = false;
  for (int i = 0; i < 500 && !readyAgain; ++i) {
    readyAgain = bool(store->CheckReady(ctx).Reachable);
    if (!readyAgain) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(readyAgain);
  EXPECT_EQ(q("SELECT string_agg(convert_from(body, 'UTF8'), ',' ORDER BY id) FROM queue"), "before,after");
  EXPECT_EQ(rec.count("database connection lost"), 1u);
  EXPECT_EQ(rec.count("database connection re-established"), 1u);
}

// A restart under load: every enqueue that was answered with an id is in the queue afterwards,
// and the store carries on without being opened again.
TEST_F(PgStoreTest, ARestartUnderLoadLosesNoAcknowledgedEnqueue) {
  std::mutex mu;
  std::vector<int64_t> acked;
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto id = store->Enqueue(base::Context::WithTimeout(ctx, 10s), msg(label(label("t", t) + "-", i)));
        if (id) {
          std::lock_guard lk(mu);
          acked.push_back(*id);
        } else {
          ++failed;
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  auto ackedCount = [&] {
    std::lock_guard lk(mu);
    return acked.size();
  };
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1500 && ackedCount() < n; ++i) std::this_thread::sleep_for(10ms);
    return ackedCount() >= n;
  };
  bool loaded = waitFor(200);
  auto restarted = server().Restart();
  size_t atRestart = ackedCount();
  bool recovered = waitFor(atRestart + 200);
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  ASSERT_TRUE(recovered) << "no enqueue succeeded after the restart; " << failed << " failed";
  std::string list;
  for (int64_t id : acked) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  EXPECT_EQ(qi("SELECT count(*) FROM queue WHERE id IN (" + list + ")"), int64_t(acked.size()));
  EXPECT_EQ(std::set<int64_t>(acked.begin(), acked.end()).size(), acked.size());
}

}  // namespace

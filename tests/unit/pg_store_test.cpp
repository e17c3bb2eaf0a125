// PostgresStore against a real PostgreSQL server of this program's own: the schema, every
// operation with its orders, moves, replays and counters, group commit with failures kept to
// their operation, contexts, a server that goes away and comes back, and close. Each test has a
// schema of its own; after each, the relay's totals must agree with the rows.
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
#include "support/pg_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

testsupport::PgServer& server() {
  auto s = testsupport::PgServer::Shared();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    std::abort();
  }
  return **s;
}

std::string dbName() {
  const std::string& url = server().DatabaseURL();
  return url.substr(url.rfind('/') + 1);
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

// Collects the log records a store writes.
struct Records {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{base::Level::Info, [this](std::string_view l) {
                        std::lock_guard lk(mu);
                        lines.emplace_back(l);
                      }};
  size_t count(const std::string& msg) {
    logger.Flush(5s);
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
};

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

TEST_F(PgStoreTest, ReopenKeepsRowsAndIdsNeverComeBack) {
  int64_t a = enqueue("a"), b = enqueue("b");
  ASSERT_TRUE(store->DeleteMessage(ctx, b));
  store->Close();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(q("SELECT count(*) FROM schema_version"), "3");
  int64_t c = enqueue("c");
  EXPECT_GT(c, b);
  auto p = store->GetPending(ctx, 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].ID, a);
  EXPECT_EQ((*p)[1].ID, c);
}

TEST_F(PgStoreTest, ANewerSchemaVersionIsRefused) {
  q("INSERT INTO schema_version (version) VALUES (4)");
  auto s = relay::NewPostgresStore(url, {.startRetry = 0s});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to migrate database: database schema version 4 is newer than this relay's (3)");
}

// Bodies and header texts are kept byte for byte, whatever bytes they hold; times come from the
// server's clock in the stored form.
TEST_F(PgStoreTest, EnqueueStoresEveryFieldAndGetPendingReadsThemBack) {
  std::string body;
  for (int i = 0; i < 256; ++i) body += char(i);
  relay::Message m = msg(body, "urn:caf\xe9");  // a Latin-1 byte, no UTF-8
  m.RemoteAddr = "203.0.113.9";
  auto before = std::chrono::system_clock::now() - 2s;
  auto id = store->Enqueue(ctx, m);
  ASSERT_TRUE(id) << id.error().Message();
  auto empty = store->Enqueue(ctx, msg(""));
  ASSERT_TRUE(empty) << empty.error().Message();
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
  EXPECT_GE(got.CreatedAt, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(got.CreatedAt, std::chrono::system_clock::now() + 2s);
  EXPECT_EQ(q("SELECT created_at ~ '^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$' FROM queue LIMIT 1"), "t");
  EXPECT_EQ((*p)[1].Body, "");
  EXPECT_EQ(q("SELECT body IS NULL FROM queue WHERE id = " + std::to_string(*empty)), "f");
  EXPECT_EQ(counter("received"), 2);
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

TEST_F(PgStoreTest, MarkFailedRecordsAttemptTimeAndText) {
  int64_t id = enqueue("x");
  ASSERT_TRUE(store->MarkFailed(ctx, id, base::Error("timeout")));
  ASSERT_TRUE(store->MarkFailed(ctx, id, base::Error("target returned 500: \xff\xfe broken\x00"s)));
  auto p = store->GetPending(ctx, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].Attempts, 2);
  // Text columns hold UTF-8 only: what is not becomes U+FFFD.
  EXPECT_EQ((*p)[0].LastError, "target returned 500: \xef\xbf\xbd\xef\xbf\xbd broken\xef\xbf\xbd");
  ASSERT_TRUE((*p)[0].LastAttempt);
  EXPECT_LE(*(*p)[0].LastAttempt, std::chrono::system_clock::now() + 2s);
  EXPECT_GE(*(*p)[0].LastAttempt, std::chrono::system_clock::now() - 5s);
  ASSERT_TRUE(store->MarkFailed(ctx, id, std::nullopt));
  EXPECT_EQ(q("SELECT last_error FROM queue"), "");
  EXPECT_EQ(counter("failed"), 3);
}

TEST_F(PgStoreTest, OutcomesCountEvenWhenTheRowIsGone) {
  EXPECT_TRUE(store->MarkSuccess(ctx, 4242));
  EXPECT_TRUE(store->MarkFailed(ctx, 4242, base::Error("x")));
  EXPECT_TRUE(store->DeleteMessage(ctx, 4242));
  EXPECT_EQ(counter("forwarded"), 1);
  EXPECT_EQ(counter("failed"), 1);
  int64_t id = enqueue("y");
  ASSERT_TRUE(store->DeleteMessage(ctx, id));
  EXPECT_EQ(counter("forwarded"), 1);  // a delete by hand counts nothing
  EXPECT_EQ(q("SELECT count(*) FROM queue"), "0");
}

TEST_F(PgStoreTest, StatsOfEmptyAndFilledQueue) {
  auto empty = store->GetStats(ctx);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Pending, 0);
  EXPECT_EQ(empty->QueueBytes, 0);
  EXPECT_EQ(empty->Dead, 0);
  EXPECT_EQ(empty->OldestAge, base::Duration(0));
  EXPECT_EQ(empty->TodayForwarded, 0);

  int64_t a = enqueue("12345");
  enqueue("123");
  int64_t c = enqueue("1");
  age(a, 90);
  ASSERT_TRUE(store->MarkSuccess(ctx, c));
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("e")));
  ASSERT_TRUE(store->MoveOldestToDead(ctx, 1));
  enqueue("22");
  // Another relay's row of today's counters adds to this one's.
  q("INSERT INTO daily_stats (date, relay, forwarded, failed) VALUES ('2025-03-01', 'elsewhere', 10, 20)");
  auto s = store->GetStats(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Pending, 2);
  EXPECT_EQ(s->QueueBytes, 5);
  EXPECT_EQ(s->Dead, 1);
  EXPECT_GE(s->OldestAge, 0s);
  EXPECT_LT(s->OldestAge, 5s);  // the 90-second one went to the dead letters
  EXPECT_EQ(s->TodayForwarded, 11);
  EXPECT_EQ(s->TodayFailed, 21);
  auto ready = store->CheckReady(ctx);
  ASSERT_TRUE(ready.Reachable);
  EXPECT_EQ(ready.Pending.value_or(-1), 2);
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

// The date key is the relay's local date at the moment of the update.
TEST_F(PgStoreTest, CountersGoUnderTheLocalDateOfTheMoment) {
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  clock.Set(utc(2025, 3, 1, 15, 30));  // 00:30 on 2 March in Tokyo
  enqueue("a");
  clock.Set(utc(2025, 3, 1, 14, 30));
  enqueue("b");
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(counter("received", "2025-03-02"), 1);
  EXPECT_EQ(counter("received", "2025-03-01"), 1);
}

TEST_F(PgStoreTest, MoveAgedTakesOnlyOlderMessages) {
  int64_t old = enqueue("old"), young = enqueue("young"), fresh = enqueue("fresh");
  age(old, 61 * 60);
  age(young, 59 * 60);
  auto n = store->MoveAgedToDead(ctx, 1h);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(q("SELECT string_agg(original_id::text || ' ' || reason, ',') FROM dead_letters"),
            std::to_string(old) + " max_age");
  EXPECT_EQ(counter("dead_lettered"), 1);
  // Nothing old enough: nothing moves, no counter changes.
  auto none = store->MoveAgedToDead(ctx, 2h);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(counter("dead_lettered"), 1);
  // Zero moves what was queued before the current second; a negative age moves everything.
  auto zero = store->MoveAgedToDead(ctx, 0s);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 1);
  EXPECT_EQ(q("SELECT string_agg(id::text, ',') FROM queue"), std::to_string(fresh));
  auto all = store->MoveAgedToDead(ctx, -1h);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(counter("dead_lettered"), 3);
  (void)young;
}

TEST_F(PgStoreTest, MoveOldestTakesTheShortestOldestRunThatFreesEnough) {
  struct Case {
    int64_t bytesToFree;
    int64_t moved;
  } cases[] = {{150, 2}, {100, 1}, {601, 3}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store->MoveAgedToDead(ctx, -1h));
    ASSERT_TRUE(store->PurgeDeadLetters(ctx));
    std::vector<int64_t> ids;
    for (int size : {100, 200, 300}) ids.push_back(enqueue(std::string(size_t(size), 'x')));
    auto n = store->MoveOldestToDead(ctx, c.bytesToFree);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.moved) << c.bytesToFree;
    EXPECT_EQ(qi("SELECT count(*) FROM dead_letters WHERE reason = 'max_bytes'"), c.moved) << c.bytesToFree;
    if (c.moved < 3) {
      EXPECT_EQ(qi("SELECT min(id) FROM queue"), ids[size_t(c.moved)]) << c.bytesToFree;
    }
  }
}

TEST_F(PgStoreTest, DeadLettersNewestMoveFirstAndReplays) {
  int64_t a = enqueue("a"), b = enqueue("b");
  age(a, 7200);
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("boom")));
  ASSERT_EQ(store->MoveAgedToDead(ctx, 1h).value_or(-1), 1);
  q("UPDATE dead_letters SET moved_at = '2020-01-01 00:00:00'");
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1).value_or(-1), 1);
  auto d = store->GetDeadLetters(ctx, 10);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].OriginalID, b);
  EXPECT_EQ((*d)[1].OriginalID, a);
  EXPECT_EQ((*d)[1].Attempts, 1);
  EXPECT_EQ((*d)[1].LastError, "boom");
  EXPECT_EQ((*d)[1].Body, "a");
  EXPECT_EQ((*d)[1].MovedAt, utc(2020, 1, 1));
  std::string created = q("SELECT created_at FROM dead_letters WHERE original_id = " + std::to_string(a));

  // A replay is a new pending message with the old creation time and no signature or attempts.
  int64_t deadA = (*d)[1].ID;
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, deadA));
  auto p = store->GetPending(ctx, 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_GT((*p)[0].ID, b);
  EXPECT_EQ((*p)[0].Body, "a");
  EXPECT_EQ((*p)[0].Signature, "");
  EXPECT_EQ((*p)[0].Attempts, 0);
  EXPECT_EQ((*p)[0].LastError, "");
  EXPECT_EQ(q("SELECT created_at FROM queue"), created);
  EXPECT_EQ(q("SELECT count(*) FROM dead_letters"), "1");
  EXPECT_TRUE(store->ReplayDeadLetter(ctx, deadA));  // gone: no error, nothing changes
  EXPECT_TRUE(store->DeleteDeadLetter(ctx, 987654));
  EXPECT_EQ(q("SELECT count(*) FROM queue"), "1");

  EXPECT_EQ(store->ReplayAllDeadLetters(ctx).value_or(-1), 1);
  EXPECT_EQ(store->ReplayAllDeadLetters(ctx).value_or(-1), 0);
  EXPECT_EQ(q("SELECT count(*) FROM queue"), "2");
  for (int i = 0; i < 4; ++i) enqueue("x");
  ASSERT_EQ(store->MoveAgedToDead(ctx, -1h).value_or(-1), 6);
  auto one = store->GetDeadLetters(ctx, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  ASSERT_TRUE(store->DeleteDeadLetter(ctx, one->front().ID));
  EXPECT_EQ(store->PurgeDeadLetters(ctx).value_or(-1), 5);
  EXPECT_EQ(store->PurgeDeadLetters(ctx).value_or(-1), 0);
  EXPECT_EQ(counter("received"), 6);  // replays count nothing
}

// ---- the operator's toolbox ----

TEST_F(PgStoreTest, OneMessageOneDeadLetterAndMovesOfOne) {
  int64_t a = enqueue(std::string("bin\0ary\xff", 8)), b = enqueue("bbbbbb"), c = enqueue("cc");
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("target returned 503: busy")));
  auto m = store->GetMessage(ctx, a);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->Body, std::string("bin\0ary\xff", 8));
  EXPECT_EQ((*m)->Attempts, 1);
  EXPECT_EQ((*m)->LastError, "target returned 503: busy");
  EXPECT_FALSE(store->GetMessage(ctx, 424242).value());

  auto manual = store->MoveMessageToDead(ctx, a, "manual", std::nullopt);
  ASSERT_TRUE(manual) << manual.error().Message();
  ASSERT_TRUE(*manual);
  auto rejected = store->MoveMessageToDead(ctx, b, "rejected", base::Error("target returned 400: bad order"));
  ASSERT_TRUE(rejected && *rejected);
  auto d = store->GetDeadLetter(ctx, **manual).value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->OriginalID, a);
  EXPECT_EQ(d->Reason, "manual");
  EXPECT_EQ(d->BodySize, 8);
  EXPECT_EQ(d->Attempts, 1);
  EXPECT_EQ(d->LastError, "target returned 503: busy");
  d = store->GetDeadLetter(ctx, **rejected).value();
  EXPECT_EQ(d->Attempts, 1);
  EXPECT_EQ(d->LastError, "target returned 400: bad order");
  EXPECT_FALSE(store->GetDeadLetter(ctx, 424242).value());
  // Not pending any more, or never there: nothing happens.
  for (int64_t id : {a, b, int64_t(999)})
    EXPECT_FALSE(store->MoveMessageToDead(ctx, id, "manual", std::nullopt).value());
  EXPECT_EQ(counter("dead_lettered"), 2);
  EXPECT_EQ(counter("failed"), 2);  // MarkFailed and the rejected attempt
  auto stats = store->GetStats(ctx).value();
  EXPECT_EQ(stats.Pending, 1);
  EXPECT_EQ(stats.QueueBytes, 2);
  EXPECT_EQ(stats.Dead, 2);
  EXPECT_EQ(store->GetPending(ctx, 10).value().at(0).ID, c);

  // The policy's moves tell which messages they took.
  int64_t e = enqueue("e");
  std::vector<relay::MovedMessage> moved;
  ASSERT_EQ(store->MoveAgedToDead(ctx, -1h, &moved).value(), 2);
  ASSERT_EQ(moved.size(), 2u);
  std::set<int64_t> queueIds;
  for (const auto& mv : moved) {
    queueIds.insert(mv.QueueID);
    EXPECT_EQ(store->GetDeadLetter(ctx, mv.DeadLetterID).value()->OriginalID, mv.QueueID);
  }
  EXPECT_EQ(queueIds, (std::set<int64_t>{c, e}));
  int64_t f = enqueue("ffff");
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1, &moved).value(), 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].QueueID, f);
}

TEST_F(PgStoreTest, ReplaysByReasonAndTimeWithThePairsOfIds) {
  // Moved at 12:00:00 (manual), 12:30:00 (max_age) and 13:00:00 (manual), on the server's clock
  // as the rows say.
  const std::pair<const char*, const char*> moves[] = {
      {"one", "manual"}, {"two", "max_age"}, {"three", "manual"}};
  for (auto [body, reason] : moves)
    ASSERT_TRUE(store->MoveMessageToDead(ctx, enqueue(body), reason, std::nullopt).value());
  q("UPDATE dead_letters SET moved_at = CASE reason WHEN 'max_age' THEN '2025-03-01 12:30:00' ELSE "
    "CASE WHEN convert_from(body, 'UTF8') = 'one' THEN '2025-03-01 12:00:00' ELSE '2025-03-01 13:00:00' END "
    "END");
  relay::ReplayFilter filter;
  filter.Reason = "manual";
  filter.Since = utc(2025, 3, 1, 12, 0, 0) + 500ms;  // within the second of the first: after it
  std::vector<relay::MovedMessage> replayed;
  ASSERT_EQ(store->ReplayDeadLetters(ctx, filter, &replayed).value(), 1);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(store->GetMessage(ctx, replayed[0].QueueID).value()->Body, "three");
  EXPECT_FALSE(store->GetDeadLetter(ctx, replayed[0].DeadLetterID).value());
  relay::ReplayFilter until;
  until.Until = utc(2025, 3, 1, 12, 30, 0);  // before, not at
  ASSERT_EQ(store->ReplayDeadLetters(ctx, until, &replayed).value(), 1);
  EXPECT_EQ(store->GetMessage(ctx, replayed.at(0).QueueID).value()->Body, "one");
  relay::ReplayFilter nothing;
  nothing.Reason = "rejected";
  EXPECT_EQ(store->ReplayDeadLetters(ctx, nothing, &replayed).value(), 0);
  EXPECT_TRUE(replayed.empty());
  // No filter: the rest; one by id says its new id.
  int64_t four = enqueue("four");
  int64_t back = store->MoveMessageToDead(ctx, four, "manual", std::nullopt).value().value();
  auto id = store->ReplayDeadLetter(ctx, back);
  ASSERT_TRUE(id);
  EXPECT_EQ(store->GetMessage(ctx, *id).value()->Body, "four");
  EXPECT_EQ(store->ReplayDeadLetter(ctx, back).value(), 0);
  ASSERT_EQ(store->ReplayDeadLetters(ctx, {}, &replayed).value(), 1);
  EXPECT_EQ(store->GetMessage(ctx, replayed.at(0).QueueID).value()->Body, "two");
  auto stats = store->GetStats(ctx).value();
  EXPECT_EQ(stats.Pending, 4);
  EXPECT_EQ(stats.Dead, 0);
}

TEST_F(PgStoreTest, PagesAfterAGivenRow) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; i++) ids.push_back(enqueue(label("p", i)));
  auto page = store->GetPendingAfter(ctx, ids[2], 3).value();
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].ID, ids[3]);
  EXPECT_EQ(page[2].ID, ids[5]);
  ASSERT_TRUE(store->MarkSuccess(ctx, ids[5]));
  page = store->GetPendingAfter(ctx, ids[5], 3).value();  // gone: the ids above it
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].ID, ids[6]);

  ASSERT_EQ(store->MoveAgedToDead(ctx, -1h).value(), 6);
  q("UPDATE dead_letters SET moved_at = '2025-03-01 11:00:00' WHERE original_id = " + std::to_string(ids[6]));
  std::vector<int64_t> all, paged;
  auto listed = store->GetDeadLetters(ctx, 100).value();
  for (const auto& d : listed) all.push_back(d.ID);
  ASSERT_EQ(all.size(), 6u);
  auto first = store->GetDeadLetters(ctx, 2).value();
  for (const auto& d : first) paged.push_back(d.ID);
  while (paged.size() < all.size()) {
    auto next = store->GetDeadLettersAfter(ctx, paged.back(), 2).value();
    ASSERT_FALSE(next.empty());
    for (const auto& d : next) paged.push_back(d.ID);
  }
  EXPECT_EQ(paged, all);
  EXPECT_TRUE(store->GetDeadLettersAfter(ctx, all.back(), 2).value().empty());
  ASSERT_TRUE(store->DeleteDeadLetter(ctx, all[1]));
  auto after = store->GetDeadLettersAfter(ctx, all[1], 1).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_LT(after[0].ID, all[1]);
}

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
  EXPECT_EQ(b.error().Message(), "the queue is on PostgreSQL: back it up with pg_dump");
}

// Concurrent enqueues share one commit; the one whose insert fails fails alone, the others get
// their ids in the order they came.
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
  EXPECT_EQ(store->Commits(), commits + 2);  // the first one's, then one for all the rest
  std::lock_guard lk(mu);
  ASSERT_FALSE(results[7]);
  EXPECT_EQ(results[7].error().Message(), "failed to enqueue message: refused by test (SQLSTATE P0001)");
  int64_t last = 0;
  for (int i = 0; i < kOps; ++i) {
    if (i == 7) continue;
    ASSERT_TRUE(results[size_t(i)]) << i << ": " << results[size_t(i)].error().Message();
    EXPECT_GT(*results[size_t(i)], last);
    last = *results[size_t(i)];
  }
  EXPECT_EQ(qi("SELECT count(*) FROM queue"), kOps);  // the first and 19 of the 20
  EXPECT_EQ(counter("received"), kOps);
}

TEST_F(PgStoreTest, AFailingCounterUpdateFailsNothing) {
  refuse("daily_stats");
  int64_t id = enqueue("x");
  EXPECT_GT(id, 0);
  EXPECT_TRUE(store->MarkFailed(ctx, id, base::Error("e")));
  EXPECT_EQ(q("SELECT count(*) FROM daily_stats"), "0");
  EXPECT_EQ(q("SELECT attempts FROM queue"), "1");
}

TEST_F(PgStoreTest, AFailedMoveLeavesBothTablesAsTheyWere) {
  int64_t id = enqueue("x");
  age(id, 7200);
  refuse("dead_letters");
  auto n = store->MoveAgedToDead(ctx, 1h);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "failed to move aged messages: refused by test (SQLSTATE P0001)");
  auto m = store->MoveOldestToDead(ctx, 100);
  ASSERT_FALSE(m);
  EXPECT_EQ(q("SELECT count(*) FROM queue"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM dead_letters"), "0");
  EXPECT_EQ(counter("dead_lettered"), 0);
}

TEST_F(PgStoreTest, AnEndedContextFailsEveryOperationWithItsError) {
  int64_t id = enqueue("x");
  base::Context ended = base::Context::WithCancel(ctx);
  ended.Cancel();
  std::vector<std::pair<std::string, base::Status>> results;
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
    EXPECT_TRUE(r.error().IsCanceled()) << name << ": " << r.error().Message();
  }
  EXPECT_EQ(results[0].second.error().Message(), "failed to enqueue message: context canceled");
  EXPECT_EQ(q("SELECT count(*) FROM queue"), "1");
  bool called = false;
  store->EnqueueAsync(ended, msg("z"), [&](base::Result<int64_t> r) {
    called = true;
    EXPECT_FALSE(r);
  });
  EXPECT_TRUE(called);  // told at once, on this thread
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
  other->Close();
  third->Close();
}

TEST_F(PgStoreTest, OperationsAfterCloseFail) {
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  auto e = store->Enqueue(ctx, msg("x"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "failed to enqueue message: database is closed");
  EXPECT_EQ(store->Ping(ctx).error().Message(), "database is closed");
  EXPECT_FALSE(store->CheckReady(ctx).Reachable);
  EXPECT_EQ(store->GetPending(ctx, 1).error().Message(),
            "failed to get pending messages: database is closed");
  store.reset();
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

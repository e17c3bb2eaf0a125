// The drain's lease on a real PostgreSQL server: one holder among relays, a hand-over when the
// holder stops or its session ends, a holder that stops on its own when the server no longer
// answers it, marks that commit only on the lease's session, and the breaker's record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "relay/store/drain_lease.h"
#include "relay/store/postgres/pg_store.h"
#include "support/log_records.h"
#include "support/pg_server.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

testsupport::PgServer& server() {
  return testsupport::PgServer::SharedOrExit();
}

std::string dbName() {
  return server().DatabaseName();
}

using Records = testsupport::LogRecords;

template <typename F>
bool eventually(F f, std::chrono::milliseconds within) {
  auto until = SteadyClock::now() + within;
  while (SteadyClock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class PgLeaseTest : public ::testing::Test {
 protected:
  static constexpr auto kLease = 2s;

  void SetUp() override {
    static int n = 0;
    // Built up piece by piece: GCC 12 warns falsely about "l" + to_string(...).
    schema = "l";
    schema += std::to_string(::getpid());
    schema += "_";
    schema += std::to_string(++n);
    ASSERT_TRUE(server().Query(dbName(), "CREATE SCHEMA " + schema)) << "create schema";
    url = server().DatabaseURL() + "?options=-c%20search_path%3D" + schema;
    for (auto* s : {&one, &two}) {
      auto st = relay::NewPostgresStore(url, {.logger = &records.logger, .startRetry = 0s});
      ASSERT_TRUE(st) << st.error().Message();
      *s = std::move(*st);
    }
  }

  void TearDown() override {
    for (auto* l : {&a, &b})
      if (*l) (*l)->Stop();
    a.reset();
    b.reset();
    for (auto* s : {&one, &two})
      if (*s) (*s)->Close();
  }

  std::unique_ptr<relay::DrainLease> lease(relay::PostgresStore& s) {
    auto l = s.NewDrainLease({.length = kLease});
    l->Start();
    return l;
  }

  std::string q(const std::string& sql) {
    auto r = server().Query(dbName(), "SET search_path TO " + schema + "; " + sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r.value_or("<error>");
  }

  // The server process of the session that holds this schema's lock, or 0.
  pid_t holderBackend() {
    std::string pid = q(
        "SELECT coalesce(max(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND classid = 1919250789 AND "
        "objid = hashtext('" +
        schema + "')::oid AND granted");
    return pid_t(std::stol(pid));
  }

  int64_t enqueue(relay::PostgresStore& s, const std::string& body) {
    relay::Message m;
    m.Body = body;
    auto id = s.Enqueue(ctx, m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  Records records;
  std::string schema, url;
  std::unique_ptr<relay::PostgresStore> one, two;
  std::unique_ptr<relay::DrainLease> a, b;
  base::Context ctx;
};

TEST_F(PgLeaseTest, OneHolderAtATimeAndAHandOverWhenItStops) {
  a = lease(*one);
  ASSERT_TRUE(eventually([&] { return a->Current().has_value(); }, 3s));
  EXPECT_TRUE(a->Shared());
  b = lease(*two);
  // b campaigns about once a second and keeps losing while a holds.
  auto until = SteadyClock::now() + 2500ms;
  while (SteadyClock::now() < until) {
    ASSERT_FALSE(b->Current()) << "two holders at once";
    ASSERT_TRUE(a->Current());
    std::this_thread::sleep_for(20ms);
  }
  auto held = a->Current();
  ASSERT_TRUE(held);
  a->Stop();
  // Stopping ends the holding and its context, and closes the session: b need not wait for the
  // lease to run out.
  EXPECT_FALSE(a->Current());
  EXPECT_FALSE(a->Valid(held->Number));
  EXPECT_TRUE(held->Ctx.Done());
  ASSERT_TRUE(eventually([&] { return b->Current().has_value(); }, 1500ms));
  EXPECT_EQ(records.count("drain lease acquired"), 2u);
  EXPECT_EQ(records.count("drain lease released"), 1u);
  EXPECT_EQ(records.count("drain lease lost"), 0u);
}

TEST_F(PgLeaseTest, MarksCommitOnTheLeaseSessionAndNotOnceItHasEnded) {
  int64_t id1 = enqueue(*one, "first"), id2 = enqueue(*one, "second");
  a = lease(*one);
  ASSERT_TRUE(eventually([&] { return a->Current().has_value(); }, 3s));
  const uint64_t first = a->Current()->Number;
  std::optional<base::Status> done;
  a->MarkSuccessAsync(first, ctx, id1, [&](base::Status s) { done = s; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error().Message();
  EXPECT_EQ(q("SELECT count(*) FROM queue WHERE id = " + std::to_string(id1)), "0");
  EXPECT_EQ(q("SELECT coalesce(sum(forwarded), 0) FROM daily_stats"), "1");
  EXPECT_EQ(q("SELECT sum(pending) FROM queue_totals"), "1");

  // The session goes (a failover, an administrator): the holding ends with it.
  pid_t backend = holderBackend();
  ASSERT_GT(backend, 0);
  q("SELECT pg_terminate_backend(" + std::to_string(backend) + ")");
  auto s = a->MarkFailed(first, ctx, id2, base::Error("target down"));
  EXPECT_FALSE(s);
  // At once, not when the lease's thread gets to it: a drain that went on would deliver the next
  // message with its mark bound to fail, a second duplicate in one hand-over.
  EXPECT_FALSE(a->Valid(first)) << "the holding outlived the session its mark found gone";
  ASSERT_TRUE(eventually([&] { return !a->Valid(first); }, 3s));
  // The relay campaigns again and wins, the lock being free; a mark of the holding that ended
  // still fails.
  ASSERT_TRUE(eventually([&] { return a->Current() && a->Current()->Number > first; }, 3s));
  s = a->MarkFailed(first, ctx, id2, base::Error("target down"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "drain lease lost");
  EXPECT_EQ(q("SELECT attempts FROM queue WHERE id = " + std::to_string(id2)), "0");
  EXPECT_EQ(records.count("drain lease lost"), 1u) << records.all();
  EXPECT_EQ(records.count("drain lease acquired"), 2u);
  EXPECT_TRUE(a->MarkFailed(a->Current()->Number, ctx, id2, base::Error("target down")));
  EXPECT_EQ(q("SELECT attempts FROM queue WHERE id = " + std::to_string(id2)), "1");
}

// The server stops answering the holder (its process is stopped, as a partition or a hung server
// would look): the holder gives the drain up on its own, before the lease could pass to another.
TEST_F(PgLeaseTest, AHolderTheServerNoLongerAnswersStopsBeforeTheLeaseCanPass) {
  a = lease(*one);
  ASSERT_TRUE(eventually([&] { return a->Current().has_value(); }, 3s));
  auto held = a->Current();
  pid_t backend = holderBackend();
  ASSERT_GT(backend, 0);
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  auto stopped = SteadyClock::now();
  bool gaveUp = eventually([&] { return !a->Valid(held->Number); }, 3s);
  auto after = SteadyClock::now() - stopped;
  bool ctxEnded = eventually([&] { return held->Ctx.Done(); }, 1s);
  ::kill(backend, SIGCONT);
  ASSERT_TRUE(gaveUp);
  EXPECT_TRUE(ctxEnded);
  // The last answered heartbeat was sent at most a tenth of the lease before the stop; the
  // holding runs out half a lease after it, well before the server could end the session.
  EXPECT_LT(after, kLease / 2 + kLease / 10 + 300ms);
  EXPECT_TRUE(eventually([&] { return records.count("drain lease lost") == 1; }, 3s)) << records.all();
  // The session is gone once the server runs again, and another relay takes the drain.
  b = lease(*two);
  EXPECT_TRUE(eventually([&] { return a->Current().has_value() || b->Current().has_value(); }, 5s));
}

TEST_F(PgLeaseTest, TheBreakerIsStoredByTheHolderAndResetByAnyRelay) {
  a = lease(*one);
  ASSERT_TRUE(eventually([&] { return a->Current().has_value(); }, 3s));
  b = lease(*two);
  auto fresh = b->LoadCircuit(ctx);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->State, 0);
  EXPECT_EQ(fresh->Resets, 0);

  const auto failedAt = base::SystemTime(std::chrono::seconds(1'700'000'000));
  const auto probeAt = failedAt + 30s;
  a->SaveCircuit({.State = 1, .Failures = 3, .LastFailure = failedAt, .NextProbe = probeAt});
  // A relay that does not hold the drain writes nothing.
  b->SaveCircuit({.State = 2, .Failures = 9});
  ASSERT_TRUE(eventually(
      [&] {
        auto r = b->LoadCircuit(ctx);
        return r && r->State == 1;
      },
      3s));
  auto r = b->LoadCircuit(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Failures, 3);
  EXPECT_EQ(r->LastFailure, failedAt);
  EXPECT_EQ(r->NextProbe, probeAt);

  auto resets = b->ResetCircuit(ctx);
  ASSERT_TRUE(resets) << resets.error().Message();
  EXPECT_EQ(*resets, 1);
  r = a->LoadCircuit(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, 0);
  EXPECT_EQ(r->Failures, 0);
  EXPECT_EQ(r->Resets, 1);
  EXPECT_EQ(r->LastFailure, failedAt);
}

}  // namespace

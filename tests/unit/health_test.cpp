// Readiness with a real breaker: the three 503 reasons, the near-capacity threshold and the
// breaker's state in the reply. SQLite's own errors carry no client text, so the escaping of an
// error message is shown with a store that fails on purpose; a closed real store shows the rest.
#include "relay/health.h"

#include <gtest/gtest.h>

#include "relay/store/sqlite/sqlite_store.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

using namespace std::chrono_literals;

// A store whose readiness answer is what the test says; nothing else is used by readiness, and
// the two separate calls readiness once made count as misuse.
class ScriptedStore : public relay::Store {
 public:
  // Unset means that part of the check succeeds; the two can be set independently.
  std::optional<base::Error> pingError, statsError;
  int64_t pending = 0;
  int checks = 0;
  std::optional<base::Context::Clock::time_point> readyDeadline;

  // Fills both halves of the answer separately, so with only pingError set there is still a
  // pending count, and the handler has to look at Reachable to notice the failure. The deadline is
  // kept for the test that checks how long readiness is willing to wait.
  relay::Readiness CheckReady(const base::Context& ctx) override {
    ++checks;
    readyDeadline = ctx.Deadline();
    relay::Readiness r;
    if (pingError) r.Reachable = base::Fail(*pingError);
    if (statsError) {
      r.Pending = base::Fail(*statsError);
    } else {
      r.Pending = pending;
    }
    return r;
  }
  base::Status Ping(const base::Context&) override { return unused(); }
  base::Result<relay::QueueStats> GetStats(const base::Context&) override { return unused(); }

  base::Status Close() override { return unused(); }
  base::Status DeleteDeadLetter(const base::Context&, int64_t) override { return unused(); }
  base::Status DeleteMessage(const base::Context&, int64_t) override { return unused(); }
  base::Result<int64_t> Enqueue(const base::Context&, const relay::Message&) override { return unused(); }
  base::Result<std::vector<relay::DeadLetter>> GetDeadLetters(const base::Context&, int64_t) override {
    return unused();
  }
  base::Result<std::vector<relay::Message>> GetPending(const base::Context&, int64_t) override {
    return unused();
  }
  base::Status MarkFailed(const base::Context&, int64_t, const std::optional<base::Error>&) override {
    return unused();
  }
  base::Status MarkSuccess(const base::Context&, int64_t) override { return unused(); }
  base::Result<int64_t> MoveAgedToDead(const base::Context&, base::Duration,
                                       std::vector<relay::MovedMessage>*) override {
    return unused();
  }
  base::Result<int64_t> MoveOldestToDead(const base::Context&, int64_t,
                                         std::vector<relay::MovedMessage>*) override {
    return unused();
  }
  base::Result<int64_t> PurgeDeadLetters(const base::Context&) override { return unused(); }
  base::Result<int64_t> ReplayAllDeadLetters(const base::Context&) override { return unused(); }
  base::Result<int64_t> ReplayDeadLetter(const base::Context&, int64_t) override { return unused(); }
  base::Result<relay::BackupFile> Backup(const base::Context&) override { return unused(); }
  // Returns a plain bool, which has no room for an error, so unlike its neighbours it cannot
  // report misuse through unused().
  bool DeliveryPaused() const override { return false; }
  base::Result<std::vector<relay::DeadLetter>> GetDeadLettersAfter(const base::Context&, int64_t,
                                                                   int64_t) override {
    return unused();
  }
  base::Result<std::optional<relay::DeadLetter>> GetDeadLetter(const base::Context&, int64_t) override {
    return unused();
  }
  base::Result<std::optional<relay::Message>> GetMessage(const base::Context&, int64_t) override {
    return unused();
  }
  base::Result<std::vector<relay::Message>> GetPendingAfter(const base::Context&, int64_t, int64_t) override {
    return unused();
  }
  base::Result<std::optional<int64_t>> MoveMessageToDead(const base::Context&, int64_t, const std::string&,
                                                         const std::optional<base::Error>&) override {
    return unused();
  }
  base::Result<int64_t> ReplayDeadLetters(const base::Context&, const relay::ReplayFilter&,
                                          std::vector<relay::MovedMessage>*) override {
    return unused();
  }
  base::Result<bool> SetDeliveryPaused(const base::Context&, bool) override { return unused(); }

 private:
  // std::unexpected converts to a Status as well as to a Result of whatever type, so one helper
  // serves all these signatures. ADD_FAILURE marks the test as failed even if the handler swallows
  // the returned error, and lets it run on.
  static std::unexpected<base::Error> unused() {
    ADD_FAILURE() << "readiness used a store operation it has no business with";
    return base::Fail("unused");
  }
};

// health is built from the three members above it and so comes last. Tests change config and store
// after it is built, so they rely on the handler looking at both at the time of the request. With
// a threshold of 1 a single recorded failure opens the breaker.
struct Fixture {
  relay::Config config;
  relay::CircuitBreaker breaker{relay::CircuitOptions{.failureThreshold = 1, .probeJitter = 0s}};
  ScriptedStore store;
  relay::HealthHandler health{store, breaker, config};

  // Calls the handler directly, without routing, and checks the content type here so that it holds
  // for ready and not ready replies alike.
  promtest::RecordingWriter ready() {
    promtest::RecordingWriter w;
    net::Request r;
    r.method = "GET";
    r.path = "/ready";
    health.Ready(w, r);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    return w;
  }
};

TEST(Ready, StoreErrorsAre503WithTheirTextEscaped) {
  Fixture f;
  f.store.pingError = base::Error("disk <sda1> & friends gone");
  auto w = f.ready();
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body,
            "{\"status\":\"not ready\",\"reason\":\"database unavailable\","
            "\"error\":\"disk \\u003csda1\\u003e \\u0026 friends gone\"}\n");

  // Cleared so that only the count fails now and the second reason can show.
  f.store.pingError.reset();
  // Wrap puts its text before the cause with a colon between, and the escaping must cover the
  // joined message.
  f.store.statsError = base::Error::Wrap("failed to count pending", base::Error("<locked> & busy"));
  w = f.ready();
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body,
            "{\"status\":\"not ready\",\"reason\":\"cannot get stats\","
            "\"error\":\"failed to count pending: \\u003clocked\\u003e \\u0026 busy\"}\n");
}

// The start is taken before the call, so a deadline of 5 s set inside cannot measure less than 5 s
// from it; the extra second above allows for a slow machine.
TEST(Ready, AsksTheStoreOnceAndWaitsAtMostFiveSeconds) {
  Fixture f;
  auto before = base::Context::Clock::now();
  f.ready();
  EXPECT_EQ(f.store.checks, 1);
  // Checked with ASSERT because a context without a deadline would leave nothing to dereference
  // below.
  ASSERT_TRUE(f.store.readyDeadline);
  EXPECT_GE(*f.store.readyDeadline - before, 5s);
  EXPECT_LE(*f.store.readyDeadline - before, 6s);
}

// Not ready means strictly more than nine tenths of MaxQueueLen: of 10, 9 still passes and 10 does
// not; of 3 the line is 2.7, so 2 passes and 3 does not. Zero or a negative limit switches the
// check off. In the last pair the pending count must be compared as an integer: doubles of that
// size are 1024 apart, so as doubles the two neighbouring counts would be equal and could not give
// different answers.
TEST(Ready, NearCapacityThreshold) {
  const struct {
    int64_t maxQueueLen, pending;
    int status;
  } cases[] = {
      {100000, 90000, 200},
      {100000, 90001, 503},
      {10, 9, 200},
      {10, 10, 503},
      {1, 0, 200},
      {1, 1, 503},
      {0, 1000000, 200},
      {-1, 1000000, 200},
      {3, 2, 200},
      {3, 3, 503},
      // Past 2^53 the product in double precision decides, not the exact nine tenths (...226).
      {9223372036854775807, 8301034833169298432, 200},
      {9223372036854775807, 8301034833169298433, 503},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no count or limit carries over.
    Fixture f;
    f.config.MaxQueueLen = c.maxQueueLen;
    f.store.pending = c.pending;
    auto w = f.ready();
    EXPECT_EQ(w.status, c.status) << c.maxQueueLen << " " << c.pending;
    std::string n = std::to_string(c.pending);
    // Three shapes of reply: near capacity gives the count but no breaker state, an empty queue
    // leaves the count out altogether, and otherwise both are present.
    if (c.status == 503) {
      EXPECT_EQ(w.body,
                "{\"status\":\"not ready\",\"reason\":\"queue near capacity\",\"pending\":" + n + "}\n");
    } else if (c.pending == 0) {
      EXPECT_EQ(w.body, "{\"status\":\"ready\",\"circuit_state\":\"closed\"}\n");
    } else {
      EXPECT_EQ(w.body, "{\"status\":\"ready\",\"pending\":" + n + ",\"circuit_state\":\"closed\"}\n");
    }
  }
}

TEST(Ready, BreakerStateIsReportedNotJudged) {
  Fixture f;
  f.store.pending = 2;
  // One failure is enough at this fixture's threshold. The reply must name the open state and
  // still be 200.
  f.breaker.RecordFailure();
  auto w = f.ready();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"status\":\"ready\",\"pending\":2,\"circuit_state\":\"open\"}\n");
}

TEST(Ready, ClosedRealStoreIsUnavailableAndHealthStaysOk) {
  testsupport::TempDir dir;
  auto s = relay::NewSQLiteStore(dir.file("queue.db"));
  ASSERT_TRUE(s) << s.error().Message();
  relay::Config config;
  relay::CircuitBreaker breaker{relay::CircuitOptions{}};
  relay::HealthHandler health(**s, breaker, config);
  // Closes the database but keeps the object, which the handler still refers to.
  ASSERT_TRUE((*s)->Close());
  promtest::RecordingWriter w;
  net::Request r;
  health.Ready(w, r);
  EXPECT_EQ(w.status, 503);
  // Only the beginning is compared, since the rest is the store's own error text.
  EXPECT_TRUE(
      w.body.starts_with("{\"status\":\"not ready\",\"reason\":\"database unavailable\",\"error\":\""))
      << w.body;
  // The same handler over the same closed store: health answers 200 regardless of the store, where
  // readiness gave 503.
  promtest::RecordingWriter h;
  health.Health(h, r);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
}

}  // namespace

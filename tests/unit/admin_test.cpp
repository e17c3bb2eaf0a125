// The admin API in process: its routes on a real router, with a real SQLite queue, real metrics,
// a real breaker on a hand-moved clock and real HTTP targets; only the request side is played
// in memory, which lets the tests choose any peer address. The lockout table on its own clock.
#include "relay/admin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <tuple>

#include "net/http_server.h"
#include "net/server_runtime.h"
#include "prom/exposition.h"
#include "prom/registry.h"
#include "support/http_target.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_cert.h"
#include "unit/prom_testing.h"
#include "unit/store_support.h"

namespace {

using namespace std::chrono_literals;
using relay::CircuitState;
using relay::LockoutTable;

// ---- lockout table ----

struct Lockout {
  LockoutTable::TimePoint t{std::chrono::hours(1)};
  LockoutTable table;
  explicit Lockout(size_t capacity = LockoutTable::kDefaultCapacity)
      : table([this] { return t; }, capacity) {}
  void fail(const std::string& a, int n = 1) {
    for (int i = 0; i < n; i++) table.recordFailedAttempt(a);
  }
};

TEST(LockoutTable, FifthFailureInARowLocksForTheWindow) {
  Lockout l;
  l.fail("a", 4);
  EXPECT_FALSE(l.table.isLockedOut("a"));
  l.fail("a");
  EXPECT_TRUE(l.table.isLockedOut("a"));
  EXPECT_FALSE(l.table.isLockedOut("b"));
  // Exactly five minutes after the fifth failure still counts as within.
  l.t += 300s;
  EXPECT_TRUE(l.table.isLockedOut("a"));
  l.t += 1ns;
  EXPECT_FALSE(l.table.isLockedOut("a"));
  EXPECT_EQ(l.table.Size(), 0u);
  // Afresh: one failure does not lock again.
  l.fail("a");
  EXPECT_FALSE(l.table.isLockedOut("a"));
}

TEST(LockoutTable, FailuresFurtherApartThanTheWindowStartAfresh) {
  const struct {
    std::chrono::nanoseconds gap;
    bool locked;
  } cases[] = {{300s, true}, {300s + 1ns, false}, {6min, false}, {1s, true}};
  for (const auto& c : cases) {
    Lockout l;
    for (int i = 0; i < 5; i++) {
      if (i) l.t += c.gap;
      l.fail("a");
    }
    EXPECT_EQ(l.table.isLockedOut("a"), c.locked) << c.gap.count();
  }
}

TEST(LockoutTable, ClearWipesTheCount) {
  Lockout l;
  l.fail("a", 4);
  l.table.clearFailedAttempts("a");
  l.fail("a", 4);
  EXPECT_FALSE(l.table.isLockedOut("a"));
  l.fail("a");
  EXPECT_TRUE(l.table.isLockedOut("a"));
}

TEST(LockoutTable, StaleEntriesAreSweptOnTheNextFailure) {
  Lockout l;
  for (int i = 0; i < 1000; i++) l.fail("10.0.0." + std::to_string(i));
  l.fail("locked", 5);
  EXPECT_EQ(l.table.Size(), 1001u);
  l.t += 301s;
  l.fail("late");
  EXPECT_EQ(l.table.Size(), 1u);
}

TEST(LockoutTable, FullTableGivesUpExpiredThenOldestUnlockedNeverALock) {
  Lockout l(3);
  l.fail("old");  // t0
  l.t += 10s;
  l.fail("locked", 5);
  l.t += 10s;
  l.fail("young", 3);
  // Full: "old" is the oldest unlocked entry and gives way; the lock stays.
  l.fail("new");
  EXPECT_EQ(l.table.Size(), 3u);
  EXPECT_TRUE(l.table.isLockedOut("locked"));
  l.fail("young", 2);  // its count survived: 3 + 2
  EXPECT_TRUE(l.table.isLockedOut("young"));
  l.fail("new", 4);  // "new" was counted from its first failure: 1 + 4
  EXPECT_TRUE(l.table.isLockedOut("new"));

  // Every entry is locked now: a fourth address is not recorded, and no lock is lifted.
  l.fail("other", 10);
  EXPECT_FALSE(l.table.isLockedOut("other"));
  EXPECT_EQ(l.table.Size(), 3u);
  for (const char* a : {"locked", "young", "new"}) EXPECT_TRUE(l.table.isLockedOut(a)) << a;

  // Once the locks run out, the expired ones go before anything else.
  l.t += 295s;  // now t0+315s: past the window of "locked" (t0+10s), not of "young" and "new" (t0+20s)
  l.fail("other");
  EXPECT_EQ(l.table.Size(), 3u);
  EXPECT_FALSE(l.table.isLockedOut("locked"));
  EXPECT_TRUE(l.table.isLockedOut("young"));
  EXPECT_TRUE(l.table.isLockedOut("new"));
}

TEST(LockoutTable, ManyAddressesStayWithinTheCapAndCannotWashOutALock) {
  Lockout l;
  l.fail("attacker", 5);
  for (int i = 0; i < 100000; i++) {
    l.t += 1ms;  // 100 seconds in all: nothing expires on its own
    l.fail(std::to_string(i), 1 + i % 5);
  }
  EXPECT_LE(l.table.Size(), LockoutTable::kDefaultCapacity);
  EXPECT_TRUE(l.table.isLockedOut("attacker"));
}

TEST(ClientHost, HostPartOfThePeerAddress) {
  const struct {
    const char* peer;
    const char* host;
  } cases[] = {
      {"192.0.2.10:51234", "192.0.2.10"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"host:", "host"},
      {"192.0.2.10", "192.0.2.10"},  // no port: the whole text
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[::1]:80:90", "[::1]:80:90"},
      {"a]b:80", "a]b:80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::ClientHost(c.peer), c.host) << c.peer;
}

// ---- handler ----

using Recorder = testsupport::RecordingWriter;

struct Call {
  std::string method = "GET";
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer s3cret-token"}};
  std::string peer = "192.0.2.10:51234";
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = relay::NewSQLiteStore(dir.file("queue.db"), &clock);
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    metrics = relay::NewMetrics(&reg);
    config.AdminToken = "s3cret-token";
    config.CircuitFailureThreshold = 1;
    makeBreaker(100s);
  }

  void makeBreaker(base::Duration interval) {
    breaker = std::make_unique<relay::CircuitBreaker>(relay::CircuitOptions{
        .failureThreshold = config.CircuitFailureThreshold,
        .probeInterval = interval,
        .probeJitter = 0s,
        .now = [this] { return bt; },
    });
    breaker->SetOnStateChange(
        [this](CircuitState st) { events.push_back("hook:" + std::string(relay::CircuitStateName(st))); });
    admin.reset();
  }

  relay::AdminHandler& handler() {
    if (!admin) {
      admin =
          std::make_unique<relay::AdminHandler>(*store, *breaker, *metrics, config, logger,
                                                relay::AdminOptions{.lockout = &lockout, .clock = &clock});
      router = std::make_unique<net::Router>();
      admin->RegisterRoutes(*router);
    }
    return *admin;
  }

  Recorder serve(const Call& c) {
    handler();
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    r.rawQuery = c.query;
    r.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    r.remoteAddr = c.peer;
    Recorder w;
    w.onReply = [this] { events.push_back("reply"); };
    router->ServeHTTP(w, r);
    return w;
  }
  Recorder get(const std::string& path, const std::string& query = "") {
    return serve({.path = path, .query = query});
  }
  Recorder send(const std::string& method, const std::string& path) {
    return serve({.method = method, .path = path});
  }

  std::vector<std::string> logs() {
    std::lock_guard lk(logMu);
    return logLines;
  }
  // Records whose "msg" is msg.
  std::vector<std::string> logsOf(const std::string& msg) {
    std::vector<std::string> out;
    for (auto& l : logs())
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    return out;
  }
  double series(const std::string& key) {
    auto e = promtest::ParseText(prom::EncodeText(reg.Gather()));
    EXPECT_EQ(e.error, "");
    return e.series[key];
  }
  void advanceBreaker(base::Duration d) {
    bt.wall += std::chrono::duration_cast<base::SystemTime::duration>(d);
    bt.mono += d;
  }
  int64_t enqueue(relay::Message m) {
    auto id = store->Enqueue(ctx, m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  testsupport::TempDir dir;
  base::ManualClock clock{storetest::utc(2025, 3, 1, 12, 0, 0)};
  std::unique_ptr<relay::SQLiteStore> store;
  prom::Registry reg;
  std::unique_ptr<relay::Metrics> metrics;
  relay::Config config;
  relay::Instant bt{base::SystemTime(std::chrono::milliseconds(1'700'000'000'700)),
                    std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  std::unique_ptr<relay::CircuitBreaker> breaker;
  std::vector<std::string> events;
  std::mutex logMu;
  std::vector<std::string> logLines;
  base::Logger logger{base::Level::Debug, [this](std::string_view l) {
                        std::lock_guard lk(logMu);
                        logLines.emplace_back(l);
                      }};
  LockoutTable::TimePoint lockNow{std::chrono::hours(1)};
  LockoutTable lockout{[this] { return lockNow; }};
  std::unique_ptr<relay::AdminHandler> admin;
  std::unique_ptr<net::Router> router;
  base::Context ctx;
};

TEST_F(AdminTest, AuthorizationValuesOtherThanTheExactBearerTokenAreCountedFailures) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"missing", {}, 401},
      {"empty", {{"Authorization", ""}}, 401},
      {"bare token", {{"Authorization", "s3cret-token"}}, 401},
      {"lower-case scheme", {{"Authorization", "bearer s3cret-token"}}, 401},
      {"two blanks", {{"Authorization", "Bearer  s3cret-token"}}, 401},
      {"trailing blank", {{"Authorization", "Bearer s3cret-token "}}, 401},
      {"prefix of the token", {{"Authorization", "Bearer s3cret-toke"}}, 401},
      {"same length, last byte differs", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
      {"lower-case header name", {{"authorization", "Bearer s3cret-token"}}, 200},
      {"right value second", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer s3cret-token"}}, 401},
      {"right value first", {{"Authorization", "Bearer s3cret-token"}, {"Authorization", "Bearer x"}}, 200},
      {"long value", {{"Authorization", "Bearer " + std::string(8000, 'x')}}, 401},
  };
  int peer = 0;
  for (const auto& c : cases) {
    const std::string host = "198.51.100." + std::to_string(++peer);
    auto w = serve({.path = "/admin/circuit", .headers = c.headers, .peer = host + ":4000"});
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(w.body, "Unauthorized\n") << c.name;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(w.headers.Has("WWW-Authenticate"));
      // It counted: four more failures lock the address.
      for (int i = 0; i < 4; i++) lockout.recordFailedAttempt(host);
      EXPECT_TRUE(lockout.isLockedOut(host)) << c.name;
    } else {
      EXPECT_EQ(lockout.Size(), 0u) << c.name;
    }
    lockout.clearFailedAttempts(host);
  }
  auto recs = logsOf("unauthorized admin access");
  ASSERT_FALSE(recs.empty());
  EXPECT_NE(
      recs[0].find(
          R"("level":"WARN","msg":"unauthorized admin access","remote":"198.51.100.1","path":"/admin/circuit"})"),
      std::string::npos)
      << recs[0];
  for (const auto& l : logs()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(AdminTest, LockoutAnswers429WithoutLookingAtTheToken) {
  const Call wrong{.path = "/admin/queue/stats",
                   .headers = {{"Authorization", "Bearer nope"}},
                   .peer = "[2001:db8::7]:1234"};
  for (int i = 0; i < 5; i++) EXPECT_EQ(serve(wrong).status, 401);
  const auto lockedAt = lockNow;
  auto w = serve({.path = "/admin/queue/stats", .peer = "[2001:db8::7]:999"});
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, "Too many failed attempts. Try again later.\n");
  EXPECT_EQ(w.headers.Get("Retry-After"), "300");
  auto rec = logsOf("admin access rejected - IP locked out");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(
      rec[0].find(
          R"("level":"WARN","msg":"admin access rejected - IP locked out","remote":"2001:db8::7","path":"/admin/queue/stats"})"),
      std::string::npos)
      << rec[0];
  // Other addresses are not affected, and the lock is not extended by the refused requests.
  EXPECT_EQ(serve({.path = "/admin/queue/stats", .peer = "[2001:db8::8]:1"}).status, 200);
  // Retry-After: the whole seconds the lock has left, rounded up, and never 0, even in the last
  // instant of the window (which still counts as locked).
  const struct {
    base::Duration since;
    const char* retryAfter;
  } waits[] = {{500ms, "300"}, {1s, "299"}, {1s + 1ns, "299"}, {299s, "1"}, {299s + 1ns, "1"}, {300s, "1"}};
  for (const auto& c : waits) {
    lockNow = lockedAt + c.since;
    auto locked = serve({.path = "/admin/queue/stats", .peer = "[2001:db8::7]:1"});
    EXPECT_EQ(locked.status, 429) << c.since.count();
    EXPECT_EQ(locked.headers.Get("Retry-After"), c.retryAfter) << c.since.count();
  }
  lockNow = lockedAt + 301s;
  auto open = serve({.path = "/admin/queue/stats", .peer = "[2001:db8::7]:1"});
  EXPECT_EQ(open.status, 200);
  EXPECT_FALSE(open.headers.Has("Retry-After"));
}

TEST_F(AdminTest, RouterAnswersComeBeforeTheTokenAndAreNotCounted) {
  const struct {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/admin/status", 404, ""},
      {"GET", "/admin", 404, ""},
      {"GET", "/admin/circuit/reset", 405, "POST"},
      {"POST", "/admin/queue/stats", 405, "GET, HEAD"},
      {"PUT", "/admin/deadletters", 405, "DELETE, GET, HEAD"},
      {"PUT", "/admin/deadletters/replay", 405, "DELETE, GET, HEAD, POST"},
      {"GET", "/admin/queue/messages/7/deadletter", 405, "POST"},
      {"GET", "/admin/delivery/pause", 405, "POST"},
      {"POST", "/admin/backup", 405, "GET, HEAD"},
      {"GET", "/admin//circuit", 301, ""},
  };
  for (int round = 0; round < 3; round++)
    for (const auto& c : cases) {
      auto w = serve({.method = c.method, .path = c.path, .headers = {}});
      EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
      if (!c.allow.empty()) {
        EXPECT_EQ(w.headers.Get("Allow"), c.allow) << c.path;
      }
    }
  EXPECT_EQ(lockout.Size(), 0u);
  EXPECT_TRUE(logsOf("unauthorized admin access").empty());
}

TEST_F(AdminTest, BadIdsAre400AndReachNothing) {
  const char* ids[] = {"abc",
                       "1.5",
                       "-",
                       "+",
                       "--3",
                       "+-3",
                       "3-",
                       " 3",
                       "0x10",
                       "9223372036854775808",
                       "-9223372036854775809",
                       "replay"};
  const struct {
    std::string method, prefix, text;
  } routes[] = {
      {"DELETE", "/admin/queue/messages/", "Invalid message ID\n"},
      {"DELETE", "/admin/deadletters/", "Invalid dead letter ID\n"},
      {"POST", "/admin/deadletters/replay/", "Invalid dead letter ID\n"},
  };
  for (const auto& r : routes)
    for (const char* id : ids) {
      auto w = send(r.method, r.prefix + id);
      EXPECT_EQ(w.status, 400) << r.prefix << id;
      EXPECT_EQ(w.body, r.text) << r.prefix << id;
    }
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(series("quillet_dead_letters_replayed_total"), 0);
}

TEST_F(AdminTest, SignedAndExtremeIdsAreIds) {
  const struct {
    const char* text;
    const char* id;
  } cases[] = {{"-3", "-3"},
               {"+7", "7"},
               {"0", "0"},
               {"007", "7"},
               {"9223372036854775807", "9223372036854775807"},
               {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& c : cases) {
    auto w = send("DELETE", std::string("/admin/queue/messages/") + c.text);
    EXPECT_EQ(w.status, 200) << c.text;
    EXPECT_EQ(w.body, std::string("{\"deleted\":") + c.id + ",\"message\":\"Message deleted\"}\n");
  }
}

TEST_F(AdminTest, StoreFailuresAre500WithFixedTextsAndAnErrorRecord) {
  ASSERT_TRUE(store->Close());
  const struct {
    std::string method, path, text, record;
  } cases[] = {
      {"GET", "/admin/queue/stats", "Failed to get stats", "failed to get queue stats"},
      {"GET", "/admin/queue/messages", "Failed to list messages", "failed to list messages"},
      {"DELETE", "/admin/queue/messages/4", "Failed to delete message", "failed to delete message"},
      {"GET", "/admin/deadletters", "Failed to list dead letters", "failed to list dead letters"},
      {"POST", "/admin/deadletters/replay", "Failed to replay dead letters", "failed to replay dead letters"},
      {"POST", "/admin/deadletters/replay/4", "Failed to replay dead letter", "failed to replay dead letter"},
      {"DELETE", "/admin/deadletters", "Failed to purge dead letters", "failed to purge dead letters"},
      {"DELETE", "/admin/deadletters/4", "Failed to delete dead letter", "failed to delete dead letter"},
  };
  for (const auto& c : cases) {
    auto w = send(c.method, c.path);
    EXPECT_EQ(w.status, 500) << c.path;
    EXPECT_EQ(w.body, c.text + "\n") << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    auto rec = logsOf(c.record);
    ASSERT_EQ(rec.size(), 1u) << c.record;
    EXPECT_NE(rec[0].find("\"level\":\"ERROR\""), std::string::npos);
    bool withID = c.path.ends_with("/4");
    EXPECT_NE(rec[0].find(withID ? "\"id\":4,\"error\":\"" : "\"msg\":\"" + c.record + "\",\"error\":\""),
              std::string::npos)
        << rec[0];
  }
  EXPECT_EQ(series("quillet_dead_letters_replayed_total"), 0);
}

TEST_F(AdminTest, WriteLockOfAnotherProcessIsA500AfterTheBusyWait) {
  int64_t id = enqueue(storetest::msg("<a/>"));
  storetest::Raw other(dir.file("queue.db"));
  other.Exec("BEGIN IMMEDIATE");
  auto w = send("DELETE", "/admin/queue/messages/" + std::to_string(id));
  other.Exec("ROLLBACK");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to delete message\n");
  ASSERT_EQ(logsOf("failed to delete message").size(), 1u);
  EXPECT_NE(logsOf("failed to delete message")[0].find("locked"), std::string::npos);
  EXPECT_EQ(get("/admin/queue/stats").status, 200);
}

TEST_F(AdminTest, ListingElementsAndTheirOptionalFields) {
  storetest::ScopedTZ tz("XST-5:30");  // the host's zone must not show in the UTC times
  relay::Message plain = storetest::msg("<plain/>", "");
  int64_t a = enqueue(plain);
  clock.Advance(1s);
  int64_t b = enqueue(storetest::msg("<with-action/>", "urn:act"));
  ASSERT_TRUE(store->MarkFailed(ctx, b, base::Error("target said <no> & left")));
  clock.Advance(2250ms);

  auto w = get("/admin/queue/messages");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "[{\"id\":" + std::to_string(a) +
                ",\"created_at\":\"2025-03-01T12:00:00Z\",\"age_seconds\":3.25,\"content_type\":\"text/xml; "
                "charset=utf-8\",\"body_size\":8,\"remote_addr\":\"192.0.2.7\",\"status\":\"pending\","
                "\"attempts\":0},"
                "{\"id\":" +
                std::to_string(b) +
                ",\"created_at\":\"2025-03-01T12:00:01Z\",\"age_seconds\":2.25,\"content_type\":\"text/xml; "
                "charset=utf-8\",\"soap_action\":\"urn:act\",\"body_size\":14,\"remote_addr\":\"192.0.2.7\","
                "\"status\":\"pending\",\"attempts\":1,\"last_error\":\"target said \\u003cno\\u003e \\u0026 "
                "left\"}]\n");

  // Into the dead letters: the age still counts from creation, not from the move.
  clock.Advance(10s);
  auto moved = store->MoveAgedToDead(ctx, 1s);
  ASSERT_TRUE(moved);
  ASSERT_EQ(*moved, 2);
  clock.Advance(500ms);
  auto d = get("/admin/deadletters");
  EXPECT_EQ(d.status, 200);
  for (const char* part :
       {"\"moved_at\":\"2025-03-01T12:00:13Z\",\"age_seconds\":13.75,\"content_type\"",
        "\"moved_at\":\"2025-03-01T12:00:13Z\",\"age_seconds\":12.75,\"content_type\"",
        "\"body_size\":8,\"remote_addr\":\"192.0.2.7\",\"attempts\":0,\"reason\":\"max_age\"}",
        ",\"soap_action\":\"urn:act\",\"body_size\":14,\"remote_addr\":\"192.0.2.7\",\"attempts\":1,"
        "\"last_error\":\"target said \\u003cno\\u003e \\u0026 left\",\"reason\":\"max_age\"}"})
    EXPECT_NE(d.body.find(part), std::string::npos) << part << "\n" << d.body;
  EXPECT_EQ(d.body.find("\"status\""), std::string::npos) << d.body;
  auto one = get("/admin/deadletters", "limit=1");
  EXPECT_EQ(std::count(one.body.begin(), one.body.end(), '{'), 1) << one.body;
}

TEST_F(AdminTest, StatisticsWithTheBreakerInEachState) {
  enqueue(storetest::msg("<x/>"));
  clock.Advance(90500ms);
  const std::string head =
      "{\"pending\":1,\"dead\":0,\"queue_bytes\":4,\"oldest_message_age\":\"1m31s\","
      "\"oldest_message_age_seconds\":90.5,";
  EXPECT_EQ(get("/admin/queue/stats").body,
            head +
                "\"circuit_state\":\"closed\",\"forwarded_today\":0,\"failed_today\":0,"
                "\"consecutive_failures\":0}\n");

  breaker->RecordFailure();  // threshold 1: open, probe 100 s away
  const struct {
    base::Duration at;  // since the opening failure
    std::string tail;
  } open[] = {
      {87700ms, "\"next_probe_in\":\"12s\",\"next_probe_in_seconds\":12.3,"},
      {100s, "\"next_probe_in\":\"0s\","},  // due, nobody asked yet: no seconds field
      {101s, "\"next_probe_in\":\"0s\","},
  };
  base::Duration at{0};
  for (const auto& c : open) {
    advanceBreaker(c.at - at);
    at = c.at;
    EXPECT_EQ(get("/admin/queue/stats").body,
              head + "\"circuit_state\":\"open\",\"forwarded_today\":0,\"failed_today\":0," + c.tail +
                  "\"consecutive_failures\":1}\n");
  }
  ASSERT_TRUE(breaker->ShouldAttempt());
  EXPECT_EQ(get("/admin/queue/stats").body, head +
                                                "\"circuit_state\":\"half_open\",\"forwarded_today\":0,"
                                                "\"failed_today\":0,\"consecutive_failures\":1}\n");
}

TEST_F(AdminTest, CircuitReplyInTheLocalZone) {
  storetest::ScopedTZ tz("XST-5:30");
  EXPECT_EQ(get("/admin/circuit").body,
            "{\"state\":\"closed\",\"consecutive_failures\":0,\"failure_threshold\":1}\n");

  // Opened at 2023-11-14T22:13:20.7Z, probe 100 s later; whole seconds are truncated.
  breaker->RecordFailure();
  const std::string head =
      "{\"state\":\"open\",\"consecutive_failures\":1,\"failure_threshold\":1,"
      "\"last_failure\":\"2023-11-15T03:43:20+05:30\",\"next_probe\":\"2023-11-15T03:45:00+05:30\",";
  const struct {
    base::Duration at;
    std::string tail;
  } cases[] = {
      {75400ms, "\"next_probe_in\":\"25s\",\"next_probe_in_seconds\":24.6}\n"},
      {9600ms, "\"next_probe_in\":\"1m30s\",\"next_probe_in_seconds\":90.4}\n"},
      {97500ms, "\"next_probe_in\":\"3s\",\"next_probe_in_seconds\":2.5}\n"},
      {100s, "\"next_probe_in\":\"0s\"}\n"},
  };
  for (const auto& c : cases) {
    relay::Instant saved = bt;
    advanceBreaker(c.at);
    EXPECT_EQ(get("/admin/circuit").body, head + c.tail);
    bt = saved;
  }

  advanceBreaker(101s);
  ASSERT_TRUE(breaker->ShouldAttempt());
  EXPECT_EQ(get("/admin/circuit").body,
            "{\"state\":\"half_open\",\"consecutive_failures\":1,\"failure_threshold\":1,"
            "\"last_failure\":\"2023-11-15T03:43:20+05:30\"}\n");
  breaker->RecordSuccess();
  EXPECT_EQ(get("/admin/circuit").body,
            "{\"state\":\"closed\",\"consecutive_failures\":0,\"failure_threshold\":1,"
            "\"last_failure\":\"2023-11-15T03:43:20+05:30\"}\n");

  storetest::ScopedTZ utc("UTC0");
  EXPECT_NE(get("/admin/circuit").body.find("\"last_failure\":\"2023-11-14T22:13:20Z\""), std::string::npos);
}

TEST_F(AdminTest, ResetOfAnOpenAndOfAClosedBreaker) {
  breaker->RecordFailure();
  metrics->RecordCircuitState(CircuitState::Open);
  events.clear();
  auto w = send("POST", "/admin/circuit/reset");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"current_state\":\"closed\",\"message\":\"Circuit breaker reset to closed\","
            "\"previous_state\":\"open\"}\n");
  EXPECT_EQ(events, (std::vector<std::string>{"hook:closed", "reply"}));
  EXPECT_EQ(breaker->State(), CircuitState::Closed);
  EXPECT_EQ(breaker->ConsecutiveFailures(), 0);
  EXPECT_EQ(series("quillet_circuit_state{state=\"closed\"}"), 1);
  EXPECT_EQ(series("quillet_circuit_state{state=\"open\"}"), 0);
  auto rec = logsOf("circuit breaker reset via admin API");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(
      rec[0].find(R"("level":"INFO","msg":"circuit breaker reset via admin API","previous_state":"open"})"),
      std::string::npos);

  // Closed already: no hook, yet the gauge is set all the same.
  metrics->RecordCircuitState(CircuitState::HalfOpen);
  events.clear();
  w = send("POST", "/admin/circuit/reset");
  EXPECT_NE(w.body.find("\"previous_state\":\"closed\""), std::string::npos);
  EXPECT_EQ(events, (std::vector<std::string>{"reply"}));
  EXPECT_EQ(series("quillet_circuit_state{state=\"closed\"}"), 1);
  EXPECT_EQ(series("quillet_circuit_state{state=\"half_open\"}"), 0);
}

// The real store, noting whether any call arrives on one of the HTTP server's I/O threads.
class ThreadNotingStore : public relay::Store {
 public:
  explicit ThreadNotingStore(relay::Store& s) : s_(s) {}
  std::atomic<int> calls{0}, onIoThread{0};

  base::Status Close() override { return s_.Close(); }
  base::Status DeleteDeadLetter(const base::Context& c, int64_t id) override {
    return note(), s_.DeleteDeadLetter(c, id);
  }
  base::Status DeleteMessage(const base::Context& c, int64_t id) override {
    return note(), s_.DeleteMessage(c, id);
  }
  base::Result<int64_t> Enqueue(const base::Context& c, const relay::Message& m) override {
    return note(), s_.Enqueue(c, m);
  }
  base::Result<std::vector<relay::DeadLetter>> GetDeadLetters(const base::Context& c, int64_t n) override {
    return note(), s_.GetDeadLetters(c, n);
  }
  base::Result<std::vector<relay::Message>> GetPending(const base::Context& c, int64_t n) override {
    return note(), s_.GetPending(c, n);
  }
  base::Result<relay::QueueStats> GetStats(const base::Context& c) override { return note(), s_.GetStats(c); }
  base::Status MarkFailed(const base::Context& c, int64_t id, const std::optional<base::Error>& e) override {
    return note(), s_.MarkFailed(c, id, e);
  }
  base::Status MarkSuccess(const base::Context& c, int64_t id) override {
    return note(), s_.MarkSuccess(c, id);
  }
  base::Result<int64_t> MoveAgedToDead(const base::Context& c, base::Duration d,
                                       std::vector<relay::MovedMessage>* m) override {
    return note(), s_.MoveAgedToDead(c, d, m);
  }
  base::Result<int64_t> MoveOldestToDead(const base::Context& c, int64_t n,
                                         std::vector<relay::MovedMessage>* m) override {
    return note(), s_.MoveOldestToDead(c, n, m);
  }
  base::Result<relay::BackupFile> Backup(const base::Context& c) override { return note(), s_.Backup(c); }
  bool DeliveryPaused() const override { return s_.DeliveryPaused(); }
  base::Result<std::vector<relay::DeadLetter>> GetDeadLettersAfter(const base::Context& c, int64_t a,
                                                                   int64_t n) override {
    return note(), s_.GetDeadLettersAfter(c, a, n);
  }
  base::Result<std::optional<relay::DeadLetter>> GetDeadLetter(const base::Context& c, int64_t id) override {
    return note(), s_.GetDeadLetter(c, id);
  }
  base::Result<std::optional<relay::Message>> GetMessage(const base::Context& c, int64_t id) override {
    return note(), s_.GetMessage(c, id);
  }
  base::Result<std::vector<relay::Message>> GetPendingAfter(const base::Context& c, int64_t a,
                                                            int64_t n) override {
    return note(), s_.GetPendingAfter(c, a, n);
  }
  base::Result<std::optional<int64_t>> MoveMessageToDead(const base::Context& c, int64_t id,
                                                         const std::string& why,
                                                         const std::optional<base::Error>& f) override {
    return note(), s_.MoveMessageToDead(c, id, why, f);
  }
  base::Result<int64_t> ReplayDeadLetters(const base::Context& c, const relay::ReplayFilter& f,
                                          std::vector<relay::MovedMessage>* m) override {
    return note(), s_.ReplayDeadLetters(c, f, m);
  }
  base::Result<bool> SetDeliveryPaused(const base::Context& c, bool p) override {
    return note(), s_.SetDeliveryPaused(c, p);
  }
  base::Status Ping(const base::Context& c) override { return note(), s_.Ping(c); }
  base::Result<int64_t> PurgeDeadLetters(const base::Context& c) override {
    return note(), s_.PurgeDeadLetters(c);
  }
  base::Result<int64_t> ReplayAllDeadLetters(const base::Context& c) override {
    return note(), s_.ReplayAllDeadLetters(c);
  }
  base::Result<int64_t> ReplayDeadLetter(const base::Context& c, int64_t id) override {
    return note(), s_.ReplayDeadLetter(c, id);
  }

 private:
  void note() {
    calls++;
    if (net::detail::IoPool::OnIoThread()) onIoThread++;
  }
  relay::Store& s_;
};

TEST_F(AdminTest, StoreCallsNeverRunOnAnIoThread) {
  ThreadNotingStore noting(*store);
  relay::AdminHandler h(noting, *breaker, *metrics, config, logger, relay::AdminOptions{.lockout = &lockout});
  net::Router r;
  h.RegisterRoutes(r);
  testsupport::TestServer srv(net::ServerOptions{.addr = "127.0.0.1:0", .handler = r.AsHandler()});
  ASSERT_TRUE(srv.listening());
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/admin/queue/stats"},
      {"GET", "/admin/queue/messages"},
      {"DELETE", "/admin/queue/messages/1"},
      {"GET", "/admin/deadletters"},
      {"POST", "/admin/deadletters/replay"},
      {"POST", "/admin/deadletters/replay/1"},
      {"DELETE", "/admin/deadletters"},
      {"DELETE", "/admin/deadletters/1"},
      {"POST", "/admin/delivery/pause"},
      {"POST", "/admin/delivery/resume"},
      {"GET", "/admin/backup"},
  };
  for (const auto& [method, path] : calls) {
    auto resp = testsupport::DoRequest("127.0.0.1", srv.port(), method, path,
                                       "Authorization: Bearer s3cret-token\r\nContent-Length: 0\r\n");
    ASSERT_TRUE(resp) << path;
    EXPECT_EQ(resp->status, 200) << path;
  }
  ASSERT_TRUE(srv.Stop());
  EXPECT_EQ(noting.calls, 11);
  EXPECT_EQ(noting.onIoThread, 0);
}

// ---- the operator's toolbox ----

TEST_F(AdminTest, OneMessageInFullWithItsBodyAsTextOrBase64) {
  relay::Message text = storetest::msg("<order>caf\xc3\xa9 & \"tea\"</order>", "urn:order");
  text.Signature = "sha256=0011";
  int64_t a = enqueue(text);
  relay::Message binary = storetest::msg(std::string("\x00\x01\xfe\xff", 4), "");
  binary.Signature = "";
  int64_t b = enqueue(binary);
  clock.Advance(2s);
  ASSERT_TRUE(store->MarkFailed(ctx, a, base::Error("target returned 503: later")));
  clock.Advance(500ms);

  auto w = get("/admin/queue/messages/" + std::to_string(a));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      w.body,
      "{\"id\":" + std::to_string(a) +
          ",\"created_at\":\"2025-03-01T12:00:00Z\",\"age_seconds\":2.5,\"content_type\":\"text/xml; "
          "charset=utf-8\",\"soap_action\":\"urn:order\",\"body_size\":28,\"remote_addr\":\"192.0.2.7\","
          "\"signature\":\"sha256=0011\",\"status\":\"pending\",\"attempts\":1,\"last_attempt\":\"2025-03-"
          "01T12:00:02Z\",\"last_error\":\"target returned 503: "
          "later\",\"body\":\"\\u003corder\\u003ecaf\xc3\xa9 "
          "\\u0026 \\\"tea\\\"\\u003c/order\\u003e\"}\n");
  w = get("/admin/queue/messages/" + std::to_string(b));
  EXPECT_EQ(w.body,
            "{\"id\":" + std::to_string(b) +
                ",\"created_at\":\"2025-03-01T12:00:00Z\",\"age_seconds\":2.5,\"content_type\":\"text/xml; "
                "charset=utf-8\",\"body_size\":4,\"remote_addr\":\"192.0.2.7\",\"status\":\"pending\","
                "\"attempts\":0,\"body\":\"AAH+/w==\",\"body_encoding\":\"base64\"}\n");
  EXPECT_EQ(logsOf("message shown via admin API").size(), 2u);

  // The same for a dead letter, with why it was moved.
  int64_t dead = store->MoveMessageToDead(ctx, b, "manual", std::nullopt).value().value();
  w = get("/admin/deadletters/" + std::to_string(dead));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"id\":" + std::to_string(dead) + ",\"original_id\":" + std::to_string(b) +
                        ",\"created_at\":\"2025-03-01T12:00:00Z\",\"moved_at\":\"2025-03-01T12:00:02Z\","
                        "\"age_seconds\":2.5,\"content_type\":\"text/xml; charset=utf-8\",\"body_size\":4,"
                        "\"remote_addr\":\"192.0.2.7\",\"attempts\":0,\"reason\":\"manual\",\"body\":\"AAH+/"
                        "w==\",\"body_encoding\":\"base64\"}\n");

  // Overlong forms, surrogates and cut sequences are no UTF-8.
  for (std::string bad : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("ab\xe2\x82"),
                          std::string("\xf4\x90\x80\x80")}) {
    int64_t id = enqueue(storetest::msg(bad));
    EXPECT_NE(get("/admin/queue/messages/" + std::to_string(id)).body.find("\"body_encoding\":\"base64\""),
              std::string::npos);
  }
  int64_t emoji = enqueue(storetest::msg("\xf0\x9f\x93\xa6"));
  EXPECT_EQ(get("/admin/queue/messages/" + std::to_string(emoji)).body.find("body_encoding"),
            std::string::npos);

  const struct {
    std::string path;
    int status;
    std::string body;
  } missing[] = {
      {"/admin/queue/messages/999", 404, "Message not found\n"},
      {"/admin/queue/messages/" + std::to_string(b), 404, "Message not found\n"},  // a dead letter now
      {"/admin/queue/messages/abc", 400, "Invalid message ID\n"},
      {"/admin/deadletters/999", 404, "Dead letter not found\n"},
      {"/admin/deadletters/x1", 400, "Invalid dead letter ID\n"},
      {"/admin/deadletters/replay", 400, "Invalid dead letter ID\n"},
  };
  for (const auto& m : missing) {
    auto r = get(m.path);
    EXPECT_EQ(r.status, m.status) << m.path;
    EXPECT_EQ(r.body, m.body) << m.path;
  }
}

TEST_F(AdminTest, ParkingAMessage) {
  int64_t a = enqueue(storetest::msg("<poison/>"));
  int64_t b = enqueue(storetest::msg("<fine/>"));
  auto w = send("POST", "/admin/queue/messages/" + std::to_string(a) + "/deadletter");
  EXPECT_EQ(w.status, 200);
  auto dead = store->GetDeadLetters(ctx, 10).value();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(w.body, "{\"dead_letter_id\":" + std::to_string(dead[0].ID) +
                        ",\"message\":\"Message moved to dead letters\",\"moved\":" + std::to_string(a) +
                        "}\n");
  EXPECT_EQ(dead[0].Reason, "manual");
  EXPECT_EQ(store->GetPending(ctx, 10).value().at(0).ID, b);
  EXPECT_EQ(series("quillet_dead_letters_created_total{reason=\"manual\"}"), 1);
  auto rec = logsOf("message moved to dead letters via admin API");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("\"level\":\"INFO\",\"msg\":\"message moved to dead letters via admin API\",\"id\":" +
                        std::to_string(a) + ",\"dead_letter_id\":" + std::to_string(dead[0].ID) + "}"),
            std::string::npos)
      << rec[0];

  // Not pending any more, never there, or no id at all.
  for (auto [path, status, body] :
       {std::tuple{"/admin/queue/messages/" + std::to_string(a) + "/deadletter", 404, "Message not found\n"},
        std::tuple{std::string("/admin/queue/messages/424242/deadletter"), 404, "Message not found\n"},
        std::tuple{std::string("/admin/queue/messages/x/deadletter"), 400, "Invalid message ID\n"}}) {
    auto r = send("POST", path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.body, body) << path;
  }
  EXPECT_EQ(series("quillet_dead_letters_created_total{reason=\"manual\"}"), 1);
  EXPECT_EQ(logsOf("message moved to dead letters via admin API").size(), 1u);
}

TEST_F(AdminTest, PauseAndResumeAreIdempotent) {
  const std::string paused = "{\"message\":\"Delivery paused\",\"paused\":true}\n";
  const std::string resumed = "{\"message\":\"Delivery resumed\",\"paused\":false}\n";
  EXPECT_EQ(send("POST", "/admin/delivery/resume").body, resumed);  // running already: nothing
  EXPECT_EQ(get("/admin/queue/stats").body.find("delivery_paused"), std::string::npos);
  for (int i = 0; i < 2; i++) {
    auto w = send("POST", "/admin/delivery/pause");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, paused);
  }
  EXPECT_TRUE(store->DeliveryPaused());
  auto stats = get("/admin/queue/stats").body;
  EXPECT_TRUE(stats.ends_with("\"consecutive_failures\":0,\"delivery_paused\":true}\n")) << stats;
  EXPECT_EQ(series("quillet_delivery_paused"), 1);
  EXPECT_EQ(series("quillet_delivery_pause_changes_total{state=\"paused\"}"), 1);
  EXPECT_EQ(logsOf("delivery paused via admin API").size(), 1u);
  for (int i = 0; i < 2; i++) EXPECT_EQ(send("POST", "/admin/delivery/resume").body, resumed);
  EXPECT_FALSE(store->DeliveryPaused());
  EXPECT_EQ(series("quillet_delivery_paused"), 0);
  EXPECT_EQ(series("quillet_delivery_pause_changes_total{state=\"resumed\"}"), 1);
  EXPECT_EQ(logsOf("delivery resumed via admin API").size(), 1u);
  EXPECT_EQ(get("/admin/queue/stats").body.find("delivery_paused"), std::string::npos);

  ASSERT_TRUE(store->Close());
  auto w = send("POST", "/admin/delivery/pause");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to pause delivery\n");
  EXPECT_EQ(logsOf("failed to pause delivery").size(), 1u);
  EXPECT_EQ(send("POST", "/admin/delivery/resume").body, "Failed to resume delivery\n");
}

TEST_F(AdminTest, FilteredReplayAndItsBadInput) {
  for (int i = 0; i < 3; i++) {
    int64_t id = enqueue(storetest::msg("<m" + std::to_string(i) + "/>"));
    ASSERT_TRUE(store->MoveMessageToDead(ctx, id, i == 1 ? "rejected" : "manual", std::nullopt).value());
    clock.Advance(1h);
  }
  const struct {
    const char* query;
    int status;
    std::string body;
  } bad[] = {
      {"since=yesterday", 400, "Invalid since\n"},
      {"since=2025-03-01", 400, "Invalid since\n"},
      {"since=2025-03-01T12:00:00", 400, "Invalid since\n"},  // no zone
      {"since=2025-02-30T12:00:00Z", 400, "Invalid since\n"},
      {"until=2025-03-01T25:00:00Z", 400, "Invalid until\n"},
      {"reason=manual&until=2025-03-01T12:00:00+1:00", 400, "Invalid until\n"},
      {"reason=max_age", 200, "{\"message\":\"Dead letters moved back to queue\",\"replayed\":0}\n"},
      {"since=2025-03-02T00:00:00Z", 200,
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":0}\n"},
  };
  for (const auto& c : bad) {
    auto w = serve({.method = "POST", .path = "/admin/deadletters/replay", .query = c.query});
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
  }
  EXPECT_EQ(store->GetStats(ctx).value().Dead, 3);

  // Moved at 12:00 (manual), 13:00 (rejected) and 14:00 (manual); 13:30 in another zone.
  auto w = serve({.method = "POST",
                  .path = "/admin/deadletters/replay",
                  .query = "reason=manual&since=2025-03-01T14%3A30%3A00%2B01%3A00"});
  EXPECT_EQ(w.body, "{\"message\":\"Dead letters moved back to queue\",\"replayed\":1}\n");
  auto pending = store->GetPending(ctx, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Body, "<m2/>");
  auto rec = logsOf("dead letters replayed via admin API");
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_NE(rec[2].find(
                "\"count\":1,\"reason\":\"manual\",\"since\":\"2025-03-01T14:30:00+01:00\",\"until\":\"\"}"),
            std::string::npos)
      << rec[2];
  auto pair = logsOf("dead letter replayed");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_NE(pair[0].find("\"id\":3,\"queue_id\":" + std::to_string(pending[0].ID) + "}"), std::string::npos)
      << pair[0];
  EXPECT_EQ(series("quillet_dead_letters_replayed_total"), 1);

  // No filter: the rest, each with its pair of ids.
  w = send("POST", "/admin/deadletters/replay");
  EXPECT_EQ(w.body, "{\"message\":\"Dead letters moved back to queue\",\"replayed\":2}\n");
  EXPECT_EQ(logsOf("dead letter replayed").size(), 3u);
  EXPECT_EQ(series("quillet_dead_letters_replayed_total"), 3);

  // One by id says its new id too.
  int64_t again = store->MoveMessageToDead(ctx, pending[0].ID, "manual", std::nullopt).value().value();
  w = send("POST", "/admin/deadletters/replay/" + std::to_string(again));
  EXPECT_EQ(w.status, 200);
  auto one = logsOf("dead letter replayed via admin API");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("\"id\":" + std::to_string(again) + ",\"queue_id\":"), std::string::npos) << one[0];
}

TEST_F(AdminTest, PagesWithBeforeId) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; i++) ids.push_back(enqueue(storetest::msg("<p/>")));
  auto idsOf = [](const std::string& body) {
    std::vector<int64_t> out;
    for (size_t at = 0; (at = body.find("{\"id\":", at)) != std::string::npos; at += 6)
      out.push_back(std::stoll(body.substr(at + 6)));
    return out;
  };
  EXPECT_EQ(idsOf(get("/admin/queue/messages", "limit=3").body),
            (std::vector<int64_t>(ids.begin(), ids.begin() + 3)));
  EXPECT_EQ(idsOf(get("/admin/queue/messages", "limit=3&before_id=" + std::to_string(ids[2])).body),
            (std::vector<int64_t>(ids.begin() + 3, ids.begin() + 6)));
  EXPECT_EQ(idsOf(get("/admin/queue/messages", "limit=3&before_id=" + std::to_string(ids[5])).body),
            (std::vector<int64_t>{ids[6]}));
  EXPECT_EQ(get("/admin/queue/messages", "before_id=" + std::to_string(ids[6])).body, "[]\n");
  EXPECT_EQ(idsOf(get("/admin/queue/messages", "limit=2&before_id=").body),
            (std::vector<int64_t>(ids.begin(), ids.begin() + 2)));

  for (int64_t id : ids) ASSERT_TRUE(store->MoveMessageToDead(ctx, id, "manual", std::nullopt).value());
  auto dead = idsOf(get("/admin/deadletters", "limit=4").body);
  ASSERT_EQ(dead.size(), 4u);
  auto rest = idsOf(get("/admin/deadletters", "limit=4&before_id=" + std::to_string(dead.back())).body);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_GT(dead.back(), rest.front());  // newest move first, one move a row

  for (const char* path : {"/admin/queue/messages", "/admin/deadletters"})
    for (const char* q : {"before_id=abc", "before_id=1.5", "before_id=99999999999999999999"}) {
      auto w = get(path, q);
      EXPECT_EQ(w.status, 400) << path << "?" << q;
      EXPECT_EQ(w.body, "Invalid before_id\n") << path << "?" << q;
    }
}

TEST_F(AdminTest, ABackupIsTheDatabaseAsASQLiteFile) {
  for (int i = 0; i < 20; i++) enqueue(storetest::msg("<b" + std::to_string(i) + "/>"));
  auto w = get("/admin/backup");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(w.headers.Get("Content-Disposition"),
            "attachment; filename=\"quillet-backup-20250301T120000Z.db\"");
  ASSERT_TRUE(w.body.starts_with(std::string("SQLite format 3\0", 16)));
  testsupport::TempDir out;
  std::ofstream(out.file("b.db"), std::ios::binary) << w.body;
  storetest::Raw copy(out.file("b.db"));
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.Int("SELECT COUNT(*) FROM queue"), 20);
  EXPECT_EQ(series("quillet_backups_total{result=\"success\"}"), 1);
  auto rec = logsOf("database backed up via admin API");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("\"bytes\":" + std::to_string(w.body.size()) + ",\"duration\":"), std::string::npos)
      << rec[0];

  ASSERT_TRUE(store->Close());
  w = get("/admin/backup");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to back up database\n");
  EXPECT_FALSE(w.headers.Has("Content-Disposition"));
  EXPECT_EQ(series("quillet_backups_total{result=\"failed\"}"), 1);
  EXPECT_EQ(logsOf("failed to back up database").size(), 1u);
}

// Over a real connection the backup streams from its file; a large one comes whole.
TEST_F(AdminTest, ABackupStreamsOverHTTP1) {
  const std::string filler(8000, 'z');
  for (int i = 0; i < 400; i++) enqueue(storetest::msg(filler + std::to_string(i)));
  handler();
  testsupport::TestServer srv(net::ServerOptions{.addr = "127.0.0.1:0", .handler = router->AsHandler()});
  ASSERT_TRUE(srv.listening());
  auto conn = testsupport::RawConn::Dial("127.0.0.1", srv.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("GET /admin/backup HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret-token\r\n\r\n"));
  auto resp = conn->ReadResponse(false, 20s);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_GT(resp->body.size(), size_t(3) << 20);  // several pieces
  EXPECT_EQ(resp->Get("Content-Length"), std::to_string(resp->body.size()));
  testsupport::TempDir out;
  std::ofstream(out.file("b.db"), std::ios::binary) << resp->body;
  storetest::Raw copy(out.file("b.db"));
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.Int("SELECT COUNT(*) FROM queue"), 400);
  // The connection stays usable after a streamed reply.
  ASSERT_TRUE(
      conn->Send("GET /admin/circuit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret-token\r\n\r\n"));
  auto next = conn->ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  ASSERT_TRUE(srv.Stop());
}

// ---- test forward ----

class TestForward : public AdminTest {
 protected:
  // The reply of one test with the given target.
  std::string run(const std::string& target, bool skipVerify = false) {
    config.TargetURL = target;
    config.SkipTLSVerify = skipVerify;
    auto w = send("POST", "/admin/test-forward");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    return w.body;
  }
};

TEST_F(TestForward, AnswerOfAnyStatusIsReachable) {
  testsupport::HttpTarget t;
  ASSERT_TRUE(t.start());
  t.setStatus(503);
  std::string body = run(t.url("/ping?x=1"));
  EXPECT_TRUE(body.starts_with("{\"target\":\"" + t.url("/ping?x=1") + "\",\"reachable\":true,")) << body;
  EXPECT_NE(body.find(",\"status_code\":503,\"tls_verified\":true}\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"error\""), std::string::npos);
  auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "HEAD");
  EXPECT_EQ(req.target, "/ping?x=1");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(TestForward, RedirectsAreFollowedAsHeadUpToTenRequests) {
  testsupport::HttpTarget t;
  ASSERT_TRUE(t.start());
  t.setHandler([](const testsupport::RecordedRequest& r) {
    if (r.target == "/end") return testsupport::TargetReply{.status = 204};
    int n = r.target == "/loop" ? 0 : std::stoi(r.target.substr(1));
    std::string next = r.target == "/loop" ? "/loop" : (n >= 9 ? "/end" : "/" + std::to_string(n + 1));
    return testsupport::TargetReply{.status = 302, .headers = {{"Location", next}}};
  });
  // Nine redirects, ten requests: the status of the last answer.
  EXPECT_NE(run(t.url("/1")).find("\"reachable\":true,"), std::string::npos);
  auto reqs = t.requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "HEAD");
  EXPECT_NE(run(t.url("/1")).find("\"status_code\":204,"), std::string::npos);

  t.clear();
  std::string body = run(t.url("/loop"));
  EXPECT_NE(body.find("\"reachable\":false,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"error\":"), std::string::npos) << body;
  EXPECT_EQ(t.requests().size(), 10u);
}

TEST_F(TestForward, ClosedPortAndUnparsableURL) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  std::string body = run(closed);
  EXPECT_TRUE(body.starts_with("{\"target\":\"" + closed + "\",\"reachable\":false,")) << body;
  EXPECT_NE(body.find("\"error\":\"HEAD"), std::string::npos) << body;
  EXPECT_EQ(body.find("status_code"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(",\"tls_verified\":true}\n")) << body;

  body = run("http://[::1", true);
  EXPECT_TRUE(body.starts_with("{\"target\":\"http://[::1\",\"reachable\":false,\"error\":\"parse ")) << body;
  EXPECT_TRUE(body.ends_with("\",\"tls_verified\":false}\n")) << body;
}

TEST_F(TestForward, VerificationSwitchAgainstASelfSignedTarget) {
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  testsupport::HttpTarget t(cert.cert, cert.key);
  ASSERT_TRUE(t.start());
  std::string body = run(t.url("/"), true);
  EXPECT_NE(body.find("\"reachable\":true,"), std::string::npos) << body;
  EXPECT_NE(body.find("\"status_code\":200,\"tls_verified\":false}"), std::string::npos) << body;

  body = run(t.url("/"), false);
  EXPECT_NE(body.find("\"reachable\":false,"), std::string::npos) << body;
  EXPECT_NE(body.find("certificate"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\"tls_verified\":true}\n")) << body;
}

TEST_F(TestForward, NoProxyAndNoPasswordInTheReply) {
  testsupport::HttpTarget t;
  ASSERT_TRUE(t.start());
  // A proxy that does not exist: a client that used it could not reach the target.
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  ::setenv("http_proxy", dead.c_str(), 1);
  std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(t.port()) + "/x";
  std::string body = run(url);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_NE(body.find("\"reachable\":true,"), std::string::npos) << body;
  EXPECT_EQ(body.find("pa55word"), std::string::npos) << body;
  EXPECT_NE(body.find("\"target\":\"http://user:xxxxx@127.0.0.1:"), std::string::npos) << body;
  ASSERT_EQ(t.requests().size(), 1u);
  EXPECT_EQ(t.requests()[0].target, "/x");
}

}  // namespace

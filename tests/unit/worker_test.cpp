// The forward worker's passes against a real SQLite queue and a real recording HTTP target:
// delivery outcomes and their error texts, batches, probes, replays, stops and the dead-letter rules.
#include "relay/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "prom/exposition.h"
#include "store_support.h"
#include "support/http_target.h"
#include "support/sync_vfs.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

using namespace std::chrono_literals;
using storetest::Raw;
using testsupport::HttpTarget;
using testsupport::RecordedRequest;
using testsupport::TargetReply;

// Runs the forward worker against a queue file in a temporary directory and an HTTP target that
// records what it gets. A typical test enqueues rows, calls tick or checkDeadLetterPolicy on its
// own thread, then checks the recorded requests, the rows as raw SQL sees them, the captured log
// lines and the breaker's state. Target handlers run while a pass waits for its answer, which is
// where tests inject a stop, a pause, a power cut or an operator's move. The breaker reads its
// time from a member that tests advance by hand, so probe times need no sleeping.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target.start());
    config.TargetURL = target.url("/sink");
    // Tests count on this size: ten messages fit one pass exactly, and forty take four passes.
    config.DrainBatchSize = 10;
    config.DrainInterval = 10ms;
    auto s = relay::NewSQLiteStore(dir.file("queue.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    metrics = relay::NewMetrics(&registry);
    // Worker tasks log from their own threads, so the sink takes the lock. The line is a view, and
    // emplace_back copies it into a string that outlives the call.
    logger = std::make_unique<base::Logger>(base::Level::Debug, [this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
    debugLog = std::make_unique<relay::DebugLogger>("", logger.get());
    errorFwd = std::make_unique<relay::ErrorForwarder>(config.TargetURL, *logger, *debugLog);
    makeWorker(3);
  }

  // Replaces the breaker, the client and the worker, and keeps the store, the log lines and the
  // recorded state changes. The threshold is the number of consecutive failures that opens the
  // breaker, so a test passes 1 to open it at once or a large number to keep it out of the way.
  void makeWorker(int64_t threshold) {
    // The old worker refers to the breaker and the client that are replaced below, so it has to go
    // first.
    worker.reset();
    circuit = std::make_unique<relay::CircuitBreaker>(relay::CircuitOptions{
        .failureThreshold = threshold,
        .probeInterval = 30s,
        .probeJitter = 0s,
        .now = [this] { return now; },
    });
    circuit->SetOnStateChange([this](relay::CircuitState s) { changes.push_back(s); });
    client = std::make_unique<net::HttpClient>(relay::ForwardClientOptions(config));
    worker = std::make_unique<relay::ForwardWorker>(config, *store, *circuit, *client, *metrics, *logger,
                                                    *debugLog, errorFwd.get());
  }

  // Returns the new row's id, or 0 after a recorded failure. ASSERT macros cannot be used here,
  // since they return without a value.
  int64_t enqueue(const std::string& body, std::string signature = "sha256=abc") {
    relay::Message m = storetest::msg(body);
    m.Signature = std::move(signature);
    auto id = store->Enqueue(ctx, m);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }
  std::vector<std::string> logLines() {
    // Hands out a copy made under the lock, so callers can walk the lines while other threads go
    // on logging.
    std::lock_guard lk(mu);
    return lines;
  }
  // Compares the whole msg value, closing quote included, so a longer message that merely starts
  // with the same words does not count.
  bool logged(std::string_view msg) {
    for (const auto& l : logLines())
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
    return false;
  }
  // Deliveries only: error notifications carry X-Forwarder-Error.
  std::vector<RecordedRequest> deliveries() {
    std::vector<RecordedRequest> out;
    for (auto& r : target.requests())
      if (!r.hasHeader("X-Forwarder-Error")) out.push_back(r);
    return out;
  }
  std::vector<std::string> notifications() {
    // Notifications are sent in the background; reading the requests before the forwarder is idle
    // could miss some of them.
    EXPECT_TRUE(errorFwd->WaitIdle(5s));
    std::vector<std::string> out;
    for (auto& r : target.requests())
      if (r.hasHeader("X-Forwarder-Error")) {
        // 14 is the length of the opening tag, so a points at the first character of the message
        // text.
        auto a = r.body.find("<ErrorMessage>") + 14;
        out.push_back(r.body.substr(a, r.body.find("</ErrorMessage>") - a));
      }
    return out;
  }
  // Opens the database file by path on each call. The default is queue.db; a test that moved its
  // store to another file has to pass that path, or it reads the wrong queue.
  Raw raw(const std::string& file = "") { return Raw(file.empty() ? dir.file("queue.db") : file); }

  // Members are destroyed from the bottom up, so the worker goes before the client, breaker,
  // loggers and store it was given, and the directory goes after the store that has a file open in
  // it.
  testsupport::TempDir dir;
  HttpTarget target;
  relay::Config config;
  std::unique_ptr<relay::SQLiteStore> store;
  prom::Registry registry;
  std::unique_ptr<relay::Metrics> metrics;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::unique_ptr<base::Logger> logger;
  std::unique_ptr<relay::DebugLogger> debugLog;
  std::unique_ptr<relay::ErrorForwarder> errorFwd;
  // Holds wall time and monotonic time together. Tests advance both by the same amount, so the two
  // clocks stay in step.
  relay::Instant now{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  // Collects transitions in order across all breakers of a test, as makeWorker does not clear it.
  std::vector<relay::CircuitState> changes;
  std::unique_ptr<relay::CircuitBreaker> circuit;
  std::unique_ptr<net::HttpClient> client;
  std::unique_ptr<relay::ForwardWorker> worker;
  base::Context ctx;
};

// Calls forwardMessage directly with a message that was never queued, so the table covers just the
// mapping from an answer to a status and an error text, apart from batching and row updates.
TEST_F(WorkerTest, DeliveryOutcomes) {
  struct Case {
    const char* name;
    TargetReply reply;
    int status;
    std::string error;  // "" for success; a trailing '*' matches a prefix
  };
  // The error text keeps at most 200 bytes of the answer's body. 250 bytes become 197 plus three
  // dots, which is 200 again, while a body of exactly 200 is kept whole.
  const std::string a250(250, 'a'), b200(200, 'b');
  const Case cases[] = {
      {"200", {.status = 200, .body = "ok"}, 200, ""},
      {"204", {.status = 204}, 204, ""},
      {"299", {.status = 299}, 299, ""},
      {"2xx whose body is cut off is still a success",
       {.status = 200, .body = "0123456789", .cutBodyAfter = 3},
       200,
       ""},
      {"300", {.status = 300}, 300, "target returned 300: "},
      {"304", {.status = 304}, 304, "target returned 304: "},
      {"400", {.status = 400, .body = "bad"}, 400, "target returned 400: bad"},
      {"404", {.status = 404, .body = "nope"}, 404, "target returned 404: nope"},
      {"500 with 250 bytes keeps 197 and an ellipsis",
       {.status = 500, .body = a250},
       500,
       "target returned 500: " + a250.substr(0, 197) + "..."},
      {"503 with exactly 200 bytes keeps them all",
       {.status = 503, .body = b200},
       503,
       "target returned 503: " + b200},
      {"failure whose body is cut off",
       {.status = 502, .body = "0123456789", .cutBodyAfter = 3},
       502,
       "target returned 502 (failed to read body: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target.setHandler([&](const RecordedRequest&) { return c.reply; });
    relay::Message m = storetest::msg("<x/>");
    auto res = worker->forwardMessage(ctx, m);
    EXPECT_EQ(res.status, c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(res.error) << res.error->Message();
    } else if (c.error.back() == '*') {
      ASSERT_TRUE(res.error);
      // Drops the star and compares that many leading characters, leaving the reader's own wording
      // open. A message shorter than the prefix compares unequal instead of throwing.
      EXPECT_EQ(res.error->Message().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << res.error->Message();
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->Message(), c.error);
    }
  }
}

// A status of 0 tells a target that gave no answer from one that refused. The prefixes separate
// the two stages: a URL that does not parse fails while the request is built, but an unsupported
// scheme fails only when it is sent.
TEST_F(WorkerTest, TargetsThatGiveNoAnswer) {
  struct Case {
    const char* name;
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"scheme other than http or https", "ftp://127.0.0.1/x", "request failed: "},
      {"refused connection", "http://127.0.0.1:9/x", "request failed: "},
      {"URL that does not parse", "http://[::1/x", "create request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker is not rebuilt, so this works because it reads the target URL from the shared
    // config at each delivery.
    config.TargetURL = c.url;
    auto res = worker->forwardMessage(ctx, storetest::msg("<x/>"));
    EXPECT_EQ(res.status, 0);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->Message().rfind(c.prefix, 0), 0u) << res.error->Message();
  }
}

TEST_F(WorkerTest, HeadersOfADelivery) {
  // Configured in mixed case on purpose: the delivery must carry the canonical form,
  // X-Orvane-Signature.
  config.SignatureHeader = "x-ORVANE-signature";
  relay::Message m = storetest::msg("<Envelope/>", "\"urn:act\"");
  m.CreatedAt = storetest::utc(2025, 3, 1, 12, 0, 5);
  // The header numbers the attempt being made, not those already behind it: three earlier attempts
  // give "4".
  m.Attempts = 3;
  m.RemoteAddr = "203.0.113.9, 10.0.0.1";
  ASSERT_FALSE(worker->forwardMessage(ctx, m).error);
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/sink");
  EXPECT_EQ(r.body, "<Envelope/>");
  std::vector<std::string> names = r.headerNames();
  // Sorting takes the sending order out of the comparison. The full list is compared, so an extra
  // header fails the test as surely as a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "Soapaction",
                                             "User-Agent", "X-Forward-Attempt", "X-Forwarded-At",
                                             "X-Forwarded-For", "X-Orvane-Signature"}));
  EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(r.header("Soapaction"), "\"urn:act\"");
  EXPECT_EQ(r.header("X-Orvane-Signature"), "sha256=abc");
  EXPECT_EQ(r.header("X-Forwarded-For"), "203.0.113.9, 10.0.0.1");
  EXPECT_EQ(r.header("X-Forwarded-At"), "2025-03-01T12:00:05Z");
  EXPECT_EQ(r.header("X-Forward-Attempt"), "4");
  EXPECT_EQ(r.header("Content-Length"), "11");

  // Empty content type, action, signature and address: none of those headers.
  target.clear();
  relay::Message bare;
  bare.Body = "x";
  ASSERT_FALSE(worker->forwardMessage(ctx, bare).error);
  names = target.requests().at(0).headerNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host", "User-Agent", "X-Forward-Attempt",
                                             "X-Forwarded-At"}));
  EXPECT_EQ(target.requests().at(0).header("X-Forward-Attempt"), "1");
}

// Each part between dashes gets an upper-case first letter and lower case for the rest, so
// SOAPAction turns into Soapaction. A name with a space in it is returned untouched.
TEST(CanonicalHeaderKey, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"soapaction", "Soapaction"},
      {"SOAPAction", "Soapaction"},
      {"x-orvane-signature", "X-Orvane-Signature"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"has space", "has space"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(relay::CanonicalHeaderKey(in), want) << in;
}

// The logger records from DEBUG up, so this also shows that idle passes leave no debug lines,
// which would otherwise pile up at every drain interval.
TEST_F(WorkerTest, EmptyQueueWritesNothing) {
  for (int i = 0; i < 3; i++) worker->tick(ctx);
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(WorkerTest, BatchEndsAtTheFirstFailure) {
  for (int i = 1; i <= 10; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  std::atomic<int> n{0};
  // The counter goes up once per delivery, so just the third gets a 500 and anything after it
  // would succeed. The pass must stop there by itself.
  target.setHandler(
      [&](const RecordedRequest&) { return TargetReply{.status = ++n == 3 ? 500 : 200, .body = "down"}; });
  worker->tick(ctx);
  auto got = deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "<m>1</m>");
  EXPECT_EQ(got[2].body, "<m>3</m>");
  auto r = raw();
  // Of ten rows the two delivered ones are gone. The failed one stays with one attempt, and the
  // seven behind it stay untouched.
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue"), 8);
  EXPECT_EQ(r.Text("SELECT body FROM queue WHERE attempts = 1"), "<m>3</m>");
  EXPECT_EQ(r.Text("SELECT last_error FROM queue WHERE attempts = 1"), "target returned 500: down");
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue WHERE attempts = 0"), 7);
  EXPECT_EQ(circuit->ConsecutiveFailures(), 1);
  EXPECT_TRUE(logged("message forwarded"));
  EXPECT_TRUE(logged("forward failed"));
  // Looks for the fields side by side and in this order. The logged attempt is 1, so it counts the
  // attempt that just failed.
  bool sawAttempt = false;
  for (const auto& l : logLines())
    if (l.find("\"forward failed\"") != std::string::npos)
      sawAttempt =
          l.find("\"attempt\":1,\"error\":\"target returned 500: down\",\"duration\":") != std::string::npos;
  EXPECT_TRUE(sawAttempt);

  // The failed message leads the next pass, and carries its attempt count.
  target.clear();
  target.setHandler(nullptr);
  target.setStatus(200);
  worker->tick(ctx);
  got = deliveries();
  // The failed message and the seven that were never tried. The order is kept, so message 3 is
  // first and message 10 last.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].body, "<m>3</m>");
  EXPECT_EQ(got[0].header("X-Forward-Attempt"), "2");
  EXPECT_EQ(got[7].body, "<m>10</m>");
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 0);
}

// A delivered message's deletion does not wait for a sync of its own before the next delivery:
// with the log's syncs held, the whole batch still reaches the target. The pass itself ends only
// once every deletion is known, so the next pass finds none of them.
TEST_F(WorkerTest, DeletionsDoNotHoldUpTheNextDeliveryButEndThePass) {
  testsupport::SyncVfs& vfs = testsupport::SyncVfs::InstallAsDefault();
  // SQLite picks the default VFS when a database is opened, so the fixture's store would bypass
  // the one just installed. The worker goes before the store it refers to, and both are built anew
  // on a fresh file.
  worker.reset();
  store.reset();
  auto s = relay::NewSQLiteStore(dir.file("synced.db"));
  ASSERT_TRUE(s) << s.error().Message();
  store = std::move(*s);
  makeWorker(3);
  for (int i = 1; i <= 10; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  // Held only after the messages are queued, so the syncs that get stuck belong to the pass and
  // not to the enqueues on this thread.
  vfs.Hold(testsupport::SyncVfs::kWal);
  std::atomic<bool> passDone{false};
  // The pass blocks while the syncs are held, so it needs its own thread; this one has to stay
  // free to release them.
  std::thread pass([&] {
    worker->tick(ctx);
    passDone = true;
  });
  bool all = false;
  // Polls for about five seconds at most and leaves as soon as all ten have arrived. Running out
  // of time is reported after the join.
  for (int i = 0; i < 1000 && !all; ++i) {
    all = deliveries().size() == 10;
    if (!all) std::this_thread::sleep_for(5ms);
  }
  bool held = vfs.WaitHeld(5s);
  // Has to be read before the release: afterwards the pass may end at any moment and the flag
  // would prove nothing.
  bool endedEarly = passDone;
  vfs.Release();
  // Joined before the checks, and nothing above it returns early, because destroying a thread that
  // is still joinable terminates the process.
  pass.join();
  EXPECT_TRUE(all) << deliveries().size() << " of 10 delivered while the deletions waited for their sync";
  EXPECT_TRUE(held);
  EXPECT_FALSE(endedEarly) << "the pass ended before its deletions were durable";
  Raw r(dir.file("synced.db"));
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue"), 0);
  EXPECT_EQ(r.Int("SELECT forwarded FROM daily_stats"), 10);
  EXPECT_FALSE(logged("failed to mark message as success"));
}

// A power cut in the middle of a pass: the deletions that no sync had covered are lost, so the
// drain after it delivers those messages again, and only those: messages of the pass the cut
// fell in, never more than a batch. No message is lost, and first deliveries keep their order.
TEST_F(WorkerTest, APowerCutDeliversAgainAtMostThePassItFellIn) {
  testsupport::SyncVfs& vfs = testsupport::SyncVfs::InstallAsDefault();
  worker.reset();
  store.reset();
  const std::string path = dir.file("power.db");
  // Set before the store opens its file, so that the database's writes are tracked from the first
  // one.
  vfs.TrackDurability(dir.path());
  auto reopen = [&] {
    auto s = relay::NewSQLiteStore(path);
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    // A threshold far above the number of messages keeps the breaker closed, so it cannot shorten
    // a pass and blur the counts.
    makeWorker(1000);
  };
  reopen();
  constexpr int kMessages = 40;
  for (int i = 1; i <= kMessages; i++) enqueue(std::to_string(i));
  // The power goes while the target answers the 15th delivery, in the second pass of ten.
  std::atomic<int> n{0};
  target.setHandler([&](const RecordedRequest&) {
    // The first pass sends 1 to 10 and the second starts at 11, so the fifteenth delivery is
    // message 15. The equality makes the cut happen once, and the target still answers 200 to it
    // and to those after it.
    if (++n == 15) vfs.CutPower();
    return TargetReply{.status = 200};
  });
  worker->tick(ctx);
  worker->tick(ctx);
  worker.reset();
  (void)store->Close();
  store.reset();
  // Done with the worker and the store gone, so no open connection holds the files when their
  // state is put back.
  vfs.RestoreAfterPowerLoss();
  std::vector<int> before;
  for (const auto& d : deliveries()) before.push_back(std::stoi(d.body));
  // Both passes ran to their full ten: a cut on the storage side does not stop deliveries.
  ASSERT_EQ(before.size(), 20u);

  target.clear();
  target.setHandler(nullptr);
  target.setStatus(200);
  reopen();
  // At most 30 rows are left, which is three passes of ten. The cap keeps a row that cannot be
  // deleted from looping forever.
  for (int i = 0; i < 20 && raw(path).Int("SELECT COUNT(*) FROM queue") > 0; i++) worker->tick(ctx);
  std::vector<int> after;
  for (const auto& d : deliveries()) after.push_back(std::stoi(d.body));
  ASSERT_FALSE(after.empty());
  // Again: a run of the second pass's messages, from the first whose deletion no sync covered.
  EXPECT_GE(after.front(), 11);
  // The first pass ended with its ten deletions durable, so nothing below 11 returns. Message 15
  // was still being answered when the power went, so its deletion cannot have survived. If message
  // 13 were the first one lost, for example, the run would be 13 to 40.
  EXPECT_LE(after.front(), 15);
  // Successive numbers without a gap or a repeat: after the restart each remaining message is sent
  // once and in order.
  for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i], after.front() + int(i));
  EXPECT_EQ(after.back(), kMessages);
  EXPECT_EQ(raw(path).Int("SELECT COUNT(*) FROM queue"), 0);
}

// A deletion that fails is logged once its outcome is known, before the pass ends; the message
// stays pending and goes again with the next pass.
TEST_F(WorkerTest, AFailedDeletionIsLoggedAndTheMessageGoesAgain) {
  enqueue("<m>1</m>");
  int64_t kept = enqueue("<m>2</m>");
  enqueue("<m>3</m>");
  // The trigger refuses to delete the second message alone and lets the others go. The cast makes
  // the stored body comparable with a text literal.
  raw().Exec(
      "CREATE TRIGGER keep BEFORE DELETE ON queue WHEN CAST(old.body AS TEXT) = '<m>2</m>' BEGIN SELECT "
      "RAISE(ABORT, "
      "'kept'); END");
  target.setStatus(200);
  worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 3u);
  std::string failed;
  for (const auto& l : logLines())
    if (l.find("\"failed to mark message as success\"") != std::string::npos) failed = l;
  // 1811 is SQLite's extended code for a constraint raised by a trigger, and "kept" is the text
  // given to RAISE. The record also has to name the right row.
  EXPECT_NE(failed.find("\"id\":" + std::to_string(kept) + ",\"error\":\"constraint failed: kept (1811)\""),
            std::string::npos)
      << failed;
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 1);
  raw().Exec("DROP TRIGGER keep");
  target.clear();
  worker->tick(ctx);
  auto again = deliveries();
  // The target gets this message twice: a delivery whose deletion fails is repeated rather than
  // lost.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].body, "<m>2</m>");
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 0);
}

TEST_F(WorkerTest, BreakerOpensThenProbesOneMessage) {
  for (int i = 1; i <= 5; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  target.setStatus(503);
  // A failure ends its pass, so each pass tries just message 1. Three passes make three failures
  // in a row, which is the fixture's threshold, and the later probe is therefore attempt 4.
  for (int pass = 0; pass < 3; pass++) worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 3u);
  EXPECT_EQ(circuit->State(), relay::CircuitState::Open);
  // Open: passes send nothing until the probe time.
  worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 3u);

  target.clear();
  target.setStatus(200);
  now.mono += 31s;
  now.wall += 31s;
  worker->tick(ctx);  // the probe pass: one message
  auto got = deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "<m>1</m>");
  EXPECT_EQ(got[0].header("X-Forward-Attempt"), "4");
  EXPECT_EQ(circuit->State(), relay::CircuitState::Closed);
  EXPECT_TRUE(logged("circuit not closed, using probe batch size"));
  // One success in the half-open state is enough to close the breaker, and no other transition
  // takes place in between.
  EXPECT_EQ(changes,
            (std::vector<relay::CircuitState>{relay::CircuitState::Open, relay::CircuitState::HalfOpen,
                                              relay::CircuitState::Closed}));
  // The probe took one message, so the four left go out together and make five in all.
  worker->tick(ctx);  // closed again: the full batch
  EXPECT_EQ(deliveries().size(), 5u);
}

// A replay starts afresh as far as attempts and signature go, but keeps the time at which the
// message first came in.
TEST_F(WorkerTest, ReplayedDeadLetterGoesWithoutSignatureAsFirstAttempt) {
  enqueue("<old/>", "sha256=feed");
  // Five attempts and an old date are set so that a count or a time carried over can be told from
  // a fresh one.
  raw().Exec("UPDATE queue SET attempts = 5, created_at = '2025-01-02 03:04:05'");
  ASSERT_EQ(store->MoveOldestToDead(ctx, 1).value_or(-1), 1);
  auto dead = store->GetDeadLetters(ctx, 10);
  ASSERT_TRUE(dead && dead->size() == 1);
  ASSERT_TRUE(store->ReplayDeadLetter(ctx, dead->at(0).ID));
  worker->tick(ctx);
  auto got = deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasHeader("X-Orvane-Signature"));
  EXPECT_EQ(got[0].header("X-Forward-Attempt"), "1");
  EXPECT_EQ(got[0].header("X-Forwarded-At"), "2025-01-02T03:04:05Z");
}

TEST_F(WorkerTest, StopDuringABatchFinishesTheMessageInFlight) {
  for (int i = 1; i <= 4; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  // The signal comes while the first answer is still pending. The pass looks at it between
  // messages, so this delivery is completed and its row removed, and the other three are not
  // started.
  target.setHandler([&](const RecordedRequest&) {
    worker->Stop();  // no task runs: this only raises the signal
    return TargetReply{.status = 200};
  });
  worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 3);  // the first one's outcome was recorded
}

// Cancelling the run's context breaks off a request that hangs, unlike a stop signal alone, which
// lets the message in flight finish.
TEST_F(WorkerTest, CancelledRunEndsTheExchangeAndKeepsTheRow) {
  config.DrainInterval = 5ms;
  enqueue("<m/>");
  target.setNoAnswer(true);
  base::Context run = base::Context::WithCancel(ctx);
  worker->Start(run);
  // Cancelling before the request has reached the target could end the run with no exchange to
  // interrupt.
  ASSERT_TRUE(target.waitForRequests(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  run.Cancel();
  worker->Stop();
  // The target never answers, so a short end shows that the cancel itself cut the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = raw();
  EXPECT_EQ(r.Int("SELECT attempts FROM queue"), 0);  // the row update could not happen
  EXPECT_TRUE(logged("forward worker started"));
  EXPECT_TRUE(logged("dead letter checker started"));
  // The cancel and the stop follow each other closely, and the loop may notice either one first.
  EXPECT_TRUE(logged("forward worker stopping (context done)") ||
              logged("forward worker stopping (stop signal)"));
  target.setNoAnswer(false);
}

TEST_F(WorkerTest, StopSignalEndsTheTasks) {
  worker->Start(ctx);
  std::this_thread::sleep_for(30ms);  // let a few empty passes run
  worker->Stop();
  EXPECT_TRUE(logged("forward worker stopping (stop signal)"));
  EXPECT_FALSE(logged("forward worker stopping (context done)"));
}

TEST_F(WorkerTest, DeadLetterByBytesMovesTheOldestUntilTheOverflowIsCovered) {
  // The bodies add up to 1300 bytes, 300 over the budget. The oldest is moved even though the
  // 300-byte one would fit exactly, and its 600 bytes cover the overflow, so the other two stay
  // with 700.
  config.DeadLetterMaxBytes = 1000;
  enqueue(std::string(600, 'a'));
  enqueue(std::string(300, 'b'));
  enqueue(std::string(400, 'c'));
  worker->checkDeadLetterPolicy(ctx);
  auto r = raw();
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue"), 2);
  EXPECT_EQ(r.Text("SELECT reason FROM dead_letters"), "max_bytes");
  EXPECT_EQ(r.Int("SELECT body_size FROM dead_letters"), 600);
  EXPECT_EQ(notifications(), std::vector<std::string>{"1 messages exceeded max queue size 1000 bytes"});
  bool found = false;
  for (const auto& l : logLines())
    found |= l.find(
                 "\"msg\":\"dead-lettered overflow messages\",\"count\":1,\"overflow_bytes\":300,"
                 "\"max_bytes\":1000}") != std::string::npos;
  EXPECT_TRUE(found);

  // Exactly at the budget: nothing moves.
  config.DeadLetterMaxBytes = 700;
  worker->checkDeadLetterPolicy(ctx);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 2);
}

TEST_F(WorkerTest, DeadLetterByAgeThenBytes) {
  enqueue("old-1");
  enqueue("old-2");
  enqueue(std::string(50, 'n'));
  enqueue(std::string(50, 'm'));
  // The two old-N bodies are five bytes long, so the size picks out just the rows to be aged.
  raw().Exec("UPDATE queue SET created_at = '2020-01-01 00:00:00' WHERE body_size = 5");
  // The total is 110 bytes. Age takes the two small rows and leaves 100, which is 40 over, so one
  // row of 50 is enough. Bytes first would have to cover 50, and the small rows give only 10 of
  // that.
  config.DeadLetterMaxBytes = 60;
  worker->checkDeadLetterPolicy(ctx);
  auto r = raw();
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM dead_letters WHERE reason = 'max_age'"), 2);
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM dead_letters WHERE reason = 'max_bytes'"), 1);
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue"), 1);
  // Age first, then bytes: had the byte budget run first it would have taken three rows. The two
  // notifications travel on separate senders, so they may arrive in either order.
  auto sent = notifications();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"1 messages exceeded max queue size 60 bytes",
                                            "2 messages exceeded max age 168h0m0s"}));
}

TEST_F(WorkerTest, DeadLetterStoreFailuresAreLogged) {
  ASSERT_TRUE(store->Close());
  // With the store closed both steps fail, and each logs its own error: a failure in the age rule
  // does not keep the byte rule from being tried.
  worker->checkDeadLetterPolicy(ctx);
  EXPECT_TRUE(logged("failed to dead-letter aged messages"));
  EXPECT_TRUE(logged("failed to get queue stats"));
  worker->tick(ctx);
  EXPECT_TRUE(logged("failed to get pending messages"));
}

// ---- pause, answers that dead-letter at once, and the gate of the operator's moves ----

TEST_F(WorkerTest, APausedRelayMakesNoAttemptNotEvenAProbe) {
  for (int i = 1; i <= 4; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  ASSERT_TRUE(store->SetDeliveryPaused(ctx, true));
  for (int i = 0; i < 3; i++) worker->tick(ctx);
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(logLines().empty());

  // An open breaker past its probe time stays open: the pass does not even ask it.
  makeWorker(1);
  target.setStatus(503);
  ASSERT_TRUE(store->SetDeliveryPaused(ctx, false));
  worker->tick(ctx);
  ASSERT_EQ(circuit->State(), relay::CircuitState::Open);
  ASSERT_TRUE(store->SetDeliveryPaused(ctx, true));
  now.mono += 31s;
  now.wall += 31s;
  worker->tick(ctx);
  EXPECT_EQ(circuit->State(), relay::CircuitState::Open);
  // A breaker that had been asked after its probe time would have gone to HalfOpen, and that would
  // show up here.
  EXPECT_EQ(changes, std::vector<relay::CircuitState>{relay::CircuitState::Open});
  EXPECT_EQ(deliveries().size(), 1u);

  // A pause that comes during a pass stops it before the next message.
  makeWorker(3);
  target.clear();
  target.setHandler([&](const RecordedRequest&) {
    EXPECT_TRUE(store->SetDeliveryPaused(ctx, true));
    return TargetReply{.status = 200};
  });
  ASSERT_TRUE(store->SetDeliveryPaused(ctx, false));
  worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 1u);
  target.setHandler(nullptr);
  target.setStatus(200);
  ASSERT_TRUE(store->SetDeliveryPaused(ctx, false));
  worker->tick(ctx);
  // The recorded requests were not cleared, so this is the one delivered before the pause plus the
  // three sent after it.
  EXPECT_EQ(deliveries().size(), 4u);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 0);
}

TEST_F(WorkerTest, AnAnswerInDeadLetterStatusesMovesTheMessageAndTheQueueGoesOn) {
  config.DeadLetterStatuses = {400, 422};
  makeWorker(1);  // one failure would open it
  for (int i = 1; i <= 5; i++) enqueue("<m>" + std::to_string(i) + "</m>");
  target.setHandler([&](const RecordedRequest& r) {
    if (r.body == "<m>2</m>") return TargetReply{.status = 400, .body = "malformed order"};
    if (r.body == "<m>4</m>") return TargetReply{.status = 422, .body = "no"};
    return TargetReply{.status = 200};
  });
  worker->tick(ctx);
  EXPECT_EQ(deliveries().size(), 5u);
  EXPECT_EQ(circuit->State(), relay::CircuitState::Closed);
  // The target did answer, so a rejection counts neither as a breaker failure nor as the end of
  // the batch. With a threshold of 1, a single slip would show.
  EXPECT_EQ(circuit->ConsecutiveFailures(), 0);
  EXPECT_TRUE(changes.empty());
  auto r = raw();
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM queue"), 0);
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM dead_letters WHERE reason = 'rejected'"), 2);
  EXPECT_EQ(r.Text("SELECT last_error FROM dead_letters WHERE CAST(body AS TEXT) = '<m>2</m>'"),
            "target returned 400: malformed order");
  EXPECT_EQ(r.Int("SELECT attempts FROM dead_letters WHERE CAST(body AS TEXT) = '<m>2</m>'"), 1);
  EXPECT_EQ(r.Int("SELECT dead_lettered FROM daily_stats"), 2);
  // A rejected message counts as failed and as dead-lettered too, so failed and forwarded together
  // make up the five attempts.
  EXPECT_EQ(r.Int("SELECT failed FROM daily_stats"), 2);
  EXPECT_EQ(r.Int("SELECT forwarded FROM daily_stats"), 3);
  auto e = promtest::ParseText(prom::EncodeText(registry.Gather()));
  EXPECT_EQ(e.series["quillet_dead_letters_created_total{reason=\"rejected\"}"], 2);
  EXPECT_EQ(e.series["quillet_forwards_total{status=\"failed\"}"], 2);
  auto sent = notifications();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"1 messages rejected by the target with status 400",
                                            "1 messages rejected by the target with status 422"}));
  int records = 0;
  for (const auto& l : logLines())
    if (l.find("\"msg\":\"dead-lettered rejected message\"") != std::string::npos) {
      ++records;
      EXPECT_NE(l.find("\"dead_letter_id\":"), std::string::npos) << l;
      // Matches the start of the number, so the one check fits both 400 and 422.
      EXPECT_NE(l.find("\"status\":4"), std::string::npos) << l;
    }
  EXPECT_EQ(records, 2);
  EXPECT_FALSE(logged("forward failed"));

  // A status outside the list is retried as before and counts against the breaker.
  enqueue("<m>6</m>");
  target.setHandler(nullptr);
  target.setStatus(500);
  worker->tick(ctx);
  EXPECT_EQ(raw().Int("SELECT attempts FROM queue"), 1);
  EXPECT_EQ(circuit->State(), relay::CircuitState::Open);
}

TEST_F(WorkerTest, AnOperatorsMoveWaitsForTheAttemptInFlight) {
  int64_t first = enqueue("<first/>");
  enqueue("<second/>");
  std::atomic<bool> answer{false};
  target.setHandler([&](const RecordedRequest& r) {
    // Only the first message is held back, which keeps its attempt in flight for as long as the
    // test needs.
    if (r.body == "<first/>")
      while (!answer) std::this_thread::sleep_for(1ms);
    return TargetReply{.status = r.body == "<first/>" ? 503 : 200};
  });
  std::thread pass([&] { worker->tick(ctx); });
  // Once the request has arrived the pass surely has the first message in hand, so the Hold below
  // meets a running attempt.
  ASSERT_TRUE(target.waitForRequests(1, 5s));
  std::atomic<bool> held{false};
  std::thread op([&] {
    ASSERT_TRUE(worker->Gate().Hold(ctx, first));
    held = true;
    // The attempt has ended and its row update is in.
    EXPECT_EQ(raw().Int("SELECT attempts FROM queue WHERE id = " + std::to_string(first)), 1);
    auto moved = store->MoveMessageToDead(ctx, first, "manual", std::nullopt);
    // The second argument says whether the row is gone. A move that failed yields false, and the
    // message stays in line for delivery.
    worker->Gate().Release(first, moved && *moved);
  });
  // Gives the other thread time to get through wrongly. A slow start there cannot fail the test,
  // as held stays false either way.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(held);  // still in flight
  answer = true;
  op.join();
  pass.join();
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM dead_letters WHERE reason = 'manual'"), 1);
  // The failure ended the pass: the second waits, first in line now.
  EXPECT_EQ(raw().Text("SELECT CAST(body AS TEXT) FROM queue"), "<second/>");
}

TEST_F(WorkerTest, AMessageMovedDuringThePassIsNotDelivered) {
  enqueue("<1/>");
  int64_t second = enqueue("<2/>");
  enqueue("<3/>");
  // This Hold runs while the pass waits for the first answer. It can return because the gate works
  // by message id; a lock over the whole pass would leave the two waiting for each other.
  target.setHandler([&](const RecordedRequest& r) {
    if (r.body == "<1/>") {
      // The operator parks the second while the first is delivered: its batch holds it already.
      EXPECT_TRUE(worker->Gate().Hold(ctx, second));
      auto moved = store->MoveMessageToDead(ctx, second, "manual", std::nullopt);
      worker->Gate().Release(second, moved && *moved);
    }
    return TargetReply{.status = 200};
  });
  worker->tick(ctx);
  auto got = deliveries();
  // The pass drops the moved message and carries on with the third, instead of ending as it does
  // after a failure.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "<1/>");
  EXPECT_EQ(got[1].body, "<3/>");
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM dead_letters"), 1);
  EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM queue"), 0);
}

TEST_F(WorkerTest, AHoldGivesUpWhenItsContextEnds) {
  int64_t id = enqueue("<slow/>");
  std::atomic<bool> answer{false};
  target.setHandler([&](const RecordedRequest&) {
    while (!answer) std::this_thread::sleep_for(1ms);
    return TargetReply{.status = 200};
  });
  std::thread pass([&] { worker->tick(ctx); });
  ASSERT_TRUE(target.waitForRequests(1, 5s));
  base::Context shortCtx = base::Context::WithTimeout(ctx, 50ms);
  // The answer is withheld until this returns, so the attempt outlasts the 50 ms. False means that
  // nothing was acquired, hence no Release follows.
  EXPECT_FALSE(worker->Gate().Hold(shortCtx, id));
  answer = true;
  pass.join();
  // Nothing is held afterwards: the next message goes out.
  enqueue("<next/>");
  target.setHandler(nullptr);
  worker->tick(ctx);
  // A hold left behind by the failed try would block or skip this message.
  EXPECT_EQ(deliveries().back().body, "<next/>");
}

TEST_F(WorkerTest, EveryPolicyMoveIsLoggedWithBothIds) {
  for (int i = 0; i < 3; i++) enqueue("old");
  raw().Exec("UPDATE queue SET created_at = '2020-01-01 00:00:00'");
  worker->checkDeadLetterPolicy(ctx);
  std::vector<std::string> moves;
  for (const auto& l : logLines())
    if (l.find("\"msg\":\"message moved to dead letters\"") != std::string::npos) moves.push_back(l);
  ASSERT_EQ(moves.size(), 3u);
  for (const auto& l : moves) {
    EXPECT_NE(l.find("\"level\":\"INFO\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"dead_letter_id\":"), std::string::npos) << l;
    EXPECT_NE(l.find("\"reason\":\"max_age\"}"), std::string::npos) << l;
  }
  // The first row of a new queue has id 1, so the records follow the order of age.
  EXPECT_NE(moves[0].find("\"id\":1,"), std::string::npos) << moves[0];

  // More than a hundred at once: one record each still, at DEBUG.
  {
    // Drops the three INFO records so that the second round is counted by itself. The lock is the
    // one the log sink takes.
    std::lock_guard lk(mu);
    lines.clear();
  }
  // 101 is one more than the largest move that is still logged at INFO.
  for (int i = 0; i < 101; i++) enqueue("old");
  raw().Exec("UPDATE queue SET created_at = '2020-01-01 00:00:00'");
  worker->checkDeadLetterPolicy(ctx);
  int debug = 0;
  for (const auto& l : logLines())
    if (l.find("\"msg\":\"message moved to dead letters\"") != std::string::npos)
      debug += l.find("\"level\":\"DEBUG\"") != std::string::npos;
  EXPECT_EQ(debug, 101);
}

}  // namespace

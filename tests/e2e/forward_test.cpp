// Delivery by the real binary to a real recording target: order, the header set, answers, the
// breaker, redirects, time limits, shutdown in mid-delivery and the dead-letter task, with every
// row read back from the queue file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "forward_support.h"
#include "harness.h"
#include "support/encoding.h"
#include "support/http_target.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using e2e::DeliveredBodies;
using e2e::Deliveries;
using e2e::Eventually;
using e2e::NewRow;
using e2e::Relay;
using e2e::StoredTime;
using testsupport::RecordedRequest;
using testsupport::TargetReply;

// "YYYY-MM-DD HH:MM:SS" -> "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339(std::string stored) {
  stored[10] = 'T';
  return stored + "Z";
}

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targetStarted);
    env.vars["FORWARD_TARGET"] = target.url("/sink");
    env.vars["DRAIN_INTERVAL"] = "20ms";
    // Tests that need probes shorten this; the others keep an open breaker open.
    env.vars["CIRCUIT_PROBE_INTERVAL"] = "1h";
    env.vars["CIRCUIT_PROBE_JITTER"] = "0s";
    useDb("queue.db");
  }

  // Points the relay at a new queue database with the relay's schema and nothing in it.
  void useDb(const std::string& name) {
    queue = e2e::QueueDB::New(store, dir.path(), name);
    ASSERT_TRUE(queue->Create());
    queue->Use(env.vars);
  }

  std::unique_ptr<Relay> start() {
    auto r = std::make_unique<Relay>(env.vars);
    EXPECT_TRUE(r->WaitForLog("forward worker started")) << r->Stderr();
    return r;
  }

  static void stop(Relay& r) {
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0) << r.Stderr();
  }

  bool queueEmpty(std::chrono::milliseconds timeout = 10s) {
    return Eventually([&] { return queue->Pending().empty(); }, timeout);
  }

  std::string hook() const { return "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook"; }
  std::string health() const { return "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/health"; }

  // Picks three new ports for the relay's listeners, none of them one a target holds now.
  void freshPorts() {
    env.webhookPort = e2e::FreePort();
    env.adminPort = e2e::FreePort();
    env.metricsPort = e2e::FreePort();
    env.vars["WEBHOOK_ADDR"] = "127.0.0.1:" + std::to_string(env.webhookPort);
    env.vars["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(env.adminPort);
    env.vars["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(env.metricsPort);
  }

  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  // Started before the relay's ports are chosen, so that they cannot be the target's.
  bool targetStarted = target.start();
  e2e::RelayEnv env{dir.file("queue.db")};
  e2e::Store store = e2e::Store::SQLite;
  std::unique_ptr<e2e::QueueDB> queue;
};

// The tests of what the store decides (order, outcomes kept on the rows, the dead-letter task),
// run with the queue on each store.
class ForwardOn : public Forward, public ::testing::WithParamInterface<e2e::Store> {
 protected:
  void SetUp() override {
    store = GetParam();
    Forward::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, ForwardOn, e2e::BothStores(), e2e::StoreName);

// Oldest first, and what intake accepts later follows in the order it was accepted. Oldest is
// the creation time on SQLite, the id deciding within a second; on PostgreSQL, where relays on
// several machines share the queue, it is the id.
TEST_P(ForwardOn, DeliversOldestFirstThenInAcceptanceOrder) {
  env.vars["DRAIN_BATCH_SIZE"] = "2";
  const std::string base = StoredTime(-1h);
  const std::string plus1 = StoredTime(-1h + 1s), plus2 = StoredTime(-1h + 2s);
  queue->Insert({{.body = "A", .createdAt = plus2},
                 {.body = "B", .createdAt = base},
                 {.body = "C", .createdAt = base},
                 {.body = "D", .createdAt = plus1},
                 {.body = "E", .createdAt = base}});
  auto relay = start();
  ASSERT_TRUE(Eventually([&] { return e2e::Do(health()).status == 200; }));
  for (int i = 1; i <= 6; i++) {
    auto r = e2e::Do(hook(), {.method = "POST",
                              .headers = {"Content-Type: text/xml", "SOAPAction: urn:a#" + std::to_string(i),
                                          "X-Forwarded-For: 198.51.100." + std::to_string(i)},
                              .body = "p" + std::to_string(i)});
    ASSERT_EQ(r.status, 202) << r.body;
  }
  ASSERT_TRUE(queueEmpty());
  stop(*relay);
  if (store == e2e::Store::SQLite)
    EXPECT_EQ(DeliveredBodies(target),
              (std::vector<std::string>{"B", "C", "E", "D", "A", "p1", "p2", "p3", "p4", "p5", "p6"}));
  else
    EXPECT_EQ(DeliveredBodies(target),
              (std::vector<std::string>{"A", "B", "C", "D", "E", "p1", "p2", "p3", "p4", "p5", "p6"}));
  // One kept-alive connection carries every delivery, pass after pass.
  for (const auto& d : Deliveries(target)) EXPECT_EQ(d.connection, 1) << d.body;
  // What intake stored travels on: the posted action and the sender's address.
  for (const auto& d : Deliveries(target))
    if (d.body.starts_with("p")) {
      EXPECT_EQ(d.header("Soapaction"), "urn:a#" + d.body.substr(1));
      EXPECT_EQ(d.header("X-Forwarded-For"), "198.51.100." + d.body.substr(1));
    }
}

// A delivery carries the relay's headers in canonical form and, besides them, only Host,
// Content-Length and User-Agent.
TEST_F(Forward, SendsExactlyTheRelayHeaders) {
  env.vars["SIGNATURE_HEADER"] = "x-quillet-SIGNATURE";
  const std::string at = StoredTime(-2h);
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    NewRow row;
    Headers want;  // besides User-Agent, whose value is the client's own
  } cases[] = {
      {{.body = "<full/>",
        .createdAt = at,
        .contentType = "text/xml; charset=utf-8",
        .soapAction = "urn:quillet#Notify",
        .remoteAddr = "203.0.113.7",
        .signature = "sha256=00ff"},
       {{"Content-Length", "7"},
        {"Content-Type", "text/xml; charset=utf-8"},
        {"Host", host},
        {"Soapaction", "urn:quillet#Notify"},
        {"X-Forward-Attempt", "1"},
        {"X-Forwarded-At", rfc3339(at)},
        {"X-Forwarded-For", "203.0.113.7"},
        {"X-Quillet-Signature", "sha256=00ff"}}},
      // As a replayed dead letter comes back: no signature, and here nothing else optional either.
      {{.body = "<bare/>", .createdAt = at, .contentType = ""},
       {{"Content-Length", "7"},
        {"Host", host},
        {"X-Forward-Attempt", "1"},
        {"X-Forwarded-At", rfc3339(at)}}},
      // Three failed attempts before: this is the fourth.
      {{.body = "<again/>", .createdAt = at, .contentType = "application/soap+xml", .attempts = 3},
       {{"Content-Length", "8"},
        {"Content-Type", "application/soap+xml"},
        {"Host", host},
        {"X-Forward-Attempt", "4"},
        {"X-Forwarded-At", rfc3339(at)}}},
  };
  std::vector<NewRow> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  queue->Insert(rows);
  auto relay = start();
  ASSERT_TRUE(queueEmpty());
  stop(*relay);
  auto got = Deliveries(target);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const auto& req = got[i];
    SCOPED_TRACE(cases[i].row.body);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/sink");
    EXPECT_EQ(req.version, "HTTP/1.1");
    EXPECT_EQ(req.body, cases[i].row.body);
    Headers sent;
    for (const auto& h : req.headers)
      if (h.first == "User-Agent")
        EXPECT_FALSE(h.second.empty());
      else
        sent.push_back(h);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, cases[i].want);
    EXPECT_TRUE(req.hasHeader("User-Agent"));
    EXPECT_EQ(req.headers.size(), cases[i].want.size() + 1);
  }
}

// Every 2xx answer deletes the row, also when its body breaks off; any other status is a failure
// that stays on the row with the answer's text.
TEST_P(ForwardOn, AnswersDecideDeliveredOrFailed) {
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";  // one attempt: the open breaker stops the rest
  const std::string long250(250, 'L'), exact200(200, 'E');
  const struct {
    int status;
    std::string body;
    int cutAfter;
    bool delivered;
    std::string error;  // the row's last error; a trailing '*' matches any rest
  } cases[] = {
      {200, "ok", -1, true, ""},
      {204, "", -1, true, ""},
      {299, "fine", -1, true, ""},
      {200, std::string(100, 'b'), 10, true, ""},
      {300, "choose", -1, false, "target returned 300: choose"},
      {304, "", -1, false, "target returned 304: "},
      {400, "bad envelope", -1, false, "target returned 400: bad envelope"},
      {404, "", -1, false, "target returned 404: "},
      {500, long250, -1, false, "target returned 500: " + long250.substr(0, 197) + "..."},
      {503, exact200, -1, false, "target returned 503: " + exact200},
      {500, std::string(100, 'c'), 10, false, "target returned 500 (failed to read body: *"},
      // A large answer changes nothing but the length of what is kept.
      {200, std::string(1 << 20, 'h'), -1, true, ""},
      {500, std::string(1 << 20, 'h'), -1, false, "target returned 500: " + std::string(197, 'h') + "..."},
  };
  // The message's body names its case.
  auto reply = [&cases](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    const auto& c = cases[std::stoul(r.body)];
    return TargetReply{.status = c.status, .body = c.body, .cutBodyAfter = c.cutAfter};
  };
  target.setHandler(reply);

  // The successes share one relay and are delivered one after another.
  std::vector<NewRow> rows;
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); i++)
    if (cases[i].delivered) {
      rows.push_back({.body = std::to_string(i)});
      want.push_back(std::to_string(i));
    }
  queue->Insert(rows);
  auto relay = start();
  EXPECT_TRUE(queueEmpty());
  stop(*relay);
  EXPECT_EQ(DeliveredBodies(target), want);
  EXPECT_TRUE(e2e::RecordsWith(*relay, "forward failed").empty());

  // A failure stops the queue behind it, so each has a relay of its own.
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    if (c.delivered) continue;
    SCOPED_TRACE(std::to_string(c.status) + " cut " + std::to_string(c.cutAfter));
    useDb("case" + std::to_string(i) + ".db");
    target.clear();
    auto ids = queue->Insert({{.body = std::to_string(i)}});
    relay = start();
    EXPECT_TRUE(Eventually([&] {
      auto r = queue->Row(ids[0]);
      return r && r->attempts == 1;
    }));
    // Wait for the breaker to open, after which nothing more is tried.
    EXPECT_TRUE(Eventually([&] { return !e2e::Notifications(target).empty(); }));
    ASSERT_TRUE(relay->WaitForLog("forward failed"));  // written after the row's update
    stop(*relay);
    EXPECT_EQ(Deliveries(target).size(), 1u);
    auto row = queue->Row(ids[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->attempts, 1);
    ASSERT_TRUE(row->lastError);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(row->lastError->starts_with(c.error.substr(0, c.error.size() - 1))) << *row->lastError;
      EXPECT_TRUE(row->lastError->ends_with(")")) << *row->lastError;
    } else {
      EXPECT_EQ(*row->lastError, c.error);
    }
    auto failed = e2e::RecordsWith(*relay, "forward failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("error").as_string(), *row->lastError);
    EXPECT_EQ(failed[0].at("attempt").as_int64(), 1);
  }
}

// A failure ends the pass: what came before it is delivered, what comes after is not tried.
TEST_P(ForwardOn, BatchStopsAtTheFirstFailure) {
  env.vars["DRAIN_BATCH_SIZE"] = "10";
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  env.vars["LOG_LEVEL"] = "debug";
  target.setHandler([](const RecordedRequest& r) {
    return TargetReply{.status = r.body == "m3" ? 500 : 200, .body = r.body == "m3" ? "no" : ""};
  });
  std::vector<NewRow> rows;
  for (const char* body : {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10"})
    rows.push_back({.body = body});
  auto ids = queue->Insert(rows);
  auto relay = start();
  ASSERT_TRUE(Eventually([&] {
    auto r = queue->Row(ids[2]);
    return r && r->attempts == 1;
  }));
  stop(*relay);
  EXPECT_EQ(DeliveredBodies(target), (std::vector<std::string>{"m1", "m2", "m3"}));
  auto pending = queue->Pending();
  ASSERT_EQ(pending.size(), 8u);
  EXPECT_EQ(pending[0].id, ids[2]);
  EXPECT_EQ(pending[0].attempts, 1);
  EXPECT_EQ(pending[0].lastError.value_or("(null)"), "target returned 500: no");
  for (size_t i = 1; i < pending.size(); i++) {
    EXPECT_EQ(pending[i].id, ids[i + 2]);
    EXPECT_EQ(pending[i].attempts, 0);
    EXPECT_FALSE(pending[i].lastError);
  }
  auto batches = e2e::RecordsWith(*relay, "processing batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("count").as_int64(), 10);
}

// Three failed passes open the breaker and send one notification; after the probe interval a
// probe pass of one message closes it, and the next pass takes the full batch again.
TEST_F(Forward, BreakerOpensAfterThreeFailuresAndAProbeClosesIt) {
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "3";
  env.vars["CIRCUIT_PROBE_INTERVAL"] = "1s";
  env.vars["LOG_LEVEL"] = "debug";
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrived;  // of deliveries
  // The first three deliveries fail, every later one succeeds.
  target.setHandler([&](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    std::lock_guard lk(mu);
    arrived.push_back(std::chrono::steady_clock::now());
    return TargetReply{.status = arrived.size() <= 3 ? 503 : 200, .body = "busy"};
  });
  queue->Insert({{.body = "m1"}, {.body = "m2"}, {.body = "m3"}});
  auto relay = start();
  auto stateChanges = [&] {
    std::vector<std::string> out;
    for (auto& rec : e2e::RecordsWith(*relay, "circuit breaker state changed"))
      out.push_back(std::string(rec.at("state").as_string()));
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !stateChanges().empty(); }));
  EXPECT_EQ(stateChanges(), std::vector<std::string>{"open"});
  ASSERT_TRUE(queueEmpty());
  ASSERT_TRUE(Eventually([&] { return stateChanges().size() == 3; }));
  stop(*relay);

  EXPECT_EQ(stateChanges(), (std::vector<std::string>{"open", "half_open", "closed"}));
  auto got = Deliveries(target);
  ASSERT_EQ(got.size(), 6u);
  const char* wantBody[] = {"m1", "m1", "m1", "m1", "m2", "m3"};
  const char* wantAttempt[] = {"1", "2", "3", "4", "1", "1"};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].body, wantBody[i]) << i;
    EXPECT_EQ(got[i].header("X-Forward-Attempt"), wantAttempt[i]) << i;
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(arrived.size(), 6u);
    // The probe waits the whole interval after the failure that opened the breaker.
    EXPECT_GE(arrived[3] - arrived[2], 1s);
    EXPECT_LT(arrived[3] - arrived[2], 5s);
  }
  auto notes = e2e::Notifications(target);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "circuit_open");
  EXPECT_EQ(notes[0].message, "circuit breaker opened after repeated forwarding failures");
  EXPECT_EQ(notes[0].remote, "forwarder");
  // Passes before the opening and after the closing take the full batch; the probe takes one.
  std::vector<std::pair<int64_t, std::string>> batches;
  for (auto& rec : e2e::RecordsWith(*relay, "processing batch"))
    batches.push_back({rec.at("count").as_int64(), std::string(rec.at("circuit_state").as_string())});
  EXPECT_EQ(batches, (std::vector<std::pair<int64_t, std::string>>{
                         {3, "closed"}, {3, "closed"}, {3, "closed"}, {1, "half_open"}, {2, "closed"}}));
}

// 301, 302 and 303 are followed with a GET without body; 307 and 308 with the same POST.
TEST_F(Forward, FollowsRedirects) {
  const struct {
    int status;
    std::string method;
    bool keepsBody;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  std::vector<NewRow> rows;
  for (const auto& c : cases) rows.push_back({.body = "<r>" + std::to_string(c.status) + "</r>"});
  queue->Insert(rows);
  target.setHandler([](const RecordedRequest& r) {
    if (e2e::IsNotification(r) || r.target.starts_with("/moved/")) return TargetReply{};
    std::string code = e2e::XmlElement(r.body, "r");
    return TargetReply{.status = std::stoi(code), .headers = {{"Location", "/moved/" + code}}};
  });
  auto relay = start();
  ASSERT_TRUE(queueEmpty());
  stop(*relay);
  auto got = Deliveries(target);
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    const auto& first = got[2 * i];
    const auto& second = got[2 * i + 1];
    SCOPED_TRACE(c.status);
    EXPECT_EQ(first.target, "/sink");
    EXPECT_EQ(second.target, "/moved/" + std::to_string(c.status));
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.body, c.keepsBody ? first.body : "");
    if (c.keepsBody) {
      EXPECT_EQ(second.header("Content-Length"), std::to_string(first.body.size()));
      EXPECT_EQ(second.header("Content-Type"), "text/xml; charset=utf-8");
    }
  }
}

// A target that redirects to itself: the tenth redirect answer fails the exchange.
TEST_F(Forward, RedirectLoopFailsAfterTenRequests) {
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  target.setHandler([](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    return TargetReply{.status = 302, .headers = {{"Location", "/sink"}}};
  });
  auto ids = queue->Insert({{.body = "m1"}});
  auto relay = start();
  ASSERT_TRUE(Eventually([&] {
    auto r = queue->Row(ids[0]);
    return r && r->attempts == 1;
  }));
  stop(*relay);
  EXPECT_EQ(Deliveries(target).size(), 10u);
  auto row = queue->Row(ids[0]);
  ASSERT_TRUE(row && row->lastError);
  EXPECT_TRUE(row->lastError->starts_with("request failed: ")) << *row->lastError;
}

// A TLS target is verified unless SKIP_TLS_VERIFY says otherwise; a certificate the relay does
// not trust fails the delivery before anything is sent.
TEST_F(Forward, TlsTargetIsVerified) {
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  testsupport::HttpTarget tlsTarget(cert.cert, cert.key);
  ASSERT_TRUE(tlsTarget.start());
  freshPorts();
  env.vars["FORWARD_TARGET"] = tlsTarget.url("/sink");
  const struct {
    std::map<std::string, std::string> vars;
    bool delivered;
  } cases[] = {
      {{}, false},
      {{{"SSL_CERT_FILE", cert.cert}}, true},  // trusted: chain and host name check out
      {{{"SKIP_TLS_VERIFY", "true"}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    useDb("tls" + std::to_string(++n) + ".db");
    tlsTarget.clear();
    auto saved = env.vars;
    for (const auto& [k, v] : c.vars) env.vars[k] = v;
    auto ids = queue->Insert({{.body = "secret"}});
    auto relay = start();
    env.vars = saved;
    if (c.delivered) {
      EXPECT_TRUE(queueEmpty());
      EXPECT_EQ(DeliveredBodies(tlsTarget), std::vector<std::string>{"secret"});
    } else {
      EXPECT_TRUE(Eventually([&] {
        auto r = queue->Row(ids[0]);
        return r && r->attempts == 1;
      }));
      auto row = queue->Row(ids[0]);
      ASSERT_TRUE(row && row->lastError);
      EXPECT_TRUE(row->lastError->starts_with("request failed: ")) << *row->lastError;
      EXPECT_NE(row->lastError->find("certificate"), std::string::npos) << *row->lastError;
      EXPECT_TRUE(Deliveries(tlsTarget).empty());
    }
    stop(*relay);
  }
}

// The password in FORWARD_TARGET is sent to the target and shown nowhere else: not in the log,
// the captures, the error stored on the row or the notification.
TEST_F(Forward, TargetPasswordIsUsedButNeverShown) {
  const std::string secret = "s3cr3t-pw";
  env.vars["FORWARD_TARGET"] =
      "http://relay:" + secret + "@127.0.0.1:" + std::to_string(target.port()) + "/sink";
  env.vars["DEBUG_LOG_DIR"] = dir.file("capture");
  env.vars["FORWARD_TIMEOUT"] = "300ms";
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  env.vars["CIRCUIT_PROBE_INTERVAL"] = "1s";
  std::atomic<int> seen{0};
  target.setHandler([&](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    return TargetReply{.noAnswer = ++seen == 1};  // the first delivery hangs, later ones pass
  });
  auto ids = queue->Insert({{.body = "m1"}});
  auto relay = start();
  ASSERT_TRUE(Eventually([&] {
    auto r = queue->Row(ids[0]);
    return r && r->attempts == 1;
  }));
  std::string stored = queue->Row(ids[0])->lastError.value_or("");
  ASSERT_TRUE(queueEmpty());
  ASSERT_TRUE(Eventually([&] { return !e2e::Notifications(target).empty(); }));
  stop(*relay);

  EXPECT_TRUE(stored.starts_with("request failed: POST \"http://relay:xxxxx@127.0.0.1:")) << stored;
  const std::string basic = "Basic " + testsupport::Base64("relay:" + secret);
  for (const auto& req : target.requests()) {
    EXPECT_EQ(req.header("Authorization"), basic);
    EXPECT_EQ(req.body.find(secret), std::string::npos) << req.body;
  }
  for (const auto& line : relay->StdoutLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(relay->Stderr().find(secret), std::string::npos);
  size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.file("capture"))) {
    if (!f.is_regular_file()) continue;
    files++;
    std::ifstream in(f.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << f.path();
  }
  EXPECT_GT(files, 0u);
}

// A target that never answers: the attempt ends at FORWARD_TIMEOUT as a failure, and the message
// is the first one tried when delivery resumes.
TEST_F(Forward, HungTargetTimesOutAndTheMessageStaysFirst) {
  env.vars["FORWARD_TIMEOUT"] = "300ms";
  env.vars["CIRCUIT_FAILURE_THRESHOLD"] = "1";
  env.vars["CIRCUIT_PROBE_INTERVAL"] = "1s";
  std::atomic<int> seen{0};
  target.setHandler([&](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    return TargetReply{.noAnswer = ++seen == 1};  // the first delivery hangs, later ones pass
  });
  auto ids = queue->Insert({{.body = "m1"}, {.body = "m2"}});
  auto relay = start();
  auto failed = relay->WaitForLog("forward failed");
  ASSERT_TRUE(failed);
  std::string error(failed->at("error").as_string());
  EXPECT_TRUE(error.starts_with("request failed: ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // The attempt waited for the time limit, not for less: libcurl keeps its timers in whole
  // milliseconds and fires up to one early, so the bound allows for that and no more.
  double took = failed->at("duration").as_double();
  EXPECT_GE(took, 0.299);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(failed->at("id").as_int64(), ids[0]);
  ASSERT_TRUE(queueEmpty());
  stop(*relay);
  auto got = Deliveries(target);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "m1");
  EXPECT_EQ(got[1].body, "m1");
  EXPECT_EQ(got[1].header("X-Forward-Attempt"), "2");
  EXPECT_EQ(got[2].body, "m2");
}

// A hung delivery does not slow intake. A shutdown signal cuts the delivery in flight at once;
// the row keeps its earlier attempts and error, and the next start delivers it, then what intake
// took meanwhile.
TEST_P(ForwardOn, ShutdownCutsADeliveryWhichTheNextStartCompletes) {
  std::atomic<int> seen{0};
  target.setHandler([&](const RecordedRequest& r) {
    if (e2e::IsNotification(r)) return TargetReply{};
    return TargetReply{.noAnswer = ++seen == 1};  // the first delivery hangs, later ones pass
  });
  auto ids = queue->Insert({{.body = "m1", .attempts = 2, .lastError = "target returned 502: earlier"}});
  auto relay = start();
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  ASSERT_TRUE(Eventually([&] { return e2e::Do(health()).status == 200; }));
  auto posted = e2e::Do(
      hook(), {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "m2", .timeoutMs = 2000});
  EXPECT_EQ(posted.status, 202) << posted.error;
  auto t0 = std::chrono::steady_clock::now();
  stop(*relay);
  // The default forward time limit is 30 s: only the cancellation ends the exchange this soon.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto row = queue->Row(ids[0]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->lastError.value_or("(null)"), "target returned 502: earlier");

  relay = start();
  ASSERT_TRUE(queueEmpty());
  stop(*relay);
  auto got = Deliveries(target);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("X-Forward-Attempt"), "3");
  EXPECT_EQ(got[1].body, "m1");
  EXPECT_EQ(got[1].header("X-Forward-Attempt"), "3");
  EXPECT_EQ(got[2].body, "m2");
}

// The dead-letter task, run every 100 ms here: the age rule first, then the byte budget, each
// move counted, logged and notified once.
TEST_P(ForwardOn, DeadLetterTaskMovesByAgeThenBytes) {
  env.vars["DRAIN_INTERVAL"] = "1h";  // nothing leaves the queue but through the task
  env.vars["QUILLET_DEAD_LETTER_INTERVAL"] = "100ms";
  const auto fresh = [](int minutesAgo, size_t size) {
    return NewRow{.body = std::string(size, 'x'), .createdAt = StoredTime(-std::chrono::minutes(minutesAgo))};
  };
  const auto old = [](std::chrono::hours ago, size_t size) {
    return NewRow{.body = std::string(size, 'o'), .createdAt = StoredTime(-ago)};
  };
  const struct {
    std::string name;
    std::map<std::string, std::string> vars;
    std::vector<NewRow> rows;
    std::vector<std::pair<size_t, std::string>> moved;  // row index, reason
    std::vector<std::string> notes;
    int64_t overflow;  // of the byte rule's record
  } cases[] = {
      {"default age",
       {},
       {old(169h, 10), fresh(1, 10)},
       {{0, "max_age"}},
       {"1 messages exceeded max age 168h0m0s"},
       0},
      {"age of one hour",
       {{"DEAD_LETTER_MAX_AGE", "1h"}},
       {old(3h, 10), old(2h, 10), fresh(10, 10)},
       {{0, "max_age"}, {1, "max_age"}},
       {"2 messages exceeded max age 1h0m0s"},
       0},
      {"bytes over budget",
       {{"DEAD_LETTER_MAX_BYTES", "1000"}},
       {fresh(3, 600), fresh(2, 300), fresh(1, 400)},
       {{0, "max_bytes"}},
       {"1 messages exceeded max queue size 1000 bytes"},
       300},
      {"bytes at budget", {{"DEAD_LETTER_MAX_BYTES", "1000"}}, {fresh(2, 600), fresh(1, 400)}, {}, {}, 0},
      {"age then bytes",
       {{"DEAD_LETTER_MAX_BYTES", "1000"}},
       {old(200h, 500), fresh(3, 600), fresh(2, 300), fresh(1, 400)},
       {{0, "max_age"}, {1, "max_bytes"}},
       {"1 messages exceeded max age 168h0m0s", "1 messages exceeded max queue size 1000 bytes"},
       300},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useDb("dead" + std::to_string(++n) + ".db");
    target.clear();
    auto saved = env.vars;
    for (const auto& [k, v] : c.vars) env.vars[k] = v;
    auto ids = queue->Insert(c.rows);
    auto relay = start();
    env.vars = saved;

    // A pass ends by setting the queue gauges; the oldest message's age differs at every pass.
    auto gauge = [&] {
      return e2e::Metric(env.metricsPort, "quillet_queue_oldest_age_seconds").value_or(-1);
    };
    auto awaitPasses = [&](int k) {
      for (int i = 0; i < k; i++) {
        double last = gauge();
        if (!Eventually([&] { return gauge() != last; }, 5s)) return false;
      }
      return true;
    };
    auto output = [&] {
      std::string out;
      for (const auto& line : relay->StdoutLines()) out += line + "\n";
      return out;
    };
    ASSERT_TRUE(Eventually([&] { return queue->Dead().size() == c.moved.size(); }))
        << queue->Dead().size() << " dead letters\n"
        << output();
    ASSERT_TRUE(Eventually([&] { return e2e::Notifications(target).size() == c.notes.size(); })) << output();
    // Later passes find nothing more to move and send nothing more.
    ASSERT_TRUE(awaitPasses(2));
    int64_t aged = 0, overflowed = 0;
    for (const auto& [i, reason] : c.moved) (reason == "max_age" ? aged : overflowed)++;
    auto counted = [&](const char* reason) {
      return e2e::Metric(env.metricsPort,
                         std::string("quillet_dead_letters_created_total{reason=\"") + reason + "\"}")
          .value_or(0);
    };
    EXPECT_EQ(counted("max_age"), double(aged));
    EXPECT_EQ(counted("max_bytes"), double(overflowed));
    stop(*relay);

    std::vector<e2e::DeadRow> wantDead;
    std::set<int64_t> movedIds;
    for (const auto& [i, reason] : c.moved) {
      wantDead.push_back({ids[i], c.rows[i].body, reason});
      movedIds.insert(ids[i]);
    }
    auto dead = queue->Dead();
    ASSERT_EQ(dead.size(), wantDead.size());
    for (size_t i = 0; i < dead.size(); i++) {
      EXPECT_EQ(dead[i].originalId, wantDead[i].originalId);
      EXPECT_EQ(dead[i].body, wantDead[i].body);
      EXPECT_EQ(dead[i].reason, wantDead[i].reason);
    }
    std::vector<int64_t> wantPending, pending;
    for (auto id : ids)
      if (!movedIds.count(id)) wantPending.push_back(id);
    for (const auto& r : queue->Pending()) pending.push_back(r.id);
    EXPECT_EQ(pending, wantPending);

    std::vector<std::string> notes;
    for (const auto& note : e2e::Notifications(target)) {
      EXPECT_EQ(note.type, "dead_letter");
      EXPECT_EQ(note.remote, "forwarder");
      notes.push_back(note.message);
    }
    // Each notification goes out on a task of its own, so arrival order is not fixed.
    std::sort(notes.begin(), notes.end());
    auto wantNotes = c.notes;
    std::sort(wantNotes.begin(), wantNotes.end());
    EXPECT_EQ(notes, wantNotes);

    auto agedRecs = e2e::RecordsWith(*relay, "dead-lettered aged messages");
    ASSERT_EQ(agedRecs.size(), aged ? 1u : 0u);
    if (aged) {
      EXPECT_EQ(agedRecs[0].at("count").as_int64(), aged);
    }
    auto overRecs = e2e::RecordsWith(*relay, "dead-lettered overflow messages");
    ASSERT_EQ(overRecs.size(), overflowed ? 1u : 0u);
    if (overflowed) {
      EXPECT_EQ(overRecs[0].at("count").as_int64(), overflowed);
      EXPECT_EQ(overRecs[0].at("overflow_bytes").as_int64(), c.overflow);
      EXPECT_EQ(overRecs[0].at("max_bytes").as_int64(), 1000);
    }
  }
}

}  // namespace

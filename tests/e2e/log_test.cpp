// The service log and standard error against the real binary: an output that nobody reads holds
// up neither intake nor the health checks, lost lines are counted, the exit flushes the rest,
// and an output whose reader has gone ends nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "harness.h"
#include "support/http_target.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using e2e::Do;
using e2e::RequestOptions;
using namespace std::chrono_literals;

TEST(Log, StalledStandardOutputHoldsUpNothing) {
  testsupport::TempDir dir;
  // A target that holds the first delivery keeps the worker from logging during the run, so
  // that the webhooks' records are the only ones that can be lost.
  testsupport::HttpTarget target;
  target.setNoAnswer(true);
  ASSERT_TRUE(target.start());
  e2e::RelayEnv env(dir.file("queue.db"), target.url("/"));
  env.vars["QUILLET_LOG_BUFFER"] = "8192";
  e2e::Relay r(env.vars, e2e::Output::Stalled);
  std::string webhook = "http://127.0.0.1:" + std::to_string(env.webhookPort);
  std::string admin = "http://127.0.0.1:" + std::to_string(env.adminPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(webhook + "/health").status == 200; })) << r.Stderr();

  // Each accepted webhook logs a record: many times what the pipe and the log's buffer can hold.
  constexpr int kWebhooks = 300;
  RequestOptions post;
  post.method = "POST";
  post.headers = {"Content-Type: text/xml"};
  post.body = "<a>stalled output</a>";
  post.timeoutMs = 5000;
  for (int i = 0; i < kWebhooks; ++i) {
    auto resp = Do(webhook + "/webhook", post);
    ASSERT_EQ(resp.status, 202) << "webhook " << i << ": " << resp.error;
  }
  RequestOptions quick;
  quick.timeoutMs = 2000;
  EXPECT_EQ(Do(admin + "/health", quick).status, 200);
  EXPECT_EQ(Do(webhook + "/ready", quick).status, 200);
  EXPECT_EQ(Do("http://127.0.0.1:" + std::to_string(env.metricsPort) + "/metrics", quick).status, 200);

  r.ResumeStdout();
  auto dropped = r.WaitForLog("log records dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->at("level").as_string(), "WARN");
  r.Signal(SIGTERM);
  ASSERT_EQ(r.Wait(), 0) << r.Stderr();

  // Every record is either written or counted as dropped; the last ones get out before the exit.
  auto recs = r.Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().at("msg").as_string(), "quillet stopped gracefully");
  int64_t queued = 0, lost = 0;
  for (const auto& rec : recs) {
    if (rec.at("msg").as_string() == "message queued") ++queued;
    if (rec.at("msg").as_string() == "log records dropped") lost += rec.at("count").as_int64();
  }
  EXPECT_GT(lost, 0);
  EXPECT_LT(queued, kWebhooks);
  EXPECT_EQ(queued + lost, kWebhooks);
}

// The HTTP server writes its own diagnostics from its I/O threads: a standard error that nobody
// reads must hold up no connection, and the lines it could not keep are counted.
TEST(Log, StalledStandardErrorHoldsUpNothing) {
  testsupport::TempDir dir;
  auto [cert, key] = testsupport::MakeSelfSignedCert(dir.path());
  e2e::RelayEnv env(dir.file("queue.db"));
  env.vars["TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = cert;
  env.vars["TLS_KEY"] = key;
  env.vars["QUILLET_STDERR_BUFFER"] = "4096";
  e2e::Relay r(env.vars, e2e::Output::Read, e2e::Output::Stalled);
  std::string webhook = "https://localhost:" + std::to_string(env.webhookPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(webhook + "/health", {.caFile = cert}).status == 200; }));

  // Each connection that sends no handshake costs a line on standard error: many times what
  // the pipe and the buffer can hold. Every one of them is still answered and closed at once.
  constexpr int kBad = 300;
  const std::string garbage("\x16\x03\x01\x00\x05hello garbage that is no handshake", 40);
  for (int i = 0; i < kBad; ++i) {
    auto c = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.webhookPort));
    ASSERT_TRUE(c) << "connection " << i;
    c->Send(garbage);
    bool timedOut = true;
    c->ReadUntilClose(3s, &timedOut);
    ASSERT_FALSE(timedOut) << "connection " << i << " was held up";
  }
  RequestOptions quick{.caFile = cert, .timeoutMs = 2000};
  EXPECT_EQ(Do(webhook + "/health", quick).status, 200);
  EXPECT_EQ(Do("http://127.0.0.1:" + std::to_string(env.adminPort) + "/health", {.timeoutMs = 2000}).status,
            200);

  r.ResumeStderr();
  ASSERT_TRUE(r.WaitForStderr("standard error lines dropped: "));
  r.Signal(SIGTERM);
  ASSERT_EQ(r.Wait(), 0) << r.Stderr();

  // Every line is either written whole or counted as dropped.
  std::istringstream err(r.Stderr());
  int64_t written = 0, lost = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.find(" http: TLS handshake error from 127.0.0.1:") == 19) {
      ++written;
      continue;
    }
    auto p = line.find(" standard error lines dropped: ");
    ASSERT_EQ(p, 19u) << line;
    lost += std::stoll(line.substr(p + 31));
  }
  EXPECT_GT(lost, 0);
  EXPECT_EQ(written + lost, kBad);
}

// An output whose reader has gone must not end the relay by SIGPIPE: it serves as usual and
// stops cleanly. An invalid boolean setting makes the relay write to standard error at once.
TEST(Log, ClosedOutputsEndNothing) {
  struct Case {
    const char* name;
    e2e::Output err;
    std::map<std::string, std::string> vars;
  };
  const Case cases[] = {
      {"standard output closed", e2e::Output::Read, {}},
      {"both closed", e2e::Output::Closed, {{"SKIP_TLS_VERIFY", "maybe"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    e2e::RelayEnv env(dir.file("queue.db"));
    env.vars.insert(c.vars.begin(), c.vars.end());
    e2e::Relay r(env.vars, e2e::Output::Closed, c.err);
    std::string webhook = "http://127.0.0.1:" + std::to_string(env.webhookPort);
    ASSERT_TRUE(e2e::Eventually([&] { return Do(webhook + "/health").status == 200; })) << r.Stderr();
    RequestOptions post;
    post.method = "POST";
    post.headers = {"Content-Type: text/xml"};
    post.body = "<a>nobody reads the log</a>";
    EXPECT_EQ(Do(webhook + "/webhook", post).status, 202);
    EXPECT_EQ(Do("http://127.0.0.1:" + std::to_string(env.adminPort) + "/health").status, 200);
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0) << r.Stderr();
  }
}

}  // namespace

// The service log against the real binary: a standard output that nobody reads holds up
// neither intake nor the health checks, lost records are counted, and the exit flushes the rest.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "support/http_target.h"
#include "support/temp_dir.h"

namespace {

using e2e::Do;
using e2e::RequestOptions;

TEST(Log, StalledStandardOutputHoldsUpNothing) {
  testsupport::TempDir dir;
  // A target that holds the first delivery keeps the worker from logging during the run, so
  // that the webhooks' records are the only ones that can be lost.
  testsupport::HttpTarget target;
  target.setNoAnswer(true);
  ASSERT_TRUE(target.start());
  e2e::RelayEnv env(dir.file("queue.db"), target.url("/"));
  env.vars["QUILLET_LOG_BUFFER"] = "8192";
  e2e::Relay r(env.vars, /*stalledStdout=*/true);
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

}  // namespace

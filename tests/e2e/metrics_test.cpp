// The real binary's /metrics, read by real clients: promtool checks the text format, and the
// service's own series exist from start as they should.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

TEST(MetricsEndpoint, ScrapePassesPromtoolAndShowsStartSeries) {
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  e2e::Relay r(env.vars);
  std::string url = "http://127.0.0.1:" + std::to_string(env.metricsPort) + "/metrics";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(url).status == 200; }));

  // Prometheus's default Accept header asks for OpenMetrics first; the answer is the 0.0.4 text.
  auto resp = e2e::Do(
      url, {.headers = {"Accept: application/openmetrics-text;version=1.0.0,application/"
                        "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}});
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  promtest::WriteFile(dir.file("scrape.txt"), resp.body);
  auto check = promtest::Run("promtool check metrics < " + promtest::Quote(dir.file("scrape.txt")));
  EXPECT_EQ(check.exitCode, 0) << check.output;

  const char* present[] = {
      "quillet_circuit_state{state=\"closed\"} 1",
      "quillet_circuit_state{state=\"open\"} 0",
      "quillet_circuit_state{state=\"half_open\"} 0",
      "quillet_queue_pending 0",
      "quillet_forward_duration_seconds_bucket{le=\"+Inf\"} 0",
      "quillet_dead_letters_replayed_total 0",
      "process_start_time_seconds ",
      "process_resident_memory_bytes ",
  };
  for (const char* s : present) EXPECT_NE(resp.body.find(s), std::string::npos) << s;
  // Series of a labelled counter appear only on first use.
  EXPECT_EQ(resp.body.find("quillet_received_total{"), std::string::npos);

  // A rejected webhook brings its series.
  std::string hook = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/nope";
  EXPECT_EQ(e2e::Do(hook, {.method = "POST"}).status, 402);
  EXPECT_NE(e2e::Do(url).body.find("quillet_received_total{status=\"rejected_path\"} 1"), std::string::npos);

  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
}

}  // namespace

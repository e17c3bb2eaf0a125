// The real binary's /metrics, read by real clients: promtool checks the text format, the
// service's own series exist from start as they should, each listener's state shows, and store
// failures are told apart from bodies a client cut short.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "unit/prom_testing.h"

namespace {

std::string metricsURL(const e2e::RelayEnv& env) {
  return "http://127.0.0.1:" + std::to_string(env.metricsPort) + "/metrics";
}

// The value of one series in a text exposition, or -1 when it is absent.
double sample(const std::string& text, const std::string& series) {
  auto e = promtest::ParseText(text);
  auto it = e.series.find(series);
  return it == e.series.end() ? -1 : it->second;
}

std::string listenerUp(const std::string& listener) {
  return "quillet_listener_up{listener=\"" + listener + "\"}";
}

TEST(MetricsEndpoint, ScrapePassesPromtoolAndShowsStartSeries) {
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  e2e::Relay r(env.vars);
  std::string url = metricsURL(env);
  // Each listener shows 1 once it accepts.
  ASSERT_TRUE(e2e::Eventually([&] {
    auto body = e2e::Do(url).body;
    for (const char* l : {"webhook", "admin", "metrics"})
      if (sample(body, listenerUp(l)) != 1) return false;
    return true;
  }));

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
      "quillet_enqueue_failures_total 0",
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

// A listener that cannot bind leaves its series at 0 while the others show 1; readiness does not
// look at listeners and stays 200.
TEST(MetricsEndpoint, ListenerWhosePortIsTakenShowsDown) {
  struct Case {
    const char* down;
    int e2e::RelayEnv::*port;
    int e2e::RelayEnv::*readyPort;  // a listener that still serves /ready
  } cases[] = {
      {"webhook", &e2e::RelayEnv::webhookPort, &e2e::RelayEnv::adminPort},
      {"admin", &e2e::RelayEnv::adminPort, &e2e::RelayEnv::webhookPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down);
    testsupport::TempDir dir;
    e2e::RelayEnv env(dir.file("queue.db"));
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testsupport::LoopbackAddr(env.*c.port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    e2e::Relay r(env.vars);
    ASSERT_TRUE(r.WaitForLog(std::string(c.down) + " server error"));

    std::string body;
    ASSERT_TRUE(e2e::Eventually([&] {
      body = e2e::Do(metricsURL(env)).body;
      for (const char* l : {"webhook", "admin", "metrics"})
        if (sample(body, listenerUp(l)) != (std::string_view(l) == c.down ? 0 : 1)) return false;
      return true;
    })) << body;
    promtest::WriteFile(dir.file("scrape.txt"), body);
    auto check = promtest::Run("promtool check metrics < " + promtest::Quote(dir.file("scrape.txt")));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // Still down a moment later: nothing retries the bind.
    EXPECT_EQ(sample(e2e::Do(metricsURL(env)).body, listenerUp(c.down)), 0);
    EXPECT_EQ(e2e::Do("http://127.0.0.1:" + std::to_string(env.*c.readyPort) + "/ready").status, 200);

    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 0);
    ::close(blocker);
  }
}

// A webhook the store cannot take counts on quillet_enqueue_failures_total; a body the client
// cuts short counts as "error" received like it, but not as a store failure.
TEST(MetricsEndpoint, StoreFailuresCountApartFromCutShortBodies) {
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  e2e::Relay r(env.vars);
  std::string hook = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(metricsURL(env)).status == 200; }));
  ASSERT_TRUE(
      e2e::Eventually([&] { return sample(e2e::Do(metricsURL(env)).body, listenerUp("webhook")) == 1; }));

  // Another process holds the write lock longer than the relay's busy wait.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(env.vars["DATABASE_PATH"].c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto failed = e2e::Do(
      hook, {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<x/>", .timeoutMs = 20000});
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(failed.status, 500);

  // Ten bytes of a declared hundred, then the client goes.
  for (int i = 0; i < 3; i++) {
    auto conn = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.webhookPort));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                   "Content-Length: 100\r\n\r\n<Envelope>"));
    conn->Close();
  }
  std::string body;
  EXPECT_TRUE(e2e::Eventually([&] {
    body = e2e::Do(metricsURL(env)).body;
    return sample(body, "quillet_received_total{status=\"error\"}") == 4;
  })) << body;
  EXPECT_EQ(sample(body, "quillet_enqueue_failures_total"), 1) << body;

  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
}

}  // namespace

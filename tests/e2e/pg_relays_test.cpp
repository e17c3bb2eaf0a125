// Two real relays on one PostgreSQL queue: both take webhooks, one drains, the other takes over
// when the holder is killed; the drain's breaker is seen and reset from either; the admin API of
// either acts on the one queue.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "harness.h"
#include "support/http_target.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Relay;

testsupport::PgServer& server() {
  return testsupport::PgServer::SharedOrExit();
}

std::string dbName() {
  return server().DatabaseName();
}

class PgRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target.start());
    static int n = 0;
    schema = "r";
    schema += std::to_string(::getpid());
    schema += "_";
    schema += std::to_string(++n);
    ASSERT_TRUE(server().Query(dbName(), "CREATE SCHEMA " + schema));
    const std::string url = server().DatabaseURL() + "?options=-c%20search_path%3D" + schema;
    for (auto* env : {&envA, &envB}) {
      env->vars["FORWARD_TARGET"] = target.url("/sink");
      env->vars["DRAIN_INTERVAL"] = "20ms";
      env->vars["DRAIN_LEASE"] = "2s";
      env->vars["DATABASE_URL"] = url;
      env->vars["CIRCUIT_FAILURE_THRESHOLD"] = "2";
      env->vars["CIRCUIT_PROBE_INTERVAL"] = "1h";
      env->vars["QUILLET_STATS_REFRESH_INTERVAL"] = "100ms";
    }
  }

  void startBoth() {
    a = std::make_unique<Relay>(envA.vars);
    ASSERT_TRUE(a->WaitForLog("drain lease acquired")) << a->Stderr();
    b = std::make_unique<Relay>(envB.vars);
    for (auto* env : {&envA, &envB})
      ASSERT_TRUE(Eventually([&] { return e2e::Do(url(env->webhookPort, "/health")).status == 200; }));
  }

  static std::string url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  e2e::Response post(const e2e::RelayEnv& env, const std::string& body) {
    return e2e::Do(url(env.webhookPort, "/webhook"),
                   {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = body});
  }
  e2e::Response admin(const e2e::RelayEnv& env, const std::string& path, const std::string& method = "GET") {
    return e2e::Do(url(env.adminPort, path),
                   {.method = method, .headers = {"Authorization: Bearer test-admin-token"}});
  }
  boost::json::object adminJSON(const e2e::RelayEnv& env, const std::string& path,
                                const std::string& method = "GET") {
    auto r = admin(env, path, method);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto v = boost::json::parse(r.body.empty() ? "{}" : r.body);
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  double scrape(const e2e::RelayEnv& env, const std::string& series) {
    auto m = e2e::Do(url(env.metricsPort, "/metrics"));
    for (size_t at = 0; (at = m.body.find(series + " ", at)) != std::string::npos; ++at)
      if (at == 0 || m.body[at - 1] == '\n') return std::stod(m.body.substr(at + series.size() + 1));
    return -1;
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : target.requests()) out.push_back(r.body);
    return out;
  }

  testsupport::TempDir dir;
  e2e::RelayEnv envA{dir.file("a/queue.db")}, envB{dir.file("b/queue.db")};
  testsupport::HttpTarget target;
  std::string schema;
  std::unique_ptr<Relay> a, b;
};

TEST_F(PgRelays, BothTakeWebhooksOneDrainsAndTheOtherTakesOverWhenItIsKilled) {
  startBoth();
  EXPECT_EQ(scrape(envA, "quillet_drain_leader"), 1);
  EXPECT_EQ(scrape(envB, "quillet_drain_leader"), 0);
  for (int i = 1; i <= 10; ++i) {
    auto r = post(i % 2 ? envA : envB, "m" + std::to_string(i));
    ASSERT_EQ(r.status, 202) << r.body << r.error;
  }
  ASSERT_TRUE(target.waitForRequests(10, 10s));
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(delivered(), want);
  // Each relay counts what it took; the statistics of either are the queue's.
  ASSERT_TRUE(Eventually(
      [&] { return adminJSON(envB, "/admin/queue/stats").at("forwarded_today").as_int64() == 10; }));
  EXPECT_EQ(b->Records().size() > 0, true);
  for (const auto& r : b->Records()) EXPECT_NE(r.at("msg").as_string(), "message forwarded") << "b delivered";

  // The holder dies mid-stream: b takes the drain once the server ends a's session (at once for
  // a killed process) and delivers what is left.
  a->Signal(SIGKILL);
  a->Wait();
  for (int i = 11; i <= 15; ++i) ASSERT_EQ(post(envB, "m" + std::to_string(i)).status, 202);
  ASSERT_TRUE(b->WaitForLog("drain lease acquired", 5s)) << b->Stderr();
  ASSERT_TRUE(target.waitForRequests(15, 10s));
  for (int i = 11; i <= 15; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(delivered(), want);
  EXPECT_TRUE(Eventually([&] { return scrape(envB, "quillet_drain_leader") == 1; }));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Stderr();
}

TEST_F(PgRelays, TheDrainsBreakerIsSeenAndResetFromEitherRelay) {
  target.setStatus(503);
  startBoth();
  ASSERT_EQ(post(envB, "doomed").status, 202);
  // Two failures open the holder's breaker; b shows it too.
  ASSERT_TRUE(
      Eventually([&] { return adminJSON(envB, "/admin/circuit").at("state").as_string() == "open"; }, 10s));
  auto c = adminJSON(envB, "/admin/circuit");
  EXPECT_EQ(c.at("consecutive_failures").as_int64(), 2);
  EXPECT_TRUE(c.contains("last_failure"));
  EXPECT_TRUE(c.contains("next_probe_in"));
  auto ready = boost::json::parse(e2e::Do(url(envB.adminPort, "/ready")).body).as_object();
  EXPECT_EQ(ready.at("circuit_state").as_string(), "open");
  EXPECT_TRUE(Eventually([&] { return scrape(envB, "quillet_circuit_state{state=\"open\"}") == 1; }));

  // Reset on the relay that does not drain: the holder closes its breaker before its next pass
  // and delivers again.
  target.setStatus(200);
  auto reset = adminJSON(envB, "/admin/circuit/reset", "POST");
  EXPECT_EQ(reset.at("previous_state").as_string(), "open");
  auto deliveriesOf = [&](const std::string& body) {
    int n = 0;
    for (const auto& r : target.requests()) n += r.body == body;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return deliveriesOf("doomed") == 3; }, 5s));
  ASSERT_TRUE(
      Eventually([&] { return adminJSON(envA, "/admin/circuit").at("state").as_string() == "closed"; }));
  // One notification for the one opening, from the holder.
  int notices = 0;
  for (const auto& r : target.requests()) notices += r.body.find("circuit_open") != std::string::npos;
  EXPECT_EQ(notices, 1);

  // A new holder starts from the stored breaker: open it again, stop the holder, and b, taking
  // over, still holds it open (no notification of its own).
  target.setStatus(503);
  ASSERT_EQ(post(envA, "doomed again").status, 202);
  ASSERT_TRUE(
      Eventually([&] { return adminJSON(envA, "/admin/circuit").at("state").as_string() == "open"; }, 10s));
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Stderr();
  ASSERT_TRUE(b->WaitForLog("drain lease acquired", 5s)) << b->Stderr();
  EXPECT_TRUE(Eventually([&] { return scrape(envB, "quillet_drain_leader") == 1; }));
  auto taken = adminJSON(envB, "/admin/circuit");
  EXPECT_EQ(taken.at("state").as_string(), "open");
  EXPECT_EQ(taken.at("consecutive_failures").as_int64(), 2);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
  notices = 0;
  for (const auto& r : target.requests()) notices += r.body.find("circuit_open") != std::string::npos;
  EXPECT_EQ(notices, 2);
}

TEST_F(PgRelays, TheAdminAPIOfEitherActsOnTheOneQueue) {
  startBoth();
  // The pause of one is the pause of both.
  adminJSON(envB, "/admin/delivery/pause", "POST");
  ASSERT_TRUE(Eventually([&] { return scrape(envA, "quillet_delivery_paused") == 1; }, 5s));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(post(envB, "p" + std::to_string(i)).status, 202);
  auto stats = adminJSON(envA, "/admin/queue/stats");
  EXPECT_EQ(stats.at("pending").as_int64(), 3);
  EXPECT_EQ(stats.at("delivery_paused").as_bool(), true);
  auto list = admin(envA, "/admin/queue/messages");
  ASSERT_EQ(list.status, 200) << list.body;
  auto msgs = boost::json::parse(list.body).as_array();
  ASSERT_EQ(msgs.size(), 3u);
  int64_t first = msgs[0].as_object().at("id").as_int64();
  // Parking a message on b, replaying it on a.
  auto parked = admin(envB, "/admin/queue/messages/" + std::to_string(first) + "/deadletter", "POST");
  ASSERT_EQ(parked.status, 200) << parked.body;
  EXPECT_EQ(adminJSON(envA, "/admin/queue/stats").at("dead").as_int64(), 1);
  auto replay = admin(envA, "/admin/deadletters/replay", "POST");
  ASSERT_EQ(replay.status, 200) << replay.body;
  adminJSON(envA, "/admin/delivery/resume", "POST");
  ASSERT_TRUE(target.waitForRequests(3, 10s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"p2", "p3", "p1"}));
  EXPECT_TRUE(Eventually(
      [&] { return adminJSON(envB, "/admin/queue/stats").at("forwarded_today").as_int64() == 3; }));
}

}  // namespace

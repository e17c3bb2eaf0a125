// The real binary with its queue on PostgreSQL (this program's own throwaway server): webhooks
// taken in and delivered in order to a real target, start-up refusals, and a database server
// that goes away and comes back while the relay runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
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

class PgRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target.start());
    static int n = 0;
    schema = "e" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    ASSERT_TRUE(server().Query(dbName(), "CREATE SCHEMA " + schema));
    // Trust authentication takes any password: this one only has to stay out of the log.
    url = "postgresql://postgres:" + std::string(kPassword) +
          "@127.0.0.1:" + std::to_string(server().Port()) + "/" + dbName() + "?options=-c%20search_path%3D" +
          schema;
    env.vars["FORWARD_TARGET"] = target.url("/sink");
    env.vars["DRAIN_INTERVAL"] = "20ms";
    env.vars["DATABASE_URL"] = url;
  }

  std::string q(const std::string& sql) {
    auto r = server().Query(dbName(), "SET search_path TO " + schema + "; " + sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r.value_or("<error>");
  }
  std::string hook() const { return "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook"; }
  std::string ready() const { return "http://127.0.0.1:" + std::to_string(env.adminPort) + "/ready"; }
  e2e::Response post(const std::string& body) {
    return e2e::Do(hook(), {.method = "POST",
                            .headers = {"Content-Type: text/xml", "SOAPAction: urn:a#" + body,
                                        "X-Forwarded-For: 198.51.100.7"},
                            .body = body});
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : target.requests()) out.push_back(r.body);
    return out;
  }

  static constexpr const char* kPassword = "s3cret-pw";
  testsupport::TempDir dir;
  // The SQLite file the relay would make if it used DATABASE_PATH.
  e2e::RelayEnv env{dir.file("unused/queue.db")};
  testsupport::HttpTarget target;
  std::string schema, url;
};

TEST_F(PgRelay, TakesWebhooksAndDeliversThemInOrder) {
  Relay relay(env.vars);
  auto conf = relay.WaitForLog("configuration loaded");
  ASSERT_TRUE(conf) << relay.Stderr();
  EXPECT_EQ(conf->at("store").as_string(), "postgresql");
  EXPECT_EQ(std::string(conf->at("database").as_string()),
            "postgresql://postgres:xxxxx@127.0.0.1:" + std::to_string(server().Port()) + "/" + dbName() +
                "?options=-c%20search_path%3D" + schema);
  ASSERT_TRUE(relay.WaitForLog("forward worker started")) << relay.Stderr();
  // The worker starts before the listeners: wait until the webhook listener answers.
  const std::string health = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/health";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health).status == 200; })) << relay.Stderr();
  for (int i = 1; i <= 6; ++i) {
    auto r = post("p" + std::to_string(i));
    ASSERT_EQ(r.status, 202) << r.body << r.error;
  }
  ASSERT_TRUE(target.waitForRequests(6, 10s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));
  for (const auto& d : target.requests()) {
    EXPECT_EQ(d.header("Soapaction"), "urn:a#" + d.body);
    EXPECT_EQ(d.header("X-Forwarded-For"), "198.51.100.7");
  }
  ASSERT_TRUE(Eventually([&] { return q("SELECT count(*) FROM queue") == "0"; }));
  auto stats = e2e::Do("http://127.0.0.1:" + std::to_string(env.adminPort) + "/admin/queue/stats",
                       {.headers = {"Authorization: Bearer test-admin-token"}});
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto js = boost::json::parse(stats.body).as_object();
  EXPECT_EQ(js.at("pending").as_int64(), 0);
  EXPECT_EQ(js.at("forwarded_today").as_int64(), 6);
  auto rd = e2e::Do(ready());
  EXPECT_EQ(rd.status, 200) << rd.body;
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
  for (const auto& line : relay.StdoutLines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(dir.file("unused"))) << "DATABASE_PATH was used";
}

TEST_F(PgRelay, AStartWithoutTheDatabaseIsAFatalStartLine) {
  const struct {
    std::string url, want;
    size_t retries;
  } cases[] = {
      {"postgresql://h/db?nosuch=1",
       "Failed to create server: create store: invalid database URL: invalid URI query parameter: "
       "\"nosuch\"\n",
       0},
      {"postgresql://postgres@127.0.0.1:" + std::to_string(e2e::FreePort()) + "/q",
       "Failed to create server: create store: failed to connect to database: connection to server at "
       "\"127.0.0.1\"",
       1},
  };
  for (const auto& c : cases) {
    env.vars["DATABASE_URL"] = c.url;
    env.vars["QUILLET_DATABASE_RETRY"] = "1200ms";
    Relay relay(env.vars);
    EXPECT_EQ(relay.Wait(), 1) << c.url;
    std::string err = relay.Stderr();
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    size_t retries = 0;
    for (const auto& rec : relay.Records())
      retries += rec.at("msg").as_string() == "database not reachable, retrying";
    EXPECT_EQ(retries, c.retries) << c.url;
  }
}

// --check asks the server once and creates nothing, neither the SQLite file nor the schema.
TEST_F(PgRelay, CheckAsksTheDatabaseServer) {
  {
    Relay r({"--check"}, env.vars);
    EXPECT_EQ(r.Wait(10s), 0) << r.Stderr();
    EXPECT_EQ(r.StdoutLines(), std::vector<std::string>{"configuration ok"});
  }
  EXPECT_EQ(q("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"), "0");
  EXPECT_FALSE(std::filesystem::exists(dir.file("unused")));
  env.vars["DATABASE_URL"] = "postgresql://postgres@127.0.0.1:" + std::to_string(e2e::FreePort()) + "/q";
  Relay r({"--check"}, env.vars);
  EXPECT_EQ(r.Wait(10s), 1);
  EXPECT_NE(
      r.Stderr().find("Failed to create server: create store: failed to connect to database: connection to "
                      "server at \"127.0.0.1\""),
      std::string::npos)
      << r.Stderr();
}

// The relay copies no database on a server: the admin API names the server's own tool, plainly.
TEST_F(PgRelay, ABackupIsLeftToPgDump) {
  Relay relay(env.vars);
  const std::string backup = "http://127.0.0.1:" + std::to_string(env.adminPort) + "/admin/backup";
  e2e::Response r;
  ASSERT_TRUE(Eventually([&] {
    r = e2e::Do(backup, {.headers = {"Authorization: Bearer test-admin-token"}});
    return r.status != 0;
  })) << relay.Stderr();
  EXPECT_EQ(r.status, 501) << r.body;
  EXPECT_EQ(r.body, "Backups of a PostgreSQL queue are taken with pg_dump\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers.count("content-disposition"), 0u);
  // Still behind the token, as every admin route.
  EXPECT_EQ(e2e::Do(backup).status, 401);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
}

// Stops and starts the program's server: the last test.
TEST_F(PgRelay, WhileTheDatabaseIsDownIntakeFailsAndReadinessSaysSo) {
  Relay relay(env.vars);
  ASSERT_TRUE(relay.WaitForLog("forward worker started")) << relay.Stderr();
  // The worker starts before the listeners: wait until the webhook listener answers.
  const std::string health = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/health";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health).status == 200; })) << relay.Stderr();
  ASSERT_EQ(post("before").status, 202);
  ASSERT_TRUE(target.waitForRequests(1, 10s));
  ASSERT_TRUE(server().Stop("fast"));
  auto down = post("during");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "failed to queue message\n");
  auto rd = e2e::Do(ready());
  EXPECT_EQ(rd.status, 503) << rd.body;
  auto js = boost::json::parse(rd.body).as_object();
  EXPECT_EQ(js.at("reason").as_string(), "database unavailable");
  ASSERT_TRUE(server().StartAgain());
  e2e::Response up;
  ASSERT_TRUE(Eventually([&] { return (up = post("after")).status == 202; })) << up.status << " " << up.body;
  ASSERT_TRUE(target.waitForRequests(2, 10s));
  EXPECT_EQ(delivered(), (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(Eventually([&] { return e2e::Do(ready()).status == 200; }));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
}

}  // namespace

// The process entry: start-up records, fatal lines, signals and exit statuses of the real binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using e2e::Relay;
using e2e::RelayEnv;

// Runs the real binary under chosen environments and checks what it leaves behind: JSON records on
// stdout, plain lines on stderr and the exit status. The first tests give settings that must stop
// the start and expect status 1, with a stderr line opening with the timestamp this pattern
// matches. The Running fixture supplies a working environment that a test edits before building
// its Relay, which is given the variables at construction. Those tests wait for a log record
// before they signal, so that the signal meets a known state, and call Wait before judging the
// whole output.
const std::regex kFatalStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The starting record comes before validation, so even a refused start logs exactly one record.
// The single newline on stderr proves that the fatal line stands alone, with no warnings around
// it.
TEST(Process, EmptyEnvironmentFailsValidation) {
  Relay r({});
  EXPECT_EQ(r.Wait(), 1);
  auto recs = r.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("msg").as_string(), "quillet starting");
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_EQ(recs[0].at("version").as_string(), "1.0.0");
  EXPECT_EQ(recs[0].at("pid").as_int64(), r.Pid());
  std::string err = r.Stderr();
  EXPECT_TRUE(std::regex_search(err, kFatalStamp)) << err;
  EXPECT_TRUE(err.ends_with(" Invalid configuration: FORWARD_TARGET is required\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(Process, FatalStartLines) {
  testsupport::TempDir dir;
  // Each case fails at a later stage than the one before: parsing, validation, then opening the
  // store. The second leaves TLS_ENABLED unset and so also pins its default of true. The third
  // names a directory as the database file; its text is just a prefix because the database's own
  // message follows, hence the search with find.
  const struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"READ_TIMEOUT", "ten"}, {"TLS_ENABLED", "maybe"}},
       "Failed to load config: invalid READ_TIMEOUT: time: invalid duration \"ten\"\n"},
      {{{"FORWARD_TARGET", "http://x"}, {"ADMIN_TOKEN", "t"}},
       "Invalid configuration: TLS_CERT is required when TLS_ENABLED=true\n"},
      {{{"FORWARD_TARGET", "http://x"},
        {"ADMIN_TOKEN", "t"},
        {"TLS_ENABLED", "false"},
        {"DATABASE_PATH", dir.path()}},
       "Failed to create server: create store: failed to migrate database: "},
  };
  for (const auto& c : cases) {
    Relay r(c.env);
    EXPECT_EQ(r.Wait(), 1) << c.want;
    std::string err = r.Stderr();
    EXPECT_TRUE(std::regex_search(err, kFatalStamp)) << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    // No boolean warning is printed for a variable after the first bad one.
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  }
}

// Settings that would start a relay unable to deliver or to listen stop it at validation,
// before the database is made.
TEST(Process, UnworkableSettingsAreRefusedAtStart) {
  // One variable at a time is spoiled in an otherwise working environment, so the message can come
  // from nothing else. The last case fails because an IPv6 host without brackets leaves its colons
  // indistinguishable from the one before the port.
  const struct {
    std::string var, value, want;
  } cases[] = {
      {"FORWARD_TARGET", "127.0.0.1:8080", "FORWARD_TARGET must be an http or https URL"},
      {"FORWARD_TARGET", "ftp://host/", "FORWARD_TARGET must be an http or https URL"},
      {"FORWARD_TARGET", "http:///sink", "FORWARD_TARGET must be an http or https URL"},
      {"WEBHOOK_ADDR", "8443", "invalid WEBHOOK_ADDR: missing port in address"},
      {"ADMIN_ADDR", "127.0.0.1:99999", "invalid ADMIN_ADDR: invalid port"},
      {"METRICS_ADDR", "::1:9090", "invalid METRICS_ADDR: too many colons in address"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    RelayEnv env(dir.file("data/queue.db"));
    env.vars[c.var] = c.value;
    Relay r(env.vars);
    EXPECT_EQ(r.Wait(), 1) << c.value;
    std::string err = r.Stderr();
    EXPECT_TRUE(std::regex_search(err, kFatalStamp)) << err;
    EXPECT_TRUE(err.ends_with(" Invalid configuration: " + c.want + "\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto recs = r.Records();
    ASSERT_EQ(recs.size(), 1u) << c.value;
    EXPECT_EQ(recs[0].at("msg").as_string(), "quillet starting");
    // The database path lies in a subdirectory of the fresh temporary directory; its absence shows
    // that start-up stopped before preparing the store.
    EXPECT_FALSE(std::filesystem::exists(dir.file("data"))) << c.value;
  }
  // A well-formed address that cannot be had is no configuration error: logged, and the rest runs.
  testsupport::TempDir dir;
  RelayEnv env(dir.file("queue.db"));
  env.vars["WEBHOOK_ADDR"] = "192.0.2.1:8443";  // not an address of this host
  Relay r(env.vars);
  auto rec = r.WaitForLog("webhook server error");
  ASSERT_TRUE(rec) << r.Stderr();
  // The admin server must answer although the webhook listener failed, and the later SIGTERM must
  // still give status 0.
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::Do("http://127.0.0.1:" + std::to_string(env.adminPort) + "/health").status == 200;
  }));
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0) << r.Stderr();
}

class Running : public ::testing::Test {
 protected:
  // Declared before env, whose initializer asks it for the database path.
  testsupport::TempDir dir;
  RelayEnv env{dir.file("data/queue.db")};
};

TEST_F(Running, SigtermStopsGracefully) {
  // Unlike a bad duration, a bad boolean is not fatal: the default applies, and the warning quotes
  // the value with its spaces untrimmed.
  env.vars["SKIP_TLS_VERIFY"] = " nope ";
  Relay r(env.vars);
  ASSERT_TRUE(r.WaitForLog("quillet started, waiting for signals"));
  ASSERT_TRUE(r.WaitForLog("admin server starting"));
  EXPECT_NE(
      r.Stderr().find("WARNING: invalid boolean value for SKIP_TLS_VERIFY: ' nope ', using default false"),
      std::string::npos);
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0) << r.Stderr();
  auto recs = r.Records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.back().at("msg").as_string(), "quillet stopped gracefully");
  std::vector<std::string> order;
  for (auto& rec : recs) order.push_back(std::string(rec.at("msg").as_string()));
  // A message that was not logged gets the position one past the end. Since the last record is
  // known to be the graceful stop, the chain of strict comparisons leading to it also proves that
  // each earlier shutdown record exists.
  auto pos = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
  EXPECT_LT(pos("quillet starting"), pos("configuration loaded"));
  EXPECT_LT(pos("received shutdown signal"), pos("shutting down servers..."));
  EXPECT_LT(pos("shutting down servers..."), pos("shutdown complete"));
  EXPECT_LT(pos("shutdown complete"), pos("quillet stopped gracefully"));
  auto sig = r.WaitForLog("received shutdown signal");
  EXPECT_EQ(sig->at("signal").as_string(), "terminated");
}

TEST_F(Running, ConfigurationRecordCarriesSettingsButNoSecrets) {
  env.vars["ADMIN_TOKEN"] = "very-secret-token";
  env.vars["WEBHOOK_SECRET"] = "hmac-secret";
  Relay r(env.vars);
  auto rec = r.WaitForLog("configuration loaded");
  ASSERT_TRUE(rec);
  // The full list of fields in logged order. A field added to the record fails this test until it
  // is listed here, which is the moment to ask whether it may be logged.
  const char* keys[] = {"time",
                        "level",
                        "msg",
                        "webhook_addr",
                        "admin_addr",
                        "metrics_addr",
                        "target_url",
                        "tls_enabled",
                        "validate_signature",
                        "circuit_failure_threshold",
                        "circuit_probe_interval",
                        "dead_letter_max_age",
                        "dead_letter_max_bytes",
                        "store",
                        "database"};
  // Must be fatal: with more fields than keys, the loop below would read past the end of the
  // array.
  ASSERT_EQ(rec->size(), std::size(keys));
  size_t i = 0;
  for (auto& kv : *rec) EXPECT_EQ(kv.key(), keys[i++]);
  // Durations are logged in nanoseconds: 30000000000 is 30 s, and 604800000000000 is 604800 s, or
  // 7 days.
  EXPECT_EQ(rec->at("circuit_probe_interval").as_int64(), 30000000000);
  EXPECT_EQ(rec->at("dead_letter_max_age").as_int64(), 604800000000000);
  EXPECT_EQ(rec->at("tls_enabled").as_bool(), false);
  EXPECT_EQ(rec->at("store").as_string(), "sqlite");
  EXPECT_EQ(rec->at("database").as_string(), env.vars["DATABASE_PATH"]);
  ASSERT_TRUE(r.WaitForLog("quillet started, waiting for signals"));
  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_EQ(r.WaitForLog("received shutdown signal")->at("signal").as_string(), "interrupt");
  for (const auto& line : r.StdoutLines()) {
    EXPECT_EQ(line.find("very-secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("hmac-secret"), std::string::npos) << line;
  }
}

// A request still being read when the deadline passes makes the shutdown fail; a second signal
// during that slow shutdown changes nothing.
TEST_F(Running, BusyRequestAtDeadlineFailsShutdown) {
  env.vars["QUILLET_SHUTDOWN_TIMEOUT"] = "1500ms";
  // Far longer than the shutdown timeout, so the read timeout cannot end the stalled request
  // first.
  env.vars["READ_TIMEOUT"] = "1m";
  Relay r(env.vars);
  ASSERT_TRUE(r.WaitForLog("webhook server starting (plain HTTP)"));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::LoopbackAddr(env.webhookPort);
  // The record says that the server is starting, not that it accepts yet, so connect is retried.
  ASSERT_TRUE(e2e::Eventually([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
  // Promises 100 body bytes but sends the 3 of <a>, which keeps the relay reading for the other
  // 97.
  std::string partial =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<a>";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), ssize_t(partial.size()));
  // Gives the relay time to accept the connection and begin the request, so that shutdown finds it
  // busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.Signal(SIGTERM);
  // Makes sure that SIGINT arrives during the shutdown and not before it.
  ASSERT_TRUE(r.WaitForLog("shutting down servers..."));
  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(), 1) << r.Stderr();
  auto rec = r.WaitForLog("shutdown error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("level").as_string(), "ERROR");
  EXPECT_EQ(rec->at("error").as_string(), "webhook server: context deadline exceeded");
  // The process has ended, so a zero wait is enough to search what it logged.
  EXPECT_FALSE(r.WaitForLog("quillet stopped gracefully", std::chrono::milliseconds(0)));
  ::close(fd);
}

}  // namespace

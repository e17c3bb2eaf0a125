// One relay per queue file, with the real binary: a second relay on the file stops before it
// listens or delivers, a killed holder frees the file at once, and the sqlite3 command-line tool
// takes online backups of the file while the relay writes to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "forward_support.h"
#include "harness.h"
#include "support/http_target.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using e2e::Relay;
using e2e::RelayEnv;

const std::regex kFatalStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string hookURL(const RelayEnv& env) {
  return "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/webhook";
}

e2e::Response post(const RelayEnv& env, const std::string& body) {
  return e2e::Do(hookURL(env), {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = body});
}

bool healthy(const RelayEnv& env) {
  return e2e::Do("http://127.0.0.1:" + std::to_string(env.webhookPort) + "/health").status == 200;
}

std::vector<std::string> messages(Relay& r) {
  std::vector<std::string> out;
  for (auto& rec : r.Records()) out.push_back(std::string(rec.at("msg").as_string()));
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command through the shell; its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class QueueLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targetStarted);
    for (RelayEnv* e : {&first, &second}) {
      e->vars["FORWARD_TARGET"] = target.url("/sink");
      e->vars["DRAIN_INTERVAL"] = "20ms";
    }
  }

  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  bool targetStarted = target.start();
  std::string db = dir.file("data/queue.db");
  RelayEnv first{db};
  RelayEnv second{db};  // the same file, listeners of its own
};

TEST_F(QueueLock, SecondRelayOnTheFileStopsAndTheFirstDeliversAlone) {
  Relay a(first.vars);
  ASSERT_TRUE(a.WaitForLog("forward worker started")) << a.Stderr();
  ASSERT_TRUE(Eventually([&] { return healthy(first); }));
  EXPECT_EQ(readFile(db + ".lock"), std::to_string(a.Pid()) + "\n");

  Relay b(second.vars);
  EXPECT_EQ(b.Wait(10s), 1);
  std::string err = b.Stderr();
  EXPECT_TRUE(std::regex_search(err, kFatalStamp)) << err;
  EXPECT_TRUE(err.ends_with(" Failed to create server: create store: database " + db +
                            " is in use by another process (pid " + std::to_string(a.Pid()) + ")\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Stopped before any listener or worker.
  EXPECT_EQ(messages(b), (std::vector<std::string>{"quillet starting", "configuration loaded"}));
  EXPECT_EQ(readFile(db + ".lock"), std::to_string(a.Pid()) + "\n");

  // The first relay is the only one draining: every message once, in the order accepted.
  std::vector<std::string> sent;
  for (int i = 0; i < 50; i++) {
    sent.push_back("<m" + std::to_string(i) + "/>");
    auto resp = post(first, sent.back());
    ASSERT_EQ(resp.status, 202) << resp.error << resp.body;
  }
  ASSERT_TRUE(target.waitForRequests(sent.size(), 10s));
  e2e::QueueFile queue(db);
  ASSERT_TRUE(Eventually([&] { return queue.Pending().empty(); }));
  EXPECT_EQ(e2e::DeliveredBodies(target), sent);

  // A killed holder leaves the file free at once: the next relay starts on its first try.
  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), 128 + SIGKILL);
  Relay c(second.vars);
  ASSERT_TRUE(c.WaitForLog("forward worker started")) << c.Stderr();
  ASSERT_TRUE(Eventually([&] { return healthy(second); })) << c.Stderr();
  EXPECT_EQ(c.Stderr(), "");
  EXPECT_EQ(readFile(db + ".lock"), std::to_string(c.Pid()) + "\n");
  ASSERT_EQ(post(second, "<after/>").status, 202);
  ASSERT_TRUE(target.waitForRequests(sent.size() + 1, 10s));
  EXPECT_EQ(e2e::DeliveredBodies(target).back(), "<after/>");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

// The lock is apart from SQLite's own: another process reads the file and copies it whole
// (.backup and VACUUM INTO) while the relay goes on taking webhooks.
TEST_F(QueueLock, OnlineBackupsWhileTheRelayWrites) {
  // Nothing answers there: every message stays in the queue, and each failed attempt writes too.
  first.vars["FORWARD_TARGET"] = "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/";
  Relay r(first.vars);
  ASSERT_TRUE(r.WaitForLog("forward worker started")) << r.Stderr();
  ASSERT_TRUE(Eventually([&] { return healthy(first); }));

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, refused{0};
  std::thread poster([&] {
    for (int i = 0; !stop; i++) {
      auto resp = post(first, "<m" + std::to_string(i) + "/>");
      (resp.status == 202 ? accepted : refused)++;
    }
  });
  ASSERT_TRUE(Eventually([&] { return accepted >= 20; }));
  int before = accepted;
  auto backup = run("sqlite3 '" + db + "' \".backup '" + dir.file("backup.db") + "'\"");
  auto vacuum = run("sqlite3 '" + db + "' \"VACUUM INTO '" + dir.file("vacuum.db") + "'\"");
  // The relay still takes webhooks after both copies.
  int after = accepted;
  EXPECT_TRUE(Eventually([&] { return accepted >= after + 10; }));
  stop = true;
  poster.join();
  EXPECT_EQ(backup.first, 0) << backup.second;
  EXPECT_EQ(vacuum.first, 0) << vacuum.second;
  EXPECT_EQ(refused, 0);

  for (const char* copy : {"backup.db", "vacuum.db"}) {
    std::string path = dir.file(copy);
    auto integrity = run("sqlite3 '" + path + "' 'PRAGMA integrity_check'");
    EXPECT_EQ(integrity, (std::pair<int, std::string>{0, "ok\n"})) << copy;
    auto count = run("sqlite3 '" + path + "' 'SELECT COUNT(*) FROM queue'");
    ASSERT_EQ(count.first, 0) << copy << ": " << count.second;
    EXPECT_GE(std::stoi(count.second), before) << copy;
  }
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0) << r.Stderr();
}

}  // namespace

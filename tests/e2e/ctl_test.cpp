// The real quilletctl binary against the real relay: status, the queue, the dead letters, the
// circuit breaker and the reachability test, read as tables and as JSON; a wrong token, a wrong
// port and bad usage; the token from a file or the relay's settings file, and never in output.
// What the store keeps runs with the queue on each store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "forward_support.h"
#include "harness.h"
#include "support/http_target.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2e::Relay;
using e2e::RelayEnv;

// Has to equal the admin token RelayEnv gives the relay, or the calls meant to succeed would be
// answered 401. ctl() also searches the printed text for it.
const std::string kToken = "test-admin-token";  // RelayEnv's

// status holds the exit status, or 128 plus the signal number when a signal ended the run. It
// stays -1 when the pipes could not be made and nothing was run.
struct CtlResult {
  int status = -1;
  std::string out, err;
};

// Runs quilletctl with exactly these variables (and PATH), standard input closed; its exit status
// and everything it printed. A run that outlasts 30 seconds is killed and fails the test.
CtlResult runCtl(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars) {
  CtlResult res;
  int outPipe[2], errPipe[2];
  // O_CLOEXEC closes the child's copies of these four descriptors at execve. The copies dup2 puts
  // on 1 and 2 don't inherit the flag, so they are the write ends the program keeps.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return res;
  }
  // The strings are all in place before their addresses are taken below: a vector that grows moves
  // its strings, and pointers into short ones would then dangle.
  std::vector<std::string> envStrings;
  if (const char* p = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + p);
  // An instrumented quilletctl then runs under the same sanitizer settings as the test itself.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  // execve finds the end of both arrays by their null pointer.
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{QUILLETCTL_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Arguments and environment are built before the fork, so the child makes nothing but plain
  // system calls before execve. If execve fails, the child ends with 127, which the caller sees as
  // the exit status.
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(QUILLETCTL_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other, once full. The parent's write ends are closed by now, so end of file comes when the
  // child's side closes.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  // Counts the pipes that have not reached end of file; the loop runs until both have.
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open > 0) {
    // Worked out afresh in each round, so a program that keeps printing can't stretch the limit.
    // The cast drops fractions: with less than 1 ms left this is 0 and the run is killed.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "quilletctl did not end within 30 s";
      break;
    }
    // A timeout returns 0 with no events set, so the inner loop skips both pipes and the next
    // round finds no time left.
    if (::poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN when the writer is gone and the pipe is empty; the read is
      // still needed then, as its 0 is what closes the pipe here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Appended by length, not as a C string, so zero bytes in the output survive; the test
        // that prints a binary body relies on this.
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores an entry with a negative descriptor, so the finished pipe stays in the
        // array without waking the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what an early break left open; pipes read to their end are already -1.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Reaps the child after a kill too, so no zombie is left behind.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The shell's convention: a run killed at the time limit (SIGKILL, 9) gives 137, which can't be
  // mistaken for the statuses 0, 1 and 2 the tests expect.
  res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return res;
}

// Counts newlines, so a last line without one is not counted. For a table the result is the rows
// plus one for the heading.
size_t lines(const std::string& s) {
  return size_t(std::count(s.begin(), s.end(), '\n'));
}

// Text that isn't JSON is recorded as a test failure with the text shown, and a null value is
// returned. A caller's as_object() or as_array() then throws, which ends that test.
boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

// Dead letters written straight into the relay's database, as the dead-letter policy would.
void insertDeadLetters(const e2e::QueueDB& db, int n, int64_t firstOriginal) {
  // Original IDs run upward from firstOriginal: 8 rows from 100 get 100 to 107. The reason differs
  // from the "manual" of a parked message, so a replay filtered by reason can tell them apart.
  std::vector<e2e::NewDead> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({.originalId = firstOriginal + i,
                    .attempts = 3,
                    .lastError = "target returned 503: busy",
                    .reason = "max_age"});
  db.InsertDead(rows);
}

// A relay whose target answers 503 to everything: messages stay pending and the breaker opens.
class CtlRelay : public ::testing::Test {
 protected:
  // The target gets its answer before it starts, so no request can see another one. The database
  // is created here, ahead of the relay, so that a test can put dead letters in it before calling
  // startRelay().
  void SetUp() override {
    target.setStatus(503);
    target.setBody("busy");
    ASSERT_TRUE(target.start());
    db = e2e::QueueDB::New(store, dir.path());
    ASSERT_TRUE(db->Create());
  }

  // The order matters: env picks the ports, Use() adapts its variables to the store, and the relay
  // is started from the result. Waiting for /health keeps the first quilletctl run from meeting a
  // port that isn't listening yet.
  void startRelay() {
    env = std::make_unique<RelayEnv>(dir.file("queue.db"), target.url("/soap"));
    db->Use(env->vars);
    relay = std::make_unique<Relay>(env->vars);
    ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(adminURL() + "/health").status == 200; }));
  }

  // Reads env, which is null until startRelay() or the test itself has made it; the same holds for
  // vars() and postWebhook().
  std::string adminURL() const { return "http://127.0.0.1:" + std::to_string(env->adminPort); }

  std::map<std::string, std::string> vars() const {
    return {{"QUILLET_ADMIN_URL", adminURL()}, {"QUILLET_ADMIN_TOKEN", kToken}};
  }

  // quilletctl with the relay's address and token in its variables; nothing it prints ever
  // holds the token.
  CtlResult ctl(const std::vector<std::string>& args) {
    auto r = runCtl(args, vars());
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    return r;
  }

  // For commands expected to succeed: exit status 0 and an empty stderr are checked before the
  // output is parsed. It runs through ctl(), so the search for the token covers the JSON output
  // too. A command expected to fail goes through ctl() or runCtl() directly.
  boost::json::value ctlJson(std::vector<std::string> args) {
    args.push_back("--json");
    auto r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return parseJson(r.out);
  }

  // The failed ASSERT leaves this helper, not the calling test, which goes on with the failure
  // recorded.
  void postWebhook(const std::string& body) {
    auto resp = e2e::Do("http://127.0.0.1:" + std::to_string(env->webhookPort) + "/webhook",
                        {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = body});
    ASSERT_EQ(resp.status, 202) << resp.body;
  }

  // Members are destroyed in reverse order: the relay goes first, then its settings, the database
  // handle and the target, and the directory holding the files last.
  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  // The store for the plain CtlRelay tests; CtlRelayOn replaces it with its parameter.
  e2e::Store store = e2e::Store::SQLite;
  std::unique_ptr<e2e::QueueDB> db;
  std::unique_ptr<RelayEnv> env;
  std::unique_ptr<Relay> relay;
};

// What the store keeps, through quilletctl, with the queue on each store.
class CtlRelayOn : public CtlRelay, public ::testing::WithParamInterface<e2e::Store> {
 protected:
  void SetUp() override {
    // Must come before the base SetUp(), which creates the database for whatever store names at
    // that moment.
    store = GetParam();
    CtlRelay::SetUp();
  }
};
// Runs each TEST_P of CtlRelayOn once per store, with StoreName supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Stores, CtlRelayOn, e2e::BothStores(), e2e::StoreName);

TEST_P(CtlRelayOn, StatusQueueCircuitAndTestForward) {
  startRelay();
  for (int i = 1; i <= 3; ++i) postWebhook("<order n=\"" + std::to_string(i) + "\"/>");
  // Three refusals by the target open the breaker.
  ASSERT_TRUE(
      e2e::Eventually([&] { return ctlJson({"circuit"}).as_object().at("state").as_string() == "open"; }));

  auto stats = ctlJson({"status"}).as_object();
  EXPECT_EQ(stats.at("pending").as_int64(), 3);
  EXPECT_EQ(stats.at("circuit_state").as_string(), "open");
  EXPECT_EQ(stats.at("consecutive_failures").as_int64(), 3);
  // Counts attempts, not messages: the list further down shows that all three were spent on the
  // first message while the other two waited behind it.
  EXPECT_EQ(stats.at("failed_today").as_int64(), 3);
  EXPECT_TRUE(stats.contains("next_probe_in"));

  auto st = ctl({"status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("delivery      running\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("circuit       open, 3 consecutive failures, next probe in "), std::string::npos)
      << st.out;
  // The three bodies differ in one digit, so they are equally long: 3 times 14 is 42 bytes.
  const size_t bytes = 3 * std::string("<order n=\"1\"/>").size();
  EXPECT_NE(st.out.find("queue         3 pending, " + std::to_string(bytes) + " bytes, oldest "),
            std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("today         0 forwarded, 3 failed\n"), std::string::npos) << st.out;

  auto listed = ctlJson({"queue", "ls"}).as_array();
  ASSERT_EQ(listed.size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& m : listed) ids.push_back(m.at("id").as_int64());
  EXPECT_EQ(listed[0].at("attempts").as_int64(), 3);  // the head of the queue took every attempt
  EXPECT_EQ(listed[0].at("last_error").as_string(), "target returned 503: busy");
  EXPECT_EQ(ctlJson({"queue", "ls", "--limit", "2"}).as_array().size(), 2u);

  auto table = ctl({"queue", "ls"});
  EXPECT_EQ(table.status, 0);
  // The heading and three messages.
  EXPECT_EQ(lines(table.out), 4u) << table.out;
  EXPECT_TRUE(table.out.starts_with("ID  CREATED ")) << table.out;
  EXPECT_NE(table.out.find("target returned 503: busy"), std::string::npos) << table.out;

  // Removes the middle message, so the check of what is left shows both that the right one went
  // and that its neighbours kept their order.
  auto rm = ctl({"queue", "rm", std::to_string(ids[1])});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "Message deleted (id " + std::to_string(ids[1]) + ")\n");
  auto left = ctlJson({"queue", "ls"}).as_array();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at("id").as_int64(), ids[0]);
  EXPECT_EQ(left[1].at("id").as_int64(), ids[2]);

  auto circuit = ctl({"circuit"});
  EXPECT_EQ(circuit.status, 0);
  EXPECT_TRUE(circuit.out.starts_with("state                 open\nconsecutive failures  ")) << circuit.out;
  EXPECT_NE(circuit.out.find("\nfailure threshold     3\n"), std::string::npos) << circuit.out;

  // The answer names the state before the reset, and the relay's log record has to agree with it.
  auto reset = ctl({"circuit", "reset"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "Circuit breaker reset to closed (was open)\n");
  auto resetRecord = relay->WaitForLog("circuit breaker reset via admin API");
  ASSERT_TRUE(resetRecord);
  EXPECT_EQ(resetRecord->at("previous_state").as_string(), "open");

  // The target answers, if only with 503: reachable, exit status 0.
  auto test = ctl({"test-forward"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_NE(test.out.find("reachable     yes\n"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("status        503\n"), std::string::npos) << test.out;
  auto testJson = ctlJson({"test-forward"}).as_object();
  EXPECT_EQ(testJson.at("target").as_string(), target.url("/soap"));
  EXPECT_EQ(testJson.at("status_code").as_int64(), 503);
  // Counts HEAD requests alone, because the target has also recorded the relay's delivery
  // attempts. The two are the table run and the JSON run of test-forward.
  int heads = 0;
  for (const auto& r : target.requests()) heads += r.method == "HEAD";
  EXPECT_EQ(heads, 2);

  // With the target stopped nothing answers at all, unlike the 503 above, so the exit status
  // becomes 1 while the result is still printed on stdout.
  target.stop();
  auto gone = ctl({"test-forward"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("reachable     no\n"), std::string::npos) << gone.out;
}

TEST_P(CtlRelayOn, DeadLetters) {
  // Written before the relay starts, so the relay finds them in its store as it would after a
  // restart.
  insertDeadLetters(*db, 8, 100);
  startRelay();

  auto dead = ctlJson({"dead", "ls"}).as_array();
  ASSERT_EQ(dead.size(), 8u);
  std::vector<int64_t> ids;
  for (const auto& d : dead) {
    ids.push_back(d.at("id").as_int64());
    EXPECT_GE(d.at("original_id").as_int64(), 100);
    EXPECT_EQ(d.at("last_error").as_string(), "target returned 503: busy");
  }
  EXPECT_EQ(ctlJson({"dead", "ls", "--limit", "3"}).as_array().size(), 3u);
  auto table = ctl({"dead", "ls"});
  EXPECT_EQ(table.status, 0);
  // The heading and eight dead letters.
  EXPECT_EQ(lines(table.out), 9u) << table.out;
  EXPECT_TRUE(table.out.starts_with("ID  ORIGINAL  MOVED ")) << table.out;

  auto one = ctl({"dead", "replay", std::to_string(ids[0])});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "Dead letter moved back to queue (id " + std::to_string(ids[0]) + ")\n");
  auto queued = ctlJson({"queue", "ls"}).as_array();
  ASSERT_EQ(queued.size(), 1u);
  // insertDeadLetters() names no body, so this is the size of the one the test support fills in.
  EXPECT_EQ(queued[0].at("body_size").as_int64(), 4);

  auto rm = ctl({"dead", "rm", std::to_string(ids[1])});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "Dead letter deleted (id " + std::to_string(ids[1]) + ")\n");
  EXPECT_EQ(ctlJson({"dead", "ls"}).as_array().size(), 6u);

  auto all = ctl({"dead", "replay"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "Dead letters moved back to queue: 6\n");
  EXPECT_EQ(ctlJson({"dead", "ls"}).as_array().size(), 0u);
  EXPECT_EQ(ctl({"dead", "ls"}).out, "No dead letters.\n");
  // Of the 8 dead letters, one was replayed, one deleted and the other 6 replayed together: 1 + 6
  // = 7. They all stay pending because the target answers 503.
  EXPECT_EQ(ctlJson({"status"}).as_object().at("pending").as_int64(), 7);

  // These rows go in behind the running relay's back, and it has to see them without a restart.
  // The second purge then finds nothing and reports 0.
  insertDeadLetters(*db, 2, 200);
  auto purge = ctlJson({"dead", "purge"}).as_object();
  EXPECT_EQ(purge.at("purged").as_int64(), 2);
  EXPECT_EQ(purge.at("message").as_string(), "Dead letters deleted");
  EXPECT_EQ(ctl({"dead", "purge"}).out, "Dead letters deleted: 0\n");
}

// A wrong token is refused once: one line, exit status 1, one failed attempt in the relay's
// lockout count, and neither the wrong token nor the right one printed.
TEST_F(CtlRelay, WrongTokenIsOneRefusal) {
  startRelay();
  const std::string wrong = "wrong-token-5c9e";
  // Uses runCtl() because ctl() would send the right token; the search of the output is therefore
  // done by hand below.
  auto r = runCtl({"status"}, {{"QUILLET_ADMIN_URL", adminURL()}, {"QUILLET_ADMIN_TOKEN", wrong}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("quilletctl: 401 Unauthorized (")) << r.err;
  EXPECT_EQ(r.err.find(wrong), std::string::npos);
  ASSERT_TRUE(relay->WaitForLog("unauthorized admin access"));
  // Counted after waiting for the record to arrive. A second one would mean that quilletctl had
  // tried the refused token again.
  EXPECT_EQ(e2e::RecordsWith(*relay, "unauthorized admin access").size(), 1u);

  // Four more and the address is locked out: quilletctl reports the relay's 429, once.
  for (int i = 0; i < 4; ++i)
    runCtl({"status"}, {{"QUILLET_ADMIN_URL", adminURL()}, {"QUILLET_ADMIN_TOKEN", wrong}});
  // Sends the right token and is refused all the same: after 1 + 4 = 5 failures the lockout goes
  // by address, not by token.
  auto locked = ctl({"status"});
  EXPECT_EQ(locked.status, 1);
  // The relay's Retry-After (the lockout's seconds left) is passed on.
  EXPECT_TRUE(
      locked.err.starts_with("quilletctl: 429 Too many failed attempts. Try again later. (retry after "))
      << locked.err;
  EXPECT_TRUE(locked.err.ends_with(" s)\n")) << locked.err;
  ASSERT_TRUE(relay->WaitForLog("admin access rejected - IP locked out"));
  // One record means one request: quilletctl reports the 429 and does not wait and retry.
  EXPECT_EQ(e2e::RecordsWith(*relay, "admin access rejected - IP locked out").size(), 1u);
}

// Wrong ports: nothing listening, the webhook listener, the metrics listener. One line each,
// exit status 1.
TEST_F(CtlRelay, WrongPort) {
  startRelay();
  const std::string nothing = "http://127.0.0.1:" + std::to_string(e2e::FreePort());
  const std::string webhook = "http://127.0.0.1:" + std::to_string(env->webhookPort);
  const std::string metrics = "http://127.0.0.1:" + std::to_string(env->metricsPort);
  const struct {
    // Compared as a prefix, since what follows, such as the system's connection error, is left
    // open.
    std::string url, errStart;
  } cases[] = {
      {nothing, "quilletctl: cannot reach the admin API at " + nothing + ": "},
      {webhook, "quilletctl: 402 Payment Required (" + webhook + " is the webhook listener;"},
      {metrics, "quilletctl: 404 page not found (no such route at " + metrics + ":"},
  };
  for (const auto& c : cases) {
    // The address comes from the option alone and the token from the variable, so this also covers
    // mixing the two sources.
    auto r = runCtl({"--url", c.url, "status"}, {{"QUILLET_ADMIN_TOKEN", kToken}});
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_EQ(r.out, "") << c.url;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
  }
}

// The token from a file whatever its mode, or the address and the token from the relay's own
// settings file.
TEST_F(CtlRelay, TokenFileAndSettingsFile) {
  startRelay();
  const std::string tokenFile = dir.file("token");
  // The trailing newline must not become part of the token, or the relay would refuse it. The
  // unnamed stream is closed at the end of the statement, so the file is complete before
  // quilletctl reads it.
  std::ofstream(tokenFile) << kToken << "\n";
  ::chmod(tokenFile.c_str(), 0644);
  // No variables are passed, so the address and the token can come from nowhere but the options.
  auto r = runCtl({"--url", adminURL(), "--token-file", tokenFile, "status", "--json"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parseJson(r.out).as_object().at("pending").as_int64(), 0);

  const std::string envFile = dir.file("quillet.env");
  // Written the way a relay's settings may look: a comment, a setting quilletctl has no use for,
  // an address with no host and a token in quotes. quilletctl has to supply a host and strip the
  // quotes to get through.
  std::ofstream(envFile) << "# settings of the relay\nFORWARD_TARGET=" << target.url("/soap")
                         << "\nADMIN_ADDR=:" << env->adminPort << "\nADMIN_TOKEN=\"" << kToken << "\"\n";
  r = runCtl({"--env-file", envFile, "circuit", "--json"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parseJson(r.out).as_object().at("state").as_string(), "closed");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

// Runs without a relay. The usage errors exit with 2, where a request that fails exits with 1, so
// a bad command that was sent to the given address anyway would show up in the status.
TEST(CtlBinary, UsageAndHelp) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string outStart, errStart;
  } cases[] = {
      {{"--help"}, 0, "Usage: quilletctl [OPTIONS] COMMAND [ARGS]\n", ""},
      {{"dead", "replay", "--help"}, 0, "Usage: quilletctl [OPTIONS] dead replay [ID] [--reason REASON]", ""},
      {{"--version"}, 0, "quilletctl ", ""},
      {{}, 2, "", "quilletctl: no command given\n"},
      {{"queue", "show"}, 2, "", "quilletctl: queue show: ID is missing\n"},
      {{"status", "--token", "abc"}, 2, "", "quilletctl: there is no --token option"},
      {{"queue", "rm", "x1"}, 2, "", "quilletctl: queue rm: 'x1' is not an ID"},
  };
  for (const auto& c : cases) {
    auto r = runCtl(c.args, {{"QUILLET_ADMIN_URL", "http://127.0.0.1:1"}, {"QUILLET_ADMIN_TOKEN", kToken}});
    EXPECT_EQ(r.status, c.status) << c.errStart << r.err;
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    // An empty prefix matches any output, so a stream expected to be silent is checked separately.
    if (c.outStart.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The operator's toolbox through quilletctl: paging through every dead letter, parking the
// message that blocks the queue, a binary body written out whole, a pause that outlives a restart,
// a filtered replay and a backup file (on PostgreSQL, the answer that names pg_dump instead).
TEST_P(CtlRelayOn, TheOperatorsToolbox) {
  insertDeadLetters(*db, 2500, 1000);
  // Does the work of startRelay() by hand, because the two extra variables must be in place before
  // the relay starts.
  env = std::make_unique<RelayEnv>(dir.file("queue.db"), target.url("/soap"));
  db->Use(env->vars);
  env->vars["CIRCUIT_FAILURE_THRESHOLD"] = "1000000";  // the poison keeps being tried
  env->vars["DRAIN_INTERVAL"] = "20ms";
  relay = std::make_unique<Relay>(env->vars);
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(adminURL() + "/health").status == 200; }));

  auto all = ctlJson({"dead", "ls", "--all"}).as_array();
  std::set<int64_t> ids;
  for (const auto& d : all) ids.insert(d.at("id").as_int64());
  EXPECT_EQ(all.size(), 2500u);
  // As many distinct IDs as entries: no dead letter was listed twice where one page ends and the
  // next begins.
  EXPECT_EQ(ids.size(), 2500u);

  // A message the target refuses for good blocks the queue until it is parked.
  target.setHandler([](const testsupport::RecordedRequest& r) {
    // Takes over from the fixture's 503: the poison is refused with 400 and anything else is
    // accepted.
    return testsupport::TargetReply{.status = r.body == "<poison/>" ? 400 : 200, .body = "bad order"};
  });
  postWebhook("<poison/>");
  postWebhook("<behind/>");
  // Three requests with both messages still queued mean that the poison was tried repeatedly while
  // the one behind it waited.
  ASSERT_TRUE(e2e::Eventually([&] { return target.requests().size() >= 3; }));
  auto queued = ctlJson({"queue", "ls"}).as_array();
  ASSERT_EQ(queued.size(), 2u);
  const std::string poison = std::to_string(queued[0].at("id").as_int64());
  auto park = ctl({"queue", "park", poison});
  EXPECT_EQ(park.status, 0) << park.err;
  EXPECT_TRUE(park.out.starts_with("Message moved to dead letters (id " + poison + ", now dead letter "))
      << park.out;
  // Parking takes away the poison alone, so the count reaches 0 once the message behind it has
  // been delivered.
  ASSERT_TRUE(e2e::Eventually([&] { return ctlJson({"status"}).as_object().at("pending").as_int64() == 0; }));
  EXPECT_EQ(target.requests().back().body, "<behind/>");
  // The parked message comes first among 2501, so the list starts with the latest dead letter.
  auto parked = ctlJson({"dead", "ls", "--limit", "1"}).as_array();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].at("reason").as_string(), "manual");
  EXPECT_EQ(parked[0].at("last_error").as_string(), "target returned 400: bad order");

  // Paused across a restart: a binary body waits, shown whole, then goes once resumed.
  EXPECT_EQ(ctl({"pause"}).status, 0);
  // The length is given because the text starts with a zero byte, at which the constructor for C
  // strings would stop: 3 bytes, the 4 of "<x/>" and 1 more make 8.
  const std::string binary("\x00\x9f\xff<x/>\x01", 8);
  ASSERT_EQ(e2e::Do("http://127.0.0.1:" + std::to_string(env->webhookPort) + "/webhook",
                    {.method = "POST", .headers = {"Content-Type: application/octet-stream"}, .body = binary})
                .status,
            202);
  relay->Signal(SIGTERM);
  // The old relay must have ended before the next line, which constructs the new one before it
  // destroys the old; otherwise both would want the same ports and the same queue. The variables
  // are unchanged, so the pause can't have come from them.
  ASSERT_EQ(relay->Wait(), 0) << relay->Stderr();
  relay = std::make_unique<Relay>(env->vars);
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(adminURL() + "/health").status == 200; }));
  auto status = ctl({"status"});
  EXPECT_NE(status.out.find("delivery      paused"), std::string::npos) << status.out;
  EXPECT_TRUE(ctlJson({"status"}).as_object().at("delivery_paused").as_bool());
  auto waiting = ctlJson({"queue", "ls"}).as_array();
  ASSERT_EQ(waiting.size(), 1u);
  auto body = ctl({"queue", "show", std::to_string(waiting[0].at("id").as_int64()), "--body"});
  EXPECT_EQ(body.status, 0) << body.err;
  EXPECT_EQ(body.out, binary);
  EXPECT_EQ(ctlJson({"resume"}).as_object().at("paused").as_bool(), false);
  ASSERT_TRUE(e2e::Eventually([&] { return target.requests().back().body == binary; }));

  // A replay of the parked message alone, by its reason.
  auto replay = ctlJson({"dead", "replay", "--reason", "manual"}).as_object();
  EXPECT_EQ(replay.at("replayed").as_int64(), 1);
  // There were 2500 and the parked one, 2501 in all; the filter moved just that one and left the
  // "max_age" rows alone.
  EXPECT_EQ(ctlJson({"status"}).as_object().at("dead").as_int64(), 2500);

  const std::string file = dir.file("backup.db");
  if (store == e2e::Store::PostgreSQL) {
    // The server's own tool takes backups: the relay says so, and nothing is left behind.
    auto refused = ctl({"backup", file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("501 Backups of a PostgreSQL queue are taken with pg_dump"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    // Looks for the name as a prefix, so a partly written file with a suffix added to it would be
    // found too.
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(f.path().filename().string().starts_with("backup.db")) << f.path();
    return;
  }
  // A backup file, private, that the sqlite3 program finds whole.
  auto backup = ctl({"backup", file});
  EXPECT_EQ(backup.status, 0) << backup.err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits: reading and writing for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Hides the fixture's db for the rest of the test. Opened read-only, the file is neither created
  // when missing nor changed by the check.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  // integrity_check gives a single row "ok" for a sound database and otherwise rows that describe
  // the damage, so the first row decides.
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(q);
  sqlite3_close(db);
}

}  // namespace

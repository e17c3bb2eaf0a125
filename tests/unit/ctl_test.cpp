// quilletctl run in-process against a real HTTP server that plays the admin API: the request
// each command sends, what it prints from the answers, paging, backups, errors, TLS, and where
// it finds the address and the token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ctl/commands.h"
#include "ctl/output.h"
#include "ctl/settings.h"
#include "support/encoding.h"
#include "support/http_target.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using testsupport::HttpTarget;
using testsupport::RecordedRequest;
using testsupport::TargetReply;

// Runs the command-line client in-process through `ctl::Run` and compares its exit status,
// standard output and standard error with expected texts, while local servers answer its requests.
// The `Ctl` fixture joins the two sides: its environment points at the server, a test fills a map
// of replies or installs a handler, and `run` captures what the client prints. Recorded requests
// then show what was sent, or that nothing was. Status 0 stands for success, 1 for a failed
// exchange or a negative result, 2 for arguments or settings the client cannot use. The parsing
// and printing helpers are also tested directly.
const std::string kToken = "unit-token-4f0c2a9b7e1d";

// The status starts at -1, a value no test expects, so an outcome that was not filled in cannot
// pass for a success.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The body is sent as given and not checked, so a test can also pass off text that is not JSON
// under this content type.
TargetReply jsonReply(std::string body, int status = 200) {
  return {.status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// The form of the relay's refusals. The client prints this text behind the status number, and the
// newline at its end must not produce an empty line.
TargetReply textReply(int status, std::string text) {
  return {
      .status = status, .body = std::move(text), .headers = {{"Content-Type", "text/plain; charset=utf-8"}}};
}

// Binary mode keeps the bytes as they are, which the comparison of database files needs. A file
// that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is written and closed when the statement ends and the
// next line can already read it. An existing file is truncated and keeps its mode.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Directory iteration has no defined order, so the names are sorted before a test compares them
// with a fixed list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A relay's admin API as far as a test needs it: answers by "METHOD target", 404 otherwise.
class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be started first, as the URL below contains its port. A fatal failure here
    // makes the framework skip the test body.
    ASSERT_TRUE(target.start());
    env.adminURL = target.url("");
    env.adminToken = kToken;
    // A path that does not exist, so a settings file installed on the machine cannot influence the
    // result.
    env.defaultEnvFile = dir.file("no-such.env");
    // The map is consulted at each request, so routes added after this point count too. An exact
    // route goes before the handler, and the handler before the 404.
    target.setHandler([this](const RecordedRequest& r) {
      // The lock is held while a test's handler runs, so a handler must not call `route`: the
      // mutex is not recursive and the call would block for good.
      std::lock_guard lk(mu);
      // The key includes the query string. A parameter that is missing, misspelled or in another
      // order therefore finds no route and shows up as a 404.
      auto it = routes.find(r.method + " " + r.target);
      if (it != routes.end()) return it->second;
      if (handler) return handler(r);
      return textReply(404, "404 page not found\n");
    });
  }

  // Replaces an earlier reply under the same key; loops rely on this to give one route a new
  // answer for each case.
  void route(const std::string& key, TargetReply reply) {
    std::lock_guard lk(mu);
    routes[key] = std::move(reply);
  }

  // Runs quilletctl; whatever happens, the token shows nowhere in what it prints.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Outcome o;
    o.status = ctl::Run(args, env, out, err);
    o.out = out.str();
    o.err = err.str();
    // These checks are not fatal, so the caller still gets the outcome and can report its own
    // mismatch.
    EXPECT_EQ(o.out.find(kToken), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
    return o;
  }

  testsupport::TempDir dir;
  HttpTarget target;
  // Handed to each run; tests overwrite its fields between runs to vary where the address and the
  // token come from.
  ctl::Environment env;
  std::mutex mu;  // guards routes and handler
  std::map<std::string, TargetReply> routes;
  // Answers requests that match no route; empty unless a test sets it. Used where the reply
  // depends on the query or on the token.
  std::function<TargetReply(const RecordedRequest&)> handler;
};

// Shared by the byte-for-byte checks and the readable output, so the final newline matters.
// Durations come both as text and as a number: `1m31s` beside 90.5, `12s` beside 12.3.
const std::string kStats =
    "{\"pending\":3,\"dead\":2,\"queue_bytes\":15,\"oldest_message_age\":\"1m31s\","
    "\"oldest_message_age_seconds\":90.5,\"circuit_state\":\"open\",\"forwarded_today\":7,\"failed_today\":3,"
    "\"next_probe_in\":\"12s\",\"next_probe_in_seconds\":12.3,\"consecutive_failures\":3,\"delivery_paused\":"
    "true}\n";

// Every command sends the one request of the admin API's contract, with the token, no body,
// and --json prints the answer exactly as it came.
TEST_F(Ctl, EachCommandSendsItsRequestAndJsonPrintsTheAnswer) {
  // The body holds an escaped `<` next to a plain `>`. A client that parsed the JSON and wrote it
  // out again could lose that mix, so this value shows whether the answer is passed through
  // untouched.
  const std::string msg =
      "{\"id\":5,\"created_at\":\"2027-01-03T10:00:00Z\",\"age_seconds\":1,\"content_type\":\"text/xml\","
      "\"body_size\":4,\"remote_addr\":\"192.0.2.1\",\"status\":\"pending\",\"attempts\":0,\"body\":"
      "\"\\u003cm/>\"}\n";
  // Options appear both as `--limit 7` and as `--limit=3`. The replay case with a time offset
  // shows why values are percent-encoded: `+02:00` has to leave as `%2B02%3A00`, because a bare
  // plus in a query is commonly decoded as a space.
  const struct {
    std::vector<std::string> args;
    std::string method, target, reply;
  } cases[] = {
      {{"status"}, "GET", "/admin/queue/stats", kStats},
      {{"queue", "ls"}, "GET", "/admin/queue/messages", "[]\n"},
      {{"queue", "ls", "--limit", "7", "--before-id", "40"},
       "GET",
       "/admin/queue/messages?limit=7&before_id=40",
       "[]\n"},
      {{"queue", "show", "5"}, "GET", "/admin/queue/messages/5", msg},
      {{"queue", "rm", "5"},
       "DELETE",
       "/admin/queue/messages/5",
       "{\"deleted\":5,\"message\":\"Message deleted\"}\n"},
      {{"queue", "park", "5"},
       "POST",
       "/admin/queue/messages/5/deadletter",
       "{\"dead_letter_id\":17,\"message\":\"Message moved to dead letters\",\"moved\":5}\n"},
      {{"dead", "ls", "--limit=3"}, "GET", "/admin/deadletters?limit=3", "[]\n"},
      {{"dead", "ls", "--before-id=12"}, "GET", "/admin/deadletters?before_id=12", "[]\n"},
      {{"dead", "show", "9"}, "GET", "/admin/deadletters/9", msg},
      {{"dead", "replay"},
       "POST",
       "/admin/deadletters/replay",
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":0}\n"},
      {{"dead", "replay", "9"},
       "POST",
       "/admin/deadletters/replay/9",
       "{\"message\":\"Dead letter moved back to queue\",\"replayed\":9}\n"},
      {{"dead", "replay", "--reason", "manual", "--since", "2027-01-03T10:00:00+02:00", "--until",
        "2027-01-04T00:00:00Z"},
       "POST",
       "/admin/deadletters/"
       "replay?reason=manual&since=2027-01-03T10%3A00%3A00%2B02%3A00&until=2027-01-04T00%3A00%3A00Z",
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":3}\n"},
      {{"dead", "replay", "--until", "2027-01-04T00:00:00Z"},
       "POST",
       "/admin/deadletters/replay?until=2027-01-04T00%3A00%3A00Z",
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":1}\n"},
      {{"dead", "rm", "9"},
       "DELETE",
       "/admin/deadletters/9",
       "{\"deleted\":9,\"message\":\"Dead letter deleted\"}\n"},
      {{"dead", "purge"},
       "DELETE",
       "/admin/deadletters",
       "{\"message\":\"Dead letters deleted\",\"purged\":4}\n"},
      {{"circuit"},
       "GET",
       "/admin/circuit",
       "{\"state\":\"closed\",\"consecutive_failures\":0,\"failure_threshold\":3}\n"},
      {{"circuit", "reset"},
       "POST",
       "/admin/circuit/reset",
       "{\"current_state\":\"closed\",\"message\":\"Circuit breaker reset to "
       "closed\",\"previous_state\":\"open\"}\n"},
      {{"pause"}, "POST", "/admin/delivery/pause", "{\"message\":\"Delivery paused\",\"paused\":true}\n"},
      {{"resume"}, "POST", "/admin/delivery/resume", "{\"message\":\"Delivery resumed\",\"paused\":false}\n"},
      {{"test-forward"},
       "POST",
       "/admin/test-forward",
       "{\"target\":\"http://t/\",\"reachable\":true,\"status_code\":200,\"tls_verified\":true}\n"},
  };
  for (const auto& c : cases) {
    // Serves as the route's key, as the expected request line and as the label of a failed check.
    // A request for anything else gets the fixture's 404 and fails the status check.
    std::string what = c.method + " " + c.target;
    // Drops the requests of the previous case, so the count below covers this run alone.
    target.clear();
    route(what, jsonReply(c.reply));
    auto args = c.args;
    args.push_back("--json");
    auto o = run(args);
    EXPECT_EQ(o.status, 0) << what << ": " << o.err;
    EXPECT_EQ(o.out, c.reply) << what;
    EXPECT_EQ(o.err, "") << what;
    auto reqs = target.requests();
    // Fatal, because the checks after it index the first element.
    ASSERT_EQ(reqs.size(), 1u) << what;
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, what);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken) << what;
    EXPECT_EQ(reqs[0].body, "") << what;
    EXPECT_TRUE(reqs[0].header("User-Agent").starts_with("quilletctl/")) << what;
  }
}

// The tables and texts a person reads, from answers in the contract's shape.
TEST_F(Ctl, HumanOutput) {
  // Durations are rounded to whole seconds and never turned into days: 90.4 prints as `1m30s`,
  // 216000 as `60h0m0s`. Number columns are aligned to the right, so ID 3 gets a leading space
  // below ID 12. In the list the long error is cut to 60 characters, 57 of its text and three
  // dots. Fields absent from the answer get no line, and an empty list prints a sentence instead
  // of a header.
  const struct {
    std::vector<std::string> args;
    std::string route, reply;
    // Follows whether the target was reached, not what it said: `test-forward` with an answer of
    // 503 still exits 0, while `reachable` false exits 1.
    int status;
    // With `--body` only the stored bytes are printed, unescaped and without an added newline.
    // `AAH/UEs=` decodes to the five bytes 00 01 ff 50 4b; the expected string is built with an
    // explicit length because it begins with a zero byte, where a plain literal would end.
    std::string out;
  } cases[] = {
      {{"status"},
       "GET /admin/queue/stats",
       kStats,
       0,
       "delivery      paused (quilletctl resume delivers again)\n"
       "circuit       open, 3 consecutive failures, next probe in 12s\n"
       "queue         3 pending, 15 bytes, oldest 1m31s\n"
       "dead letters  2\n"
       "today         7 forwarded, 3 failed\n"},
      {{"status"},
       "GET /admin/queue/stats",
       "{\"pending\":0,\"dead\":0,\"queue_bytes\":0,\"oldest_message_age\":\"0s\",\"oldest_message_age_"
       "seconds\":0,"
       "\"circuit_state\":\"closed\",\"forwarded_today\":1,\"failed_today\":0,\"consecutive_failures\":1}\n",
       0,
       "delivery      running\n"
       "circuit       closed, 1 consecutive failure\n"
       "queue         0 pending, 0 bytes\n"
       "dead letters  0\n"
       "today         1 forwarded, 0 failed\n"},
      // Every stored field in the relay's order; a body that is text, with what could drive a
      // terminal escaped and its CRLF kept.
      {{"queue", "show", "5"},
       "GET /admin/queue/messages/5",
       "{\"id\":5,\"created_at\":\"2027-01-03T10:00:00Z\",\"age_seconds\":90.4,\"content_type\":\"text/xml\","
       "\"soap_action\":\"urn:order\",\"body_size\":22,\"remote_addr\":\"192.0.2.1\",\"signature\":\"ab12\","
       "\"status\":\"pending\",\"attempts\":2,\"last_attempt\":\"2027-01-03T10:01:00Z\","
       "\"last_error\":\"target returned 400: bad order\","
       "\"body\":\"\\u003corder id=\\\"1\\\"/\\u003e\\r\\n\\u001b[2J\"}\n",
       0,
       "id            5\n"
       "created at    2027-01-03T10:00:00Z\n"
       "age           1m30s\n"
       "content type  text/xml\n"
       "soap action   urn:order\n"
       "body size     22\n"
       "remote addr   192.0.2.1\n"
       "signature     ab12\n"
       "status        pending\n"
       "attempts      2\n"
       "last attempt  2027-01-03T10:01:00Z\n"
       "last error    target returned 400: bad order\n"
       "\n"
       "<order id=\"1\"/>\r\n\\x1b[2J\n"},
      {{"dead", "show", "9"},
       "GET /admin/deadletters/9",
       "{\"id\":9,\"original_id\":4,\"created_at\":\"2027-01-03T09:00:00Z\",\"moved_at\":\"2027-01-03T10:00:"
       "00Z\","
       "\"age_seconds\":3600,\"content_type\":\"application/octet-stream\",\"body_size\":5,"
       "\"remote_addr\":\"192.0.2.2\",\"attempts\":3,\"reason\":\"manual\",\"body\":\"AAH/UEs=\","
       "\"body_encoding\":\"base64\"}\n",
       0,
       "id            9\n"
       "original id   4\n"
       "created at    2027-01-03T09:00:00Z\n"
       "moved at      2027-01-03T10:00:00Z\n"
       "age           1h0m0s\n"
       "content type  application/octet-stream\n"
       "body size     5\n"
       "remote addr   192.0.2.2\n"
       "attempts      3\n"
       "reason        manual\n"
       "\n"
       "body (not text, in Base64; --body writes its bytes):\n"
       "AAH/UEs=\n"},
      {{"dead", "show", "9", "--body"},
       "GET /admin/deadletters/9",
       "{\"id\":9,\"body_size\":5,\"body\":\"AAH/UEs=\",\"body_encoding\":\"base64\"}\n",
       0,
       std::string("\x00\x01\xffPK", 5)},
      {{"queue", "show", "5", "--body"},
       "GET /admin/queue/messages/5",
       "{\"id\":5,\"body\":\"\\u003cm/\\u003e\\n\\u001b\"}\n",
       0,
       "<m/>\n\x1b"},
      {{"dead", "ls"},
       "GET /admin/deadletters",
       "[{\"id\":12,\"original_id\":7,\"created_at\":\"2027-01-03T09:00:00Z\",\"moved_at\":\"2027-01-03T10:"
       "00:00Z\","
       "\"age_seconds\":7200,\"content_type\":\"text/xml\",\"body_size\":120,\"remote_addr\":\"192.0.2.1\","
       "\"attempts\":5,\"last_error\":\"target returned 400: the order lacks a customer number and cannot be "
       "booked\",\"reason\":\"rejected\"},"
       "{\"id\":3,\"original_id\":1,\"created_at\":\"2027-01-01T00:00:00Z\",\"moved_at\":\"2027-01-02T00:00:"
       "00Z\","
       "\"age_seconds\":216000,\"content_type\":\"text/xml\",\"body_size\":4,\"remote_addr\":\"192.0.2.2\","
       "\"attempts\":0,\"reason\":\"max_age\"}]\n",
       0,
       "ID  ORIGINAL  MOVED                     AGE  SIZE  ATTEMPTS  REASON    LAST ERROR\n"
       "12         7  2027-01-03T10:00:00Z   2h0m0s   120         5  rejected  target returned 400: the "
       "order lacks a "
       "customer number an...\n"
       " 3         1  2027-01-02T00:00:00Z  60h0m0s     4         0  max_age\n"},
      // The sender's address comes from X-Forwarded-For: whatever it holds stays text.
      {{"queue", "ls"},
       "GET /admin/queue/messages",
       "[{\"id\":1,\"created_at\":\"2027-01-03T10:00:00Z\",\"age_seconds\":5,\"content_type\":\"text/xml\","
       "\"body_size\":4,\"remote_addr\":\"\\u001b]0;owned\\u0007\",\"status\":\"pending\",\"attempts\":0}]\n",
       0,
       "ID  CREATED               AGE  SIZE  ATTEMPTS  REMOTE            LAST ERROR\n"
       " 1  2027-01-03T10:00:00Z   5s     4         0  \\x1b]0;owned\\x07\n"},
      {{"queue", "ls"}, "GET /admin/queue/messages", "[]\n", 0, "No pending messages.\n"},
      {{"dead", "ls"}, "GET /admin/deadletters", "[]\n", 0, "No dead letters.\n"},
      {{"queue", "park", "5"},
       "POST /admin/queue/messages/5/deadletter",
       "{\"dead_letter_id\":17,\"message\":\"Message moved to dead letters\",\"moved\":5}\n",
       0,
       "Message moved to dead letters (id 5, now dead letter 17)\n"},
      {{"queue", "rm", "5"},
       "DELETE /admin/queue/messages/5",
       "{\"deleted\":5,\"message\":\"Message deleted\"}\n",
       0,
       "Message deleted (id 5)\n"},
      {{"pause"},
       "POST /admin/delivery/pause",
       "{\"message\":\"Delivery paused\",\"paused\":true}\n",
       0,
       "Delivery paused\n"},
      {{"resume"},
       "POST /admin/delivery/resume",
       "{\"message\":\"Delivery resumed\",\"paused\":false}\n",
       0,
       "Delivery resumed\n"},
      {{"dead", "replay", "--reason", "rejected"},
       "POST /admin/deadletters/replay?reason=rejected",
       "{\"message\":\"Dead letters moved back to queue\",\"replayed\":3}\n",
       0,
       "Dead letters moved back to queue: 3\n"},
      {{"dead", "replay", "4"},
       "POST /admin/deadletters/replay/4",
       "{\"message\":\"Dead letter moved back to queue\",\"replayed\":4}\n",
       0,
       "Dead letter moved back to queue (id 4)\n"},
      {{"dead", "purge"},
       "DELETE /admin/deadletters",
       "{\"message\":\"Dead letters deleted\",\"purged\":2}\n",
       0,
       "Dead letters deleted: 2\n"},
      {{"circuit"},
       "GET /admin/circuit",
       "{\"state\":\"open\",\"consecutive_failures\":4,\"failure_threshold\":3,\"last_failure\":\"2027-01-"
       "03T10:00:00Z\","
       "\"next_probe\":\"2027-01-03T10:00:30Z\",\"next_probe_in\":\"25s\",\"next_probe_in_seconds\":24.6}\n",
       0,
       "state                 open\n"
       "consecutive failures  4\n"
       "failure threshold     3\n"
       "last failure          2027-01-03T10:00:00Z\n"
       "next probe            2027-01-03T10:00:30Z\n"
       "next probe in         25s\n"},
      {{"circuit", "reset"},
       "POST /admin/circuit/reset",
       "{\"current_state\":\"closed\",\"message\":\"Circuit breaker reset to "
       "closed\",\"previous_state\":\"half_open\"}\n",
       0,
       "Circuit breaker reset to closed (was half_open)\n"},
      {{"test-forward"},
       "POST /admin/test-forward",
       "{\"target\":\"https://t.example/soap\",\"reachable\":true,\"latency_ms\":12,\"status_code\":503,"
       "\"tls_verified\":true}\n",
       0,
       "target        https://t.example/soap\n"
       "reachable     yes\n"
       "latency       12 ms\n"
       "status        503\n"
       "tls verified  yes\n"},
      // No answer from the target: the test failed, and the exit status says so.
      {{"test-forward"},
       "POST /admin/test-forward",
       "{\"target\":\"http://t/\",\"reachable\":false,\"latency_ms\":3,\"error\":\"connection refused\","
       "\"tls_verified\":false}\n",
       1,
       "target        http://t/\n"
       "reachable     no\n"
       "latency       3 ms\n"
       "error         connection refused\n"
       "tls verified  no\n"},
  };
  for (const auto& c : cases) {
    // Several cases share a key, such as the two `status` ones, so the reply is set anew right
    // before each run.
    route(c.route, jsonReply(c.reply));
    auto o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.route << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.route;
    // A run that gets its answer leaves standard error empty, even when the result itself is
    // negative and the status is 1.
    EXPECT_EQ(o.err, "") << c.route;
  }
}

// A refusal is one line with the relay's own text and exit status 1, after exactly one request:
// no retry that would feed the relay's lockout.
TEST_F(Ctl, RelayRefusalsAreOneLine) {
  const struct {
    std::vector<std::string> args;
    // The `pause` case registers a route that is not asked for, so its POST falls through to the
    // fixture's 404. The client must tell this `404 page not found`, an unknown route, from the
    // relay's `Message not found`, a missing row, and add its hint about the address only to the
    // first.
    std::string route;
    TargetReply reply;
    // Compared in full, including the final newline, so an additional line on standard error fails
    // the case.
    std::string err;
  } cases[] = {
      {{"queue", "show", "5"},
       "GET /admin/queue/messages/5",
       textReply(404, "Message not found\n"),
       "quilletctl: 404 Message not found\n"},
      {{"dead", "show", "8"},
       "GET /admin/deadletters/8",
       textReply(404, "Dead letter not found\n"),
       "quilletctl: 404 Dead letter not found\n"},
      {{"queue", "park", "6"},
       "POST /admin/queue/messages/6/deadletter",
       textReply(500, "Failed to move message\n"),
       "quilletctl: 500 Failed to move message\n"},
      {{"dead", "replay", "--since", "yesterday"},
       "POST /admin/deadletters/replay?since=yesterday",
       textReply(400, "Invalid since\n"),
       "quilletctl: 400 Invalid since\n"},
      {{"queue", "ls"},
       "GET /admin/queue/messages",
       [] {
         // A lambda called on the spot, since `textReply` has no parameter for a further header.
         // The 120 given here must come back as `retry after 120 s`.
         auto r = textReply(429, "Too many failed attempts. Try again later.\n");
         r.headers.emplace_back("Retry-After", "120");
         return r;
       }(),
       "quilletctl: 429 Too many failed attempts. Try again later. (retry after 120 s)\n"},
      {{"status"},
       "GET /admin/queue/stats",
       textReply(401, "Unauthorized\n"),
       "quilletctl: 401 Unauthorized (the relay refused the admin token; 5 refusals within 5 minutes lock "
       "this "
       "address out for 5 minutes)\n"},
      {{"pause"},
       "GET /nothing",
       textReply(404, ""),
       "quilletctl: 404 page not found (no such route at " + target.url("") +
           ": is it the admin listener, and does the relay know this command?)\n"},
  };
  for (const auto& c : cases) {
    // The request count at the end of the loop must not include earlier cases.
    target.clear();
    route(c.route, c.reply);
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.route;
    EXPECT_EQ(o.err, c.err) << c.route;
    EXPECT_EQ(o.out, "") << c.route;
    EXPECT_EQ(target.requests().size(), 1u) << c.route;
  }

  // Status 200 and a JSON content type around an HTML page, as a proxy in between might answer:
  // the client has to notice from the body. Only the start of the message is compared, which
  // leaves the parser's own wording open.
  route("GET /admin/circuit", jsonReply("<html>proxy error</html>"));
  auto o = run({"circuit"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quilletctl: the answer of " + target.url("") + " is not JSON")) << o.err;
}

// 2,500 dead letters, newest first, 1000 to a page: --all follows before_id to the end and
// prints every row once; a page that is not full is the last.
TEST_F(Ctl, AllPagesThroughEveryRow) {
  handler = [](const RecordedRequest& r) {
    // Without a question mark `find` returns `npos`, and adding 1 wraps to 0. The whole target is
    // then scanned, no parameter matches, and the defaults below apply.
    auto query = r.target.substr(r.target.find('?') + 1);
    // A request without `before_id` starts at the newest row: 2501 is one above the highest ID,
    // and the bound is exclusive.
    int64_t limit = 50, before = 2501;
    std::istringstream in(query);
    for (std::string kv; std::getline(in, kv, '&');) {
      // The offsets 6 and 10 are the lengths of `limit=` and `before_id=`, leaving just the number
      // to convert.
      if (kv.starts_with("limit=")) limit = std::stoll(kv.substr(6));
      if (kv.starts_with("before_id=")) before = std::stoll(kv.substr(10));
    }
    std::string body = "[";
    // Counts down from the row below `before` until the page is full or ID 1 is reached. With
    // limit 1000 and `before_id` 1501 this gives 1500 down to 501; with 501 it gives the last 500
    // rows.
    for (int64_t id = before - 1, n = 0; id >= 1 && n < limit; --id, ++n) {
      if (n) body += ",";
      // The original ID is shifted by 10000, so a client that took its next `before_id` from the
      // wrong field would ask for 11501 instead of 1501.
      body +=
          "{\"id\":" + std::to_string(id) + ",\"original_id\":" + std::to_string(id + 10000) +
          ",\"created_at\":\"2027-01-01T00:00:00Z\",\"moved_at\":\"2027-01-02T00:00:00Z\",\"age_seconds\":1,"
          "\"content_type\":\"text/xml\",\"body_size\":4,\"remote_addr\":\"192.0.2.1\",\"attempts\":1,"
          "\"reason\":\"max_age\"}";
    }
    return jsonReply(body + "]\n");
  };
  auto o = run({"dead", "ls", "--all", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The three pages have to arrive as one JSON array; three arrays printed one after another would
  // not parse.
  auto v = boost::json::parse(o.out);
  ASSERT_TRUE(v.is_array());
  const auto& rows = v.as_array();
  ASSERT_EQ(rows.size(), 2500u);
  // Checks for gaps, repeats and order in one go. Being fatal, it stops at the first wrong row
  // instead of reporting each one after it.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].at("id").as_int64(), int64_t(2500 - i));
  std::vector<std::string> targets;
  for (const auto& r : target.requests()) targets.push_back(r.target);
  // Each `before_id` is the lowest ID of the page before: 2500 to 1501, then 1500 to 501. The
  // third page has only 500 rows, so no fourth request follows.
  EXPECT_EQ(targets, (std::vector<std::string>{"/admin/deadletters?limit=1000",
                                               "/admin/deadletters?limit=1000&before_id=1501",
                                               "/admin/deadletters?limit=1000&before_id=501"}));

  target.clear();
  // Rows 2000 to 1 in pages of 700, 700 and 600. The given limit becomes the page size and does
  // not cap the total, and the given `before_id` is where paging starts.
  o = run({"dead", "ls", "--all", "--limit", "700", "--before-id", "2001"});
  ASSERT_EQ(o.status, 0) << o.err;
  // One header for the whole listing, not one per page.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2001);  // the header and 2000 rows
  EXPECT_EQ(target.requests().size(), 3u);

  // Without --all a full page says how to go on.
  o = run({"dead", "ls", "--limit", "2"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The page held rows 2500 and 2499. The hint names the last of them, as the next page begins
  // below it.
  EXPECT_TRUE(o.out.ends_with("More may follow: quilletctl dead ls --before-id 2499 (or --all)\n")) << o.out;
}

// A relay that ignores before_id serves its first page again and again: --all stops at once.
TEST_F(Ctl, AllStopsWhenTheRelayDoesNotPage) {
  // Takes no notice of the request, so each page is the same.
  handler = [](const RecordedRequest&) {
    std::string body = "[";
    // The page must hold the full 1000 rows that `--all` asks for. A shorter one would count as
    // the last page, and the second request, which reveals the fault, would not be sent.
    for (int id = 1; id <= 1000; ++id) {
      if (id > 1) body += ",";
      body.append("{\"id\":").append(std::to_string(id)).append("}");
    }
    return jsonReply(body + "]\n");
  };
  auto o = run({"queue", "ls", "--all"});
  EXPECT_EQ(o.status, 1);
  // Row 1 opens the page, so it is the first ID to come back when the second page arrives.
  EXPECT_EQ(o.err,
            "quilletctl: the relay listed row 1 twice: it does not page with before_id (upgrade it, or list "
            "without --all)\n");
  // The second page is enough to detect the repetition. Without that check the client would go on
  // asking without end, since no page is ever short.
  EXPECT_EQ(target.requests().size(), 2u);
}

// A real SQLite database file, as GET /admin/backup streams one.
std::string makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  // The checks here are the non-fatal kind because a fatal one returns without a value, which does
  // not compile in a function that returns a string.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // 500 rows of 300 random bytes make at least 150,000 bytes of content. That is above the 100,000
  // one test requires and well beyond the 50,000 at which another cuts the transfer.
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE queue (id INTEGER PRIMARY KEY, body BLOB);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                         "INSERT INTO queue (body) SELECT randomblob(300) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before reading, so that the connection is finished with the file when its bytes are
  // taken.
  sqlite3_close(db);
  return readFile(path);
}

mode_t modeOf(const std::string& path) {
  // Zeroed, so a failed `stat` yields mode 0 and not whatever was in memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

TEST_F(Ctl, BackupWritesTheSnapshotPrivatelyAndWhole) {
  // A directory apart from the fixture's, which holds the source database, so its listing shows
  // nothing but what the backup created.
  testsupport::TempDir out;
  const std::string db = makeDatabase(dir.file("source.db"));
  // Guards the test's own premise: the snapshot should be large enough that writing it whole means
  // something.
  ASSERT_GT(db.size(), 100000u);
  // The header suggests a file name of its own; the name given on the command line is the one that
  // counts.
  route(
      "GET /admin/backup",
      {.status = 200,
       .body = db,
       .headers = {{"Content-Type", "application/vnd.sqlite3"},
                   {"Content-Disposition", "attachment; filename=\"quillet-backup-20270103T100000Z.db\""}}});
  // An older copy readable by everyone is replaced by a private one.
  const std::string file = out.file("copy.db");
  writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  // With a umask of 022 a file created in the ordinary way would be readable by everyone, so mode
  // 0600 can only come from the client. The umask belongs to the whole process and is put back
  // straight after the run, before a check can leave the test.
  mode_t old = ::umask(022);
  auto o = run({"backup", file});
  ::umask(old);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Backup written to " + file + " (" + std::to_string(db.size()) + " bytes)\n");
  EXPECT_EQ(readFile(file), db);
  EXPECT_EQ(modeOf(file), 0600u);
  // The finished file is the sole entry, so the temporary one it was written to is gone.
  EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"copy.db"});
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].method + " " + target.requests()[0].target, "GET /admin/backup");
  EXPECT_EQ(target.requests()[0].header("Authorization"), "Bearer " + kToken);

  // With `--json` the report about the copy becomes an object; the database itself goes to the
  // file and not to standard output.
  o = run({"backup", out.file("second.db"), "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto v = boost::json::parse(o.out).as_object();
  EXPECT_EQ(v.at("bytes").as_int64(), int64_t(db.size()));
  EXPECT_EQ(v.at("file").as_string(), out.file("second.db"));
}

// A backup that fails leaves nothing behind and an earlier copy as it was.
TEST_F(Ctl, FailedBackupLeavesNoFile) {
  testsupport::TempDir out;
  const std::string db = makeDatabase(dir.file("source.db"));
  const std::string file = out.file("copy.db");
  // Recognisable content, so that even a partial overwrite would be noticed.
  writeFile(file, "the copy of yesterday");
  // Four ways to fail: a refusal instead of a file, a connection that ends after 50,000 bytes of
  // the body, a complete answer that is not a SQLite database, and an empty one. The last two
  // arrive with status 200, so the client has to look at the content before it replaces the old
  // copy.
  const struct {
    std::string what;
    TargetReply reply;
    // Just the beginning, because the rest contains the server's address or the details of the
    // error.
    std::string errStart;
  } cases[] = {
      {"refused", textReply(500, "Failed to back up database\n"),
       "quilletctl: 500 Failed to back up database\n"},
      {"cut short",
       {.status = 200, .body = db, .cutBodyAfter = 50000},
       "quilletctl: cannot reach the admin API at "},
      {"no database", {.status = 200, .body = std::string(4096, 'x')}, "quilletctl: the answer of "},
      {"empty", {.status = 200, .body = ""}, "quilletctl: the answer of "},
  };
  for (const auto& c : cases) {
    route("GET /admin/backup", c.reply);
    auto o = run({"backup", file});
    EXPECT_EQ(o.status, 1) << c.what;
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << c.what << ": " << o.err;
    // Counting newlines checks that the message is a single line, whatever its ending says.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    // The partly written temporary file must have been removed as well.
    EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"copy.db"}) << c.what;
    EXPECT_EQ(readFile(file), "the copy of yesterday") << c.what;
  }
  // A directory that does not exist: nothing is asked.
  target.clear();
  auto o = run({"backup", out.file("missing/copy.db")});
  EXPECT_EQ(o.status, 1);
  // Shows the order of steps: the temporary file is created beside the destination before the
  // relay is contacted, so an unwritable place costs no backup on the relay's side.
  EXPECT_TRUE(o.err.starts_with("quilletctl: create " + out.file("missing/copy.db.tmp-"))) << o.err;
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST(CtlSettings, ParseEnvFile) {
  // Spaces around the name and the value are dropped, and quotes are removed with their escapes
  // resolved, so `"tok en\"x"` becomes `tok en"x`. A backslash at the end of a line joins it to
  // the next, which turns `one` and `two` into `onetwo`.
  auto vars = ctl::ParseEnvFile(
      "# quillet settings\n"
      "; another comment\n"
      "\n"
      "ADMIN_ADDR=127.0.0.1:9091\n"
      "  ADMIN_TOKEN = \"tok en\\\"x\"  \n"
      "ADMIN_TLS_ENABLED='yes'\n"
      "FORWARD_TARGET=https://t.example/soap   \n"
      "LONG=one\\\n"
      "two\n"
      "EMPTY=\n"
      "no equals sign here\n"
      "ADMIN_ADDR=:19091\n");
  EXPECT_EQ(vars["ADMIN_ADDR"], ":19091");  // the last assignment wins
  EXPECT_EQ(vars["ADMIN_TOKEN"], "tok en\"x");
  EXPECT_EQ(vars["ADMIN_TLS_ENABLED"], "yes");
  EXPECT_EQ(vars["FORWARD_TARGET"], "https://t.example/soap");
  EXPECT_EQ(vars["LONG"], "onetwo");
  EXPECT_EQ(vars["EMPTY"], "");
  // Seven assignments give six names, as `ADMIN_ADDR` occurs twice. Comments, blank lines and the
  // line without an equals sign add none.
  EXPECT_EQ(vars.size(), 6u);
}

TEST(CtlSettings, AdminURLFromAddr) {
  const struct {
    std::string addr;
    bool tls;
    std::string url;  // empty: refused
  } cases[] = {
      {":9091", false, "http://127.0.0.1:9091"},
      {"0.0.0.0:9091", false, "http://127.0.0.1:9091"},
      {"127.0.0.1:19091", true, "https://127.0.0.1:19091"},
      {"[::]:9091", false, "http://[::1]:9091"},
      {"[::1]:9091", false, "http://[::1]:9091"},
      {"relay.example:9091", true, "https://relay.example:9091"},
      {"192.0.2.7:80", false, "http://192.0.2.7:80"},
      {"9091", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:http", false, ""},
  };
  for (const auto& c : cases) {
    // The result is empty for a refused address. In the other cases `value_or` supplies a word to
    // compare, so an unexpected refusal shows as a mismatch and is not dereferenced.
    auto url = ctl::AdminURLFromAddr(c.addr, c.tls);
    if (c.url.empty())
      EXPECT_FALSE(url) << c.addr;
    else
      EXPECT_EQ(url.value_or("refused"), c.url) << c.addr;
  }
}

TEST(CtlSettings, Loopback) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(ctl::IsLoopbackIP(ip)) << ip;
  for (const char* ip :
       {"10.0.0.1", "192.0.2.1", "::ffff:10.0.0.1", "2001:db8::1", "128.0.0.1", "localhost", ""})
    EXPECT_FALSE(ctl::IsLoopbackIP(ip)) << ip;
}

TEST(CtlSettings, BaseURL) {
  // The slash at the end goes, so adding a path that starts with one does not double it.
  EXPECT_EQ(ctl::NormalizeBaseURL("http://127.0.0.1:9091/").value_or(""), "http://127.0.0.1:9091");
  // The scheme is accepted in capitals and written in lower case.
  EXPECT_EQ(ctl::NormalizeBaseURL("HTTPS://relay.example:9091").value_or(""), "https://relay.example:9091");
  // Without a scheme the address is taken as plain HTTP.
  EXPECT_EQ(ctl::NormalizeBaseURL("127.0.0.1:9091").value_or(""), "http://127.0.0.1:9091");
  // A path prefix survives, for a relay reached below a proxy's folder; only its last slash is
  // dropped.
  EXPECT_EQ(ctl::NormalizeBaseURL("https://proxy.example/quillet/").value_or(""),
            "https://proxy.example/quillet");
  // Refused are a scheme other than HTTP or HTTPS, a URL without a host, and one with a query,
  // behind which no path could be added.
  EXPECT_FALSE(ctl::NormalizeBaseURL("ftp://relay.example"));
  EXPECT_FALSE(ctl::NormalizeBaseURL("http://"));
  EXPECT_FALSE(ctl::NormalizeBaseURL("http://relay.example/?x=1"));
  // User name and password are replaced together by a fixed mask, so not even their length can be
  // read from a message.
  EXPECT_EQ(ctl::RedactURL("https://user:pw@relay.example:9091/x"), "https://xxxxx@relay.example:9091/x");
}

// Where the address and the token come from: the option, else the variable, else the relay's
// settings file. Each losing source points at a port where nothing listens, or holds a token
// the relay refuses, so a wrong pick fails the command.
TEST_F(Ctl, SettingsPrecedence) {
  // The answer depends on the token alone, so status 0 proves that both the address and the token
  // came from the intended source.
  handler = [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer " + kToken ? jsonReply(kStats)
                                                           : textReply(401, "Unauthorized\n");
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string port = std::to_string(target.port());
  const std::string envFile = dir.file("quillet.env");
  // Uses the host-less address and a quoted token, so this file works only if both are interpreted
  // on the way to a request.
  writeFile(envFile, "# the package's file\nADMIN_ADDR=:" + port + "\nADMIN_TOKEN=\"" + kToken + "\"\n");
  const std::string wrongEnv = dir.file("wrong.env");
  writeFile(wrongEnv, "ADMIN_ADDR=127.0.0.1:1\nADMIN_TOKEN=wrong\n");
  const std::string tokenFile = dir.file("token");
  // The newline has to be stripped when the file is read; otherwise the token would not match the
  // handler's.
  writeFile(tokenFile, kToken + "\n");
  ::chmod(tokenFile.c_str(), 0644);  // read whatever its mode

  // An empty `varURL` or `varToken` stands for a variable that is not set. An empty `defaultFile`
  // is replaced below by a path that does not exist.
  struct Case {
    std::string what;
    std::string varURL, varToken, defaultFile;
    std::vector<std::string> options;
    int status;
  };
  // Address and token are chosen separately: in one case the token comes from the variable and the
  // address from the file. The last case gives no option to override the bad variables and has to
  // fail, which shows that the losing sources really would be noticed.
  const Case cases[] = {
      {"settings file alone", "", "", envFile, {}, 0},
      {"--env-file", "", "", wrongEnv, {"--env-file", envFile}, 0},
      {"variables over the file", target.url(""), kToken, wrongEnv, {}, 0},
      {"--url over the variable", dead, kToken, "", {"--url", target.url("/")}, 0},
      {"--token-file over the variable", target.url(""), "wrong", "", {"--token-file", tokenFile}, 0},
      {"variable token, file address", "", kToken, dir.file("addr-only.env"), {}, 0},
      {"the losing sources would fail", dead, "wrong", wrongEnv, {}, 1},
  };
  // The table holds only the path of this file, so it is enough to write it before the loop runs.
  writeFile(dir.file("addr-only.env"), "ADMIN_ADDR=127.0.0.1:" + port + "\n");
  for (const auto& c : cases) {
    env.adminURL = c.varURL;
    env.adminToken = c.varToken;
    env.defaultEnvFile = c.defaultFile.empty() ? dir.file("no-such.env") : c.defaultFile;
    // Options stand before the command here and behind it in other tests; the client takes both.
    std::vector<std::string> args = c.options;
    args.push_back("status");
    auto o = run(args);
    EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
    // A success prints nothing on standard error, a failure exactly one line.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), c.status == 0 ? 0 : 1) << c.what << ": " << o.err;
  }
}

// Sources that give no usable token stop before anything is sent, with exit status 2.
TEST_F(Ctl, NoUsableToken) {
  const std::string twoLines = dir.file("two-lines");
  // The second line is a marker: the error may name the file but must not quote what it holds,
  // which the loop checks.
  writeFile(twoLines, kToken + "\nsecond-line-secret\n");
  const std::string emptyFile = dir.file("empty");
  // A lone newline counts as an empty file, not as a token of no characters.
  writeFile(emptyFile, "\n");
  const std::string noToken = dir.file("no-token.env");
  writeFile(noToken, "ADMIN_ADDR=:9091\n");
  // The three `--token-file` cases also have a valid token in the variable. An option that cannot
  // be used stops the run and does not fall back to the next source, so a typing error in a path
  // is not hidden.
  const struct {
    std::vector<std::string> args;
    // A token containing a line break is refused because it would end the Authorization header
    // early and turn the rest into a header line of its own.
    std::string varToken, defaultFile, err;
  } cases[] = {
      {{"status"},
       "",
       dir.file("no-such.env"),
       "quilletctl: no admin token: use --token-file FILE or set QUILLET_ADMIN_TOKEN\n"},
      {{"status"},
       "",
       noToken,
       "quilletctl: no admin token: use --token-file FILE or set QUILLET_ADMIN_TOKEN (" + noToken +
           " sets no ADMIN_TOKEN)\n"},
      {{"--token-file", twoLines, "status"},
       kToken,
       "",
       "quilletctl: token file " + twoLines + " holds more than one line or a control character\n"},
      {{"--token-file", emptyFile, "status"},
       kToken,
       "",
       "quilletctl: token file " + emptyFile + " is empty\n"},
      {{"--token-file", dir.file("absent"), "status"},
       kToken,
       "",
       "quilletctl: read token file: " + dir.file("absent") + ": no such file or directory\n"},
      {{"--env-file", dir.file("absent.env"), "status"},
       "",
       "",
       "quilletctl: read settings file: " + dir.file("absent.env") + ": no such file or directory\n"},
      {{"status"},
       "two\nlines",
       "",
       "quilletctl: QUILLET_ADMIN_TOKEN holds a line break or a control character\n"},
  };
  for (const auto& c : cases) {
    env.adminToken = c.varToken;
    env.defaultEnvFile = c.defaultFile.empty() ? dir.file("no-such.env") : c.defaultFile;
    auto o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.err.find("second-line-secret"), std::string::npos);
  }
  // Checked once for all cases, as the list of requests is not cleared in between.
  EXPECT_EQ(target.requests().size(), 0u);
}

// https:// is verified: against the system's store (which does not know a self-signed
// certificate) or against --cacert.
TEST_F(Ctl, HttpsIsVerified) {
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  // A second server beside the fixture's; `--url` takes precedence over the address in the
  // environment, while the token still comes from there.
  HttpTarget tls(cert.cert, cert.key);
  ASSERT_TRUE(tls.start());
  tls.setHandler([](const RecordedRequest&) { return jsonReply(kStats); });
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port());

  // A self-signed certificate is its own issuer, so the same file serves as the authority to check
  // against.
  auto o = run({"--url", url, "--cacert", cert.cert, "status", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kStats);
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].header("Authorization"), "Bearer " + kToken);

  // The host name is verified too: the certificate has to be valid for `localhost` as well as for
  // the numeric address used before.
  o = run({"--url", "https://localhost:" + std::to_string(tls.port()), "--cacert=" + cert.cert, "status"});
  EXPECT_EQ(o.status, 0) << o.err;

  // The same server without `--cacert`, which leaves only the system's store to check against.
  o = run({"--url", url, "status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quilletctl: cannot reach the admin API at " + url + ": ")) << o.err;
  // The reason has to be in the message, or a refused certificate would look like a server that is
  // down.
  EXPECT_NE(o.err.find("certificate"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  // The token never reached a server that could not prove who it is.
  EXPECT_EQ(tls.requests().size(), 2u);
}

// The first IPv4 address of this machine that is not loopback; empty when it has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // A failed query gives the same empty string as a machine without such an address, so the caller
  // has one case to handle.
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // The null check must come first: an interface without an address has a null pointer here, and
    // the next condition reads through it.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
        (a->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN];
    // The cast is valid because the family was found to be `AF_INET` above.
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A small keep-alive HTTP server on one address, answering the requests with these bodies in
// turn (the last one again and again).
class PlainServer {
 public:
  // Either everything succeeds and the thread runs, or a test failure is recorded, the port stays
  // 0 and no thread exists. The destructor copes with both.
  PlainServer(const std::string& ip, std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; `getsockname` then reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip;
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and the members it uses are set.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the socket
  // closed. Closing it earlier would let the thread poll a descriptor that may already belong to
  // something else.
  ~PlainServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // In host byte order; 0 when the constructor could not listen.
  int port() const { return port_; }

 private:
  // Serves one connection at a time. The counter lives outside the connection loop, so the
  // sequence of bodies goes on if the client connects again.
  void serve() {
    size_t next = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 50 ms at a time lets the thread notice the stop flag without a connection
      // to wake it. A timeout and an error both simply lead to another round.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        // Zero means the client closed the connection, a negative value an error; both end this
        // connection and return to accepting.
        if (n <= 0) break;
        in.append(buf, size_t(n));
        // Input is collected until a blank line ends the headers, so a request may arrive in
        // pieces and several may arrive in one read. Bodies are not read: this suits the GET
        // requests it gets, but a body would be taken for the start of the next request.
        for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
          in.erase(0, end + 4);
          // The index stops at the last body: with two bodies the requests get 0, 1, 1 and so on.
          // The list must not be empty, as `size() - 1` would wrap around.
          const std::string& body = bodies_[std::min(next++, bodies_.size() - 1)];
          // The length tells the client where the answer ends, so the connection can stay open for
          // the next request.
          std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
          if (::write(c, out.data(), out.size()) != ssize_t(out.size())) break;
        }
      }
      ::close(c);
    }
  }

  std::vector<std::string> bodies_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it in the test's thread while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The token over plain HTTP to an address that is not loopback: one warning on standard error
// for the whole run, however many requests carry it. (Every other test talks to loopback and
// expects standard error to stay empty.)
TEST_F(Ctl, PlainHttpAwayFromLoopbackWarnsOnce) {
  const std::string ip = nonLoopbackAddress();
  // The test fails on a machine without such an address and is not passed over, so the missing
  // check is noticed.
  ASSERT_FALSE(ip.empty()) << "this test needs an IPv4 address other than loopback on this machine";
  std::string page = "[";
  // IDs 1000 to 1 fill a page completely, so `--all` has to ask for another. The comma is left out
  // before the first row only.
  for (int id = 1000; id >= 1; --id)
    page += std::string(id < 1000 ? "," : "") + "{\"id\":" + std::to_string(id) + "}";
  page += "]\n";
  // The empty second page ends the listing. It also makes this a run of two requests, without
  // which a warning per request could not be told from one per run.
  PlainServer server(ip, {page, "[]\n"});
  const std::string url = "http://" + ip + ":" + std::to_string(server.port());
  auto o = run({"--url", url, "dead", "ls", "--all", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(boost::json::parse(o.out).as_array().size(), 1000u);
  // Compares all of standard error: a second copy of the warning would fail here. Standard output
  // stays parseable JSON, as the warning does not go there.
  EXPECT_EQ(o.err,
            "quilletctl: warning: the admin token goes unencrypted to " + ip +
                ", which is not loopback; use https:// (ADMIN_TLS_ENABLED=true) or keep the admin listener "
                "on loopback\n");
}

TEST_F(Ctl, BadUsage) {
  // The limits 0 and 1001 lie just outside the permitted range of 1 to 1000. `-5` is read as an
  // option and not as a negative ID. The `--token` case passes the real token, so the check in
  // `run` also shows that the refusal does not repeat it.
  const struct {
    std::vector<std::string> args;
    // Later lines are left open. If the message has only one, `find` returns `npos` and `substr`
    // takes the whole text.
    std::string firstLine;
  } cases[] = {
      {{}, "quilletctl: no command given"},
      {{"frobnicate"}, "quilletctl: unknown command 'frobnicate'"},
      {{"queue"}, "quilletctl: 'queue' needs a command"},
      {{"queue", "list"}, "quilletctl: unknown command 'queue list'"},
      {{"queue", "show"}, "quilletctl: queue show: ID is missing"},
      {{"queue", "show", "abc"}, "quilletctl: queue show: 'abc' is not an ID (a whole number)"},
      {{"queue", "rm", "5", "6"}, "quilletctl: queue rm: unexpected argument '6'"},
      {{"dead", "rm", "-5"}, "quilletctl: unknown option -5"},
      {{"queue", "ls", "--limit", "0"}, "quilletctl: queue ls: --limit takes a number from 1 to 1000"},
      {{"queue", "ls", "--limit", "1001"}, "quilletctl: queue ls: --limit takes a number from 1 to 1000"},
      {{"queue", "ls", "--before-id", "x"}, "quilletctl: queue ls: --before-id takes an ID (a whole number)"},
      {{"queue", "ls", "--limit"}, "quilletctl: option --limit needs a value (N)"},
      {{"status", "--limit", "5"}, "quilletctl: status: --limit does not apply here"},
      {{"dead", "replay", "5", "--reason", "manual"},
       "quilletctl: dead replay: an ID and the filters --reason, --since, --until exclude each other"},
      {{"dead", "show", "5", "--body", "--json"},
       "quilletctl: dead show: --body and --json exclude each other"},
      {{"status", "--json=yes"}, "quilletctl: option --json takes no value"},
      {{"status", "--timeout", "soon"}, "quilletctl: --timeout takes a positive duration such as 30s or 2m"},
      {{"--token", kToken, "status"},
       "quilletctl: there is no --token option, as a process listing would show the token: use --token-file "
       "FILE or "
       "QUILLET_ADMIN_TOKEN"},
      {{"backup"}, "quilletctl: backup: FILE is missing"},
      {{"--cacert", "/nonexistent/ca.pem", "status"},
       "quilletctl: cannot read the --cacert file /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.firstLine;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.firstLine);
    EXPECT_EQ(o.out, "");
  }
  // Usage errors are found before anything is sent, including those about the certificate file.
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST_F(Ctl, HelpForEveryCommand) {
  auto top = run({"--help"});
  // Fatal, because the command list in this text is searched for each entry below.
  ASSERT_EQ(top.status, 0);
  EXPECT_TRUE(top.out.starts_with("Usage: quilletctl [OPTIONS] COMMAND [ARGS]\n"));
  // The sixteen commands are listed by hand, so a new one is covered only once it is added here.
  const std::vector<std::vector<std::string>> commands = {
      {"status"},        {"queue", "ls"},   {"queue", "show"}, {"queue", "rm"},
      {"queue", "park"}, {"dead", "ls"},    {"dead", "show"},  {"dead", "replay"},
      {"dead", "rm"},    {"dead", "purge"}, {"circuit"},       {"circuit", "reset"},
      {"pause"},         {"resume"},        {"test-forward"},  {"backup"},
  };
  for (const auto& words : commands) {
    std::string name = words[0] + (words.size() > 1 ? " " + words[1] : "");
    // The newline and the two spaces tie the match to the start of a line in the command list; a
    // mention within a sentence does not count.
    EXPECT_NE(top.out.find("\n  " + name + " "), std::string::npos) << name;
    auto args = words;
    args.push_back("--help");
    auto o = run(args);
    EXPECT_EQ(o.status, 0) << name;
    EXPECT_TRUE(o.out.starts_with("Usage: quilletctl [OPTIONS] " + name)) << o.out;
    auto viaHelp = words;
    // `help queue ls` and `queue ls --help` have to print the same text.
    viaHelp.insert(viaHelp.begin(), "help");
    EXPECT_EQ(run(viaHelp).out, o.out) << name;
  }
  // A group without a command is an error on its own, but with `-h` it explains itself and exits
  // 0.
  for (const char* group : {"queue", "dead"}) {
    auto o = run({group, "-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("Usage: quilletctl [OPTIONS] " + std::string(group) + " COMMAND")) << o.out;
  }
  auto v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("quilletctl ")) << v.out;
  // Help and version need no relay.
  EXPECT_EQ(target.requests().size(), 0u);
}

TEST(CtlOutput, Printable) {
  // Newline, tab and CRLF survive only in multiline mode; a lone carriage return is escaped even
  // there, as it would let later text overwrite the line. Valid UTF-8 passes unless it is a
  // control or changes the text direction. Invalid sequences are escaped byte by byte: a stray
  // byte, a cut-off sequence, an overlong form and a surrogate. The literal with `2J` is split
  // because the hex escape before it would otherwise take in the 2.
  const struct {
    std::string in;
    bool multiline;
    std::string out;
  } cases[] = {
      {"plain text", false, "plain text"},
      {"a\nb\tc", false, "a\\x0ab\\x09c"},
      {"a\nb\tc\r\nd\re", true, "a\nb\tc\r\nd\\x0de"},
      {"\x1b[31mred\x7f", true, "\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", false, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"\xc2\x9b"
       "2J",
       false, "\\xc2\\x9b2J"},                                 // C1 control (CSI)
      {"abc\xe2\x80\xaexyz", false, "abc\\xe2\\x80\\xaexyz"},  // right-to-left override
      {"\xff\xc3(\xe0\x80\x80\xed\xa0\x80", false,
       "\\xff\\xc3(\\xe0\\x80\\x80\\xed\\xa0\\x80"},  // invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::Printable(c.in, c.multiline), c.out) << c.in;
}

TEST(CtlOutput, DecodeBase64) {
  // Lengths 0 to 3 cover the empty input and the endings with two, one and no padding characters.
  // The last string is given its length of 10 because it starts with a zero byte.
  for (std::string s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\x00\xff\x10 binary", 10)}) {
    auto back = ctl::DecodeBase64(testsupport::Base64(s));
    // An empty result string is still a success and differs from no result; the check is fatal
    // because the value is read next.
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  // In turn: a length that is not a multiple of four, padding in the middle, three padding
  // characters, a line break inside, and characters outside the alphabet. Decoding is strict and
  // returns nothing instead of a partial result.
  for (const char* bad : {"abc", "ab=c", "a===", "ab\ncd==", "****"})
    EXPECT_FALSE(ctl::DecodeBase64(bad)) << bad;
}

}  // namespace

// Webhook intake against the real binary, with a real recording target for notifications and the
// real queue read back after each request, on either store where the store is what is tested.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "harness.h"
#include "queue_db.h"
#include "support/encoding.h"
#include "support/http_target.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using e2e::Do;
using e2e::RequestOptions;

// The Intake fixture passes this to its relay as MAX_BODY_SIZE. It must stay above 4096, or the
// size test could not show that a notification carries just the start of the body. One expected
// log text spells the numbers out as "8193 > 8192", so a change here needs a change there.
constexpr int kMax = 8192;

// The queued rows of the database the relay writes, oldest first.
std::vector<e2e::QueueRow> rows(const e2e::QueueDB& db) {
  return db.Pending();
}

// Sends raw bytes and returns whatever comes back until the server closes or 3 s pass.
std::string rawExchange(int port, const std::string& bytes, bool closeWrite) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::LoopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  // The timeout bounds each read. Without it, a server that keeps the connection open after its
  // reply would hang the test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::write(fd, bytes.data(), bytes.size());
  // Closing just the write side tells the server that no more bytes will come, while its reply can
  // still be read here.
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  // A close gives 0 and a timeout gives -1. Both end the loop, and whatever arrived before that is
  // returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// One relay per store serves every test of the suite; the tests count relative to what they find.
class Intake : public ::testing::TestWithParam<e2e::Store> {
 protected:
  // Member order matters: destruction runs from the bottom up, so the relay goes first and the
  // target and directory it uses go last.
  struct Shared {
    testsupport::TempDir dir;
    testsupport::HttpTarget target;
    std::unique_ptr<e2e::RelayEnv> env;
    std::unique_ptr<e2e::QueueDB> queue;
    std::unique_ptr<e2e::Relay> relay;
  };

  // Runs once after the last test of the suite, so a relay that took all the tests' traffic must
  // still exit with 0 on SIGTERM. The relay pointer is null if SetUp stopped before building it.
  static void TearDownTestSuite() {
    for (auto& [store, s] : shared()) {
      if (s->relay) {
        s->relay->Signal(SIGTERM);
        EXPECT_EQ(s->relay->Wait(), 0) << s->relay->Stderr();
      }
      // Stopped after the relay has exited, so a notification sent during shutdown still finds its
      // listener.
      s->target.stop();
    }
    // The map is a static, so clearing it here stops the helpers and removes the directories now
    // rather than at process exit.
    shared().clear();
  }

  // The first test for a store finds an empty slot and starts the relay, and later tests reuse it.
  // Each test then gets fresh raw pointers into the shared state.
  void SetUp() override {
    auto& s = shared()[GetParam()];
    if (!s) {
      s = std::make_unique<Shared>();
      ASSERT_TRUE(s->target.start());
      s->env = std::make_unique<e2e::RelayEnv>(s->dir.file("queue.db"), s->target.url("/sink"));
      s->queue = e2e::QueueDB::New(GetParam(), s->dir.path());
      // All settings have to be in vars before the Relay below is built from them, the store's own
      // included.
      s->queue->Use(s->env->vars);
      s->env->vars["MAX_BODY_SIZE"] = std::to_string(kMax);
      s->env->vars["DEBUG_LOG_DIR"] = s->dir.file("capture");
      s->env->vars["DRAIN_INTERVAL"] = "1h";  // keep messages in the queue for inspection
      s->relay = std::make_unique<e2e::Relay>(s->env->vars);
      // hook() reads the port through env, so the pointer must be set before the health poll
      // below, ahead of the common assignments.
      env = s->env.get();
      // The relay is a process of its own and needs time to open its port. Polling /health keeps
      // the first test from running into a refused connection.
      ASSERT_TRUE(e2e::Eventually([&] { return Do(hook("/health")).status == 200; }));
    }
    dir = &s->dir;
    target = &s->target;
    env = s->env.get();
    queue = s->queue.get();
    relay = s->relay.get();
    // Forgets what earlier tests made the relay send, so a test can wait for one notification and
    // take the first as its own.
    target->clear();
  }

  // A function-local static, built on first use. The values are held by unique_ptr, so the raw
  // pointers handed to tests stay valid when the map gains its second store.
  static std::map<e2e::Store, std::unique_ptr<Shared>>& shared() {
    static std::map<e2e::Store, std::unique_ptr<Shared>> s;
    return s;
  }

  std::string hook(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(env->webhookPort) + path;
  }
  std::string metrics() const {
    return Do("http://127.0.0.1:" + std::to_string(env->metricsPort) + "/metrics").body;
  }
  std::vector<e2e::QueueRow> queued() const { return rows(*queue); }

  // Borrowed from the Shared entry of the current store. gtest makes a new fixture object for each
  // test, so SetUp fills these in each time.
  testsupport::TempDir* dir = nullptr;
  testsupport::HttpTarget* target = nullptr;
  e2e::RelayEnv* env = nullptr;
  e2e::QueueDB* queue = nullptr;
  e2e::Relay* relay = nullptr;
};
// Runs each TEST_P of Intake once per store. The two runs have separate relays, so log records and
// metric counts do not mix.
INSTANTIATE_TEST_SUITE_P(Stores, Intake, e2e::BothStores(), e2e::StoreName);

// Posts one webhook and compares the stored row with it field by field, then checks the log record
// and the metric. The queue count is relative because other tests may have left rows.
TEST_P(Intake, AcceptsAndStoresBeforeAnswering) {
  size_t before = queued().size();
  std::string body = "<soap:Envelope>hello</soap:Envelope>";
  auto r =
      Do(hook("/webhook?source=x"), {.method = "POST",
                                     .headers = {"Content-Type: text/xml; charset=utf-8",
                                                 "SOAPAction: urn:a#b", "X-Orvane-Signature: not-checked"},
                                     .body = body});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "Accepted");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  auto q = queued();  // the row is there the moment the answer is
  ASSERT_EQ(q.size(), before + 1);
  EXPECT_EQ(q.back().contentType, "text/xml; charset=utf-8");
  EXPECT_EQ(q.back().soapAction, "urn:a#b");
  EXPECT_EQ(q.back().body, body);
  // Signature checking is not turned on in this fixture, so a value that is no valid signature is
  // still accepted and kept in the row as sent.
  EXPECT_EQ(q.back().signature, "not-checked");
  // Without X-Forwarded-For the row holds the peer address. The client's port differs from run to
  // run, so only the part before it is compared.
  EXPECT_TRUE(q.back().remoteAddr.starts_with("127.0.0.1:")) << q.back().remoteAddr;
  auto rec = relay->WaitForLog("message queued");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("size").as_int64(), int64_t(body.size()));
  // Two more spellings of the intake path. "/webhook/x" in the next test shows that the match is
  // not a plain prefix.
  for (const char* path : {"/", "/webhook/"})
    EXPECT_EQ(Do(hook(path), {.method = "POST", .headers = {"Content-Type: a/b"}, .body = "x"}).status, 202)
        << path;
  EXPECT_NE(metrics().find("quillet_received_total{status=\"accepted\"}"), std::string::npos);
}

// Sends seven bad requests that must all get the same 402 answer and leave no row. The client
// cannot tell the reasons apart, so the test reads them from the log and the metrics.
TEST_P(Intake, RefusedBeforeTheBodyWithPaymentRequired) {
  size_t before = queued().size();
  // An empty logError marks a case refused for its path, where no error text is compared. The
  // method match is case-sensitive, hence "post" among the refused ones.
  const struct {
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string logMsg, logError;
  } cases[] = {
      {"POST", "/Webhook", {"Content-Type: text/xml"}, "x", "rejected invalid path", ""},
      {"POST", "/health", {"Content-Type: text/xml"}, "x", "rejected invalid path", ""},
      {"POST", "/webhook/x", {"Content-Type: text/xml"}, "x", "rejected invalid path", ""},
      {"GET", "/webhook", {}, std::nullopt, "request validation failed", "method not allowed: GET"},
      {"post",
       "/webhook",
       {"Content-Type: text/xml"},
       "x",
       "request validation failed",
       "method not allowed: post"},
      {"POST",
       "/webhook",
       {"Content-Type:"},
       "x",
       "request validation failed",
       "missing Content-Type header"},
      {"POST",
       "/webhook",
       {"Content-Type: text/xml"},
       std::string(kMax + 1, 'a'),
       "request validation failed",
       "body too large: 8193 > 8192"},
  };
  for (const auto& c : cases) {
    auto r = Do(hook(c.path), {.method = c.method, .headers = c.headers, .body = c.body});
    EXPECT_EQ(r.status, 402) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "Payment Required\n");
  }
  EXPECT_EQ(queued().size(), before);
  // Log records may show up after the answers, so this polls until there are at least as many
  // rejections as cases. Without the wait, the checks below could read an incomplete log.
  ASSERT_TRUE(e2e::Eventually([&] {
    int n = 0;
    for (auto& rec : relay->Records())
      if (rec.at("msg").as_string() == "request validation failed" ||
          rec.at("msg").as_string() == "rejected invalid path")
        ++n;
    return n >= int(std::size(cases));
  }));
  // The texts are gathered first and searched without regard to order, so the test does not depend
  // on the order in which the relay logs them.
  std::vector<std::string> errors;
  for (auto& rec : relay->Records())
    if (rec.at("msg").as_string() == "request validation failed")
      errors.emplace_back(rec.at("error").as_string());
  for (const auto& c : cases)
    if (!c.logError.empty()) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.logError), errors.end()) << c.logError;
    }
  // Expecting "/Webhook", the first of the three path cases, relies on getting the earliest
  // matching record. Another test that sent a bad path to this relay beforehand would break it.
  auto path = relay->WaitForLog("rejected invalid path");
  EXPECT_EQ(path->at("path").as_string(), "/Webhook");
  EXPECT_EQ(path->at("method").as_string(), "POST");
  // These totals are absolute: three cases fail on the path and four on validation. A new Intake
  // test that causes either kind of rejection changes them.
  std::string m = metrics();
  EXPECT_NE(m.find("quillet_received_total{status=\"rejected_path\"} 3"), std::string::npos) << m;
  EXPECT_NE(m.find("quillet_received_total{status=\"rejected_validation\"} 4"), std::string::npos) << m;
}

// Probes both sides of the limit. 8192 bytes pass with a declared length and chunked. 8193 bytes
// sent chunked declare no total, so the excess shows up during the read and gives 413, not the 402
// that a declared 8193 gets in the test above.
TEST_P(Intake, SizeLimitOnTheBodyRead) {
  size_t before = queued().size();
  std::string exact(kMax, 'e');
  EXPECT_EQ(
      Do(hook("/webhook"), {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = exact}).status,
      202);
  EXPECT_EQ(Do(hook("/webhook"),
               {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = exact, .chunked = true})
                .status,
            202);
  ASSERT_EQ(queued().size(), before + 2);
  EXPECT_EQ(queued().back().body, exact);

  std::string over(kMax + 1, 'o');
  // Letters that cycle make the position visible: a notification built from the wrong part of the
  // body would usually differ, which a run of one letter would hide.
  for (size_t i = 0; i < over.size(); ++i) over[i] = char('a' + i % 26);
  auto r = Do(hook("/webhook"), {.method = "POST",
                                 .headers = {"Content-Type: text/xml", "X-Forwarded-For: <evil>&co"},
                                 .body = over,
                                 .chunked = true});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "body too large\n");
  EXPECT_EQ(queued().size(), before + 2);
  auto rec = relay->WaitForLog("body too large");
  ASSERT_TRUE(rec);
  // The log has the plain values, while the notification further down has the same address escaped
  // for XML.
  EXPECT_EQ(rec->at("size").as_int64(), kMax + 1);
  EXPECT_EQ(rec->at("max").as_int64(), kMax);
  EXPECT_EQ(rec->at("remote").as_string(), "<evil>&co");

  // The notification: escaped address, Base64 of the first 4096 bytes only.
  ASSERT_TRUE(target->waitForRequests(1, std::chrono::seconds(10)));
  // The first recorded request is this test's own, because SetUp cleared the target.
  auto note = target->requests().at(0);
  EXPECT_EQ(note.method, "POST");
  EXPECT_EQ(note.target, "/sink");
  EXPECT_EQ(note.header("X-Forwarder-Error"), "true");
  EXPECT_EQ(note.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(note.body.find("  <ErrorType>receive_validation</ErrorType>\n"), std::string::npos);
  EXPECT_NE(note.body.find("  <ErrorMessage>body too large</ErrorMessage>\n"), std::string::npos);
  EXPECT_NE(note.body.find("  <RemoteAddr>&lt;evil&gt;&amp;co</RemoteAddr>\n"), std::string::npos);
  // 4096 bytes are 1365 groups of three plus one byte, so the Base64 text is 5464 characters
  // ending in "==". Matching the closing tag right behind it proves that nothing of the other 4097
  // bytes follows.
  EXPECT_NE(
      note.body.find("  <OriginalBody>" + testsupport::Base64(over.substr(0, 4096)) + "</OriginalBody>\n"),
      std::string::npos);

  // The capture holds what was read, the limit plus one byte, unless the notification's own
  // capture landed in the same millisecond and took its name (the unit tests pin the size).
  bool found = false;
  // Other tests and the notification write captures here too, so the files are searched by content
  // rather than counted.
  for (auto& f : std::filesystem::directory_iterator(dir->file("capture"))) {
    if (!f.path().string().ends_with("-inbound.xml")) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content == over || content.find("<ErrorMessage>body too large</ErrorMessage>") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
  // Absolute again: this is the one request in the Intake tests that is refused for its size
  // during the read.
  EXPECT_NE(metrics().find("quillet_received_total{status=\"rejected_size\"} 1"), std::string::npos);
}

// A list of addresses in X-Forwarded-For replaces the peer address as one string. Neither the
// first entry is picked out nor the spaces trimmed.
TEST_P(Intake, ForwardedForIsKeptWhole) {
  auto r =
      Do(hook("/webhook"), {.method = "POST",
                            .headers = {"Content-Type: text/xml", "X-Forwarded-For: 203.0.113.7, 10.0.0.1"},
                            .body = "<x/>"});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(queued().back().remoteAddr, "203.0.113.7, 10.0.0.1");
}

// Uses raw sockets, since a normal HTTP client would not send requests this broken. Each of the
// three must leave the row count as it was.
TEST_P(Intake, BrokenBodiesAreReadErrorsAndStoreNothing) {
  size_t before = queued().size();
  // Malformed chunk size: 400 from the server, no handler outcome is stored.
  std::string bad =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
      "zz\r\nabc\r\n0\r\n\r\n";
  // "zz" is not a hexadecimal chunk size, so the parser fails on the first line of the body. The
  // write side stays open, which shows that the 400 does not wait for the client to finish.
  std::string reply = rawExchange(env->webhookPort, bad, false);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  // A body cut off by the client.
  std::string cut =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\nonly ten.";
  // Nine of the 100 declared bytes are sent, then the write side closes, so the relay sees the end
  // of the stream in the middle of the body. The reply is ignored and the log tells the outcome.
  rawExchange(env->webhookPort, cut, true);
  // Waiting for this record first means the relay has given up on the body before the rows are
  // counted.
  ASSERT_TRUE(relay->WaitForLog("failed to read body"));
  EXPECT_EQ(queued().size(), before);
  // Conflicting framing never reaches the handler.
  std::string both =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // The chunked body is well formed and its three bytes agree with the Content-Length, so the
  // refusal can come only from the two headers standing together.
  EXPECT_TRUE(rawExchange(env->webhookPort, both, false).starts_with("HTTP/1.1 400"));
  EXPECT_EQ(queued().size(), before);
}

// Has its own relay because the checking settings would refuse the unsigned requests of the other
// tests. It covers which spellings of a correct signature count and what a refusal reports.
TEST(IntakeSignature, CheckedWhenConfigured) {
  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  ASSERT_TRUE(target.start());
  e2e::RelayEnv env(dir.file("queue.db"), target.url("/"));
  env.vars["VALIDATE_SIGNATURE"] = "true";
  env.vars["WEBHOOK_SECRET"] = "s3cret";
  env.vars["SIGNATURE_HEADER"] = "X-Sig";
  env.vars["DRAIN_INTERVAL"] = "1h";
  e2e::Relay relay(env.vars);
  std::string base = "http://127.0.0.1:" + std::to_string(env.webhookPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(base + "/health").status == 200; }));

  std::string body = "<signed/>";
  // The key must equal WEBHOOK_SECRET above. The result is 64 lowercase hex digits, so the
  // substr(0, 63) case below is exactly one digit short.
  std::string good = testsupport::HexHMAC(body, "s3cret");
  std::string upper = good;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The header's name may be in either case, but its value must match exactly: uppercase digits, a
  // "sha256=" prefix, a missing digit or no header at all give 401.
  const std::pair<std::vector<std::string>, long> cases[] = {
      {{"Content-Type: text/xml", "X-Sig: " + good}, 202},
      {{"Content-Type: text/xml", "x-sig: " + good}, 202},
      {{"Content-Type: text/xml", "X-Sig: " + upper}, 401},
      {{"Content-Type: text/xml", "X-Sig: sha256=" + good}, 401},
      {{"Content-Type: text/xml", "X-Sig: " + good.substr(0, 63)}, 401},
      {{"Content-Type: text/xml"}, 401},
  };
  for (const auto& [headers, status] : cases) {
    auto r = Do(base + "/webhook", {.method = "POST", .headers = headers, .body = body});
    EXPECT_EQ(r.status, status) << headers.back();
    if (status == 401) {
      EXPECT_EQ(r.body, "invalid signature\n");
    }
  }
  // The relay is still running while its database is read here. The 1h drain interval keeps the
  // two accepted rows from being taken out first.
  e2e::QueueFile queue(env.vars["DATABASE_PATH"]);
  EXPECT_EQ(rows(queue).size(), 2u);
  EXPECT_EQ(rows(queue).front().signature, good);
  auto rec = relay.WaitForLog("invalid signature");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("header").as_string(), "X-Sig");
  // One notification for each of the four 401 cases. The body is shorter than 4096 bytes, so each
  // carries all of it.
  ASSERT_TRUE(target.waitForRequests(4, std::chrono::seconds(10)));
  for (auto& note : target.requests()) {
    EXPECT_NE(note.body.find("<ErrorMessage>invalid signature</ErrorMessage>"), std::string::npos);
    EXPECT_NE(note.body.find("<OriginalBody>" + testsupport::Base64(body) + "</OriginalBody>"),
              std::string::npos);
  }
  // The configured secret must not show up in any line the relay prints, including those about
  // failed checks.
  for (const auto& line : relay.StdoutLines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

// Makes the enqueue fail by locking the database from outside. The sender must get a 500 and the
// log and metric must show the failure, but no notification goes out.
TEST(IntakeStore, UnwritableDatabaseAnswers500WithoutNotification) {
  testsupport::TempDir dir;
  testsupport::HttpTarget target;
  ASSERT_TRUE(target.start());
  e2e::RelayEnv env(dir.file("queue.db"), target.url("/"));
  e2e::Relay relay(env.vars);
  std::string base = "http://127.0.0.1:" + std::to_string(env.webhookPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(base + "/health").status == 200; }));
  // Another process holds the write lock longer than the relay's busy wait.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(env.vars["DATABASE_PATH"].c_str(), &h), SQLITE_OK);
  // EXCLUSIVE takes the lock at once. A plain BEGIN would wait for the first statement, and the
  // relay could still write.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The client's timeout has to be longer than the relay's busy wait, or the request would end
  // here before the 500 is sent.
  auto r = Do(base + "/webhook",
              {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<x/>", .timeoutMs = 20000});
  // The lock is released before the checks, because the row count below opens the same database.
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to queue message\n");
  auto rec = relay.WaitForLog("failed to enqueue message");
  ASSERT_TRUE(rec);
  EXPECT_NE(std::string(rec->at("error").as_string()).find("SQLITE_BUSY"), std::string::npos);
  EXPECT_EQ(rows(e2e::QueueFile(env.vars["DATABASE_PATH"])).size(), 0u);
  EXPECT_NE(Do("http://127.0.0.1:" + std::to_string(env.metricsPort) + "/metrics")
                .body.find("quillet_received_total{status=\"error\"} 1"),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a notification would have arrived by now
  EXPECT_EQ(target.requests().size(), 0u);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

// ---- bodies of every size and pace, and what they cost ----

// The relay's threads, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // "Threads:" is eight characters long, so substr(8) starts at the tab before the number, which
  // stoi skips.
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Builds a body whose letters depend on position and seed. With seed 1, index 0 gives 'b', index 1
// gives 'i' (1 + 7) and index 26 gives 'c' (184 mod 26 is 2). The i / 26 term shifts each block,
// so the text repeats after 676 bytes instead of 26. A negative seed wraps in size_t and still
// yields a letter.
std::string pattern(size_t n, char seed) {
  std::string b(n, 'x');
  for (size_t i = 0; i < n; ++i) b[i] = char('a' + (size_t(seed) + i * 7 + i / 26) % 26);
  return b;
}

// Writes the request by hand so that the caller can decide where to split the bytes.
std::string webhookRequest(const std::string& body, bool chunked) {
  std::string head = "POST /webhook HTTP/1.1\r\nHost: relay\r\nContent-Type: text/xml\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  // Chunks hold at most 4000 bytes and sizes are in hex: a 16384-byte body becomes four chunks of
  // "fa0" and one of "180" (384). An empty body skips the loop, which matters because a zero-size
  // chunk means the end.
  for (size_t i = 0; i < body.size(); i += 4000) {
    size_t n = std::min<size_t>(4000, body.size() - i);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends the head and one byte, then the rest in three pieces a little apart, as a slow client.
bool sendSlowly(testsupport::RawConn& c, const std::string& bytes) {
  // Four bytes for the blank line plus one of the body. With an empty body framed by length this
  // lies one past the end, hence the min calls; the loop below then does not run.
  size_t first = bytes.find("\r\n\r\n") + 5;
  if (!c.Send(std::string_view(bytes).substr(0, std::min(first, bytes.size())))) return false;
  // The + 1 rounds up, so the rest fits in three pieces: 300 bytes go as 101, 101 and 98. It also
  // keeps the step above zero, without which the loop would not advance.
  size_t step = (bytes.size() - std::min(first, bytes.size())) / 3 + 1;
  for (size_t at = first; at < bytes.size(); at += step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!c.Send(std::string_view(bytes).substr(at, step))) return false;
  }
  return true;
}

// Every body size, framed by length or chunked, sent whole or slowly, over plain HTTP and TLS:
// each gets its outcome and each accepted body is stored exactly, on either store.
struct SizeCase {
  bool tls;
  e2e::Store store;
};
class EverySize : public ::testing::TestWithParam<SizeCase> {};

// Sends 28 requests to one relay: seven sizes, two framings, two paces. Four are over the limit,
// so 24 bodies should be stored. They are collected as they are accepted and compared with the
// queue at the end.
TEST_P(EverySize, BodiesOfEverySizeAndPaceAreStoredExactly) {
  const bool tls = GetParam().tls;
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  auto queue = e2e::QueueDB::New(GetParam().store, dir.path());
  queue->Use(env.vars);
  env.vars["DRAIN_INTERVAL"] = "1h";
  testsupport::CertFiles cert;
  // The certificate files must exist and be named in the settings before the relay is built. The
  // client is given the same certificate, as it is self-signed.
  if (tls) {
    cert = testsupport::MakeSelfSignedCert(dir.path());
    env.vars["TLS_ENABLED"] = "true";
    env.vars["TLS_CERT"] = cert.cert;
    env.vars["TLS_KEY"] = cert.key;
  }
  e2e::Relay relay(env.vars);
  std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(env.webhookPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(base + "/health", {.caFile = cert.cert}).status == 200; }));

  // MAX_BODY_SIZE is not set here, so the relay's own default applies. The last two sizes pin it
  // to 1048576 bytes.
  constexpr size_t kMaxDefault = 1 << 20;
  // A multiset, because the four empty bodies are equal and a set would count them once.
  std::multiset<std::string> accepted;
  char seed = 0;
  for (size_t size : {size_t(0), size_t(1), size_t(1024), size_t(16 << 10), size_t(256 << 10), kMaxDefault,
                      kMaxDefault + 1}) {
    for (bool chunked : {false, true}) {
      for (bool slow : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " length") + (slow ? " slow" : ""));
        // A new seed for each request makes bodies of equal size differ, apart from the empty
        // ones, so a row stored twice cannot stand in for a lost one.
        std::string body = pattern(size, ++seed);
        long status = 0;
        if (!slow) {
          auto r = Do(base + "/webhook", {.method = "POST",
                                          .headers = {"Content-Type: text/xml"},
                                          .body = body,
                                          .caFile = cert.cert,
                                          .chunked = chunked});
          status = r.status;
        } else {
          auto c = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.webhookPort), tls);
          ASSERT_TRUE(c);
          // All bytes must go out even in the case refused from its head, so the relay may not
          // break the connection while the client is still sending.
          ASSERT_TRUE(sendSlowly(*c, webhookRequest(body, chunked)));
          auto r = c->ReadResponse(false, std::chrono::seconds(10));
          ASSERT_TRUE(r);
          status = r->status;
        }
        // Over the limit: a declared length is refused before the body, a chunked one after.
        long want = size <= kMaxDefault ? 202 : chunked ? 413 : 402;
        EXPECT_EQ(status, want);
        if (want == 202) accepted.insert(body);
      }
    }
  }
  // Rows are compared without regard to order. The separate size check tells a missing or extra
  // row from a changed body.
  std::multiset<std::string> stored;
  for (auto& row : rows(*queue)) stored.insert(row.body);
  EXPECT_EQ(stored.size(), accepted.size());
  EXPECT_TRUE(stored == accepted) << "every accepted body is stored exactly";
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
}

// TLS changes nothing the store sees: on PostgreSQL, plain HTTP alone.
INSTANTIATE_TEST_SUITE_P(Stores, EverySize,
                         ::testing::Values(SizeCase{false, e2e::Store::SQLite},
                                           SizeCase{true, e2e::Store::SQLite},
                                           SizeCase{false, e2e::Store::PostgreSQL}),
                         [](const auto& info) {
                           // The store is tested first because the PostgreSQL case also has tls
                           // false and would otherwise share the name "Plain". gtest needs each
                           // name to be unique.
                           return info.param.store == e2e::Store::PostgreSQL ? "PostgreSQL"
                                  : info.param.tls                           ? "Tls"
                                                                             : "Plain";
                         });

// Slow bodies cost no thread: two hundred connections that each sent a header and one byte
// of their body leave the relay's thread count as it was, while /ready and a normal webhook
// are answered at once; each slow body is stored once its rest arrives.
TEST(IntakeSlowBodies, HoldNoThreadAndDelayNothing) {
  constexpr int kSlow = 200;
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  env.vars["DRAIN_INTERVAL"] = "1h";
  // Long enough that the slow connections are not cut off while all of them are opened and the
  // checks in between run.
  env.vars["READ_TIMEOUT"] = "60s";
  env.vars["DEBUG_LOG_DIR"] = dir.file("capture");
  e2e::Relay relay(env.vars);
  std::string hook = "http://127.0.0.1:" + std::to_string(env.webhookPort);
  std::string admin = "http://127.0.0.1:" + std::to_string(env.adminPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(hook + "/health").status == 200; }));
  // Every helper thread is started by now: the store's writer, readiness, captures.
  ASSERT_EQ(
      Do(hook + "/webhook", {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<w/>"}).status,
      202);
  ASSERT_EQ(Do(admin + "/ready").status, 200);
  // Taken after one webhook and one /ready have been answered, so threads started on first use are
  // part of the baseline.
  int before = threadsOf(relay.Pid());

  std::vector<std::unique_ptr<testsupport::RawConn>> slow;
  std::vector<std::string> requests;
  for (int i = 0; i < kSlow; ++i) {
    // Odd numbers are chunked, so each framing gets a hundred connections.
    requests.push_back(webhookRequest(pattern(100, char(i)), i % 2 == 1));
    slow.push_back(testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.webhookPort)));
    ASSERT_TRUE(slow.back());
    size_t head = requests.back().find("\r\n\r\n") + 4;
    // One byte past the head. For a chunked request that is the "6" of the chunk size "64" (100 in
    // hex), so the relay is left waiting inside the framing itself.
    ASSERT_TRUE(slow.back()->Send(std::string_view(requests.back()).substr(0, head + 1)));
  }
  auto timed = [](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    long status = fn();
    return std::make_pair(status, std::chrono::steady_clock::now() - t0);
  };
  auto [ready, readyTime] = timed([&] { return Do(admin + "/ready").status; });
  EXPECT_EQ(ready, 200);
  EXPECT_LT(readyTime, std::chrono::seconds(1));
  auto [normal, normalTime] = timed([&] {
    return Do(hook + "/webhook", {.method = "POST", .headers = {"Content-Type: text/xml"}, .body = "<n/>"})
        .status;
  });
  EXPECT_EQ(normal, 202);
  EXPECT_LT(normalTime, std::chrono::seconds(1));
  // At most, not equal: threads may have ended in the meantime, and only growth counts against the
  // relay.
  EXPECT_LE(threadsOf(relay.Pid()), before) << "threads grew with slow bodies";

  // All remaining bytes are sent before any answer is read, so many bodies complete at nearly the
  // same time.
  for (int i = 0; i < kSlow; ++i) {
    size_t head = requests[size_t(i)].find("\r\n\r\n") + 4;
    ASSERT_TRUE(slow[size_t(i)]->Send(std::string_view(requests[size_t(i)]).substr(head + 1)));
  }
  for (int i = 0; i < kSlow; ++i) {
    auto r = slow[size_t(i)]->ReadResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 202) << i;
  }
  // The two extra rows are the webhook sent before the baseline and the normal one sent while the
  // slow bodies were pending.
  EXPECT_EQ(rows(e2e::QueueFile(env.vars["DATABASE_PATH"])).size(), size_t(kSlow + 2));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
}

// A listener holding only idle keep-alive connections never reports the shutdown deadline,
// even when a busy webhook request used the whole shared deadline before its turn came.
TEST(IntakeShutdown, IdleKeepAliveConnectionsAtTheDeadlineAreNoError) {
  testsupport::TempDir dir;
  e2e::RelayEnv env(dir.file("queue.db"));
  // The shutdown limit is far below the read timeout, so the unfinished webhook is still open when
  // the deadline passes. The other way round, the read timeout could end it first and the shutdown
  // would be clean.
  env.vars["QUILLET_SHUTDOWN_TIMEOUT"] = "1s";
  env.vars["READ_TIMEOUT"] = "1m";
  e2e::Relay relay(env.vars);
  // The listeners start one by one: wait for both.
  ASSERT_TRUE(e2e::Eventually([&] {
    return Do("http://127.0.0.1:" + std::to_string(env.metricsPort) + "/metrics").status == 200 &&
           Do("http://127.0.0.1:" + std::to_string(env.adminPort) + "/health").status == 200;
  }));
  // A scraper and an operator that keep their connections open.
  auto scraper = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.metricsPort));
  auto operatorConn = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.adminPort));
  ASSERT_TRUE(scraper && operatorConn);
  // A finished exchange leaves the connection idle and kept alive, which is the state under test.
  // A connection that had sent nothing would be a different case.
  ASSERT_TRUE(scraper->Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n"));
  ASSERT_TRUE(scraper->ReadResponse());
  ASSERT_TRUE(operatorConn->Send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(operatorConn->ReadResponse());
  // A webhook whose body does not come keeps its listener busy past the deadline.
  auto busy = testsupport::RawConn::Dial("127.0.0.1", uint16_t(env.webhookPort));
  ASSERT_TRUE(busy);
  // Declares 100 bytes and sends three, so the request cannot finish.
  ASSERT_TRUE(busy->Send(
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<a>"));
  // Nothing outside shows that the relay has read the head; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  relay.Signal(SIGTERM);
  // Exit status 1 comes from the webhook listener alone. The exact error text below would not
  // match if the metrics or admin listener had been reported as well.
  EXPECT_EQ(relay.Wait(), 1) << relay.Stderr();
  auto rec = relay.WaitForLog("shutdown error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("error").as_string(), "webhook server: context deadline exceeded");
  EXPECT_TRUE(scraper->WaitClosed(std::chrono::seconds(3)));
  EXPECT_TRUE(operatorConn->WaitClosed(std::chrono::seconds(3)));
}

// A folded header field is refused before the handler: "Transfer-Encoding:" folded onto
// " chunked" might be read as chunked by one party and not by another.
TEST_P(Intake, FoldedHeaderIsRefused) {
  size_t before = queued().size();
  // Apart from the fold the request is valid and its chunked body complete, so the 400 must come
  // from the fold, as the reply text confirms.
  std::string folded =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  std::string reply = rawExchange(env->webhookPort, folded, false);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_NE(reply.find("obsolete line folding"), std::string::npos) << reply;
  // The same fold on Content-Type, with a plain length, shows that the refusal is not tied to
  // Transfer-Encoding.
  std::string foldedType =
      "POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type:\r\n text/xml\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_TRUE(rawExchange(env->webhookPort, foldedType, false).starts_with("HTTP/1.1 400"));
  EXPECT_EQ(queued().size(), before);
}

}  // namespace

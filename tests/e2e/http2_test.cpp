// Webhooks over HTTP/2 against the real binary, with real HTTP/2 clients (curl, nghttp, h2load,
// openssl s_client): the protocol ALPN chooses, concurrent streams on one connection and the
// advertised limit on them, bodies beyond the flow-control window, 100-continue, every intake
// outcome answered as over HTTP/1.1, and connections the relay ends itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>

#include "harness.h"
#include "support/encoding.h"
#include "support/h2_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;

// Drives one relay, started once for the suite with TLS, signature checking and a 512 KiB body
// limit, by running command-line clients through the shell. A test builds a command around a body
// file and its HMAC, parses what the client printed, then compares that with the rows read
// straight from the queue table, the counters on the metrics port or the log records. The database
// and counters are shared between the tests, so row checks start from a count taken before
// sending. The one-hour drain interval keeps accepted rows in place long enough to be counted.
constexpr int kMax = 512 << 10;
// Handed to the relay as WEBHOOK_SECRET and used by the tests to sign bodies, so both sides must
// take it from here.
constexpr std::string_view kSecret = "h2-secret";

// One queue row as strings. A NULL text column arrives as an empty string, so the two cannot be
// told apart here.
struct Row {
  std::string contentType, body, remote, signature;
};

// Opens a new read-only connection on each call, so it sees what is committed at that moment and
// cannot change the relay's data. A failed open gives an empty vector rather than an error, which
// callers notice as a wrong row count. Sorting by id is what lets the tests take back() as the
// newest row.
std::vector<Row> rows(const std::string& db) {
  std::vector<Row> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT content_type, body, remote_addr, signature FROM queue ORDER BY id", -1, &st,
                     nullptr);
  // sqlite3_column_text returns a null pointer for NULL, which std::string must not be built from.
  // The copy is also needed because the next step invalidates the pointer.
  auto text = [&](int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::string(p ? p : "");
  };
  // The statement stays null when preparing fails, for example because the table does not exist;
  // the loop is then skipped and the result is empty.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    Row r{text(0), "", text(2), text(3)};
    // Taken with its byte count rather than as a C string, so a zero byte inside a body would not
    // cut it short.
    r.body.assign(static_cast<const char*>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
    out.push_back(r);
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized one.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Runs a shell command; its exit status and what it printed (with its diagnostics when withErr).
std::pair<int, std::string> run(const std::string& cmd, bool withErr = true) {
  std::string out;
  // popen captures standard output alone, so diagnostics are either merged into it, to appear in
  // failure messages, or dropped when the output has to equal a reply body exactly.
  FILE* p = ::popen((cmd + (withErr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  // Reads to the end of the pipe before pclose, so a client with much output, such as a verbose
  // frame trace, does not block on a full pipe while it is being waited for.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  // pclose returns a wait status, not the exit code: exit code 3 arrives as 768 and is unpacked to
  // 3. An end by signal becomes -1, with the output still returned.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Makes a body whose letters reveal lost, repeated or shifted pieces. Letter i is (seed + 7i +
// i/26) mod 26: with seed 'm' (109), i = 0 gives 5, 'f', i = 1 gives 12, 'm', and i = 26 gives 6,
// 'g', so the next run of 26 is not a copy of the first. The whole sequence repeats after 676
// letters.
std::string pattern(size_t n, char seed) {
  std::string b(n, 'x');
  for (size_t i = 0; i < n; ++i) b[i] = char('a' + (size_t(seed) + i * 7 + i / 26) % 26);
  return b;
}

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The members are static because googletest makes a new fixture object for each test while the
// relay has to outlive them all.
class Http2Intake : public ::testing::Test {
 protected:
  // The order matters: the certificate and the database live in the temp dir, and the relay takes
  // its variables by value, so a variable set after it is constructed would not reach the process.
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    cert = new testsupport::CertFiles(testsupport::MakeSelfSignedCert(dir->path()));
    env = new e2e::RelayEnv(dir->file("queue.db"));
    env->vars["TLS_ENABLED"] = "true";
    env->vars["TLS_CERT"] = cert->cert;
    env->vars["TLS_KEY"] = cert->key;
    // Passed as the decimal 524288; the size cases below sit on this value and one byte above it.
    env->vars["MAX_BODY_SIZE"] = std::to_string(kMax);
    env->vars["VALIDATE_SIGNATURE"] = "true";
    env->vars["WEBHOOK_SECRET"] = std::string(kSecret);
    env->vars["SIGNATURE_HEADER"] = "X-Sig";
    env->vars["DRAIN_INTERVAL"] = "1h";  // keep messages in the queue for inspection
    relay = new e2e::Relay(env->vars);
    // The process needs time before it listens, so /health is polled. The certificate is
    // self-signed, so libcurl has to be told to trust it.
    ASSERT_TRUE(
        e2e::Eventually([] { return e2e::Do(url("/health"), {.caFile = cert->cert}).status == 200; }));
  }
  // A clean stop must exit with 0; a relay that hangs makes Wait return -1 and fails the suite
  // with its standard error. The temp dir is deleted last, since the relay's database is inside
  // it.
  static void TearDownTestSuite() {
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0) << relay->Stderr();
    delete relay;
    delete env;
    delete cert;
    delete dir;
  }

  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(env->webhookPort) + path;
  }
  static std::vector<Row> queued() { return rows(env->vars["DATABASE_PATH"]); }
  // The metrics listener speaks plain HTTP even though the webhook listener here uses TLS.
  static std::string metrics() {
    return e2e::Do("http://127.0.0.1:" + std::to_string(env->metricsPort) + "/metrics").body;
  }
  // A file holding body, for the clients to send.
  static std::string bodyFile(const std::string& body) {
    // Static, so each call in the process gets a new file name and no body overwrites an earlier
    // one.
    static int n = 0;
    std::string path = dir->file("body-" + std::to_string(++n));
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // client can open the path.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  static testsupport::TempDir* dir;
  static testsupport::CertFiles* cert;
  static e2e::RelayEnv* env;
  static e2e::Relay* relay;
};
testsupport::TempDir* Http2Intake::dir;
testsupport::CertFiles* Http2Intake::cert;
e2e::RelayEnv* Http2Intake::env;
e2e::Relay* Http2Intake::relay;

// What a client reports of one exchange.
struct Seen {
  // Stays 0 when nothing usable is printed, which fails the status check instead of passing by
  // chance.
  int status = 0;
  std::string body, protocol;
};

// curl and nghttp post a webhook and read /health, each over HTTP/2 as ALPN chose it.
TEST_F(Http2Intake, RealClientsPostAndReadHealthOverH2) {
  std::string body = "<soap:Envelope>over h2</soap:Envelope>";
  std::string file = bodyFile(body);
  std::string sig = testsupport::HexHMAC(body, kSecret);
  std::string out = dir->file("curl-out");
  // Wraps the clients behind one function type, so the checks below are written once although the
  // two report status, protocol and body quite differently.
  const struct {
    std::string client;
    std::function<Seen(const std::string& path, bool post)> exchange;
  } clients[] = {
      {"curl --http2",
       [&](const std::string& path, bool post) {
         // The body goes to a file and the status and version to standard output, so the two
         // cannot mix. --data-binary sends the file unchanged, which the signature depends on;
         // plain -d would strip newlines.
         std::string cmd =
             "curl -sS --http2 --cacert " + cert->cert + " -o " + out +
             " -w '%{http_code} %{http_version}' " +
             (post ? "-H 'Content-Type: text/xml' -H 'X-Sig: " + sig + "' --data-binary @" + file + " "
                   : "") +
             url(path);
         auto [rc, printed] = run(cmd);
         Seen s;
         std::istringstream in(printed);
         in >> s.status >> s.protocol;
         std::ifstream got(out, std::ios::binary);
         s.body.assign(std::istreambuf_iterator<char>(got), {});
         // curl prints the version number while ALPN names the protocol "h2"; mapping one to the
         // other gives both clients the same expected value.
         if (s.protocol == "2") s.protocol = "h2";
         return s;
       }},
      {"nghttp",
       [&](const std::string& path, bool post) {
         // The verbose trace is the source for the protocol and the status. With -d nghttp sends a
         // POST, without it a GET.
         std::string cmd =
             "nghttp -v " +
             (post ? "-H 'content-type: text/xml' -H 'x-sig: " + sig + "' -d " + file + " " : "") + url(path);
         auto [rc, printed] = run(cmd);
         Seen s;
         std::smatch m;
         if (std::regex_search(printed, m, std::regex("The negotiated protocol: (\\S+)"))) s.protocol = m[1];
         if (std::regex_search(printed, m, std::regex(":status: (\\d+)"))) s.status = std::stoi(m[1]);
         // nghttp prints the body between the frame traces; the replies here are one line.
         if (printed.find("Accepted") != std::string::npos) s.body = "Accepted";
         // The search text has no newline, since the trace surrounds it; one is added so the
         // result compares equal to the exact bytes curl saved.
         if (printed.find("{\"status\":\"ok\"}") != std::string::npos) s.body = "{\"status\":\"ok\"}\n";
         return s;
       }},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.client);
    size_t before = queued().size();
    Seen post = c.exchange("/webhook", true);
    EXPECT_EQ(post.protocol, "h2");
    EXPECT_EQ(post.status, 202);
    EXPECT_EQ(post.body, "Accepted");
    auto q = queued();  // stored by the time the answer came
    // ASSERT rather than EXPECT: back() below must not run on an empty vector.
    ASSERT_EQ(q.size(), before + 1);
    EXPECT_EQ(q.back().body, body);
    EXPECT_EQ(q.back().contentType, "text/xml");
    EXPECT_EQ(q.back().signature, sig);
    // The client's port is ephemeral, so only the address part can be checked.
    EXPECT_TRUE(q.back().remote.starts_with("127.0.0.1:")) << q.back().remote;
    Seen health = c.exchange("/health", false);
    EXPECT_EQ(health.protocol, "h2");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  }
}

// Ten concurrent streams on one connection, and bodies far beyond the 64 KiB initial window.
TEST_F(Http2Intake, ConcurrentStreamsAndLargeBodies) {
  std::string body = pattern(2000, 'm');
  std::string sig = testsupport::HexHMAC(body, kSecret);
  size_t before = queued().size();
  // -m 10 repeats the request ten times on a single connection, which makes the requests parallel
  // streams.
  auto [rc, printed] = run("nghttp -v -m 10 -H 'content-type: text/xml' -H 'x-sig: " + sig + "' -d " +
                           bodyFile(body) + " " + url("/webhook"));
  EXPECT_EQ(rc, 0) << printed;
  EXPECT_EQ(count(printed, ":status: 202"), 10u) << printed;
  // All ten were open at once: every request went out before the first reply came back.
  EXPECT_LT(printed.rfind("send HEADERS frame"), printed.find(":status: 202"));
  auto q = queued();
  ASSERT_EQ(q.size(), before + 10);
  // All ten bodies are the same, so the order in which the streams were stored does not matter.
  for (size_t i = before; i < q.size(); ++i) EXPECT_EQ(q[i].body, body);

  // 307200 bytes fit under the 524288 limit but are more than four times the initial window, so
  // the upload finishes only if the relay keeps granting more window.
  std::string big = pattern(300 << 10, 'b');
  std::string bigSig = testsupport::HexHMAC(big, kSecret);
  std::string file = bodyFile(big);
  // Without -v and with diagnostics dropped, nghttp prints just the reply body, which can be
  // compared whole.
  auto [rc1, out1] =
      run("nghttp -H 'content-type: text/xml' -H 'x-sig: " + bigSig + "' -d " + file + " " + url("/webhook"),
          false);
  EXPECT_EQ(out1, "Accepted");
  auto [rc2, out2] =
      run("curl -sS --http2 --cacert " + cert->cert +
          " -w ' %{http_code} %{http_version}' -H 'Content-Type: text/xml' -H 'X-Sig: " + bigSig +
          "' --data-binary @" + file + " " + url("/webhook"));
  EXPECT_EQ(out2, "Accepted 202 2");
  q = queued();
  // Ten rows from the streams plus one from each large upload. Those two ran one after the other,
  // so they are the last two rows.
  ASSERT_EQ(q.size(), before + 12);
  EXPECT_EQ(q[q.size() - 2].body, big);
  EXPECT_EQ(q.back().body, big);
}

// The same requests by the same client over HTTP/1.1 and HTTP/2 get the same replies, are stored
// alike and counted alike.
TEST_F(Http2Intake, OutcomesMatchHttp1CaseForCase) {
  std::string good = "<ok/>";
  // Bodies of 524288 and 524289 bytes: the first must pass and the second must not.
  std::string exact = pattern(kMax, 'e');
  std::string over = pattern(kMax + 1, 'o');
  // One request and its expected result, shared by both protocols. An empty metric means that no
  // counter is checked for the case. The same oversized body appears twice because the relay
  // answers 402 to a declared length but 413 when it finds out while reading.
  const struct {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    bool declared;  // the length is sent ahead (otherwise streamed: chunked or no content-length)
    int status;
    std::string reply, metric;
  } cases[] = {
      {"accepted",
       "POST",
       "/webhook?source=x",
       {"Content-Type: text/xml", "SOAPAction: urn:a"},
       good,
       true,
       202,
       "Accepted",
       "accepted"},
      {"accepted, streamed, exactly the limit",
       "POST",
       "/webhook",
       {"Content-Type: text/xml"},
       exact,
       false,
       202,
       "Accepted",
       "accepted"},
      {"forwarded address",
       "POST",
       "/",
       {"Content-Type: text/xml", "X-Forwarded-For: 203.0.113.7, 10.0.0.1"},
       good,
       true,
       202,
       "Accepted",
       "accepted"},
      {"wrong path",
       "POST",
       "/Webhook",
       {"Content-Type: text/xml"},
       good,
       true,
       402,
       "Payment Required\n",
       "rejected_path"},
      {"POST /health",
       "POST",
       "/health",
       {"Content-Type: text/xml"},
       good,
       true,
       402,
       "Payment Required\n",
       "rejected_path"},
      {"wrong method",
       "GET",
       "/webhook",
       {},
       std::nullopt,
       true,
       402,
       "Payment Required\n",
       "rejected_validation"},
      {"no content type",
       "POST",
       "/webhook",
       {"Content-Type:"},
       good,
       true,
       402,
       "Payment Required\n",
       "rejected_validation"},
      {"declared length over the limit",
       "POST",
       "/webhook",
       {"Content-Type: text/xml"},
       over,
       true,
       402,
       "Payment Required\n",
       "rejected_validation"},
      {"streamed body over the limit",
       "POST",
       "/webhook",
       {"Content-Type: text/xml"},
       over,
       false,
       413,
       "body too large\n",
       "rejected_size"},
      {"bad signature",
       "POST",
       "/webhook",
       {"Content-Type: text/xml", "X-Sig: 00"},
       good,
       true,
       401,
       "invalid signature\n",
       "rejected_signature"},
      {"readiness", "GET", "/ready", {}, std::nullopt, true, 200, "{\"status\":\"ready\",\"pending\":", ""},
      {"liveness without body", "HEAD", "/health", {}, std::nullopt, true, 200, "", ""},
  };
  std::map<std::string, int> perMetric;
  size_t before = queued().size();
  int accepted = 0;
  std::string out = dir->file("outcome-body");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // HEAD uses -I because -X HEAD would leave curl waiting for a body that does not come.
    std::string cmd = "curl -sS --cacert " + cert->cert + " -o " + out +
                      " -w '%{http_code} %{http_version}' " + (k.method == "HEAD" ? "-I" : "-X " + k.method);
    // A header given as "Content-Type:" with no value makes curl leave it out; otherwise
    // --data-binary would add a form content type and the missing-header case would not be tested.
    for (const auto& h : k.headers) cmd += " -H '" + h + "'";
    if (k.body) {
      // That case brings its own wrong X-Sig, so no valid one may be added beside it.
      bool signs = k.name != "bad signature";
      if (signs) cmd += " -H 'X-Sig: " + testsupport::HexHMAC(*k.body, kSecret) + "'";
      std::string file = bodyFile(*k.body);
      // -T streams the file and would mean PUT, but the -X given earlier keeps the method POST.
      cmd += k.declared ? " --data-binary @" + file : " -T " + file + " -H 'Transfer-Encoding: chunked'";
    }
    Seen seen[2];
    const char* flags[2] = {" --http1.1 ", " --http2 "};
    // HTTP/1.1 goes first and HTTP/2 second; the pairing of stored rows further down relies on
    // this order.
    for (int p = 0; p < 2; ++p) {
      auto [rc, printed] = run(cmd + flags[p] + url(k.path));
      std::istringstream in(printed);
      in >> seen[p].status >> seen[p].protocol;
      std::ifstream got(out, std::ios::binary);
      seen[p].body.assign(std::istreambuf_iterator<char>(got), {});
    }
    EXPECT_EQ(seen[0].protocol, "1.1");
    EXPECT_EQ(seen[1].protocol, "2");
    EXPECT_EQ(seen[0].status, k.status);
    EXPECT_EQ(seen[1].status, k.status);
    for (Seen& one : seen) {
      if (k.method == "HEAD") {
        // curl -I prints the header: the length of the body not sent, and no body.
        std::string head = one.body;
        // HTTP/2 field names are lower case while HTTP/1.1 ones may be capitalised, so the header
        // is folded before searching.
        for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // 16 is the length of {"status":"ok"} plus its newline, the body a GET would have
        // received.
        EXPECT_NE(head.find("content-length: 16\r\n"), std::string::npos) << head;
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
      } else if (k.name == "readiness") {
        EXPECT_TRUE(one.body.starts_with(k.reply)) << one.body;  // "pending" follows
      } else {
        EXPECT_EQ(one.body, k.reply);
      }
    }
    // Each case ran twice, once per protocol. The three accepted cases therefore add 6, the two
    // path cases 4 and the three validation cases 6.
    if (!k.metric.empty()) perMetric[k.metric] += 2;
    if (k.status == 202) accepted += 2;
  }
  auto q = queued();
  ASSERT_EQ(q.size(), before + size_t(accepted));
  // Stored in pairs: the HTTP/1.1 row and then the HTTP/2 row of each accepted case.
  for (size_t i = before; i + 1 < q.size(); i += 2) {
    EXPECT_EQ(q[i].body, q[i + 1].body);
    EXPECT_EQ(q[i].contentType, q[i + 1].contentType);
    EXPECT_EQ(q[i].signature, q[i + 1].signature);
    // A forwarded address is stored as sent and must match in both rows. Otherwise the rows hold
    // two connections with different ports, so only the host can be compared.
    if (q[i].remote.starts_with("203.")) {
      EXPECT_EQ(q[i + 1].remote, "203.0.113.7, 10.0.0.1");
    } else {
      EXPECT_TRUE(q[i + 1].remote.starts_with("127.0.0.1:")) << q[i + 1].remote;
    }
  }
  std::string m = metrics();
  for (const auto& [label, n] : perMetric) {
    std::smatch got;
    ASSERT_TRUE(
        std::regex_search(m, got, std::regex("quillet_received_total\\{status=\"" + label + "\"\\} (\\d+)")))
        << label;
    // Other tests of the suite accept messages too; the refusals are this test's alone.
    if (label == "accepted") {
      EXPECT_GE(std::stoi(got[1]), n) << label;
    } else {
      EXPECT_EQ(std::stoi(got[1]), n) << label;
    }
  }
  // Each side's records: a refused request over HTTP/2 is logged as over HTTP/1.1. Records
  // reach standard output through the log's writer, maybe after the reply.
  std::vector<int64_t> sizes;
  // The list is rebuilt on each poll because Records is scanned from the start again. The result
  // of the wait is not checked here: after a time-out the comparison below fails and shows what
  // was found.
  e2e::Eventually([&] {
    sizes.clear();
    for (auto& rec : relay->Records())
      if (rec.at("msg").as_string() == "body too large") sizes.push_back(rec.at("size").as_int64());
    return sizes.size() >= 2;
  });
  EXPECT_EQ(sizes, (std::vector<int64_t>{kMax + 1, kMax + 1}));
}

// A store that cannot commit gives 500 over HTTP/2 as over HTTP/1.1, both at once.
TEST_F(Http2Intake, StoreErrorAnswers500OnBothProtocols) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(env->vars["DATABASE_PATH"].c_str(), &h), SQLITE_OK);
  // Holds the database lock while both requests run, so the relay cannot commit either of them.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string body = "<locked/>";
  std::string base =
      "curl -sS --cacert " + cert->cert + " -w ' %{http_code} %{http_version}' -H 'Content-Type: text/xml' " +
      "-H 'X-Sig: " + testsupport::HexHMAC(body, kSecret) + "' --data-binary @" + bodyFile(body);
  std::string a = dir->file("h1.out"), b = dir->file("h2.out");
  // The first curl runs in the background so both requests meet the same lock. The closing wait
  // keeps the shell alive until that one has also written its file.
  auto [rc, printed] = run("(" + base + " --http1.1 " + url("/webhook") + " > " + a + " & " + base +
                           " --http2 " + url("/webhook") + " > " + b + "; wait)");
  // Must follow the run, and must happen before the next test, which could not store anything
  // while the lock is held.
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // No -o here: the reply body and the -w text land in the same file, so one comparison covers
  // message, status and version.
  EXPECT_EQ(slurp(a), "failed to queue message\n 500 1.1") << printed;
  EXPECT_EQ(slurp(b), "failed to queue message\n 500 2") << printed;
}

// ALPN as a TLS client with no HTTP of its own sees it.
TEST_F(Http2Intake, OpensslNegotiatesTheOfferedProtocol) {
  const std::pair<std::string, std::string> cases[] = {{"h2,http/1.1", "h2"}, {"http/1.1", "http/1.1"}};
  for (const auto& [offer, chosen] : cases) {
    // Empty input makes s_client quit after the handshake instead of waiting for something to
    // send.
    auto [rc, printed] =
        run("openssl s_client -alpn " + offer + " -connect 127.0.0.1:" + std::to_string(env->webhookPort) +
            " -CAfile " + cert->cert + " < /dev/null");
    // The trailing newline makes the match cover the whole protocol name rather than a prefix of
    // it.
    EXPECT_NE(printed.find("ALPN protocol: " + chosen + "\n"), std::string::npos) << offer << "\n" << printed;
  }
}

// A relay of its own with the default limits (1 MiB bodies, no signature), over TLS.
class Http2Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = testsupport::MakeSelfSignedCert(dir.path());
    env = std::make_unique<e2e::RelayEnv>(dir.file("queue.db"));
    env->vars["TLS_ENABLED"] = "true";
    env->vars["TLS_CERT"] = cert.cert;
    env->vars["TLS_KEY"] = cert.key;
    env->vars["DRAIN_INTERVAL"] = "1h";  // keep messages in the queue for inspection
    relay = std::make_unique<e2e::Relay>(env->vars);
    ASSERT_TRUE(
        e2e::Eventually([&] { return e2e::Do(url("/health"), {.caFile = cert.cert}).status == 200; }));
  }
  void TearDown() override {
    if (!relay) return;
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0) << relay->Stderr();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(env->webhookPort) + path;
  }
  std::string file(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  testsupport::TempDir dir;
  testsupport::CertFiles cert;
  std::unique_ptr<e2e::RelayEnv> env;
  std::unique_ptr<e2e::Relay> relay;
};

// A client that waits for 100 Continue gets it, or its final status, at once: curl is told to
// wait 5 s for it, so a missing answer would show as a 5 s exchange.
TEST_F(Http2Relay, ExpectContinueIsAnsweredAtOnce) {
  const struct {
    std::string name, path;
    size_t size;
    bool streamed;  // no content-length: the size shows only in the body
    int status;
    bool continued;  // a 100 came before the final status
  } cases[] = {
      {"accepted", "/webhook", 900000, false, 202, true},
      {"refused before the body: wrong path", "/Webhook", 900000, false, 402, false},
      {"refused before the body: declared length over the limit", "/webhook", 2 << 20, false, 402, false},
      {"refused after the body: streamed over the limit", "/webhook", 2 << 20, true, 413, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string body = file("expect-" + std::to_string(k.size), pattern(k.size, 'c'));
    auto [rc, printed] =
        run("curl -sS -v --http2 --cacert " + cert.cert +
            " --expect100-timeout 5 -H 'Expect: 100-continue' -H 'Content-Type: text/xml' " +
            (k.streamed ? "-T " + body + " -H 'Transfer-Encoding: chunked' -X POST "
                        : "--data-binary @" + body + " ") +
            "-o /dev/null -w 'result %{http_code} %{http_version} %{time_total}\\n' " + url(k.path));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("result (\\d+) (\\S+) ([0-9.]+)"))) << printed;
    EXPECT_EQ(std::stoi(m[1]), k.status) << printed;
    EXPECT_EQ(m[2], "2");
    EXPECT_LT(std::stod(m[3]), 2.0) << printed;
    EXPECT_EQ(printed.find("< HTTP/2 100") != std::string::npos, k.continued) << printed;
  }
}

// The server's first SETTINGS tells its limit of 100 streams, and a client that keeps to it
// has every request served: h2load wants 250 at once on each of 3 connections.
TEST_F(Http2Relay, StreamLimitIsAdvertisedAndEveryRequestServed) {
  auto [rc, printed] = run("nghttp -v " + url("/health"));
  EXPECT_EQ(rc, 0) << printed;
  size_t settings = printed.find("recv SETTINGS frame");
  ASSERT_NE(settings, std::string::npos) << printed;
  EXPECT_NE(printed.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]", settings), std::string::npos)
      << printed;

  size_t before = rows(env->vars["DATABASE_PATH"]).size();
  auto [rc2, load] = run("h2load -n 750 -c 3 -m 250 -H 'content-type: text/xml' -d " +
                         file("load.xml", "<load/>") + " " + url("/webhook"));
  EXPECT_EQ(rc2, 0) << load;
  EXPECT_NE(load.find("requests: 750 total, 750 started, 750 done, 750 succeeded, 0 failed, 0 errored"),
            std::string::npos)
      << load;
  EXPECT_NE(load.find("status codes: 750 2xx"), std::string::npos) << load;
  EXPECT_EQ(rows(env->vars["DATABASE_PATH"]).size(), before + 750);
}

// Connections the relay ends itself while a webhook waits for its body (a protocol error, a
// flood) are closed and freed whether the client then closes its end, as clients do after a
// GOAWAY, or holds it open; the handlers finish, and SIGTERM stops the relay gracefully at once.
TEST_F(Http2Relay, EndedConnectionsAreFreedAndTheRelayStopsGracefully) {
  namespace h2 = testsupport::h2;
  using testsupport::H2Client;
  const struct {
    std::string name;
    std::function<bool(H2Client&)> end;  // sent after the open POST stream
    uint32_t code;
  } ways[] = {
      {"PING of 7 bytes", [](H2Client& c) { return c.SendFrame(h2::PING, 0, 0, std::string(7, '\0')); },
       h2::FRAME_SIZE_ERROR},
      {"empty DATA flood",
       [](H2Client& c) {
         for (int i = 0; i < 200; ++i)
           if (!c.SendFrame(h2::DATA, 0, 1, "")) return false;
         return true;
       },
       h2::ENHANCE_YOUR_CALM},
  };
  std::vector<std::unique_ptr<H2Client>> held;
  int ended = 0;
  for (const auto& w : ways) {
    for (bool holds : {false, true}) {
      SCOPED_TRACE(w.name + (holds ? ", client holds its end open" : ", client closes after the GOAWAY"));
      auto c = H2Client::Dial(uint16_t(env->webhookPort));
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Request(1, "POST", "/webhook", {{"content-type", "text/xml"}}, "<part", true));
      // The relay starts the handler of a request head before it answers what came after it:
      // once this PING is answered, the handler waits for the body.
      ASSERT_TRUE(c->SendFrame(h2::PING, 0, 0, "12345678"));
      for (auto f = c->ReadFrame(); f && !(f->type == h2::PING && (f->flags & h2::ACK)); f = c->ReadFrame()) {
      }
      ASSERT_TRUE(w.end(*c));
      EXPECT_EQ(c->AwaitGoaway(3s), std::optional<uint32_t>(w.code));
      ++ended;
      if (holds) {
        EXPECT_TRUE(c->AwaitClosed(3s)) << "the relay keeps the connection";
        held.push_back(std::move(c));
      } else {
        c->Drop(false);
      }
    }
  }
  // Each handler saw its read fail and answered (the reply goes nowhere).
  EXPECT_TRUE(e2e::Eventually([&] {
    int n = 0;
    for (auto& rec : relay->Records())
      if (rec.at("msg").as_string() == "failed to read body" &&
          std::string(rec.at("error").as_string()).starts_with("http2: connection ended: "))
        ++n;
    return n == ended;
  }));
  relay->Signal(SIGTERM);
  // Well within the 30 s shutdown deadline: nothing is left to wait for.
  EXPECT_EQ(relay->Wait(10s), 0) << relay->Stderr();
  auto recs = relay->Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().at("msg").as_string(), "quillet stopped gracefully");
  relay.reset();
}

}  // namespace

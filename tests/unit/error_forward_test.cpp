// Error notifications: the XML document byte for byte, escaping, and the notification task
// against a real recording HTTP target, with its capture files and log records.
#include "relay/error_forward.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/encoding.h"
#include "support/http_target.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpTarget;

base::SystemTime at(int64_t unixSeconds) {
  return base::SystemTime(std::chrono::seconds(unixSeconds));
}

// Cuts out the text between the OriginalBody tags; 14 is the length of the opening tag. The
// document must contain both tags, since a failed find is not checked here.
std::string excerptOf(const std::string& doc) {
  auto a = doc.find("<OriginalBody>") + 14;
  return doc.substr(a, doc.find("</OriginalBody>") - a);
}

TEST(BuildErrorXML, ExactDocument) {
  // 2024-01-31T23:59:59Z
  std::string doc = relay::buildErrorXML("receive_validation", "body too large", "192.0.2.10:51234",
                                         std::string_view("<a>hi</a>"), at(1706745599) + 999ms);
  // The input time is 999 ms past the last second of January, so the expected stamp shows that
  // fractions are cut off. Rounding would move it to 2024-02-01T00:00:00Z.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ForwarderError xmlns=\"urn:zenthra:forwarder\">\n"
            "  <Timestamp>2024-01-31T23:59:59Z</Timestamp>\n"
            "  <ErrorType>receive_validation</ErrorType>\n"
            "  <ErrorMessage>body too large</ErrorMessage>\n"
            "  <RemoteAddr>192.0.2.10:51234</RemoteAddr>\n"
            "  <OriginalBody>PGE+aGk8L2E+</OriginalBody>\n"
            "</ForwarderError>\n");
}

TEST(BuildErrorXML, WithoutBodyTheExcerptLineIsEmpty) {
  std::string doc =
      relay::buildErrorXML("circuit_open", "circuit breaker opened after repeated forwarding failures",
                           "forwarder", std::nullopt, at(0));
  EXPECT_NE(doc.find("\n  <OriginalBody></OriginalBody>\n</ForwarderError>\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<Timestamp>1970-01-01T00:00:00Z</Timestamp>"), std::string::npos);
  // Eight newlines are the XML declaration, the root's opening and closing tags and five child
  // elements. A missing body therefore leaves an empty element in place and does not remove the
  // line.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 8);
}

TEST(BuildErrorXML, BodyExcerptIsBase64OfAtMost4096Bytes) {
  std::string big;
  // Multiplying by 7 runs through all 256 byte values in each block of 256, and adding i >> 8
  // shifts each block against the one before. An excerpt taken from the wrong block would
  // therefore not match.
  for (int i = 0; i < 10000; ++i) big += char(i * 7 + (i >> 8));
  struct Case {
    size_t size;
    size_t wantLen;
  };
  // Base64 gives 4 characters for every 3 bytes begun: 4095 bytes make 1365 groups and 5460
  // characters, 4096 make 1366 groups and 5464. From 4097 on the length stays at 5464 because the
  // body is cut before encoding.
  for (auto [size, wantLen] :
       {Case{0, 0}, Case{1, 4}, Case{4095, 5460}, Case{4096, 5464}, Case{4097, 5464}, Case{10000, 5464}}) {
    std::string body = big.substr(0, size);
    std::string excerpt = excerptOf(relay::buildErrorXML("t", "m", "r", std::string_view(body), at(0)));
    EXPECT_EQ(excerpt.size(), wantLen) << size;
    EXPECT_EQ(excerpt, testsupport::Base64(body.substr(0, 4096))) << size;
  }
}

TEST(XmlEscape, Table) {
  struct Case {
    std::string in, want;
  };
  // Existing entities get no special treatment: the ampersand of "&amp;" is escaped again, so a
  // reader of the XML gets back exactly the original text. Non-ASCII bytes, tabs and line breaks
  // pass through unchanged.
  for (const auto& c : std::vector<Case>{
           {"plain text 1.2.3", "plain text 1.2.3"},
           {"a & b < c > d ' e \" f", "a &amp; b &lt; c &gt; d &apos; e &quot; f"},
           {"&amp;", "&amp;amp;"},
           {"&lt;&#60;", "&amp;lt;&amp;#60;"},
           {"", ""},
           {"grüße \t\n\r", "grüße \t\n\r"},
       })
    EXPECT_EQ(relay::xmlEscape(c.in), c.want) << c.in;
}

TEST(BuildErrorXML, HeaderDerivedTextsArriveEscaped) {
  std::string doc =
      relay::buildErrorXML("receive_validation", "invalid signature", "<script>&x=1", std::nullopt, at(0));
  EXPECT_NE(doc.find("  <RemoteAddr>&lt;script&gt;&amp;x=1</RemoteAddr>\n"), std::string::npos) << doc;
}

// Collects log lines in memory.
class LogCapture {
 public:
  // The callback holds this object's address and appends under the lock, because records can
  // arrive from a notification task while the test thread is reading.
  base::Logger logger{base::Level::Debug, [this](std::string_view line) {
                        std::lock_guard lk(mu_);
                        lines_.emplace_back(line);
                      }};
  // Returns a copy made under the lock, so callers can loop over it while more records arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Goes through lines() and takes no lock itself; std::mutex is not recursive, so locking here as
  // well would deadlock.
  std::string joined() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Binary mode keeps line endings as written, which the byte-for-byte comparisons need. A file that
// can't be opened reads as an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The capture files in dir whose names end with suffix.
std::vector<std::filesystem::path> filesEnding(const std::string& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The size check must come first: with a name shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path());
  }
  return out;
}

// Member order matters. The capture logger is built from the directory path and the logger, so
// both are declared before it, and destruction runs in reverse. Each test makes its forwarder as a
// local, so it is gone before the members it was given.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(target.start()); }

  testsupport::TempDir dir;
  LogCapture log;
  relay::DebugLogger capture{dir.path(), &log.logger};
  HttpTarget target;
};

TEST_F(NotificationTest, DeliveredWithItsHeadersCaptureAndLog) {
  relay::ErrorForwarder fwd(target.url("/hook?x=1"), log.logger, capture);
  std::string body(5000, 'b');
  fwd.ForwardError("receive_validation", "invalid signature", "203.0.113.7, 10.0.0.1",
                   std::string_view(body));
  // Sending happens in the background, so requests, capture files and log records are read only
  // after the forwarder is idle.
  ASSERT_TRUE(fwd.WaitIdle(5s));

  auto got = target.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/hook?x=1");
  EXPECT_EQ(got[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(got[0].header("X-Forwarder-Error"), "true");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_FALSE(got[0].hasHeader("SOAPAction"));
  EXPECT_FALSE(got[0].hasHeader("X-Orvane-Signature"));
  // libcurl can add this header to larger POST bodies by itself and then hold the body back for an
  // interim reply.
  EXPECT_FALSE(got[0].hasHeader("Expect"));
  EXPECT_NE(got[0].body.find("<RemoteAddr>203.0.113.7, 10.0.0.1</RemoteAddr>"), std::string::npos);
  EXPECT_EQ(excerptOf(got[0].body), testsupport::Base64(body.substr(0, 4096)));

  auto inbound = filesEnding(dir.path(), "-inbound.xml");
  auto ok = filesEnding(dir.path(), "-forward-success.txt");
  ASSERT_EQ(inbound.size(), 1u);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(readFile(inbound[0]), got[0].body);
  EXPECT_EQ(readFile(ok[0]), "status_code: 200\nerror: \n");
  // The result file pairs with the capture through the stamp.
  std::string stamp = inbound[0].filename().string().substr(8, 19);
  // The prefix "webhook_" has 8 characters, which is why the stamp was cut from position 8; the 19
  // characters after it must be the same in both names.
  EXPECT_EQ(ok[0].filename().string(), "webhook_" + stamp + "-forward-success.txt");

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"("level":"INFO","msg":"error notification forwarded","error_type":"receive_validation","status":200})"),
      std::string::npos)
      << lines[0];
}

// Any HTTP answer counts as a finished exchange: a 500 is logged as forwarded with its status and
// is not retried. Only the capture file classes it as a failure, with an empty error because the
// transport worked.
TEST_F(NotificationTest, ErrorStatusIsSentOnceAndCapturedAsFailure) {
  target.setStatus(500);
  target.setBody("broken");
  relay::ErrorForwarder fwd(target.url(), log.logger, capture);
  fwd.ForwardError("circuit_open", "circuit breaker opened after repeated forwarding failures", "forwarder");
  ASSERT_TRUE(fwd.WaitIdle(5s));
  EXPECT_EQ(target.requests().size(), 1u);
  auto fail = filesEnding(dir.path(), "-forward-failure.txt");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(readFile(fail[0]), "status_code: 500\nerror: \n");
  EXPECT_NE(
      log.joined().find(R"("msg":"error notification forwarded","error_type":"circuit_open","status":500})"),
      std::string::npos)
      << log.joined();
}

TEST_F(NotificationTest, SilentTargetTimesOutWithoutHoldingTheCaller) {
  target.setNoAnswer(true);
  relay::ErrorForwarder fwd(target.url(), log.logger, capture, 1s);
  auto start = std::chrono::steady_clock::now();
  fwd.ForwardError("receive_validation", "body too large", "192.0.2.1:1", std::string_view("x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "ForwardError must not wait for the network";
  // Once the request has arrived, the later failure can only come from the missing answer, not
  // from connecting.
  ASSERT_TRUE(target.waitForRequests(1, 5s));
  EXPECT_TRUE(log.lines().empty()) << "nothing is logged before the time limit";
  ASSERT_TRUE(fwd.WaitIdle(5s));
  // libcurl keeps its timers in whole milliseconds and may fire up to one early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 999ms);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"("level":"WARN","msg":"failed to forward error notification","error_type":"receive_validation","error":")"),
      std::string::npos)
      << lines[0];
  auto fail = filesEnding(dir.path(), "-forward-failure.txt");
  ASSERT_EQ(fail.size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the rest of the error text open. Status 0
  // stands for no response received.
  EXPECT_EQ(readFile(fail[0]).rfind("status_code: 0\nerror: POST ", 0), 0u) << readFile(fail[0]);
}

TEST_F(NotificationTest, UnparsableTargetURL) {
  // The IPv6 bracket is never closed, so parsing fails. The constructor still accepts the URL; the
  // error shows up per notification, in the log and in a failure file, and the document itself is
  // captured all the same.
  relay::ErrorForwarder fwd("http://[::1", log.logger, capture);
  fwd.ForwardError("dead_letter", "3 messages exceeded max age 1h0m0s", "forwarder");
  ASSERT_TRUE(fwd.WaitIdle(5s));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"failed to create error forward request","error":"parse )"),
            std::string::npos)
      << lines[0];
  auto fail = filesEnding(dir.path(), "-forward-failure.txt");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(readFile(fail[0]).rfind("status_code: 0\nerror: parse ", 0), 0u);
  EXPECT_EQ(filesEnding(dir.path(), "-inbound.xml").size(), 1u);
}

TEST_F(NotificationTest, ManyAtOnceEachSentOnce) {
  target.setDelay(100ms);
  relay::ErrorForwarder fwd(target.url(), log.logger, capture);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    fwd.ForwardError("dead_letter", std::to_string(i) + " messages exceeded max queue size 100 bytes",
                     "forwarder");
  // Waiting for each answer in turn would take at least 20 x 100 ms = 2 s, so staying under 500 ms
  // shows that the caller is not held up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(fwd.WaitIdle(10s));
  auto got = target.requests();
  ASSERT_EQ(got.size(), 20u);
  std::set<std::string> messages;
  // Compares from the message onwards, leaving out the timestamp. The number in each message makes
  // it unique, so 20 requests with 20 distinct tails mean none was lost or sent twice.
  for (const auto& r : got) messages.insert(r.body.substr(r.body.find("<ErrorMessage>")));
  EXPECT_EQ(messages.size(), 20u);
}

// At most `senders` notifications are out at once and `queued` wait; the rest are dropped at
// once, each with a WARN record, and the caller never waits.
TEST_F(NotificationTest, BoundedSendersAndQueue) {
  target.setDelay(300ms);
  relay::ErrorForwarder fwd(target.url(), log.logger, capture, 5s, {.senders = 2, .queued = 3});
  auto notify = [&](int i) {
    fwd.ForwardError("receive_validation", "invalid signature " + std::to_string(i), "192.0.2.1:1");
  };
  auto start = std::chrono::steady_clock::now();
  notify(0);
  notify(1);
  // Without this wait the first two could still be in the queue when the burst starts, and the
  // number of drops would vary.
  ASSERT_TRUE(target.waitForRequests(2, 5s));  // both senders are busy from here on
  auto burst = std::chrono::steady_clock::now();
  // Seven calls meet two busy senders and three free places: three wait and four are dropped, so 2
  // + 3 = 5 are sent. The burst has to finish within the 300 ms delay, before a sender frees a
  // place.
  for (int i = 2; i < 9; ++i) notify(i);
  EXPECT_LT(std::chrono::steady_clock::now() - burst, 500ms) << "ForwardError must not wait for the network";
  ASSERT_TRUE(fwd.WaitIdle(10s));
  // Two at a time, 300 ms each: five notifications take three rounds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  auto got = target.requests();
  ASSERT_EQ(got.size(), 5u);
  std::set<std::string> sent;
  for (const auto& r : got) sent.insert(r.body.substr(r.body.find("<ErrorMessage>")));
  EXPECT_EQ(sent.size(), 5u);
  int dropped = 0, forwarded = 0;
  for (const auto& line : log.lines()) {
    // The 3 in the expected text is the configured queue limit.
    if (line.find(
            R"("level":"WARN","msg":"failed to forward error notification","error_type":"receive_validation","error":"dropped: 3 notifications already waiting"})") !=
        std::string::npos)
      ++dropped;
    if (line.find(R"("msg":"error notification forwarded")") != std::string::npos) ++forwarded;
  }
  EXPECT_EQ(dropped, 4) << log.joined();
  EXPECT_EQ(forwarded, 5) << log.joined();
}

TEST_F(NotificationTest, DestroyingTheForwarderEndsNotificationsInFlight) {
  target.setNoAnswer(true);
  auto start = std::chrono::steady_clock::now();
  {
    relay::ErrorForwarder fwd(target.url(), log.logger, capture);
    fwd.ForwardError("circuit_open", "m", "forwarder");
    ASSERT_TRUE(target.waitForRequests(1, 5s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(log.joined().find("context canceled"), std::string::npos) << log.joined();
}

}  // namespace

namespace {

TEST(Notification, CertificatesAreAlwaysVerified) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  HttpTarget target(cert.cert, cert.key);
  ASSERT_TRUE(target.start());
  LogCapture log;
  relay::DebugLogger capture("", &log.logger);
  relay::ErrorForwarder fwd(target.url(), log.logger, capture);
  fwd.ForwardError("circuit_open", "m", "forwarder");
  ASSERT_TRUE(fwd.WaitIdle(5s));
  // The self-signed certificate is rejected during the TLS handshake, before any HTTP request is
  // sent, so the target records nothing.
  EXPECT_TRUE(target.requests().empty());
  EXPECT_NE(log.joined().find(R"("msg":"failed to forward error notification")"), std::string::npos);
  EXPECT_NE(log.joined().find("certificate"), std::string::npos) << log.joined();
}

}  // namespace

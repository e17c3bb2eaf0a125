// The service frame against the real binary: the three listeners' routing, TLS, and listeners
// that fail while the others keep serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using e2e::Do;
using e2e::Relay;
using e2e::RelayEnv;
using e2e::RequestOptions;

// Starts the relay binary as a child process and judges it by its HTTP answers, its log records
// and its exit status. The Frame tests share one relay, held in static pointers for the whole
// suite, so none of them may stop it. The FrameListeners tests each start their own, because they
// need a webhook listener that fails or speaks TLS. Wherever a relay is started the order is the
// same: build RelayEnv, adjust its variables, construct Relay, wait for a log record or poll until
// a port answers, then send SIGTERM and expect exit status 0.
std::string url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir();
    env = new RelayEnv(dir->file("queue.db"));
    relay = new Relay(env->vars);
    ASSERT_TRUE(relay->WaitForLog("quillet started, waiting for signals"));
    // Each listener is polled on its own port, so the tests can send single requests without
    // retrying.
    ASSERT_TRUE(e2e::Eventually([] { return Do(url(env->metricsPort, "/metrics")).status == 200; }));
    ASSERT_TRUE(e2e::Eventually([] { return Do(url(env->adminPort, "/health")).status == 200; }));
    ASSERT_TRUE(e2e::Eventually([] { return Do(url(env->webhookPort, "/health")).status == 200; }));
  }
  static void TearDownTestSuite() {
    relay->Signal(SIGTERM);
    // Wait reports death by a signal as 128 plus its number, so a relay that SIGTERM simply killed
    // would give 143. A 0 means it handled the signal and exited by itself.
    EXPECT_EQ(relay->Wait(), 0) << relay->Stderr();
    delete relay;
    delete env;
    delete dir;
  }
  static testsupport::TempDir* dir;
  static RelayEnv* env;
  static Relay* relay;
};
testsupport::TempDir* Frame::dir;
RelayEnv* Frame::env;
Relay* Frame::relay;

TEST_F(Frame, HealthOnBothListeners) {
  for (int port : {env->webhookPort, env->adminPort}) {
    auto get = Do(url(port, "/health"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(get.headers["content-type"], "application/json");
    auto head = Do(url(port, "/health"), {.method = "HEAD"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto ready = Do(url(port, "/ready"));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"circuit_state\":\"closed\"}\n");
  }
}

TEST_F(Frame, RoutingAnswers) {
  // An empty allow or location leaves that header unchecked, and the body is not compared for a
  // 301. The webhook port answers unmatched requests with 402 where the admin port gives 404 or
  // 405.
  const struct {
    int port;
    std::string method, path;
    long status;
    std::string body, allow, location;
  } cases[] = {
      {env->adminPort, "POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {env->adminPort, "PUT", "/ready", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {env->adminPort, "GET", "/nope", 404, "404 page not found\n", "", ""},
      {env->metricsPort, "GET", "/", 404, "404 page not found\n", "", ""},
      {env->metricsPort, "GET", "/metrics/", 404, "404 page not found\n", "", ""},
      {env->metricsPort, "GET", "/health", 404, "404 page not found\n", "", ""},
      {env->webhookPort, "POST", "/health", 402, "Payment Required\n", "", ""},
      {env->webhookPort, "GET", "/nope", 402, "Payment Required\n", "", ""},
      {env->adminPort, "GET", "//health?x=1", 301, "", "", "/health?x=1"},
      {env->webhookPort, "GET", "/./health", 301, "", "", "/health"},
      {env->adminPort, "GET", "/a/../health", 301, "", "", "/health"},
  };
  for (const auto& c : cases) {
    // Do sends the path unnormalised and does not follow redirects, so "//health?x=1" reaches the
    // relay as written and the 301 itself is seen, with the query kept in its location.
    auto r = Do(url(c.port, c.path), {.method = c.method});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (!c.allow.empty()) {
      // Header names are stored in lower case. A missing header reads as an empty string here and
      // fails the comparison.
      EXPECT_EQ(r.headers["allow"], c.allow) << c.path;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers["location"], c.location) << c.path;
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
  }
  // Any method reaches the exposition on /metrics.
  EXPECT_EQ(Do(url(env->metricsPort, "/metrics"), {.method = "POST"}).status, 200);
}

// The blocker listens on the webhook port before the relay starts and is closed only after it
// exits, so the relay's own bind must fail.
TEST(FrameListeners, TakenWebhookPortLeavesTheOthersServing) {
  testsupport::TempDir dir;
  RelayEnv env(dir.file("queue.db"));
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testsupport::LoopbackAddr(env.webhookPort);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  Relay r(env.vars);
  auto rec = r.WaitForLog("webhook server error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("level").as_string(), "ERROR");
  EXPECT_NE(std::string(rec->at("error").as_string()).find("address already in use"), std::string::npos);
  EXPECT_TRUE(e2e::Eventually([&] { return Do(url(env.adminPort, "/ready")).status == 200; }));
  EXPECT_TRUE(e2e::Eventually([&] { return Do(url(env.metricsPort, "/metrics")).status == 200; }));
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
  ::close(blocker);
}

// The directory is new and neither file is created in it, so the TLS setup has to fail after the
// start record, with an error that names the certificate.
TEST(FrameListeners, MissingCertificateLeavesTheOthersServing) {
  testsupport::TempDir dir;
  RelayEnv env(dir.file("queue.db"));
  env.vars["TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = dir.file("missing.pem");
  env.vars["TLS_KEY"] = dir.file("missing.key");
  Relay r(env.vars);
  auto start = r.WaitForLog("webhook server starting (TLS)");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("cert").as_string(), dir.file("missing.pem"));
  EXPECT_EQ(start->at("key").as_string(), dir.file("missing.key"));
  auto rec = r.WaitForLog("webhook server error");
  ASSERT_TRUE(rec);
  EXPECT_NE(std::string(rec->at("error").as_string()).find("missing.pem"), std::string::npos);
  EXPECT_TRUE(e2e::Eventually([&] { return Do(url(env.adminPort, "/health")).status == 200; }));
  // The port was released again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // This runs after the error record has been seen; a refused connection shows that nothing
  // listens on the webhook port any more.
  sockaddr_in a = testsupport::LoopbackAddr(env.webhookPort);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
}

// The certificate is self-signed, so the same file serves as the relay's certificate and as the
// client's CA file.
TEST(FrameListeners, TlsHandshakeWithGeneratedCertificate) {
  testsupport::TempDir dir;
  auto [cert, key] = testsupport::MakeSelfSignedCert(dir.path());
  RelayEnv env(dir.file("queue.db"));
  env.vars["TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = cert;
  env.vars["TLS_KEY"] = key;
  Relay r(env.vars);
  // curl also matches the URL's host against the names in the certificate, so the host used here
  // matters.
  std::string base = "https://localhost:" + std::to_string(env.webhookPort);
  ASSERT_TRUE(e2e::Eventually([&] { return Do(base + "/health", {.caFile = cert}).status == 200; }));
  auto resp = Do(base + "/health", {.caFile = cert});
  EXPECT_EQ(resp.body, "{\"status\":\"ok\"}\n");
  // Without trusting the certificate the client refuses; the listener survives the failed handshake.
  EXPECT_FALSE(Do(base + "/health").error.empty());
  // A request after the refused one shows that the listener still accepts handshakes.
  EXPECT_EQ(Do(base + "/health", {.caFile = cert}).status, 200);
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(), 0);
}

}  // namespace

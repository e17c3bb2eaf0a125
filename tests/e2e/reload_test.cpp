// SIGHUP against the real binary: the webhook listener reads its certificate and key files again
// for new connections while open ones keep theirs, a broken file leaves the certificate in use,
// and no hang-up ends the process.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "harness.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using namespace std::chrono_literals;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr readCert(const std::string& file) {
  X509* x = nullptr;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  return X509Ptr(x, X509_free);
}

// One blocking TLS connection to 127.0.0.1 that keeps its connection between requests and tells
// which certificate the server showed.
class TlsConn {
 public:
  static std::unique_ptr<TlsConn> Dial(int port) {
    std::unique_ptr<TlsConn> c(new TlsConn());
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::LoopbackAddr(port);
    if (c->fd_ < 0 || ::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    timeval tv{5, 0};  // a server that stops answering fails the test instead of hanging it
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // GET /health on this connection; the status, or 0 when no whole reply came.
  int Health() {
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl_, req.data(), int(req.size())) != int(req.size())) return 0;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos)
      std::from_chars(head.data() + at + 18, head.data() + head.size(), length);
    while (buf_.size() < end + 4 + length)
      if (!fill()) return 0;
    buf_.erase(0, end + 4 + length);
    int status = 0;
    if (head.compare(0, 9, "HTTP/1.1 ") == 0) std::from_chars(head.data() + 9, head.data() + 12, status);
    return status;
  }
  // True when the server's certificate is the one in this PEM file.
  bool Shows(const std::string& certFile) const {
    X509Ptr want = readCert(certFile);
    X509Ptr got(SSL_get1_peer_certificate(ssl_), X509_free);
    return want && got && X509_cmp(want.get(), got.get()) == 0;
  }

 private:
  TlsConn() = default;
  bool fill() {
    char tmp[4096];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

size_t countRecords(e2e::Relay& relay, const std::string& msg) {
  size_t n = 0;
  for (const auto& r : relay.Records())
    if (r.contains("msg") && r.at("msg").is_string() && r.at("msg").as_string() == msg) ++n;
  return n;
}

// Waits until the relay has written the nth record with msg; returns it.
std::optional<boost::json::object> waitForNth(e2e::Relay& relay, const std::string& msg, size_t nth) {
  std::optional<boost::json::object> found;
  e2e::Eventually([&] {
    size_t n = 0;
    for (auto& r : relay.Records())
      if (r.contains("msg") && r.at("msg").is_string() && r.at("msg").as_string() == msg && ++n == nth) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

void install(const testsupport::CertFiles& from, const testsupport::CertFiles& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from.cert, to.cert, fs::copy_options::overwrite_existing);
  fs::copy_file(from.key, to.key, fs::copy_options::overwrite_existing);
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  testsupport::TempDir dir;
};

TEST_F(Reload, HangupRenewsTheCertificateForNewConnectionsOnly) {
  auto first = testsupport::MakeSelfSignedCert(dir.path(), "first");
  auto second = testsupport::MakeSelfSignedCert(dir.path(), "second");
  testsupport::CertFiles live{dir.file("live.pem"), dir.file("live-key.pem")};
  install(first, live);
  e2e::RelayEnv env(dir.file("queue.db"));
  env.vars["TLS_ENABLED"] = "true";
  env.vars["TLS_CERT"] = live.cert;
  env.vars["TLS_KEY"] = live.key;
  env.vars["DRAIN_INTERVAL"] = "1h";  // nothing to forward to; keep the worker quiet
  e2e::Relay relay(env.vars);

  std::unique_ptr<TlsConn> old;
  ASSERT_TRUE(e2e::Eventually([&] { return (old = TlsConn::Dial(env.webhookPort)) != nullptr; }))
      << relay.Stderr();
  ASSERT_EQ(old->Health(), 200);
  EXPECT_TRUE(old->Shows(first.cert));

  install(second, live);
  relay.Signal(SIGHUP);
  auto rec = relay.WaitForLog("tls certificate reloaded");
  ASSERT_TRUE(rec) << relay.Stderr();
  EXPECT_EQ(rec->at("level").as_string(), "INFO");
  EXPECT_EQ(rec->at("cert").as_string(), live.cert);
  EXPECT_EQ(rec->at("key").as_string(), live.key);

  auto fresh = TlsConn::Dial(env.webhookPort);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Shows(second.cert));
  EXPECT_EQ(fresh->Health(), 200);
  // The connection from before goes on, on the same socket and with the certificate it began with.
  EXPECT_EQ(old->Health(), 200);
  EXPECT_TRUE(old->Shows(first.cert));

  // Broken files: an error record each, and the second certificate stays in use.
  const struct {
    const char* name;
    std::function<void()> breakIt;
    std::string error;  // the start of the error text
  } broken[] = {
      {"garbage key", [&] { std::ofstream(live.key, std::ios::trunc) << "garbage\n"; },
       "tls: failed to load private key from " + live.key + ": "},
      {"half-renewed pair",
       [&] {
         std::filesystem::copy_file(first.cert, live.cert, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(second.key, live.key, std::filesystem::copy_options::overwrite_existing);
       },
       "tls: private key does not match public key"},
  };
  size_t failures = 0;
  for (const auto& tc : broken) {
    SCOPED_TRACE(tc.name);
    tc.breakIt();
    relay.Signal(SIGHUP);
    auto err = waitForNth(relay, "tls certificate reload failed", ++failures);
    ASSERT_TRUE(err) << relay.Stderr();
    EXPECT_EQ(err->at("level").as_string(), "ERROR");
    std::string text(err->at("error").as_string());
    EXPECT_EQ(text.substr(0, tc.error.size()), tc.error) << text;
    auto after = TlsConn::Dial(env.webhookPort);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->Shows(second.cert));
    EXPECT_EQ(after->Health(), 200);
    EXPECT_EQ(old->Health(), 200);
  }
  EXPECT_EQ(countRecords(relay, "tls certificate reloaded"), 1u);

  // A burst of hang-ups ends nothing either; the mended files are taken.
  install(first, live);
  for (int i = 0; i < 5; ++i) relay.Signal(SIGHUP);
  ASSERT_TRUE(waitForNth(relay, "tls certificate reloaded", 2)) << relay.Stderr();
  EXPECT_TRUE(alive(relay.Pid()));
  auto last = TlsConn::Dial(env.webhookPort);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Shows(first.cert));
  EXPECT_EQ(old->Health(), 200);
  EXPECT_EQ(countRecords(relay, "received shutdown signal"), 0u);

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
  EXPECT_TRUE(relay.WaitForLog("quillet stopped gracefully", 1s));
}

TEST_F(Reload, HangupWithoutTlsChangesNothing) {
  e2e::RelayEnv env(dir.file("queue.db"));
  env.vars["DRAIN_INTERVAL"] = "1h";
  e2e::Relay relay(env.vars);
  std::string health = "http://127.0.0.1:" + std::to_string(env.webhookPort) + "/health";
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health).status == 200; })) << relay.Stderr();

  relay.Signal(SIGHUP);
  auto rec = relay.WaitForLog("tls certificate reload skipped");
  ASSERT_TRUE(rec) << relay.Stderr();
  EXPECT_EQ(rec->at("level").as_string(), "INFO");
  EXPECT_EQ(rec->at("reason").as_string(), "tls disabled");
  EXPECT_TRUE(alive(relay.Pid()));
  EXPECT_EQ(e2e::Do(health).status, 200);

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0) << relay.Stderr();
}

}  // namespace

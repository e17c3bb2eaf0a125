// TLS session resumption against the real binary: a client that comes back with the session of
// its previous connection skips the full handshake, over TLS 1.2, TLS 1.3 and TLS 1.3 with h2.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "harness.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// One blocking TLS connection to 127.0.0.1, driven by OpenSSL directly so that the test
// decides which session it offers.
class Conn {
 public:
  // Connects and handshakes; offers session when given. Null (with a failure) when it cannot.
  static std::unique_ptr<Conn> Dial(SSL_CTX* ctx, int port, SSL_SESSION* session) {
    std::unique_ptr<Conn> c(new Conn());
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testsupport::LoopbackAddr(port);
    if (c->fd_ < 0 || ::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect failed";
      return nullptr;
    }
    timeval tv{5, 0};  // a server that stops answering fails the test instead of hanging it
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    c->ssl_ = SSL_new(ctx);
    SSL_set_fd(c->ssl_, c->fd_);
    SSL_set_tlsext_host_name(c->ssl_, "localhost");
    if (session && SSL_set_session(c->ssl_, session) != 1) {
      ADD_FAILURE() << "SSL_set_session refused the session";
      return nullptr;
    }
    if (SSL_connect(c->ssl_) != 1) {
      ADD_FAILURE() << "handshake failed";
      return nullptr;
    }
    return c;
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), int(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  // Reads until the buffer holds at least n bytes; false on end of stream, error or time-out.
  bool ReadAtLeast(size_t n) {
    char tmp[4096];
    while (buf_.size() < n) {
      int got = SSL_read(ssl_, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf_.append(tmp, size_t(got));
    }
    return true;
  }
  // Reads one HTTP/1.1 reply framed by Content-Length; its status, or 0 when none came whole.
  int ReadHttpStatus() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!ReadAtLeast(buf_.size() + 1)) return 0;
    std::string head = buf_.substr(0, end);
    size_t length = 0;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      const char* p = head.data() + at + 18;
      std::from_chars(p, head.data() + head.size(), length);
    }
    if (!ReadAtLeast(end + 4 + length) || head.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    int status = 0;
    std::from_chars(head.data() + 9, head.data() + 12, status);
    return status;
  }
  const std::string& Received() const { return buf_; }

  bool Reused() const { return SSL_session_reused(ssl_) == 1; }
  int Version() const { return SSL_version(ssl_); }
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The session to offer next time. Over TLS 1.3 it is only resumable once the server's
  // tickets, sent after the handshake, have been read, so take it after the reply.
  SessionPtr Session() const { return SessionPtr(SSL_get1_session(ssl_), SSL_SESSION_free); }
  // Sends close_notify, as a client that ends the connection cleanly does.
  void Close() { SSL_shutdown(ssl_); }

 private:
  Conn() = default;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

class TlsResume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the relay already closed must not kill us
    dir = new testsupport::TempDir();
    cert = new testsupport::CertFiles(testsupport::MakeSelfSignedCert(dir->path()));
    env = new e2e::RelayEnv(dir->file("queue.db"));
    env->vars["TLS_ENABLED"] = "true";
    env->vars["TLS_CERT"] = cert->cert;
    env->vars["TLS_KEY"] = cert->key;
    env->vars["DRAIN_INTERVAL"] = "1h";  // nothing to forward to; keep the worker quiet
    relay = new e2e::Relay(env->vars);
    std::string health = "https://127.0.0.1:" + std::to_string(env->webhookPort) + "/health";
    ASSERT_TRUE(e2e::Eventually([&] { return e2e::Do(health, {.caFile = cert->cert}).status == 200; }))
        << relay->Stderr();
  }
  static void TearDownTestSuite() {
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0) << relay->Stderr();
    delete relay;
    delete env;
    delete cert;
    delete dir;
  }

  static testsupport::TempDir* dir;
  static testsupport::CertFiles* cert;
  static e2e::RelayEnv* env;
  static e2e::Relay* relay;
};
testsupport::TempDir* TlsResume::dir;
testsupport::CertFiles* TlsResume::cert;
e2e::RelayEnv* TlsResume::env;
e2e::Relay* TlsResume::relay;

// One request and its whole answer: a webhook over HTTP/1.1, or over h2 the client preface
// answered by the server's SETTINGS frame.
void exchange(Conn& c, bool h2) {
  if (h2) {
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    preface += std::string("\0\0\0\4\0\0\0\0\0", 9);  // an empty SETTINGS frame
    ASSERT_TRUE(c.Send(preface));
    ASSERT_TRUE(c.ReadAtLeast(9));
    EXPECT_EQ(c.Received()[3], '\4') << "the server's first frame is not SETTINGS";
    return;
  }
  std::string body = "<soap:Envelope><soap:Body>resume</soap:Body></soap:Envelope>";
  ASSERT_TRUE(
      c.Send("POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(c.ReadHttpStatus(), 202) << c.Received();
}

// A second connection that offers the first one's session resumes it and is served; a
// connection that offers none does the full handshake, so the check can tell them apart.
TEST_F(TlsResume, SecondConnectionResumesSessionOfTheFirst) {
  const struct {
    const char* name;
    int version;
    std::string alpn;  // offered when not empty
    bool tickets = true;
  } cases[] = {
      {"TLS 1.2", TLS1_2_VERSION, ""},
      // Without tickets the server must find the session in its own cache.
      {"TLS 1.2 by session id", TLS1_2_VERSION, "", false},
      {"TLS 1.3", TLS1_3_VERSION, ""},
      {"TLS 1.3 with h2", TLS1_3_VERSION, "h2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx.get(), tc.version);
    SSL_CTX_set_max_proto_version(ctx.get(), tc.version);
    if (!tc.tickets) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    if (!tc.alpn.empty()) {
      std::string wire = char(tc.alpn.size()) + tc.alpn;
      SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                              unsigned(wire.size()));
    }
    const bool h2 = tc.alpn == "h2";

    SessionPtr session(nullptr, SSL_SESSION_free);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first connection" : "second connection");
      auto c = Conn::Dial(ctx.get(), env->webhookPort, session.get());
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Version(), tc.version);
      EXPECT_EQ(c->Reused(), round == 1);
      EXPECT_EQ(c->Alpn(), tc.alpn);
      exchange(*c, h2);
      session = c->Session();
      ASSERT_TRUE(session);
      EXPECT_TRUE(SSL_SESSION_is_resumable(session.get())) << "the server handed out no resumable session";
      c->Close();
    }
  }
}

}  // namespace

// The server's TLS policy where a real client cannot reach it: which suites HTTP/2 may run over,
// and the ALPN choice on a context widened past the policy's own suites, over real handshakes.
#include "net/tls_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Every suite this OpenSSL knows, TLS 1.3 ones included, looked up by name.
class AllCiphers {
 public:
  AllCiphers() : ctx_(SSL_CTX_new(TLS_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_cipher_list(ctx_.get(), "ALL:COMPLEMENTOFALL");
    ssl_.reset(SSL_new(ctx_.get()));
  }
  const SSL_CIPHER* Find(const std::string& name) const {
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl_.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      if (name == SSL_CIPHER_get_name(c)) return c;
    }
    return nullptr;
  }

 private:
  CtxPtr ctx_;
  SslPtr ssl_;
};

TEST(TlsConfig, Http2RunsOnlyOverEphemeralAeadSuites) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", true},
      {"TLS_AES_256_GCM_SHA384", true},
      {"TLS_CHACHA20_POLY1305_SHA256", true},
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-CCM", true},
      {"AES128-GCM-SHA256", false},     // AEAD, but static RSA: no forward secrecy
      {"AES128-SHA", false},            // static RSA, CBC
      {"ECDHE-RSA-AES128-SHA", false},  // ephemeral, but CBC
      {"ECDHE-ECDSA-AES128-SHA256", false},
      {"PSK-AES128-GCM-SHA256", false},  // AEAD with a pre-shared key only
      {"RSA-PSK-AES128-GCM-SHA256", false},
  };
  AllCiphers all;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SSL_CIPHER* c = all.Find(tc.name);
    ASSERT_NE(c, nullptr) << "this OpenSSL does not know the suite";
    EXPECT_EQ(net::detail::CipherAllowsH2(c), tc.allowed);
  }
  EXPECT_FALSE(net::detail::CipherAllowsH2(nullptr));
}

// Drives a client and a server SSL through their handshake over a pair of memory BIOs.
bool handshake(SSL* client, SSL* server) {
  BIO *a = nullptr, *b = nullptr;
  if (BIO_new_bio_pair(&a, 0, &b, 0) != 1) return false;
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false;
  for (int i = 0; i < 100 && !(clientDone && serverDone); ++i) {
    if (!clientDone) {
      int r = SSL_do_handshake(client);
      if (r == 1)
        clientDone = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
        return false;
    }
    if (!serverDone) {
      int r = SSL_do_handshake(server);
      if (r == 1)
        serverDone = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
        return false;
    }
  }
  return clientDone && serverDone;
}

std::string alpnOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The policy's own TLS 1.2 suites all allow HTTP/2, so the check in the ALPN choice shows only
// on a context widened past them (as a host configuration or a later change might).
TEST(TlsConfig, AlpnFallsBackToHttp1OnSuitesHttp2Forbids) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeSelfSignedCert(dir.path());
  auto server = net::detail::NewServerTlsContext(cert.cert, cert.key);
  ASSERT_TRUE(server) << server.error().Message();
  SSL_CTX* sctx = (*server)->native_handle();
  ASSERT_EQ(SSL_CTX_set_cipher_list(sctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA"), 1);

  const struct {
    const char* name;
    int version;
    const char* ciphers;  // TLS 1.2 suites the client offers
    std::string alpn;     // offered, in wire form
    const char* chosen;
  } cases[] = {
      {"TLS 1.2, CBC suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "\x02h2\x08http/1.1", "http/1.1"},
      {"TLS 1.2, CBC suite, h2 only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "\x02h2", ""},
      {"TLS 1.2, AEAD suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "\x02h2\x08http/1.1", "h2"},
      {"TLS 1.3", TLS1_3_VERSION, "ECDHE-ECDSA-AES128-SHA", "\x02h2\x08http/1.1", "h2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CtxPtr cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(cctx.get(), tc.version);
    SSL_CTX_set_max_proto_version(cctx.get(), tc.version);
    ASSERT_EQ(SSL_CTX_set_cipher_list(cctx.get(), tc.ciphers), 1);
    SSL_CTX_set_alpn_protos(cctx.get(), reinterpret_cast<const unsigned char*>(tc.alpn.data()),
                            unsigned(tc.alpn.size()));
    SslPtr c(SSL_new(cctx.get()), SSL_free);
    SslPtr s(SSL_new(sctx), SSL_free);
    ASSERT_TRUE(handshake(c.get(), s.get()));
    EXPECT_EQ(SSL_version(c.get()), tc.version);
    EXPECT_EQ(alpnOf(c.get()), tc.chosen);
    EXPECT_EQ(alpnOf(s.get()), tc.chosen);
  }
}

}  // namespace

// The server's TLS context: the files it is made from and the versions, suites and ALPN choice
// it allows, set here rather than left to the host's OpenSSL configuration.
#include "net/tls_config.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "net/server_h2.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// TLS 1.2 suites: forward secrecy (ECDHE) and an AEAD cipher only, in the order we prefer. These
// are also the TLS 1.2 suites HTTP/2 accepts; static RSA, CBC and SHA-1 suites are left out.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Error texts in lower case, as in "open cert.pem: no such file or directory".
std::string errnoText(int err) {
  std::string m = error_code(err, boost::system::system_category()).message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] += 'a' - 'A';
  return m;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + errnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": " + errnoText(errno));
  return ss.str();
}

std::string sslText(const error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? "unknown error" : m;
}

// The ALPN list without "h2", for connections whose suite HTTP/2 forbids.
std::string withoutH2(std::string_view protos) {
  std::string out;
  for (size_t i = 0; i < protos.size();) {
    size_t len = static_cast<unsigned char>(protos[i]);
    std::string_view entry = protos.substr(i, 1 + len);
    if (entry.substr(1) != "h2") out.append(entry);
    i += 1 + len;
  }
  return out;
}

// Chooses by our order: h2 first where the negotiated suite allows it (and arg, when set, does
// not forbid it), then http/1.1. A client that offers nothing we speak is still served HTTP/1.1
// without ALPN. Over TLS 1.2 OpenSSL asks only once the suite is chosen, so that it can be
// checked here.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  static const std::string all(AlpnProtocols());
  static const std::string http1 = withoutH2(all);
  bool h2 = !arg && (SSL_version(ssl) >= TLS1_3_VERSION || CipherAllowsH2(SSL_get_pending_cipher(ssl)));
  const std::string& protos = h2 ? all : http1;
  // The choice points into protos, which lives as long as the process.
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(protos.data()),
                            unsigned(protos.size()), in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool CipherAllowsH2(const SSL_CIPHER* c) {
  if (!c || !SSL_CIPHER_is_aead(c)) return false;
  int kx = SSL_CIPHER_get_kx_nid(c);
  // TLS 1.3 suites name no key exchange of their own (NID_kx_any): it is always ephemeral.
  // Finite-field DHE, which HTTP/2 would allow too, is never offered here.
  return kx == NID_kx_ecdhe || kx == NID_kx_any;
}

void ApplyServerTlsPolicy(SSL_CTX* ctx, bool http2) {
  // A host configuration may ask for more (a higher minimum, a higher level), never for less.
  int min = SSL_CTX_get_min_proto_version(ctx);
  if (min == 0 || min < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  // Our order wins over the client's, except that a client that puts ChaCha20 first (one
  // without AES instructions) gets it.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  static int http1Only = 1;
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, http2 ? nullptr : &http1Only);
}

base::Result<std::shared_ptr<asio::ssl::context>> NewServerTlsContext(const std::string& certFile,
                                                                      const std::string& keyFile,
                                                                      bool http2) {
  auto cert = readFile(certFile);
  if (!cert) return base::Fail(cert.error());
  auto key = readFile(keyFile);
  if (!key) return base::Fail(key.error());
  // Made here rather than by Asio, which would pin the minimum version to TLS 1.0 over the
  // host's configuration.
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return base::Fail("tls: cannot create a context");
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(native);  // owns native from here
  } catch (const std::exception& e) {
    SSL_CTX_free(native);  // only memory runs out here, before the context took it
    return base::Fail(std::string("tls: ") + e.what());
  }
  // Before the files: the policy's security level decides which keys are strong enough.
  ApplyServerTlsPolicy(native, http2);
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return base::Fail("tls: failed to load certificate chain from " + certFile + ": " + sslText(ec));
  ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec && ERR_GET_LIB(ec.value()) == ERR_LIB_X509 &&
      ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH)
    return base::Fail("tls: private key does not match public key");
  if (ec) return base::Fail("tls: failed to load private key from " + keyFile + ": " + sslText(ec));
  if (SSL_CTX_check_private_key(native) != 1) return base::Fail("tls: private key does not match public key");
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // One TLS 1.3 ticket per full handshake (OpenSSL sends two by default): a client resumes with
  // one ticket, and each costs an encryption and a record on every new connection.
  SSL_CTX_set_num_tickets(native, 1);
  return ctx;
}

}  // namespace net::detail

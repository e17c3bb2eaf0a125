// The TLS settings of a server: the certificate chain and key read from their PEM files, the
// protocol versions and cipher suites it accepts, and HTTP/2 offered by ALPN where it may run.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.h"

namespace net::detail {

// A server context for these files with ApplyServerTlsPolicy applied. Errors name the file
// ("open cert.pem: no such file or directory") or the fault ("tls: private key does not match
// public key").
// http2: offer h2 by ALPN (where the suite allows it); false offers http/1.1 alone.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(const std::string& certFile,
                                                                             const std::string& keyFile,
                                                                             bool http2 = true);

// Sets what a server context accepts, whatever the host's OpenSSL configuration says: TLS 1.2 at
// least; TLS 1.2 suites with ECDHE and an AEAD cipher only, in the server's order; TLS 1.3 as
// OpenSSL offers it; h2, then http/1.1, by ALPN (h2 only on suites HTTP/2 allows).
void ApplyServerTlsPolicy(SSL_CTX* ctx, bool http2 = true);

// Whether HTTP/2 may run over cipher c (RFC 9113, section 9.2.2): a TLS 1.3 suite, or ECDHE
// with an AEAD cipher. False for null.
bool CipherAllowsH2(const SSL_CIPHER* c);

}  // namespace net::detail

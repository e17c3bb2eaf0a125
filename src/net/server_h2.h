// HTTP/2 connections of the server: a TLS connection whose handshake chose "h2" by ALPN is
// handed over here and served with an H2Session on its I/O thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/server_core.h"
#include "net/tls_stream.h"

namespace net::detail {

// The ALPN protocols the server offers, in its order of preference, in wire form.
std::string_view AlpnProtocols();
// True when the finished handshake on ssl chose "h2".
bool NegotiatedH2(SSL* ssl);
// Serves HTTP/2 on a stream whose TLS handshake is done; registers the connection with core
// (and drops it when the server is shutting down).
void StartH2Connection(const std::shared_ptr<HttpServer::Core>& core, TlsStream stream, std::string remote);
// Read blocks that HTTP/2 connections hold now, in a build with the tests (0 in any other).
size_t H2ReadBlocksHeld();

}  // namespace net::detail

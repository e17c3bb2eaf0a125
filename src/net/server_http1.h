// HTTP/1.1 connections of the server: a plain socket, or a TLS stream whose handshake chose
// HTTP/1.1 (or nothing) by ALPN, served on its I/O thread.
#pragma once

#include <memory>
#include <string>

#include "net/inq_socket.h"
#include "net/server_core.h"
#include "net/tls_stream.h"

namespace net::detail {

// Serves HTTP/1.1 on an accepted plain socket, or on a stream whose TLS handshake is done;
// registers the connection with core (and drops it when the server is shutting down).
void StartHttp1Connection(const std::shared_ptr<HttpServer::Core>& core, InqSocket socket,
                          std::string remote);
void StartHttp1Connection(const std::shared_ptr<HttpServer::Core>& core, TlsStream stream,
                          std::string remote);

// Appends the HTTP/1.1 head of resp to out: the status line, the fields of ReplyFields, and
// Connection as closing and the request's version ask. Returns whether a body (resp.Body(), or
// the source's) is to follow.
bool AppendHttp1Head(std::string& out, const BufferedResponse& resp, bool head, unsigned version,
                     bool closing);

}  // namespace net::detail

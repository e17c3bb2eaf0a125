// HTTP server for one listening address, plain HTTP/1.1 or TLS with HTTP/2 and HTTP/1.1 by
// ALPN: read and write time-outs, connections on the shared I/O threads, handlers inline or on a
// small bounded pool, graceful shutdown bounded by a context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http.h"

namespace net {

namespace detail {
class BlockingPool;
}

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces (dual-stack [::], IPv4 peers reported
  // as plain IPv4). Port 0 picks a free port (see Port()).
  std::string addr;
  // Bounds reading one whole request (header and body) and the idle time of a kept-alive
  // connection, counted from when the server starts waiting for the request. <= 0: no limit.
  // HTTP/2: per stream from its opening, and for a connection with no open stream.
  base::Duration readTimeout{0};
  // Bounds writing the reply, counted from the end of the request header. <= 0: no limit.
  // HTTP/2: a reply not sent by then resets its stream, or, when the client does not take it,
  // closes the connection.
  base::Duration writeTimeout{0};
  bool tls = false;
  std::string certFile, keyFile;  // PEM chain and key, read when the listener starts and by ReloadTLS
  // Over TLS, HTTP/2 is offered by ALPN before HTTP/1.1; false offers HTTP/1.1 alone (replies
  // with a streamed body, ResponseWriter::SetBodySource, need HTTP/1.1).
  bool http2 = true;
  // The handler of every request. Give a Router's AsHandler() to let its Inline routes run on
  // the I/O threads; anything else runs on this server's blocking pool.
  Handler handler;
  // The blocking pool: at most this many threads (started when first needed) and this many
  // waiting requests; past that a request is answered 503 "Service Unavailable".
  size_t handlerThreads = 4;
  size_t handlerQueue = 64;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions opts);
  // Closes every connection, cancels the contexts of running requests and waits for their
  // handlers to return, so that nothing the handler refers to is used afterwards.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, then (TLS) reads the certificate chain and key, then serves until Shutdown. Blocks
  // the calling thread. Returns success when serving ended because of Shutdown (also when
  // Shutdown came first), else the error, e.g. "listen tcp :8443: bind: address already in
  // use" or "open cert.pem: no such file or directory"; after a TLS file error the port is
  // released again. onListening, when given, runs once on the calling thread as soon as
  // connections are accepted, so that the caller can tell a listener that came up.
  base::Status ListenAndServe(const std::function<void()>& onListening = {});

  // Stops accepting at once, closes idle connections and lets busy ones finish their current
  // request, then close. Returns success once none remain, or ctx's error ("context deadline
  // exceeded") when ctx ends while a connection is still busy; the requests still running then
  // see their ctx end and finish on their own. Idle connections never cause that error, even
  // when ctx has ended before the call. Safe to call before or while ListenAndServe runs, from
  // any thread.
  base::Status Shutdown(const base::Context& ctx);

  // TLS: reads the certificate chain and key files again and serves the connections accepted
  // from now on with them; connections already open keep the ones they began with. On error
  // (a file error as ListenAndServe reports it, or "tls: the listener is not serving") the
  // certificate in use stays. Reads files: call it where blocking is allowed, never on an I/O
  // thread.
  base::Status ReloadTLS();

  uint16_t Port() const;                                  // bound port, 0 before binding
  bool WaitListening(std::chrono::milliseconds timeout);  // true once listening
  size_t ConnectionCount() const;                         // open connections

  struct Core;  // internal

 private:
  std::unique_ptr<detail::BlockingPool> pool_;  // outlives every connection (see ~HttpServer)
  std::shared_ptr<Core> core_;
};

}  // namespace net

// Internals shared by the server's parts: the state of one server, what a connection offers the
// server, and how a connection starts (its exchanges are in server_exchange.h).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/http.h"
#include "net/http_server.h"
#include "net/router.h"
#include "net/server_exchange.h"
#include "net/server_runtime.h"

namespace net {

namespace detail {

// A socket bound to one io_context of the pool, so its handlers run on that thread only.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// A connection's coroutines, bound to its io_context's own executor (no type-erased executor),
// and the token that has them await an operation's results as a tuple instead of a throw.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::io_context::executor_type>;
inline constexpr auto kNothrow =
    boost::asio::as_tuple(boost::asio::use_awaitable_t<boost::asio::io_context::executor_type>{});

// What the server needs of a live connection. The calls run on the connection's own thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::io_context::executor_type Executor() = 0;
  // Closes the connection if it waits for a request (or is still in its TLS handshake); true
  // then, or when it is closed already. False while it serves a request.
  virtual bool CloseIfIdle() = 0;
  // Ends the context of the request being served: the server gives it up.
  virtual void Abandon() = 0;
  // Closes the connection whatever it does and gives up its request; a running handler still
  // runs to its end.
  virtual void CloseNow() = 0;
  // The connection, while it is alive.
  virtual std::shared_ptr<Connection> Lock() = 0;

  // The server's list of live connections, guarded by the server's mu: links in the connection
  // itself, so that a connection costs the list nothing more.
  Connection* prevLive = nullptr;
  Connection* nextLive = nullptr;
  bool live = false;
};

// Runs a connection's coroutine on its thread; what escapes it is reported on standard error.
void SpawnConnectionTask(boost::asio::io_context::executor_type ex, Task<void> task);

// Starts serving an accepted socket from peer on its own thread (plain or TLS as the server says).
void StartConnection(const std::shared_ptr<HttpServer::Core>& core, Socket socket,
                     const boost::asio::ip::tcp::endpoint& peer);

// "ip:port", "[ipv6]:port"; IPv4-mapped IPv6 peers as plain IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Human texts of I/O errors, close to what operators know from other servers.
std::string DescribeReadError(const boost::system::error_code& ec, bool timedOut);

}  // namespace detail

struct HttpServer::Core {
  explicit Core(ServerOptions o);

  ServerOptions opts;
  const Router* router = nullptr;  // when opts.handler is a Router's AsHandler()
  // The TLS context for the connections accepted from now on: set once the files are read,
  // replaced by ReloadTLS, dropped when serving ends. Guarded by tlsMu, held only to copy or
  // swap the pointer (the accept path takes it); a connection's SSL keeps a reference of its
  // own to the SSL_CTX it began with, so a replaced context lives on while they do.
  std::shared_ptr<boost::asio::ssl::context> tls;
  mutable std::mutex tlsMu;
  // Serialises the reading of the TLS files (at start and by ReloadTLS), so that an older read
  // never replaces a newer one. Taken only on threads that may block.
  std::mutex tlsLoadMu;
  // Runs the handlers that are not inline. Owned by the HttpServer, which outlives every
  // connection that uses it.
  detail::BlockingPool* pool = nullptr;

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> abandoned{false};  // requests are given up: their contexts end at once
  mutable std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends, reports busy, or serving stops
  // Live connections, guarded by mu: a list through the connections themselves.
  detail::Connection* firstLive = nullptr;
  size_t liveCount = 0;
  // Shutdown's view, guarded by mu: connections still to answer whether they are idle, and
  // those that were busy (only these may make Shutdown wait or report the deadline).
  size_t unasked = 0;
  std::unordered_set<detail::Connection*> busy;
  // One acceptor per I/O thread on the same listening socket, each used only on its own
  // thread; guarded by mu (an entry is null once its loop has ended).
  std::vector<detail::Acceptor*> acceptors;
  bool serving = false;    // guarded by mu: ListenAndServe is running
  bool listening = false;  // guarded by mu
  uint16_t port = 0;       // guarded by mu

  // The TLS context for a new connection; null when none is loaded.
  std::shared_ptr<boost::asio::ssl::context> TlsContext() const {
    std::lock_guard lk(tlsMu);
    return tls;
  }
  // Adds a connection unless the server is shutting down.
  bool Register(detail::Connection* c);
  void Unregister(detail::Connection* c);
  // The live connections; call with mu held.
  std::vector<std::shared_ptr<detail::Connection>> liveLocked();
};

}  // namespace net

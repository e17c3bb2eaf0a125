// Listening, accepting, loading and reloading TLS, and the shutdown of one HttpServer;
// connections themselves live in server_http1.cpp.
#include "net/http_server.h"

#include <netdb.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "net/server_core.h"
#include "net/server_runtime.h"
#include "net/tls_config.h"

namespace net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::Acceptor;
using detail::IoPool;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Error texts in lower case, as in "bind: address already in use".
std::string sysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] += 'a' - 'A';
  return m;
}

struct ListenAddr {
  tcp::endpoint ep;
  bool dualStack = false;
};

base::Result<ListenAddr> resolveListen(const std::string& addr) {
  std::string prefix = "listen tcp " + addr + ": ";
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(prefix + "address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Fail(prefix + "address " + addr + ": too many colons in address");
  }
  uint16_t portNum = 0;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    auto v = base::ParseInt(port);
    if (!v || *v > 65535) return base::Fail(prefix + "address " + port + ": invalid port");
    portNum = uint16_t(*v);
  } else {
    servent* se = port.empty() ? nullptr : ::getservbyname(port.c_str(), "tcp");
    if (!se) return base::Fail(prefix + "lookup tcp/" + port + ": unknown port");
    portNum = ntohs(uint16_t(se->s_port));
  }
  if (host.empty()) return ListenAddr{tcp::endpoint(asio::ip::address_v6::any(), portNum), true};
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return ListenAddr{tcp::endpoint(ip, portNum), false};
  asio::io_context tmp;
  tcp::resolver resolver(tmp);
  auto results = resolver.resolve(host, std::to_string(portNum), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return base::Fail(prefix + "lookup " + host + ": no such host");
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) return ListenAddr{r.endpoint(), false};
  return ListenAddr{results.begin()->endpoint(), false};
}

// Accept failures that pass: the process or system is out of descriptors or memory for the
// moment, or the client gave up before we took the connection.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == EPROTO || ec.value() == EPERM;
}

// Closes every acceptor on its own thread; their accept loops then end. Called with c->mu held.
void closeAcceptors(const std::shared_ptr<HttpServer::Core>& c) {
  for (size_t i = 0; i < c->acceptors.size(); ++i) {
    if (!c->acceptors[i]) continue;
    asio::post(c->acceptors[i]->get_executor(), [c, i] {
      std::lock_guard lk(c->mu);
      if (i < c->acceptors.size() && c->acceptors[i]) {
        error_code ec;
        c->acceptors[i]->close(ec);
      }
    });
  }
}

// Accepts connections onto the acceptor's own I/O thread, which then serves them: a new
// connection never waits for another thread to wake up.
asio::awaitable<base::Status> acceptLoop(std::shared_ptr<HttpServer::Core> c, size_t index,
                                         std::string where) {
  Acceptor& acc = *c->acceptors[index];
  std::chrono::milliseconds backoff{0};
  base::Status result;
  tcp::endpoint peer;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(peer, nothrow);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      detail::StartConnection(c, std::move(sock), peer);
      continue;
    }
    if (c->shuttingDown.load()) break;
    if (temporaryAcceptError(ec)) {
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      base::WriteStderrLine("http: Accept error: accept tcp " + where + ": " + sysText(ec) +
                            "; retrying in " + base::FormatDuration(backoff));
      asio::steady_timer t(acc.get_executor(), backoff);
      co_await t.async_wait(nothrow);
      continue;
    }
    result = base::Fail("accept tcp " + where + ": " + sysText(ec));
    break;
  }
  std::lock_guard lk(c->mu);
  c->acceptors[index] = nullptr;
  error_code ig;
  acc.close(ig);
  if (!result) closeAcceptors(c);  // the listener is broken: the other loops end too
  co_return result;
}

// The listening socket for la, on the first I/O thread: opened (IPv4 alone when the host has no
// IPv6 for a dual-stack address), bound and listening, with the options accepted sockets inherit.
base::Result<std::unique_ptr<Acceptor>> listenOn(const std::string& addr, ListenAddr& la, IoPool& io) {
  auto acc = std::make_unique<Acceptor>(io.At(0).get_executor());
  error_code ec;
  acc->open(la.ep.protocol(), ec);
  if (ec && la.dualStack) {
    // No IPv6 on this host: all IPv4 interfaces.
    la.ep = tcp::endpoint(asio::ip::address_v4::any(), la.ep.port());
    la.dualStack = false;
    acc->open(la.ep.protocol(), ec);
  }
  if (ec) return base::Fail("listen tcp " + addr + ": socket: " + sysText(ec));
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (la.dualStack) acc->set_option(asio::ip::v6_only(false), ec);
  acc->bind(la.ep, ec);
  if (ec) return base::Fail("listen tcp " + addr + ": bind: " + sysText(ec));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp " + addr + ": listen: " + sysText(ec));
  // Set once here rather than on every connection: accepted sockets inherit both.
  acc->set_option(tcp::no_delay(true), ec);
  acc->set_option(asio::socket_base::keep_alive(true), ec);
  return acc;
}

// The other I/O threads accept on duplicates of the same socket (one listening queue, one
// port); without a duplicate, fewer threads accept and the rest is unchanged.
void addDuplicates(std::vector<std::unique_ptr<Acceptor>>& accs, IoPool& io, const tcp::endpoint& ep) {
  for (size_t i = 1; i < io.Size(); ++i) {
    int fd = ::dup(accs[0]->native_handle());
    if (fd < 0) break;
    auto extra = std::make_unique<Acceptor>(io.At(i).get_executor());
    error_code ec;
    extra->assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    accs.push_back(std::move(extra));
  }
}

// Runs an accept loop on each of accs (c->acceptors) and waits until every one has ended, as
// each does when its acceptor closes; the first error is the server's.
base::Status acceptUntilClosed(const std::shared_ptr<HttpServer::Core>& c,
                               const std::vector<std::unique_ptr<Acceptor>>& accs, const std::string& where) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    base::Status result;
  } wait;
  wait.running = accs.size();
  for (size_t i = 0; i < accs.size(); ++i) {
    asio::co_spawn(accs[i]->get_executor(), acceptLoop(c, i, where),
                   [&wait](std::exception_ptr e, base::Status s) {
                     if (e) s = base::Fail("http: accept loop failed");
                     std::lock_guard lk(wait.mu);
                     if (!s && wait.result) wait.result = std::move(s);
                     if (--wait.running == 0) wait.cv.notify_all();
                   });
  }
  {
    std::unique_lock lk(wait.mu);
    wait.cv.wait(lk, [&] { return wait.running == 0; });
  }
  std::lock_guard lk(c->mu);
  for (auto& a : c->acceptors) a = nullptr;  // even a loop that threw leaves none behind
  return std::move(wait.result);
}

base::Status serve(const std::shared_ptr<HttpServer::Core>& c, const std::function<void()>& onListening) {
  const std::string& addr = c->opts.addr;
  auto la = resolveListen(addr);
  if (!la) return base::Fail(la.error());
  IoPool& io = IoPool::Shared();
  auto first = listenOn(addr, *la, io);
  if (!first) return base::Fail(first.error());
  std::vector<std::unique_ptr<Acceptor>> accs;
  accs.push_back(std::move(*first));
  if (c->opts.tls) {
    std::lock_guard load(c->tlsLoadMu);
    auto t = detail::NewServerTlsContext(c->opts.certFile, c->opts.keyFile, c->opts.http2);
    if (!t) return base::Fail(t.error());  // the acceptor closes here, releasing the port
    std::lock_guard lk(c->tlsMu);
    c->tls = std::move(*t);
  }
  addDuplicates(accs, io, la->ep);
  error_code ec;
  auto local = accs[0]->local_endpoint(ec);
  std::string where = detail::FormatEndpoint(local);
  if (la->dualStack) where = "[::]:" + std::to_string(local.port());
  {
    std::lock_guard lk(c->mu);
    if (c->shuttingDown.load()) return base::Ok();
    c->acceptors.clear();
    for (auto& a : accs) c->acceptors.push_back(a.get());
    c->port = local.port();
    c->listening = true;
  }
  c->cv.notify_all();
  if (onListening) onListening();
  return acceptUntilClosed(c, accs, where);
}

// Marks the server as shutting down, closes the acceptors and returns the connections still open.
std::vector<std::shared_ptr<detail::Connection>> stopAccepting(const std::shared_ptr<HttpServer::Core>& c) {
  std::lock_guard lk(c->mu);
  c->shuttingDown = true;
  closeAcceptors(c);
  return c->liveLocked();
}

}  // namespace

HttpServer::Core::Core(ServerOptions o) : opts(std::move(o)) {
  if (const auto* rh = opts.handler.target<RouterHandler>()) router = rh->router;
}

bool HttpServer::Core::Register(detail::Connection* conn) {
  std::lock_guard lk(mu);
  if (shuttingDown.load()) return false;
  conn->live = true;
  conn->prevLive = nullptr;
  conn->nextLive = firstLive;
  if (firstLive) firstLive->prevLive = conn;
  firstLive = conn;
  ++liveCount;
  return true;
}

void HttpServer::Core::Unregister(detail::Connection* conn) {
  {
    std::lock_guard lk(mu);
    if (conn->live) {
      conn->live = false;
      if (conn->prevLive) conn->prevLive->nextLive = conn->nextLive;
      if (conn->nextLive) conn->nextLive->prevLive = conn->prevLive;
      if (firstLive == conn) firstLive = conn->nextLive;
      conn->prevLive = conn->nextLive = nullptr;
      --liveCount;
    }
    busy.erase(conn);
  }
  cv.notify_all();
}

std::vector<std::shared_ptr<detail::Connection>> HttpServer::Core::liveLocked() {
  std::vector<std::shared_ptr<detail::Connection>> out;
  out.reserve(liveCount);
  for (auto* c = firstLive; c; c = c->nextLive)
    if (auto s = c->Lock()) out.push_back(std::move(s));
  return out;
}

HttpServer::HttpServer(ServerOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {
  pool_ = std::make_unique<detail::BlockingPool>(core_->opts.handlerThreads, core_->opts.handlerQueue);
  core_->pool = pool_.get();
}

HttpServer::~HttpServer() {
  auto c = core_;
  auto live = stopAccepting(c);
  c->abandoned = true;
  for (auto& s : live) asio::post(s->Executor(), [s] { s->CloseNow(); });
  live.clear();
  {
    // A connection unregisters only after its handler has returned, so once none is left the
    // pool has nothing more to run and may go.
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] { return c->liveCount == 0 && !c->serving; });
  }
  pool_.reset();
}

base::Status HttpServer::ListenAndServe(const std::function<void()>& onListening) {
  auto c = core_;
  {
    std::lock_guard lk(c->mu);
    if (c->shuttingDown.load()) return base::Ok();
    if (c->serving) return base::Fail("http: server already serving");
    c->serving = true;
  }
  base::Status st = serve(c, onListening);
  {
    // Nothing accepts any more: a reload would have no connection to serve.
    std::lock_guard lk(c->tlsMu);
    c->tls.reset();
  }
  {
    std::lock_guard lk(c->mu);
    c->serving = false;
    c->listening = false;
  }
  c->cv.notify_all();
  return st;
}

base::Status HttpServer::Shutdown(const base::Context& ctx) {
  auto c = core_;
  auto live = stopAccepting(c);
  {
    std::lock_guard lk(c->mu);
    c->unasked += live.size();
  }
  // Each connection closes itself if idle and says whether it was busy. The answers come from
  // the I/O threads, which never block, so they come soon even when ctx has ended already.
  for (auto& s : live) {
    asio::post(s->Executor(), [c, s] {
      bool idle = s->CloseIfIdle();
      {
        std::lock_guard lk(c->mu);
        if (!idle && s->live) c->busy.insert(s.get());
        --c->unasked;
      }
      c->cv.notify_all();
    });
  }
  live.clear();
  std::vector<std::shared_ptr<detail::Connection>> busy;
  {
    base::OnDoneGuard wake(ctx, [c] {
      std::lock_guard lk(c->mu);
      c->cv.notify_all();
    });
    // Closed idle connections end at once; only busy ones are waited for up to ctx's end.
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] {
      return c->liveCount == 0 || (ctx.Done() && c->unasked == 0 && c->liveCount == c->busy.size());
    });
    if (c->liveCount == 0) return base::Ok();
    for (auto* p : c->busy)
      if (auto s = p->Lock()) busy.push_back(std::move(s));
  }
  // Busy connections remain: their requests are given up and finish on their own.
  c->abandoned = true;
  for (auto& s : busy) asio::post(s->Executor(), [s] { s->Abandon(); });
  auto err = ctx.Err();
  return base::Fail(err ? *err : base::Context::DeadlineError());
}

base::Status HttpServer::ReloadTLS() {
  auto c = core_;
  if (!c->opts.tls) return base::Fail("tls: the listener does not use TLS");
  std::lock_guard load(c->tlsLoadMu);
  if (!c->TlsContext()) return base::Fail("tls: the listener is not serving");
  auto t = detail::NewServerTlsContext(c->opts.certFile, c->opts.keyFile, c->opts.http2);
  if (!t) return base::Fail(t.error());
  std::shared_ptr<asio::ssl::context> old;
  {
    std::lock_guard lk(c->tlsMu);
    if (!c->tls) return base::Fail("tls: the listener is not serving");  // it ended meanwhile
    old = std::exchange(c->tls, std::move(*t));
  }
  return base::Ok();  // the old context goes here, or with the last connection that uses it
}

uint16_t HttpServer::Port() const {
  std::lock_guard lk(core_->mu);
  return core_->port;
}

bool HttpServer::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->listening; });
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard lk(core_->mu);
  return core_->liveCount;
}

}  // namespace net

// The step between accepting a connection and serving it: a plain connection goes to HTTP/1.1
// at once; a TLS one does its handshake here, and the protocol ALPN chose decides who serves it.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "net/io_deadline.h"
#include "net/server_core.h"
#include "net/server_h2.h"
#include "net/server_http1.h"
#include "net/tls_stream.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;

// How long the answer to a plain HTTP client on the TLS port may take to go out.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// A TLS connection in its handshake. It is one of the server's connections meanwhile, so that a
// shutdown closes it; once the handshake is done it hands the stream on and leaves.
class TlsHandshake final : public Connection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<HttpServer::Core> core, TlsStream stream, std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        deadline_(this, stream_.next_layer().get_executor()) {}

  asio::io_context::executor_type Executor() override { return stream_.next_layer().get_executor(); }
  // A handshake is never a request in progress.
  bool CloseIfIdle() override {
    closedByServer_ = true;
    closeSocket();
    return true;
  }
  void Abandon() override {}
  void CloseNow() override { CloseIfIdle(); }
  std::shared_ptr<Connection> Lock() override { return weak_from_this().lock(); }

  static void Start(std::shared_ptr<TlsHandshake> h) {
    auto exec = h->Executor();
    SpawnConnectionTask(exec, h->run(std::move(h)));
  }

 private:
  friend class IoDeadline<TlsHandshake>;
  bool Closed() const { return closed_; }
  void TimedOut(bool) { closeSocket(); }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

  // The handshake, then the hand-over: "h2" chosen by ALPN goes to HTTP/2, anything else
  // (http/1.1, or no ALPN at all) to HTTP/1.1.
  Task<void> run([[maybe_unused]] std::shared_ptr<TlsHandshake> self) {
    try {
      if (co_await handshake()) {
        deadline_.Stop();
        closed_ = true;  // the stream is the next connection's from here
        if (NegotiatedH2(stream_.native_handle())) {
          StartH2Connection(core_, std::move(stream_), remote_);
        } else {
          StartHttp1Connection(core_, std::move(stream_), remote_);
        }
      }
    } catch (const std::exception& e) {
      base::WriteStderrLine("http: connection from " + remote_ + " failed: " + e.what());
    }
    closeSocket();
    deadline_.Stop();
    core_->Unregister(this);
  }

  // Bounded by the shorter of the two time-outs that are set. A plain HTTP client is told in
  // plain HTTP that it came to the wrong port; other failures are reported unless the server
  // closed the connection itself.
  Task<bool> handshake() {
    base::Duration limit{0};
    for (base::Duration d : {core_->opts.readTimeout, core_->opts.writeTimeout})
      if (d.count() > 0 && (limit.count() == 0 || d < limit)) limit = d;
    deadline_.Begin(DeadlineIn(limit), true);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kNothrow);
    deadline_.End();
    if (!ec) co_return true;
    if (closedByServer_) co_return false;
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST) {
      static constexpr std::string_view kReply =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      deadline_.Begin(IoClock::now() + kLingerTime, true);
      co_await asio::async_write(stream_.next_layer(), asio::buffer(kReply), kNothrow);
      deadline_.End();
      co_return false;
    }
    base::WriteStderrLine("http: TLS handshake error from " + remote_ + ": " +
                          DescribeReadError(ec, deadline_.Expired()));
    co_return false;
  }

  std::shared_ptr<HttpServer::Core> core_;
  TlsStream stream_;
  std::string remote_;
  IoDeadline<TlsHandshake> deadline_;
  bool closed_ = false;
  bool closedByServer_ = false;  // a shutdown closed it: its failure is no news
};

}  // namespace

void SpawnConnectionTask(boost::asio::io_context::executor_type ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::WriteStderrLine(std::string("http: connection error: ") + x.what());
    } catch (...) {
    }
  });
}

// TCP_NODELAY and SO_KEEPALIVE come from the listening socket, which accepted sockets inherit.
void StartConnection(const std::shared_ptr<HttpServer::Core>& core, Socket socket,
                     const boost::asio::ip::tcp::endpoint& peer) {
  if (!core->opts.tls) {
    StartHttp1Connection(core, InqSocket(std::move(socket)), FormatEndpoint(peer));
    return;
  }
  // The stream's SSL takes its own reference to the context; ours goes at the end of this call.
  auto tls = core->TlsContext();
  if (!tls) return;  // serving has ended
  auto h = std::make_shared<TlsHandshake>(core, TlsStream(std::move(socket), *tls), FormatEndpoint(peer));
  if (!core->Register(h.get())) return;
  TlsHandshake::Start(std::move(h));
}

}  // namespace net::detail

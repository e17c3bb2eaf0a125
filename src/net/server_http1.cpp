// One HTTP/1.1 connection, plain or over TLS: a coroutine on its I/O thread reads each request
// header, checks it, hands the request to its handler (inline or on the blocking pool), reads
// the body when the handler asks for it, and writes the buffered reply.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <future>

#include "base/log.h"
#include "net/server_core.h"
#include "net/server_runtime.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<Socket>;

// Coroutines bound to the connection's own io_context executor (no type-erased executor).
using Executor = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr Clock::time_point kNever = Clock::time_point::max();

// Request line and header fields together; larger headers get 431.
constexpr uint32_t kMaxHeaderBytes = (1 << 20) + 4096;
// Unread body a connection may discard after the handler so that it can be kept alive.
constexpr size_t kMaxDrainBytes = 256 << 10;
// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer that data with a reset that destroys the reply before the client read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kBodyChunk = 64 << 10;
constexpr size_t kReadChunk = 4096;
// Reply bodies up to this size are copied behind the head and sent in one write.
constexpr size_t kCopyBodyMax = 16 << 10;

Clock::time_point after(base::Duration d) {
  return d.count() > 0 ? Clock::now() + d : kNever;
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client closed or reset the connection: nothing to answer.
bool isDisconnect(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class Http1Conn final : public Connection, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Conn(std::shared_ptr<HttpServer::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        timer_(lowest().get_executor()),
        body_(this),
        handlerEvent_(lowest().get_executor(), kNever) {}

  asio::io_context::executor_type Executor() override { return lowest().get_executor(); }

  void CloseIfIdle() override {
    if (phase_ == Phase::Idle || phase_ == Phase::Handshake) {
      closedByServer_ = true;
      closeSocket();
    }
  }

  void CloseNow() override {
    closedByServer_ = true;
    closeSocket();
  }

  // self keeps the connection alive for as long as the coroutine runs.
  Task<void> Run([[maybe_unused]] std::shared_ptr<Http1Conn> self) {
    try {
      bool ok = true;
      if constexpr (kTls) ok = co_await handshake();
      if (ok) co_await serve();
    } catch (const std::exception& e) {
      // Out of memory or the like: this connection ends, the server goes on.
      base::WriteStderrLine("http: connection from " + remote_ + " failed: " + e.what());
    }
    closeSocket();
    ++timerGen_;
    timer_.cancel();
    core_->Unregister(this);
  }

 private:
  enum class Phase { Handshake, Idle, Active };

  Socket& lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // ---- I/O deadlines ----
  // One timer per connection, re-armed only when a deadline comes earlier than the one it is
  // set for; a timer that fires early re-arms itself for the deadline then in force. Requests
  // on a busy keep-alive connection thus move deadlines without touching the timer.
  void beginIo(Clock::time_point deadline, bool writing = false) {
    ioDeadline_ = deadline;
    ioPending_ = true;
    ioWriting_ = writing;
    if (deadline == kNever || (timerArmed_ && deadline >= timerAt_)) return;
    if (deadline <= Clock::now()) {
      expire();
      return;
    }
    arm(deadline);
  }
  void endIo() { ioPending_ = false; }

  void arm(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = this->shared_from_this(), gen = ++timerGen_](error_code ec) {
      if (gen != self->timerGen_) return;
      self->timerArmed_ = false;
      if (ec || self->closed_ || !self->ioPending_ || self->ioDeadline_ == kNever) return;
      if (Clock::now() >= self->ioDeadline_) {
        self->expire();
      } else {
        self->arm(self->ioDeadline_);
      }
    });
  }

  // A late write ends the connection. A late read only ends reading (the pending read sees end
  // of stream), so that a handler can still answer a request whose body did not arrive in time.
  void expire() {
    timedOut_ = true;
    if (ioWriting_) {
      closeSocket();
    } else {
      error_code ec;
      lowest().shutdown(tcp::socket::shutdown_receive, ec);
    }
  }

  // ---- TLS ----
  Task<bool> handshake() {
    phase_ = Phase::Handshake;
    // Bounded by the shorter of the two time-outs that are set.
    base::Duration limit{0};
    for (base::Duration d : {core_->opts.readTimeout, core_->opts.writeTimeout})
      if (d.count() > 0 && (limit.count() == 0 || d < limit)) limit = d;
    beginIo(after(limit), true);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, nothrow);
    endIo();
    if (!ec) co_return true;
    if (closedByServer_) co_return false;
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST) {
      // A plain HTTP client on the TLS port: tell it so in plain HTTP.
      static constexpr std::string_view kReply =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      beginIo(Clock::now() + kLingerTime, true);
      co_await asio::async_write(lowest(), asio::buffer(kReply), nothrow);
      endIo();
      co_return false;
    }
    base::WriteStderrLine("http: TLS handshake error from " + remote_ + ": " +
                          DescribeReadError(ec, timedOut_));
    co_return false;
  }

  // ---- the request loop ----
  Task<void> serve() {
    for (;;) {
      Clock::time_point readDeadline = after(core_->opts.readTimeout);
      if (buf_.size() == 0) {
        // Idle until the first byte of the next request: shutdown may close us here.
        if (core_->shuttingDown.load()) co_return;
        phase_ = Phase::Idle;
        if (buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
        beginIo(readDeadline);
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kReadChunk), nothrow);
        endIo();
        if (ec) co_return;
        buf_.commit(n);
      }
      phase_ = Phase::Active;
      readDeadline_ = readDeadline;

      parser_.emplace();
      parser_->header_limit(kMaxHeaderBytes);
      parser_->body_limit(boost::none);
      error_code ec = co_await readHeader();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await replyAndClose(431, "431 Request Header Fields Too Large");
        } else if (!timedOut_ && !closed_ && !isDisconnect(ec)) {
          co_await replyAndClose(400, "400 Bad Request");
        }
        co_return;
      }
      writeDeadline_ = after(core_->opts.writeTimeout);
      if (!co_await handleRequest()) co_return;
    }
  }

  // Serves the request whose header was read. Returns whether the connection stays open.
  Task<bool> handleRequest() {
    auto& msg = parser_->get();
    unsigned version = msg.version();
    expectContinue_ = sentContinue_ = bodyFailed_ = false;

    if (auto bad = checkHeader(msg)) {
      co_await replyAndClose(400, "400 Bad Request: " + *bad);
      co_return false;
    }
    req_.method = std::string(msg.method_string());
    if (auto st = ParseTarget(req_, req_.method, msg.target()); !st) {
      co_await replyAndClose(400, "400 Bad Request: " + st.error().Message());
      co_return false;
    }
    std::string_view expect = msg[http::field::expect];
    if (!expect.empty()) {
      if (!iequals(trim(expect), "100-continue")) {
        co_await replyAndClose(417, "");
        co_return false;
      }
      expectContinue_ = version >= 11 && !parser_->is_done();
    }
    for (const auto& f : msg) req_.headers.Add(f.name_string(), f.value());
    req_.contentLength = parser_->chunked() ? -1 : int64_t(parser_->content_length().value_or(0));
    req_.remoteAddr = remote_;
    req_.tls = kTls;
    if (!haveCtx_) {
      connCtx_ = base::Context::WithCancel(core_->baseCtx);
      haveCtx_ = true;
    }
    req_.ctx = connCtx_;
    req_.body = &body_;

    bool serverWide = req_.method == "OPTIONS" && req_.path == "*";
    Dispatch d = serverWide ? Dispatch{} : Resolve(*core_, req_);
    std::optional<std::string> failure;
    if (serverWide) {
      // A question about the server as a whole, not about any resource: answered here.
      resp_.WriteHeader(200);
    } else {
      // Also for inline handlers, which may take a body that came with the header.
      prefetchBody();
      deferred_ = resumed_ = handlerReturned_ = false;
      deferFailure_.reset();
      resp_.deferrer = [this] { return defer(); };
      if (d.isInline) {
        failure = RunHandler(*core_, d, resp_, req_);
        handlerReturned_ = true;
      }
      // A handler still at work learns from its request's context when the client goes away.
      if (!d.isInline || (deferred_ && !resumed_)) {
        handlerRunning_ = true;
        if (parser_->is_done()) startWatch();
      }
      if (!d.isInline) {
        auto self = this->shared_from_this();
        BlockingPool::Shared().Submit([self, d = &d, failure = &failure] {
          *failure = RunHandler(*self->core_, *d, self->resp_, self->req_);
          asio::post(self->Executor(), [self] {
            self->handlerReturned_ = true;
            self->handlerEvent_.cancel();
          });
        });
      }
      while (!(handlerReturned_ && (failure || !deferred_ || resumed_)))
        co_await handlerEvent_.async_wait(nothrow);
      if (!failure && deferFailure_) failure = std::move(deferFailure_);
      handlerRunning_ = false;
      stopWatch();
    }
    if (failure) {
      base::WriteStderrLine("http: panic serving " + remote_ + ": " + *failure);
      co_return false;
    }

    bool keep = parser_->keep_alive() && !core_->shuttingDown.load() && !bodyFailed_ && !resp_.WantsClose() &&
                !connCtx_.Done() && !closed_;
    if (keep && !parser_->is_done()) {
      // The handler left (part of) the body unread. Without 100 Continue the client may not
      // send it at all; otherwise a small rest is cheaper to skip than a new connection.
      keep = !(expectContinue_ && !sentContinue_) && co_await drainBody();
    }
    out_.clear();
    bool withBody = AppendHttp1Head(out_, resp_, req_.method == "HEAD", version, !keep);
    beginIo(writeDeadline_, true);
    error_code ec;
    if (withBody && (kTls || resp_.Body().size() <= kCopyBodyMax)) {
      // One buffer: a TLS stream writes only the first buffer of a sequence per record.
      out_ += resp_.Body();
      withBody = false;
    }
    if (withBody) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(resp_.Body())};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, bufs, nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(out_), nothrow);
    }
    endIo();
    bool bodyUnread = !parser_->is_done() && !(expectContinue_ && !sentContinue_);
    req_ = Request{};
    resp_ = BufferedResponse{};
    if (ec) co_return false;
    if (!keep) {
      co_await closeGracefully(bodyUnread || bodyFailed_);
      co_return false;
    }
    co_return true;
  }

  // The Resume of a handler that answers later. Runs on the handler's thread, which is the
  // connection's own or (a pool handler) one that the connection does not touch until the
  // handler has returned.
  Resume defer() {
    deferred_ = true;
    return [self = this->shared_from_this()](std::move_only_function<void()> finish) {
      asio::post(self->Executor(), [self, finish = std::move(finish)]() mutable {
        try {
          finish();
        } catch (const std::exception& e) {
          self->deferFailure_ = std::string(e.what());
        } catch (...) {
          self->deferFailure_ = std::string("unknown exception");
        }
        self->resumed_ = true;
        self->handlerEvent_.cancel();
      });
    };
  }

  // Parses the request header from what is buffered, reading more only when it is incomplete
  // (a whole header usually arrives in the first read).
  Task<error_code> readHeader() {
    for (;;) {
      error_code ec;
      if (buf_.size() > 0) {
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && parser_->is_header_done()) co_return ec;
        if (ec && ec != http::error::need_more) co_return ec;
      }
      beginIo(readDeadline_);
      auto [rec, n] = co_await stream_.async_read_some(buf_.prepare(kReadChunk), nothrow);
      endIo();
      if (rec == asio::error::eof)
        co_return parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
      if (rec) co_return rec;
      buf_.commit(n);
    }
  }

  // What the parser lets through but a server must refuse before any handler sees the request.
  template <class Msg>
  std::optional<std::string> checkHeader(const Msg& msg) {
    size_t hosts = msg.count(http::field::host);
    if (msg.version() >= 11 && hosts == 0) return "missing required Host header";
    if (hosts > 1) return "too many Host headers";
    size_t te = msg.count(http::field::transfer_encoding);
    if (te > 0) {
      if (te > 1 || msg.version() < 11 || msg.count(http::field::content_length) > 0 ||
          !iequals(trim(msg[http::field::transfer_encoding]), "chunked"))
        return "unsupported transfer encoding";
    }
    return std::nullopt;
  }

  // Answers a request that is not served and closes the connection.
  Task<void> replyAndClose(int status, std::string text) {
    BufferedResponse r;
    r.Header().Set("Content-Type", "text/plain; charset=utf-8");
    r.WriteHeader(status);
    r.Write(text);
    out_.clear();
    AppendHttp1Head(out_, r, false, 11, true);
    out_ += text;
    beginIo(after(core_->opts.writeTimeout), true);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), nothrow);
    endIo();
    if (!ec) co_await closeGracefully(true);
  }

  // Ends the connection after a reply: TLS close_notify, then (when the client may still be
  // sending) a half-close and a bounded wait for its end of stream.
  Task<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    if constexpr (kTls) {
      // Send close_notify without waiting for the client's.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      beginIo(Clock::now() + kLingerTime, true);
      co_await stream_.async_shutdown(nothrow);
      endIo();
    }
    if (!linger || closed_) co_return;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    beginIo(Clock::now() + kLingerTime);
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch), nothrow);
      if (rec) break;
    }
    endIo();
  }

  // ---- the body ----
  class Body final : public BodyReader {
   public:
    explicit Body(Http1Conn* c) : conn_(c) {}
    base::Result<std::string> ReadAll(size_t limit) override {
      if (IoPool::OnIoThread()) return base::Fail("http: request body read from an inline handler");
      if (auto r = conn_->readPrefetched(limit)) return std::move(*r);
      std::promise<base::Result<std::string>> p;
      auto f = p.get_future();
      asio::co_spawn(conn_->Executor(), conn_->readBody(limit),
                     [&p](std::exception_ptr e, base::Result<std::string> r) {
                       if (e) {
                         p.set_value(base::Fail("http: internal error reading body"));
                       } else {
                         p.set_value(std::move(r));
                       }
                     });
      return f.get();
    }
    std::optional<base::Result<std::string>> TryReadAll(size_t limit) override {
      return conn_->readPrefetched(limit);
    }

   private:
    Http1Conn* conn_;
  };

  base::Result<std::string> bodyError(const error_code& ec) {
    bodyFailed_ = true;
    bodyError_ = DescribeReadError(ec, timedOut_);
    return base::Fail(bodyError_);
  }

  // Decodes the body bytes that arrived with the header, so that a handler reading a small body
  // needs no trip to the I/O thread. Takes only what is buffered; reads nothing.
  void prefetchBody() {
    prefetched_.clear();
    if (parser_->is_done() || expectContinue_ || buf_.size() == 0) return;
    size_t room = buf_.size();  // a decoded body is never longer than its encoding
    prefetched_.resize(room);
    auto& b = parser_->get().body();
    b.data = prefetched_.data();
    b.size = room;
    b.more = true;
    error_code ec;
    while (buf_.size() > 0 && !parser_->is_done() && b.size > 0) {
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    prefetched_.resize(room - b.size);
    if (ec) bodyError(ec);
  }

  // On the handler's thread: the read when what was prefetched suffices, else nothing. Safe
  // because the I/O thread leaves the body alone while the handler runs, unless asked to read.
  std::optional<base::Result<std::string>> readPrefetched(size_t limit) {
    if (bodyFailed_) return base::Result<std::string>(base::Fail(bodyError_));
    if (!parser_->is_done() && prefetched_.size() < limit) return std::nullopt;
    std::string out = std::move(prefetched_);
    prefetched_.clear();
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  Task<base::Result<std::string>> readBody(size_t limit) {
    if (bodyFailed_) co_return base::Fail(bodyError_);
    std::string out = std::move(prefetched_);
    prefetched_.clear();
    if (out.size() >= limit || parser_->is_done()) {
      if (out.size() > limit) out.resize(limit);
      co_return out;
    }
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beginIo(writeDeadline_, true);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), nothrow);
      endIo();
      if (ec) co_return bodyError(ec);
    }
    if (auto cl = parser_->content_length())
      out.reserve(size_t(std::min<uint64_t>(*cl, limit)));
    else
      out.reserve(std::min(limit, kBodyChunk));
    while (out.size() < limit && !parser_->is_done()) {
      size_t want = std::min(limit - out.size(), kBodyChunk);
      size_t old = out.size();
      out.resize(old + want);
      auto& b = parser_->get().body();
      b.data = out.data() + old;
      b.size = want;
      b.more = true;
      beginIo(readDeadline_);
      auto [ec, n] = co_await http::async_read_some(stream_, buf_, *parser_, nothrow);
      endIo();
      out.resize(old + (want - b.size));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return bodyError(ec);
    }
    if (parser_->is_done() && handlerRunning_) startWatch();
    co_return out;
  }

  // Reads and discards up to kMaxDrainBytes of an unread body; true when it all came.
  Task<bool> drainBody() {
    if (bodyFailed_) co_return false;
    size_t total = 0;
    char scratch[8192];
    while (!parser_->is_done()) {
      if (total >= kMaxDrainBytes) co_return false;
      auto& b = parser_->get().body();
      b.data = scratch;
      b.size = sizeof scratch;
      b.more = true;
      beginIo(readDeadline_);
      auto [ec, n] = co_await http::async_read_some(stream_, buf_, *parser_, nothrow);
      endIo();
      total += sizeof scratch - b.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        bodyError(ec);
        co_return false;
      }
    }
    co_return true;
  }

  // ---- noticing a client that goes away while its handler runs ----
  // Waits for readability without consuming anything: end of stream or an error ends the
  // request's context; data (a pipelined request) ends the watch.
  void startWatch() {
    if (watching_ || closed_) return;
    watching_ = true;
    lowest().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this(), gen = watchGen_](error_code ec) {
          if (gen != self->watchGen_) return;
          self->watching_ = false;
          if (ec || !self->handlerRunning_ || self->closed_) return;
          char c;
          ssize_t n = ::recv(self->lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->connCtx_.Cancel();
          } else if (n < 0) {
            self->startWatch();
          }
        });
  }
  void stopWatch() {
    if (!watching_) return;
    ++watchGen_;
    watching_ = false;
    error_code ec;
    lowest().cancel(ec);
  }

  std::shared_ptr<HttpServer::Core> core_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Phase phase_ = Phase::Handshake;
  bool closed_ = false;
  bool closedByServer_ = false;

  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  Clock::time_point timerAt_;
  Clock::time_point ioDeadline_ = kNever;
  bool ioPending_ = false;
  bool ioWriting_ = false;
  bool timedOut_ = false;
  Clock::time_point readDeadline_ = kNever;
  Clock::time_point writeDeadline_ = kNever;

  // Request state; while a pool handler runs only it touches req_ and resp_.
  Request req_;
  BufferedResponse resp_;
  Body body_;
  base::Context connCtx_;
  bool haveCtx_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyFailed_ = false;
  std::string bodyError_;
  std::string prefetched_;  // body bytes decoded before the handler ran, not yet handed out
  std::string out_;

  asio::steady_timer handlerEvent_;  // cancelled to wake the coroutine when the handler ends
  bool handlerReturned_ = false;
  bool deferred_ = false;  // the handler called Defer; written on its thread before it returns
  bool resumed_ = false;   // a deferred reply is finished
  std::optional<std::string> deferFailure_;  // what a deferred reply's finish threw
  bool handlerRunning_ = false;
  bool watching_ = false;
  uint64_t watchGen_ = 0;
};

template <class Conn, class Stream>
void spawn(const std::shared_ptr<HttpServer::Core>& core, Stream stream, std::string remote) {
  auto conn = std::make_shared<Conn>(core, std::move(stream), std::move(remote));
  if (!core->Register(conn)) return;
  asio::co_spawn(conn->Executor(), conn->Run(conn), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::WriteStderrLine(std::string("http: connection error: ") + x.what());
    } catch (...) {
    }
  });
}

}  // namespace

void StartConnection(const std::shared_ptr<HttpServer::Core>& core, Socket socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (core->opts.tls) {
    spawn<Http1Conn<TlsStream>>(core, TlsStream(std::move(socket), *core->tls), FormatEndpoint(ep));
  } else {
    spawn<Http1Conn<Socket>>(core, std::move(socket), FormatEndpoint(ep));
  }
}

}  // namespace net::detail

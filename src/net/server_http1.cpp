// One HTTP/1.1 connection, plain or over TLS: a coroutine on its I/O thread reads each request
// head, starts the request's exchange (server_exchange.h), reads the body when the handler asks
// for it, and writes the reply. Between requests it holds no buffer and no request state.
#include "net/server_http1.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <tuple>

#include "base/log.h"
#include "net/http1_exchange.h"
#include "net/idle_read.h"
#include "net/io_deadline.h"
#include "net/read_buffer.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How long a handler runs before its connection starts watching for a client that goes away.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);
// What an idle TLS connection reads into: the stream holds the rest of a record until asked.
constexpr size_t kIdleTlsRead = 512;
// Unread body a connection may discard after the handler so that it can be kept alive.
constexpr size_t kMaxDrainBytes = 256 << 10;
// How long a closing connection keeps reading what the client still sends, so that the kernel
// does not answer that data with a reset that destroys the reply before the client read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Reply bodies up to this size are copied behind the head and sent in one write.
constexpr size_t kCopyBodyMax = 16 << 10;
// A streamed body is read and written in pieces of this size.
constexpr size_t kStreamPiece = 256 << 10;
// Room for a usual reply head, so that building it allocates once.
constexpr size_t kHeadReserve = 256;

template <class Stream>
class Http1Conn final : public Connection,
                        public ExchangeHost,
                        public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Conn(std::shared_ptr<HttpServer::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        deadline_(this, lowest().get_executor()) {}

  // ---- what the server and the exchange need of the connection ----
  asio::io_context::executor_type Executor() override { return lowest().get_executor(); }

  bool CloseIfIdle() override {
    if (!ex_) closeSocket();
    return closed_;
  }

  void Abandon() override {
    if (ex_) ex_->req.ctx.Cancel();
  }

  void CloseNow() override {
    closeSocket();
    Abandon();
  }

  std::shared_ptr<Connection> Lock() override { return this->weak_from_this().lock(); }
  std::shared_ptr<ExchangeHost> Keep() override { return this->shared_from_this(); }

  void WantBody(Exchange& e, size_t limit, BodyReader::Done done) override {
    auto& ex = static_cast<Http1Exchange&>(e);
    if (ex.wantDone) {
      done(base::Fail("http: request body read twice at once"));
      return;
    }
    ex.wantLimit = limit;
    ex.wantDone = std::move(done);
    ex.wake.cancel();
  }

  void Wake(Exchange& e) override { static_cast<Http1Exchange&>(e).wake.cancel(); }

  // Starts serving: reads requests until the connection ends.
  static void Start(std::shared_ptr<Http1Conn> c) {
    auto exec = c->Executor();
    SpawnConnectionTask(exec, c->run(std::move(c)));
  }

 private:
  friend class IoDeadline<Http1Conn>;
  friend class IdleRead<Http1Conn>;

  InqSocket& lowest() {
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
    lowest().close(ec);  // sends our FIN (or RST if unread data remains) and ends pending waits
  }

  void end() {
    closeSocket();
    deadline_.Stop();
    core_->Unregister(this);
  }

  // For the deadline: a write past its deadline ends the connection; a read past it ends
  // reading only (the read sees end of stream), so that a handler can still answer a request
  // whose body did not arrive in time.
  bool Closed() const { return closed_; }
  void TimedOut(bool writing) {
    if (writing) {
      closeSocket();
    } else {
      error_code ec;
      lowest().shutdown(tcp::socket::shutdown_receive, ec);
    }
  }

  // ---- waiting for a request ----
  // self keeps the connection alive for as long as the coroutine runs. A plain connection ends
  // its coroutine when it falls idle, and waits for the next request with no coroutine frame
  // and no read buffer (IdleRead); a TLS connection keeps OpenSSL's state in any case, so it
  // simply waits for its next read.
  Task<void> run([[maybe_unused]] std::shared_ptr<Http1Conn> self) {
    try {
      for (bool open = true; open;) {
        // The read time-out counts from when the connection starts waiting for the request.
        IoClock::time_point readDeadline = DeadlineIn(core_->opts.readTimeout);
        if (idleDeadline_) readDeadline = *std::exchange(idleDeadline_, std::nullopt);
        if (buf_.size() == 0) {
          // Idle until the first byte of the next request: shutdown may close us here.
          if (core_->shuttingDown.load()) break;
          buf_.clear();
          buf_.shrink_to_fit();
          if constexpr (kTls) {
            if (!co_await readIdleTls(readDeadline)) break;
          } else {
            if (fresh_ && !readAtOnce()) break;
            if (buf_.size() == 0) {
              deadline_.Begin(readDeadline);
              idleDeadline_ = readDeadline;
              IdleRead<Http1Conn>::Start(std::move(self));
              co_return;
            }
          }
        }
        open = co_await serveOne(readDeadline);
      }
    } catch (const std::exception& e) {
      // Out of memory or the like: this connection ends, the server goes on. The exchange stays
      // until the connection is freed, as a handler on the pool may still use it.
      base::WriteStderrLine("http: connection from " + remote_ + " failed: " + e.what());
    }
    end();
  }

  // A new connection's first request has often arrived by the time it is accepted: reads what
  // is there now rather than wait for readiness first. False when the connection ended.
  bool readAtOnce() {
    fresh_ = false;
    error_code ec;
    size_t n = stream_.read_some(buf_.prepare(kHeadRead), ec);
    if (!ec) {
      buf_.commit(n);
      return true;
    }
    buf_.shrink_to_fit();
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  // For IdleRead: the first bytes of the next request are in buf_, or the wait failed. A new
  // coroutine serves the request.
  InqSocket& IdleSocket() { return stream_; }
  ReadBuffer& IdleBuffer() { return buf_; }
  static void AfterIdleRead(std::shared_ptr<Http1Conn> self, const error_code& ec) {
    Http1Conn& c = *self;
    c.deadline_.End();
    if (ec || c.closed_) {
      c.buf_.shrink_to_fit();
      c.end();
      return;
    }
    try {
      Start(self);
    } catch (const std::exception& e) {
      base::WriteStderrLine("http: connection from " + c.remote_ + " failed: " + e.what());
      c.end();
    }
  }

  // Waits for the first bytes of the next request on a TLS connection; false when it ended.
  Task<bool> readIdleTls(IoClock::time_point readDeadline) {
    deadline_.Begin(readDeadline);
    lowest().SetIdleRead(true);
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kIdleTlsRead), kNothrow);
    lowest().SetIdleRead(false);
    deadline_.End();
    if (ec == asio::error::eof) {
      // The client closed with close_notify: a clean end, so its session stays in the cache
      // for resumption (OpenSSL drops the session of a connection freed before both sides have
      // closed).
      SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    if (ec) co_return false;
    buf_.commit(n);
    co_return true;
  }

  // ---- one request ----
  // Reads the head of a request whose first bytes are buffered, then serves it. Returns
  // whether the connection stays open for the next one.
  Task<bool> serveOne(IoClock::time_point readDeadline) {
    ex_ = std::make_unique<Http1Exchange>(Executor());
    ex_->readDeadline = readDeadline;
    std::optional<Refusal> refusal;
    if (!putBufferedHead(refusal)) co_await readHead(refusal);
    if (refusal) {
      co_await replyAndClose(std::move(*refusal));
      co_return false;
    }
    if (!ex_->reader.HeadDone()) co_return false;  // cut off or timed out: nothing to answer
    bool kept = co_await serveRequest();
    dropSource();  // whatever became of the reply
    if (!kept) co_return false;
    ex_.reset();
    co_return true;
  }

  // Parses the request head from what is buffered. Returns whether that settled it: the head
  // is done, or refused.
  bool putBufferedHead(std::optional<Refusal>& refusal) {
    Http1Reader& rd = ex_->reader;
    if (buf_.size() > 0) {
      size_t used = rd.PutHead(View(buf_), refusal);
      if (refusal) return true;
      buf_.consume(used);
    }
    return rd.HeadDone();
  }

  // Reads the rest of a request head that is incomplete. Leaves the head undone when the
  // connection ended or timed out first.
  Task<void> readHead(std::optional<Refusal>& refusal) {
    for (;;) {
      deadline_.Begin(ex_->readDeadline);
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kHeadRead), kNothrow);
      deadline_.End();
      if (ec) co_return;
      buf_.commit(n);
      if (putBufferedHead(refusal)) co_return;
    }
  }

  // Serves the request whose head was read. Returns whether the connection stays open.
  Task<bool> serveRequest() {
    Http1Exchange& ex = *ex_;
    if (auto refusal = ex.reader.TakeRequest(ex.req)) {
      co_await replyAndClose(std::move(*refusal));
      co_return false;
    }
    ex.writeDeadline = DeadlineIn(core_->opts.writeTimeout);
    ex.Start(*core_, *this, remote_, kTls, true);
    co_await awaitReply();
    if (ex.Failure()) {
      ex.ReportFailure(remote_);
      co_return false;
    }
    bool waitsForContinue = ex.reader.ExpectContinue() && !ex.sentContinue;
    bool keep = ex.reader.KeepAlive() && !core_->shuttingDown.load() && !ex.bodyError &&
                !ex.resp.WantsClose() && !ex.req.ctx.Done() && !closed_;
    if (keep && !ex.reader.BodyDone()) {
      // The handler left (part of) the body unread. Without 100 Continue the client may not
      // send it at all; otherwise a small rest is cheaper to skip than a new connection.
      auto reads = bodyRead();
      keep = !waitsForContinue && co_await reads.Drain(kMaxDrainBytes);
    }
    bool sent = co_await sendReply(keep);
    bool linger = (!ex.reader.BodyDone() && !waitsForContinue) || ex.bodyError;
    if (!sent) co_return false;
    if (!keep) {
      ex_.reset();  // the reply is out: a shutdown may close us now
      co_await closeGracefully(linger);
      co_return false;
    }
    co_return true;
  }

  // Waits, without holding a thread, until the exchange's reply is complete. Meanwhile serves
  // the body reads its handler asks for, and watches for a client that goes away.
  Task<void> awaitReply() {
    Http1Exchange& ex = *ex_;
    for (;;) {
      if (ex.wantDone) {
        BodyReader::Done done = std::move(ex.wantDone);
        ex.wantDone = nullptr;
        // A body that came with the head is taken without a coroutine of its own.
        auto reads = bodyRead();
        std::string out;
        auto read = reads.Begin(ex.wantLimit, out);
        if (!read) read = co_await reads.Finish(ex.wantLimit, std::move(out));
        ex.Deliver(std::move(done), std::move(*read));
        continue;
      }
      if (ex.ReplyComplete()) break;
      // A handler still at work learns from its request's context when the client goes away.
      // Most answer within a few milliseconds (a commit), before anyone could tell: the watch
      // starts once the handler has taken kWatchAfter, which spares the system call that arms
      // it on every request.
      if (ex.reader.BodyDone() && !watching_ && !ex.watchStarted) {
        ex.wake.expires_after(kWatchAfter);
        auto [ec] = co_await ex.wake.async_wait(kNothrow);
        ex.wake.expires_at(kNoDeadline);
        if (!ec) {
          ex.watchStarted = true;
          startWatch();
        }
        continue;  // the handler may have moved on meanwhile
      }
      co_await ex.wake.async_wait(kNothrow);
    }
    stopWatch();
  }

  // ---- the reply ----
  // Writes the reply of the exchange, its body from the source when it has one; keep tells the
  // client whether the connection stays open. False when it could not be sent whole.
  Task<bool> sendReply(bool keep) {
    Http1Exchange& ex = *ex_;
    const std::string& body = ex.resp.Body();
    std::string out;
    out.reserve(kHeadReserve + (kTls || body.size() <= kCopyBodyMax ? body.size() : 0));
    bool withBody = AppendHttp1Head(out, ex.resp, ex.req.method == "HEAD", ex.reader.Version(), !keep);
    const bool streaming = withBody && ex.resp.Source();
    if (streaming) withBody = false;  // the head goes first, the pieces after it
    // A streamed reply's handler may have taken long to make its source (a backup's copy): its
    // head, like each piece, gets the write time-out from now.
    deadline_.Begin(streaming ? DeadlineIn(core_->opts.writeTimeout) : ex.writeDeadline, true);
    error_code ec;
    if (withBody && (kTls || body.size() <= kCopyBodyMax)) {
      // One buffer: a TLS stream writes only the first buffer of a sequence per record.
      out += body;
      withBody = false;
    }
    if (withBody) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, bufs, kNothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(out), kNothrow);
    }
    deadline_.End();
    if (!ec && streaming && !co_await streamBody()) ec = asio::error::broken_pipe;
    dropSource();
    co_return !ec;
  }

  // Sends the body of the reply's source, a piece at a time: each is read on the pool, then
  // written within the write time-out. False when the body could not be sent whole (the
  // connection is then closed, as the client cannot tell where the reply ends).
  Task<bool> streamBody() {
    Http1Exchange& ex = *ex_;
    BodySource* src = ex.resp.Source();
    uint64_t left = src->Size();
    while (left > 0) {
      const size_t want = size_t(std::min<uint64_t>(left, kStreamPiece));
      ex.piece.reset();
      bool queued = core_->pool->Submit([self = this->shared_from_this(), &ex, src, want] {
        auto r = src->Read(want);
        asio::post(self->Executor(), [self, &ex, r = std::move(r)]() mutable {
          ex.piece = std::move(r);
          ex.wake.cancel();
        });
      });
      if (!queued) {
        // The pool is full for the moment: try again shortly rather than give up the reply.
        ex.wake.expires_after(std::chrono::milliseconds(10));
        co_await ex.wake.async_wait(kNothrow);
        ex.wake.expires_at(kNoDeadline);
        continue;
      }
      while (!ex.piece) co_await ex.wake.async_wait(kNothrow);
      if (!*ex.piece) {
        base::WriteStderrLine("http: reply body to " + remote_ +
                              " cut short: " + ex.piece->error().Message());
        co_return false;
      }
      const std::string& p = **ex.piece;
      if (p.empty() || p.size() > left) {
        base::WriteStderrLine("http: reply body to " + remote_ + " cut short: its source ended early");
        co_return false;
      }
      deadline_.Begin(DeadlineIn(core_->opts.writeTimeout), true);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(p), kNothrow);
      deadline_.End();
      if (ec) co_return false;
      left -= p.size();
    }
    co_return true;
  }

  // A source may hold a file; it goes on the pool, where closing it may take its time.
  void dropSource() {
    if (!ex_) return;
    // The task owns the source, so that the pool thread drops the last reference; only a pool
    // that refuses the task (full) leaves the closing to this thread.
    if (std::unique_ptr<BodySource> src = ex_->resp.TakeSource())
      (void)core_->pool->Submit([src = std::move(src)]() mutable { src.reset(); });
  }

  // Answers a request that is not served and closes the connection.
  Task<void> replyAndClose(Refusal refusal) {
    BufferedResponse r;
    r.Header().Set("Content-Type", "text/plain; charset=utf-8");
    r.WriteHeader(refusal.status);
    r.Write(refusal.text);
    std::string out;
    AppendHttp1Head(out, r, false, 11, true);
    out += refusal.text;
    deadline_.Begin(DeadlineIn(core_->opts.writeTimeout), true);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kNothrow);
    deadline_.End();
    ex_.reset();
    if (!ec) co_await closeGracefully(true);
  }

  // ---- the lingering close ----
  // Ends the connection after a reply: TLS close_notify, then (when the client may still be
  // sending) a half-close and a bounded wait for its end of stream.
  Task<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    if constexpr (kTls) {
      // Send close_notify without waiting for the client's.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      deadline_.Begin(IoClock::now() + kLingerTime, true);
      co_await stream_.async_shutdown(kNothrow);
      deadline_.End();
    }
    if (!linger || closed_) co_return;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    deadline_.Begin(IoClock::now() + kLingerTime);
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch), kNothrow);
      if (rec) break;
    }
    deadline_.End();
  }

  // The reads of the request body, over this connection's stream and buffer.
  Http1BodyRead<Stream, IoDeadline<Http1Conn>> bodyRead() { return {*ex_, stream_, buf_, deadline_}; }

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
          if (ec || !self->ex_ || self->closed_) return;
          char c;
          ssize_t n = ::recv(self->lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->ex_->req.ctx.Cancel();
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
  ReadBuffer buf_;  // received, not yet taken; released while idle
  IoDeadline<Http1Conn> deadline_;
  std::unique_ptr<Http1Exchange> ex_;  // the request being served, none while idle
  // The read deadline of the request a plain connection waits for while it has no coroutine.
  std::optional<IoClock::time_point> idleDeadline_;
  bool closed_ = false;
  bool fresh_ = true;  // no request read yet
  bool watching_ = false;
  uint32_t watchGen_ = 0;
};

template <class Stream>
void startConnection(const std::shared_ptr<HttpServer::Core>& core, Stream stream, std::string remote) {
  auto conn = std::make_shared<Http1Conn<Stream>>(core, std::move(stream), std::move(remote));
  if (!core->Register(conn.get())) return;
  Http1Conn<Stream>::Start(std::move(conn));
}

}  // namespace

void StartHttp1Connection(const std::shared_ptr<HttpServer::Core>& core, InqSocket socket,
                          std::string remote) {
  startConnection(core, std::move(socket), std::move(remote));
}

void StartHttp1Connection(const std::shared_ptr<HttpServer::Core>& core, TlsStream stream,
                          std::string remote) {
  startConnection(core, std::move(stream), std::move(remote));
}

bool AppendHttp1Head(std::string& out, const BufferedResponse& resp, bool head, unsigned version,
                     bool closing) {
  const int status = resp.Status();
  char digits[24];
  out += "HTTP/1.1 ";
  out += FormatCount(unsigned(status), digits);
  out += ' ';
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  if (reason == "<unknown-status>") {
    out += "status code ";
    out += FormatCount(unsigned(status), digits);
  } else {
    out += reason;
  }
  out += "\r\n";
  bool withBody = ReplyFields(resp, head, Wire::Http1, [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  });
  if (closing) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return withBody;
}

}  // namespace net::detail

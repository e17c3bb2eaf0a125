// One HTTP/1.1 connection, plain or over TLS: a coroutine on its I/O thread reads each request
// head, hands the request to its handler (inline or on the server's pool), reads the body when
// the handler asks for it, and writes the buffered reply. Between requests it holds no buffer
// and no request state.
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
#include <cerrno>

#include "base/log.h"
#include "net/http1_reader.h"
#include "net/server_core.h"
#include "net/server_h2.h"
#include "net/server_runtime.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Coroutines bound to the connection's own io_context executor (no type-erased executor).
using Executor = asio::io_context::executor_type;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr Clock::time_point kNever = Clock::time_point::max();
// How long a handler runs before its connection starts watching for a client that goes away.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);

// The first read of a request; a whole head of usual size arrives in it.
constexpr size_t kHeadRead = 4096;
// What an idle TLS connection reads into: the stream holds the rest of a record until asked.
constexpr size_t kIdleTlsRead = 512;
// Reads of a chunked body (a body framed by Content-Length is read straight into place).
constexpr size_t kChunkedRead = 16 << 10;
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
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Clock::time_point after(base::Duration d) {
  return d.count() > 0 ? Clock::now() + d : kNever;
}

// The first read of every request takes a block of kHeadRead bytes, given back once the
// connection falls idle. Each thread keeps a few of them for its next requests instead of
// returning each one to the heap and taking it again a moment later.
class HeadBlocks {
 public:
  ~HeadBlocks() {
    while (n_ > 0) std::allocator<char>().deallocate(static_cast<char*>(blocks_[--n_]), kHeadRead);
  }
  static HeadBlocks& Mine() {
    thread_local HeadBlocks b;
    return b;
  }
  void* Take() { return n_ > 0 ? blocks_[--n_] : nullptr; }
  bool Keep(void* p) {
    if (n_ == kKept) return false;
    blocks_[n_++] = p;
    return true;
  }

 private:
  static constexpr size_t kKept = 32;
  void* blocks_[kKept];
  size_t n_ = 0;
};

template <class T>
struct HeadBlockAlloc {
  using value_type = T;
  HeadBlockAlloc() = default;
  template <class U>
  HeadBlockAlloc(const HeadBlockAlloc<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kHeadRead)
      if (void* p = HeadBlocks::Mine().Take()) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kHeadRead && HeadBlocks::Mine().Keep(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const HeadBlockAlloc&, const HeadBlockAlloc&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<HeadBlockAlloc<char>>;

std::string_view view(const ReadBuffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

template <class Stream>
class Http1Conn final : public Connection, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Conn(std::shared_ptr<HttpServer::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)), deadline_(this) {}

  asio::io_context::executor_type Executor() override { return lowest().get_executor(); }

  bool CloseIfIdle() override {
    if (!ex_) {
      closedByServer_ = true;
      closeSocket();
    }
    return closed_;
  }

  void Abandon() override {
    if (ex_) ex_->req.ctx.Cancel();
  }

  void CloseNow() override {
    closedByServer_ = true;
    closeSocket();
    Abandon();
  }

  // Starts serving: the TLS handshake, then requests.
  static void Start(std::shared_ptr<Http1Conn> c) {
    auto exec = c->Executor();
    asio::co_spawn(exec, c->run(std::move(c)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        base::WriteStderrLine(std::string("http: connection error: ") + x.what());
      } catch (...) {
      }
    });
  }

  std::shared_ptr<Connection> Lock() override { return this->weak_from_this().lock(); }

 private:
  // ---- I/O deadlines ----
  // The time limit of the one read or write in progress. A single timer serves the connection:
  // it is re-armed only when a deadline comes earlier than the one it is set for, and when it
  // fires early it sets itself for the deadline then in force, so that requests on a busy
  // connection move deadlines without touching the timer.
  class Deadline {
   public:
    explicit Deadline(Http1Conn* c) : conn_(c), timer_(c->lowest().get_executor()) {}
    // A write past its deadline ends the connection; a read past it ends reading only (the
    // read sees end of stream), so that a handler can still answer a request whose body did
    // not arrive in time.
    void Begin(Clock::time_point at, bool writing = false) {
      at_ = at;
      pending_ = true;
      writing_ = writing;
      if (at == kNever || (armed_ && at >= armedAt_)) return;
      if (at <= Clock::now()) {
        expire();
        return;
      }
      arm(at);
    }
    void End() { pending_ = false; }
    // Whether an operation ran out of time (reads then report "i/o timeout").
    bool Expired() const { return expired_; }
    void Stop() {
      ++gen_;
      armed_ = false;
      timer_.cancel();
    }

   private:
    void arm(Clock::time_point at) {
      armed_ = true;
      armedAt_ = at;
      timer_.expires_at(at);
      timer_.async_wait([self = conn_->shared_from_this(), gen = ++gen_](error_code ec) {
        Deadline& d = self->deadline_;
        if (gen != d.gen_) return;
        d.armed_ = false;
        if (ec || self->closed_ || !d.pending_ || d.at_ == kNever) return;
        if (Clock::now() >= d.at_) {
          d.expire();
        } else {
          d.arm(d.at_);
        }
      });
    }
    void expire() {
      expired_ = true;
      if (writing_) {
        conn_->closeSocket();
      } else {
        error_code ec;
        conn_->lowest().shutdown(tcp::socket::shutdown_receive, ec);
      }
    }

    Http1Conn* conn_;
    asio::steady_timer timer_;
    Clock::time_point at_ = kNever;  // deadline of the operation in progress
    Clock::time_point armedAt_;      // when the timer fires
    uint32_t gen_ = 0;               // tells a stale timer wake-up from the current one
    bool armed_ = false;
    bool pending_ = false;
    bool writing_ = false;
    bool expired_ = false;
  };

  // ---- request state ----
  class Body final : public BodyReader {
   public:
    explicit Body(Http1Conn* c) : conn_(c) {}
    base::Result<std::string> ReadAll(size_t limit) override { return ReadAllBlocking(*this, limit); }
    void ReadAsync(size_t limit, Done done) override {
      if (conn_->Executor().running_in_this_thread()) {
        conn_->wantBody(limit, std::move(done));
        return;
      }
      asio::post(conn_->Executor(),
                 [self = conn_->shared_from_this(), limit, done = std::move(done)]() mutable {
                   self->wantBody(limit, std::move(done));
                 });
    }

   private:
    Http1Conn* conn_;
  };

  // Everything about one request, made when its first byte arrives and dropped once its reply
  // is sent, so that an idle connection holds no request state.
  struct Exchange {
    explicit Exchange(Http1Conn* c) : body(c), wake(c->lowest().get_executor(), kNever) {}
    Http1Reader reader;
    Request req;
    BufferedResponse resp;
    Body body;
    Dispatch dispatch;
    Clock::time_point readDeadline = kNever;   // the whole request, head and body
    Clock::time_point writeDeadline = kNever;  // the reply, from the end of the head
    bool sentContinue = false;
    std::optional<std::string> bodyError;  // why reading the body failed

    // The handler. A pool handler touches only req and resp (and calls Defer) until it
    // returns; the flags are the connection's.
    asio::steady_timer wake;    // cancelled when the handler returns, resumes, or wants the body
    bool watchStarted = false;  // the handler has run for kWatchAfter: the watch was started
    bool handlerReturned = false;
    bool deferred = false;               // the handler called Defer; set on its thread before it returns
    bool resumed = false;                // a deferred reply is finished
    std::optional<std::string> failure;  // what the handler or its deferred finish threw
    size_t wantLimit = 0;
    BodyReader::Done wantDone;  // a body read the handler asked for, not yet served
    // A piece of a streamed body, read on the pool.
    std::optional<base::Result<std::string>> piece;
  };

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

  // ---- the request loop ----
  // self keeps the connection alive for as long as the coroutine runs. A plain connection ends
  // its coroutine when it falls idle, and waits for the next request with no coroutine frame
  // and no read buffer (see idle); a TLS connection keeps OpenSSL's state in any case, so it
  // simply waits for its next read.
  Task<void> run([[maybe_unused]] std::shared_ptr<Http1Conn> self) {
    try {
      bool open = true;
      if constexpr (kTls) {
        if (!handshakeDone_) {
          open = co_await handshake();
          handshakeDone_ = true;
          if (open && NegotiatedH2(stream_.native_handle())) {
            // The stream is the HTTP/2 connection's from here; this one only leaves the list.
            closed_ = true;
            StartH2Connection(core_, std::move(stream_), remote_);
            open = false;
          }
        }
      }
      while (open) {
        // The read time-out counts from when the connection starts waiting for the request.
        Clock::time_point readDeadline = after(core_->opts.readTimeout);
        if (idleDeadline_) {
          readDeadline = *idleDeadline_;
          idleDeadline_.reset();
        }
        if (buf_.size() == 0) {
          // Idle until the first byte of the next request: shutdown may close us here.
          if (core_->shuttingDown.load()) break;
          buf_.clear();
          buf_.shrink_to_fit();
          if constexpr (!kTls) {
            if (fresh_) {
              // A new connection's first request has often arrived by the time it is
              // accepted: read it now rather than wait for readiness first.
              fresh_ = false;
              error_code rec;
              size_t n = lowest().read_some(buf_.prepare(kHeadRead), rec);
              if (!rec) {
                buf_.commit(n);
                open = co_await serveOne(readDeadline);
                continue;
              }
              if (rec != asio::error::would_block && rec != asio::error::try_again) break;
              buf_.shrink_to_fit();
            }
          }
          deadline_.Begin(readDeadline);
          if constexpr (!kTls) {
            idleDeadline_ = readDeadline;
            idle(std::move(self));
            co_return;
          } else {
            lowest().SetIdleRead(true);
            auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kIdleTlsRead), nothrow);
            lowest().SetIdleRead(false);
            deadline_.End();
            if (ec == asio::error::eof) {
              // The client closed with close_notify: a clean end, so its session stays in the
              // cache for resumption (OpenSSL drops the session of a connection freed before
              // both sides have closed).
              SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            }
            if (ec) break;
            buf_.commit(n);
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

  // Waits, without a coroutine, for the next request on a plain connection (the read deadline
  // is running), then serves it on a new coroutine.
  void idle(std::shared_ptr<Http1Conn> self) { IdleRead::Start(std::move(self)); }

  // The first bytes of the next request are in buf_, or the wait failed.
  void afterIdle(std::shared_ptr<Http1Conn> self, const error_code& ec) {
    deadline_.End();
    if (ec || closed_) {
      buf_.shrink_to_fit();
      end();
      return;
    }
    Start(std::move(self));
  }

  // The read an idle plain connection waits with: an operation of the socket's reactor, as
  // Asio's own reads are, that takes a head block only once bytes are there. Asio keeps the
  // socket registered for reading (edge-triggered), so queueing this read costs no system call,
  // where a wait for readability re-arms the descriptor (epoll_ctl) every time. Like the
  // socket's other reads (see InqSocket) it is tried at once only when the last read did not
  // empty the socket or the socket became readable since.
  class IdleRead final : public asio::detail::reactor_op {
   public:
    static void Start(std::shared_ptr<Http1Conn> conn) {
      using asio::detail::thread_context;
      using asio::detail::thread_info_base;
      auto& impl = conn->stream_.Impl();
      asio::detail::reactor& reactor = conn->stream_.Reactor();
      void* mem = thread_info_base::allocate(thread_info_base::default_tag(),
                                             thread_context::top_of_thread_call_stack(), sizeof(IdleRead));
      auto* op = new (mem) IdleRead(std::move(conn));
      if (!(impl.state_ & asio::detail::socket_ops::non_blocking)) {
        op->ec_ = asio::error::operation_not_supported;  // it would block the thread
        reactor.post_immediate_completion(op, false);
        return;
      }
      reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    }

   private:
    explicit IdleRead(std::shared_ptr<Http1Conn> c)
        : reactor_op(error_code(), &IdleRead::perform, &IdleRead::complete), conn_(std::move(c)) {}

    // Runs on the connection's thread, with the socket's reactor state locked: must not throw.
    static status perform(reactor_op* base) {
      auto* op = static_cast<IdleRead*>(base);
      Http1Conn& c = *op->conn_;
      try {
        auto b = c.buf_.prepare(kHeadRead);
        iovec iov{b.data(), b.size()};
        size_t n = 0;
        status s = c.stream_.PerformRead(&iov, 1, n, op->ec_);
        if (n > 0) {
          c.buf_.commit(n);
        } else {
          c.buf_.shrink_to_fit();  // the block is taken again once bytes are there
        }
        return s;
      } catch (const std::exception&) {
        c.buf_.shrink_to_fit();
        op->ec_ = asio::error::no_memory;
        return done;
      }
    }

    // Owner is null when the io_context is destroyed with the read still queued.
    static void complete(void* owner, asio::detail::scheduler_operation* base, const error_code&, size_t) {
      using asio::detail::thread_context;
      using asio::detail::thread_info_base;
      auto* op = static_cast<IdleRead*>(base);
      std::shared_ptr<Http1Conn> conn = std::move(op->conn_);
      error_code ec = op->ec_;
      op->~IdleRead();
      thread_info_base::deallocate(thread_info_base::default_tag(),
                                   thread_context::top_of_thread_call_stack(), op, sizeof(IdleRead));
      if (!owner) return;
      Http1Conn& c = *conn;
      try {
        c.afterIdle(std::move(conn), ec);
      } catch (const std::exception& e) {
        base::WriteStderrLine("http: connection from " + c.remote_ + " failed: " + e.what());
        c.end();
      }
    }

    std::shared_ptr<Http1Conn> conn_;
  };

  void end() {
    closeSocket();
    deadline_.Stop();
    core_->Unregister(this);
  }

  // ---- TLS ----
  Task<bool> handshake() {
    // Bounded by the shorter of the two time-outs that are set.
    base::Duration limit{0};
    for (base::Duration d : {core_->opts.readTimeout, core_->opts.writeTimeout})
      if (d.count() > 0 && (limit.count() == 0 || d < limit)) limit = d;
    deadline_.Begin(after(limit), true);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, nothrow);
    deadline_.End();
    if (!ec) co_return true;
    if (closedByServer_) co_return false;
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST) {
      // A plain HTTP client on the TLS port: tell it so in plain HTTP.
      static constexpr std::string_view kReply =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      deadline_.Begin(Clock::now() + kLingerTime, true);
      co_await asio::async_write(lowest(), asio::buffer(kReply), nothrow);
      deadline_.End();
      co_return false;
    }
    base::WriteStderrLine("http: TLS handshake error from " + remote_ + ": " +
                          DescribeReadError(ec, deadline_.Expired()));
    co_return false;
  }

  // ---- one request ----
  // Reads the head of a request whose first bytes are buffered, then serves it. Returns
  // whether the connection stays open for the next one.
  Task<bool> serveOne(Clock::time_point readDeadline) {
    ex_ = std::make_unique<Exchange>(this);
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
      size_t used = rd.PutHead(view(buf_), refusal);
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
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kHeadRead), nothrow);
      deadline_.End();
      if (ec) co_return;
      buf_.commit(n);
      if (putBufferedHead(refusal)) co_return;
    }
  }

  // Serves the request whose head was read. Returns whether the connection stays open.
  Task<bool> serveRequest() {
    Exchange& ex = *ex_;
    if (auto refusal = ex.reader.TakeRequest(ex.req)) {
      co_await replyAndClose(std::move(*refusal));
      co_return false;
    }
    ex.writeDeadline = after(core_->opts.writeTimeout);
    ex.req.remoteAddr = remote_;
    ex.req.tls = kTls;
    ex.req.ctx = base::Context::WithCancel(base::Context::Background());
    if (core_->abandoned.load()) ex.req.ctx.Cancel();
    ex.req.body = &ex.body;

    if (ex.req.method == "OPTIONS" && ex.req.path == "*") {
      // A question about the server as a whole, not about any resource: answered here.
      ex.resp.WriteHeader(200);
    } else {
      co_await runHandler();
    }
    if (ex.failure) {
      base::WriteStderrLine("http: panic serving " + remote_ + ": " + *ex.failure);
      co_return false;
    }

    bool waitsForContinue = ex.reader.ExpectContinue() && !ex.sentContinue;
    bool keep = ex.reader.KeepAlive() && !core_->shuttingDown.load() && !ex.bodyError &&
                !ex.resp.WantsClose() && !ex.req.ctx.Done() && !closed_;
    if (keep && !ex.reader.BodyDone()) {
      // The handler left (part of) the body unread. Without 100 Continue the client may not
      // send it at all; otherwise a small rest is cheaper to skip than a new connection.
      keep = !waitsForContinue && co_await drainBody();
    }
    const std::string& body = ex.resp.Body();
    std::string out;
    out.reserve(kHeadReserve + (kTls || body.size() <= kCopyBodyMax ? body.size() : 0));
    bool withBody = AppendHttp1Head(out, ex.resp, ex.req.method == "HEAD", ex.reader.Version(), !keep);
    const bool streaming = withBody && ex.resp.Source();
    if (streaming) withBody = false;  // the head goes first, the pieces after it
    // A streamed reply's handler may have taken long to make its source (a backup's copy): its
    // head, like each piece, gets the write time-out from now.
    deadline_.Begin(streaming ? after(core_->opts.writeTimeout) : ex.writeDeadline, true);
    error_code ec;
    if (withBody && (kTls || body.size() <= kCopyBodyMax)) {
      // One buffer: a TLS stream writes only the first buffer of a sequence per record.
      out += body;
      withBody = false;
    }
    if (withBody) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, bufs, nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(out), nothrow);
    }
    deadline_.End();
    if (!ec && streaming && !co_await streamBody()) ec = asio::error::broken_pipe;
    dropSource();
    bool linger = (!ex.reader.BodyDone() && !waitsForContinue) || ex.bodyError;
    if (ec) co_return false;
    if (!keep) {
      ex_.reset();  // the reply is out: a shutdown may close us now
      co_await closeGracefully(linger);
      co_return false;
    }
    co_return true;
  }

  // Sends the body of the reply's source, a piece at a time: each is read on the pool, then
  // written within the write time-out. False when the body could not be sent whole (the
  // connection is then closed, as the client cannot tell where the reply ends).
  Task<bool> streamBody() {
    Exchange& ex = *ex_;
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
        co_await ex.wake.async_wait(nothrow);
        ex.wake.expires_at(kNever);
        continue;
      }
      while (!ex.piece) co_await ex.wake.async_wait(nothrow);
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
      deadline_.Begin(after(core_->opts.writeTimeout), true);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(p), nothrow);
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

  // Runs the handler and waits, without holding a thread, until its reply is complete: it
  // returned without deferring, or its deferred reply was finished. Meanwhile serves the body
  // reads it asks for, and watches for a client that goes away.
  Task<void> runHandler() {
    Exchange& ex = *ex_;
    ex.dispatch = Resolve(*core_, ex.req);
    ex.resp.streamable = true;
    ex.resp.deferrer = [this, &ex] {
      ex.deferred = true;
      return resumer();
    };
    if (ex.dispatch.isInline) {
      ex.failure = RunHandler(*core_, ex.dispatch, ex.resp, ex.req);
      ex.handlerReturned = true;
    } else {
      bool queued = core_->pool->Submit([self = this->shared_from_this(), &ex] {
        auto failure = RunHandler(*self->core_, ex.dispatch, ex.resp, ex.req);
        asio::post(self->Executor(), [self, &ex, failure = std::move(failure)]() mutable {
          if (failure) ex.failure = std::move(failure);
          ex.handlerReturned = true;
          ex.wake.cancel();
        });
      });
      if (!queued) {
        // Every thread of the pool is busy and the queue is full: refuse rather than wait.
        Error(ex.resp, "Service Unavailable", 503);
        ex.handlerReturned = true;
      }
    }
    for (;;) {
      if (ex.wantDone) {
        BodyReader::Done done = std::move(ex.wantDone);
        ex.wantDone = nullptr;
        // A body that came with the head is taken without a coroutine of its own.
        std::string out;
        auto read = beginBody(ex.wantLimit, out);
        if (!read) read = co_await readBody(ex.wantLimit, std::move(out));
        try {
          done(std::move(*read));
        } catch (const std::exception& e) {
          ex.failure = std::string(e.what());
        } catch (...) {
          ex.failure = std::string("unknown exception");
        }
        continue;
      }
      if (ex.handlerReturned && (ex.failure || !ex.deferred || ex.resumed)) break;
      // A handler still at work learns from its request's context when the client goes away.
      // Most answer within a few milliseconds (a commit), before anyone could tell: the watch
      // starts once the handler has taken kWatchAfter, which spares the system call that arms
      // it on every request.
      if (ex.reader.BodyDone() && !watching_ && !ex.watchStarted) {
        ex.wake.expires_after(kWatchAfter);
        auto [ec] = co_await ex.wake.async_wait(nothrow);
        ex.wake.expires_at(kNever);
        if (!ec) {
          ex.watchStarted = true;
          startWatch();
        }
        continue;  // the handler may have moved on meanwhile
      }
      co_await ex.wake.async_wait(nothrow);
    }
    stopWatch();
  }

  // The Resume of a handler that answers later; the finish runs on this connection's thread.
  Resume resumer() {
    return [self = this->shared_from_this()](std::move_only_function<void()> finish) {
      asio::post(self->Executor(), [self, finish = std::move(finish)]() mutable {
        Exchange& ex = *self->ex_;
        try {
          finish();
        } catch (const std::exception& e) {
          ex.failure = std::string(e.what());
        } catch (...) {
          ex.failure = std::string("unknown exception");
        }
        ex.resumed = true;
        ex.wake.cancel();
      });
    };
  }

  void wantBody(size_t limit, BodyReader::Done done) {
    Exchange& ex = *ex_;
    if (ex.wantDone) {
      done(base::Fail("http: request body read twice at once"));
      return;
    }
    ex.wantLimit = limit;
    ex.wantDone = std::move(done);
    ex.wake.cancel();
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
    deadline_.Begin(after(core_->opts.writeTimeout), true);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), nothrow);
    deadline_.End();
    ex_.reset();
    if (!ec) co_await closeGracefully(true);
  }

  // Ends the connection after a reply: TLS close_notify, then (when the client may still be
  // sending) a half-close and a bounded wait for its end of stream.
  Task<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    if constexpr (kTls) {
      // Send close_notify without waiting for the client's.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      deadline_.Begin(Clock::now() + kLingerTime, true);
      co_await stream_.async_shutdown(nothrow);
      deadline_.End();
    }
    if (!linger || closed_) co_return;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    deadline_.Begin(Clock::now() + kLingerTime);
    char scratch[4096];
    for (;;) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch), nothrow);
      if (rec) break;
    }
    deadline_.End();
  }

  // ---- the body ----
  base::Result<std::string> bodyError(const error_code& ec) {
    ex_->bodyError = DescribeReadError(ec, deadline_.Expired());
    return base::Fail(*ex_->bodyError);
  }

  // Starts a body read: sizes out and takes the body bytes that are buffered. Returns the
  // result when that settled the read, nothing when the rest must come from the connection.
  std::optional<base::Result<std::string>> beginBody(size_t limit, std::string& out) {
    Exchange& ex = *ex_;
    if (ex.bodyError) return base::Fail(*ex.bodyError);
    if (auto left = ex.reader.IdentityLeft())
      out.reserve(size_t(std::min<uint64_t>(*left, limit)));
    else
      out.reserve(std::min(limit, std::max(buf_.size(), kChunkedRead)));
    error_code ec;
    if (!fillBuffered(out, limit, ec)) return std::nullopt;
    if (ec) return bodyError(ec);
    return std::move(out);
  }

  // Goes on with a body read that beginBody left unsettled.
  Task<base::Result<std::string>> readBody(size_t limit, std::string out) {
    if (error_code ec = co_await fill(out, limit)) co_return bodyError(ec);
    co_return out;
  }

  // Appends the buffered body bytes to out. Returns whether the read is settled: it failed,
  // the body ended, or out holds limit bytes.
  bool fillBuffered(std::string& out, size_t limit, error_code& ec) {
    Http1Reader& rd = ex_->reader;
    ec = {};
    if (buf_.size() > 0) {
      buf_.consume(rd.PutBody(view(buf_), out, limit, ec));
      if (ec) return true;
    }
    return rd.BodyDone() || out.size() >= limit;
  }

  // Reads body bytes into out until the body ends or out holds limit bytes: first those that
  // came with the head, then from the connection, after "100 Continue" when the client waits
  // for it. A body framed by Content-Length is read straight into out.
  Task<error_code> fill(std::string& out, size_t limit) {
    Exchange& ex = *ex_;
    Http1Reader& rd = ex.reader;
    error_code ec;
    if (fillBuffered(out, limit, ec)) co_return ec;
    if (rd.ExpectContinue() && !ex.sentContinue) {
      ex.sentContinue = true;
      deadline_.Begin(ex.writeDeadline, true);
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(kContinue), nothrow);
      deadline_.End();
      if (ec) co_return ec;
    }
    if (auto left = rd.IdentityLeft()) {
      // Whatever was buffered has been taken above, so the rest comes from the connection.
      size_t filled = out.size();
      out.resize(filled + size_t(std::min<uint64_t>(*left, limit - filled)));
      while (filled < out.size()) {
        size_t n = 0;
        deadline_.Begin(ex.readDeadline);
        std::tie(ec, n) =
            co_await stream_.async_read_some(asio::buffer(out.data() + filled, out.size() - filled), nothrow);
        deadline_.End();
        filled += n;
        rd.IdentityRead(n);
        if (ec) break;
      }
      out.resize(filled);
      co_return ec;
    }
    while (!rd.BodyDone() && out.size() < limit) {
      size_t n = 0;
      deadline_.Begin(ex.readDeadline);
      std::tie(ec, n) = co_await stream_.async_read_some(buf_.prepare(kChunkedRead), nothrow);
      deadline_.End();
      if (ec) co_return ec;
      buf_.commit(n);
      buf_.consume(rd.PutBody(view(buf_), out, limit, ec));
      if (ec) co_return ec;
    }
    co_return ec;
  }

  // Reads and discards up to kMaxDrainBytes of an unread body; true when it all came.
  Task<bool> drainBody() {
    if (ex_->bodyError) co_return false;
    size_t total = 0;
    std::string sink;
    while (!ex_->reader.BodyDone()) {
      if (total >= kMaxDrainBytes) co_return false;
      sink.clear();
      if (error_code ec = co_await fill(sink, 8192)) {
        bodyError(ec);
        co_return false;
      }
      total += sink.size();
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
  Deadline deadline_;
  std::unique_ptr<Exchange> ex_;  // the request being served, none while idle
  // The read deadline of the request a plain connection waits for while it has no coroutine.
  std::optional<Clock::time_point> idleDeadline_;
  bool closed_ = false;
  bool closedByServer_ = false;
  bool handshakeDone_ = false;
  bool fresh_ = true;  // no request read yet
  bool watching_ = false;
  uint32_t watchGen_ = 0;
};

template <class Conn, class Stream>
void spawn(const std::shared_ptr<HttpServer::Core>& core, Stream stream, std::string remote) {
  auto conn = std::make_shared<Conn>(core, std::move(stream), std::move(remote));
  if (!core->Register(conn.get())) return;
  Conn::Start(std::move(conn));
}

}  // namespace

// TCP_NODELAY and SO_KEEPALIVE come from the listening socket, which accepted sockets inherit.
void StartConnection(const std::shared_ptr<HttpServer::Core>& core, Socket socket,
                     const tcp::endpoint& peer) {
  if (core->opts.tls) {
    // The stream's SSL takes its own reference to the context; ours goes at the end of this call.
    auto tls = core->TlsContext();
    if (!tls) return;  // serving has ended
    spawn<Http1Conn<TlsStream>>(core, TlsStream(std::move(socket), *tls), FormatEndpoint(peer));
  } else {
    spawn<Http1Conn<InqSocket>>(core, InqSocket(std::move(socket)), FormatEndpoint(peer));
  }
}

}  // namespace net::detail

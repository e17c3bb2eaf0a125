// One HTTP/2 connection over TLS: what the client sends feeds the session, the session's frames
// are written a batch at a time, one timer serves every deadline, and handlers run inline or on
// the server's pool exactly as they do for HTTP/1.1, with no thread per stream.
#include "net/server_h2.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/test_hooks.h"
#include "net/block_cache.h"
#include "net/h2_session.h"
#include "net/http1_reader.h"

namespace net::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = H2Clock;

constexpr Clock::time_point kNever = Clock::time_point::max();
// A TLS record at most.
constexpr size_t kReadSize = 16 << 10;
// Read blocks a thread keeps for its connections' next reads.
constexpr size_t kKeptBlocks = 8;
// Frames gathered into one write. While it is in flight at most one more batch is taken, and
// the rest stays queued in nghttp2, where its limits on unanswered acknowledgements apply.
constexpr size_t kWriteBatch = 64 << 10;
// How long a closing connection may take to send its last frames and hear the client's end.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long an ended session may take to get its last frames out when there is no write
// time-out to bound it.
constexpr auto kLastFramesTime = std::chrono::seconds(10);

constexpr std::string_view kAlpn = "\x02h2\x08http/1.1";

Clock::time_point deadlineIn(base::Duration d) {
  return d.count() > 0 ? Clock::now() + d : kNever;
}

// A read holds its block only from the moment bytes are there until the session took them, so
// a thread needs few at once.
using ReadBlocks = BlockCache<kReadSize, kKeptBlocks>;

#ifdef QUILLET_TESTS
std::atomic<size_t> gBlocksHeld{0};
#endif

uint8_t* takeBlock() noexcept {
  return static_cast<uint8_t*>(ReadBlocks::Take());
}

void giveBlock(uint8_t* b) noexcept {
  ReadBlocks::Give(b);
}

H2Limits limitsOf(const ServerOptions& o) {
  H2Limits l;
  l.maxHeaderList = Http1Reader::kMaxHeadBytes;
  l.readTimeout = o.readTimeout;
  l.writeTimeout = o.writeTimeout;
  l.trimAfter = base::TestDuration("QUILLET_H2_TRIM_AFTER", l.trimAfter);
  return l;
}

class H2Conn final : public Connection,
                     public H2Session::Host,
                     public ExchangeHost,
                     private TlsStream::Lender,
                     public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<HttpServer::Core> core, TlsStream stream, std::string remote)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        session_(*this, limitsOf(core_->opts), remote_),
        timer_(lowest().get_executor()) {}
  ~H2Conn() override { Unused(); }

  asio::io_context::executor_type Executor() override { return lowest().get_executor(); }

  bool CloseIfIdle() override {
    if (sockClosed_) return true;
    bool idle = session_.Drain() && session_.Serving() == 0;
    // An idle connection sends its GOAWAY and goes soon, whether or not the client reads it.
    if (idle) closeDeadline_ = std::min(closeDeadline_, Clock::now() + kLingerTime);
    after();
    return idle;
  }

  void Abandon() override { session_.Abandon(); }

  void CloseNow() override {
    closeSocket("use of closed network connection");
    maybeEnd();
  }

  std::shared_ptr<Connection> Lock() override { return weak_from_this().lock(); }

  static void Start(const std::shared_ptr<H2Conn>& c) {
    if (!c->session_.Start()) {
      c->closeSocket("http2: session not started");
      c->maybeEnd();
      return;
    }
    c->read();
    c->after();
  }

  // The request of s is complete up to its body: its exchange starts as an HTTP/1.1 one does.
  void Serve(H2Stream& s) override { s.Start(*core_, *this, remote_, true, false); }

  std::shared_ptr<ExchangeHost> Keep() override { return shared_from_this(); }
  void WantBody(Exchange& ex, size_t limit, BodyReader::Done done) override {
    session_.WantBody(static_cast<H2Stream&>(ex), limit, std::move(done));
  }
  void Wake(Exchange& ex) override {
    session_.Settle(static_cast<H2Stream&>(ex));
    after();
  }

 private:
  Socket& lowest() { return stream_.next_layer(); }

  // After anything that may have changed the session: answer body reads, send what is queued,
  // move the timer, and end once closed and idle.
  void after() {
    session_.Pump();
    if (!sockClosed_) {
      flush();
      // An ended session reads nothing more (see onRead) and has a bounded time for its last
      // frames, even with a client that neither reads them nor closes.
      if (session_.Ended()) closeDeadline_ = std::min(closeDeadline_, lastFramesDeadline());
      rearm();
    }
    maybeEnd();
  }

  Clock::time_point lastFramesDeadline() const {
    auto d = core_->opts.writeTimeout;
    return Clock::now() + (d.count() > 0 ? std::chrono::duration_cast<Clock::duration>(d) : kLastFramesTime);
  }

  // The read takes a block only once OpenSSL has bytes for it (see Lend), and gives it back as
  // soon as the session has taken them: a connection waiting for the client holds none.
  void read() {
    reading_ = true;
    stream_.async_read_lent(*this,
                            [self = shared_from_this()](error_code ec, size_t n) { self->onRead(ec, n); });
  }

  asio::mutable_buffer Lend() noexcept override {
    if (!rbuf_) {
      rbuf_ = takeBlock();
#ifdef QUILLET_TESTS
      if (rbuf_) ++gBlocksHeld;
#endif
    }
    return rbuf_ ? asio::buffer(rbuf_, kReadSize) : asio::mutable_buffer();
  }

  void Unused() noexcept override {
#ifdef QUILLET_TESTS
    if (rbuf_) --gBlocksHeld;
#endif
    giveBlock(std::exchange(rbuf_, nullptr));
  }

  void onRead(const error_code& ec, size_t n) {
    reading_ = false;
    if (sockClosed_) {
      maybeEnd();
      return;
    }
    if (closing_) {
      shutdownTls();
      return;
    }
    if (ec) {
      closeSocket(DescribeReadError(ec, false));
      maybeEnd();
      return;
    }
    session_.Receive(rbuf_, n);  // nghttp2 keeps what it needs of the input
    Unused();
    after();
    // Once the session is over its input is not even read: what the client sends meanwhile
    // waits in the socket, and the linger drains it before the close.
    if (!closing_ && !sockClosed_ && !session_.Ended()) read();
  }

  void flush() {
    if (sockClosed_ || closing_) return;
    if (writing_) {
      // What is queued meanwhile is taken now, up to a batch: a GOAWAY that nghttp2 queued on
      // its own ends the session at once, not only after a write the client may never take.
      if (next_.size() < kWriteBatch) session_.TakeOutput(next_, kWriteBatch);
      return;
    }
    out_.clear();
    if (!next_.empty()) {
      out_.append(next_);
      std::string().swap(next_);
    }
    session_.TakeOutput(out_, kWriteBatch);
    if (out_.empty()) {
      if (session_.Finished()) {
        startClosing();
      } else if (session_.Open() == 0 && session_.Serving() == 0) {
        // Idle: no stream, nothing to send. The session trims its own state once it has been
        // idle for a while (see H2Limits::trimAfter).
        std::string().swap(out_);
      } else if (out_.capacity() > kWriteBatch) {
        std::string().swap(out_);
      }
      return;
    }
    writing_ = true;
    writeDeadline_ = deadlineIn(core_->opts.writeTimeout);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->writeDeadline_ = kNever;
      if (self->sockClosed_) {
        self->maybeEnd();
        return;
      }
      if (ec) {
        self->closeSocket(DescribeReadError(ec, false));
        self->maybeEnd();
        return;
      }
      self->after();
    });
  }

  // Everything is sent: close_notify, then a half-close and a bounded wait for the client's end,
  // so that a reset does not destroy the last frames before the client read them.
  void startClosing() {
    if (closing_ || sockClosed_) return;
    closing_ = true;
    closeDeadline_ = std::min(closeDeadline_, Clock::now() + kLingerTime);
    rearm();
    if (reading_) {
      error_code ig;
      lowest().cancel(ig);  // the read ends, and shutdownTls follows it
    } else {
      shutdownTls();
    }
  }

  void shutdownTls() {
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown([self = shared_from_this()](error_code) {
      if (self->sockClosed_) return self->maybeEnd();
      error_code ig;
      self->lowest().shutdown(tcp::socket::shutdown_send, ig);
      self->linger();
    });
  }

  // What the client still sends is read and dropped, into a block held until the end.
  void linger() {
    if (!Lend().size()) {
      closeSocket("use of closed network connection");
      maybeEnd();
      return;
    }
    lowest().async_read_some(asio::buffer(rbuf_, kReadSize),
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (ec || self->sockClosed_) {
                                 self->Unused();
                                 self->closeSocket("use of closed network connection");
                                 self->maybeEnd();
                                 return;
                               }
                               self->linger();
                             });
  }

  // However the connection ends, every stream's pending read fails with why and its context
  // ends, since the timer that served their deadlines goes with the socket.
  void closeSocket(const std::string& why) {
    if (sockClosed_) return;
    sockClosed_ = true;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    ++timerGen_;
    armed_ = false;
    timer_.cancel();
    std::string().swap(next_);
    session_.Lost(why);
  }

  // The connection leaves the server's list once its socket is closed and no handler of it
  // runs: the pool never runs a handler of a connection the server no longer knows.
  void maybeEnd() {
    if (!sockClosed_ || ended_ || session_.Serving() > 0) return;
    ended_ = true;
    core_->Unregister(this);
  }

  // ---- one timer for every deadline ----
  void rearm() {
    if (sockClosed_) return;
    // A closing connection has only its close and its last write left to time.
    Clock::time_point next = std::min(writeDeadline_, closeDeadline_);
    if (!closing_) next = std::min(next, session_.NextDeadline());
    if (next == kNever || (armed_ && next >= armedAt_)) return;
    armed_ = true;
    armedAt_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code ec) {
      if (gen != self->timerGen_) return;
      self->armed_ = false;
      if (ec || self->sockClosed_) return;
      self->onTimer();
    });
  }

  void onTimer() {
    Clock::time_point now = Clock::now();
    // A write the client does not take, a close that does not finish, or a deadline that ends
    // the whole connection.
    if (now >= writeDeadline_ || now >= closeDeadline_ || !session_.OnTime(now)) {
      closeSocket("i/o timeout");
      maybeEnd();
      return;
    }
    after();
  }

  std::shared_ptr<HttpServer::Core> core_;
  TlsStream stream_;
  std::string remote_;
  H2Session session_;
  asio::steady_timer timer_;
  uint8_t* rbuf_ = nullptr;  // lent to the read in progress (from the thread's blocks), if any
  std::string out_;          // the write in flight
  std::string next_;         // taken while it was in flight, to go next
  Clock::time_point writeDeadline_ = kNever;
  Clock::time_point closeDeadline_ = kNever;
  Clock::time_point armedAt_ = kNever;
  uint32_t timerGen_ = 0;
  bool armed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool sockClosed_ = false;
  bool ended_ = false;
};

}  // namespace

size_t H2ReadBlocksHeld() {
#ifdef QUILLET_TESTS
  return gBlocksHeld.load();
#else
  return 0;
#endif
}

std::string_view AlpnProtocols() {
  return kAlpn;
}

bool NegotiatedH2(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return len == 2 && p[0] == 'h' && p[1] == '2';
}

void StartH2Connection(const std::shared_ptr<HttpServer::Core>& core, TlsStream stream, std::string remote) {
  auto conn = std::make_shared<H2Conn>(core, std::move(stream), std::move(remote));
  if (!core->Register(conn.get())) return;
  H2Conn::Start(conn);
}

}  // namespace net::detail

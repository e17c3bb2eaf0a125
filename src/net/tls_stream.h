// The server's TLS stream. OpenSSL reads and writes the socket itself, through a small BIO over
// the socket's own reads (which know when the socket is empty, see inq_socket.h) and sends,
// where Asio's stream would pass every record through a pair of memory BIOs, its own buffers and
// a chain of composed operations. Each operation (handshake, read, write, shutdown) is one
// operation of the socket's reactor: it tries OpenSSL, and while OpenSSL waits for the socket to
// turn readable or writable it waits in that queue for the socket's next readiness event.
//
// Errors are reported as Asio's TLS stream reports them: eof for the peer's close_notify,
// stream_truncated for an end of stream without one, OpenSSL's error codes in Asio's ssl
// category, and the system's errors as they are.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "net/asio_internals.h"
#include "net/inq_socket.h"

namespace net::detail {

class TlsStream {
 public:
  using executor_type = Socket::executor_type;

  TlsStream(Socket&& s, boost::asio::ssl::context& ctx);
  // Moves only with no operation queued (a connection hands its stream on between reads).
  TlsStream(TlsStream&& o) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() { return sock_.get_executor(); }
  InqSocket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == boost::asio::ssl::stream_base::server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
    return initiate<void(boost::system::error_code)>(Kind::Handshake, nullptr, 0, std::forward<Token>(token));
  }
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return initiate<void(boost::system::error_code)>(Kind::Shutdown, nullptr, 0, std::forward<Token>(token));
  }
  // Like Asio's TLS stream, reads into and writes from the first non-empty buffer only.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    auto b = asio_internal::MutableBuffers<MutableBufferSequence>::first(buffers);
    return initiate<void(boost::system::error_code, size_t)>(Kind::Read, b.data(), b.size(),
                                                             std::forward<Token>(token));
  }
  // Lends a read its buffer only while it reads: Lend when the read tries OpenSSL, Unused when
  // that try took nothing, so that a connection waiting for bytes holds no buffer.
  class Lender {
   public:
    // The buffer to read into; an empty one when none can be had (the read fails).
    virtual boost::asio::mutable_buffer Lend() noexcept = 0;
    // The try read nothing into the buffer Lend gave: it is not needed until the next try.
    virtual void Unused() noexcept = 0;

   protected:
    ~Lender() = default;
  };
  // A read into the buffer of lender, lent anew at each try; the bytes read are in the buffer
  // of the last Lend.
  template <typename Token>
  auto async_read_lent(Lender& lender, Token&& token) {
    return initiate<void(boost::system::error_code, size_t)>(Kind::Read, nullptr, 0,
                                                             std::forward<Token>(token), &lender);
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto b = asio_internal::ConstBuffers<ConstBufferSequence>::first(buffers);
    return initiate<void(boost::system::error_code, size_t)>(Kind::Write, const_cast<void*>(b.data()),
                                                             b.size(), std::forward<Token>(token));
  }

 private:
  enum class Kind { Handshake, Read, Write, Shutdown };
  template <typename Handler, bool WithSize>
  class Op;

  // One try of an operation: whether it finished (bytes or error set), and otherwise which
  // readiness it waits for (the reactor's read_op or write_op).
  struct Try {
    bool finished;
    int wait;
  };
  Try attempt(Kind kind, void* data, size_t size, size_t& bytes, boost::system::error_code& ec);

  template <typename Signature, typename Token>
  auto initiate(Kind kind, void* data, size_t size, Token&& token, Lender* lender = nullptr) {
    return boost::asio::async_initiate<Token, Signature>(
        [this, kind, data, size, lender](auto handler) {
          start<std::is_same_v<Signature, void(boost::system::error_code, size_t)>>(kind, data, size, lender,
                                                                                    handler);
        },
        token);
  }
  template <bool WithSize, typename Handler>
  void start(Kind kind, void* data, size_t size, Lender* lender, Handler& handler);

  static BIO_METHOD* Method();
  static int bioRead(BIO* b, char* out, size_t len, size_t* readBytes);
  static int bioWrite(BIO* b, const char* in, size_t len, size_t* written);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

  InqSocket sock_;
  SSL* ssl_ = nullptr;
  boost::system::error_code sysError_;  // the socket's last error, for SSL_ERROR_SYSCALL
};

template <typename Handler, bool WithSize>
class TlsStream::Op final : public asio_internal::ReactorOp {
  using ReactorOp = asio_internal::ReactorOp;
  using IoExecutor = Socket::executor_type;

 public:
  QUILLET_ASIO_OP_PTR(Op);

  Op(TlsStream& s, Kind kind, void* data, size_t size, Lender* lender, Handler& handler,
     const IoExecutor& io_ex)
      : ReactorOp(boost::system::error_code(), &Op::perform, &Op::complete),
        stream_(s),
        kind_(kind),
        data_(data),
        size_(size),
        lender_(lender),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Runs on the socket's thread. Done also when OpenSSL waits for the other readiness: complete
  // then queues the operation again, in the other queue.
  static status perform(ReactorOp* base) {
    auto* o = static_cast<Op*>(base);
    if (o->lender_) {
      boost::asio::mutable_buffer b = o->lender_->Lend();
      o->data_ = b.data();
      o->size_ = b.size();
      if (o->size_ == 0) {
        o->ec_ = boost::asio::error::no_memory;
        return done;
      }
    }
    Try t = o->stream_.attempt(o->kind_, o->data_, o->size_, o->bytes_transferred_, o->ec_);
    if (o->lender_ && (!t.finished || o->bytes_transferred_ == 0)) o->lender_->Unused();
    if (t.finished) {
      // Only a read may tell the reactor that the socket is empty.
      bool empty = o->queue_ == asio_internal::kReadQueue && o->stream_.sock_.Exhausted();
      return empty ? done_and_exhausted : done;
    }
    if (t.wait == o->queue_) return not_done;
    o->requeue_ = t.wait;
    return done;
  }

  static void complete(void* owner, asio_internal::Operation* base, const boost::system::error_code&,
                       size_t) {
    auto* o = static_cast<Op*>(base);
    if (owner && o->requeue_ >= 0 && !o->ec_) {
      // OpenSSL waits for the other readiness (a read that must send, or a write that must
      // receive first): wait for it, re-armed, so that a socket already ready reports at once.
      o->queue_ = std::exchange(o->requeue_, -1);
      InqSocket& sock = o->stream_.sock_;
      asio_internal::StartOp(sock.Reactor(), sock.State(), o->queue_, o, true, false);
      return;
    }
    ptr p = {std::addressof(o->handler_), o, o};
    asio_internal::HandlerWork<Handler, IoExecutor> w(std::move(o->work_));
    if constexpr (WithSize) {
      asio_internal::Bound2<Handler, boost::system::error_code, size_t> handler(o->handler_, o->ec_,
                                                                                o->bytes_transferred_);
      asio_internal::FinishOp(owner, p, w, handler);
    } else {
      asio_internal::Bound1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
      asio_internal::FinishOp(owner, p, w, handler);
    }
  }

  int queue_ = asio_internal::kReadQueue;  // the queue it waits in

 private:
  TlsStream& stream_;
  Kind kind_;
  void* data_;
  size_t size_;
  Lender* lender_;  // lends data_ and size_ at each try, when set
  int requeue_ = -1;
  Handler handler_;
  asio_internal::HandlerWork<Handler, IoExecutor> work_;
};

template <bool WithSize, typename Handler>
void TlsStream::start(Kind kind, void* data, size_t size, Lender* lender, Handler& handler) {
  using O = Op<Handler, WithSize>;
  asio_internal::SocketState& state = sock_.State();
  asio_internal::Reactor& reactor = sock_.Reactor();
  bool continuation = asio_internal::IsContinuation(handler);
  typename O::ptr p = {std::addressof(handler), O::ptr::allocate(handler), 0};
  p.p = new (p.v) O(*this, kind, data, size, lender, handler, get_executor());
  O* op = p.p;
  p.v = p.p = 0;
  if ((kind == Kind::Read || kind == Kind::Write) && size == 0 && !lender) {
    asio_internal::PostImmediate(reactor, op, continuation);
    return;
  }
  if (!asio_internal::NonBlocking(state)) {
    op->ec_ = boost::asio::error::operation_not_supported;
    asio_internal::PostImmediate(reactor, op, continuation);
    return;
  }
  if (kind == Kind::Write || kind == Kind::Shutdown) op->queue_ = asio_internal::kWriteQueue;
  // The reactor skips its first try after a read that emptied the socket. A read that waits for
  // the next request may skip it too, unless OpenSSL holds bytes already; any other read tries
  // now, as a plain read does (inq_socket.h). A write leaves its first try to the reactor.
  bool idle = sock_.TakeIdleRead();
  bool tryNow = kind == Kind::Handshake || kind == Kind::Shutdown ||
                (kind == Kind::Read && (SSL_has_pending(ssl_) || (sock_.Exhausted() && !idle)));
  if (tryNow && O::perform(op) != asio_internal::kNotDone) {
    // Finished, or waits in the other queue: complete (or re-queue) through the scheduler.
    asio_internal::PostImmediate(reactor, op, continuation);
    return;
  }
  asio_internal::StartOp(reactor, state, op->queue_, op, continuation, true);
}

}  // namespace net::detail

// The server's TCP socket. Its reads ask the kernel how many bytes the socket still holds
// (TCP_INQ, which counts an end of stream as one), so that a read that emptied it can tell
// Asio's reactor so. The reactor keeps each socket registered for reading, edge-triggered, and
// normally tries a new read at once before it waits; after a read that emptied the socket it
// queues the next one without that try, and the next readiness event runs it. Between requests
// that try finds nothing almost every time: a system call per request saved.
//
// A short read alone would not do: an end of stream that came with the last bytes raises no
// further event, and the connection would wait for its deadline instead of ending. Nor does the
// count tell of a reset that came with the last bytes. So only the read that waits for the
// next request (an idle read) skips its try; any other read after one that emptied the socket
// tries at once, and meets the reset. An idle read that misses one serves its request and then
// fails to send the reply, or, when the request is incomplete, ends at the next read.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "net/asio_internals.h"
#include "net/server_core.h"

namespace net::detail {

// A queued read refers to its socket: move one only with no read queued (a connection hands its
// stream on only between reads).
class InqSocket : public Socket {
 public:
  explicit InqSocket(Socket&& s) : Socket(std::move(s)), reactor_(&asio_internal::ReactorOf(get_executor())) {
    boost::system::error_code ec;
    non_blocking(true, ec);  // reads of our own kind must not block
    int on = 1;
    // Without the count every read tries at once, as Asio's own do.
    inq_ = !ec && ::setsockopt(native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
  }

  // Marks the next read as one that waits for the next request (see above); cleared by that
  // read, or by passing false once the wait is over.
  void SetIdleRead(bool idle) { idleRead_ = idle; }
  // Whether the next read waits for the next request; clears the mark.
  bool TakeIdleRead() { return std::exchange(idleRead_, false); }
  // Whether the last read that found bytes left the socket empty.
  bool Exhausted() const { return exhausted_; }

  // One try of a read of the socket's reactor into iov[0..count): the reactor's status for it,
  // with the bytes read or the error; notes whether it emptied the socket.
  asio_internal::OpStatus PerformRead(iovec* iov, size_t count, size_t& bytes, boost::system::error_code& ec);

  // The socket's state and reactor, for operations of the reactor of our own (asio_internals.h).
  asio_internal::SocketState& State() { return asio_internal::StateOf(*this); }
  asio_internal::Reactor& Reactor() { return *reactor_; }

  // Hides Socket::async_read_some. (The TLS stream reads through PerformRead.)
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) { startRead(b, handler); }, token, buffers);
  }

 private:
  template <typename Buffers, typename Handler>
  class ReadOp;

  template <typename Buffers, typename Handler>
  void startRead(const Buffers& buffers, Handler& handler);

  asio_internal::Reactor* reactor_;  // the socket's, looked up once
  bool inq_ = false;                 // reads report the bytes left (TCP_INQ)
  bool idleRead_ = false;            // the next read waits for the next request
  bool exhausted_ = false;           // the last read told the reactor the socket is empty
};

template <typename Buffers, typename Handler>
class InqSocket::ReadOp final : public asio_internal::ReactorOp {
  using ReactorOp = asio_internal::ReactorOp;
  using IoExecutor = Socket::executor_type;
  using Adapter = asio_internal::MutableBuffers<Buffers>;

 public:
  QUILLET_ASIO_OP_PTR(ReadOp);

  ReadOp(InqSocket& sock, const Buffers& buffers, Handler& handler, const IoExecutor& io_ex)
      : ReactorOp(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
        sock_(sock),
        buffers_(buffers),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Runs on the socket's thread, with its reactor state locked (or before the reactor has it).
  // The socket is open, and so alive, whenever the reactor runs the operation.
  static status perform(ReactorOp* base) {
    auto* o = static_cast<ReadOp*>(base);
    Adapter bufs(o->buffers_);
    return o->sock_.PerformRead(bufs.buffers(), bufs.count(), o->bytes_transferred_, o->ec_);
  }

  // As Asio's own read operations complete. Owner is null when the io_context is destroyed
  // with the read still queued.
  static void complete(void* owner, asio_internal::Operation* base, const boost::system::error_code&,
                       size_t) {
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio_internal::HandlerWork<Handler, IoExecutor> w(std::move(o->work_));
    asio_internal::Bound2<Handler, boost::system::error_code, size_t> handler(o->handler_, o->ec_,
                                                                              o->bytes_transferred_);
    asio_internal::FinishOp(owner, p, w, handler);
  }

 private:
  InqSocket& sock_;
  Buffers buffers_;
  Handler handler_;
  asio_internal::HandlerWork<Handler, IoExecutor> work_;
};

inline asio_internal::OpStatus InqSocket::PerformRead(iovec* iov, size_t count, size_t& bytes,
                                                      boost::system::error_code& ec) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  ssize_t n;
  msghdr msg;
  do {
    msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (inq_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    n = ::recvmsg(native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return asio_internal::kNotDone;
  bool empty = false;
  if (n > 0 && inq_) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_TCP && cm->cmsg_type == TCP_CM_INQ && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left;
        std::memcpy(&left, CMSG_DATA(cm), sizeof left);
        empty = left == 0;
      }
    }
  }
  exhausted_ = empty;
  if (n > 0) {
    bytes = size_t(n);
    return empty ? asio_internal::kDoneAndExhausted : asio_internal::kDone;
  }
  ec = n == 0 ? boost::system::error_code(boost::asio::error::eof)
              : boost::system::error_code(errno, boost::asio::error::get_system_category());
  return asio_internal::kDone;
}

template <typename Buffers, typename Handler>
void InqSocket::startRead(const Buffers& buffers, Handler& handler) {
  using Op = ReadOp<Buffers, Handler>;
  asio_internal::SocketState& state = State();
  asio_internal::Reactor& reactor = Reactor();
  bool continuation = asio_internal::IsContinuation(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);  // before the op takes the handler
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(*this, buffers, handler, get_executor());
  asio_internal::ConnectCancellation(slot, p.p, reactor, state);
  const bool nonBlocking = asio_internal::NonBlocking(state);
  if (asio_internal::MutableBuffers<Buffers>::all_empty(buffers) || !nonBlocking) {
    // Nothing to read, or a read that would block the thread: done at once (the latter fails).
    if (!nonBlocking) p.p->ec_ = boost::asio::error::operation_not_supported;
    asio_internal::PostImmediate(reactor, p.p, continuation);
  } else {
    // After a read that emptied the socket the reactor will not try this one before the next
    // readiness event; unless it waits for the next request, it tries now.
    bool idle = std::exchange(idleRead_, false);
    if (exhausted_ && !idle && Op::perform(p.p) != asio_internal::kNotDone) {
      asio_internal::PostImmediate(reactor, p.p, continuation);
    } else {
      asio_internal::StartOp(reactor, state, asio_internal::kReadQueue, p.p, continuation, true);
    }
  }
  p.v = p.p = 0;
}

}  // namespace net::detail

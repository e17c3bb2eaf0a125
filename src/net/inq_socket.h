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
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/server_core.h"

namespace net::detail {

// The end of a reactor operation's completion, as Asio's own operations end: bound has taken the
// handler and its results out of the operation, whose memory (held by p) is freed first; then
// the handler runs through its work guard, unless the io_context is being destroyed (owner
// null).
template <typename Ptr, typename Work, typename Bound>
void FinishReactorOp(void* owner, Ptr& p, Work& work, Bound& bound) {
  namespace ad = boost::asio::detail;
  p.h = ad::addressof(bound.handler_);
  p.reset();
  if (owner) {
    ad::fenced_block b(ad::fenced_block::half);
    work.complete(bound, bound.handler_);
  }
}

// A queued read refers to its socket: move one only with no read queued (a connection hands its
// stream on only between reads).
class InqSocket : public Socket {
 public:
  explicit InqSocket(Socket&& s)
      : Socket(std::move(s)),
        reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
            static_cast<boost::asio::execution_context&>(get_executor().context()))) {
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
  boost::asio::detail::reactor_op::status PerformRead(iovec* iov, size_t count, size_t& bytes,
                                                      boost::system::error_code& ec);

  boost::asio::detail::reactive_socket_service_base::base_implementation_type& Impl() {
    return impl_.get_implementation();
  }
  boost::asio::detail::reactor& Reactor() { return *reactor_; }

  // Hides Socket::async_read_some. (The TLS stream reads through PerformRead.)
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) { startRead(b, handler); }, token, buffers);
  }

 private:
  template <typename Buffers, typename Handler>
  class ReadOp;

  // Per-operation cancellation, as Asio's own reads have it.
  class Cancellation {
   public:
    Cancellation(boost::asio::detail::reactor* r, boost::asio::detail::reactor::per_descriptor_data* d,
                 int fd)
        : reactor_(r), data_(d), fd_(fd) {}
    void operator()(boost::asio::cancellation_type_t type) {
      using boost::asio::cancellation_type;
      if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
        reactor_->cancel_ops_by_key(fd_, *data_, boost::asio::detail::reactor::read_op, this);
    }

   private:
    boost::asio::detail::reactor* reactor_;
    boost::asio::detail::reactor::per_descriptor_data* data_;
    int fd_;
  };

  template <typename Buffers, typename Handler>
  void startRead(const Buffers& buffers, Handler& handler);

  boost::asio::detail::reactor* reactor_;  // the socket's, looked up once
  bool inq_ = false;                       // reads report the bytes left (TCP_INQ)
  bool idleRead_ = false;                  // the next read waits for the next request
  bool exhausted_ = false;                 // the last read told the reactor the socket is empty
};

template <typename Buffers, typename Handler>
class InqSocket::ReadOp final : public boost::asio::detail::reactor_op {
  using IoExecutor = Socket::executor_type;
  using Adapter = boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>;

 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(InqSocket& sock, const Buffers& buffers, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
        sock_(sock),
        buffers_(buffers),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Runs on the socket's thread, with its reactor state locked (or before the reactor has it).
  // The socket is open, and so alive, whenever the reactor runs the operation.
  static status perform(reactor_op* base) {
    auto* o = static_cast<ReadOp*>(base);
    Adapter bufs(o->buffers_);
    return o->sock_.PerformRead(bufs.buffers(), bufs.count(), o->bytes_transferred_, o->ec_);
  }

  // As Asio's own read operations complete. Owner is null when the io_context is destroyed
  // with the read still queued.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       size_t) {
    namespace ad = boost::asio::detail;
    auto* o = static_cast<ReadOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, size_t> handler(o->handler_, o->ec_,
                                                                    o->bytes_transferred_);
    FinishReactorOp(owner, p, w, handler);
  }

 private:
  InqSocket& sock_;
  Buffers buffers_;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

inline boost::asio::detail::reactor_op::status InqSocket::PerformRead(iovec* iov, size_t count, size_t& bytes,
                                                                      boost::system::error_code& ec) {
  using Op = boost::asio::detail::reactor_op;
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
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Op::not_done;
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
    return empty ? Op::done_and_exhausted : Op::done;
  }
  ec = n == 0 ? boost::system::error_code(boost::asio::error::eof)
              : boost::system::error_code(errno, boost::asio::error::get_system_category());
  return Op::done;
}

template <typename Buffers, typename Handler>
void InqSocket::startRead(const Buffers& buffers, Handler& handler) {
  namespace ad = boost::asio::detail;
  using Op = ReadOp<Buffers, Handler>;
  auto& impl = Impl();
  ad::reactor& reactor = Reactor();
  bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), 0};
  p.p = new (p.v) Op(*this, buffers, handler, get_executor());
  if (slot.is_connected()) {
    p.p->cancellation_key_ =
        &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  }
  if (ad::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>::all_empty(buffers) ||
      !(impl.state_ & ad::socket_ops::non_blocking)) {
    // Nothing to read, or a read that would block the thread: done at once (the latter fails).
    if (!(impl.state_ & ad::socket_ops::non_blocking)) p.p->ec_ = boost::asio::error::operation_not_supported;
    reactor.post_immediate_completion(p.p, continuation);
  } else {
    // After a read that emptied the socket the reactor will not try this one before the next
    // readiness event; unless it waits for the next request, it tries now.
    bool idle = std::exchange(idleRead_, false);
    if (exhausted_ && !idle && Op::perform(p.p) != ad::reactor_op::not_done) {
      reactor.post_immediate_completion(p.p, continuation);
    } else {
      reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
    }
  }
  p.v = p.p = 0;
}

}  // namespace net::detail

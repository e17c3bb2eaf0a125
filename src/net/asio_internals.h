// The private parts of Asio that the server's own socket operations rely on (the reads of
// InqSocket, the idle read, the operations of TlsStream), named here and nowhere else.
//
// Those operations are operations of the socket's reactor, as Asio's own reads and writes are:
// they queue in the reactor without a system call, run when the socket turns ready, and can tell
// the reactor that a read emptied the socket. Asio offers no public way to write one, so they
// use its detail namespace, which changes between releases without notice. This header was
// checked against Asio 1.26.0 (Boost 1.81, Debian 12). On an upgrade, re-check against the new
// epoll_reactor, reactor_op, reactive_socket_service_base and the read operation
// (reactive_socket_recv_op.hpp) that the operations here are modelled on:
//  - reactor_op: its constructor (error, perform, complete), the members ec_,
//    bytes_transferred_ and cancellation_key_, and the status values, in particular
//    done_and_exhausted (a read that emptied the socket; the reactor then skips its first try
//    of the next read);
//  - epoll_reactor::start_op (queue, descriptor, per-descriptor data, operation, continuation,
//    allow speculative) and its read_op / write_op queues, post_immediate_completion
//    (operation, continuation), cancel_ops_by_key, and that the socket stays registered
//    edge-triggered for reading;
//  - the socket's state: basic_socket's protected impl_, and in it socket_, reactor_data_ and
//    state_ with socket_ops::non_blocking;
//  - how an operation completes (operation::complete with a null owner on destruction,
//    handler_work, binder1 / binder2 and their handler_, fenced_block, the handler memory of
//    BOOST_ASIO_DEFINE_HANDLER_PTR and thread_info_base) and how a handler tells that it is a
//    continuation;
//  - buffer_sequence_adapter (buffers(), count(), all_empty, first).
// Asio 1.27 and later changed how operations complete (immediate executors), so a newer Boost
// needs that reading before the assertion below is widened.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service_base.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/version.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <memory>

static_assert(BOOST_VERSION / 100 == 1081 && BOOST_ASIO_VERSION == 102600,
              "asio_internals.h was checked against Asio 1.26.0 (Boost 1.81) only: re-check what its "
              "opening comment lists against this Asio, then widen this assertion");

namespace net::asio_internal {

// An operation of a socket's reactor: perform tries it on the socket's thread (with the
// reactor's lock for the descriptor held: it must not throw), complete ends it.
using ReactorOp = boost::asio::detail::reactor_op;
// What complete receives (the scheduler's operation).
using Operation = boost::asio::detail::operation;
using OpStatus = ReactorOp::status;
// perform's answers: wait for the next readiness event; done; done, and the read emptied the
// socket, so that the reactor does not try the next read before the next event.
inline constexpr OpStatus kNotDone = ReactorOp::not_done;
inline constexpr OpStatus kDone = ReactorOp::done;
inline constexpr OpStatus kDoneAndExhausted = ReactorOp::done_and_exhausted;

// The reactor (epoll) that sockets register with, and its two queues of a descriptor.
using Reactor = boost::asio::detail::reactor;
inline constexpr int kReadQueue = Reactor::read_op;
inline constexpr int kWriteQueue = Reactor::write_op;

// What Asio's socket service keeps of a socket: the descriptor, its registration with the
// reactor, its flags.
using SocketState = boost::asio::detail::reactive_socket_service_base::base_implementation_type;

// The state of socket, kept in basic_socket's protected impl_, which a class derived from the
// socket's type may name: Peek is one, and is never made.
template <class Socket>
SocketState& StateOf(Socket& socket) {
  struct Peek : Socket {
    static auto Member() { return &Peek::impl_; }
  };
  return (socket.*Peek::Member()).get_implementation();
}

// The reactor of the io_context that executor belongs to. (A service lookup takes a lock: look
// it up once per socket.)
template <class Executor>
Reactor& ReactorOf(const Executor& executor) {
  return boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(executor.context()));
}

// Whether the socket is in non-blocking mode, without which a reactor operation would block the
// thread.
inline bool NonBlocking(const SocketState& s) {
  return (s.state_ & boost::asio::detail::socket_ops::non_blocking) != 0;
}

// Queues op in the socket's queue (kReadQueue or kWriteQueue). With speculative, the reactor
// first tries it at once, unless operations wait in that queue or (reads) the last read
// reported the socket exhausted; without, it re-arms the descriptor (a system call), so that a
// socket that is ready already reports at once.
inline void StartOp(Reactor& r, SocketState& s, int queue, ReactorOp* op, bool continuation,
                    bool speculative) {
  r.start_op(queue, s.socket_, s.reactor_data_, op, continuation, speculative);
}

// Completes op through the scheduler, at once, without the socket.
inline void PostImmediate(Reactor& r, ReactorOp* op, bool continuation) {
  r.post_immediate_completion(op, continuation);
}

// Per-operation cancellation of a queued read (a cancellation slot's handler), as Asio's own
// reads have it: cancels the reads queued with this object as their key.
class ReadCancellation {
 public:
  ReadCancellation(Reactor* r, SocketState& s) : reactor_(r), data_(&s.reactor_data_), fd_(s.socket_) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, kReadQueue, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
};

// Makes a read op queued for s cancellable through the handler's cancellation slot, when it has
// one.
template <class Slot>
void ConnectCancellation(Slot& slot, ReactorOp* op, Reactor& r, SocketState& s) {
  if (slot.is_connected()) op->cancellation_key_ = &slot.template emplace<ReadCancellation>(&r, s);
}

// Memory for an operation with no handler of its own to allocate with (the idle read): the
// small-block cache of the calling thread that Asio's own operations use.
inline void* AllocateOp(size_t size) {
  using boost::asio::detail::thread_context;
  using boost::asio::detail::thread_info_base;
  return thread_info_base::allocate(thread_info_base::default_tag(),
                                    thread_context::top_of_thread_call_stack(), size);
}
inline void FreeOp(void* p, size_t size) {
  using boost::asio::detail::thread_context;
  using boost::asio::detail::thread_info_base;
  thread_info_base::deallocate(thread_info_base::default_tag(), thread_context::top_of_thread_call_stack(), p,
                               size);
}

// The handler's side of an operation, as Asio's own operations have it: the work guard of the
// handler's executor, the handler bound to its results, whether it continues the operation
// before it (then it may run without a trip through the scheduler).
template <class Handler, class IoExecutor>
using HandlerWork = boost::asio::detail::handler_work<Handler, IoExecutor>;
template <class Handler, class Arg1>
using Bound1 = boost::asio::detail::binder1<Handler, Arg1>;
template <class Handler, class Arg1, class Arg2>
using Bound2 = boost::asio::detail::binder2<Handler, Arg1, Arg2>;
template <class Handler>
bool IsContinuation(Handler& handler) {
  return boost_asio_handler_cont_helpers::is_continuation(handler);
}

// Declares, inside an operation class template with a template parameter named Handler, the
// type ptr that allocates the operation with the handler's allocator and frees it.
#define QUILLET_ASIO_OP_PTR(op) BOOST_ASIO_DEFINE_HANDLER_PTR(op)

// The end of an operation's completion, as Asio's own operations end: bound has taken the
// handler and its results out of the operation, whose memory (held by p) is freed first; then
// the handler runs through its work guard, unless the io_context is being destroyed (owner
// null).
template <typename Ptr, typename Work, typename Bound>
void FinishOp(void* owner, Ptr& p, Work& work, Bound& bound) {
  p.h = std::addressof(bound.handler_);
  p.reset();
  if (owner) {
    boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
    work.complete(bound, bound.handler_);
  }
}

// A buffer sequence as the system's iovec array, and its first non-empty buffer.
template <class Buffers>
using MutableBuffers = boost::asio::detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>;
template <class Buffers>
using ConstBuffers = boost::asio::detail::buffer_sequence_adapter<boost::asio::const_buffer, Buffers>;

}  // namespace net::asio_internal

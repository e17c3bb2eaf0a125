// The read an idle plain HTTP/1.1 connection waits for its next request with: an operation of
// the socket's reactor that holds no coroutine frame and takes a head block only once bytes are there.
#pragma once

#include <sys/uio.h>

#include <exception>
#include <memory>
#include <new>

#include "net/asio_internals.h"
#include "net/inq_socket.h"
#include "net/read_buffer.h"

namespace net::detail {

// An operation of the socket's reactor, as Asio's own reads are. Asio keeps the socket
// registered for reading (edge-triggered), so queueing this read costs no system call, where a
// wait for readiness re-arms the descriptor (epoll_ctl) every time. Like the socket's other
// reads it is tried at once only when the last read did not empty the socket or the socket
// became readable since (inq_socket.h).
//
// Owner is the connection, which the operation holds (and nothing else, as every idle connection
// has one queued): its socket IdleSocket() and buffer IdleBuffer(), and the completion
// Owner::AfterIdleRead(std::shared_ptr<Owner>, const error_code&), which runs on the socket's
// thread and must not throw.
template <class Owner>
class IdleRead final : public asio_internal::ReactorOp {
  using ReactorOp = asio_internal::ReactorOp;

 public:
  // Queues the read: once bytes are there, up to kHeadRead of them go into the owner's buffer.
  static void Start(std::shared_ptr<Owner> owner) {
    InqSocket& sock = owner->IdleSocket();
    asio_internal::SocketState& state = sock.State();
    void* mem = asio_internal::AllocateOp(sizeof(IdleRead));
    auto* op = new (mem) IdleRead(std::move(owner));
    if (!asio_internal::NonBlocking(state)) {
      op->ec_ = boost::asio::error::operation_not_supported;  // it would block the thread
      asio_internal::PostImmediate(sock.Reactor(), op, false);
      return;
    }
    asio_internal::StartOp(sock.Reactor(), state, asio_internal::kReadQueue, op, false, true);
  }

 private:
  explicit IdleRead(std::shared_ptr<Owner> owner)
      : ReactorOp(boost::system::error_code(), &IdleRead::perform, &IdleRead::complete),
        owner_(std::move(owner)) {}

  // Runs on the connection's thread, with the socket's reactor state locked: must not throw.
  static status perform(ReactorOp* base) {
    auto* op = static_cast<IdleRead*>(base);
    ReadBuffer& buf = op->owner_->IdleBuffer();
    try {
      auto b = buf.prepare(kHeadRead);
      iovec iov{b.data(), b.size()};
      size_t n = 0;
      status s = op->owner_->IdleSocket().PerformRead(&iov, 1, n, op->ec_);
      if (n > 0) {
        buf.commit(n);
      } else {
        buf.shrink_to_fit();  // the block is taken again once bytes are there
      }
      return s;
    } catch (const std::exception&) {
      buf.shrink_to_fit();
      op->ec_ = boost::asio::error::no_memory;
      return done;
    }
  }

  // Owner is null when the io_context is destroyed with the read still queued.
  static void complete(void* owner, asio_internal::Operation* base, const boost::system::error_code&,
                       size_t) {
    auto* op = static_cast<IdleRead*>(base);
    std::shared_ptr<Owner> conn = std::move(op->owner_);
    boost::system::error_code ec = op->ec_;
    op->~IdleRead();
    asio_internal::FreeOp(op, sizeof(IdleRead));
    if (!owner) return;
    Owner::AfterIdleRead(std::move(conn), ec);
  }

  std::shared_ptr<Owner> owner_;
};

}  // namespace net::detail

// The time limit of the one read or write in progress on a connection, served by a single timer
// that requests on a busy connection rarely touch.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/duration.h"

namespace net::detail {

using IoClock = std::chrono::steady_clock;
inline constexpr IoClock::time_point kNoDeadline = IoClock::time_point::max();

// The deadline d from now; none for d <= 0.
inline IoClock::time_point DeadlineIn(base::Duration d) {
  return d.count() > 0 ? IoClock::now() + d : kNoDeadline;
}

// The timer is re-armed only when a deadline comes earlier than the one it is set for, and when
// it fires early it sets itself for the deadline then in force, so that moving deadlines costs
// nothing but two stores.
//
// What it needs of Owner, its connection: shared_from_this() (holds the connection while the
// timer waits), Closed() (a closed connection's deadline does nothing more) and TimedOut(writing)
// (what the connection does when the operation in progress ran out of time).
template <class Owner>
class IoDeadline {
 public:
  IoDeadline(Owner* owner, boost::asio::io_context::executor_type ex) : owner_(owner), timer_(ex) {}

  // An operation begins that must end by at (kNoDeadline: any time); writing tells the owner
  // which kind ran out of time.
  void Begin(IoClock::time_point at, bool writing = false) {
    at_ = at;
    pending_ = true;
    writing_ = writing;
    if (at == kNoDeadline || (armed_ && at >= armedAt_)) return;
    if (at <= IoClock::now()) {
      expire();
      return;
    }
    arm(at);
  }
  // The operation ended.
  void End() { pending_ = false; }
  // Whether an operation ran out of time (reads then report "i/o timeout").
  bool Expired() const { return expired_; }
  // No more deadlines: the timer lets its connection go.
  void Stop() {
    ++gen_;
    armed_ = false;
    timer_.cancel();
  }

 private:
  void arm(IoClock::time_point at) {
    armed_ = true;
    armedAt_ = at;
    timer_.expires_at(at);
    // The handler holds the connection through a pointer to this deadline that shares its
    // ownership: a pending wait costs what one pointer of the connection would.
    std::shared_ptr<IoDeadline> self(owner_->shared_from_this(), this);
    timer_.async_wait([self = std::move(self), gen = ++gen_](boost::system::error_code ec) {
      IoDeadline& d = *self;
      if (gen != d.gen_) return;
      d.armed_ = false;
      if (ec || d.owner_->Closed() || !d.pending_ || d.at_ == kNoDeadline) return;
      if (IoClock::now() >= d.at_) {
        d.expire();
      } else {
        d.arm(d.at_);
      }
    });
  }
  void expire() {
    expired_ = true;
    owner_->TimedOut(writing_);
  }

  Owner* owner_;
  boost::asio::steady_timer timer_;
  IoClock::time_point at_ = kNoDeadline;  // deadline of the operation in progress
  IoClock::time_point armedAt_;           // when the timer fires
  uint32_t gen_ = 0;                      // tells a stale timer wake-up from the current one
  bool armed_ = false;
  bool pending_ = false;
  bool writing_ = false;
  bool expired_ = false;
};

}  // namespace net::detail

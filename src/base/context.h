// Cancellation context: a cancel signal with an optional deadline, passed into every store
// call, HTTP exchange and wait. A derived context ends when its parent ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends. The default-constructed Context is the same.
  Context();
  static Context Background() { return Context(); }
  // A child that ends when Cancel is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline, with "context deadline exceeded".
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and its children with "context canceled"; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Runs fn once when the context ends, on the task that ends it (at once, on this task,
  // when it already has). fn must be short and must not block. Returns a handle for RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  // Unregisters a callback; after it returns the callback is not running and will not run.
  void RemoveOnDone(uint64_t handle) const;

  static Error CanceledError();
  static Error DeadlineError();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Unregisters an OnDone callback when it goes out of scope.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_.RemoveOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace base

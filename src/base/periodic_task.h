// The one timer of the process's periodic work: a thread of its own that runs a function at a
// fixed period until it is stopped, without piling up ticks while the function runs long.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"

namespace base {

// Ticks fall on the grid start + k * period: the first one period after Start. A run that
// outlasts one or more ticks is followed by one run at once (the latest tick missed), and the
// grid goes on: missed ticks collapse into one and the timer keeps its phase.
class PeriodicTask {
 public:
  using Clock = std::chrono::steady_clock;
  // Why the task ended: Stop (or RequestStop) was called, or the context of Start ended.
  enum class End { Stopped, ContextDone };
  struct Hooks {
    std::function<void()> start;   // optional: once on the task's thread, before the first wait
    std::function<void()> tick;    // each tick, on the task's thread
    std::function<void(End)> end;  // optional: once, after the last tick
  };

  PeriodicTask() = default;
  // Stops the task and waits for it.
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread, named name (at most 15 characters), which runs hooks.tick every period
  // until Stop or the end of ctx; a stop requested before Start lets no tick run. Called once.
  void Start(const char* name, Duration period, const Context& ctx, Hooks hooks);
  // Raises the stop signal and returns: a wait ends at once, a tick that runs goes to its end.
  void RequestStop() { stop_.request_stop(); }
  // Whether the stop signal is raised, for a tick that checks between its steps.
  bool StopRequested() const { return stop_.stop_requested(); }
  // Raises the stop signal and waits until the thread has ended.
  void Stop();

  // The tick after next, when a run that began at tick next ended at now (the rule above).
  static Clock::time_point NextTick(Clock::time_point next, Clock::time_point now, Duration period);

 private:
  void run(std::stop_token st, Duration period, Context ctx, Hooks hooks);

  // Exists before the thread does, so that Stop before Start is kept.
  std::stop_source stop_;
  Mutex mu_;
  CondVar wake_;
  bool ctxDone_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: goes first, while the members it uses are still there
};

}  // namespace base

// The periodic task's thread: a wait on the grid that ends early for a stop or the context's
// end, then the tick.
#include "base/periodic_task.h"

#include "base/thread_name.h"

namespace base {

void PeriodicTask::Start(const char* name, Duration period, const Context& ctx, Hooks hooks) {
  thread_ = std::jthread([this, name, period, ctx, hooks = std::move(hooks)]() mutable {
    NameThread(name);
    run(stop_.get_token(), period, std::move(ctx), std::move(hooks));
  });
}

void PeriodicTask::Stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

PeriodicTask::Clock::time_point PeriodicTask::NextTick(Clock::time_point next, Clock::time_point now,
                                                       Duration period) {
  if (period.count() <= 0) return now;
  next += period;
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

void PeriodicTask::run(std::stop_token st, Duration period, Context ctx, Hooks hooks) {
  // The context's end and the stop signal both wake the wait at once; each takes the lock
  // first, so neither falls between a look at the flags and the wait.
  WakeOnStop onStop(st, mu_, wake_);
  OnDoneGuard onDone(ctx, [this] {
    MutexLock lk(mu_);
    ctxDone_ = true;
    wake_.NotifyAll();
  });
  auto next = Clock::now() + period;
  if (hooks.start) hooks.start();
  End end;
  for (;;) {
    {
      MutexLock lk(mu_);
      while (!st.stop_requested() && !ctxDone_ && Clock::now() < next) wake_.WaitUntil(mu_, next);
      if (st.stop_requested()) {
        end = End::Stopped;
        break;
      }
      if (ctxDone_) {
        end = End::ContextDone;
        break;
      }
    }
    hooks.tick();
    next = NextTick(next, Clock::now(), period);
  }
  if (hooks.end) hooks.end(end);
}

}  // namespace base

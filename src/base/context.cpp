// Cancellation contexts. Deadlines are enforced by one process-wide timer thread, so that
// callbacks and waiters learn of an expired deadline without polling.
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace base {

// Holds the shared state behind Context handles and carries the end of a context to its waiters,
// callbacks and children. Cancel, an expired deadline and a parent's end all arrive at finish,
// where the first caller sets the error and later ones return. A child owns its parent, while the
// parent's callback and the timer hold the child weakly, so there is no ownership cycle. Callbacks
// run with mu released, and runningId with runningThread lets RemoveOnDone wait for one in
// progress.
struct Context::State : std::enable_shared_from_this<Context::State> {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;  // set before the context is shared
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  uint64_t runningId GUARDED_BY(mu) = 0;  // callback being run right now, 0 when none
  std::thread::id runningThread GUARDED_BY(mu);
  std::shared_ptr<State> parent;
  uint64_t parentHandle = 0;
  bool never = false;  // the background context: nothing ever ends it

  void finish(const Error& e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      MutexLock lk(mu);
      if (done) return;
      done = true;
      err = e;
      // This is a copy in registration order. The map keeps its entries so that the loop below can
      // tell which callbacks were removed before their turn.
      run.assign(callbacks.begin(), callbacks.end());
    }
    cv.NotifyAll();
    for (auto& [id, fn] : run) {
      {
        MutexLock lk(mu);
        if (!callbacks.count(id)) continue;  // removed meanwhile
        runningId = id;
        runningThread = std::this_thread::get_id();
      }
      // Called without mu, because a callback may query or unregister on this same context, which
      // would otherwise deadlock.
      fn();
      {
        MutexLock lk(mu);
        callbacks.erase(id);
        runningId = 0;
      }
      // Wakes a RemoveOnDone that is waiting for this callback to end.
      cv.NotifyAll();
    }
  }

  // The last reference to a child can be dropped inside the parent's callback. RemoveOnDone then
  // sees its own thread as the running one and does not wait for itself.
  ~State() {
    if (parent && parentHandle) Context(parent).RemoveOnDone(parentHandle);
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      MutexLock lk(mu_);
      q_.emplace(when, std::move(s));
    }
    // The new deadline may be earlier than the one the thread sleeps for, so it has to wake and
    // look again.
    cv_.NotifyOne();
  }

 private:
  DeadlineTimer() {
    std::thread([this] {
      NameThread("quillet-timer");
      run();
    }).detach();
  }
  void run() {
    MutexLock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto when = q_.begin()->first;
      if (Context::Clock::now() < when) {
        // An early wake is harmless: the loop reads the first entry and the time afresh.
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto weak = q_.begin()->second;
      q_.erase(q_.begin());
      // finish runs callbacks, and one that creates a context with a deadline would call Add and
      // need mu_.
      lk.Unlock();
      if (auto s = weak.lock()) s->finish(Context::DeadlineError());
      lk.Lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  // Sorted by time, so the first entry is the next to expire; equal deadlines may coexist.
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> q_ GUARDED_BY(mu_);
};

std::shared_ptr<Context::State> backgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    st->never = true;
    return st;
  }();
  return s;
}

}  // namespace

Error Context::CanceledError() {
  return Error("context canceled", ErrorKind::Canceled);
}
Error Context::DeadlineError() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}

Context::Context() : state_(backgroundState()) {}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  // An inherited deadline gets no timer entry of its own; its expiry reaches the child through the
  // parent's callback.
  s->deadline = parent.state_->deadline;
  if (!parent.state_->never) {
    s->parent = parent.state_;
    std::weak_ptr<State> weak = s;
    // The raw parent pointer is used only after the weak lock succeeds, and a live child keeps its
    // parent alive. Passing on the parent's error lets an expired deadline stay distinct from a
    // cancel.
    s->parentHandle = parent.OnDone([weak, p = parent.state_.get()] {
      if (auto c = weak.lock()) {
        std::optional<Error> e;
        {
          MutexLock lk(p->mu);
          e = p->err;
        }
        c->finish(e ? *e : CanceledError());
      }
    });
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  // A child can only shorten the deadline. With five seconds left on the parent, asking for ten
  // changes nothing.
  if (!c.state_->deadline || deadline < *c.state_->deadline) {
    c.state_->deadline = deadline;
    if (Clock::now() >= deadline)
      c.state_->finish(DeadlineError());
    else
      DeadlineTimer::Get().Add(deadline, c.state_);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (!state_->never) state_->finish(CanceledError());
}

bool Context::Done() const {
  MutexLock lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  MutexLock lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // Fixed once, so that repeated wakes do not stretch the total wait.
  const auto deadline = Clock::now() + d;
  MutexLock lk(state_->mu);
  while (!state_->done && state_->cv.WaitUntil(state_->mu, deadline)) {
  }
  return state_->done;
}

// On the background context this never returns.
void Context::Wait() const {
  MutexLock lk(state_->mu);
  while (!state_->done) state_->cv.Wait(state_->mu);
}

// Returns 0 when there is nothing to unregister: either the context never ends and fn is dropped,
// or it has already ended and fn runs before the return.
uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    MutexLock lk(state_->mu);
    if (state_->never) return 0;
    if (!state_->done) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t handle) const {
  if (handle == 0) return;
  MutexLock lk(state_->mu);
  // Erasing comes before the wait, so a callback whose turn has not come is skipped by finish.
  state_->callbacks.erase(handle);
  // Wait for a running callback to end, unless it is this thread that runs it.
  while (state_->runningId == handle && state_->runningThread != std::this_thread::get_id())
    state_->cv.Wait(state_->mu);
}

}  // namespace base

// Health and readiness replies.
#include "relay/health.h"

#include "base/json.h"
#include "base/thread_name.h"

namespace relay {

namespace {

// Empty strings and a zero Pending are left out of the JSON, so a ready reply for an empty queue
// has no "pending" key.
struct HealthResponse {
  std::string Status, Reason, Error;
  int64_t Pending = 0;
  std::string CircuitState;

  std::string json() const {
    base::JsonWriter j;
    j.BeginObject().Key("status").String(Status);
    if (!Reason.empty()) j.Key("reason").String(Reason);
    if (!Error.empty()) j.Key("error").String(Error);
    if (Pending != 0) j.Key("pending").Int(Pending);
    if (!CircuitState.empty()) j.Key("circuit_state").String(CircuitState);
    j.EndObject();
    return j.Take();
  }
};

}  // namespace

void HealthHandler::Health(net::ResponseWriter& w, net::Request&) {
  // Built once, on the first call, and shared by later ones; the store is not consulted.
  static const std::string body = HealthResponse{.Status = "ok"}.json();
  net::WriteJSON(w, 200, body);
}

HealthHandler::~HealthHandler() {
  stop_.request_stop();
  // No check starts the thread once the stop is raised, so the one taken here is the last.
  std::jthread checker;
  {
    // The thread is moved out under mu_ and joined after its release, because runChecks needs mu_
    // to answer the last requests and return. Without any deferred check there is no thread to
    // join.
    base::MutexLock lk(mu_);
    checker = std::move(checker_);
  }
  if (checker.joinable()) checker.join();
}

void HealthHandler::Ready(net::ResponseWriter& w, net::Request& r) {
  net::Resume resume = w.Defer();
  if (!resume) {
    // No deferral: the check runs on the calling thread, under this request's own context.
    Outcome o = check(r.ctx);
    net::WriteJSON(w, o.status, o.json);
    return;
  }
  {
    base::MutexLock lk(mu_);
    // Tested under mu_, which the destructor also takes after raising the stop. A request that
    // gets past this test is therefore in waiting_ before checker_ is taken away, and runChecks
    // answers it before it returns; a later one gets the 503 below.
    if (!stop_.stop_requested()) {
      if (!checker_.joinable())
        checker_ = std::jthread([this] {
          base::NameThread("quillet-ready");
          runChecks(stop_.get_token());
        });
      waiting_.push_back([&w, resume = std::move(resume)](const Outcome& o) mutable {
        // The outcome is copied into the reply, since one outcome serves a whole batch and the
        // reply must not depend on the checker's local variable.
        resume([&w, o] { net::WriteJSON(w, o.status, o.json); });
      });
      cv_.NotifyOne();
      return;
    }
  }
  resume([&w] {
    net::WriteJSON(
        w, 503,
        HealthResponse{.Status = "not ready", .Reason = "database unavailable", .Error = "shutting down"}
            .json());
  });
}

// One check at a time; every request that arrived before a check ended gets that check's
// outcome, so each waits at most for one check, which the store bounds to 5 seconds.
void HealthHandler::runChecks(std::stop_token st) {
  base::WakeOnStop onStop(st, mu_, cv_);
  base::MutexLock lk(mu_);
  for (;;) {
    while (waiting_.empty() && !st.stop_requested()) cv_.Wait(mu_);
    if (waiting_.empty()) return;  // stopping, and every request answered
    lk.Unlock();
    // Not tied to any request's context: the outcome is shared, so one client leaving must not end
    // the check for the others.
    Outcome o = check(base::Context::Background());
    lk.Lock();
    auto batch = std::move(waiting_);
    waiting_.clear();
    // Answers are given without mu_, so new requests can join waiting_ meanwhile; they get the
    // next check.
    lk.Unlock();
    for (auto& answer : batch) answer(o);
    lk.Lock();
  }
}

// The tests run in order and the first to fail names the reason: database, statistics, then queue
// length.
HealthHandler::Outcome HealthHandler::check(const base::Context& parent) {
  base::Context ctx = base::Context::WithTimeout(parent, std::chrono::seconds(5));
  // Cancels the context on every return path below, which releases its deadline.
  struct CancelOnReturn {
    base::Context& c;
    ~CancelOnReturn() { c.Cancel(); }
  } release{ctx};

  Readiness ready = store_.CheckReady(ctx);
  if (!ready.Reachable)
    return {503, HealthResponse{.Status = "not ready",
                                .Reason = "database unavailable",
                                .Error = ready.Reachable.error().Message()}
                     .json()};
  if (!ready.Pending)
    return {503,
            HealthResponse{
                .Status = "not ready", .Reason = "cannot get stats", .Error = ready.Pending.error().Message()}
                .json()};
  int64_t pending = *ready.Pending;
  if (config_.MaxQueueLen > 0) {
    // Truncated to a whole number, and only a count above it fails: a MaxQueueLen of 1000 gives
    // 900, so 900 pending is ready and 901 is not; 15 gives 13. A limit of zero or less turns the
    // test off.
    auto threshold = static_cast<int64_t>(static_cast<double>(config_.MaxQueueLen) * 0.9);
    if (pending > threshold)
      return {
          503,
          HealthResponse{.Status = "not ready", .Reason = "queue near capacity", .Pending = pending}.json()};
  }
  // The breaker's state is only reported: an open breaker still gives 200.
  return {200, HealthResponse{.Status = "ready",
                              .Pending = pending,
                              .CircuitState =
                                  std::string(CircuitStateName(drain_ ? drain_->State() : circuit_.State()))}
                   .json()};
}

}  // namespace relay

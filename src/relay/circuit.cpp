// The circuit breaker's state machine. Every transition happens under one exclusive lock, and
// the state-change hook runs inside it so that observers see changes in the order they happen.
#include "relay/circuit.h"

#include <climits>
#include <mutex>
#include <random>

namespace relay {

namespace {

// Settings may be as large as a duration can be; a probe time past the end of time stays there.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

int64_t RandomInt63n(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

CircuitBreaker::CircuitBreaker(CircuitOptions o)
    : failureThreshold_(o.failureThreshold),
      probeInterval_(o.probeInterval),
      probeJitter_(o.probeJitter),
      nowFn_(std::move(o.now)),
      randomFn_(std::move(o.random)) {}

Instant CircuitBreaker::now() const {
  if (nowFn_) return nowFn_();
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

void CircuitBreaker::SetOnStateChange(Hook hook) {
  std::unique_lock lk(mu_);
  onStateChange_ = std::move(hook);
}

CircuitState CircuitBreaker::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

int64_t CircuitBreaker::ConsecutiveFailures() const {
  std::shared_lock lk(mu_);
  return consecutiveFails_;
}

base::SystemTime CircuitBreaker::LastFailure() const {
  std::shared_lock lk(mu_);
  return lastFailure_.wall;
}

base::SystemTime CircuitBreaker::NextProbeTime() const {
  std::shared_lock lk(mu_);
  return nextProbeTime_.wall;
}

base::Duration CircuitBreaker::TimeUntilProbe() const {
  std::shared_lock lk(mu_);
  if (state_ != CircuitState::Open) return base::Duration(0);
  auto left = nextProbeTime_.mono - now().mono;
  return left.count() > 0 ? std::chrono::duration_cast<base::Duration>(left) : base::Duration(0);
}

bool CircuitBreaker::ShouldAttempt() {
  std::unique_lock lk(mu_);
  switch (state_) {
    case CircuitState::Closed:
    case CircuitState::HalfOpen: return true;
    case CircuitState::Open:
      if (now().mono > nextProbeTime_.mono) {
        setState(CircuitState::HalfOpen);
        return true;
      }
      return false;
  }
  return false;
}

void CircuitBreaker::RecordSuccess() {
  std::unique_lock lk(mu_);
  consecutiveFails_ = 0;
  if (state_ != CircuitState::Closed) setState(CircuitState::Closed);
}

void CircuitBreaker::RecordFailure() {
  std::unique_lock lk(mu_);
  consecutiveFails_++;
  lastFailure_ = now();
  if (consecutiveFails_ >= failureThreshold_ || state_ == CircuitState::HalfOpen) {
    // Also while already open: the probe moves out again from this failure.
    setState(CircuitState::Open);
    scheduleNextProbe();
  }
}

void CircuitBreaker::Reset() {
  std::unique_lock lk(mu_);
  consecutiveFails_ = 0;
  setState(CircuitState::Closed);
}

CircuitSnapshot CircuitBreaker::Snapshot() const {
  std::shared_lock lk(mu_);
  return CircuitSnapshot{state_, consecutiveFails_, lastFailure_.wall, nextProbeTime_.wall};
}

void CircuitBreaker::Restore(const CircuitSnapshot& s) {
  std::unique_lock lk(mu_);
  Instant t = now();
  auto at = [&](base::SystemTime wall) {
    Instant i{wall, t.mono};
    if (wall != base::SystemTime{})
      i.mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall - t.wall);
    return i;
  };
  switch (s.state) {
    case CircuitState::Closed:
    case CircuitState::Open:
    case CircuitState::HalfOpen: state_ = s.state; break;
    default: state_ = CircuitState::Closed;
  }
  consecutiveFails_ = s.failures;
  lastFailure_ = at(s.lastFailure);
  nextProbeTime_ = at(s.nextProbe);
}

void CircuitBreaker::setState(CircuitState s) {
  if (s == state_) return;
  state_ = s;
  if (onStateChange_) onStateChange_(s);
}

void CircuitBreaker::scheduleNextProbe() {
  int64_t offset = 0;
  if (probeJitter_.count() > 0) {
    // [-J, +J); a jitter beyond half the range of the type draws from the widest span there is.
    int64_t j = probeJitter_.count();
    int64_t span = j > INT64_MAX / 2 ? INT64_MAX : 2 * j;
    int64_t draw = randomFn_ ? randomFn_(span) : RandomInt63n(span);
    offset = draw - j;
  }
  int64_t delay = saturatingAdd(probeInterval_.count(), offset);
  Instant t = now();
  nextProbeTime_.wall =
      base::SystemTime(base::SystemTime::duration(saturatingAdd(t.wall.time_since_epoch().count(), delay)));
  nextProbeTime_.mono = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(saturatingAdd(t.mono.time_since_epoch().count(), delay)));
}

}  // namespace relay

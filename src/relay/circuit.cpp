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
  static base::Mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  base::MutexLock lk(mu);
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
  base::WriterLock lk(mu_);
  onStateChange_ = std::move(hook);
}

CircuitState CircuitBreaker::State() const {
  base::ReaderLock lk(mu_);
  return state_;
}

int64_t CircuitBreaker::ConsecutiveFailures() const {
  base::ReaderLock lk(mu_);
  return consecutiveFails_;
}

base::SystemTime CircuitBreaker::LastFailure() const {
  base::ReaderLock lk(mu_);
  return lastFailure_.wall;
}

base::SystemTime CircuitBreaker::NextProbeTime() const {
  base::ReaderLock lk(mu_);
  return base::SystemTime(base::SystemTime::duration(
      saturatingAdd(probeScheduledAt_.wall.time_since_epoch().count(), probeDelay_.count())));
}

std::chrono::sys_seconds CircuitBreaker::NextProbeSeconds() const {
  base::ReaderLock lk(mu_);
  using std::chrono::floor;
  using std::chrono::seconds;
  // Whole seconds and the rest apart, each part of both times in range: their sum is too.
  auto from = probeScheduledAt_.wall.time_since_epoch();
  auto delay = probeDelay_;
  auto fromSecs = floor<seconds>(from), delaySecs = floor<seconds>(delay);
  auto rest = (from - fromSecs) + (delay - delaySecs);  // [0, 2s)
  return std::chrono::sys_seconds(fromSecs + delaySecs + floor<seconds>(rest));
}

base::Duration CircuitBreaker::sinceProbeScheduled() const {
  int64_t d;
  if (__builtin_sub_overflow(now().mono.time_since_epoch().count(),
                             probeScheduledAt_.mono.time_since_epoch().count(), &d))
    return probeScheduledAt_.mono.time_since_epoch().count() < 0 ? base::Duration::max()
                                                                 : base::Duration::min();
  return base::Duration(d);
}

base::Duration CircuitBreaker::TimeUntilProbe() const {
  base::ReaderLock lk(mu_);
  if (state_ != CircuitState::Open) return base::Duration(0);
  base::Duration since = sinceProbeScheduled();
  if (since >= probeDelay_) return base::Duration(0);
  int64_t left;
  if (__builtin_sub_overflow(probeDelay_.count(), since.count(), &left)) return base::Duration::max();
  return base::Duration(left);
}

bool CircuitBreaker::ShouldAttempt() {
  base::WriterLock lk(mu_);
  switch (state_) {
    case CircuitState::Closed:
    case CircuitState::HalfOpen: return true;
    case CircuitState::Open:
      if (sinceProbeScheduled() > probeDelay_) {
        setState(CircuitState::HalfOpen);
        return true;
      }
      return false;
  }
  return false;
}

void CircuitBreaker::RecordSuccess() {
  base::WriterLock lk(mu_);
  consecutiveFails_ = 0;
  if (state_ != CircuitState::Closed) setState(CircuitState::Closed);
}

void CircuitBreaker::RecordFailure() {
  base::WriterLock lk(mu_);
  consecutiveFails_++;
  lastFailure_ = now();
  if (consecutiveFails_ >= failureThreshold_ || state_ == CircuitState::HalfOpen) {
    // Also while already open: the probe moves out again from this failure.
    setState(CircuitState::Open);
    scheduleNextProbe();
  }
}

void CircuitBreaker::Reset() {
  base::WriterLock lk(mu_);
  consecutiveFails_ = 0;
  setState(CircuitState::Closed);
}

CircuitSnapshot CircuitBreaker::Snapshot() const {
  base::ReaderLock lk(mu_);
  auto next = base::SystemTime(base::SystemTime::duration(
      saturatingAdd(probeScheduledAt_.wall.time_since_epoch().count(), probeDelay_.count())));
  return CircuitSnapshot{state_, consecutiveFails_, lastFailure_.wall, next};
}

void CircuitBreaker::Restore(const CircuitSnapshot& s) {
  base::WriterLock lk(mu_);
  Instant t = now();
  switch (s.state) {
    case CircuitState::Closed:
    case CircuitState::Open:
    case CircuitState::HalfOpen: state_ = s.state; break;
    default: state_ = CircuitState::Closed;
  }
  consecutiveFails_ = s.failures;
  lastFailure_ = Instant{s.lastFailure, t.mono};
  if (s.nextProbe == base::SystemTime{}) {
    probeScheduledAt_ = Instant{};
    probeDelay_ = base::Duration(0);
  } else {
    // As far from now as the record says, by this relay's wall clock.
    probeScheduledAt_ = t;
    probeDelay_ = std::chrono::duration_cast<base::Duration>(s.nextProbe - t.wall);
  }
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
  probeDelay_ = base::Duration(saturatingAdd(probeInterval_.count(), offset));
  probeScheduledAt_ = now();
}

}  // namespace relay

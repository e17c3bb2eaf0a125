// The circuit breaker in front of the forward target: counts consecutive failed deliveries,
// opens at a threshold, and lets single probes through after an interval with random jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "relay/circuit_state.h"

namespace relay {

// One reading of the clocks: the wall time is what operators see, the monotonic time is what
// every comparison uses, so a step of the wall clock never moves a scheduled probe.
struct Instant {
  base::SystemTime wall{};
  std::chrono::steady_clock::time_point mono{};
};

struct CircuitOptions {
  int64_t failureThreshold = 3;
  base::Duration probeInterval = std::chrono::seconds(30);
  // Greatest offset added to or taken from the probe delay; zero or less: none.
  base::Duration probeJitter = std::chrono::seconds(5);
  // The current time; empty: the system and steady clocks.
  std::function<Instant()> now;
  // A uniform integer in [0, n) for n > 0; empty: the process-wide generator.
  std::function<int64_t(int64_t n)> random;
};

// Everything a breaker knows, read under one lock; times are wall-clock, zero when unset.
struct CircuitSnapshot {
  CircuitState state = CircuitState::Closed;
  int64_t failures = 0;
  base::SystemTime lastFailure{}, nextProbe{};
};

class CircuitBreaker {
 public:
  using Hook = std::function<void(CircuitState)>;

  explicit CircuitBreaker(CircuitOptions options);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Replaces the hook called, under the breaker's lock, at every real state change. It must not
  // call back into the breaker and must not block.
  void SetOnStateChange(Hook hook);

  CircuitState State() const;
  int64_t ConsecutiveFailures() const;
  // Wall time of the last recorded failure; the zero time point before the first.
  base::SystemTime LastFailure() const;
  // Wall time after which an open breaker lets a probe through; zero until it first opens. It
  // stands at the end of what a SystemTime holds (the year 2262) when the probe lies beyond.
  base::SystemTime NextProbeTime() const;
  // The same time to the whole second (floor), beyond the year 2262 too: what operators see.
  std::chrono::sys_seconds NextProbeSeconds() const;
  // Time left until the probe while open; zero otherwise, never negative.
  base::Duration TimeUntilProbe() const;

  // May a delivery be tried now? Turns an open breaker half-open once its probe time has passed.
  bool ShouldAttempt();
  // A delivery succeeded: the count returns to 0 and the breaker closes.
  void RecordSuccess();
  // A delivery failed: counts it and opens the breaker at the threshold or after a failed probe.
  void RecordFailure();
  // Forces the breaker closed with a count of 0 (operators).
  void Reset();

  CircuitSnapshot Snapshot() const;
  // Takes over a breaker kept elsewhere (a drain handed over from another relay) without calling
  // the hook: the probe is as far away, by this relay's wall clock, as the record says.
  void Restore(const CircuitSnapshot& s);

 private:
  Instant now() const;
  void setState(CircuitState s) REQUIRES(mu_);
  void scheduleNextProbe() REQUIRES(mu_);
  // Time from the reading that scheduled the probe to now, on the monotonic clock.
  base::Duration sinceProbeScheduled() const REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  CircuitState state_ GUARDED_BY(mu_) = CircuitState::Closed;
  int64_t consecutiveFails_ GUARDED_BY(mu_) = 0;
  Instant lastFailure_ GUARDED_BY(mu_){};
  // The probe time is kept as the reading it was scheduled at and the delay from it, so that
  // neither a distant probe's wall time nor its monotonic one is cut short at the end of the
  // clock's range (the monotonic end comes nearer with every second the host is up).
  Instant probeScheduledAt_ GUARDED_BY(mu_){};
  base::Duration probeDelay_ GUARDED_BY(mu_){0};
  const int64_t failureThreshold_;
  const base::Duration probeInterval_;
  const base::Duration probeJitter_;
  Hook onStateChange_ GUARDED_BY(mu_);
  const std::function<Instant()> nowFn_;
  const std::function<int64_t(int64_t)> randomFn_;
};

// A uniform integer in [0, n) from a process-wide generator seeded unpredictably; thread-safe.
int64_t RandomInt63n(int64_t n);

}  // namespace relay

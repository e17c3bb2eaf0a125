// The circuit breaker's state table with a hand-moved clock and a chosen random draw.
#include "relay/circuit.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;

// Drives a CircuitBreaker through its states without waiting and without real chance: the breaker
// reads time and random numbers through callbacks into a Fixture that the test owns. A test calls
// make first, then mixes recorded failures and successes with clock moves, and checks the state,
// the probe time and the list of hook calls. The callbacks hold the Fixture's address, so it must
// stay where it was built for as long as the breaker is used. The last tests leave the Fixture
// aside and check the default sources, the state names and the random helper.
struct Fixture {
  Instant t{base::SystemTime(std::chrono::seconds(1'700'000'000)),
            std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  int64_t draw = 0;  // what the random source answers, clamped to [0, n)
  // Keeps -1 until the breaker asks for a random number, which lets a test tell "not asked" from
  // any real span.
  int64_t lastSpan = -1;
  std::vector<CircuitState> hooks;

  // Declared last and so destroyed first, while the clock, the draw and the hook list that its
  // callbacks use still exist.
  std::unique_ptr<CircuitBreaker> breaker;

  CircuitBreaker& make(int64_t threshold, base::Duration interval, base::Duration jitter) {
    breaker = std::make_unique<CircuitBreaker>(CircuitOptions{
        .failureThreshold = threshold,
        .probeInterval = interval,
        .probeJitter = jitter,
        .now = [this] { return t; },
        .random =
            [this](int64_t n) {
              lastSpan = n;
              // A draw beyond the span becomes the highest legal answer, n - 1.
              return std::min(draw, n - 1);
            },
    });
    breaker->SetOnStateChange([this](CircuitState s) { hooks.push_back(s); });
    return *breaker;
  }
  void advance(base::Duration d) {
    // Adding to a time point needs its own duration type, and chrono refuses an implicit
    // conversion that could lose ticks, hence the cast.
    t.wall += std::chrono::duration_cast<base::SystemTime::duration>(d);
    t.mono += d;
  }
};

TEST(CircuitBreaker, StartsClosedAndCreationCallsNoHook) {
  Fixture f;
  auto& b = f.make(3, 30s, 5s);
  EXPECT_EQ(b.State(), CircuitState::Closed);
  EXPECT_EQ(b.ConsecutiveFailures(), 0);
  EXPECT_EQ(b.LastFailure(), base::SystemTime{});
  EXPECT_EQ(b.NextProbeTime(), base::SystemTime{});
  EXPECT_EQ(b.TimeUntilProbe(), 0ns);
  EXPECT_TRUE(b.ShouldAttempt());
  EXPECT_TRUE(f.hooks.empty());
}

TEST(CircuitBreaker, ThresholdOneOpensOnFirstFailure) {
  Fixture f;
  auto& b = f.make(1, 30s, 0s);
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitState::Open);
  EXPECT_EQ(f.hooks, std::vector<CircuitState>{CircuitState::Open});
}

// Failures must be consecutive to count: two, a success, then two more leave the breaker closed at
// threshold 3, and only the third after the success opens it.
TEST(CircuitBreaker, SuccessBelowThresholdResetsCountWithoutHook) {
  Fixture f;
  auto& b = f.make(3, 30s, 0s);
  b.RecordFailure();
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitState::Closed);
  EXPECT_EQ(b.ConsecutiveFailures(), 2);
  b.RecordSuccess();
  EXPECT_EQ(b.ConsecutiveFailures(), 0);
  EXPECT_TRUE(f.hooks.empty());
  b.RecordFailure();
  b.RecordFailure();
  EXPECT_TRUE(f.hooks.empty());
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitState::Open);
  EXPECT_EQ(f.hooks, std::vector<CircuitState>{CircuitState::Open});
}

// The comparison is strict: with a 30s interval the attempt at exactly +30s is refused and the one
// at +30s and 1ns is let through. A TimeUntilProbe of zero is therefore not yet permission to try.
TEST(CircuitBreaker, ProbeExactlyAtProbeTimeIsRefusedAMomentLaterAllowed) {
  Fixture f;
  auto& b = f.make(3, 30s, 0s);
  auto failedAt = f.t.wall;
  for (int i = 0; i < 3; i++) b.RecordFailure();
  EXPECT_EQ(b.NextProbeTime(), failedAt + 30s);
  EXPECT_EQ(b.LastFailure(), failedAt);
  EXPECT_EQ(b.TimeUntilProbe(), 30s);
  EXPECT_FALSE(b.ShouldAttempt());
  f.advance(30s);
  EXPECT_EQ(b.TimeUntilProbe(), 0ns);
  EXPECT_FALSE(b.ShouldAttempt());
  // Passing time alone changes no state; the move to half-open happens inside the ShouldAttempt
  // call that answers true.
  EXPECT_EQ(b.State(), CircuitState::Open);
  f.advance(1ns);
  EXPECT_TRUE(b.ShouldAttempt());
  EXPECT_EQ(b.State(), CircuitState::HalfOpen);
  EXPECT_TRUE(b.ShouldAttempt());  // every call answers true while half-open
  // The extra parentheses stop the preprocessor from splitting the macro argument at the comma in
  // the braced list.
  EXPECT_EQ(f.hooks, (std::vector<CircuitState>{CircuitState::Open, CircuitState::HalfOpen}));
  EXPECT_EQ(b.TimeUntilProbe(), 0ns);
}

// 45s after a failure with a 30s interval the plain difference would be -15s, and the answer is
// held at zero. The state is still open because nobody has called ShouldAttempt.
TEST(CircuitBreaker, TimeUntilProbeNeverNegativeWhileOpen) {
  Fixture f;
  auto& b = f.make(1, 30s, 0s);
  b.RecordFailure();
  f.advance(45s);
  EXPECT_EQ(b.TimeUntilProbe(), 0ns);
  EXPECT_EQ(b.State(), CircuitState::Open);
}

// The count survives the move to half-open, so a failed probe makes it 3 + 1 = 4, while a
// successful one clears it to 0.
TEST(CircuitBreaker, HalfOpenOutcomes) {
  struct Case {
    const char* name;
    bool success;
    CircuitState want;
    int64_t count;
  };
  for (const Case& c : {Case{"probe succeeds", true, CircuitState::Closed, 0},
                        Case{"probe fails", false, CircuitState::Open, 4}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto& b = f.make(3, 30s, 0s);
    for (int i = 0; i < 3; i++) b.RecordFailure();
    f.advance(31s);
    ASSERT_TRUE(b.ShouldAttempt());
    // Taken after the clock moved, so the failure case shows that the new interval runs from the
    // failed probe and not from the failure that first opened the breaker.
    auto at = f.t.wall;
    if (c.success)
      b.RecordSuccess();
    else
      b.RecordFailure();
    EXPECT_EQ(b.State(), c.want);
    EXPECT_EQ(b.ConsecutiveFailures(), c.count);
    EXPECT_EQ(f.hooks, (std::vector<CircuitState>{CircuitState::Open, CircuitState::HalfOpen, c.want}));
    if (!c.success) {
      EXPECT_EQ(b.NextProbeTime(), at + 30s);
    }
  }
}

TEST(CircuitBreaker, HalfOpenFailureOpensWhateverTheThreshold) {
  Fixture f;
  auto& b = f.make(2, 30s, 0s);
  b.RecordFailure();
  b.RecordFailure();
  f.advance(31s);
  ASSERT_TRUE(b.ShouldAttempt());
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitState::Open);
  EXPECT_EQ(b.ConsecutiveFailures(), 3);
}

// A failure at +20s moves the probe from +30s to +50s. The count still grows to 2, but the hook
// stays silent because open to open is no change of state.
TEST(CircuitBreaker, FailureWhileOpenPushesProbeOutWithoutHook) {
  Fixture f;
  auto& b = f.make(1, 30s, 0s);
  b.RecordFailure();
  f.advance(20s);
  auto second = f.t.wall;
  b.RecordFailure();
  EXPECT_EQ(b.NextProbeTime(), second + 30s);
  EXPECT_EQ(b.LastFailure(), second);
  EXPECT_EQ(b.ConsecutiveFailures(), 2);
  EXPECT_EQ(f.hooks.size(), 1u);
  EXPECT_EQ(b.TimeUntilProbe(), 30s);
}

// A success closes the breaker straight from open, without waiting for the probe time or passing
// through half-open.
TEST(CircuitBreaker, SuccessWhileOpenCloses) {
  Fixture f;
  auto& b = f.make(1, 30s, 0s);
  b.RecordFailure();
  b.RecordSuccess();
  EXPECT_EQ(b.State(), CircuitState::Closed);
  EXPECT_EQ(f.hooks, (std::vector<CircuitState>{CircuitState::Open, CircuitState::Closed}));
}

TEST(CircuitBreaker, Reset) {
  Fixture f;
  auto& b = f.make(3, 30s, 0s);
  b.RecordFailure();
  auto failedAt = f.t.wall;
  b.Reset();
  EXPECT_EQ(b.ConsecutiveFailures(), 0);
  EXPECT_TRUE(f.hooks.empty());  // already closed: no hook
  b.RecordFailure();
  b.RecordFailure();
  f.advance(1s);
  // Retaken because only the third failure, one second later, opens the breaker and sets the times
  // compared below.
  failedAt = f.t.wall;
  b.RecordFailure();
  auto probe = b.NextProbeTime();
  f.advance(5s);
  b.Reset();
  EXPECT_EQ(b.State(), CircuitState::Closed);
  EXPECT_EQ(b.ConsecutiveFailures(), 0);
  EXPECT_EQ(f.hooks, (std::vector<CircuitState>{CircuitState::Open, CircuitState::Closed}));
  // Closing leaves both time points as they were.
  EXPECT_EQ(b.LastFailure(), failedAt);
  EXPECT_EQ(b.NextProbeTime(), probe);
  // The kept probe time is still 25s ahead here, yet the wait is zero because a closed breaker has
  // nothing to wait for.
  EXPECT_EQ(b.TimeUntilProbe(), 0ns);
}

// With jitter J the delay is interval - J + draw, the draw coming from a span of 2J nanoseconds.
// For 30s and 5s the span is 10'000'000'000, and the highest draw, 9'999'999'999, gives 25s +
// 9.999999999s, one nanosecond short of 35s. A zero or negative jitter never asks the random
// source.
TEST(CircuitBreaker, JitterBounds) {
  struct Case {
    const char* name;
    base::Duration jitter;
    int64_t draw;
    base::Duration want;
    int64_t span;  // what the random source was asked for; -1: not asked
  };
  const Case cases[] = {
      {"no jitter", 0s, 0, 30s, -1},
      {"negative jitter", -5s, 0, 30s, -1},
      {"lowest draw gives -J", 5s, 0, 25s, 10'000'000'000},
      {"middle draw", 5s, 5'000'000'000, 30s, 10'000'000'000},
      {"highest draw stays below +J", 5s, 9'999'999'999, 35s - 1ns, 10'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.draw = c.draw;
    auto& b = f.make(1, 30s, c.jitter);
    auto at = f.t.wall;
    b.RecordFailure();
    EXPECT_EQ(b.NextProbeTime() - at, c.want);
    EXPECT_EQ(f.lastSpan, c.span);
  }
}

// The delay may come out negative: 1s - 5s = -4s puts the probe in the past, and the first
// ShouldAttempt already passes.
TEST(CircuitBreaker, JitterLargerThanIntervalCanProbeAtOnce) {
  Fixture f;
  f.draw = 0;  // offset -5s against an interval of 1s
  auto& b = f.make(1, 1s, 5s);
  auto at = f.t.wall;
  b.RecordFailure();
  EXPECT_EQ(b.NextProbeTime(), at - 4s);
  EXPECT_TRUE(b.ShouldAttempt());
  EXPECT_EQ(b.State(), CircuitState::HalfOpen);
}

// Whether a probe is due is decided on the monotonic clock; the wall clock only supplies the times
// that are reported.
TEST(CircuitBreaker, WallClockStepDoesNotMoveTheProbe) {
  Fixture f;
  auto& b = f.make(1, 30s, 0s);
  b.RecordFailure();
  f.t.wall += std::chrono::hours(1);  // the wall clock jumps, the monotonic one does not
  EXPECT_FALSE(b.ShouldAttempt());
  f.t.mono += 31s;
  EXPECT_TRUE(b.ShouldAttempt());
}

// A probe as far away as a duration reaches: its wall time is printed as it is, beyond the year
// 2262, and the time until it is the whole delay however long the host has been up.
TEST(CircuitBreaker, ADistantProbeKeepsItsTimeAndItsDistance) {
  // 8766 hours are a year of 365.25 days, so the second uptime is a century. Adding the longest
  // duration to either uptime would overflow a 64-bit nanosecond count, so the wait must be worked
  // out without forming that sum.
  for (auto uptime :
       {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration(100 * 8766h)}) {
    SCOPED_TRACE(uptime.count());
    Fixture f;
    f.t.mono = std::chrono::steady_clock::time_point(uptime);
    auto& b = f.make(1, base::Duration::max(), 0s);
    b.RecordFailure();
    EXPECT_EQ(b.TimeUntilProbe(), base::Duration::max());
    // The longest duration is 9'223'372'036 whole seconds and a fraction; counted in seconds the
    // sum fits, where a SystemTime has to stop at its maximum.
    EXPECT_EQ(b.NextProbeSeconds().time_since_epoch(), std::chrono::seconds(1'700'000'000 + 9'223'372'036));
    EXPECT_EQ(b.NextProbeTime(), base::SystemTime::max());  // as far as a SystemTime goes
    f.advance(1h);
    EXPECT_EQ(b.TimeUntilProbe(), base::Duration::max() - 1h);
    EXPECT_FALSE(b.ShouldAttempt());
  }
}

TEST(CircuitBreaker, RealSourcesStayWithinBounds) {
  // No clock or random source is given, so the breaker falls back on its own.
  CircuitBreaker b(CircuitOptions{.failureThreshold = 1, .probeInterval = 30s, .probeJitter = 5s});
  for (int i = 0; i < 200; i++) {
    auto before = std::chrono::system_clock::now();
    // The first failure opens the breaker and the later ones reschedule the probe while it is
    // open, so one breaker yields 200 jittered delays.
    b.RecordFailure();
    auto after = std::chrono::system_clock::now();
    auto probe = b.NextProbeTime();
    // The failure happened between before and after, and the delay lies in [25s, 35s), which gives
    // the two bounds.
    EXPECT_GE(probe, before + 25s);
    EXPECT_LT(probe, after + 35s);
    EXPECT_LE(b.TimeUntilProbe(), 35s);
  }
}

TEST(CircuitState, TextForms) {
  EXPECT_EQ(CircuitStateName(CircuitState::Closed), "closed");
  EXPECT_EQ(CircuitStateName(CircuitState::Open), "open");
  EXPECT_EQ(CircuitStateName(CircuitState::HalfOpen), "half_open");
  // A value outside the enumerators still gets a text.
  EXPECT_EQ(CircuitStateName(static_cast<CircuitState>(7)), "unknown");
}

TEST(RandomInt63n, CoversTheRange) {
  bool seen[4] = {};
  for (int i = 0; i < 400; i++) {
    int64_t v = RandomInt63n(4);
    // Asserted, not just expected, because v indexes seen below.
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4);
    seen[v] = true;
  }
  // A uniform source would miss one of the four values in 400 draws with a chance below 1e-49, so
  // a failure here points at the range and not at bad luck.
  EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
  // An empty range answers 0.
  EXPECT_EQ(RandomInt63n(0), 0);
}

}  // namespace
}  // namespace relay

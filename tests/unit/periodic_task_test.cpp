// The periodic task: its tick rule as a table, and its thread's start, ticks and two ways to end.
#include "base/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace {

using namespace std::chrono_literals;
using base::PeriodicTask;
using TP = PeriodicTask::Clock::time_point;

// A bound for waits on the task's thread; never reached when the task works.
constexpr auto kBound = 10s;

template <class F>
bool eventually(F done) {
  auto until = PeriodicTask::Clock::now() + kBound;
  while (!done()) {
    if (PeriodicTask::Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicTask, MissedTicksCollapseIntoOneAndThePhaseIsKept) {
  const TP t0(1000s);
  struct Case {
    const char* name;
    TP now;   // when the run that began at t0 ended
    TP want;  // the next tick
  };
  const Case cases[] = {
      {"within the period", t0 + 3s, t0 + 10s},
      {"just before the next tick", t0 + 10s - 1ns, t0 + 10s},
      {"at the next tick", t0 + 10s, t0 + 10s},
      {"past one tick: it runs at once", t0 + 12s, t0 + 10s},
      {"past several: only the latest is kept", t0 + 47s, t0 + 40s},
      {"on a later tick exactly", t0 + 50s, t0 + 50s},
  };
  for (const auto& c : cases) EXPECT_EQ(PeriodicTask::NextTick(t0, c.now, 10s), c.want) << c.name;
  // The grid goes on from there: the tick after the catch-up lies on it, not a period after it.
  EXPECT_EQ(PeriodicTask::NextTick(t0 + 40s, t0 + 47s + 1s, 10s), t0 + 50s);
}

TEST(PeriodicTask, TicksUntilStoppedAndSaysWhy) {
  std::atomic<int> ticks{0};
  std::atomic<bool> started{false};
  std::atomic<int> ends{0};
  PeriodicTask::End why{};
  PeriodicTask task;
  task.Start("test-periodic", 1ms, base::Context::Background(),
             {.start = [&] { started = true; },
              .tick =
                  [&] {
                    EXPECT_TRUE(started);
                    ++ticks;
                  },
              .end =
                  [&](PeriodicTask::End e) {
                    why = e;
                    ++ends;
                  }});
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
  task.Stop();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(why, PeriodicTask::End::Stopped);
  int after = ticks;
  task.Stop();  // again: nothing more happens
  EXPECT_EQ(ticks, after);
  EXPECT_EQ(ends, 1);
}

// The stop signal and the context's end both cut a long wait short; a tick that runs goes to its end.
TEST(PeriodicTask, AStopOrTheContextsEndEndsTheWaitAtOnce) {
  for (bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "context" : "stop");
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::latch ended(1);
    PeriodicTask::End why{};
    int ticks = 0;
    PeriodicTask task;
    task.Start("test-periodic", 24h, ctx,
               {.tick = [&] { ++ticks; },
                .end =
                    [&](PeriodicTask::End e) {
                      why = e;
                      ended.count_down();
                    }});
    if (byContext)
      ctx.Cancel();
    else
      task.RequestStop();
    ended.wait();  // a day's period: only the signal ends this
    EXPECT_EQ(task.StopRequested(), !byContext);
    task.Stop();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(why, byContext ? PeriodicTask::End::ContextDone : PeriodicTask::End::Stopped);
  }
}

TEST(PeriodicTask, AStopBeforeStartLetsNoTickRun) {
  std::atomic<int> ticks{0};
  PeriodicTask task;
  task.Stop();
  EXPECT_TRUE(task.StopRequested());
  std::latch ended(1);
  task.Start("test-periodic", 1ns, base::Context::Background(),
             {.tick = [&] { ++ticks; }, .end = [&](PeriodicTask::End) { ended.count_down(); }});
  ended.wait();
  task.Stop();
  EXPECT_EQ(ticks, 0);
}

}  // namespace

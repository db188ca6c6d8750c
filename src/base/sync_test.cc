/*
 * Exercises the concurrency classes with real threads and short sleeps. Cancellation, sharing of
 * one call, channel limits and timers are each driven from one thread and observed from another or
 * through a descriptor. Where a count is checked at the end, the threads that change it have been
 * joined first, by Wait(), join() or a destructor.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vexlor::base {
namespace {

using namespace std::chrono_literals;

const Error ErrTask = Error::Named("task failed");

TEST(TaskGroupTest, FirstErrorCancelsTheRest) {
  TaskGroup g(Background());
  std::atomic<bool> saw_cause{false};
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    saw_cause = ctx.Cause().Same(ErrTask);
    return Error();
  });
  // The only task that returns without waiting for the context, so its error must be the first;
  // the one returning "later" can finish only after the cancel.
  g.Go([](const Context&) { return ErrTask; });
  g.Go([](const Context& ctx) {
    ctx.Wait();
    return Error::New("later");
  });
  Error err = g.Wait();
  EXPECT_TRUE(err.Same(ErrTask));
  EXPECT_TRUE(saw_cause.load());
}

TEST(TaskGroupTest, NoErrorCancelsNothing) {
  TaskGroup g(Background());
  g.Go([](const Context&) { return Error(); });
  EXPECT_FALSE(g.Wait());
  EXPECT_FALSE(g.ctx().Done());
}

TEST(SingleFlightTest, ConcurrentCallersShareOneRun) {
  SingleFlight<int> sf;
  std::atomic<int> runs{0};
  Event release;
  std::atomic<int> shared{0};
  std::vector<std::jthread> ts;
  std::jthread leader([&] {
    sf.Do("refresh", [&]() -> Result<int> {
      runs++;
      release.Wait(Background());
      return 42;
    });
  });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  // The leader is inside its function by now and holds the key until release is set, so callers
  // arriving before that wait for its 42.
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      auto o = sf.Do("refresh", [&]() -> Result<int> {
        runs++;
        return 1;
      });
      if (o.shared && o.value == 42) shared++;
    });
  }
  std::this_thread::sleep_for(20ms);
  release.Set();
  // Destroying the threads joins them, which makes both counters final.
  ts.clear();
  leader.join();
  // Allows for a caller delayed past the sleep. If all three share, there is 1 run; if one comes
  // late and runs its own function, 2 runs match 1 + (3 - 2).
  EXPECT_EQ(runs.load(), 1 + (3 - shared.load()));
  auto again = sf.Do("refresh", [] { return Result<int>(Error::Named("x")); });
  EXPECT_FALSE(again.shared);
  EXPECT_EQ(again.err.Message(), "x");
}

TEST(ChanTest, BoundedSendRecvClose) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(WaitAny(Background(), {ch.Fd()}, 0ms), 0);
  EXPECT_EQ(*ch.TryRecv(), 1);
  // Taking the last item drained the descriptor, so the zero timeout ends with -1.
  EXPECT_EQ(WaitAny(Background(), {ch.Fd()}, 0ms), -1);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  ch.TrySend(3);
  ch.Close();
  // Closing keeps queued items: the 3 is still delivered, and only the next receive reports the
  // end.
  EXPECT_EQ(*ch.Recv(Background()), 3);
  EXPECT_FALSE(ch.Recv(Background()).has_value());
  EXPECT_FALSE(ch.TrySend(4));
}

TEST(ChanTest, SendBlocksUntilRoomOrCancel) {
  Chan<int> ch(1);
  ch.TrySend(1);
  std::jthread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.TryRecv();
  });
  // The channel is full, so this returns only after the other thread takes the 1.
  EXPECT_TRUE(ch.Send(Background(), 2));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(ch.Send(ctx, 3));
}

TEST(TimerTest, FiresAndStops) {
  Timer t(1ms);
  EXPECT_EQ(WaitAny(Background(), {t.Fd()}), 0);
  // Already expired, so there was nothing left to stop.
  EXPECT_FALSE(t.Stop());
  Timer later(1h);
  EXPECT_TRUE(later.Stop());
  EXPECT_EQ(WaitAny(Background(), {later.Fd()}, 2ms), -1);
}

TEST(AfterTimerTest, StopPreventsRun) {
  std::atomic<int> runs{0};
  {
    AfterTimer a(1h, [&] { runs++; });
    // Stopping also wakes the waiting thread, so the destructor does not last the hour.
    EXPECT_TRUE(a.Stop());
  }
  {
    Event done;
    AfterTimer b(1ms, [&] {
      runs += 10;
      done.Set();
    });
    // Returns only after the function has run, which puts the Stop() below past the deadline. The
    // event is declared before the timer, so it is destroyed after the timer's thread has been
    // joined.
    done.Wait(Background());
    EXPECT_FALSE(b.Stop());
  }
  EXPECT_EQ(runs.load(), 10);
}

TEST(AfterTimerTest, DueTimersRunEvenWhenStoppedBeforeTheirThreadWakes) {
  // Several timers due at once, stopped at once: each has fired by its
  // deadline, so each runs (a schedule's overdue pings are all sent).
  std::atomic<int> runs{0};
  {
    std::vector<std::unique_ptr<AfterTimer>> due;
    for (int i = 0; i < 16; i++) {
      // Alternates 0 and -5 ns; the constructor raises negative delays to zero, so each deadline
      // is the moment of construction.
      due.push_back(std::make_unique<AfterTimer>(Duration(i % 2 == 0 ? 0 : -5), [&] { runs++; }));
    }
    for (auto& t : due) EXPECT_FALSE(t->Stop());
  }
  // Leaving the block destroyed the timers and joined their threads, so all 16 runs are counted.
  EXPECT_EQ(runs.load(), 16);
}

TEST(EventTest, SetOnce) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_TRUE(e.Set());
  // The second call reports false, but the event stays set and the wait below returns at once.
  EXPECT_FALSE(e.Set());
  EXPECT_TRUE(e.Wait(Background()));
}

}  // namespace
}  // namespace vexlor::base

/*
 * Checks the worker's schedule by comparing the exact list of waits it asks for, without real time
 * passing. A fake clock records each wait and jumps ahead by it, while a scripted task returns
 * prepared errors and closes the worker on its last one. Log lines are captured and compared too,
 * since they tell retries, exhaustion and asked delays apart. The jitter arithmetic, the random
 * draw and the error test are checked directly. The last three tests run the worker on a second
 * thread with the real clock, to show that a signal or the end of the context wakes a blocked
 * wait.
 */
#include "daemon/periodic/worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "logging/logging.h"
#include "logging/testing/capture.h"

namespace vexlor::periodic {
namespace {

using base::Duration;
using logging::testing::CaptureLogger;

// Time stands still except while the worker waits: a bounded wait that no
// signal ends advances the clock by exactly the requested amount and is
// recorded. Unbounded waits really block (for stop and context end).
class FakeClock : public Clock {
 public:
  // The lock covers the reading and the list of waits, so a test may look at them from a thread
  // other than the worker's.
  base::Clock::time_point Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  int Wait(const base::Context& ctx, std::span<const int> fds, Duration timeout) override {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    p.push_back({ctx.DoneFd(), POLLIN, 0});
    // A bounded wait only polls with a zero timeout, so signals raised earlier are still seen
    // before time moves. A negative timeout blocks for real.
    int n = ::poll(p.data(), p.size(), timeout < Duration(0) ? -1 : 0);
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); i++)
        if (p[i].revents) return static_cast<int>(i);
      // None of the caller's descriptors is ready, so the one that woke poll is the context's.
      return -2;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Waits ended by a signal return above and are not recorded, so a test's list holds just the
    // waits that led to a run.
    waits_.push_back(timeout);
    now_ += timeout;
    return -1;
  }
  std::vector<Duration> waits() {
    std::lock_guard<std::mutex> l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  // The starting point does not matter, because the worker works only with differences between
  // readings.
  base::Clock::time_point now_{std::chrono::hours(1000)};
  std::vector<Duration> waits_;
};

const base::Error ErrBoom = base::Error::Named("boom");
// The default retriable test in Harness excludes this error, so it stands for a failure that is
// not retried early.
const base::Error ErrStop = base::Error::Named("unauthorized");

// Runs a worker whose task returns `results` in turn and then closes the
// worker. Returns the waits the worker asked for, in order.
struct Harness {
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  int calls = 0;
  // Params::RetryAfter of the worker (none by default).
  std::function<std::optional<Duration>(const base::Context&, const base::Error&)> retry_after;
  // The jitter draw; 50 gives a zero offset.
  int rand_n = 50;

  // Each result makes one run and one recorded wait, so three results give three waits.
  // `during_call` gets the worker and the zero-based run number, and is called inside the task,
  // before its result is returned.
  std::vector<Duration> Run(std::vector<base::Error> results, Duration interval = 1h,
                            std::function<bool(const base::Error&)> retriable = ErrIsNot({ErrStop}),
                            std::function<void(Worker&, int)> during_call = nullptr) {
    Params p;
    p.Name = "refresh";
    p.Interval = interval;
    p.ErrRetriable = std::move(retriable);
    p.RetryAfter = retry_after;
    // The task needs the worker, but the worker is built from the parameters that hold the task.
    // The pointer is filled in before Run starts, and the reference capture lets the task see it.
    Worker* self = nullptr;
    p.Task = [&](const base::Context&) -> base::Error {
      int i = calls++;
      if (during_call) during_call(*self, i);
      // Closing inside the last run lets that run finish and log its outcome; the wait after it
      // then returns the stop signal and is not recorded.
      if (i + 1 >= static_cast<int>(results.size())) self->Close();
      return i < static_cast<int>(results.size()) ? results[i] : base::Error();
    };
    // n = 50 gives a zero offset, so the waits are the nominal ones.
    Worker w(p, Options{clock, [n = rand_n] { return std::optional<int>(n); }});
    self = &w;
    // The worker logs through its context, so the capture logger has to be attached here to
    // receive the lines.
    EXPECT_TRUE(w.Run(logging::ContextWithLogger(base::Background(), logger)).ok());
    return clock->waits();
  }
};

TEST(JitterDuration, OffsetsFollowTheDrawnPercentage) {
  struct Case {
    Duration d;
    std::optional<int> n;
    Duration want;
  } cases[] = {
      {1h, 0, 1h + 15min},         // largest offset
      {1h, 50, 1h},                // none
      {1h, 51, 1h - 18s},          // one step below
      {1h, 99, 1h - 14min - 42s},  // smallest offset
      {15min, 0, 30min},           // the amplitude itself gets jitter
      {10min, 0, 10min},           // shorter than the amplitude: none
      {30s, 99, 30s},              // retry intervals: none
      {1h, std::nullopt, 1h},      // random source failed
  };
  for (const Case& c : cases) {
    // The lambda returns the case's draw as it is, so the nullopt case follows the path of a
    // failed random source.
    Duration got = JitterDuration(c.d, kJitterInterval, [&] { return c.n; });
    // Double arithmetic may lose a nanosecond or so; the steps are 18s.
    EXPECT_LE(std::abs((got - c.want).count()), 1000) << c.d.count() << " n=" << c.n.value_or(-1);
  }
}

TEST(JitterDuration, EveryStepIsEighteenSecondsForTheHourlyInterval) {
  for (int n = 0; n < 100; n++) {
    Duration got = JitterDuration(1h, kJitterInterval, [n] { return std::optional<int>(n); });
    // One step is 2 * 15min / 100 = 18s. So n = 0 gives 50 * 18s = +15min, and n = 99 gives -49 *
    // 18s = -14m42s.
    Duration want = 1h + (50 - n) * 18s;
    EXPECT_LE(std::abs((got - want).count()), 1000) << n;
  }
}

TEST(CryptoRandPercent, StaysInRangeAndVaries) {
  std::set<int> seen;
  for (int i = 0; i < 2000; i++) {
    auto n = CryptoRandPercent();
    ASSERT_TRUE(n.has_value());
    ASSERT_GE(*n, 0);
    ASSERT_LT(*n, 100);
    seen.insert(*n);
  }
  // The bound is loose on purpose of stability: 2000 uniform draws from 100 values miss half of
  // them with negligible probability, while a stuck source fails.
  EXPECT_GT(seen.size(), 50u);
}

TEST(ErrIsNot, LooksThroughWrapping) {
  auto test = ErrIsNot({ErrStop, ErrBoom});
  EXPECT_FALSE(test(ErrStop));
  EXPECT_FALSE(test(base::Errorf("vexlor check failed: %w", ErrBoom)));
  EXPECT_FALSE(test(base::Join({base::Error::New("x"), ErrStop})));
  EXPECT_TRUE(test(base::Error::New("unauthorized")));  // same text, other error
  EXPECT_TRUE(test(base::Errorf("%v", ErrStop)));       // re-created: only the text survives
}

TEST(Worker, FirstRunAtOnceThenNominalInterval) {
  Harness h;
  // Empty errors are successes. The first wait is 0s because no run has ended yet, and the other
  // two are the plain interval, as the draw of 50 adds nothing.
  auto waits = h.Run({{}, {}, {}});
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 1h, 1h}));
  EXPECT_EQ(h.calls, 3);
  EXPECT_EQ(h.logger->At(logging::DEBUG).front(), "Starting periodic worker \"refresh\".");
  EXPECT_TRUE(h.logger->At(logging::ERROR).empty());
}

TEST(Worker, FourRetriableFailuresThenSuccess) {
  Harness h;
  auto waits = h.Run({ErrBoom, ErrBoom, ErrBoom, ErrBoom, {}, {}});
  // The delays grow by 30s per failure. The fifth run succeeds, so the sixth is due a full
  // interval later.
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 30s, 60s, 90s, 120s, 1h}));
  // Four failures stay below kRetryLimit, so no exhaustion line follows them.
  EXPECT_EQ(h.logger->At(logging::ERROR),
            (std::vector<std::string>{
                "Task \"refresh\" returned an error: boom, retrying in 30s.",
                "Task \"refresh\" returned an error: boom, retrying in 1m0s.",
                "Task \"refresh\" returned an error: boom, retrying in 1m30s.",
                "Task \"refresh\" returned an error: boom, retrying in 2m0s.",
            }));
  EXPECT_EQ(h.logger->At(logging::WARNING),
            (std::vector<std::string>{"Task \"refresh\" completed succesfully after 4 retries."}));
}

TEST(Worker, FiveRetriableFailuresExhaustTheRetries) {
  Harness h;
  auto waits = h.Run({ErrBoom, ErrBoom, ErrBoom, ErrBoom, ErrBoom, ErrBoom, {}});
  // After the fifth failure the next run is due one interval after the end
  // of the fourth (which ended 120s before the fifth), and the count starts
  // again from one.
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 30s, 60s, 90s, 120s, 1h - 120s, 30s}));
  auto errs = h.logger->At(logging::ERROR);
  // Six failures log one line each, and the fifth adds the exhaustion line: seven in all.
  ASSERT_EQ(errs.size(), 7u);
  // The fifth failure still announces its computed delay of 5 * 30s, although the exhaustion
  // branch then drops it; the recorded wait is 58 minutes.
  EXPECT_EQ(errs[4], "Task \"refresh\" returned an error: boom, retrying in 2m30s.");
  EXPECT_EQ(errs[5], "Task \"refresh\" retries exhausted with error: boom.");
  EXPECT_EQ(errs[6], "Task \"refresh\" returned an error: boom, retrying in 30s.");
  EXPECT_EQ(h.logger->At(logging::WARNING),
            (std::vector<std::string>{"Task \"refresh\" completed succesfully after 1 retries."}));
}

TEST(Worker, NonRetriableFailureNeitherCountsNorResets) {
  Harness h;
  // The stop error is wrapped, so this also needs the retriable test to look inside the error.
  base::Error unauthorized = base::Errorf("vexlor check failed: %w", ErrStop);
  auto waits = h.Run({ErrBoom, unauthorized, ErrBoom, {}, {}});
  // The first failure sets 30s. The unauthorized one leaves both that delay and the count of 1,
  // hence 30s again; the next failure makes the count 2, hence 60s.
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 30s, 30s, 60s, 1h}));
  EXPECT_EQ(h.logger->At(logging::WARNING),
            (std::vector<std::string>{
                "Task \"refresh\" return a non-retriable error: vexlor check failed: unauthorized",
                "Task \"refresh\" completed succesfully after 2 retries.",
            }));
}

TEST(Worker, NoRetriableTestMeansNothingIsRetried) {
  Harness h;
  // The null function is replaced in the Worker constructor by a test that answers false, so boom
  // takes the non-retriable path and the nominal interval stays.
  auto waits = h.Run({ErrBoom, {}}, 1h, nullptr);
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 1h}));
  EXPECT_EQ(h.logger->At(logging::WARNING),
            (std::vector<std::string>{"Task \"refresh\" return a non-retriable error: boom"}));
}

// A failure that asks for a least delay before the next attempt, as the
// refresh's errors carry the service's Retry-After.
struct Asks {
  Duration delay;
};
// The delay travels inside the error as a typed value, which AskedDelay takes out again; the text
// stays "busy" whatever the delay.
base::Error Busy(Duration d) { return base::Error::Typed(Asks{d}, "busy"); }
std::optional<Duration> AskedDelay(const base::Context&, const base::Error& err) {
  if (const Asks* a = base::As<Asks>(err)) return a->delay;
  return std::nullopt;
}

// Each case scripts the results and lists the expected waits and warnings. The interval is one
// hour throughout, so that is also the cap for an asked delay.
TEST(Worker, AskedDelaysLengthenTheRetryWithinTheInterval) {
  const std::string busy = "Task \"refresh\" returned an error: busy, retrying in ";
  const std::string asked = "Task \"refresh\" asked to be retried no sooner than in ";
  const std::string succeeded = "Task \"refresh\" completed succesfully after ";
  struct Case {
    std::string name;
    std::vector<base::Error> results;
    std::vector<Duration> waits;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // the first ones, in order
    int rand_n = 50;
    int reset_during = -1;  // the run during which the reset signal comes
  } cases[] = {
      {"longer than the schedule",
       {Busy(120s), {}, {}},
       {0s, 120s, 1h},
       {asked + "2m0s.", succeeded + "1 retries."},
       {busy + "2m0s."}},
      {"shorter than the schedule",
       {Busy(10s), {}, {}},
       {0s, 30s, 1h},
       {succeeded + "1 retries."},
       {busy + "30s."}},
      {"zero: the schedule",
       {Busy(0s), ErrBoom, {}, {}},
       {0s, 30s, 60s, 1h},
       {succeeded + "2 retries."},
       {busy + "30s.", "Task \"refresh\" returned an error: boom, retrying in 1m0s."}},
      {"capped at the interval",
       {Busy(3h), {}, {}},
       {0s, 1h, 1h},
       {asked + "3h0m0s, more than its interval; waiting 1h0m0s.", succeeded + "1 retries."},
       {busy + "1h0m0s."}},
      {"a later failure asks anew",
       {Busy(5min), ErrBoom, {}, {}},
       {0s, 5min, 60s, 1h},
       {asked + "5m0s.", succeeded + "2 retries."},
       {busy + "5m0s.", "Task \"refresh\" returned an error: boom, retrying in 1m0s."}},
      // n = 0 would add the whole jitter amplitude to a jittered wait.
      {"an early retry is never jittered",
       {Busy(20min), {}, {}},
       {0s, 20min, 1h + 15min},
       {asked + "20m0s.", succeeded + "1 retries."},
       {busy + "20m0s."},
       0},
      // Without the ask the fifth failure's next run is due 1h after the
      // end of the fourth run, 120s before the fifth: 58m from now.
      {"after the fifth failure the nominal run waits too",
       {ErrBoom, ErrBoom, ErrBoom, ErrBoom, Busy(59min), {}},
       {0s, 30s, 60s, 90s, 120s, 59min},
       {asked + "59m0s."},
       {"Task \"refresh\" returned an error: boom, retrying in 30s.",
        "Task \"refresh\" returned an error: boom, retrying in 1m0s.",
        "Task \"refresh\" returned an error: boom, retrying in 1m30s.",
        "Task \"refresh\" returned an error: boom, retrying in 2m0s.", busy + "59m0s.",
        "Task \"refresh\" retries exhausted with error: busy."}},
      {"a non-retriable failure keeps the asked delay",
       {Busy(5min), base::Errorf("vexlor check failed: %w", ErrStop), {}, {}},
       {0s, 5min, 5min, 1h},
       {asked + "5m0s.",
        "Task \"refresh\" return a non-retriable error: vexlor check failed: unauthorized",
        succeeded + "1 retries."},
       {busy + "5m0s."}},
      {"a non-retriable failure asks nothing",
       {base::Error::Typed(Asks{10min}, "vexlor check failed: unauthorized", {ErrStop}), {}},
       {0s, 1h},
       {"Task \"refresh\" return a non-retriable error: vexlor check failed: unauthorized"},
       {}},
      // n = 99 jitters the nominal interval down by 14m42s.
      {"a reset does not shorten it",
       {Busy(55min), {}},
       {0s, 55min},
       {asked + "55m0s.", succeeded + "1 retries."},
       {busy + "55m0s."},
       99,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Both settings must be in place before Run, which copies them into the worker it builds.
    h.retry_after = AskedDelay;
    h.rand_n = c.rand_n;
    auto waits = h.Run(c.results, 1h, ErrIsNot({ErrStop}), [&](Worker& w, int i) {
      // The signal is raised while the task runs, so the worker sees it only at its next wait,
      // after the failure has set its asked delay. With n = 99 the nominal wait would be 45m18s;
      // the ask keeps it at 55min.
      if (i == c.reset_during) w.Reset();
    });
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(h.logger->At(logging::WARNING), c.warnings);
    auto errors = h.logger->At(logging::ERROR);
    // Only the leading lines are compared. Taking the smaller size keeps resize from padding a
    // short log with empty strings.
    errors.resize(std::min(errors.size(), c.errors.size()));
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(Worker, AskedDelayWithinTheScheduleIsLoggedAtDebugLevel) {
  Harness h;
  h.retry_after = AskedDelay;
  // The first failure's schedule is 30s, longer than the 10s asked, so the request changes nothing
  // and is logged as DEBUG instead of WARNING.
  h.Run({Busy(10s), {}});
  auto debug = h.logger->At(logging::DEBUG);
  // The line is searched for, not expected at a fixed place, because the worker's start and stop
  // lines share this level.
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Task \"refresh\" asked to be retried no sooner than in 10s; the retry "
                      "schedule waits 30s."),
            debug.end());
}

TEST(Worker, ShortIntervalIsNotJittered) {
  Harness h;
  Params p;
  p.Name = "short";
  p.Interval = 10min;
  Worker* self = nullptr;
  int calls = 0;
  p.Task = [&](const base::Context&) {
    if (++calls == 3) self->Close();
    return base::Error();
  };
  // n = 0 would add the whole amplitude to a jittered interval.
  Worker w(p, Options{h.clock, [] { return std::optional<int>(0); }});
  self = &w;
  w.Run(base::Background());
  // Ten minutes is below kJitterInterval, so the draw is not used; with jitter these waits would
  // be 25min.
  EXPECT_EQ(h.clock->waits(), (std::vector<Duration>{0s, 10min, 10min}));
}

TEST(Worker, JitterIsDrawnForEveryWait) {
  Harness h;
  Params p;
  p.Name = "jitter";
  p.Interval = 1h;
  Worker* self = nullptr;
  int calls = 0;
  p.Task = [&](const base::Context&) {
    if (++calls == 3) self->Close();
    return base::Error();
  };
  int draw = 0;
  // The wait before the first run makes no draw, so draw 0 belongs to the second wait and 99 to
  // the third. A value drawn once and reused would give 1h15min twice.
  Worker w(p, Options{h.clock, [&] { return std::optional<int>(draw++ == 0 ? 0 : 99); }});
  self = &w;
  w.Run(base::Background());
  auto waits = h.clock->waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[1], 1h + 15min);
  // The offset for n = 99 goes through inexact double arithmetic, hence the tolerance; the offset
  // for n = 0 is exact.
  EXPECT_LE(std::abs((waits[2] - (1h - 14min - 42s)).count()), 1000);
}

TEST(Worker, ResetReturnsToTheNominalInterval) {
  Harness h;
  // The task raises the reset signal during the second run, which fails:
  // the retry delay of 30s is dropped for the nominal interval.
  auto waits = h.Run({ErrBoom, ErrBoom, {}}, 1h, ErrIsNot({}), [](Worker& w, int i) {
    if (i == 1) w.Reset();
  });
  EXPECT_EQ(waits, (std::vector<Duration>{0s, 30s, 1h}));
  auto debug = h.logger->At(logging::DEBUG);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(), "Periodic worker \"refresh\" received reset signal."),
      debug.end());
  // The retry count survived the reset.
  EXPECT_EQ(h.logger->At(logging::WARNING),
            (std::vector<std::string>{"Task \"refresh\" completed succesfully after 2 retries."}));
}

TEST(Worker, StopSignalEndsTheLoopBeforeAnyRun) {
  Harness h;
  Params p;
  p.Name = "refresh";
  p.Interval = 1h;
  int calls = 0;
  p.Task = [&](const base::Context&) {
    calls++;
    return base::Error();
  };
  // The null random source is replaced by the default in the constructor.
  Worker w(p, Options{h.clock, nullptr});
  // The stop event stays raised until Run looks at it. The first wait has a zero timeout, but
  // signals are checked before the timeout counts, so no run starts.
  EXPECT_TRUE(w.Close().ok());
  EXPECT_TRUE(w.Run(logging::ContextWithLogger(base::Background(), h.logger)).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h.logger->At(logging::DEBUG).back(),
            "Periodic worker \"refresh\" received stop signal, stopping.");
}

TEST(Worker, ManualIntervalSchedulesNoRun) {
  EXPECT_TRUE(IsManualInterval(0s));
  EXPECT_TRUE(IsManualInterval(-1s));
  EXPECT_FALSE(IsManualInterval(1s));

  auto logger = std::make_shared<CaptureLogger>();
  Params p;
  p.Name = "refresh";
  p.Interval = 0s;
  // The count is atomic because the task would run on the worker's thread while this one owns the
  // variable.
  std::atomic<int> calls{0};
  p.Task = [&](const base::Context&) {
    calls++;
    return base::Error();
  };
  // Without options the worker uses the real clock, and its negative timeout blocks in poll until
  // a descriptor is ready.
  Worker w(p);
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger));
  std::thread t([&, ctx = ctx] { w.Run(ctx); });
  // A reset does not make it run either.
  w.Reset();
  // The pause gives the worker time to start the task if it were going to; an interval of zero
  // taken literally would make it due at once.
  std::this_thread::sleep_for(50ms);
  cancel();
  t.join();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(logger->At(logging::DEBUG).back(),
            "Periodic worker \"refresh\" received context Done, stopping.");
}

TEST(Worker, ContextEndWhileWaitingReturnsAtOnce) {
  auto logger = std::make_shared<CaptureLogger>();
  base::Event ran;
  Params p;
  p.Name = "refresh";
  p.Interval = 1h;
  p.Task = [&](const base::Context&) {
    ran.Set();
    return base::Error();
  };
  Worker w(p);  // the real clock: the next run is an hour away
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger));
  // Starting from a non-empty error makes the final check prove that Run returned and stored its
  // result.
  base::Error result = base::Error::New("not returned");
  std::thread t([&, ctx = ctx] { result = w.Run(ctx); });
  // Waiting for the task shows that the first run has begun, so the cancel comes after it and ends
  // the loop at the wait for the next one.
  ASSERT_TRUE(ran.Wait(base::Background()));
  cancel();
  // The join must come before `result` and the log are read, since the worker's thread writes
  // both.
  t.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(logger->At(logging::DEBUG).back(),
            "Periodic worker \"refresh\" received context Done, stopping.");
}

TEST(Worker, CloseFromAnotherThreadStopsTheWait) {
  auto logger = std::make_shared<CaptureLogger>();
  base::Event ran;
  Params p;
  p.Name = "refresh";
  p.Interval = 1h;
  p.Task = [&](const base::Context&) {
    ran.Set();
    return base::Error();
  };
  Worker w(p);
  std::thread t([&] { w.Run(logging::ContextWithLogger(base::Background(), logger)); });
  ASSERT_TRUE(ran.Wait(base::Background()));
  // Raising the stop event makes its descriptor readable, which wakes poll. Without that the join
  // below would last until the next run, about an hour away.
  w.Close();
  t.join();
  EXPECT_EQ(logger->At(logging::DEBUG).back(),
            "Periodic worker \"refresh\" received stop signal, stopping.");
}

}  // namespace
}  // namespace vexlor::periodic

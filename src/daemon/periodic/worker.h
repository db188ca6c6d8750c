// The periodic worker: runs one task again and again at a fixed interval
// with random jitter, retries a failing task early with a growing delay, and
// gives up the early retries after a fixed number of attempts.
//
//   periodic::Params p;
//   p.Name = "refresh";
//   p.Task = [&](const base::Context& ctx) { return daemon.Refresh(ctx); };
//   p.Interval = cfg.CheckInterval;
//   p.ErrRetriable = periodic::ErrIsNot({ErrApplyDisabled, ErrRefreshDisabled, ErrUnauthorized});
//   std::shared_ptr<periodic::Worker> w = periodic::NewWorker(p);
//   if (!periodic::IsManualInterval(p.Interval)) {
//     group.Go([w](const base::Context& c) { return w->Run(c); });
//   }
//
// Schedule. The first run starts as soon as Run is called. Each later run is
// due `Interval` plus a random offset after the previous run ended; the
// offset is drawn afresh every time the worker computes a wait, from the
// operating system's cryptographically strong random source, and lies between
// -0.98 and +1 times kJitterInterval in steps of kJitterInterval / 50 (for an
// hourly interval: -14m42s to +15m in steps of 18s). Intervals shorter than
// kJitterInterval get no jitter. If the random source fails, that wait has
// no jitter.
//
// Retries. A run that fails with an error for which `ErrRetriable` answers
// true is repeated early: after 30s, 60s, 90s, 120s (kRetryInterval times the
// number of consecutive retriable failures; these are below kJitterInterval,
// so unjittered). The fifth consecutive retriable failure gives up: the worker
// logs the exhaustion and returns to the nominal interval, counted from the
// end of the run before the fifth. A success after retries logs a warning and
// resets the count. A non-retriable failure is logged and changes neither the
// retry count nor the current interval.
//
// Asked delays. A retriable failure may ask for a least delay before the
// next attempt (`RetryAfter`; for the refresh, the service's Retry-After).
// The early retry then waits the longer of the schedule's delay and the
// asked one, capped at `Interval`; early retries are never jittered, so the
// "retrying in" line names the wait exactly. After the fifth failure the
// nominal run also waits at least the asked delay. The worker logs the
// request before announcing the retry:
//   WARNING "Task %q asked to be retried no sooner than in %s." (it
//           lengthens the wait);
//   WARNING "Task %q asked to be retried no sooner than in %s, more than its
//           interval; waiting %s." (capped at the interval);
//   DEBUG   "Task %q asked to be retried no sooner than in %s; the retry
//           schedule waits %s." (the schedule already waits that long).
// An asked delay of zero (or none) leaves the schedule exactly as above.
// The reset signal does not shorten an asked delay.
//
// Manual refresh. A non-positive `Interval` (the configuration's "manual
// refresh" setting is zero) would make every run due the moment the previous
// one ended. The caller must not start a worker for it; IsManualInterval()
// tells. As a guard, a worker with such an interval that is run anyway
// schedules no run at all: it only waits for the stop signal or the end of
// the context.
//
// Threads. Run is called from one thread (one task of the cycle's group) and
// calls the task from that thread only, never twice at once. Reset and
// Close may be called from any thread at any time. A task in progress is
// never interrupted by the worker: stop, reset and the end of the context are
// seen between runs (the task itself receives the context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace vexlor::periodic {

using namespace std::chrono_literals;

// Jitter amplitude; also the smallest interval that gets jitter.
inline constexpr base::Duration kJitterInterval = 15min;
// Unit of the early retry delay.
inline constexpr base::Duration kRetryInterval = 30s;
// Consecutive retriable failures after which early retries stop (the first
// failure and four retries).
inline constexpr int kRetryLimit = 5;

struct Params {
  // Name used in log lines.
  std::string Name;
  // The work to run. Must be set.
  std::function<base::Error(const base::Context&)> Task;
  // Nominal time between the end of one run and the start of the next.
  base::Duration Interval{0};
  // Whether a failed run is retried early. Empty means never.
  std::function<bool(const base::Error&)> ErrRetriable;
  // The least delay a failed run asks for before it is tried again, or
  // nullopt (see "Asked delays" above). Called, on the worker's thread, only
  // for errors that ErrRetriable retries; it may log through `ctx`. Empty
  // means no failure ever asks.
  std::function<std::optional<base::Duration>(const base::Context&, const base::Error&)> RetryAfter;
};

// True when `interval` means "no periodic runs" (zero or negative): the
// caller starts no worker for it, as for the client mode no-refresh.
inline bool IsManualInterval(base::Duration interval) { return interval <= base::Duration(0); }

// A test that answers false when the error, or any error it wraps, is one of
// `underlying` (by identity), and true otherwise (also for an empty error).
std::function<bool(const base::Error&)> ErrIsNot(std::vector<base::Error> underlying);

// The worker's view of time. Tests replace it so that no test waits minutes.
class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic reading.
  virtual base::Clock::time_point Now() = 0;
  // Waits until one of `fds` is readable, `ctx` is done, or `timeout` has
  // passed (a negative timeout: no limit). Returns the index of a readable
  // fd, -1 on timeout, -2 when the context is done.
  virtual int Wait(const base::Context& ctx, std::span<const int> fds, base::Duration timeout) = 0;
};

// The real clock: the steady clock and poll(2).
std::shared_ptr<Clock> SystemClock();

// Draws an integer uniformly from [0, 100) from the kernel's random source
// (getrandom); nullopt when that fails.
std::optional<int> CryptoRandPercent();

// `d` plus a random offset of (0.5 - n/100) * 2 * jitter, truncated to whole
// nanoseconds, n drawn by `rand` (0..99). `d` unchanged when it is shorter
// than `jitter` or when `rand` fails.
base::Duration JitterDuration(base::Duration d, base::Duration jitter,
                              const std::function<std::optional<int>()>& rand = CryptoRandPercent);

// Seams for tests; the defaults are the real clock and random source.
struct Options {
  std::shared_ptr<Clock> clock;
  std::function<std::optional<int>()> rand;
};

class Worker {
 public:
  // Copies `p`; an empty ErrRetriable becomes a test that answers false.
  explicit Worker(Params p, Options opts = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs the loop until the stop signal comes or `ctx` ends. Always returns
  // an empty error. Logs DEBUG "Starting periodic worker %q." first.
  base::Error Run(const base::Context& ctx);

  // Asks the worker to return to its nominal interval (the retry count and
  // the time of the last run stay). Thread-safe.
  void Reset();
  // Raises the stop signal: a waiting worker returns at once, a running task
  // is finished first. Stays raised. Thread-safe; always an empty error.
  base::Error Close();

  const Params& params() const { return p_; }

 private:
  // The wait before the next run: at once before the first run, else
  // `run_interval` after the last run ended (jittered unless `early`), and
  // never before `not_before`.
  base::Duration NextWait(base::Duration run_interval, bool early,
                          const std::optional<base::Clock::time_point>& last_run,
                          const std::optional<base::Clock::time_point>& not_before);
  // The delay of the early retry after the `retries`th consecutive failure,
  // lengthened to what `err` asks for (logged); `asked` receives that asked
  // delay once capped, zero when none.
  base::Duration RetryDelay(const base::Context& ctx, const base::Error& err, int retries,
                            base::Duration* asked);

  Params p_;
  Options opts_;
  base::EventFd reset_;
  base::EventFd stop_;
};

std::unique_ptr<Worker> NewWorker(Params p, Options opts = {});

}  // namespace vexlor::periodic

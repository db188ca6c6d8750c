/*
 * Runs one task in a loop on a single thread and sleeps between runs on a clock that also watches
 * a stop and a reset event. Each pass computes a wait from the end of the last run, sleeps, and
 * starts the task only when that wait times out. The outcome then sets the delay, the retry count
 * and the earliest next start that the following pass reads. This state is local to the loop, so
 * other threads influence it only by raising an event. The constructor fills in the real clock and
 * random source where the options leave them empty.
 */
#include "daemon/periodic/worker.h"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "logging/logging.h"

namespace vexlor::periodic {

namespace {

class SteadyClock : public Clock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }

  int Wait(const base::Context& ctx, std::span<const int> fds, base::Duration timeout) override {
    std::vector<pollfd> pfds;
    pfds.reserve(fds.size() + 1);
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    // The context's descriptor goes last, so the indexes of `fds` carry over unchanged to the
    // return value.
    pfds.push_back({ctx.DoneFd(), POLLIN, 0});
    const bool bounded = timeout >= base::Duration(0);
    const auto deadline = base::Clock::now() + (bounded ? timeout : base::Duration(0));
    for (;;) {
      int ms = -1;
      if (bounded) {
        auto left = deadline - base::Clock::now();
        if (left < base::Duration(0)) left = base::Duration(0);
        // Round up so that a wait never ends before its due time.
        auto ms64 = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // poll takes an int, so a longer wait is cut at INT_MAX milliseconds (almost 25 days); the
        // deadline check below then sends the loop round again.
        ms = ms64 > INT_MAX ? INT_MAX : static_cast<int>(ms64);
      }
      int n = ::poll(pfds.data(), pfds.size(), ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ctx.Done() ? -2 : -1;
      }
      for (size_t i = 0; i < fds.size(); i++) {
        if (pfds[i].revents != 0) return static_cast<int>(i);
      }
      if (pfds.back().revents != 0 || ctx.Done()) return -2;
      if (bounded && base::Clock::now() >= deadline) return -1;
    }
  }
};

bool NeverRetriable(const base::Error&) { return false; }

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::optional<int> CryptoRandPercent() {
  // Rejection sampling keeps the draw uniform: 200 is the largest multiple
  // of 100 that a byte can hold.
  for (int attempt = 0; attempt < 64; attempt++) {
    uint8_t b = 0;
    ssize_t n = ::getrandom(&b, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    // Bytes 200 to 255 are drawn again: taken modulo 100 they would make 0 to 55 more likely than
    // 56 to 99.
    if (b < 200) return b % 100;
  }
  return std::nullopt;
}

base::Duration JitterDuration(base::Duration d, base::Duration jitter,
                              const std::function<std::optional<int>()>& rand) {
  if (d < jitter) return d;
  std::optional<int> n = rand ? rand() : std::nullopt;
  if (!n) return d;
  double offset =
      (0.5 - static_cast<double>(*n) / 100.0) * 2.0 * static_cast<double>(jitter.count());
  return d + base::Duration(static_cast<int64_t>(offset));
}

std::function<bool(const base::Error&)> ErrIsNot(std::vector<base::Error> underlying) {
  // The list is moved into the closure, which outlives this call. An empty list makes the test
  // answer true for every error.
  return [underlying = std::move(underlying)](const base::Error& err) {
    for (const base::Error& u : underlying) {
      if (base::Is(err, u)) return false;
    }
    return true;
  };
}

Worker::Worker(Params p, Options opts) : p_(std::move(p)), opts_(std::move(opts)) {
  if (!p_.ErrRetriable) p_.ErrRetriable = NeverRetriable;
  if (!opts_.clock) opts_.clock = SystemClock();
  if (!opts_.rand) opts_.rand = CryptoRandPercent;
}

std::unique_ptr<Worker> NewWorker(Params p, Options opts) {
  return std::make_unique<Worker>(std::move(p), std::move(opts));
}

void Worker::Reset() { reset_.Signal(); }

base::Error Worker::Close() {
  stop_.Signal();
  return {};
}

base::Duration Worker::NextWait(base::Duration run_interval, bool early,
                                const std::optional<base::Clock::time_point>& last_run,
                                const std::optional<base::Clock::time_point>& not_before) {
  // No run yet: the first one is due at once.
  if (!last_run) return base::Duration(0);
  // Skipping the draw matters for an asked delay of 15 minutes or more, which JitterDuration would
  // otherwise shift.
  auto due = *last_run +
             (early ? run_interval : JitterDuration(run_interval, kJitterInterval, opts_.rand));
  if (not_before && *not_before > due) due = *not_before;
  auto wait = due - opts_.clock->Now();
  // A due time already past must give zero: Clock::Wait takes a negative timeout as no limit and
  // would sleep until a signal.
  return wait > base::Duration(0) ? wait : base::Duration(0);
}

base::Duration Worker::RetryDelay(const base::Context& ctx, const base::Error& err, int retries,
                                  base::Duration* asked) {
  const std::string& name = p_.Name;
  const base::Duration scheduled = kRetryInterval * retries;
  *asked = base::Duration(0);
  std::optional<base::Duration> want = p_.RetryAfter ? p_.RetryAfter(ctx, err) : std::nullopt;
  if (!want || *want <= base::Duration(0)) return scheduled;
  // Only the ask is capped, not the schedule. On the third failure (90s) of an hourly task, an ask
  // of 10s waits 90s, 5min waits 5min and 3h waits 1h.
  if (*want > p_.Interval) {
    logging::Warning(ctx,
                     "Task %q asked to be retried no sooner than in %s, more than its interval; "
                     "waiting %s.",
                     name, *want, std::max(scheduled, p_.Interval));
    *asked = p_.Interval;
  } else if (*want > scheduled) {
    logging::Warning(ctx, "Task %q asked to be retried no sooner than in %s.", name, *want);
    *asked = *want;
  } else {
    logging::Debug(ctx,
                   "Task %q asked to be retried no sooner than in %s; the retry schedule waits %s.",
                   name, *want, scheduled);
    *asked = *want;
  }
  return std::max(scheduled, *asked);
}

base::Error Worker::Run(const base::Context& ctx) {
  const std::string& name = p_.Name;
  logging::Debug(ctx, "Starting periodic worker %q.", name);

  // The order must match kStop and kReset below. Wait reports the lowest ready index, so a stop
  // wins over a reset raised at the same time.
  const int fds[] = {stop_.fd(), reset_.fd()};
  constexpr int kStop = 0, kReset = 1, kTimeout = -1, kDone = -2;

  base::Duration run_interval = p_.Interval;
  // run_interval is an early retry's delay (not jittered).
  bool early = false;
  int retries = 0;
  std::optional<base::Clock::time_point> last_run;
  // The earliest start a failed run asked for.
  std::optional<base::Clock::time_point> not_before;
  const bool manual = IsManualInterval(p_.Interval);
  if (manual) {
    logging::Debug(ctx, "Periodic worker %q has no interval; no run is scheduled.", name);
  }

  for (;;) {
    base::Duration wait =
        manual ? base::Duration(-1) : NextWait(run_interval, early, last_run, not_before);
    int r = opts_.clock->Wait(ctx, fds, wait);
    if (r == kStop) {
      logging::Debug(ctx, "Periodic worker %q received stop signal, stopping.", name);
      return {};
    }
    if (r == kDone) {
      logging::Debug(ctx, "Periodic worker %q received context Done, stopping.", name);
      return {};
    }
    if (r == kReset) {
      // Without the drain the descriptor would stay readable and each later wait would end at once
      // with another reset.
      reset_.Drain();
      logging::Debug(ctx, "Periodic worker %q received reset signal.", name);
      // `not_before` is left alone as well, so NextWait still holds the run back until then.
      run_interval = p_.Interval;
      early = false;
      continue;
    }
    if (r != kTimeout) continue;

    not_before.reset();
    // An empty Task counts as a success.
    base::Error err = p_.Task ? p_.Task(ctx) : base::Error();
    if (!err) {
      if (retries > 0) {
        logging::Warning(ctx, "Task %q completed succesfully after %d retries.", name, retries);
      }
      retries = 0;
      run_interval = p_.Interval;
      early = false;
      last_run = opts_.clock->Now();
      continue;
    }
    if (!p_.ErrRetriable(err)) {
      logging::Warning(ctx, "Task %q return a non-retriable error: %v", name, err);
      // Only the reference time moves. After a first retriable failure the next wait is therefore
      // 30s again, and `retries` is still 1.
      last_run = opts_.clock->Now();
      continue;
    }
    retries++;
    base::Duration asked{0};
    run_interval = RetryDelay(ctx, err, retries, &asked);
    early = true;
    // One reading serves both `not_before` and `last_run`, so an asked delay and the early retry
    // it lengthened fall due at the same instant.
    const auto now = opts_.clock->Now();
    if (asked > base::Duration(0)) not_before = now + asked;
    logging::Err(ctx, "Task %q returned an error: %v, retrying in %s.", name, err, run_interval);
    // This replaces the delay just logged: the fifth failure announces 5 * 30s = 2m30s, but the
    // next run follows the nominal interval.
    if (retries >= kRetryLimit) {
      logging::Err(ctx, "Task %q retries exhausted with error: %v.", name, err);
      run_interval = p_.Interval;
      early = false;
      retries = 0;
      // lastRun stays: the nominal interval counts from the end of the run
      // before this one (but not sooner than this one asked for).
      continue;
    }
    last_run = now;
  }
}

}  // namespace vexlor::periodic

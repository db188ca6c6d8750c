#include "daemon/periodic/worker.h"

#include <poll.h>
#include <sys/random.h>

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

base::Duration Worker::NextWait(base::Duration run_interval,
                                const std::optional<base::Clock::time_point>& last_run) {
  // No run yet: the first one is due at once.
  if (!last_run) return base::Duration(0);
  auto due = *last_run + JitterDuration(run_interval, kJitterInterval, opts_.rand);
  auto wait = due - opts_.clock->Now();
  return wait > base::Duration(0) ? wait : base::Duration(0);
}

base::Error Worker::Run(const base::Context& ctx) {
  const std::string& name = p_.Name;
  logging::Debug(ctx, "Starting periodic worker %q.", name);

  const int fds[] = {stop_.fd(), reset_.fd()};
  constexpr int kStop = 0, kReset = 1, kTimeout = -1, kDone = -2;

  base::Duration run_interval = p_.Interval;
  int retries = 0;
  std::optional<base::Clock::time_point> last_run;
  const bool manual = IsManualInterval(p_.Interval);
  if (manual) {
    logging::Debug(ctx, "Periodic worker %q has no interval; no run is scheduled.", name);
  }

  for (;;) {
    base::Duration wait = manual ? base::Duration(-1) : NextWait(run_interval, last_run);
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
      reset_.Drain();
      logging::Debug(ctx, "Periodic worker %q received reset signal.", name);
      run_interval = p_.Interval;
      continue;
    }
    if (r != kTimeout) continue;

    base::Error err = p_.Task ? p_.Task(ctx) : base::Error();
    if (!err) {
      if (retries > 0) {
        logging::Warning(ctx, "Task %q completed succesfully after %d retries.", name, retries);
      }
      retries = 0;
      run_interval = p_.Interval;
      last_run = opts_.clock->Now();
      continue;
    }
    if (!p_.ErrRetriable(err)) {
      logging::Warning(ctx, "Task %q return a non-retriable error: %v", name, err);
      last_run = opts_.clock->Now();
      continue;
    }
    retries++;
    run_interval = kRetryInterval * retries;
    logging::Err(ctx, "Task %q returned an error: %v, retrying in %s.", name, err, run_interval);
    if (retries >= kRetryLimit) {
      logging::Err(ctx, "Task %q retries exhausted with error: %v.", name, err);
      run_interval = p_.Interval;
      retries = 0;
      // lastRun stays: the nominal interval counts from the end of the run
      // before this one.
      continue;
    }
    last_run = opts_.clock->Now();
  }
}

}  // namespace vexlor::periodic

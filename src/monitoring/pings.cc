/*
 * Sends patch status pings, records the delivered ones in the state store, and works out which
 * pings are still due and when. buildPingSchedule turns an application time into delays,
 * remainingPingSchedule cuts that list down to what follows the last ping, and SchedulePings runs
 * such a list on timers whose callbacks go through SendPingStatus. SendPingStatus delivers first
 * and stores second, so a failed send leaves the earlier record in place. The transition poller
 * stands apart from the sending path: it reads the kernel's live-patch directory and picks the
 * wait between polls.
 */
#include "monitoring/pings.h"

#include <time.h>

#include <utility>

#include "base/sync.h"
#include "logging/logging.h"

namespace vexlor::monitoring {

namespace {

// Narrows the full service client to the single operation of this namespace's own APIClient, which
// is the unqualified base here. Holding a shared_ptr keeps the service client alive as long as the
// adapter.
class ServicePingClient : public APIClient {
 public:
  explicit ServicePingClient(std::shared_ptr<apiclient::APIClient> c) : c_(std::move(c)) {}
  base::Error SendPatchPingStatus(const base::Context& ctx,
                                  const apiclient::ClientPingPatchStatus& status,
                                  const apiclient::Modifiers& mods) override {
    return c_->SendPatchPingStatus(ctx, status, mods);
  }

 private:
  std::shared_ptr<apiclient::APIClient> c_;
};

// Only the text of a failure crosses this boundary.
base::Error TextOnly(const base::Error& err) { return base::Error::New(err.Message()); }

}  // namespace

std::shared_ptr<APIClient> PingClientOf(std::shared_ptr<apiclient::APIClient> client) {
  return std::make_shared<ServicePingClient>(std::move(client));
}

base::Duration HostMonotonic() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

PingManager::PingManager(std::shared_ptr<APIClient> apiClient, std::shared_ptr<Uptimer> uptime,
                         vexlor::VexlorState state)
    : apiClient_(std::move(apiClient)), uptime_(std::move(uptime)), state_(std::move(state)) {}

std::shared_ptr<PingManager> NewPingManager(std::shared_ptr<APIClient> apiClient,
                                            std::shared_ptr<Uptimer> uptime,
                                            vexlor::VexlorState state) {
  return std::make_shared<PingManager>(std::move(apiClient), std::move(uptime), std::move(state));
}

std::shared_ptr<PingManager> NewPingManager(std::shared_ptr<apiclient::APIClient> apiClient,
                                            std::shared_ptr<Uptimer> uptime,
                                            vexlor::VexlorState state) {
  // PingClientOf returns this namespace's APIClient type, so the call picks the overload above and
  // does not recurse.
  return NewPingManager(PingClientOf(std::move(apiClient)), std::move(uptime), std::move(state));
}

base::Error PingManager::SendPingStatus(const base::Context& ctx,
                                        apiclient::ClientPingPatchStatus status,
                                        const PingType& pingType) {
  const system::Uptime uptime = uptime_->Uptime();
  if (uptime.Seconds() == 0) logging::Err(ctx, "Failed to get uptime.");
  // Looked up for each ping rather than kept in the manager, so a token changed or removed in the
  // store takes effect with the next ping.
  const std::string token = state_.MachineToken();

  status.Uptime = uptime.Seconds();
  status.PingType = pingType;
  // Returning here skips the store below, so the recorded state stays at the last ping that got
  // through and a resumed schedule continues from there.
  if (base::Error err =
          apiClient_->SendPatchPingStatus(ctx, status, {apiclient::BearerAuthorizer(token)})) {
    return TextOnly(err);
  }

  vexlor::PingState ps;
  ps.Type = pingType;
  ps.Kernel = status.Kernel;
  ps.PatchVersion = status.PatchVersion;
  ps.PatchState = status.PatchState;
  ps.Timestamp = base::Now();
  // The service already has the ping at this point; a caller that retried on this error would send
  // it a second time.
  if (base::Error err = state_.StorePingState(ps)) return TextOnly(err);
  return base::Error();
}

void PingManager::SchedulePings(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                                std::vector<ScheduledPing> pings) {
  // Declared outside the inner block so that it outlives the timers: a send still running while
  // they are destroyed may yet call Set on it.
  base::Event done;
  {
    // Destroying an AfterTimer stops it if it has not started and waits for
    // a send already running, so no send outlives this block.
    std::vector<std::unique_ptr<base::AfterTimer>> timers;
    timers.reserve(pings.size());
    for (const ScheduledPing& p : pings) {
      // An overdue ping keeps its place in the schedule and is sent at once: a When of -9min
      // becomes 0.
      base::Duration when = p.When.count() < 0 ? base::Duration(0) : p.When;
      // The record and the entry are copied into each task, while this, ctx and done are only
      // referenced; that holds because the block does not end before running sends do.
      timers.push_back(std::make_unique<base::AfterTimer>(when, [this, &ctx, &done, status, p] {
        logging::Debug(ctx, "sending ping status, %s ", p.PingType);
        if (base::Error err = SendPingStatus(ctx, status, p.PingType)) {
          logging::Warning(ctx, "unable to send ping %s: %v", p.PingType, err);
        }
        // Set after SendPingStatus has returned, so the wait below is not ended before the final
        // ping's send and store have been attempted.
        if (p.Final) done.Set();
      }));
    }
    // A list without a Final entry, an empty one included, waits here until ctx is done.
    base::WaitAny(ctx, {done.Fd()});
    // All timers are stopped before the vector destroys the first one, so pings that have not
    // started do not fire while a destructor waits for a running send.
    for (auto& t : timers) t->Stop();
  }
}

std::function<void(const base::Context&)> PingSenderFunc(std::shared_ptr<PingSender> sender,
                                                         PingType pingType,
                                                         vexlor::PatchState patchState,
                                                         apiclient::ClientPingPatchStatus status,
                                                         base::Duration timeout) {
  status.PatchState = std::move(patchState);
  // The lambda is not mutable and hands SendPingStatus a copy of the record, so it can be called
  // repeatedly with the same content.
  return [sender = std::move(sender), pingType = std::move(pingType), status = std::move(status),
          timeout](const base::Context& ctx) {
    // The limit counts from the call, not from the moment the closure was built.
    auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
    logging::Debug(tctx, "sending ping status, %s ", pingType);
    if (base::Error err = sender->SendPingStatus(tctx, status, pingType)) {
      logging::Warning(tctx, "unable to send ping %s: %v", pingType, err);
    }
    cancel();
  };
}

base::Duration calculatePingTime(const base::Time& applyTime, base::Duration nextPingDelay,
                                 const base::Time& now) {
  // Applied at 12:00 with a delay of 15 minutes and now at 12:10, this gives 5 minutes; with a
  // delay of 5 minutes it gives -5. Clamping is left to SchedulePings.
  return applyTime.Add(nextPingDelay).Sub(now);
}

std::vector<ScheduledPing> buildPingSchedule(const base::Time& appTime, const Timing& timing) {
  // One reading keeps the gaps exact: with the default times ping_1 and ping_2 are always 4
  // minutes apart.
  const base::Time now = timing.Now();
  return {
      {base::Duration(0), kPingAfter, false},
      {calculatePingTime(appTime, base::Duration(0), now), kPing0, false},
      {calculatePingTime(appTime, timing.pingStatusTime1, now), kPing1, false},
      {calculatePingTime(appTime, timing.pingStatusTime2, now), kPing2, false},
      {calculatePingTime(appTime, timing.pingStatusTime3, now), kPing3, true},
  };
}

std::vector<ScheduledPing> remainingPingSchedule(const PingType& lastPingType,
                                                 const base::Time& applicationTime,
                                                 const Timing& timing) {
  // Index into the list from buildPingSchedule, so the two functions must change together if an
  // entry is added or moved. After ping_1 it is 3, which leaves entries 3 and 4, ping_2 and
  // ping_3.
  size_t from;
  if (lastPingType == kPingBefore) {
    from = 0;
  } else if (lastPingType == kPingAfter || lastPingType == kPingTransition) {
    from = 1;
  } else if (lastPingType == kPing0) {
    from = 2;
  } else if (lastPingType == kPing1) {
    from = 3;
  } else if (lastPingType == kPing2) {
    from = 4;
  } else {
    return {};
  }
  std::vector<ScheduledPing> all = buildPingSchedule(applicationTime, timing);
  return std::vector<ScheduledPing>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

std::optional<kernel::PendingTasks> TransitionPoller::PendingTasks(std::string_view) {
  return std::nullopt;
}

DefaultTransitionPoller::DefaultTransitionPoller(base::Duration pingInterval,
                                                 std::string livepatchDir, std::string procDir)
    : pingInterval_(pingInterval),
      livepatchDir_(std::move(livepatchDir)),
      procDir_(std::move(procDir)) {}

std::optional<kernel::PendingTasks> DefaultTransitionPoller::PendingTasks(
    std::string_view patchName) {
  base::Result<kernel::LivePatch> patch =
      kernel::ReadLivePatch(kernel::PatchSysfsName(patchName), livepatchDir_);
  // A failed read and a patch with no transition running give the same nullopt, so the caller
  // cannot tell them apart.
  if (!patch.ok() || !patch->Transition) return std::nullopt;
  // The target is the state the tasks are moving to: 1 while the patch is being enabled, 0 while
  // it is being disabled.
  return kernel::ScanPendingTasks(patch->Enabled ? 1 : 0, procDir_);
}

base::Result<bool> DefaultTransitionPoller::IsComplete(std::string_view patchName) {
  return kernel::IsTransitionComplete(patchName, livepatchDir_);
}

base::Duration DefaultTransitionPoller::PollInterval(base::Duration elapsed) const {
  // The first match wins, so the limits must stay in ascending order. Each is exclusive: exactly 1
  // minute already gives 15s, and a negative elapsed time falls into the first step.
  if (elapsed < 1min) return 2s;
  if (elapsed < 5min) return 15s;
  if (elapsed < 1h) return 1min;
  return 15min;
}

}  // namespace vexlor::monitoring

// Pings: the small status reports about one patch application that go to
// the patch service, the timer-driven schedule that sends them, and the
// transition poller that paces the polling of the kernel's transition file.
//
//   auto pm = monitoring::NewPingManager(apiClient, monitoring::UptimerOf(sys), state);
//   pm->SendPingStatus(ctx, record, monitoring::kPing0);
//   auto [sctx, cancel] = base::WithTimeout(ctx, monitoring::PingTimeout);
//   pm->SchedulePings(sctx, record, {{1min, "ping_1", false}, {5min, "ping_2", true}});
//   cancel();
//
// A ping record (apiclient::ClientPingPatchStatus) travels by value: every
// ping and every task works on its own copy. The only trace a ping leaves is
// the state store's ping-state file, rewritten after every delivered ping;
// that is what a restarted daemon reads to resume an interrupted schedule.
//
// Time: every delay of a schedule and every time limit has its specified
// value in Timing's defaults. Tests hand in a Timing with milliseconds and,
// where they check elapsed times, a clock of their own.
//
// Threads: PingManager keeps no state of its own; any number of threads may
// use one at once. SchedulePings blocks its caller; each ping of a schedule
// is sent from a task of its own, and none of those tasks outlives the call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "system/uptime.h"
#include "vexlor/flags.h"
#include "vexlor/state.h"

namespace vexlor::monitoring {

using namespace std::chrono_literals;

using PingType = vexlor::PingType;

inline const PingType kPingBefore = "ping_before";
inline const PingType kPingAfter = "ping_after";
inline const PingType kPingTransition = "ping_transition";
inline const PingType kPing0 = "ping_0";
inline const PingType kPing1 = "ping_1";
inline const PingType kPing2 = "ping_2";
inline const PingType kPing3 = "ping_3";
inline const PingType kPingErr = "ping_err";
// Appended to every ping type sent during a resumption after a reboot.
inline constexpr std::string_view kRebootedSuffix = "_rebooted";

// Delays of ping_1, ping_2 and ping_3 after the schedule starts.
inline constexpr base::Duration PingStatusTime1 = 1min;
inline constexpr base::Duration PingStatusTime2 = 5min;
inline constexpr base::Duration PingStatusTime3 = 15min;
// The time limit of a whole schedule (17 minutes).
inline constexpr base::Duration PingTimeout = PingStatusTime3 + 2min;
// Period of ping_transition while the transition file is polled.
inline constexpr base::Duration kTransitionPingInterval = 5min;
// Time limit of each of ping_before and ping_after.
inline constexpr base::Duration kPingSendTimeout = 10s;
// How long the log-based confirmation waits, and the length of the
// observation period on kernels without a transition file.
inline constexpr base::Duration kPatchInsertDelay = 10s;
// Time limit of the transition-file polling.
inline constexpr base::Duration kPollTransitionTimeout = 24h;
inline constexpr base::Duration kTransitionReportDelay = kernel::kTransitionReportDelay;

// Every interval of the pings and of the application monitor. The defaults
// are the values above; only tests change them.
struct Timing {
  base::Duration patchInsertDelay = kPatchInsertDelay;
  base::Duration pollTransitionTimeout = kPollTransitionTimeout;
  base::Duration pingStatusTime1 = PingStatusTime1;
  base::Duration pingStatusTime2 = PingStatusTime2;
  base::Duration pingStatusTime3 = PingStatusTime3;
  base::Duration pingTimeout = PingTimeout;
  // How long a transition runs before the tasks that hold it are logged
  // (and shown in the status); then again with every transition ping.
  base::Duration transitionReportDelay = kTransitionReportDelay;
  // The wall clock for elapsed times and timestamps; empty: base::Now.
  std::function<base::Time()> now;

  base::Time Now() const { return now ? now() : base::Now(); }
};

// The time since boot, in two forms.
class Uptimer {
 public:
  virtual ~Uptimer() = default;
  // Whole seconds since boot, counting time spent suspended (what the pings
  // report).
  virtual system::Uptime Uptime() = 0;
  // CLOCK_MONOTONIC at full resolution: time since boot without the time
  // spent suspended, like the timestamps of the kernel log.
  virtual base::Duration Monotonic() = 0;
};

// The host's CLOCK_MONOTONIC.
base::Duration HostMonotonic();

// An Uptimer over anything with `system::Uptime Uptime()` (system::System);
// its Monotonic is the host's.
template <typename T>
std::shared_ptr<Uptimer> UptimerOf(std::shared_ptr<T> source) {
  class Adapter : public Uptimer {
   public:
    explicit Adapter(std::shared_ptr<T> s) : s_(std::move(s)) {}
    system::Uptime Uptime() override { return s_->Uptime(); }
    base::Duration Monotonic() override { return HostMonotonic(); }

   private:
    std::shared_ptr<T> s_;
  };
  return std::make_shared<Adapter>(std::move(source));
}

// The one service operation the pings need.
class APIClient {
 public:
  virtual ~APIClient() = default;
  // POST /v1/monitoring/ping with `status` (apiclient::APIClient's).
  virtual base::Error SendPatchPingStatus(const base::Context& ctx,
                                          const apiclient::ClientPingPatchStatus& status,
                                          const apiclient::Modifiers& mods) = 0;
};

// The ping operation of the daemon's service client.
std::shared_ptr<APIClient> PingClientOf(std::shared_ptr<apiclient::APIClient> client);

// One planned ping.
struct ScheduledPing {
  // Delay from the moment the schedule starts; zero or negative: at once.
  base::Duration When{0};
  std::string PingType;
  // Sending this ping (successfully or not) completes the schedule.
  bool Final = false;

  bool operator==(const ScheduledPing&) const = default;
};

class PingSender {
 public:
  virtual ~PingSender() = default;

  // Starts one timer per entry and blocks until the final entry has been
  // sent (also when that send failed) or `ctx` is done, whichever comes
  // first. Each fired timer sends its ping with SendPingStatus(ctx, ...)
  // from a task of its own, after the debug line "sending ping status, %s "
  // and with the warning "unable to send ping %s: %v" on failure. On return
  // no timer that has not fired will fire; sends already running are waited
  // for (they use `ctx`, which the caller ends right after). Callers limit
  // `ctx` to PingTimeout.
  virtual void SchedulePings(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                             std::vector<ScheduledPing> pings) = 0;

  // Sends one ping now with the uptime and the machine token (header
  // "Authorization: Bearer <token>"), the record's PingType set to
  // `pingType`. After a delivered ping the state store's PingState becomes
  // {pingType, Kernel, PatchVersion, PatchState, now}. Errors carry only the
  // cause's text: the send failure (nothing stored), or the store failure
  // (the ping itself was delivered). A zero uptime is logged at error level
  // "Failed to get uptime." and sent as 0.
  virtual base::Error SendPingStatus(const base::Context& ctx,
                                     apiclient::ClientPingPatchStatus status,
                                     const PingType& pingType) = 0;
};

class PingManager : public PingSender {
 public:
  PingManager(std::shared_ptr<APIClient> apiClient, std::shared_ptr<Uptimer> uptime,
              vexlor::VexlorState state);

  void SchedulePings(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                     std::vector<ScheduledPing> pings) override;
  base::Error SendPingStatus(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                             const PingType& pingType) override;

 private:
  std::shared_ptr<APIClient> apiClient_;
  std::shared_ptr<Uptimer> uptime_;
  vexlor::VexlorState state_;
};

std::shared_ptr<PingManager> NewPingManager(std::shared_ptr<APIClient> apiClient,
                                            std::shared_ptr<Uptimer> uptime,
                                            vexlor::VexlorState state);
std::shared_ptr<PingManager> NewPingManager(std::shared_ptr<apiclient::APIClient> apiClient,
                                            std::shared_ptr<Uptimer> uptime,
                                            vexlor::VexlorState state);

// The closure for ping_before / ping_after: when called with a context it
// sets its own record's PatchState to `patchState`, sends `pingType` through
// `sender` under a context limited to `timeout` (debug line "sending ping
// status, %s " first, warning "unable to send ping %s: %v" on failure) and
// returns. The closure keeps `sender` alive and may run on any thread.
std::function<void(const base::Context&)> PingSenderFunc(std::shared_ptr<PingSender> sender,
                                                         PingType pingType,
                                                         vexlor::PatchState patchState,
                                                         apiclient::ClientPingPatchStatus status,
                                                         base::Duration timeout);

// The time from `now` until applyTime + nextPingDelay; negative when that
// moment has passed.
base::Duration calculatePingTime(const base::Time& applyTime, base::Duration nextPingDelay,
                                 const base::Time& now = base::Now());

// The full schedule for an application at `appTime`, in this order:
// ping_after (When 0), ping_0, ping_1, ping_2, ping_3 (final), the last four
// with calculatePingTime(appTime, 0 / time1 / time2 / time3) against one
// reading of timing's clock.
std::vector<ScheduledPing> buildPingSchedule(const base::Time& appTime, const Timing& timing = {});

// What follows `lastPingType` in buildPingSchedule(applicationTime):
// ping_before all five; ping_after and ping_transition from ping_0; ping_0
// from ping_1; ping_1 from ping_2; ping_2 only ping_3; anything else
// (ping_3, ping_err, a "_rebooted" type, "") nothing. The caller removes the
// "_rebooted" suffix first.
std::vector<ScheduledPing> remainingPingSchedule(const PingType& lastPingType,
                                                 const base::Time& applicationTime,
                                                 const Timing& timing = {});

// Paces the polling of the transition file.
class TransitionPoller {
 public:
  virtual ~TransitionPoller() = default;
  // Whether the kernel has finished moving every task to the patch
  // `patchName` (a payload's Module.Name). Unreadable: the read error.
  virtual base::Result<bool> IsComplete(std::string_view patchName) = 0;
  // Period of ping_transition.
  virtual base::Duration PingInterval() const = 0;
  // The wait before the next poll, `elapsed` after the insertion.
  virtual base::Duration PollInterval(base::Duration elapsed) const = 0;
  // The tasks that have not switched to the patch `patchName` yet, while
  // the kernel shows its transition running; nullopt when it shows none (or
  // no entry for the patch). The default looks at nothing: nullopt.
  virtual std::optional<kernel::PendingTasks> PendingTasks(std::string_view patchName);
};

class DefaultTransitionPoller : public TransitionPoller {
 public:
  // Every place that builds one uses kTransitionPingInterval. `livepatchDir`
  // is the kernel's live-patch sysfs directory, `procDir` the process
  // directory (tests: temporary ones).
  explicit DefaultTransitionPoller(base::Duration pingInterval = kTransitionPingInterval,
                                   std::string livepatchDir = kernel::kLivepatchDir,
                                   std::string procDir = kernel::kProcDir);

  // kernel::IsTransitionComplete of the patch (IsNotExist recognises a
  // missing file).
  base::Result<bool> IsComplete(std::string_view patchName) override;
  base::Duration PingInterval() const override { return pingInterval_; }
  // Under 1 minute 2s; under 5 minutes 15s; under 1 hour 1m; else 15m.
  base::Duration PollInterval(base::Duration elapsed) const override;
  // kernel::ScanPendingTasks towards the patch's "enabled" state, while its
  // "transition" file reads 1.
  std::optional<kernel::PendingTasks> PendingTasks(std::string_view patchName) override;

 private:
  base::Duration pingInterval_;
  std::string livepatchDir_;
  std::string procDir_;
};

}  // namespace vexlor::monitoring

// Resumption of an interrupted patch application after the daemon restarts.
//
// The only trace of an application in progress is the record of the last
// ping delivered (ping-state). Once per start the run loop calls
// Daemon::fetchAndResumePingState, which hands over to a PingResumer:
//
//   1. Read the PingState. A type ending in "_rebooted" means the ping was
//      sent during a resumption that had itself detected a reboot; the
//      suffix is removed. Nothing pending (empty, ping_3, ping_err): info
//      "No pending pings", done.
//   2. Build a service client from the configured client settings.
//   3. Reboot test: uptime shorter than the time since the last ping means
//      the machine booted in between (info "System rebooted since last
//      ping", security event "daemon_detected_restart").
//   4. schedulePendingPings: gather the host facts (CPU, client id, payload,
//      module loaded, running kernel, lock file), decide with
//      determineRestartState, and then send one ping_err now, or start the
//      background task that resumes the monitor (resumeTransitionPoll) or
//      sends the rest of the schedule (sendAndSchedulePings).
//
// Every failure before the decision is returned (text only) and no ping is
// sent; the run loop logs it. Ping failures are logged and not retried.
// Every ping delivered here is recorded in ping-state again, so a second
// restart continues from there.
//
// Threads and lifetime: fetchAndResumePingState runs on the caller's thread
// and sends at most the one error ping itself. The longer work runs in one
// background task under a cancellable child of the caller's context; the
// PingResumer owns that task. Stop() (and the destructor) cancels it and
// waits for it, so nothing the resumer started outlives it. The task uses
// only what ResumeEnv holds (shared or copied), never the daemon object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "logging/logging.h"
#include "monitoring/monitor.h"
#include "monitoring/pings.h"
#include "payload/payload.h"
#include "system/system.h"
#include "system/uptime.h"
#include "vexlor/state.h"

namespace vexlor::daemon {

// The decision about an interrupted application.
struct restartState {
  bool NeedsTransitionPoll = false;
  bool NeedsErrorPing = false;
  vexlor::PatchState PatchState;
  // Not empty only when the machine now runs another kernel than the one of
  // the last ping: the running kernel.
  std::string Kernel;

  bool operator==(const restartState&) const = default;
};

// Decides what the restarted daemon does. `pingState.Type` must already be
// without its "_rebooted" suffix.
//
//   not rebooted, ping_before, module not loaded   -> "unapplied"
//       info "Daemon restarted after sending PingBefore, but before applying patch."
//   not rebooted, ping_before (module loaded), ping_after, ping_transition
//                                                  -> transition poll, "applying"
//       info "Daemon restarted after sending PingBefore/PingAfter/PingTransition
//       and applying the patch, checking if transition is complete."
//   not rebooted, any other type                   -> "applied"
//   rebooted, stored kernel != currentKernel       -> "kernel-upgraded", Kernel
//   rebooted, same kernel, lock file exists        -> error ping, "unknown"
//   rebooted, same kernel, no lock file            -> the stored PatchState
restartState determineRestartState(const base::Context& ctx, const vexlor::PingState& pingState,
                                   bool hasRebooted, bool isModuleInserted,
                                   const std::string& currentKernel, bool lockFileExists);

// The type without a trailing "_rebooted"; `hadSuffix` (when given) tells
// whether there was one.
std::string withoutRebootedSuffix(const std::string& type, bool* hadSuffix = nullptr);

// True when nothing is pending after a last ping of type `type` (without the
// suffix): "", ping_3 or ping_err.
bool noPendingPings(const std::string& type);

// True when the machine has booted after `lastPing`: the uptime is shorter
// than the time elapsed since then.
bool bootedSince(system::Uptime uptime, const base::Time& lastPing, const base::Time& now);

// How long after the application the last ping went out, for estimating a
// missing insertion timestamp: ping_1, ping_2, ping_3 the schedule's delays
// (1, 5, 15 minutes), every other type 0.
base::Duration lastPingDelay(const std::string& type, const monitoring::Timing& timing = {});

// Sends the due entries of `pings` now, in order, and runs a schedule of the
// others. Each type gets "_rebooted" appended when `hasRebooted`. Logs info
// "Scheduling %d pending pings" (all entries), debug "Sending ping status,
// %s " before each ping sent now, warning "Unable to send ping %s: %v" on
// a failure. The schedule (when any entry has a positive When) runs under a
// context limited to `pingTimeout` and blocks until it ends.
void sendAndSchedulePings(const base::Context& ctx, monitoring::PingSender& pm,
                          const apiclient::ClientPingPatchStatus& status,
                          const std::vector<monitoring::ScheduledPing>& pings, bool hasRebooted,
                          base::Duration pingTimeout = monitoring::PingTimeout);

// Everything the resumption takes from the daemon. Shared or copied, so
// that the background task never reaches back into the daemon object.
struct ResumeEnv {
  vexlor::VexlorState state;
  std::shared_ptr<system::System> sys;
  // May be null: no security events then.
  std::shared_ptr<logging::SecurityLogger> securityLogger;
  // May be empty.
  monitoring::InitMitigationFunc initMitigation;
  // Builds a service client from the daemon's configured client settings.
  std::function<base::Result<std::shared_ptr<apiclient::APIClient>>()> newClient;
  // The monitor's constructor; empty: monitoring::NewPatchApplicationMonitor.
  monitoring::NewMonitorFunc newMonitor;
  // The kernel's id of this boot; empty: unknown. With it, a lock file that
  // the boot step took in this boot for its own insertion does not count as
  // one the last boot left (vexlor::InsertedAtBoot).
  std::string bootId;
  // Called after each change of the patch's state that the monitor makes
  // (monitoring::MonitorConfig::changed); may be empty.
  std::function<void(const base::Context&)> changed;

  // ---- seams; the defaults are the real host and the specified intervals
  // The kernel's live-patch sysfs directory.
  std::string livepatchDir = kernel::kLivepatchDir;
  // The schedule's and the monitor's intervals and clock.
  monitoring::Timing timing;
  // Empty: monitoring::NotifySigterm.
  monitoring::SigtermFunc notifySigterm;
};

class PingResumer {
 public:
  explicit PingResumer(ResumeEnv env);
  // Stop().
  ~PingResumer();
  PingResumer(const PingResumer&) = delete;
  PingResumer& operator=(const PingResumer&) = delete;

  // Steps 1-4 above. Returns after at most one error ping; the rest runs in
  // the background task. Errors: the ping state or the service client could
  // not be had, or any failure of schedulePendingPings (text only). A task
  // still running from an earlier call is cancelled and joined before a new
  // one starts.
  base::Error fetchAndResumePingState(const base::Context& ctx);

  // Gathers the host facts, decides and acts (step 4). `pingState.Type` is
  // without its suffix. Errors (nothing sent): the client id's text;
  // "failed to get payload info: %v"; "failed to check if module is
  // inserted: %v"; the running kernel version's text.
  base::Error schedulePendingPings(const base::Context& ctx, const vexlor::PingState& pingState,
                                   std::shared_ptr<apiclient::APIClient> apiClient,
                                   bool hasRebooted);

  // Resumes watching the transition of the patch `payloadInfo` (runs in the
  // background task; public for tests). Clears a leftover empty or
  // OS-shutdown lock file, takes the lock anew, sends ping_after when the
  // last ping was ping_before, and runs the monitor (log watcher and
  // confirmation) until it ends. When the lock cannot be taken (it holds a
  // kernel-bug, signature-failure or no-confirmation message): error line
  // "Failed to create lockfile: %v" and one ping_err with the state derived
  // from the patch flags, no monitoring. Always ends with `cancelFunc`.
  void resumeTransitionPoll(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                            std::shared_ptr<monitoring::PingSender> pm,
                            apiclient::ClientPingPatchStatus status,
                            const vexlor::PingState& pingState, const payload::Info& payloadInfo,
                            const base::Time& insertionTime);

  // Cancels the background task and waits for it; no task starts after
  // it. Idempotent; any thread except the task itself.
  void Stop();
  // Waits for the background task to end by itself (tests).
  void Wait();

 private:
  void startTask(const base::Context& ctx,
                 std::function<void(const base::Context&, const base::CancelFunc&)> fn);
  std::shared_ptr<monitoring::PatchApplicationMonitor> newMonitor(
      std::shared_ptr<monitoring::PingSender> pm, std::shared_ptr<kernel::SystemKernel> kernel,
      const payload::Info& payloadInfo, const apiclient::ClientPingPatchStatus& status);

  void endTaskLocked();

  ResumeEnv env_;
  std::mutex mu_;
  bool stopped_ = false;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace vexlor::daemon

// The patch application monitor: watches one freshly inserted live patch
// until it is confirmed or given up.
//
//   auto mon = monitoring::NewPatchApplicationMonitor(
//       pingManager, kernel, std::make_shared<monitoring::DefaultTransitionPoller>(),
//       monitoring::UptimerOf(sys),
//       monitoring::WithConfigs(state, securityLogger, info, record, initMitigation));
//   params.DeferFunc = mon->PostInsertFunc();   // the application step's completion
//
// After a successful insertion the completion function starts two tasks and
// returns at once:
//   - the log watcher (MonitorLogs) reads the kernel log for the whole time:
//     a bug report newer than the insertion writes "KERNEL_BUG\n" + report
//     into the lock file (only when the file still exists), removes the
//     record that the patch ran confirmed on this kernel (vexlor/boot.h: the
//     boot step then leaves it to the refresh), sends ping_err
//     with "applied-with-bug" and ends the monitoring; the kernel's
//     "patching complete" message for this patch is put into the one-slot
//     patch-inserted queue. "Newer than the insertion" is measured on the
//     log's own clock: from the record of the insertion marker
//     (kernel::InsertionMarker of the module and the stored insertion
//     timestamp, which the application step writes just before the
//     insertion); records before it are not checked for bugs. Without the
//     marker (not written, as on a host whose /dev/kmsg is no kernel device,
//     or overwritten before it was read) the moment is estimated as
//     CLOCK_MONOTONIC (the Uptimer's Monotonic) minus the time since the
//     insertion, and bug reports count from the first record newer than
//     that estimate on;
//   - the confirmation (ConfirmPatchApplicationAndSendPings) polls the
//     transition file (back-off of the poller's PollInterval, ping_transition
//     every PingInterval, at most 24 hours), falls back to the kernel log's
//     message for 10 seconds when polling fails, or, on kernel series without
//     a transition file, waits out a 10-second observation period.
// Confirmed: the lock file is removed, the application timestamp stored,
// the events "loaded_patch_module_confirmed" written, the mitigation scripts
// run, "Applied patch version %s to %s." logged, the status file written as
// "applied N\n" (N patched CVEs) with mode 0644, ping_0 sent with the
// duration in whole seconds and ping_1..ping_3 scheduled (PingTimeout).
// Not confirmed: an empty lock file gets "NO_CONFIRMATION\n" and ping_err
// goes out with "no-confirmation"; a lock file that is gone or already holds
// a message is left alone and no ping is sent. SIGTERM while waiting writes
// "OS_SHUTDOWN\n" into the lock file (the SIGTERM context is not cancelled
// with the monitoring context, so a SIGTERM is still recognised after the
// monitoring context ended). When the monitoring context ends, the outcome
// is a shutdown if SigtermReceived holds for the SIGTERM context: the
// daemon's own shutdown after the signal may end the monitoring context
// before the SIGTERM context has ended.
//
// Every failure of a store or a ping is logged and otherwise ignored; nothing
// here returns an error.
//
// Threads and lifetime: a monitor is held by shared_ptr; the tasks started by
// the completion function keep it alive until they end, and they end when
// the context handed to the completion function ends (or the outcome is
// settled and the ping schedule over). Wait() joins them. Two tasks share
// the monitoring context, the patch-inserted queue, the lock file and the
// state store; each works on its own copy of the ping record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "logging/logging.h"
#include "monitoring/pings.h"
#include "monitoring/sigterm.h"
#include "payload/payload.h"
#include "vexlor/flags.h"
#include "vexlor/lockfile.h"
#include "vexlor/state.h"

namespace vexlor::monitoring {

// Runs the payload's general mitigation scripts once (the daemon passes the
// mitigation runner's Init).
using InitMitigationFunc = std::function<void(const base::Context&)>;

struct MonitorConfig {
  // Required: the state store (lock file, timestamps, status file).
  std::optional<vexlor::VexlorState> state;
  // May be null: no security events then.
  std::shared_ptr<logging::SecurityLogger> securityLogger;
  payload::Info payloadInfo;
  // The ping record prepared by the caller (all but PingType, Uptime and
  // the duration).
  apiclient::ClientPingPatchStatus status;
  // May be empty.
  InitMitigationFunc initMitigation;

  // Not set by WithConfigs; the defaults are the specified values.
  Timing timing;
  // Empty: NotifySigterm.
  SigtermFunc notifySigterm;
  // Called after each change of what the patch's state shows (the daemon's
  // metrics file follows them): the confirmation (lock file removed,
  // application time stored), a kernel bug written into the lock file, the
  // no-confirmation marker, and each report of the tasks that hold the
  // transition. May be empty.
  std::function<void(const base::Context&)> changed;
};

using ConfigFunc = std::function<void(MonitorConfig&)>;

// Fills the five configured values.
ConfigFunc WithConfigs(vexlor::VexlorState state,
                       std::shared_ptr<logging::SecurityLogger> securityLogger,
                       payload::Info payloadInfo, apiclient::ClientPingPatchStatus status,
                       InitMitigationFunc initMitigation);

// The one-slot patch-inserted signal (capacity 1; the writer never waits).
using PatchInsertedQueue = base::Chan<bool>;

// How many of the tasks holding a transition the warning names.
inline constexpr size_t kLoggedPendingTasks = 10;

class PatchApplicationMonitor : public std::enable_shared_from_this<PatchApplicationMonitor> {
 public:
  using CompletionFunc =
      std::function<void(const base::Context&, const vexlor::PatchState&, const base::Error&)>;

  // Use NewPatchApplicationMonitor.
  PatchApplicationMonitor(std::shared_ptr<PingSender> ps,
                          std::shared_ptr<kernel::KernelLogMonitor> klm,
                          std::shared_ptr<TransitionPoller> tp, std::shared_ptr<Uptimer> uptime,
                          MonitorConfig conf);
  // Joins the tasks still running (see Wait).
  ~PatchApplicationMonitor();
  PatchApplicationMonitor(const PatchApplicationMonitor&) = delete;
  PatchApplicationMonitor& operator=(const PatchApplicationMonitor&) = delete;

  // The completion function of the application step, called once as
  // (ctx, patchState, err). With `err`: sends ping_err with `patchState`
  // (warning "unable to send ping %s: %v" on failure) and returns; for
  // vexlor::ErrAnotherPatchInTransition (no insertion was attempted) it
  // sends nothing. Without:
  // reads the insertion timestamp (error line "Failed to get patch insertion
  // timestamp: %v" and now instead), starts MonitorLogs and
  // ConfirmPatchApplicationAndSendPings as two tasks under a cancellable
  // child of `ctx` and returns at once. The function keeps the monitor alive.
  CompletionFunc PostInsertFunc();

  // The kernel-log watcher. Runs until `ctx` ends ("Finished streaming
  // kernel logs after applying patch." at debug level), the stream fails
  // ("Failed to stream kernel logs: %v" at error level) or a kernel bug is
  // found. Security events "kernel_log_monitor_started" / "_finished".
  // Debug lines: "Insertion moment estimated at %.6f s on the kernel log's
  // clock." at the start; then "Insertion marker found in the kernel log at
  // %.6f s." or "No insertion marker in the kernel log; checking bug reports
  // after the estimated insertion moment %.6f s.".
  void MonitorLogs(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                   apiclient::ClientPingPatchStatus status, const base::Time& insertionTimestamp,
                   PatchInsertedQueue& patchInserted);

  // Confirms the patch and sends the pings; always ends by calling
  // `stopSigterm` and then `cancelFunc` (which also ends the log watcher).
  // Security events "patch_application_monitoring_started" / "_finished".
  void ConfirmPatchApplicationAndSendPings(
      const base::Context& ctx, const base::CancelFunc& cancelFunc, const base::Context& sigtermCtx,
      const base::CancelFunc& stopSigterm, apiclient::ClientPingPatchStatus status,
      const base::Time& insertionTime, PatchInsertedQueue& patchInserted);

  // For the resumption after a restart: runs the log watcher as a task and
  // the confirmation in the calling thread, with a fresh patch-inserted
  // queue and the SIGTERM context; returns when both have ended.
  void MonitorAndConfirm(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                         apiclient::ClientPingPatchStatus status, const base::Time& insertionTime);

  // The SIGTERM context for a monitoring context: derived from a copy of
  // `monitoringCtx` that is not cancelled with it.
  std::pair<base::Context, base::CancelFunc> SigtermContext(const base::Context& monitoringCtx);

  // Joins the tasks started by completion functions so far. Never call it
  // from inside one of them.
  void Wait();

  const MonitorConfig& conf() const { return conf_; }
  // The patch's lock file.
  vexlor::LockFile lockFile() const;

  // ---- internal steps (public for tests; only the monitor calls them)

  struct Outcome {
    base::Duration duration{0};
    bool confirmed = false;
    base::Error err;
  };
  using ShutdownFunc = std::function<void()>;

  // True when `buf` held a kernel bug newer than `insertTime` (seconds since
  // boot); the bug has then been handled. Without `insertTime` (the records
  // are older than the insertion) only the "patching complete" message is
  // looked for.
  bool handleLogMessage(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                        apiclient::ClientPingPatchStatus status, std::optional<double> insertTime,
                        const std::string& buf, PatchInsertedQueue& patchInserted);
  void handleKernelBug(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                       apiclient::ClientPingPatchStatus status, const std::string& bugContent);
  Outcome pollTransition(const base::Context& ctx, const base::Context& shutdownCtx,
                         const ShutdownFunc& onShutdown,
                         const apiclient::ClientPingPatchStatus& status,
                         const std::string& patchName, const base::Time& applyTime);
  // Logs the tasks that have not switched to the patch yet (the first
  // kLoggedPendingTasks of them), `elapsed` after the insertion; false when
  // the poller sees no transition running.
  bool reportPendingTasks(const base::Context& ctx, const std::string& patchName,
                          base::Duration elapsed);
  Outcome checkPatchInsertionFromLogs(const base::Context& ctx, const base::Context& sigtermCtx,
                                      const ShutdownFunc& onShutdown, const base::Time& insertTime,
                                      PatchInsertedQueue& patchInserted);
  bool waitForPatchObservationPeriod(const base::Context& ctx, const base::Context& sigtermCtx,
                                     const ShutdownFunc& onShutdown);
  void handlePatchApplicationNotConfirmed(const base::Context& ctx,
                                          const vexlor::LockFile& lockFile,
                                          apiclient::ClientPingPatchStatus status);

 private:
  void confirmedPatchApplication(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                                 const base::Time& insertionTime,
                                 std::optional<base::Duration> duration);
  void logEvent(std::string_view detail) const;
  void changed(const base::Context& ctx) const;
  void go(std::function<void()> fn);

  std::shared_ptr<PingSender> ps_;
  std::shared_ptr<kernel::KernelLogMonitor> klm_;
  std::shared_ptr<TransitionPoller> tp_;
  std::shared_ptr<Uptimer> uptime_;
  MonitorConfig conf_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

// Makes an empty MonitorConfig, applies `confFunc` (when given) and returns
// a monitor holding the four collaborators and that configuration. The
// configuration must name a state store; without one the program stops
// with a message (a wiring fault).
std::shared_ptr<PatchApplicationMonitor> NewPatchApplicationMonitor(
    std::shared_ptr<PingSender> ps, std::shared_ptr<kernel::KernelLogMonitor> klm,
    std::shared_ptr<TransitionPoller> tp, std::shared_ptr<Uptimer> uptime,
    const ConfigFunc& confFunc);

// The constructor's type, for callers that keep it replaceable.
using NewMonitorFunc = std::function<std::shared_ptr<PatchApplicationMonitor>(
    std::shared_ptr<PingSender>, std::shared_ptr<kernel::KernelLogMonitor>,
    std::shared_ptr<TransitionPoller>, std::shared_ptr<Uptimer>, const ConfigFunc&)>;

}  // namespace vexlor::monitoring

// The confirmation of an inserted patch: transition polling, the log-based
// fallback, the observation period, and what follows the outcome.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"

#include "base/files.h"
#include "logging/events.h"
#include "monitoring/monitor.h"

namespace vexlor::monitoring {

namespace {

// Runs its function on every way out of a scope.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  // The function must be callable and must not throw: destructors are noexcept by default, so an
  // exception from it would terminate the process.
  ~Cleanup() { fn_(); }
  // A copy would run the function a second time when it is destroyed.
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Takes one of two routes. With transition support it asks once whether the transition is
// complete, then polls, and turns to the kernel log if polling fails with an error. Without it, it
// waits out the observation period. Success on either route ends in confirmedPatchApplication. An
// unconfirmed result of the first route goes to handlePatchApplicationNotConfirmed, while an
// interrupted observation period just returns.
void PatchApplicationMonitor::ConfirmPatchApplicationAndSendPings(
    const base::Context& ctx, const base::CancelFunc& cancelFunc, const base::Context& sigtermCtx,
    const base::CancelFunc& stopSigterm, apiclient::ClientPingPatchStatus status,
    const base::Time& insertionTime, PatchInsertedQueue& patchInserted) {
  logEvent("patch_application_monitoring_started");
  // Empty until polling starts. The cleanup captures it by reference and so sees the later
  // assignment, and on the paths that never poll it has nothing to cancel.
  base::CancelFunc pollCancel;
  Cleanup cleanup([&] {
    if (pollCancel) pollCancel();
    logEvent("patch_application_monitoring_finished");
    if (stopSigterm) stopSigterm();
    if (cancelFunc) cancelFunc();
  });

  const std::string patchName = conf_.payloadInfo.Module.Name;
  const vexlor::LockFile lock = lockFile();
  // ctx is captured by reference, so this function must not be kept beyond the current call. The
  // methods below call it only while they are waiting.
  const ShutdownFunc onShutdown = [&ctx, lock] {
    logging::Warning(ctx,
                     "SIGTERM received during patch transition, writing OS shutdown message to "
                     "lockfile.");
    if (base::Error err = lock.WriteOSShutdown()) {
      logging::Warning(ctx, "Cannot write OS shutdown message to lockfile: %v", err);
    }
  };

  // Stays empty if the first check already finds the transition complete, and on the observation
  // route. confirmedPatchApplication then works out the time itself.
  std::optional<base::Duration> duration;
  if (kernel::IsTransitionSupported(conf_.payloadInfo.Meta.Version)) {
    bool complete = false;
    // A failure here is not final: complete stays false, and polling asks again.
    base::Result<bool> first = tp_->IsComplete(patchName);
    if (!first.ok()) {
      logging::Warning(ctx, "Failed to check transition state for patch %q: %v", patchName,
                       first.err());
    } else {
      complete = first.value();
    }

    if (!complete) {
      logging::Info(ctx, "Patch transition not complete, polling transition file.");
      // The time limit applies to the derived context only. The log fallback is given ctx and so
      // has its own full waiting time.
      auto polling = base::WithTimeout(ctx, conf_.timing.pollTransitionTimeout);
      pollCancel = polling.second;
      Outcome outcome =
          pollTransition(polling.first, sigtermCtx, onShutdown, status, patchName, insertionTime);
      // Only a failed transition check sets err. A timeout or a SIGTERM ends polling without one
      // and so skips the log fallback.
      if (outcome.err) {
        logging::Info(ctx,
                      "Checking transition file failed. Falling back to confirming patch "
                      "application through logs.");
        outcome =
            checkPatchInsertionFromLogs(ctx, sigtermCtx, onShutdown, insertionTime, patchInserted);
      }
      // A SIGTERM also leads here. If the shutdown message was written, the handler finds the lock
      // file filled and neither overwrites it nor sends a ping.
      if (!outcome.confirmed) {
        handlePatchApplicationNotConfirmed(ctx, lock, status);
        return;
      }
      duration = outcome.duration;
    }
  } else {
    logging::Info(ctx,
                  "Kernel version does not support transition file. Waiting for %v to catch "
                  "kernel crashes and bugs.",
                  conf_.timing.patchInsertDelay);
    if (!waitForPatchObservationPeriod(ctx, sigtermCtx, onShutdown)) return;
  }

  confirmedPatchApplication(ctx, std::move(status), insertionTime, duration);
}

// Carries out what follows a confirmation, in a fixed order: lock file and timestamp, the
// mitigation hook, the status file, then the pings. A failing step is logged and the next one
// still runs, because the patch is already active.
void PatchApplicationMonitor::confirmedPatchApplication(const base::Context& ctx,
                                                        apiclient::ClientPingPatchStatus status,
                                                        const base::Time& insertionTime,
                                                        std::optional<base::Duration> duration) {
  const vexlor::VexlorState& state = *conf_.state;
  const payload::Info& info = conf_.payloadInfo;

  if (base::Error err = lockFile().Unlock()) {
    logging::Warning(ctx, "While unlocking lockfile: %v.", err);
  }
  if (base::Error err = state.StorePatchApplicationTimestamp(conf_.timing.Now())) {
    logging::Warning(ctx, "Cannot write patch application timestamp: %v.", err);
  }
  // Applied from here on; the mitigation scripts below may take a while.
  changed(ctx);
  logEvent("loaded_patch_module_confirmed");
  logging::Info(ctx, "Patch applied successfully.");

  if (conf_.initMitigation) conf_.initMitigation(ctx);

  logging::Notice(ctx, "Applied patch version %s to %s.", info.Meta.Revision, info.Meta.Version);

  if (base::Error err = state.StoreStatus(base::Format("applied %d\n", info.Fixes.NumPatched()))) {
    logging::Warning(ctx, "Cannot write patch applied status file: %v.", err);
  }
  if (base::Error err = state.ChangeStatusPermissions()) {
    logging::Warning(ctx, "Cannot change status permission: %v.", err);
  }

  status.PatchState = vexlor::kPatchStateApplied;
  // Polling and the log fallback supply a measured duration. Without one the time runs from
  // insertion to this line and so includes the hook above.
  const base::Duration elapsed = duration ? *duration : conf_.timing.Now().Sub(insertionTime);

  logging::Debug(ctx, "sending ping status, %s ", kPing0);
  // The duration goes into a copy, so only the first ping carries it and the scheduled ones are
  // sent with status as it was. The cast cuts to whole seconds: 2.9 s is sent as 2.
  apiclient::ClientPingPatchStatus confirmation = status;
  confirmation.PatchApplicationDuration =
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (base::Error err = ps_->SendPingStatus(ctx, confirmation, kPing0)) {
    logging::Warning(ctx, "unable to send ping %s: %v", kPing0, err);
  }

  auto schedule = base::WithTimeout(ctx, conf_.timing.pingTimeout);
  ps_->SchedulePings(schedule.first, status,
                     {
                         {conf_.timing.pingStatusTime1, kPing1, false},
                         {conf_.timing.pingStatusTime2, kPing2, false},
                         {conf_.timing.pingStatusTime3, kPing3, true},
                     });
  // The context ends as soon as SchedulePings returns, so nothing may depend on it after that.
  schedule.second();
}

// Waits in one loop for SIGTERM and three timers. A completed transition returns confirmed with
// the time since applyTime, a failed check returns its error so that the caller can turn to the
// logs, and any other end returns an unconfirmed outcome without an error. The ctx here is the one
// with the polling limit, so pings and reports also run under it.
PatchApplicationMonitor::Outcome PatchApplicationMonitor::pollTransition(
    const base::Context& ctx, const base::Context& shutdownCtx, const ShutdownFunc& onShutdown,
    const apiclient::ClientPingPatchStatus& status, const std::string& patchName,
    const base::Time& applyTime) {
  base::Timer pingTimer(tp_->PingInterval());
  base::Timer pollTimer(tp_->PollInterval(conf_.timing.Now().Sub(applyTime)));
  // The first report of the tasks that hold the transition; later ones go
  // with the transition pings.
  base::Timer reportTimer(std::max(
      base::Duration(0), conf_.timing.transitionReportDelay - conf_.timing.Now().Sub(applyTime)));
  bool reported = false;
  const auto report = [&] {
    const base::Duration elapsed = conf_.timing.Now().Sub(applyTime);
    // With a delay of 60 s and polling begun 20 s after insertion, the report timer runs for 40 s.
    // A ping timer that fires before that gets no further than this line, so no tasks are scanned.
    if (elapsed < conf_.timing.transitionReportDelay) return;
    // The call has to stand on the left of ||. The other way round, the first successful report
    // would keep all later ones from running.
    reported = reportPendingTasks(ctx, patchName, elapsed) || reported;
  };

  for (;;) {
    // A SIGTERM that is already there wins over a timer, and an ended
    // context over both: a kernel bug ends the context, and a poll or a
    // timer taken after it would count the patch as confirmed and remove
    // the lock file that now holds the bug report.
    int ready = base::WaitAny(
        ctx, {shutdownCtx.DoneFd(), pingTimer.Fd(), pollTimer.Fd(), reportTimer.Fd()});
    // The context may end just as a descriptor becomes ready. The value -2 has no case of its own
    // and so leads to the default branch.
    if (ctx.Done()) ready = -2;
    switch (ready) {
      case 0:
        if (onShutdown) onShutdown();
        return Outcome{};
      case 1: {
        logging::Debug(ctx, "sending ping status, %s ", kPingTransition);
        if (base::Error err = ps_->SendPingStatus(ctx, status, kPingTransition)) {
          logging::Warning(ctx, "unable to send transition ping: %v", err);
        }
        // The interval starts again after the ping has been sent, so a slow send delays the next
        // ping instead of causing two in a row.
        pingTimer.Reset(tp_->PingInterval());
        report();
        break;
      }
      case 3:
        // Stopped and not set again, since this timer serves the first report alone; later reports
        // come with the pings in case 1.
        reportTimer.Stop();
        report();
        break;
      case 2: {
        base::Result<bool> complete = tp_->IsComplete(patchName);
        // One failed check ends polling, with no second try. A missing file differs from other
        // failures only in the log message; both hand their error to the caller.
        if (!complete.ok()) {
          if (base::IsNotExist(complete.err())) {
            logging::Warning(ctx, "Transition file for patch %q does not exist.", patchName);
          } else {
            logging::Warning(ctx, "Failed to check transition state for patch %q: %v.", patchName,
                             complete.err());
          }
          return Outcome{base::Duration(0), false, complete.err()};
        }
        const base::Duration elapsed = conf_.timing.Now().Sub(applyTime);
        if (complete.value()) {
          logging::Info(ctx, "Patch transition complete, elapsed time since application: %v.",
                        elapsed);
          // Only a transition that was reported as pending gets this closing notice, so that the
          // earlier warning does not stand as the last word.
          if (reported) {
            logging::Notice(ctx, "Live patch %s finished its transition after %v.",
                            kernel::PatchSysfsName(patchName),
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
          }
          return Outcome{elapsed, true, base::Error()};
        }
        // The next interval depends on how long the transition has taken so far, so it is worked
        // out anew after each check.
        pollTimer.Reset(tp_->PollInterval(elapsed));
        break;
      }
      default:
        // The polling context ended: 24-hour limit, kernel bug, shutdown.
        // The daemon's shutdown after a SIGTERM may end it before the
        // SIGTERM context has ended; SigtermReceived tells them apart.
        if (SigtermReceived(shutdownCtx) && onShutdown) onShutdown();
        return Outcome{};
    }
  }
}

bool PatchApplicationMonitor::reportPendingTasks(const base::Context& ctx,
                                                 const std::string& patchName,
                                                 base::Duration elapsed) {
  std::optional<kernel::PendingTasks> scan = tp_->PendingTasks(patchName);
  // Without a scan nothing is logged. The false leaves the caller's reported flag as it was.
  if (!scan) return false;
  std::string tasks = kernel::DescribePendingTasks(*scan, kLoggedPendingTasks);
  if (scan->Unreadable > 0) {
    tasks += base::Format(" (%d tasks could not be read)", static_cast<int64_t>(scan->Unreadable));
  }
  logging::Warning(ctx, "Live patch %s is still in transition after %v: %d tasks have not switched: %s",
                   kernel::PatchSysfsName(patchName),
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed),
                   static_cast<int64_t>(scan->Pending), tasks);
  changed(ctx);
  return true;
}

// The fallback for when the transition state cannot be read: only a message in patchInserted
// confirms the patch. Silence until the timer fires counts as failure, the opposite of
// waitForPatchObservationPeriod, where it counts as success.
PatchApplicationMonitor::Outcome PatchApplicationMonitor::checkPatchInsertionFromLogs(
    const base::Context& ctx, const base::Context& sigtermCtx, const ShutdownFunc& onShutdown,
    const base::Time& insertTime, PatchInsertedQueue& patchInserted) {
  constexpr std::string_view kSigterm =
      "SIGTERM received while waiting for patch application confirmation through logs.";
  base::Timer timer(conf_.timing.patchInsertDelay);
  for (;;) {
    // The signal may have arrived before this step began: it is taken first
    // (unless the context has ended, see pollTransition).
    int ready = base::WaitAny(ctx, {patchInserted.Fd(), timer.Fd(), sigtermCtx.DoneFd()});
    if (ctx.Done()) ready = -2;
    switch (ready) {
      case 0:
        // A ready descriptor with nothing to receive is no confirmation. The continue goes back to
        // the wait, and since the timer is created outside the loop the time limit is not
        // extended.
        if (!patchInserted.TryRecv()) continue;
        logging::Info(ctx, "Patch insertion confirmed through logs.");
        return Outcome{conf_.timing.Now().Sub(insertTime), true, base::Error()};
      case 1:
        logging::Info(ctx,
                      "No confirmation of patch application received through logs after "
                      "waiting. Assuming patch application failed.");
        return Outcome{};
      case 2:
        if (onShutdown) onShutdown();
        logging::Info(ctx, kSigterm);
        return Outcome{};
      default:
        if (SigtermReceived(sigtermCtx)) {  // see pollTransition
          if (onShutdown) onShutdown();
          logging::Info(ctx, kSigterm);
        } else {
          logging::Info(ctx,
                        "Context cancelled while waiting for patch application confirmation "
                        "through logs. Assuming patch application failed.");
        }
        return Outcome{};
    }
  }
}

// Returns true only if the full period passes with neither a SIGTERM nor the end of the context.
// There is no positive sign to wait for here: a kernel bug ends the context, and its absence is
// what confirms the patch.
bool PatchApplicationMonitor::waitForPatchObservationPeriod(const base::Context& ctx,
                                                            const base::Context& sigtermCtx,
                                                            const ShutdownFunc& onShutdown) {
  constexpr std::string_view kSigterm = "SIGTERM received during patch observation period.";
  base::Timer timer(conf_.timing.patchInsertDelay);
  int ready = base::WaitAny(ctx, {sigtermCtx.DoneFd(), timer.Fd()});
  if (ctx.Done()) ready = -2;
  switch (ready) {
    case 0:
      if (onShutdown) onShutdown();
      logging::Info(ctx, kSigterm);
      return false;
    case 1:
      logging::Info(ctx, "End of observation period after %v.", conf_.timing.patchInsertDelay);
      return true;
    default:
      if (SigtermReceived(sigtermCtx)) {  // see pollTransition
        if (onShutdown) onShutdown();
        logging::Info(ctx, kSigterm);
      } else {
        logging::Info(ctx,
                      "Context cancelled during patch observation period. Assuming patch "
                      "application failed.");
      }
      return false;
  }
}

// Records the failure in the lock file and reports it with an error ping, but only if the lock
// file is still there and empty. The log event and the warning come before that check and so
// appear in every case.
void PatchApplicationMonitor::handlePatchApplicationNotConfirmed(
    const base::Context& ctx, const vexlor::LockFile& lockFile,
    apiclient::ClientPingPatchStatus status) {
  logEvent("loaded_patch_module_not_confirmed");
  logging::Warning(ctx,
                   "Patch has not applied successfully. Could not confirm patch application "
                   "through transition file or kernel logs.");

  // Gone, or already telling what happened (bug, shutdown, ...): leave it.
  base::Result<std::string> content = base::ReadFile(lockFile.Path());
  // A file with content already names a cause, such as the shutdown message written by onShutdown.
  // Returning here keeps that cause and also skips the ping.
  if (!content.ok() || !content.value().empty()) return;

  if (base::Error err = lockFile.WriteNoConfirmation()) {
    logging::Warning(ctx, "Cannot write no-confirmation message to lockfile: %v", err);
  }
  changed(ctx);
  logging::Debug(ctx, "sending ping status, %s ", kPingErr);
  // status is this method's own copy, so the changed state goes out with this ping and does not
  // reach the caller.
  status.PatchState = vexlor::kPatchStateNoConfirmation;
  if (base::Error err = ps_->SendPingStatus(ctx, status, kPingErr)) {
    logging::Warning(ctx, "unable to send ping %s: %v", kPingErr, err);
  }
}

}  // namespace vexlor::monitoring

// The monitor object, its completion function and the kernel-log watcher.
// The confirmation lives in confirm.cc.
#include "monitoring/monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "logging/events.h"
#include "vexlor/boot.h"
#include "vexlor/errors.h"

namespace vexlor::monitoring {

ConfigFunc WithConfigs(vexlor::VexlorState state,
                       std::shared_ptr<logging::SecurityLogger> securityLogger,
                       payload::Info payloadInfo, apiclient::ClientPingPatchStatus status,
                       InitMitigationFunc initMitigation) {
  return [state = std::move(state), securityLogger = std::move(securityLogger),
          payloadInfo = std::move(payloadInfo), status = std::move(status),
          initMitigation = std::move(initMitigation)](MonitorConfig& c) {
    c.state = state;
    c.securityLogger = securityLogger;
    c.payloadInfo = payloadInfo;
    c.status = status;
    c.initMitigation = initMitigation;
  };
}

PatchApplicationMonitor::PatchApplicationMonitor(std::shared_ptr<PingSender> ps,
                                                 std::shared_ptr<kernel::KernelLogMonitor> klm,
                                                 std::shared_ptr<TransitionPoller> tp,
                                                 std::shared_ptr<Uptimer> uptime,
                                                 MonitorConfig conf)
    : ps_(std::move(ps)),
      klm_(std::move(klm)),
      tp_(std::move(tp)),
      uptime_(std::move(uptime)),
      conf_(std::move(conf)) {
  if (!conf_.state) {
    fprintf(stderr, "patch application monitor built without a state store\n");
    abort();
  }
}

PatchApplicationMonitor::~PatchApplicationMonitor() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // The last task to end may drop the last reference and so run this
    // destructor itself; it has nothing left to do but exit.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::shared_ptr<PatchApplicationMonitor> NewPatchApplicationMonitor(
    std::shared_ptr<PingSender> ps, std::shared_ptr<kernel::KernelLogMonitor> klm,
    std::shared_ptr<TransitionPoller> tp, std::shared_ptr<Uptimer> uptime,
    const ConfigFunc& confFunc) {
  MonitorConfig conf;
  if (confFunc) confFunc(conf);
  return std::make_shared<PatchApplicationMonitor>(std::move(ps), std::move(klm), std::move(tp),
                                                   std::move(uptime), std::move(conf));
}

vexlor::LockFile PatchApplicationMonitor::lockFile() const {
  return conf_.state->LockFile(conf_.payloadInfo.LockfileName());
}

void PatchApplicationMonitor::logEvent(std::string_view detail) const {
  logging::LogEvent(conf_.securityLogger.get(), detail);
}

void PatchApplicationMonitor::changed(const base::Context& ctx) const {
  if (conf_.changed) conf_.changed(ctx);
}

void PatchApplicationMonitor::go(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

void PatchApplicationMonitor::Wait() {
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard<std::mutex> l(tasks_mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
  }
}

std::pair<base::Context, base::CancelFunc> PatchApplicationMonitor::SigtermContext(
    const base::Context& monitoringCtx) {
  base::Context detached = base::WithoutCancel(monitoringCtx);
  if (conf_.notifySigterm) return conf_.notifySigterm(detached);
  return NotifySigterm(detached);
}

PatchApplicationMonitor::CompletionFunc PatchApplicationMonitor::PostInsertFunc() {
  auto self = shared_from_this();
  return [self](const base::Context& ctx, const vexlor::PatchState& patchState,
                const base::Error& err) {
    apiclient::ClientPingPatchStatus status = self->conf_.status;
    status.PatchState = patchState;
    auto monitored = base::WithCancel(ctx);
    const base::Context mctx = monitored.first;
    const base::CancelFunc cancelFunc = monitored.second;

    // An insertion that waits for another patch's transition was not
    // attempted: nothing failed, and the refresh tries again.
    if (err && base::Is(err, vexlor::ErrAnotherPatchInTransition)) {
      cancelFunc();
      return;
    }
    if (err) {
      logging::Debug(mctx, "sending ping status, %s ", kPingErr);
      if (base::Error perr = self->ps_->SendPingStatus(mctx, status, kPingErr)) {
        logging::Warning(mctx, "unable to send ping %s: %v", kPingErr, perr);
      }
      cancelFunc();
      return;
    }

    base::Time insertionTime;
    base::Result<base::Time> stored = self->conf_.state->PatchInsertionTimestamp();
    if (stored.ok()) {
      insertionTime = stored.value();
    } else {
      logging::Err(mctx, "Failed to get patch insertion timestamp: %v", stored.err());
      insertionTime = self->conf_.timing.Now();
    }

    auto patchInserted = std::make_shared<PatchInsertedQueue>(1);
    auto sigterm = self->SigtermContext(mctx);
    const base::Context sigtermCtx = sigterm.first;
    const base::CancelFunc stopSigterm = sigterm.second;

    // Each task holds the monitor (and with it everything it uses) until it
    // ends; both end once the monitoring context does.
    self->go([self, mctx, cancelFunc, status, insertionTime, patchInserted] {
      self->MonitorLogs(mctx, cancelFunc, status, insertionTime, *patchInserted);
    });
    self->go(
        [self, mctx, cancelFunc, sigtermCtx, stopSigterm, status, insertionTime, patchInserted] {
          self->ConfirmPatchApplicationAndSendPings(mctx, cancelFunc, sigtermCtx, stopSigterm,
                                                    status, insertionTime, *patchInserted);
        });
  };
}

void PatchApplicationMonitor::MonitorAndConfirm(const base::Context& ctx,
                                                const base::CancelFunc& cancelFunc,
                                                apiclient::ClientPingPatchStatus status,
                                                const base::Time& insertionTime) {
  PatchInsertedQueue patchInserted(1);
  std::jthread logs([&] { MonitorLogs(ctx, cancelFunc, status, insertionTime, patchInserted); });
  auto [sigtermCtx, stopSigterm] = SigtermContext(ctx);
  ConfirmPatchApplicationAndSendPings(ctx, cancelFunc, sigtermCtx, stopSigterm, status,
                                      insertionTime, patchInserted);
}

void PatchApplicationMonitor::MonitorLogs(const base::Context& ctx,
                                          const base::CancelFunc& cancelFunc,
                                          apiclient::ClientPingPatchStatus status,
                                          const base::Time& insertionTimestamp,
                                          PatchInsertedQueue& patchInserted) {
  logEvent("kernel_log_monitor_started");
  struct Finished {
    const PatchApplicationMonitor* m;
    ~Finished() { m->logEvent("kernel_log_monitor_finished"); }
  } finished{this};

  // The insertion moment on the log's own clock is the timestamp of the
  // marker record written just before the insertion. The stream starts with
  // the oldest record kept, so everything before the marker is older than
  // the insertion and is not checked for bugs.
  //
  // Without the marker (not written, or overwritten before it was read) the
  // moment is estimated on CLOCK_MONOTONIC, which like the log's timestamps
  // leaves out time spent suspended: now minus the time since insertion,
  // both at full resolution. The insertion timestamp is taken just before
  // the module is loaded, so the estimate precedes the load. It comes from
  // the state store, whose text keeps whole seconds (the fraction is cut
  // off): that only moves the estimate up to a second earlier, so a few
  // more records are checked and none after the insertion is missed. (A
  // wall clock set back since the insertion would put the estimate in the
  // future; it stays at now at the latest.) The estimate takes over once a
  // record newer than it arrives, which the marker could only precede.
  const double sinceInsertion = std::max(
      0.0, std::chrono::duration<double>(conf_.timing.Now().Sub(insertionTimestamp)).count());
  double estimate = std::chrono::duration<double>(uptime_->Monotonic()).count() - sinceInsertion;
  if (estimate < 0) estimate = 0;
  logging::Debug(ctx, "Insertion moment estimated at %.6f s on the kernel log's clock.", estimate);
  const std::string marker =
      kernel::InsertionMarker(conf_.payloadInfo.Module.Name, insertionTimestamp);
  std::optional<double> insertMoment;

  kernel::LogChan records(1);
  kernel::ErrChan errors(1);
  // Declared after the queues, so it is joined before they go away. Every
  // return below happens with the stream ended or `ctx` done, which ends it.
  std::jthread stream([&] { klm_->StreamLogs(ctx, records, errors); });

  for (;;) {
    int ready = base::WaitAny(ctx, {records.Fd(), errors.Fd()});
    if (ready == 0) {
      std::optional<std::string> buf = records.TryRecv();
      if (!buf) continue;
      if (!insertMoment) {
        if (std::optional<double> at = kernel::FindMarkerRecord(*buf, marker)) {
          insertMoment = at;
          logging::Debug(ctx, "Insertion marker found in the kernel log at %.6f s.", *at);
        } else if (std::optional<double> latest = kernel::LatestRecordTime(*buf);
                   latest && *latest > estimate) {
          insertMoment = estimate;
          logging::Debug(ctx,
                         "No insertion marker in the kernel log; checking bug reports after the "
                         "estimated insertion moment %.6f s.",
                         estimate);
        }
      }
      if (handleLogMessage(ctx, cancelFunc, status, insertMoment, *buf, patchInserted)) return;
      continue;
    }
    if (ready == 1) {
      std::optional<base::Error> err = errors.TryRecv();
      if (!err) continue;
      logging::Err(ctx, "Failed to stream kernel logs: %v", *err);
      return;
    }
    logging::Debug(ctx, "Finished streaming kernel logs after applying patch.");
    return;
  }
}

bool PatchApplicationMonitor::handleLogMessage(const base::Context& ctx,
                                               const base::CancelFunc& cancelFunc,
                                               apiclient::ClientPingPatchStatus status,
                                               std::optional<double> insertTime,
                                               const std::string& buf,
                                               PatchInsertedQueue& patchInserted) {
  if (insertTime) {
    base::Result<std::string> bugs = klm_->ParseBufferBugs(*insertTime, buf);
    if (!bugs.ok()) logging::Warning(ctx, "Failed to parse kernel buffer bugs: %v.", bugs.err());
    if (!bugs.value().empty()) {
      handleKernelBug(ctx, cancelFunc, std::move(status), bugs.value());
      return true;
    }
  }

  base::Result<bool> inserted = klm_->IsPatchInserted(conf_.payloadInfo.Module.Version, buf);
  if (!inserted.ok()) {
    logging::Err(ctx, "Failed to parse kernel buffer for patch logs: %v", inserted.err());
  }
  if (inserted.value()) {
    logging::Debug(ctx, "Kernel log reports patching complete for %s.",
                   conf_.payloadInfo.Module.Version);
    patchInserted.TrySend(true);
  }
  return false;
}

void PatchApplicationMonitor::handleKernelBug(const base::Context& ctx,
                                              const base::CancelFunc& cancelFunc,
                                              apiclient::ClientPingPatchStatus status,
                                              const std::string& bugContent) {
  const vexlor::LockFile lock = lockFile();
  if (lock.Exists()) {
    if (base::Error err = lock.WriteKernelBug(bugContent)) {
      logging::Warning(ctx, "Cannot write to lockfile '%s': %v.", lock.Path(), err);
    }
  }
  // A patch the kernel reported a bug for is never inserted again at boot
  // before the service has been asked.
  if (base::Error err = vexlor::RemoveConfirmedPatch(conf_.state->files())) {
    logging::Warning(ctx, "Cannot remove the record of the confirmed patch: %v.", err);
  }
  logEvent("loaded_patch_caused_bug");
  changed(ctx);
  logging::Warning(ctx, "Kernel bug detected, sending error ping.");
  status.PatchState = vexlor::kPatchStateAppliedWithBug;
  if (base::Error err = ps_->SendPingStatus(ctx, status, kPingErr)) {
    logging::Warning(ctx, "unable to send ping err: %v", err);
  }
  cancelFunc();
}

}  // namespace vexlor::monitoring

// The daemon's side of the re-application at boot: the patch that the boot
// step inserted before the network is confirmed, watched and reported as
// the refresh's own insertion would have been after a reboot.
#include <memory>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "monitoring/monitor.h"
#include "monitoring/pings.h"
#include "vexlor/boot.h"
#include "vexlor/download.h"
#include "vexlor/flags.h"
#include "vexlor/lastgood.h"

namespace vexlor::daemon {

namespace {

// Holds every ping of the monitor back until `open` is set: the service
// hears ping_before and ping_after of the insertion first, as when the
// refresh inserts.
class GatedPingSender : public monitoring::PingSender {
 public:
  GatedPingSender(std::shared_ptr<monitoring::PingSender> next, std::shared_ptr<base::Event> open)
      : next_(std::move(next)), open_(std::move(open)) {}

  void SchedulePings(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                     std::vector<monitoring::ScheduledPing> pings) override {
    if (open_->Wait(ctx)) next_->SchedulePings(ctx, std::move(status), std::move(pings));
  }
  base::Error SendPingStatus(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                             const monitoring::PingType& pingType) override {
    if (!open_->Wait(ctx)) return base::Error::New("stopped before the service could be reached");
    return next_->SendPingStatus(ctx, std::move(status), pingType);
  }

 private:
  std::shared_ptr<monitoring::PingSender> next_;
  std::shared_ptr<base::Event> open_;
};

// One of ping_before / ping_after under its usual time limit; true when
// delivered.
bool SendOne(const base::Context& ctx, monitoring::PingSender& pings,
             apiclient::ClientPingPatchStatus status, const monitoring::PingType& type) {
  auto [tctx, cancel] = base::WithTimeout(ctx, monitoring::kPingSendTimeout);
  logging::Debug(tctx, "sending ping status, %s ", type);
  base::Error err = pings.SendPingStatus(tctx, std::move(status), type);
  cancel();
  if (err) logging::Warning(ctx, "unable to send ping %s: %v", type, err);
  return !err;
}

}  // namespace

void Daemon::takeOverBootInsertion(const base::Context& ctx) {
  auto stored = vexlor::LoadBootInsertion(*files_);
  if (!stored.ok()) {
    logging::Warning(ctx, "Cannot read the record of the boot insertion: %v.", stored.err());
    return;
  }
  if (!stored.value()) return;
  vexlor::BootInsertion rec = *stored.value();
  const std::string bootId = vexlor::BootId(*files_);
  if (!rec.Inserted || rec.Reported || bootId.empty() || rec.BootId != bootId) return;

  // Once per insertion, whatever follows: a later cycle of this process, or
  // a restart in the middle of the confirmation, goes by the pings stored
  // from here on, as after any insertion.
  rec.Reported = true;
  if (base::Error err = vexlor::StoreBootInsertion(*files_, rec)) {
    logging::Warning(ctx, "Cannot write the record of the boot insertion: %v.", err);
  }

  // The boot step inserted the last good payload where it lies (it only
  // reads the payload directories): it becomes the payload now.
  if (rec.Decision == "last-good") {
    std::lock_guard<std::mutex> lock(ProcessRefreshLock());
    auto lastGood = vexlor::InstalledPayload(ctx, files_->LastGoodPayloadDirPath());
    if (lastGood.ok() && lastGood.value() && lastGood.value()->Module.Name == rec.Module &&
        lastGood.value()->Meta.Revision == rec.Revision) {
      base::Error cleanup;
      if (base::Error err = vexlor::PromoteLastGood(files_->PayloadDirPath(),
                                                    files_->LastGoodPayloadDirPath(), &cleanup)) {
        logging::Warning(ctx, "Cannot put the last good patch %s in place: %v.", rec.Revision, err);
      } else {
        if (cleanup) {
          logging::Warning(ctx, "Cleaning up after the promotion of the last good patch: %v.",
                           cleanup);
        }
        logging::Info(ctx, "The last good patch %s is the installed payload again.", rec.Revision);
      }
    }
  }
  auto info = vexlor::PayloadInfo(ctx, state_);
  if (!info.ok() || info->Module.Name != rec.Module || info->Meta.Revision != rec.Revision) {
    logging::Warning(ctx, "The payload inserted at boot (patch %s) is no longer installed.",
                     rec.Revision);
    return;
  }
  std::shared_ptr<kernel::SystemKernel> kern = sys_->Kernel();
  auto loaded = kern->IsModuleInserted(info->Module.Name);
  if (!loaded.ok() || !loaded.value()) {
    logging::Warning(ctx, "The patch %s inserted at boot is no longer loaded.", rec.Revision);
    return;
  }
  auto clientId = vexlor::ClientId(state_, *sys_);
  auto kernelVersion = kern->Version();
  config::ClientConfig clientConfig;
  {
    std::shared_lock l(rw_);
    clientConfig = config_.Client;
  }
  auto pingClient = new_client_(clientConfig, {});
  if (!clientId.ok() || !kernelVersion.ok() || !pingClient.ok()) {
    base::Error err = !clientId.ok()        ? clientId.err()
                      : !kernelVersion.ok() ? kernelVersion.err()
                                            : pingClient.err();
    logging::Warning(ctx, "Cannot report the patch inserted at boot: %v.", err);
    return;
  }
  logging::Info(ctx, "Patch %s was inserted at boot; confirming it.", rec.Revision);

  apiclient::ClientPingPatchStatus record;
  record.Architecture = sys_->CPUInfo().architecture;
  record.Id = clientId.value();
  record.Kernel = kernelVersion.value();
  record.ClientVersion = std::string(config::Version);
  record.PatchVersion = info->Meta.Revision;

  std::shared_ptr<monitoring::PingSender> pings =
      monitoring::NewPingManager(pingClient.value(), monitoring::UptimerOf(sys_), state_);
  auto open = std::make_shared<base::Event>();
  auto gated = std::make_shared<GatedPingSender>(pings, open);
  auto poller =
      std::make_shared<monitoring::DefaultTransitionPoller>(monitoring::kTransitionPingInterval);
  const monitoring::NewMonitorFunc& make =
      newMonitor ? newMonitor : monitoring::NewMonitorFunc(monitoring::NewPatchApplicationMonitor);
  monitoring::ConfigFunc withConfigs = monitoring::WithConfigs(
      state_, security_logger_, info.value(), record,
      AfterConfirmation(kern, info->Module.Name,
                        RecordingConfirmation(state_, kern, info.value(), rec.ModuleSHA256,
                                              init_mitigation_)));
  // As the refresh's monitor: the process's exporter hears of its changes.
  std::shared_ptr<monitoring::PatchApplicationMonitor> monitor =
      make(gated, kern, poller, monitoring::UptimerOf(sys_),
           [withConfigs, m = metrics_](monitoring::MonitorConfig& c) {
             withConfigs(c);
             c.changed = [m](const base::Context& ctx) { m->Changed(ctx); };
           });

  // The monitor starts at once: confirming, the status and the mitigation
  // scripts need no service. Its pings wait behind the gate.
  const vexlor::LockFile lock = state_.LockFile(info->LockfileName());
  const vexlor::PatchState patchState =
      vexlor::GetPatchFlags(ctx, *kern, lock, info.value(), kernel::kLivepatchDir)
          .PatchState()
          .value();
  monitor->PostInsertFunc()(ctx, patchState, base::Error());

  std::thread([ctx, pings, open, record, answered = service_answered_] {
    apiclient::ClientPingPatchStatus status = record;
    status.PatchState = vexlor::kPatchStateApplying;
    // ping_before says an insertion is coming; the patch is in already, so
    // it waits for nothing but the service. Each status report the service
    // answers is a new chance.
    while (!SendOne(ctx, *pings, status, monitoring::kPingBefore)) {
      logging::Info(ctx, "The patch inserted at boot is reported once the service answers.");
      for (;;) {
        if (base::WaitAny(ctx, {answered->Fd()}) == -2) return;
        if (answered->TryRecv()) break;
      }
    }
    SendOne(ctx, *pings, status, monitoring::kPingAfter);
    open->Set();
  }).detach();
}

}  // namespace vexlor::daemon

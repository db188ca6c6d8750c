// What the daemon's metrics show at one moment.
#include "config/dirs.h"
#include "daemon/daemon.h"
#include "kernel/kernel.h"
#include "vexlor/boot.h"
#include "vexlor/hold.h"
#include "vexlor/lastgood.h"

namespace vexlor::daemon {

namespace {

// Why the lock file keeps the payload's revision from being loaded, or ""
// when it does not: the next attempt clears a shutdown or no-confirmation
// marker and tries again.
std::string LockFileHoldReason(const vexlor::PatchFlags& flags, const vexlor::LockFile& lock) {
  using namespace vexlor;
  if (!flags.IsSet({PatchFlagLocked}) || flags.IsSet({PatchFlagInserted})) return "";
  if (flags.IsSet({PatchFlagSignatureVerificationFailed})) return "signature-verification-failed";
  if (flags.IsSet({PatchFlagBugged})) return "kernel-bug";
  if (flags.IsSet({PatchFlagNoConfirmation}) || lock.HasOSShutdownMessage()) return "";
  return "interrupted";
}

}  // namespace

metrics::Snapshot Daemon::MetricsSnapshot(const base::Context& ctx) {
  metrics::Snapshot s;
  vexlor::VexlorState::ReadScope scope(state_);
  s.Version = std::string(config::Version);
  s.Mode = mode_.String();
  s.Start = metrics_->start();
  s.Enabled = !state_.MachineToken().empty();

  std::shared_ptr<kernel::SystemKernel> kern = sys_->Kernel();
  auto version = kern->Version();
  s.Kernel = version.value();
  if (!version.ok()) s.Kernel += " (unsupported)";
  s.KernelSupport = state_.KernelSupportStatus();

  vexlor::VexlorStatus patch;
  auto info = state_.Payload().Parse(ctx);
  if (info.value().Installed) {
    vexlor::StatusOptions options;
    options.scanner = scanner_;
    vexlor::FillPatchStatus(ctx, *kern, state_, info.value(), options, patch);
    s.Revision = patch.Version;
    s.FixedCVEs = patch.Fixes.NumPatched();
    if (patch.patchFlags.IsSet({vexlor::PatchFlagInserted})) {
      auto applied = state_.PatchApplicationTimestamp();
      if (applied.ok()) s.AppliedAt = applied.value();
    }
    const std::string reason =
        LockFileHoldReason(patch.patchFlags, state_.LockFile(info->LockfileName()));
    if (!reason.empty()) s.HeldByLockFile = metrics::Snapshot::LockFileHold{s.Revision, reason};
    if (patch.Transition) {
      s.PendingTransition =
          metrics::Snapshot::Transition{patch.Transition->Since, patch.Transition->TasksPending};
    }
  }
  s.PatchState = patch.patchFlags.PatchState().value();

  // What is held back, and the patch kept to fall back to.
  if (auto holds = vexlor::LoadHolds(state_.files()); holds.ok()) {
    for (const vexlor::Hold& h : holds.value()) {
      s.Holds.push_back(metrics::Snapshot::Hold{h.Revision, h.Reason, h.Since});
    }
  }
  if (auto lastGood = vexlor::InstalledPayload(ctx, files_->LastGoodPayloadDirPath());
      lastGood.ok() && lastGood.value()) {
    s.LastGoodRevision = lastGood.value()->Meta.Revision;
  }

  s.LastCheck = state_.LastCheck();
  s.CheckState = vexlor::EvaluateCheckState(s.LastCheck, lastCheckErr()).state;
  const metrics::Counters& counters = metrics_->counters();
  s.LastCheckSuccess =
      s.CheckState == vexlor::kCheckStateChecked ? s.LastCheck : counters.LastCheckSuccess();
  s.Checks = counters.Checks();
  s.Refreshes = counters.Refreshes();

  // Only this boot's re-application: a record left by an earlier boot
  // describes a kernel that no longer runs.
  if (auto boot = vexlor::LoadBootInsertion(state_.files()); boot.ok() && boot.value()) {
    const vexlor::BootInsertion& rec = *boot.value();
    if (rec.Inserted && rec.SinceBoot > base::Duration(0) && !rec.BootId.empty() &&
        rec.BootId == vexlor::BootId(state_.files())) {
      s.BootReapplication = rec.SinceBoot;
    }
  }
  return s;
}

}  // namespace vexlor::daemon

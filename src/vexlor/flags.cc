/*
 * Condenses what is known about a patch into one state word. GetPatchFlags collects the conditions
 * as bits, and PatchState tests those bits from the top and returns at the first match.
 * EvaluateCheckState stands apart and words the last check from its time and error.
 */
#include "vexlor/flags.h"

#include "logging/logging.h"

namespace vexlor::vexlor {

using base::Error;

// Rows overlap, so their order is part of the result. Installed, Inserted, Applied, Locked and
// Dead together (0x2F) fit the dead, applied and applying rows; the dead row comes first and wins.
base::Result<PatchState> PatchFlags::PatchState() const {
  // The result carries the word as well as the error.
  auto failed = [](const vexlor::PatchState& s) {
    return base::Result<vexlor::PatchState>(s, Error::New(s));
  };
  if (IsSet({PatchFlagSignatureVerificationFailed})) {
    return failed(kPatchStateSignatureVerificationFailed);
  }
  if (IsSet({PatchFlagInstalled, PatchFlagLocked}) && !IsSet({PatchFlagInserted})) {
    return failed(kPatchStateApplyFailed);
  }
  if (IsSet({PatchFlagInstalled, PatchFlagInserted, PatchFlagLocked, PatchFlagBugged})) {
    return failed(kPatchStateAppliedWithBug);
  }
  if (IsSet({PatchFlagInstalled, PatchFlagInserted, PatchFlagLocked, PatchFlagNoConfirmation}) &&
      !IsSet({PatchFlagApplied})) {
    return kPatchStateNoConfirmation;
  }
  if (IsSet({PatchFlagInstalled, PatchFlagInserted, PatchFlagDead})) {
    return kPatchStateKernelUpgradeRequired;
  }
  if (IsSet({PatchFlagInstalled, PatchFlagInserted, PatchFlagApplied}) &&
      !IsSet({PatchFlagBugged})) {
    return kPatchStateApplied;
  }
  if (IsSet({PatchFlagInstalled, PatchFlagInserted, PatchFlagLocked}) &&
      !IsSet({PatchFlagBugged})) {
    return kPatchStateApplying;
  }
  // With flags from GetPatchFlags, this is an enabled patch whose transition is not known to be
  // complete and that has no lock file.
  if (IsSet({PatchFlagInstalled, PatchFlagInserted})) return kPatchStateApplied;
  if (IsSet({PatchFlagInstalled}) && !IsSet({PatchFlagInserted})) return kPatchStateUnapplied;
  if (!IsSet({PatchFlagInstalled}) && !IsSet({PatchFlagInserted})) {
    return kPatchStateNothingToApply;
  }
  // Only Inserted without Installed gets here, which GetPatchFlags never produces.
  return base::Result<vexlor::PatchState>(kPatchStateUnknown, Error::New("unknown state"));
}

PatchFlags GetPatchFlags(const base::Context& ctx, kernel::SystemKernel& kernel,
                         const LockFile& lockfile, const payload::Info& info,
                         std::string_view livepatchDir) {
  PatchFlags flags;
  // Returns before the lock file is looked at, so a leftover one cannot turn "nothing-to-apply"
  // into a failure.
  if (!info.Installed) return flags;
  flags.Set(PatchFlagInstalled);
  auto inserted = kernel.IsModuleInserted(info.Module.Name);
  if (!inserted.ok()) {
    logging::Err(ctx, "Failed to scan modules: %s", inserted.err().Message());
  } else if (*inserted) {
    // A loaded module is no fix by itself: an administrator's disable, a
    // reversed transition or an atomic replacement by another patch leaves
    // it loaded with its live patch gone.
    auto enabled = kernel::IsPatchEnabled(info.Module.Name, livepatchDir);
    if (enabled.ok() && *enabled) {
      flags.Set(PatchFlagInserted);
      auto complete = kernel::IsTransitionComplete(info.Module.Name, livepatchDir);
      // An unreadable transition state counts as incomplete.
      if (complete.ok() && *complete) flags.Set(PatchFlagApplied);
    } else {
      logging::Warning(ctx, "Live patch module %s is loaded but not enabled.",
                       kernel::PatchSysfsName(info.Module.Name));
    }
  }
  // Markers are read only under an existing lock file, so Bugged never comes without Locked.
  if (lockfile.Exists()) {
    flags.Set(PatchFlagLocked);
    if (lockfile.HasKernelBug()) flags.Set(PatchFlagBugged);
    if (lockfile.HasSignatureError()) flags.Set(PatchFlagSignatureVerificationFailed);
    if (lockfile.HasNoConfirmationMessage()) flags.Set(PatchFlagNoConfirmation);
  }
  if (info.DeadBranch) flags.Set(PatchFlagDead);
  return flags;
}

CheckOutcome EvaluateCheckState(const base::Time& lastCheck, const base::Error& lastCheckErr) {
  if (lastCheck.IsZero()) return {kCheckStateNeedsCheck, "", Error::New("needs-check")};
  if (lastCheckErr) {
    return {kCheckStateCheckFailed, lastCheckErr.Message(), Error::New("check-failed")};
  }
  return {kCheckStateChecked, "", Error()};
}

}  // namespace vexlor::vexlor

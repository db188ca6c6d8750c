// Patch flags, the patch's state word, and the outcome word of the last
// check with the service.
//
// The state of a payload's patch is derived in two steps: GetPatchFlags
// reads a set of conditions from the payload, the running kernel and the
// patch's lock file; PatchFlags::PatchState() turns them into one word by a
// first-match table:
//
//   1 SignatureVerificationFailed                 signature-verification-failed  (error)
//   2 Installed+Locked, not Inserted              apply-failed                   (error)
//   3 Installed+Inserted+Locked+Bugged            applied-with-bug               (error)
//   4 Installed+Inserted+Locked+NoConfirmation,
//     not Applied                                 no-confirmation
//   5 Installed+Inserted+Dead                     kernel-upgrade-required
//   6 Installed+Inserted+Applied, not Bugged      applied
//   7 Installed+Inserted+Locked, not Bugged       applying
//   8 Installed+Inserted                          applied
//   9 Installed, not Inserted                     unapplied
//  10 neither Installed nor Inserted              nothing-to-apply
//  11 anything else (Inserted alone)              unknown ("unknown state")
//
// The error of rows 1-3 has the state word as its text.
//
// Everything here is a plain value or a pure function except
// GetPatchFlags, which reads files; all may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "payload/payload.h"
#include "vexlor/lockfile.h"

namespace vexlor::vexlor {

// The state of a patch as a lower-case word; sent to the service verbatim.
using PatchState = std::string;
inline const PatchState kPatchStateNothingToApply = "nothing-to-apply";
inline const PatchState kPatchStateUnapplied = "unapplied";
inline const PatchState kPatchStateApplying = "applying";
inline const PatchState kPatchStateApplied = "applied";
inline const PatchState kPatchStateAppliedWithBug = "applied-with-bug";
inline const PatchState kPatchStateApplyFailed = "apply-failed";
inline const PatchState kPatchStateNoConfirmation = "no-confirmation";
inline const PatchState kPatchStateKernelUpgradeRequired = "kernel-upgrade-required";
inline const PatchState kPatchStateKernelUpgraded = "kernel-upgraded";
inline const PatchState kPatchStateSignatureVerificationFailed = "signature-verification-failed";
inline const PatchState kPatchStatePatchFileError = "patch-file-error";
inline const PatchState kPatchStateCertificateError = "certificate-error";
inline const PatchState kPatchStatePanic = "panic";
inline const PatchState kPatchStateUnknown = "unknown";
// Every state word, in the order above (the metrics give each a series).
inline const PatchState* const kPatchStates[] = {
    &kPatchStateNothingToApply,   &kPatchStateUnapplied,
    &kPatchStateApplying,         &kPatchStateApplied,
    &kPatchStateAppliedWithBug,   &kPatchStateApplyFailed,
    &kPatchStateNoConfirmation,   &kPatchStateKernelUpgradeRequired,
    &kPatchStateKernelUpgraded,   &kPatchStateSignatureVerificationFailed,
    &kPatchStatePatchFileError,   &kPatchStateCertificateError,
    &kPatchStatePanic,            &kPatchStateUnknown,
};

// The outcome of the last check with the service.
using CheckState = std::string;
inline const CheckState kCheckStateChecked = "checked";
inline const CheckState kCheckStateNeedsCheck = "needs-check";
inline const CheckState kCheckStateCheckFailed = "check-failed";
inline const CheckState* const kCheckStates[] = {
    &kCheckStateChecked, &kCheckStateNeedsCheck, &kCheckStateCheckFailed};

using PatchFlag = uint16_t;
inline constexpr PatchFlag PatchFlagInstalled = 0x01;
inline constexpr PatchFlag PatchFlagInserted = 0x02;
inline constexpr PatchFlag PatchFlagApplied = 0x04;
inline constexpr PatchFlag PatchFlagLocked = 0x08;
inline constexpr PatchFlag PatchFlagBugged = 0x10;
inline constexpr PatchFlag PatchFlagDead = 0x20;
inline constexpr PatchFlag PatchFlagSignatureVerificationFailed = 0x40;
inline constexpr PatchFlag PatchFlagNoConfirmation = 0x80;

// An unsigned 16-bit set of patch conditions.
class PatchFlags {
 public:
  constexpr PatchFlags() = default;
  constexpr explicit PatchFlags(uint16_t bits) : bits_(bits) {}

  constexpr uint16_t bits() const { return bits_; }
  constexpr void Set(PatchFlag f) { bits_ |= f; }
  // True when every listed bit is set (an empty list: true).
  constexpr bool IsSet(std::initializer_list<PatchFlag> flags) const {
    for (PatchFlag f : flags) {
      if ((bits_ & f) != f) return false;
    }
    return true;
  }
  constexpr bool operator==(const PatchFlags&) const = default;

  // The state word by the table above, with the error of rows 1-3 and 11.
  base::Result<vexlor::PatchState> PatchState() const;

 private:
  uint16_t bits_ = 0;
};

// Reads the flags of the payload `info`: nothing when it is not installed;
// else Installed, Inserted when its module (Module.Name) is loaded and its
// live patch is enabled (the "enabled" file under `livepatchDir` reads 1; a
// failed module scan is logged at error level "Failed to scan modules:
// <error>" and counts as not loaded; a loaded module whose live patch is not
// enabled is logged as the warning "Live patch module <sysfs name> is loaded
// but not enabled." and counts as not inserted, so the state is "unapplied",
// or "apply-failed" while its lock file exists), Applied when it is inserted
// and its transition file reads complete, Locked when `lockfile` exists, with
// Bugged / SignatureVerificationFailed / NoConfirmation for the markers it
// holds, and Dead for a dead-branch payload.
PatchFlags GetPatchFlags(const base::Context& ctx, kernel::SystemKernel& kernel,
                         const LockFile& lockfile, const payload::Info& info,
                         std::string_view livepatchDir = kernel::kLivepatchDir);

// The outcome of the last check: "needs-check" (error "needs-check") when
// `lastCheck` is the zero time, whatever `lastCheckErr` says; else
// "check-failed" with `lastCheckErr`'s text as info (error "check-failed")
// when an error is present; else "checked" (no error, empty info).
struct CheckOutcome {
  CheckState state;
  std::string info;
  base::Error err;
};
CheckOutcome EvaluateCheckState(const base::Time& lastCheck, const base::Error& lastCheckErr);

// Fills s.CheckState and s.CheckInfo (any record with those two text
// members, the status's VexlorStatus) and returns the error of
// EvaluateCheckState. CheckInfo is set only for "check-failed".
template <typename S>
base::Error DetermineCheckState(S& s, const base::Time& lastCheck,
                                const base::Error& lastCheckErr) {
  CheckOutcome o = EvaluateCheckState(lastCheck, lastCheckErr);
  s.CheckState = o.state;
  if (!o.info.empty()) s.CheckInfo = o.info;
  return o.err;
}

}  // namespace vexlor::vexlor

// Patch application: loading the module of the unpacked payload into the
// running kernel, guarded by the patch's lock file.
//
//   ApplyCurrentPayloadParams p{
//       .VexlorState = state,
//       .PayloadInfo = info,
//       .CurrentKernel = sys.Kernel(),
//       .VerifyModuleFunc = CheckSignature,
//       .DeferFunc = monitor.PostInsertFunc(),
//       .PreApplyFunc = pingBefore,
//       .PostApplyFunc = pingAfter,
//       .SecurityLogger = securityLogger,
//   };
//   auto [state, err] = ApplyCurrentPayload(ctx, p);
//
// One attempt, in this order:
//   1. taint check (only logged: "Failed to scan modules: %v." at error
//      level, "System contains non-vexlor tainted modules." as a warning);
//   2. when any live patch under LivepatchDir is in transition (its
//      transition file reads 1), nothing is inserted and nothing on disk
//      changes: warning "Another live patch is in transition; will retry.",
//      state "unapplied", the error ErrAnotherPatchInTransition itself (the
//      refresh is retried; the monitor sends no ping_err for it);
//   3. the two harmless lock-file markers are removed: "OS_SHUTDOWN\n"
//      (security event os_shutdown_message_detected) and
//      "NO_CONFIRMATION\n" (a warning); a failed removal logs the warning
//      "While unlocking lockfile: %v." and the lock step then refuses;
//   4. Lock(): the lock file is created and forced to disk, its directory
//      too, before the module is read. A lock file that is still there
//      (empty, "KERNEL_BUG\n", "SIGNATURE_CHECK_FAILED\n", anything else)
//      or that cannot be created refuses the attempt: state "unapplied",
//      the lock failure's message, event lockfile_detected. A lock
//      directory that cannot be synced ends it with "unapplied" and "cannot
//      sync lock directory: %v" (the new lock file stays);
//   5. ReadModule; failure: "unapplied" and the read error's message;
//   6. VerifyModuleFunc over the module bytes; failure by kind:
//        ErrFailedCheckModuleSignature  "signature-verification-failed",
//                                       event payloadModule_signature_check_fail,
//                                       the lock file gets the
//                                       "SIGNATURE_CHECK_FAILED\n" marker
//        ErrFailedExtractModuleInfo     "patch-file-error",
//                                       event payloadModule_module_information_fail
//        ErrFailedLoadCertificate       "certificate-error",
//                                       event payloadModule_load_certificate_fail
//        anything else                  "unknown"
//      with an error carrying the check's message;
//   7. event payloadModule_authentication_succeeded, PreApplyFunc (waited
//      for), the insertion timestamp stored (failure only logged), the
//      insertion marker (kernel::InsertionMarker of the module and that
//      timestamp) written into the kernel log (failure only logged at debug
//      level "Kernel log marker not written: %v.");
//   8. InsertModule of the very bytes that were verified. Failure: the state
//      derived from the patch flags and "cannot apply update: %v". Success:
//      event loaded_patch_module, PostApplyFunc started on a thread of its
//      own, the derived state and no error.
// Finally, on every way out: an unexpected exception is stopped, logged at
// notice level "Panicked while applying payload: %q." and turned into the
// state "panic" with "Panicked: %q: %w" wrapping ErrPanicWhileApplyingPayload;
// then DeferFunc is called exactly once with the final state and error.
//
// The lock file stays in place on every way out; after a successful load the
// monitor removes it or writes its marker.
//
// Threads: one attempt at a time per patch (the refresh task). The security
// events are written whatever the context's state. PostApplyFunc runs on a
// detached thread that owns a copy of the function and of the context, so it
// may outlive the call; it must own (capture by value) everything it uses.
// Nothing here waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"
#include "logging/logging.h"
#include "payload/payload.h"
#include "vexlor/errors.h"
#include "vexlor/flags.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {

inline const base::Error ErrPanicWhileApplyingPayload =
    base::Error::Named("Panicked while applying payload");

// The module check: (ctx, the whole module file) -> error. The daemon passes
// CheckSignature (signature.h).
using verifyModule = std::function<base::Error(const base::Context&, std::string_view module)>;
// Called once when an attempt ends, with its final patch state and error.
using DeferFn = std::function<void(const base::Context&, const PatchState&, const base::Error&)>;
// Called just before the module is loaded / started after a successful load.
using ApplyHookFn = std::function<void(const base::Context&)>;

struct ApplyCurrentPayloadParams {
  // Payload directory, lock directory, insertion timestamp.
  vexlor::VexlorState VexlorState;
  // The payload to apply.
  payload::Info PayloadInfo;
  // The running kernel.
  std::shared_ptr<kernel::SystemKernel> CurrentKernel;
  vexlor::verifyModule VerifyModuleFunc;
  // Each may be empty (nothing is called then).
  DeferFn DeferFunc;
  ApplyHookFn PreApplyFunc;
  ApplyHookFn PostApplyFunc;
  // May be null (no events written).
  logging::SecurityLogger* SecurityLogger = nullptr;
  // The kernel's live-patch sysfs directory, read for the transition check
  // and when the state is derived from the patch flags (tests point it
  // elsewhere).
  std::string LivepatchDir = kernel::kLivepatchDir;
  // The directory the module file is read from; empty: the state's payload
  // directory. The boot step reads the last good payload's where it lies.
  std::string PayloadDir;
};

// Result of one attempt: the patch state and the error (absent exactly when
// the module was loaded).
struct ApplyOutcome {
  PatchState State;
  base::Error Err;
};

// One application attempt as described above. Never throws.
ApplyOutcome ApplyCurrentPayload(const base::Context& ctx, const ApplyCurrentPayloadParams& params);

// The crash guard's refusal of a payload whose lock file exists, as the
// administrator must see it wherever it happens (the attempt above, the
// boot step's fallback to the last good patch): the error line that names
// the danger, the info line naming the file to remove, and the security
// event lockfile_detected. `sec` may be null.
void ReportLockFileRefusal(const base::Context& ctx, logging::SecurityLogger* sec,
                           const LockFile& lockfile);

// Reads the module file `moduleFilename` of the payload directory
// `payloadPath` whole (debug line "Reading module info from '<path>'") into
// one buffer of the file's size, the only copy of the module the
// application makes: the check reads it in place, init_module is given it.
// The read error is returned unchanged (IsNotExist works on it).
base::Result<std::string> ReadModule(const base::Context& ctx, const std::string& payloadPath,
                                     const std::string& moduleFilename);

}  // namespace vexlor::vexlor

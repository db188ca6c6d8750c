#include "vexlor/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "logging/events.h"
#include "logging/logging.h"

namespace vexlor::vexlor {

using base::Error;

namespace {

constexpr const char kNoConfirmationWarning[] =
    "Patch application could not be confirmed previously. This may indicate a problem with the "
    "kernel's vexlor subsystem or that the kernel is taking an unusually long time to apply the "
    "patch. Proceeding with patch application anyways.";

using base::SameMessage;

// The description of the exception in flight (called from a catch block).
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `fn` on a thread of its own that owns copies of the function and the
// context: the post-insertion ping may take longer than the refresh that
// started it. An exception there cannot reach anyone, so it is logged.
void StartTask(const base::Context& ctx, const ApplyHookFn& fn) {
  std::thread([ctx, fn] {
    try {
      fn(ctx);
    } catch (...) {
      try {
        logging::Notice(ctx, "Panicked while running post-apply task: %q.", CurrentExceptionText());
      } catch (...) {
      }
    }
  }).detach();
}

PatchState DerivedState(const base::Context& ctx, const ApplyCurrentPayloadParams& p,
                        const LockFile& lockfile) {
  PatchFlags flags = GetPatchFlags(ctx, *p.CurrentKernel, lockfile, p.PayloadInfo, p.LivepatchDir);
  return flags.PatchState().value();
}

void UnlockHarmless(const base::Context& ctx, const LockFile& lockfile) {
  if (Error err = lockfile.Unlock()) logging::Warning(ctx, "While unlocking lockfile: %v.", err);
}

}  // namespace

void ReportLockFileRefusal(const base::Context& ctx, logging::SecurityLogger* sec,
                           const LockFile& lockfile) {
  logging::Err(ctx,
               "Not inserting module. It may have caused kernel crash or failed signature "
               "verification!");
  logging::Info(ctx, "To override this warning, remove file %q.", lockfile.Path());
  logging::LogEvent(sec, "lockfile_detected");
}

namespace {

// Steps 2 to 11: everything but the final step.
ApplyOutcome Attempt(const base::Context& ctx, const ApplyCurrentPayloadParams& p) {
  if (!p.CurrentKernel) throw std::logic_error("no kernel to apply the payload to");
  kernel::SystemKernel& kern = *p.CurrentKernel;
  const payload::Info& info = p.PayloadInfo;
  logging::SecurityLogger* sec = p.SecurityLogger;

  auto tainted = kern.SystemIsTainted();
  if (!tainted.ok()) {
    logging::Err(ctx, "Failed to scan modules: %v.", tainted.err());
  } else if (tainted.value()) {
    logging::Warning(ctx, "System contains non-vexlor tainted modules.");
  }

  // The kernel enables no patch while another one is in transition: the
  // load would fail with EBUSY and the lock file would then block this
  // patch for good, although only the timing was wrong. Nothing on disk is
  // touched here, so the retry starts from the same state.
  if (std::string busy = kernel::PatchInTransition(p.LivepatchDir); !busy.empty()) {
    logging::Warning(ctx, "Another live patch is in transition; will retry.");
    logging::Debug(ctx, "Live patch %q is in transition.", busy);
    return {kPatchStateUnapplied, ErrAnotherPatchInTransition};
  }

  LockFile lockfile = p.VexlorState.LockFile(info.LockfileName());
  if (lockfile.HasOSShutdownMessage()) {
    logging::LogEvent(sec, "os_shutdown_message_detected");
    UnlockHarmless(ctx, lockfile);
  }
  if (lockfile.HasNoConfirmationMessage()) {
    logging::Warning(ctx, kNoConfirmationWarning);
    UnlockHarmless(ctx, lockfile);
  }

  if (Error err = lockfile.Lock()) {
    ReportLockFileRefusal(ctx, sec, lockfile);
    return {kPatchStateUnapplied, SameMessage(err)};
  }
  // Lock() syncs the file; its name must survive a crash as well, or the
  // machine would try the same module again after a reboot.
  if (Error err = base::SyncPath(base::PathDir(lockfile.Path()))) {
    // No guard on disk: nothing is inserted, and the lock file goes again
    // so that it does not hold the patch back later.
    if (Error uerr = lockfile.Unlock()) {
      logging::Warning(ctx, "Cannot remove lock file %q: %v.", lockfile.Path(), uerr);
    }
    return {kPatchStateUnapplied, Error::New(base::Format("cannot sync lock directory: %v", err))};
  }

  auto module = ReadModule(ctx, p.PayloadDir.empty() ? p.VexlorState.PayloadDir() : p.PayloadDir,
                           info.Module.Filename);
  if (!module.ok()) return {kPatchStateUnapplied, SameMessage(module.err())};

  Error verr = p.VerifyModuleFunc ? p.VerifyModuleFunc(ctx, module.value())
                                  : Error::New("no module check configured");
  if (verr) {
    logging::Err(ctx, "Failed to check module signature %v", verr);
    PatchState state = kPatchStateUnknown;
    if (base::Is(verr, ErrFailedCheckModuleSignature)) {
      logging::LogEvent(sec, "payloadModule_signature_check_fail");
      if (Error werr = lockfile.WriteSignatureCheckFailure(verr.Message())) {
        logging::Warning(ctx, "Cannot write to lockfile '%s': %v.", lockfile.Path(), werr);
      }
      state = kPatchStateSignatureVerificationFailed;
    } else if (base::Is(verr, ErrFailedExtractModuleInfo)) {
      logging::LogEvent(sec, "payloadModule_module_information_fail");
      state = kPatchStatePatchFileError;
    } else if (base::Is(verr, ErrFailedLoadCertificate)) {
      logging::LogEvent(sec, "payloadModule_load_certificate_fail");
      state = kPatchStateCertificateError;
    }
    return {state, SameMessage(verr)};
  }

  logging::LogEvent(sec, "payloadModule_authentication_succeeded");
  if (p.PreApplyFunc) p.PreApplyFunc(ctx);
  logging::Debug(ctx, "Applying update %s for %s.", info.Meta.Revision, info.Meta.Version);

  const base::Time insertion = base::Now();
  if (Error err = p.VexlorState.StorePatchInsertionTimestamp(insertion)) {
    logging::Warning(ctx, "Cannot write patch insertion timestamp: %v.", err);
  }
  // The monitor keeps only bug reports logged after this record: its
  // timestamp is the insertion moment on the log's own clock. Without it
  // the monitor falls back to an estimate from the uptime.
  if (Error err = kern.WriteLogMarker(kernel::InsertionMarker(info.Module.Name, insertion))) {
    logging::Debug(ctx, "Kernel log marker not written: %v.", err);
  }

  if (Error err = kern.InsertModule(module.value())) {
    return {DerivedState(ctx, p, lockfile), base::Errorf("cannot apply update: %v", err)};
  }
  logging::LogEvent(sec, "loaded_patch_module", {info.Meta.Revision, info.Meta.Version});
  if (p.PostApplyFunc) StartTask(ctx, p.PostApplyFunc);
  return {DerivedState(ctx, p, lockfile), Error()};
}

}  // namespace

ApplyOutcome ApplyCurrentPayload(const base::Context& ctx,
                                 const ApplyCurrentPayloadParams& params) {
  ApplyOutcome out;
  try {
    out = Attempt(ctx, params);
  } catch (...) {
    std::string what = CurrentExceptionText();
    try {
      logging::Notice(ctx, "Panicked while applying payload: %q.", what);
    } catch (...) {
    }
    out = {kPatchStatePanic, base::Errorf("Panicked: %q: %w", what, ErrPanicWhileApplyingPayload)};
  }
  if (params.DeferFunc) {
    try {
      params.DeferFunc(ctx, out.State, out.Err);
    } catch (...) {
      // Called once, whatever it does; its failure must not reach the refresh.
      try {
        logging::Notice(ctx, "Panicked in the deferred function of the payload application: %q.",
                        CurrentExceptionText());
      } catch (...) {
      }
    }
  }
  return out;
}

base::Result<std::string> ReadModule(const base::Context& ctx, const std::string& payloadPath,
                                     const std::string& moduleFilename) {
  std::string path = base::PathJoin({payloadPath, moduleFilename});
  logging::Debug(ctx, "Reading module info from '%s'", path);
  // The module is held once, in a buffer of the file's size: a buffer grown
  // while reading would briefly hold it twice (old and new storage), and a
  // module may be hundreds of MiB. The check and init_module both use this
  // buffer. A file that changes size while it is read still reads whole.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::OsErr("open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::OsErr("stat", path, errno);
  std::string out;
  out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // At the expected end: a probe read tells EOF from a grown file.
      char probe[4096];
      ssize_t n = read(fd.get(), probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::OsErr("read", path, errno);
      if (n == 0) break;
      out.append(probe, static_cast<size_t>(n));
      have = out.size();
      continue;
    }
    ssize_t n = read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsErr("read", path, errno);
    if (n == 0) {
      out.resize(have);
      break;
    }
    have += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace vexlor::vexlor

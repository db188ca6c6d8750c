/*
 * Decides once at boot whether the installed kernel patch goes back in, and inserts it if so.
 * BootMain prepares the process: directories, configuration, logger and security log, then hands
 * over to RunBootStep, whose result becomes its own. RunBootStep works in three stages: it gathers
 * what it can read into one BootFacts, lets DecideBootInsertion judge those facts, and then acts
 * on the decision and stores a record of the run. That record is loaded again as LastRun, so one
 * run feeds the decision of a later one.
 */
#include "cmd/vexlord-boot/bootstep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "config/config.h"
#include "config/dirs.h"
#include "logging/events.h"
#include "system/mode.h"
#include "vexlor/apply.h"
#include "vexlor/boot.h"
#include "vexlor/download.h"
#include "vexlor/errors.h"
#include "vexlor/hold.h"
#include "vexlor/lastgood.h"
#include "vexlor/signature.h"
#include "vexlor/state.h"

namespace vexlor::cmd {

// Returns 1 only when an insertion was tried and failed. A decision not to insert, an unreadable
// source or a record that cannot be written all still give 0. The securityLogger may be null,
// because BootMain passes null when the log file did not open.
int RunBootStep(const base::Context& ctx, std::shared_ptr<osutil::Files> files,
                std::shared_ptr<system::System> sys, logging::SecurityLogger* securityLogger) {
  vexlor::VexlorState state(files);
  std::shared_ptr<kernel::SystemKernel> kern = sys->Kernel();

  // A read that fails below leaves its fact at the default and is at most logged, so the decision
  // is still reached with incomplete facts.
  vexlor::BootFacts facts;
  facts.Enabled = !state.MachineToken().empty();
  facts.Supported = system::IsSupported(*sys);
  facts.BootId = vexlor::BootId(*files);
  if (auto last = vexlor::LoadBootInsertion(*files); last.ok()) {
    facts.LastRun = last.value();
  } else {
    logging::Warning(ctx, "Cannot read the record of the last boot insertion: %v.", last.err());
  }
  if (auto confirmed = vexlor::LoadConfirmedPatch(*files); confirmed.ok()) {
    facts.Confirmed = confirmed.value();
  } else {
    logging::Warning(ctx, "Cannot read the record of the confirmed patch: %v.", confirmed.err());
  }
  // The mode is only asked for a machine that could insert at all: its
  // sources log what they cannot read.
  if (facts.Enabled && facts.Supported) facts.Mode = system::CheckVexlorMode(ctx).String();

  // Stays empty both when no payload is installed, which is normal and not logged, and when the
  // payload cannot be read, which is. Later code must test it before use, unless the decision
  // implies a payload.
  std::optional<payload::Info> info;
  if (auto parsed = vexlor::PayloadInfo(ctx, state); parsed.ok()) {
    info = parsed.value();
  } else if (!base::Is(parsed.err(), vexlor::ErrNoPayloadAvailable)) {
    logging::Warning(ctx, "Cannot read the installed payload: %v.", parsed.err());
  }
  if (info) {
    facts.PayloadInstalled = true;
    facts.PayloadKernel = info->Meta.Version;
    facts.Revision = info->Meta.Revision;
    facts.Module = info->Module.Name;
    if (auto v = kern->Version(); v.ok()) {
      facts.RunningKernel = v.value();
    } else {
      logging::Warning(ctx, "Cannot determine the running kernel version: %v.", v.err());
    }
    facts.Running = vexlor::RunningKernelBuild();
    if (auto loaded = kern->IsModuleInserted(info->Module.Name); loaded.ok()) {
      facts.ModuleLoaded = loaded.value();
    } else {
      logging::Warning(ctx, "Cannot read the loaded modules: %v.", loaded.err());
    }
    if (auto sum = vexlor::ModuleSHA256(state.PayloadDir(), info->Module.Filename); sum.ok()) {
      facts.ModuleSHA256 = sum.value();
    } else {
      logging::Warning(ctx, "Cannot read the payload's module: %v.", sum.err());
    }
    facts.Held = vexlor::PatchHeld(state, *info);
    const vexlor::LockFile lock = state.LockFile(info->LockfileName());
    facts.LockFileExists = lock.Exists();
    // True only for a lock file that exists and carries one of the two messages. A file with
    // neither message gives false, and so does a missing file, whose messages are then not looked
    // at.
    facts.LockFileHarmless =
        facts.LockFileExists && (lock.HasOSShutdownMessage() || lock.HasNoConfirmationMessage());
  }
  // What ran confirmed before the payload, kept to go back to.
  std::optional<payload::Info> lastGood;
  // The result has two layers: the read can fail, or succeed and find nothing. Both leave lastGood
  // empty and LastGood.Installed unset, without a log line.
  if (auto parsed = vexlor::InstalledPayload(ctx, files->LastGoodPayloadDirPath());
      parsed.ok() && parsed.value()) {
    lastGood = parsed.value();
    vexlor::BootFacts::LastGoodFacts& l = facts.LastGood;
    l.Installed = true;
    l.Kernel = lastGood->Meta.Version;
    l.Revision = lastGood->Meta.Revision;
    l.Module = lastGood->Module.Name;
    if (auto sum = vexlor::ModuleSHA256(files->LastGoodPayloadDirPath(), lastGood->Module.Filename);
        sum.ok()) {
      l.ModuleSHA256 = sum.value();
    }
    l.ModuleLoaded = kern->IsModuleInserted(lastGood->Module.Name).value();
    l.Held = vexlor::PatchHeld(state, *lastGood);
    l.LockFileExists = state.LockFile(lastGood->LockfileName()).Exists();
  }

  // The code below dereferences lastGood when LastGood is set and info when Insert is set, without
  // checking. The decision may therefore set them only when the matching payload was found.
  vexlor::BootDecision decision = vexlor::DecideBootInsertion(facts);

  int status = 0;
  if (decision.LastGood) {
    // The crash guard's fallback: the refused revision is held (when its
    // lock file refused it) and the last good payload takes its place.
    logging::Notice(ctx, "Re-applying the last good patch %s at boot: %s.", lastGood->Meta.Revision,
                    decision.Reason);
    // LockFileExists is set only when info is, so info can be used here. This block has to run
    // before info is replaced below, since the hold and the events must name the refused revision.
    // An existing hold skips it, so the same refusal is not held and reported again.
    if (facts.LockFileExists && !facts.Held) {
      vexlor::ReportLockFileRefusal(ctx, securityLogger, state.LockFile(info->LockfileName()));
      vexlor::Hold hold;
      hold.Revision = info->Meta.Revision;
      hold.Kernel = info->Meta.Version;
      hold.Module = info->Module.Name;
      hold.ArchiveSHA256 = state.Payload().ArchiveSHA256();
      hold.Since = base::Now();
      hold.Reason = std::string(vexlor::kHoldCrashGuard);
      hold.Detail = base::Format("the lock file refused it at boot; the last good patch %s took "
                                 "its place",
                                 lastGood->Meta.Revision);
      // A hold that cannot be stored only costs a warning; the last good patch is still tried.
      if (auto stored = vexlor::AddHold(*files, hold); !stored.ok()) {
        logging::Warning(ctx, "Cannot hold patch %s: %v.", hold.Revision, stored.err());
      } else {
        logging::LogEvent(securityLogger, "Daemon_patch_held",
                          {hold.Revision, hold.Kernel, stored->Detail});
      }
      logging::LogEvent(securityLogger, "lockfile_fallback_last_good",
                        {info->Meta.Revision, lastGood->Meta.Revision, info->Meta.Revision});
    }
    // The payload stays as it is (this step only reads it): the module is
    // read where the last good payload lies, and the daemon puts that
    // payload in place when it takes the insertion over.
    info = lastGood;
    // From here the facts name what will be inserted. If revision 5 was refused and 4 is the last
    // good one, the record and the log lines below say 4. The remaining facts, such as
    // LockFileExists, still describe the refused payload.
    facts.Revision = info->Meta.Revision;
    facts.Module = info->Module.Name;
    facts.ModuleSHA256 = facts.LastGood.ModuleSHA256;
    facts.PayloadKernel = info->Meta.Version;
  }
  // Filled before the attempt, so a run that inserts nothing is recorded too. Inserted and
  // SinceBoot are set only after success, and a failure replaces the decision word with "failed".
  vexlor::BootInsertion record;
  record.BootId = facts.BootId;
  record.Decision = decision.Word;
  record.Revision = facts.Revision;
  record.Module = facts.Module;
  record.ModuleSHA256 = facts.ModuleSHA256;
  if (info) record.LockName = info->LockfileName();

  if (!decision.Insert) {
    logging::Info(ctx, "Not re-applying a patch at boot (%s): %s.", decision.Word, decision.Reason);
  } else {
    logging::Notice(ctx, "Re-applying patch %s at boot: %s.", facts.Revision, decision.Reason);
    vexlor::ApplyCurrentPayloadParams params{
        .VexlorState = state,
        .PayloadInfo = *info,
        .CurrentKernel = kern,
        .VerifyModuleFunc = vexlor::CheckSignature,
        .SecurityLogger = securityLogger,
        .PayloadDir = decision.LastGood ? files->LastGoodPayloadDirPath() : std::string(),
    };
    vexlor::ApplyOutcome applied = vexlor::ApplyCurrentPayload(ctx, params);
    if (applied.Err) {
      logging::Err(ctx, "Failed to re-apply patch %s at boot: %v.", facts.Revision, applied.Err);
      record.Decision = "failed";
      status = 1;
    } else {
      record.Inserted = true;
      // A livepatch module enables its patch in its init function: when
      // init_module has returned, the patch is enabled.
      if (struct timespec ts; clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
        // CLOCK_BOOTTIME also counts time spent suspended and does not jump when the wall clock is
        // set. A tv_sec of 12 with a tv_nsec of 500000000 gives 12.5 seconds.
        record.SinceBoot = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
      logging::Notice(ctx, "Re-applied patch version %s to %s at boot.", facts.Revision,
                      facts.PayloadKernel);
    }
  }
  // Without a boot id there is nothing to tell this run from the next one.
  if (!record.BootId.empty()) {
    record.Time = base::Now();
    if (base::Error err = vexlor::StoreBootInsertion(*files, record)) {
      logging::Warning(ctx, "Cannot write the record of the boot insertion: %v.", err);
    }
  }
  return status;
}

int BootMain(const std::string& root) {
  // Set before anything is created, so new files and directories give no access to group or
  // others: a requested mode of 0666 becomes 0600.
  umask(077);
  // Must come before NewFiles, which is given the resolved DataDir and CommonDir.
  config::ResolveDirectoriesOrExit();
  auto files = osutil::NewFiles(root, config::DataDir, config::CommonDir);
  auto sys = std::make_shared<system::HostSystem>(files);
  base::Context ctx = base::Background();

  auto loaded = config::Load(ctx, files->ConfigPath());
  // Defaults are applied also when the file is missing or unreadable.
  const config::Config cfg = loaded.value();
  // The log level comes from the configuration, so the logger can only be made after loading, and
  // a load error is reported after that. A missing file is not worth a warning.
  ctx = logging::ContextWithLogger(ctx, logging::NewStdLogger(cfg.LogLevel));
  if (!loaded.ok() && !base::IsNotExist(loaded.err())) {
    logging::Warning(ctx, "Cannot read the configuration: %v.", loaded.err());
  }

  // The daemon's security log; the step writes nothing else in the common
  // directory.
  const std::string logPath = files->LogFilePath();
  // O_APPEND puts each write at the current end of the file, so entries from another process
  // writing to the same log are not overwritten. The descriptor is declared before the logger that
  // uses it, and so is closed after the logger is destroyed.
  base::UniqueFd logFd(open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::unique_ptr<logging::SecurityLogger> securityLogger;
  if (!logFd) {
    logging::Warning(ctx, "cannot open security log file: %s. No security events are written.",
                     base::OsErr("open", logPath, errno));
  } else {
    securityLogger = std::make_unique<logging::SecurityLogger>(logFd.get(), logPath,
                                                               logging::LoggerFromContext(ctx));
  }
  return RunBootStep(ctx, files, sys, securityLogger.get());
}

}  // namespace vexlor::cmd

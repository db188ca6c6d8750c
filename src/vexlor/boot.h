// Re-applying, early in boot, the patch that this very kernel ran confirmed.
//
// After a reboot the kernel runs unpatched until the patch is inserted
// again. The boot step (vexlord-boot, run by vexlord-boot.service after the
// local file systems and before the network) closes that window without the
// service: it inserts the installed payload again when, and only when, this
// same kernel ran exactly that module confirmed before. Everything else
// waits for the daemon's ordinary refresh once the network is up.
//
// Two records in the data directory, each replaced whole and crash-safe
// (WriteFileAtomic: a crash leaves the old or the new content):
//
//   confirmed-patch  written by the monitor when it confirms an application
//                    (ConfirmedOnThisKernel); removed when the kernel
//                    reports a bug after a patch was loaded. Names the
//                    kernel exactly (the daemon's version text, the uname
//                    release and build), the payload's revision, the
//                    module's name and the SHA-256 of the module file, and
//                    the boot it was confirmed in:
//                      {"kernel":..,"kernel_release":..,"kernel_build":..,
//                       "revision":..,"module":..,"module_sha256":..,
//                       "boot_id":..,"confirmed":time}
//   boot-insertion   written by the boot step at every run: what it decided
//                    in which boot, and whether it inserted the module; the
//                    daemon marks it "reported" once it has taken that
//                    insertion over (confirmation, pings):
//                      {"boot_id":..,"decision":..,"revision":..,"module":..,
//                       "lock_name":..,"module_sha256":..,"inserted":bool,
//                       "reported":bool,"time":time}
//
// The decision (DecideBootInsertion) is a pure function of the facts the
// boot step gathers, checked in this order; the first that applies decides:
//
//   decision          when                                          inserts
//   not-enabled       no machine token                              no
//   unsupported       the platform checks of the daemon fail        no
//   unknown-boot      the boot id cannot be read                    no
//   same-boot         the boot step already ran in this boot, or    no
//                     the confirmation happened in it (the kernel
//                     has not booted since)
//   kill-switch       the client mode is not normal (kernel command no
//                     line or mode file)
//   no-payload        no payload installed, or it cannot be read    no
//   other-kernel      the payload is for another kernel version     no
//   already-inserted  its module is loaded                          no
//   not-confirmed     no record, or one naming another kernel       no
//                     (version, release or build), revision, module
//                     or module hash
//   held              the revision is held (hold.h)                 no
//   lock-file         the revision's lock file exists (the last     no
//                     boot may have crashed on it, or its outcome
//                     is a kernel bug or a failed signature check)
//   insert            otherwise                                     yes
//
// A payload refused because it is held or its lock file refuses it (any
// lock file but one that records only a harmless interruption, which the
// refresh clears: "OS_SHUTDOWN", "NO_CONFIRMATION"), whether or not it was
// ever confirmed, gives way to the last good payload
// (lastgood.h) when that one is for this kernel, not loaded, not held, has
// no lock file and ran confirmed on exactly this kernel (the record names
// it, with its module's hash):
//
//   last-good         the last good patch goes in instead: it is   yes
//                     promoted into the payload directory, the
//                     refused revision held ("crash-guard") when
//                     its lock file refused it
//
// An insertion is an ordinary one (vexlor::ApplyCurrentPayload): the
// transition check, the lock file created and forced to disk before
// init_module, the signature check against the built-in certificates, the
// insertion timestamp, the kernel-log marker and the same security events.
//
// Threads: the records are read and written by one process at a time (the
// boot step runs before vexlord.service); the functions keep no state.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"
#include "osutil/files.h"
#include "payload/payload.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {

struct ConfirmedPatch {
  std::string Kernel;         // the daemon's kernel version text
  std::string KernelRelease;  // uname release
  std::string KernelBuild;    // uname version (build number and date)
  std::string Revision;
  std::string Module;  // the payload's Module.Name
  std::string ModuleSHA256;
  std::string BootId;
  base::Time Confirmed;
};

struct BootInsertion {
  std::string BootId;
  std::string Decision;
  std::string Revision;
  std::string Module;
  std::string LockName;
  std::string ModuleSHA256;
  bool Inserted = false;
  bool Reported = false;
  base::Time Time;
  // The kernel's own clock (CLOCK_BOOTTIME) when the insertion returned,
  // that is when the patch was enabled: what the metrics report as the
  // time from the kernel's start. Zero when nothing was inserted. A wall
  // clock set later in the boot does not move it.
  base::Duration SinceBoot{0};
};

// Missing file: nullopt and no error. Unreadable or undecodable: the message.
base::Result<std::optional<ConfirmedPatch>> LoadConfirmedPatch(const osutil::Files& files);
base::Error StoreConfirmedPatch(const osutil::Files& files, const ConfirmedPatch& rec);
// A missing file is no error.
base::Error RemoveConfirmedPatch(const osutil::Files& files);

base::Result<std::optional<BootInsertion>> LoadBootInsertion(const osutil::Files& files);
base::Error StoreBootInsertion(const osutil::Files& files, const BootInsertion& rec);

// The kernel's id of this boot (/proc/sys/kernel/random/boot_id under the
// root directory), trimmed; "" when it cannot be read.
std::string BootId(const osutil::Files& files);

// The uname release and version fields.
struct KernelBuild {
  std::string Release;
  std::string Version;
};
KernelBuild RunningKernelBuild();

// Lower-case hexadecimal SHA-256 of the module file `filename` of the
// payload directory `payloadDir`, read in pieces. Read errors unchanged.
base::Result<std::string> ModuleSHA256(const std::string& payloadDir, const std::string& filename);

// Whether revision `payload` is held on this machine (vexlor/hold.h: a
// hold of its kernel and revision). A hold record that cannot be read
// counts as holding it: the boot step then leaves the patch to the refresh.
bool PatchHeld(const VexlorState& state, const payload::Info& payload);

// Whether `rec` names, on the running kernel (`runningKernel`, the uname
// `build`), the patch of `revision` whose module is `module` with the
// module file hash `moduleSHA256` (not empty): the patch ran confirmed on
// exactly this kernel.
bool ConfirmedOnThisKernel(const ConfirmedPatch& rec, const std::string& runningKernel,
                           const KernelBuild& build, const std::string& revision,
                           const std::string& module, const std::string& moduleSHA256);

// True when the boot step inserted the module whose lock file is
// `lockName` in the boot `bootId` (its record says so): that lock file is
// then the boot step's own, not one the last boot left.
bool InsertedAtBoot(const osutil::Files& files, const std::string& bootId,
                    const std::string& lockName);

// What the boot step knows when it decides.
struct BootFacts {
  bool Enabled = false;
  bool Supported = false;
  std::string BootId;
  // The boot step's record of its last run.
  std::optional<BootInsertion> LastRun;
  // The client mode word; insertion only in "normal".
  std::string Mode = "normal";
  bool PayloadInstalled = false;
  std::string PayloadKernel;  // Meta.Version
  std::string Revision;
  std::string Module;
  std::string ModuleSHA256;
  std::string RunningKernel;  // the daemon's kernel version text
  KernelBuild Running;
  bool ModuleLoaded = false;
  std::optional<ConfirmedPatch> Confirmed;
  bool Held = false;
  bool LockFileExists = false;
  // The lock file holds only a marker of a harmless interruption
  // ("OS_SHUTDOWN", "NO_CONFIRMATION"), which the next application clears:
  // the patch waits for the refresh, but nothing is held for it.
  bool LockFileHarmless = false;
  // The last good payload kept beside the payload (lastgood.h).
  struct LastGoodFacts {
    bool Installed = false;
    std::string Kernel;  // Meta.Version
    std::string Revision;
    std::string Module;
    std::string ModuleSHA256;
    bool ModuleLoaded = false;
    bool Held = false;
    bool LockFileExists = false;
  };
  LastGoodFacts LastGood;
};

struct BootDecision {
  bool Insert = false;
  // The word of the table above.
  std::string Word;
  // Why, for the log line (no trailing full stop).
  std::string Reason;
  // "last-good": the last good payload is what goes in.
  bool LastGood = false;

  bool operator==(const BootDecision&) const = default;
};

BootDecision DecideBootInsertion(const BootFacts& facts);

}  // namespace vexlor::vexlor

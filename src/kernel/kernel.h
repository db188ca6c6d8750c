// Access to the running kernel: its version text, the loaded-module list,
// module insertion, the live-patch transition files, and the kernel log.
//
// Host files ("/proc/version_signature", "/proc/modules", "/dev/kmsg") are
// read under the root directory of the Files record (Files::RootPath), so a
// test can stand a temporary directory in for the host. The transition files
// are read at their absolute path under the live-patch sysfs directory,
// which the free functions take as an optional argument for tests.
//
// The uname and init_module system calls are reached through Hooks; the
// daemon uses the real calls (empty hooks), tests hand in their own.
//
// Threads: Kernel keeps no state between calls (every call reads the
// kernel's files anew); all operations may be called from any thread at the
// same time. The regular expressions below are compiled once, when the
// program starts; a pattern that does not compile aborts the program.
#pragma once

#include <re2/re2.h>
#include <sys/utsname.h>

#include <cstddef>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timeutil.h"
#include "osutil/files.h"

namespace vexlor::kernel {

// ---- Seams ------------------------------------------------------------------

// Fills the kernel's name record (the uname system call). Failure: an error
// whose message is the reason text ("operation not permitted").
using UnameFunc = std::function<base::Error(struct utsname* out)>;
// Loads a module image with the given parameter text. Returns 0 on success,
// else the errno value of the failure.
using InitModuleFunc = std::function<int(const void* image, size_t len, const char* params)>;
// Unloads the named module with the given flags (delete_module(2)). Returns 0
// on success, else the errno value of the failure.
using DeleteModuleFunc = std::function<int(const char* name, unsigned int flags)>;
// Reads from the kernel log descriptor, as read(2) does: the byte count, or
// -1 with errno set.
using ReadFunc = std::function<ssize_t(int fd, void* buf, size_t len)>;

// The real system calls.
base::Error RealUname(struct utsname* out);
int RealInitModule(const void* image, size_t len, const char* params);
int RealDeleteModule(const char* name, unsigned int flags);

struct Hooks {
  UnameFunc uname;                 // empty: RealUname
  InitModuleFunc init_module;      // empty: RealInitModule
  DeleteModuleFunc delete_module;  // empty: RealDeleteModule
  // The live-patch sysfs directory RemoveReplacedPatches looks in; empty:
  // kLivepatchDir.
  std::string livepatch_dir;
  ReadFunc read_kmsg;  // empty: read(2)
  // The content of /proc/version_signature; empty: read the file under the
  // root directory. HostSystem keeps what it read once: the running kernel
  // does not change while the machine is up.
  std::function<base::Result<std::string>()> read_version_signature;
};

// ---- Fixed texts and patterns ---------------------------------------------

// The parts of the kernel version pattern: ABI (5.15.0-91), upload number
// `subrev` (101, 45.1), optional hardware-enablement suffix `hwerev` (~2.1)
// and `flavor` (-generic, +fips-azure). Group names: ABI, subrev, hwerev,
// flavor.
// Each pattern is the one before it followed by more.
#define VEXLOR_KERNEL_ABI_PATTERN R"((?P<ABI>[\d]+(?:[.-][\d]+)+\-[\d]+))"
#define VEXLOR_KERNEL_VERSION_PATTERN \
  VEXLOR_KERNEL_ABI_PATTERN R"([.-](?P<subrev>[\d]+(?:\.[\d]+)?)(?P<hwerev>(?:~[\d.]+))?)"
inline constexpr const char kKernelABIPattern[] = VEXLOR_KERNEL_ABI_PATTERN;
inline constexpr const char kKernelVersionPattern[] = VEXLOR_KERNEL_VERSION_PATTERN;
inline constexpr const char kKernelVersionFlavorPattern[] =
    VEXLOR_KERNEL_VERSION_PATTERN R"((?P<flavor>[+-]\w+(?:[+-]\w+)*))";
#undef VEXLOR_KERNEL_VERSION_PATTERN
#undef VEXLOR_KERNEL_ABI_PATTERN
inline constexpr const char kProcModulePattern[] = R"(^([A-Za-z0-9_]+)\s.*$)";
inline constexpr const char kProcModuleTaintPattern[] = R"(^([A-Za-z0-9_]+)\s.*(\([POE]+\))$)";
inline constexpr const char kUnameReleasePattern[] =
    R"(^(?P<abi>[\d]+[.-][\d]+[.-][\d]+\-[\d]+)\-(?P<rest>.*))";
inline constexpr const char kUnameVersionPattern[] = R"(^#(?P<subrev>[^\-]*)\-)";
// Kernel log records: a bug report (group 1: the record's timestamp in
// microseconds) and the live-patch "patching complete" message (group 1: the
// record prefix, group 2: the version part of the patch object name).
inline constexpr const char kKernelBugPattern[] =
    R"(\d+,\d+,(\d+),-;------------\[ cut here \]------------)"
    R"((?:[\s\S])*?---\[ end trace \w* ]---)";
inline constexpr const char kKernelPatchInsertionPattern[] =
    R"((\d+,\d+,\d+,)-;livepatch: 'qkn_Orvalle_(\d+_\d+_\d+_\d+_\d+_\w+_\d+)': patching complete)";

// The compiled whole version pattern (used for module names by the payload).
// Compiled in Latin-1 mode, like every pattern here (see kernel/textutil.h).
const RE2& RegexVersion();
const RE2& RegexProcModule();
const RE2& RegexProcModuleTaint();
const RE2& RegexUnameRelease();
const RE2& RegexUnameVersion();
const RE2& RegexKernelBug();
const RE2& RegexPatchFinishedInsertion();

// The kernel's live-patch sysfs directory and the transition file in it.
inline constexpr const char kLivepatchDir[] = "/sys/kernel/livepatch";
inline constexpr const char kTransitionFilePattern[] = "/sys/kernel/livepatch/%s/transition";
// Kernel series ("major.minor") whose live-patch interface has no transition
// file: {"4.4"}.
const std::vector<std::string>& KernelVersionsWithoutTransition();

// The bounds on the records kept of one kernel bug report (see StreamLogs).
inline constexpr size_t kMaxBugReportRecords = 200;
inline constexpr size_t kMaxBugReportBytes = 64 * 1024;

// The empty-module error of InsertModule ("EOF").
inline const base::Error ErrEmptyModule = base::Error::Named("EOF");

// ---- Interfaces -------------------------------------------------------------

// Byte buffers delivered by StreamLogs: one kernel log record each.
using LogChan = base::Chan<std::string>;
using ErrChan = base::Chan<base::Error>;

// The kernel-log operations the application monitor needs.
class KernelLogMonitor {
 public:
  virtual ~KernelLogMonitor() = default;

  // True when `buf` holds the kernel's "patching complete" message for the
  // module version name `moduleName` (vexlor_Orvalle_<version>; a name
  // without that prefix is compared whole). `buf` absent (std::nullopt):
  // false and "cannot parse nil buffer for patch insertion".
  virtual base::Result<bool> IsPatchInserted(std::string_view moduleName,
                                             std::optional<std::string_view> buf) = 0;

  // The bug reports in `buf` whose record timestamp (seconds since boot) is
  // strictly later than `after`, one block per report joined by line ends,
  // without surrounding white space; empty when none. Errors: absent buffer
  // "cannot parse nil buffer for bugs"; a timestamp that is no float64
  // "failed to parse timestamp from kmsg: %w" (with an empty report).
  virtual base::Result<std::string> ParseBufferBugs(double after,
                                                    std::optional<std::string_view> buf) = 0;

  // Reads /dev/kmsg (under the root directory) until `ctx` ends or a failure
  // ends it; run it on a task of its own. Every non-empty record read (one
  // per read, at most 1024 bytes) is sent on `logs`; at most one error is
  // sent on `errs`, after which it returns. Every send gives way to the end
  // of `ctx`. Both queues must outlive the call. A queue of capacity 1 is the
  // usual choice for `logs` (the reader then waits for the receiver).
  //
  // The kernel prints a warning or bug report as many records, from the
  // "------------[ cut here ]------------" record to the "---[ end trace
  // ... ]---" record, and the device returns one record per read. So the
  // stream also keeps the records of a report that has begun and, right
  // after the record that ends it, sends the whole report as one more
  // buffer: the records concatenated in order, each on its own line with
  // its own "<prio>,<seq>,<timestamp>,<flags>;" prefix, which is what
  // ParseBufferBugs matches. A report that has not ended within
  // kMaxBugReportRecords records or kMaxBugReportBytes bytes is dropped
  // (warning "A kernel bug report did not end within %d records or %d
  // bytes; it was not checked."); the records themselves are still sent.
  //
  // Errors sent: "could not open /dev/kmsg: %w", "could not create epoll
  // instance: %w", "cannot add kmsg fd to epoll instance: %w", "could not
  // create eventfd: %w", "cannot add wake fd to epoll instance: %w",
  // "error reading kernel logs: %w". Retried, not sent: an interrupted wait
  // (debug line "Reading from /dev/kmsg was interrupted, retrying read");
  // EPIPE, records overwritten before they were read, the device has moved
  // on to the oldest record it keeps (debug line "Kernel log records were
  // overwritten before they were read, continuing with the oldest kept
  // record"); EINVAL, a record longer than the read buffer, which the
  // device has skipped (debug line "Skipped a kernel log record longer than
  // 1024 bytes").
  virtual void StreamLogs(const base::Context& ctx, LogChan& logs, ErrChan& errs) = 0;
};

// The kernel as the patch code uses it; Kernel implements it, tests fake it.
class SystemKernel : public KernelLogMonitor {
 public:
  // Loads the complete module image `module` with one init_module call and
  // an empty parameter text. Errors: empty image ErrEmptyModule ("EOF");
  // refused "cannot execute initModule syscall: %v" with the reason text
  // ("file exists", "required key not available", ...; ErrnoOf gives errno).
  virtual base::Error InsertModule(std::string_view module) = 0;
  // True when the patch whose payload module name is `moduleName`
  // (vexlor_Orvalle_...) is loaded under one of the kernel-side names
  // kpatch_vexlor_<name>, vexlor_vexlor_<name> or qkn_<name> (<name> is
  // moduleName without its "vexlor_" prefix). Module list unreadable: false
  // and the read error.
  virtual base::Result<bool> IsModuleInserted(std::string_view moduleName) = 0;
  // True when a loaded module other than this system's patches taints the
  // kernel with the flags P, O or E. Module list unreadable: false and the
  // read error.
  virtual base::Result<bool> SystemIsTainted() = 0;
  // The running kernel's version text, e.g. 5.15.0-91.101-generic.
  virtual base::Result<std::string> Version() = 0;
  // Writes `message` as a record of its own into the kernel log (notice
  // level; the kernel adds its sequence number and timestamp), so that a
  // moment becomes visible on the log's own clock (InsertionMarker). The
  // default refuses ("this kernel log cannot be written").
  virtual base::Error WriteLogMarker(std::string_view message);
  // Unloads the module the kernel lists as `name` (its /proc/modules name,
  // qkn_... for this system's patches) with one delete_module call with
  // O_NONBLOCK and never O_TRUNC: the kernel's forced unload of a module
  // still in use is never asked for. A live patch module can be unloaded
  // only once its patch is disabled and the kernel has let go of it (the
  // reverse transition or its replacement has finished and the patch's
  // live-patch sysfs directory is gone); before that the kernel answers
  // EAGAIN (still in use) or EBUSY. Errors: "cannot remove module %s: %v"
  // with the reason text; ErrnoOf gives errno (ENOENT: not loaded).
  virtual base::Error DeleteModule(std::string_view name) = 0;
  // Unloads this system's earlier live patches for the running kernel once
  // the kernel has let go of them. A cumulative patch replaces every patch
  // before it in one transition; the kernel then disables them and drops
  // their live-patch sysfs entries, but their modules stay loaded, unusable
  // (a disabled live patch cannot be enabled again) and in the way of a
  // later return to that revision (its module would count as inserted).
  //
  // Unloaded: every module in /proc/modules named like the module `keep`
  // (qkn_<kernel part>_<revision>, with `keep` given as the payload's module
  // name, vexlor_... or qkn_...) but with another revision, that has no
  // entry under the live-patch sysfs directory, is in the state "Live" and
  // is used by nothing; one delete_module call each, without waiting
  // (O_NONBLOCK); a module gone meanwhile (ENOENT) is skipped. `keep` itself
  // is never unloaded. Returns the names unloaded; the error joins every
  // other failure ("cannot remove module %s: %v") and the module list's read
  // error. The default unloads nothing.
  virtual base::Result<std::vector<std::string>> RemoveReplacedPatches(std::string_view keep);
};

// ---- Kernel -----------------------------------------------------------------

class Kernel : public SystemKernel {
 public:
  explicit Kernel(std::shared_ptr<const osutil::Files> files, Hooks hooks = {});

  base::Error InsertModule(std::string_view module) override;
  base::Result<bool> IsModuleInserted(std::string_view moduleName) override;
  base::Result<bool> IsPatchInserted(std::string_view moduleName,
                                     std::optional<std::string_view> buf) override;
  base::Result<std::string> ParseBufferBugs(double after,
                                            std::optional<std::string_view> buf) override;
  void StreamLogs(const base::Context& ctx, LogChan& logs, ErrChan& errs) override;
  base::Result<bool> SystemIsTainted() override;
  // Writes "<5>" + message to /dev/kmsg under the root directory. Refused,
  // with nothing written: when /proc/sys/kernel/printk_devkmsg reads "off"
  // (the kernel would drop the record) and when /dev/kmsg is not a character
  // device (a simulated host's pipe: no kernel makes a record of it). Other
  // errors: the failed open, fstat or write.
  base::Error WriteLogMarker(std::string_view message) override;
  base::Result<std::vector<std::string>> RemoveReplacedPatches(std::string_view keep) override;
  // delete_module through Hooks::delete_module (RealDeleteModule when empty).
  base::Error DeleteModule(std::string_view name) override;
  // Reads /proc/version_signature: with exactly three white-space separated
  // fields the second is the version; other field counts fail with
  // "couldn't parse version_signature". When the file cannot be read, the
  // version comes from uname (CompileKernelVersionFromUname).
  base::Result<std::string> Version() override;

  // Reads /proc/modules whole and applies `match` to its lines (split at
  // every line end, the empty piece after the last included); true at the
  // first line that matches. Unreadable: false and the read error unchanged.
  base::Result<bool> ScanModules(const std::function<bool(std::string_view line)>& match);

  // Opens /dev/kmsg under the root directory, read-only and non-blocking.
  // Returns the descriptor (the caller closes it).
  base::Result<int> GetKmsgFd() const;

  const osutil::Files& files() const { return *files_; }

 private:
  std::shared_ptr<const osutil::Files> files_;
  Hooks hooks_;
};

std::shared_ptr<Kernel> New(std::shared_ptr<const osutil::Files> files, Hooks hooks = {});

// ---- Free operations --------------------------------------------------------

// The insertion marker: the message of the record written into the kernel
// log just before the module `moduleName` (a payload's Module.Name) is
// loaded, "vexlord: inserting <PatchSysfsName(moduleName)> (<Unix seconds
// of `insertion`>)". `insertion` is the stored patch insertion timestamp, so
// that a monitor resumed after a restart can still recognise the marker.
std::string InsertionMarker(std::string_view moduleName, const base::Time& insertion);
// The timestamp (seconds since boot) of the first record in `buf` (one or
// more lines in the device's text form) whose message is exactly `marker`;
// nullopt when there is none.
std::optional<double> FindMarkerRecord(std::string_view buf, std::string_view marker);
// The latest timestamp (seconds since boot) of the records in `buf`;
// nullopt when `buf` holds no record line.
std::optional<double> LatestRecordTime(std::string_view buf);

// Calls `uname` (RealUname when empty), takes the release and version fields
// with every NUL byte removed and returns
// CompileKernelVersionFromUnameComponents of them.
base::Result<std::string> CompileKernelVersionFromUname(const UnameFunc& uname);
// "<abi>.<subrev>-<rest>" from the release 5.15.0-91-generic and the version
// "#101-Orvalle SMP ...": 5.15.0-91.101-generic. Errors: "cannot parse
// uname's release value: %q" / "cannot parse uname's version value: %q".
base::Result<std::string> CompileKernelVersionFromUnameComponents(std::string_view release,
                                                                  std::string_view version);
// The version from the content of /proc/version_signature (see Version()).
base::Result<std::string> ParseVersionSignature(std::string_view content);

// The name under which the live-patch interface shows a patch module: the
// first "vexlor_Orvalle_" replaced by "qkn_Orvalle_".
std::string PatchSysfsName(std::string_view moduleName);
// <livepatchDir>/<PatchSysfsName(moduleName)>/transition; with the default
// directory this is kTransitionFilePattern filled with that name.
std::string TransitionFilePath(std::string_view moduleName,
                               std::string_view livepatchDir = kLivepatchDir);
// Reads the transition file of `patchName` (a payload's Module.Name): true
// exactly when it holds "0" (surrounding white space ignored) and the patch
// is enabled (IsPatchEnabled): a patch being disabled shows "0" for a
// moment after its reverse transition, before the kernel removes its
// directory. Unreadable transition or enabled file: false and the read error
// unchanged (IsNotExist recognises a missing file).
base::Result<bool> IsTransitionComplete(std::string_view patchName,
                                        std::string_view livepatchDir = kLivepatchDir);
// Reads <livepatchDir>/<PatchSysfsName(patchName)>/enabled: true exactly
// when it holds "1" (surrounding white space ignored). A loaded patch module
// is not in effect without it: an administrator's disable, a reversed
// transition or an atomic replacement by another patch removes the
// directory (after showing "0") while the module stays loaded. Unreadable:
// false and the read error unchanged.
base::Result<bool> IsPatchEnabled(std::string_view patchName,
                                  std::string_view livepatchDir = kLivepatchDir);
// Disables the live patch `sysfsName` (its directory under `livepatchDir`):
// writes "0" to its "enabled" file, which is opened for writing only and
// never created. The kernel then starts the reverse transition (or reverses
// the patch's own transition still running); it refuses with EBUSY while
// another patch is in transition (or when the patch is not the last one
// enabled) and with EINVAL when the patch is disabled already. Never the
// "force" file. Errors: the failed open or write with errno (ErrnoOf;
// ENOENT: no such live patch).
base::Error DisablePatch(std::string_view sysfsName, std::string_view livepatchDir = kLivepatchDir);
// The sysfs name of a live patch whose transition file under `livepatchDir`
// reads 1 (the kernel is still switching tasks to or from it), or empty when
// none does. The kernel refuses to enable another patch while one is in
// transition (init_module fails with EBUSY). A missing directory or an
// unreadable entry counts as no transition.
std::string PatchInTransition(std::string_view livepatchDir = kLivepatchDir);
// ---- Live patches and the tasks that hold a transition ---------------------

// The process directory the task scan reads.
inline constexpr const char kProcDir[] = "/proc";
// How long a transition runs before the tasks that hold it are shown.
inline constexpr base::Duration kTransitionReportDelay = std::chrono::seconds(15);
// How many of the tasks not yet switched a scan describes; every one of
// them is counted.
inline constexpr size_t kMaxListedTasks = 100;

// One live patch as the kernel's live-patch sysfs directory shows it.
struct LivePatch {
  std::string Name;         // the directory name (the patch module's name)
  bool Enabled = false;     // "enabled" reads 1
  bool Transition = false;  // "transition" reads 1
};

// Every entry of `livepatchDir` that has an "enabled" file, sorted by name;
// a missing directory is no live patch at all (no error). A "transition"
// file that cannot be read counts as no transition. Other failures to read
// the directory: the read error.
base::Result<std::vector<LivePatch>> ListLivePatches(std::string_view livepatchDir = kLivepatchDir);
// The entry of `livepatchDir` for the sysfs name `sysfsName`; the read
// error of its "enabled" file when it has none (IsNotExist: not loaded).
base::Result<LivePatch> ReadLivePatch(std::string_view sysfsName,
                                      std::string_view livepatchDir = kLivepatchDir);

// A task that has not switched to the transition's target yet.
struct PendingTask {
  int Pid = 0;                // the thread group (process)
  int Tid = 0;                // the thread
  std::string Comm;           // the thread's name
  bool KernelThread = false;  // PF_KTHREAD in its stat flags
  // Where it sleeps: the first frame of its kernel stack outside the
  // scheduler and the sleep helpers (FirstFrameOutsideScheduler), or, when
  // the stack cannot be read (it needs CAP_SYS_ADMIN and ptrace access), the
  // "wchan" file; empty when neither tells.
  std::string Function;
};

// What one scan of the process directory found.
struct PendingTasks {
  int Target = 1;         // the state the transition switches tasks to
  size_t Scanned = 0;     // tasks whose patch state was read
  size_t Unreadable = 0;  // tasks whose patch state could not be read
  size_t Pending = 0;     // tasks in the other state: all of them counted
  // The first `maxListed` of them, in the order of the process directory
  // (by pid, then by tid).
  std::vector<PendingTask> Tasks;
};

// Reads <procDir>/<pid>/task/<tid>/patch_state of every task. While a
// transition runs, the kernel sets every task to the state it comes from
// (0 while patching, 1 while unpatching) and moves it to `target` once the
// task is outside every function the transition changes; a task in the
// other state is pending, one that shows -1 (no transition) or `target` is
// not. Only pending tasks cost more than the one small read: their "stat"
// (name, kernel-thread flag) and their "stack". A task that exits during
// the scan is skipped; one whose files cannot be read for another reason
// (a sandbox that hides other users' processes or denies reading them)
// counts in Unreadable. Never fails: a missing process directory is a scan
// of nothing.
PendingTasks ScanPendingTasks(int target, std::string_view procDir = kProcDir,
                              size_t maxListed = kMaxListedTasks);

// The pending tasks for people: "4121 vxkt_busy in vxkt_busy_wait, 4200/4203
// cat in vxkt_user_wait, ..." (pid, "/tid" for a thread that is not its
// process's first, name, " in " and the function when known), at most
// `max` of them, ", ..." when more are pending than shown; "none visible"
// when the scan listed none.
std::string DescribePendingTasks(const PendingTasks& scan, size_t max);

// The function of a kernel stack in the text form of /proc/<pid>/stack
// ("[<0>] vxkt_busy_wait+0x2a/0x50 [vxkt_busy]" per frame, innermost first):
// the first frame whose function is not the scheduler's or a sleep helper's
// (__schedule, schedule*, preempt_schedule*, io_schedule*, *cond_resched,
// msleep*, usleep_range*, do_nanosleep, wait_for_completion* and the other
// waits on completions, bits, mutexes, semaphores and rwsems), without its
// offset; empty when there is none.
std::string FirstFrameOutsideScheduler(std::string_view stack);

// The task scan of the status and the list of live patches: one scan serves
// every caller for `maxAge`, and for ten times as long as it took at least,
// so that requests arriving together (or a flood of them) keep a core busy
// scanning for a tenth of the time at most (a scan of 30 000 tasks can take
// most of a second). Callers that arrive during a scan wait for it and take
// its result. Safe to use from any thread.
class TaskScanner {
 public:
  explicit TaskScanner(std::string procDir = kProcDir,
                       base::Duration maxAge = std::chrono::seconds(1));
  std::shared_ptr<const PendingTasks> Scan(int target);

 private:
  std::string procDir_;
  base::Duration maxAge_;
  std::mutex mu_;
  std::shared_ptr<const PendingTasks> last_;
  std::chrono::steady_clock::time_point lastAt_{};
  std::chrono::steady_clock::duration lastTook_{};
};

// False when the series ("major.minor") of `kernelVersion` (a payload's
// Meta.Version) has no transition file; true otherwise, and for a text
// without any ".".
bool IsTransitionSupported(std::string_view kernelVersion);

}  // namespace vexlor::kernel

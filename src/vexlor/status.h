// The machine's status: identity and host facts, the running kernel, the
// state of the installed patch and of the last check with the service, and
// the stored CVE information; assembled by GetStatus and rendered in four
// forms, each as YAML or JSON.
//
//   auto st = vexlor::GetStatus(ctx, sys, state, lastCheckErr);
//   if (!st.ok()) log(st.err());            // st.value() is still usable
//   auto bytes = st->Render("json");         // or RenderQuiet / RenderVerbose / RenderSecrets
//
// Keys (JSON / YAML), in this order; "omit" = left out when empty/false:
//
//   Status
//     ClientVersion   "Client-Version"     / "client-version"
//     MachineId       "Machine-Id"         / "machine-id"          omit
//     MachineToken    "Machine-Token"      / "machine-token"       omit
//     Architecture    "Architecture"       / "architecture"
//     CpuModel        "CPU-Model"          / "cpu-model"
//     LastCheck       "Last-Check"         / "last-check"          time
//     BootTime        "Boot-Time"          / "boot-time"           time
//     Uptime          "Uptime"             / "uptime"              "3725" / 1h2m5s
//     Hostname        "Hostname"           / "hostname"            omit
//     Kernels         "Status"             / "status"              list of KernelStatus
//     Tier            "tier"               / "tier"                omit
//     Mode            "Client-Mode"        / "client-mode"         omit
//     ExcludedCVEs    "Excluded-CVEs"      / "excluded-cves"       omit when absent
//     FixedCVEs       "Fixed-CVEs"         / "fixed-cves"          always
//     BlockingOptions "Blocking-Options"   / "blocking-options"    omit
//     Holds           "Holds"              / "holds"               omit when empty
//     UsingPatchDelay "Using-Patch-Delay"  / "Using-Patch-Delay"   omit
//     UsingCutoffDate "Using-Cutoff-Date"  / "Using-Cutoff-Date"   omit
//   KernelStatus
//     Kernel "Kernel"/"kernel" omit; Running "Running"/"running" omit;
//     Vexlor "Vexlor"/"vexlor"; Supported "Supported"/"supported" omit;
//     SruDate "UpgradeRequiredDate"/"upgradeRequiredDate" omit
//   VexlorStatus
//     CheckState "CheckState"/"checkState"; CheckInfo "CheckInfo"/"checkInfo"
//     omit; PatchState "State"/"patchState"; Version "Version"/"version";
//     Fixes "Fixes" (list of CVE objects, omit) / "fixes" (the CVE list's
//     text form, cve::Slice::MarshalYAML, always written); LastGood
//     "Last-Good"/"lastGood" omit; Transition "Transition"/"transition" omit
//     when absent; Revert "Revert"/"revert" omit when absent
//   HoldStatus (a vexlor::Hold)
//     Revision "Revision"/"revision"; Kernel "Kernel"/"kernel"; Since
//     "Since"/"since" (time); Reason "Reason"/"reason"; Detail
//     "Detail"/"detail"
//   RevertStatus
//     Outcome "Outcome"/"outcome"; Revision "Revision"/"revision"; LastGood
//     "Last-Good"/"last-good" omit; Since "Since"/"since" omit when zero;
//     Waiting "Waiting"/"waiting" omit; Message "Message"/"message";
//     TasksPending "Tasks-Pending"/"tasks-pending" omit when absent; Tasks
//     "Tasks"/"tasks" omit (secrets rendering only)
//   TransitionStatus
//     Since "Since"/"since" omit when zero; TasksPending "Tasks-Pending"/
//     "tasks-pending"; Tasks "Tasks"/"tasks" omit (secrets rendering only)
//   basicStatus (the quiet form)
//     Kernel "Kernel"/"kernel"; FullyPatched "FullyPatched"/"fully-patched";
//     Version "Version"/"version"
//
// Times are RFC 3339 with fractional seconds when present (the zero time is
// 0001-01-01T00:00:00Z). JSON is indented by two blanks, without a final
// line end, with <, > and & escaped; YAML is block style (status_yaml.h)
// and ends with a line end. A status without kernel entries (GetStatus's
// early exits) writes JSON "Status": null and YAML status: [].
//
// Threads: Status is a plain value; the renderings do not change it (they
// work on copies), so one status may be rendered from several threads.
// GetStatus takes no lock of its own; each store read goes through the
// state store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cve/cve.h"
#include "kernel/kernel.h"
#include "system/system.h"
#include "system/uptime.h"
#include "vexlor/flags.h"
#include "vexlor/hold.h"
#include "vexlor/state.h"
#include "vexlor/status_yaml.h"

namespace vexlor::vexlor {

// A transition of the installed patch that has run for longer than
// kernel::kTransitionReportDelay.
struct TransitionStatus {
  base::Time Since;          // the patch's insertion; zero: not known (omitted)
  int64_t TasksPending = 0;  // tasks not switched yet
  // The first of them (kernel::kMaxListedTasks at most); only the secrets
  // rendering shows them, the others show only their number.
  std::vector<kernel::PendingTask> Tasks;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;
};

// A task as the renderings write it: JSON "PID", "TID", "Comm",
// "Kernel-Thread", "Function"; YAML pid, tid, comm, kernel-thread,
// function.
base::Json PendingTaskJSON(const kernel::PendingTask& t);
yamlout::Value PendingTaskYAML(const kernel::PendingTask& t);

// A revert that has not ended (the daemon fills it; see daemon/revert.h).
struct RevertStatus {
  std::string Outcome;
  std::string Revision;
  std::string LastGood;
  base::Time Since;
  std::string Waiting;
  std::string Message;
  std::optional<int64_t> TasksPending;
  std::vector<kernel::PendingTask> Tasks;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;
};

base::Json HoldJSON(const Hold& h);
yamlout::Value HoldYAML(const Hold& h);

struct VexlorStatus {
  vexlor::CheckState CheckState;
  std::string CheckInfo;
  vexlor::PatchState PatchState;
  std::string Version;
  cve::Slice Fixes;
  // The revision of the last good payload kept beside it (lastgood.h).
  std::string LastGood;
  // Present only while the patch's transition has been running for longer
  // than kernel::kTransitionReportDelay.
  std::optional<TransitionStatus> Transition;
  // Present while a revert runs.
  std::optional<RevertStatus> Revert;
  // The conditions PatchState was derived from; never rendered.
  PatchFlags patchFlags;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;
};

struct KernelStatus {
  std::string Kernel;
  bool Running = false;
  VexlorStatus Vexlor;
  std::string Supported;
  std::string SruDate;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;
};

// The quiet rendering's record.
struct BasicStatus {
  std::string Kernel;
  bool FullyPatched = false;
  std::string Version;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;
};

struct Status {
  std::string ClientVersion;
  std::string MachineId;
  std::string MachineToken;
  std::string Architecture;
  std::string CpuModel;
  base::Time LastCheck;
  base::Time BootTime;
  system::Uptime Uptime;
  std::string Hostname;
  std::vector<KernelStatus> Kernels;
  std::string Tier;
  std::string Mode;
  std::optional<cve::ExcludedCVEData> ExcludedCVEs;
  cve::FixedCVEsInfo FixedCVEs;
  std::vector<std::string> BlockingOptions;
  // The revisions held on this machine (hold.h), every kernel's.
  std::vector<Hold> Holds;
  bool UsingPatchDelay = false;
  bool UsingCutoffDate = false;

  // The renderings. `format` is "" or "yaml" (YAML) or "json"; any other
  // word gives no bytes and the error "unsupported format %q".
  //
  // Only RenderSecrets lists the tasks of a pending transition; the other
  // renderings keep their number and leave them out: a host that hides
  // other users' processes from its users keeps them hidden.
  //
  // Render: without the machine token, with every CVE description of the
  // kernels' fixes emptied and every fixed-CVE entry in its compact form
  // (the ID alone).
  base::Result<std::string> Render(std::string_view format) const;
  // Everything but the machine token.
  base::Result<std::string> RenderVerbose(std::string_view format) const;
  // Everything, the machine token included.
  base::Result<std::string> RenderSecrets(std::string_view format) const;
  // The first kernel entry's version text and patch revision, and
  // FullyPatched = its state is "applied" or "nothing-to-apply". Without a
  // kernel entry: empty texts and false (never an error for that).
  base::Result<std::string> RenderQuiet(std::string_view format) const;

  base::Json ToJSON() const;
  yamlout::Value ToYAML() const;

 private:
  // Leaves the number of a transition's tasks, not their names.
  void DropTransitionTasks();
};

// Seams of GetStatus; the defaults are the real host's.
struct StatusOptions {
  // The kernel's live-patch sysfs directory (for the "applied" test).
  std::string livepatchDir = kernel::kLivepatchDir;
  // The operating system's host name; empty: gethostname(2).
  std::function<base::Result<std::string>()> hostname;
  // The scan of the tasks that hold a transition of the installed patch;
  // null: no scan and no Transition entry (the status report to the
  // service has no use for it).
  std::shared_ptr<kernel::TaskScanner> scanner;
  // The wall clock for the age of a transition; empty: base::Now.
  std::function<base::Time()> now;
};

// One live patch the kernel holds, as the patch list shows it.
struct LivePatchStatus {
  std::string Name;
  bool Enabled = false;
  bool Transition = false;
  bool Ours = false;               // the installed payload's module
  base::Time TransitionSince;      // ours, in transition: its insertion; else zero
  std::optional<int64_t> TasksPending;  // in transition only
  std::vector<kernel::PendingTask> Tasks;

  base::Json ToJSON(bool withTasks) const;
  yamlout::Value ToYAML(bool withTasks) const;
};

// The patch list: every live patch in the kernel's live-patch sysfs
// directory, this system's and any other's, sorted by name.
//
//   JSON {"Patches": [{"Name", "Enabled", "Transition", "Ours",
//         "Transition-Since" (omit), "Tasks-Pending" (in transition),
//         "Tasks" (in transition, withTasks only)}],
//         "Held": [HoldStatus...] (omit when none)}
//   YAML patches: [] / - name, enabled, transition, ours,
//        transition-since, tasks-pending, tasks; held: (omit when none)
struct LivePatches {
  std::vector<LivePatchStatus> Patches;
  // The revisions held on this machine, which no refresh inserts.
  std::vector<Hold> Held;
  // `withTasks`: the tasks of a transition by name (private socket); else
  // only their number.
  base::Result<std::string> Render(std::string_view format, bool withTasks) const;
};

// Lists the live patches (StatusOptions::livepatchDir) and, for each in
// transition, the tasks not yet switched towards its "enabled" state
// (StatusOptions::scanner; without one, a scan of /proc of its own). The
// installed payload's patch is marked Ours, with its insertion time as the
// start of its transition; the holds are listed (an unreadable record:
// WARNING "cannot get held patches: %v"). Error: the live-patch directory's
// read error.
base::Result<LivePatches> GetLivePatches(const base::Context& ctx, const VexlorState& state,
                                         const StatusOptions& options = StatusOptions{});

// Assembles the status, in this order:
//  1. MachineId = ClientId(state, sys). Failure: returns the (empty) status
//     and an error with the cause's text.
//  2. MachineToken, BootTime (in UTC), ClientVersion, Architecture, CpuModel.
//  3. Tier; a failure other than a missing file returns the status so far
//     and an error with the cause's text.
//  4. LastCheck; Uptime (0 logs ERROR "Could not get uptime.").
//  5. Hostname, only when the stored directives ask for it (WARNING
//     "cannot get stored server directives: %v" / "cannot get hostname: %v").
//  6. The running kernel's version; unreadable: WARNING "Cannot get current
//     kernel version: %v." and the text " (unsupported)".
//  7. BlockingOptions (WARNING "cannot get applied filters: %v").
//  8. ExcludedCVEs, only when it lists notices (WARNING "cannot get excluded
//     QSNs: %v").
//  9. One KernelStatus: Running, Supported, SruDate (unreadable: WARNING
//     "SRU date retrieval failed: %v." and "warning: could not find SRU
//     date").
// 10. The installed payload: Version = its revision, Fixes = its CVEs, the
//     patch flags over its lock file (WARNING "Cannot get current payload:
//     %v." when it is installed but parsing also reported an error).
// 11. CheckState / CheckInfo (WARNING "Error in vexlor check state: %v.").
// 12. PatchState; 13. FixedCVEs; 14. Holds (WARNING "cannot get held
//     patches: %v") and the last good payload's revision (LastGood).
// With a scanner: when the payload's patch is enabled and its transition
// has been running for longer than kernel::kTransitionReportDelay since
// the stored insertion (or for an unknown time), Transition with the
// tasks not yet switched.
// Returns the complete status together with PatchState()'s error (present
// for "signature-verification-failed", "apply-failed", "applied-with-bug"
// and "unknown").
base::Result<Status> GetStatus(const base::Context& ctx, system::System& sys,
                               const VexlorState& state, const base::Error& lastCheckErr,
                               const StatusOptions& options = StatusOptions{});

// Step 10 of GetStatus for the payload `info` (nothing when it is not
// installed): Version, Fixes and the patch flags over its lock file, and
// with options.scanner the pending Transition, into `out`. Logs only what
// GetPatchFlags logs. The metrics use it too.
void FillPatchStatus(const base::Context& ctx, kernel::SystemKernel& kern,
                     const VexlorState& state, const payload::Info& info,
                     const StatusOptions& options, VexlorStatus& out);

}  // namespace vexlor::vexlor

/*
 * Gathers what the store, the host and the kernel say about live patching into one Status and
 * renders it as YAML or JSON. GetStatus does the gathering, with FillPatchStatus adding what
 * concerns the installed patch; a failure that leaves the rest usable is logged and the gathering
 * goes on. The Render methods decide what a reader gets to see, working on a copy where they
 * remove something, and hand the record to marshal, which calls its ToYAML or ToJSON. These two
 * are written separately for each record and differ in key names and in how some empty fields
 * appear, so a new field has to be added to both.
 */
#include "vexlor/status.h"

#include <limits.h>
#include <unistd.h>

#include "base/format.h"
#include "config/dirs.h"
#include "logging/logging.h"
#include "vexlor/lastgood.h"

namespace vexlor::vexlor {

using base::Error;
using base::Json;
using yamlout::Value;

namespace {

// A zero time is not left out here but written as year 1, so callers that want no key must test
// IsZero first.
std::string TimeText(const base::Time& t) { return t.RFC3339Nano(); }

// The zero time stays the zero time (year 1) in UTC.
base::Time InUTC(const base::Time& t) { return t.IsZero() ? t : t.UTC(); }

base::Result<std::string> OSHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never offered to the call, so the text ends in a zero
  // even if the name was cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return base::OsErr("gethostname", "", errno);
  return std::string(buf);
}

Json TextList(const std::vector<std::string>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

Value TextListYAML(const std::vector<std::string>& list) {
  Value v = Value::Seq();
  // Text marks the item as a string, whatever it looks like. Raw, used below for numbers and
  // times, writes the scalar as it stands.
  for (const auto& s : list) v.Push(Value::Text(s));
  return v;
}

Value ExcludedYAML(const cve::ExcludedCVEData& d) {
  // Built here rather than from the record's own node so that its times
  // are written as timestamps, not as quoted texts.
  Value m = Value::Map();
  // Empty parts get no key at this level or in the entries below, so an empty record becomes an
  // empty map.
  if (d.RefreshTimestamp) m.Add("refresh-timestamp", Value::Raw(TimeText(*d.RefreshTimestamp)));
  if (!d.CVEsByQSN.empty()) {
    Value list = Value::Seq();
    for (const auto& q : d.CVEsByQSN) {
      Value e = Value::Map();
      // The list may be absent or present and empty; both leave the key out.
      if (q.CVEIDs && !q.CVEIDs->empty()) e.Add("CVE-IDs", TextListYAML(*q.CVEIDs));
      if (!q.ID.empty()) e.Add("id", Value::Text(q.ID));
      if (q.Timestamp) e.Add("timestamp", Value::Raw(TimeText(*q.Timestamp)));
      list.Push(std::move(e));
    }
    m.Add("excluded-qsns", std::move(list));
  }
  return m;
}

// The shared encoder of every rendering.
template <typename T>
base::Result<std::string> marshal(const T& value, std::string_view format) {
  // No format given means YAML. Names must match exactly, so "JSON" is an unsupported format and
  // gives an error with an empty text.
  if (format.empty() || format == "yaml") return yamlout::Emit(value.ToYAML());
  if (format == "json") return base::GoJSON(value.ToJSON(), 2, true);
  return base::Result<std::string>(std::string(), base::Errorf("unsupported format %q", format));
}

}  // namespace

// ---- Records --------------------------------------------------------------------

Json PendingTaskJSON(const kernel::PendingTask& t) {
  Json j = Json::object();
  j["PID"] = t.Pid;
  j["TID"] = t.Tid;
  j["Comm"] = t.Comm;
  j["Kernel-Thread"] = t.KernelThread;
  j["Function"] = t.Function;
  return j;
}

Value PendingTaskYAML(const kernel::PendingTask& t) {
  Value m = Value::Map();
  // Raw, so that the id is a YAML number and not a string; the JSON form above has a number too.
  m.Add("pid", Value::Raw(std::to_string(t.Pid)));
  m.Add("tid", Value::Raw(std::to_string(t.Tid)));
  m.Add("comm", Value::Text(t.Comm));
  m.Add("kernel-thread", Value::Bool(t.KernelThread));
  m.Add("function", Value::Text(t.Function));
  return m;
}

namespace {

Json TaskListJSON(const std::vector<kernel::PendingTask>& tasks) {
  Json list = Json::array();
  for (const auto& t : tasks) list.push_back(PendingTaskJSON(t));
  return list;
}

Value TaskListYAML(const std::vector<kernel::PendingTask>& tasks) {
  Value list = Value::Seq();
  for (const auto& t : tasks) list.Push(PendingTaskYAML(t));
  return list;
}

}  // namespace

Json TransitionStatus::ToJSON() const {
  Json j = Json::object();
  if (!Since.IsZero()) j["Since"] = TimeText(Since);
  j["Tasks-Pending"] = TasksPending;
  // The count is written even when the list is not. After DropTransitionTasks a reader therefore
  // still sees how many tasks are pending, without their names.
  if (!Tasks.empty()) j["Tasks"] = TaskListJSON(Tasks);
  return j;
}

Value TransitionStatus::ToYAML() const {
  Value m = Value::Map();
  if (!Since.IsZero()) m.Add("since", Value::Raw(TimeText(Since)));
  m.Add("tasks-pending", Value::Raw(std::to_string(TasksPending)));
  if (!Tasks.empty()) m.Add("tasks", TaskListYAML(Tasks));
  return m;
}

Json LivePatchStatus::ToJSON(bool withTasks) const {
  Json j = Json::object();
  j["Name"] = Name;
  j["Enabled"] = Enabled;
  j["Transition"] = Transition;
  j["Ours"] = Ours;
  if (!TransitionSince.IsZero()) j["Transition-Since"] = TimeText(TransitionSince);
  if (TasksPending) j["Tasks-Pending"] = *TasksPending;
  // Depends on the count being set, not on the list having entries: with a scan that found
  // nothing, "Tasks" is an empty list. A patch that is not in transition has no count and gets
  // neither key.
  if (withTasks && TasksPending) j["Tasks"] = TaskListJSON(Tasks);
  return j;
}

Value LivePatchStatus::ToYAML(bool withTasks) const {
  Value m = Value::Map();
  m.Add("name", Value::Text(Name));
  m.Add("enabled", Value::Bool(Enabled));
  m.Add("transition", Value::Bool(Transition));
  m.Add("ours", Value::Bool(Ours));
  if (!TransitionSince.IsZero()) m.Add("transition-since", Value::Raw(TimeText(TransitionSince)));
  if (TasksPending) m.Add("tasks-pending", Value::Raw(std::to_string(*TasksPending)));
  if (withTasks && TasksPending) m.Add("tasks", TaskListYAML(Tasks));
  return m;
}

namespace {

// The patch list as one record for marshal.
struct LivePatchesView {
  // Only a reference, so a view must not outlive the list it was made from.
  const LivePatches& list;
  bool withTasks;
  Json ToJSON() const {
    Json patches = Json::array();
    for (const auto& p : list.Patches) patches.push_back(p.ToJSON(withTasks));
    Json j = Json::object();
    j["Patches"] = std::move(patches);
    // "Patches" is written even for an empty list, while "Held" appears only when there is
    // something on hold.
    if (!list.Held.empty()) {
      Json held = Json::array();
      for (const auto& h : list.Held) held.push_back(HoldJSON(h));
      j["Held"] = std::move(held);
    }
    return j;
  }
  Value ToYAML() const {
    Value patches = Value::Seq();
    for (const auto& p : list.Patches) patches.Push(p.ToYAML(withTasks));
    Value m = Value::Map();
    m.Add("patches", std::move(patches));
    if (!list.Held.empty()) {
      Value held = Value::Seq();
      for (const auto& h : list.Held) held.Push(HoldYAML(h));
      m.Add("held", std::move(held));
    }
    return m;
  }
};

}  // namespace

base::Result<std::string> LivePatches::Render(std::string_view format, bool withTasks) const {
  // The temporary view lives until marshal has returned its text, which is long enough for the
  // reference inside it.
  return marshal(LivePatchesView{*this, withTasks}, format);
}

Json HoldJSON(const Hold& h) {
  Json j = Json::object();
  j["Revision"] = h.Revision;
  j["Kernel"] = h.Kernel;
  // InUTC leaves a zero time as it is, so an unset time shows as year 1 in UTC.
  j["Since"] = TimeText(InUTC(h.Since));
  j["Reason"] = h.Reason;
  j["Detail"] = h.Detail;
  return j;
}

Value HoldYAML(const Hold& h) {
  Value m = Value::Map();
  m.Add("revision", Value::Text(h.Revision));
  m.Add("kernel", Value::Text(h.Kernel));
  m.Add("since", Value::Raw(TimeText(InUTC(h.Since))));
  m.Add("reason", Value::Text(h.Reason));
  m.Add("detail", Value::Text(h.Detail));
  return m;
}

Json RevertStatus::ToJSON() const {
  Json j = Json::object();
  j["Outcome"] = Outcome;
  j["Revision"] = Revision;
  if (!LastGood.empty()) j["Last-Good"] = LastGood;
  if (!Since.IsZero()) j["Since"] = TimeText(InUTC(Since));
  if (!Waiting.empty()) j["Waiting"] = Waiting;
  j["Message"] = Message;
  // A count of 0 is written if it is set; only an unset count leaves the key out. The task list,
  // by contrast, depends on having entries.
  if (TasksPending) j["Tasks-Pending"] = *TasksPending;
  if (!Tasks.empty()) j["Tasks"] = TaskListJSON(Tasks);
  return j;
}

Value RevertStatus::ToYAML() const {
  Value m = Value::Map();
  m.Add("outcome", Value::Text(Outcome));
  m.Add("revision", Value::Text(Revision));
  if (!LastGood.empty()) m.Add("last-good", Value::Text(LastGood));
  if (!Since.IsZero()) m.Add("since", Value::Raw(TimeText(InUTC(Since))));
  if (!Waiting.empty()) m.Add("waiting", Value::Text(Waiting));
  m.Add("message", Value::Text(Message));
  if (TasksPending) m.Add("tasks-pending", Value::Raw(std::to_string(*TasksPending)));
  if (!Tasks.empty()) m.Add("tasks", TaskListYAML(Tasks));
  return m;
}

Json VexlorStatus::ToJSON() const {
  Json j = Json::object();
  j["CheckState"] = CheckState;
  if (!CheckInfo.empty()) j["CheckInfo"] = CheckInfo;
  // The same field is "patchState" in the YAML form. The names are not derived from each other, so
  // a change to one does not carry over.
  j["State"] = PatchState;
  j["Version"] = Version;
  if (!Fixes.empty()) j["Fixes"] = Fixes.ToJSON();
  if (!LastGood.empty()) j["Last-Good"] = LastGood;
  if (Transition) j["Transition"] = Transition->ToJSON();
  if (Revert) j["Revert"] = Revert->ToJSON();
  return j;
}

Value VexlorStatus::ToYAML() const {
  Value m = Value::Map();
  m.Add("checkState", Value::Text(CheckState));
  if (!CheckInfo.empty()) m.Add("checkInfo", Value::Text(CheckInfo));
  m.Add("patchState", Value::Text(PatchState));
  m.Add("version", Value::Text(Version));
  // Written even when there are no fixes, as one text made by MarshalYAML; the JSON form leaves
  // the key out then and otherwise holds a structure.
  m.Add("fixes", Value::Text(Fixes.MarshalYAML()));
  if (!LastGood.empty()) m.Add("lastGood", Value::Text(LastGood));
  if (Transition) m.Add("transition", Transition->ToYAML());
  if (Revert) m.Add("revert", Revert->ToYAML());
  return m;
}

Json KernelStatus::ToJSON() const {
  Json j = Json::object();
  if (!Kernel.empty()) j["Kernel"] = Kernel;
  // Written only when true: a reader has to take a missing key as false.
  if (Running) j["Running"] = true;
  j["Vexlor"] = Vexlor.ToJSON();
  if (!Supported.empty()) j["Supported"] = Supported;
  if (!SruDate.empty()) j["UpgradeRequiredDate"] = SruDate;
  return j;
}

Value KernelStatus::ToYAML() const {
  Value m = Value::Map();
  if (!Kernel.empty()) m.Add("kernel", Value::Text(Kernel));
  if (Running) m.Add("running", Value::Bool(true));
  m.Add("vexlor", Vexlor.ToYAML());
  if (!Supported.empty()) m.Add("supported", Value::Text(Supported));
  if (!SruDate.empty()) m.Add("upgradeRequiredDate", Value::Text(SruDate));
  return m;
}

Json BasicStatus::ToJSON() const {
  Json j = Json::object();
  // All three keys are written even with nothing in them, which is what RenderQuiet shows for a
  // status without kernels.
  j["Kernel"] = Kernel;
  j["FullyPatched"] = FullyPatched;
  j["Version"] = Version;
  return j;
}

Value BasicStatus::ToYAML() const {
  Value m = Value::Map();
  m.Add("kernel", Value::Text(Kernel));
  m.Add("fully-patched", Value::Bool(FullyPatched));
  m.Add("version", Value::Text(Version));
  return m;
}

Json Status::ToJSON() const {
  Json j = Json::object();
  j["Client-Version"] = ClientVersion;
  if (!MachineId.empty()) j["Machine-Id"] = MachineId;
  // An empty token leaves no trace in the output. Render and RenderVerbose rely on this: they
  // clear the field and the key disappears.
  if (!MachineToken.empty()) j["Machine-Token"] = MachineToken;
  j["Architecture"] = Architecture;
  j["CPU-Model"] = CpuModel;
  j["Last-Check"] = TimeText(LastCheck);
  j["Boot-Time"] = TimeText(BootTime);
  j["Uptime"] = Uptime.ToJSON();
  if (!Hostname.empty()) j["Hostname"] = Hostname;
  if (Kernels.empty()) {
    // No kernels is null in JSON, where the YAML form has an empty list.
    j["Status"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& k : Kernels) list.push_back(k.ToJSON());
    j["Status"] = std::move(list);
  }
  if (!Tier.empty()) j["tier"] = Tier;
  if (!Mode.empty()) j["Client-Mode"] = Mode;
  if (ExcludedCVEs) j["Excluded-CVEs"] = ExcludedCVEs->ToJSON();
  j["Fixed-CVEs"] = FixedCVEs.ToJSON();
  if (!BlockingOptions.empty()) j["Blocking-Options"] = TextList(BlockingOptions);
  if (!Holds.empty()) {
    Json list = Json::array();
    for (const auto& h : Holds) list.push_back(HoldJSON(h));
    j["Holds"] = std::move(list);
  }
  if (UsingPatchDelay) j["Using-Patch-Delay"] = true;
  if (UsingCutoffDate) j["Using-Cutoff-Date"] = true;
  return j;
}

Value Status::ToYAML() const {
  Value m = Value::Map();
  m.Add("client-version", Value::Text(ClientVersion));
  if (!MachineId.empty()) m.Add("machine-id", Value::Text(MachineId));
  if (!MachineToken.empty()) m.Add("machine-token", Value::Text(MachineToken));
  m.Add("architecture", Value::Text(Architecture));
  m.Add("cpu-model", Value::Text(CpuModel));
  m.Add("last-check", Value::Raw(TimeText(LastCheck)));
  m.Add("boot-time", Value::Raw(TimeText(BootTime)));
  // A text here, while the JSON form uses the structure from Uptime.ToJSON.
  m.Add("uptime", Value::Text(Uptime.String()));
  if (!Hostname.empty()) m.Add("hostname", Value::Text(Hostname));
  Value kernels = Value::Seq();
  for (const auto& k : Kernels) kernels.Push(k.ToYAML());
  m.Add("status", std::move(kernels));
  if (!Tier.empty()) m.Add("tier", Value::Text(Tier));
  if (!Mode.empty()) m.Add("client-mode", Value::Text(Mode));
  if (ExcludedCVEs) m.Add("excluded-cves", ExcludedYAML(*ExcludedCVEs));
  // The record builds a YAML node of its own, which is wrapped as it is. The excluded CVEs are
  // built by hand above so that their times are not quoted.
  m.Add("fixed-cves", Value::FromNode(FixedCVEs.ToYAML()));
  if (!BlockingOptions.empty()) m.Add("blocking-options", TextListYAML(BlockingOptions));
  if (!Holds.empty()) {
    Value list = Value::Seq();
    for (const auto& h : Holds) list.Push(HoldYAML(h));
    m.Add("holds", std::move(list));
  }
  // These two keys keep the capitals of the JSON form, unlike the other keys of this map.
  if (UsingPatchDelay) m.Add("Using-Patch-Delay", Value::Bool(true));
  if (UsingCutoffDate) m.Add("Using-Cutoff-Date", Value::Bool(true));
  return m;
}

// ---- Renderings ------------------------------------------------------------------

base::Result<std::string> Status::Render(std::string_view format) const {
  // The CVE records of a Slice are shared between copies: clone them so
  // that the caller's status keeps its descriptions.
  Status s = *this;
  s.MachineToken.clear();
  for (auto& k : s.Kernels) {
    // Has to come before the loop below. Clearing descriptions without it would change records
    // that the caller's status still points to.
    k.Vexlor.Fixes = k.Vexlor.Fixes.Clone();
    for (auto& c : k.Vexlor.Fixes) {
      // Entries are pointers and may be null, so each is tested before use.
      if (c) c->Description.clear();
    }
  }
  // Marks the CVE records as compact for this output only. StoreFixedCVEsInfo takes the mark off
  // again, so it does not reach the stored file.
  s.FixedCVEs.SetCompact(true);
  s.DropTransitionTasks();
  return marshal(s, format);
}

// Empties the task lists of pending transitions and reverts but leaves their counts, so the output
// says how many tasks are waiting and not which.
void Status::DropTransitionTasks() {
  for (auto& k : Kernels) {
    if (k.Vexlor.Transition) k.Vexlor.Transition->Tasks.clear();
    if (k.Vexlor.Revert) k.Vexlor.Revert->Tasks.clear();
  }
}

// Keeps the descriptions and the full CVE records that Render cuts down, but still removes the
// token and the task lists. The fixes need no clone because nothing in them is changed.
base::Result<std::string> Status::RenderVerbose(std::string_view format) const {
  Status s = *this;
  s.MachineToken.clear();
  s.DropTransitionTasks();
  return marshal(s, format);
}

base::Result<std::string> Status::RenderSecrets(std::string_view format) const {
  // Renders the record as it is, without a copy. Among the renderings here this is the one that
  // shows the machine token and the task lists, so its output should go only where those may be
  // seen.
  return marshal(*this, format);
}

base::Result<std::string> Status::RenderQuiet(std::string_view format) const {
  BasicStatus b;
  // Looks at the first kernel only, which is the running one when GetStatus made the record. With
  // no kernels the defaults of BasicStatus are rendered.
  if (!Kernels.empty()) {
    const KernelStatus& k = Kernels.front();
    b.Kernel = k.Kernel;
    b.Version = k.Vexlor.Version;
    // Having nothing to apply counts as fully patched, just like an applied patch. Any other
    // state, an unfinished transition included, does not.
    b.FullyPatched = k.Vexlor.PatchState == kPatchStateApplied ||
                     k.Vexlor.PatchState == kPatchStateNothingToApply;
  }
  return marshal(b, format);
}

// ---- Assembly --------------------------------------------------------------------

namespace {

base::Time NowOf(const StatusOptions& options) { return options.now ? options.now() : base::Now(); }

// The target is the patch state the tasks are moving to: 1 while a patch is being put on, 0 while
// it is being taken off. Without a scanner in the options, each call looks through the tasks anew.
std::shared_ptr<const kernel::PendingTasks> ScanOf(const StatusOptions& options, int target) {
  if (options.scanner) return options.scanner->Scan(target);
  return std::make_shared<const kernel::PendingTasks>(kernel::ScanPendingTasks(target));
}

// The installed patch's transition, when it has run for long enough to be
// worth showing.
std::optional<TransitionStatus> PendingTransition(const VexlorState& state,
                                                  const std::string& moduleName,
                                                  const StatusOptions& options) {
  auto patch = kernel::ReadLivePatch(kernel::PatchSysfsName(moduleName), options.livepatchDir);
  // A patch that is in transition but not enabled is on its way out, so it is not reported as one
  // being applied. An unreadable patch directory gives nothing either.
  if (!patch.ok() || !patch->Transition || !patch->Enabled) return std::nullopt;
  TransitionStatus t;
  auto since = state.PatchInsertionTimestamp();
  if (since.ok()) {
    // Exactly at the delay is still too early. A start time in the future gives a negative
    // difference and is also held back. If the time cannot be read at all, this test is skipped
    // and the transition is shown without a start.
    if (NowOf(options).Sub(since.value()) <= kernel::kTransitionReportDelay) return std::nullopt;
    t.Since = InUTC(since.value());
  }
  // Done last, so that tasks are scanned only for a transition that will be shown. The target is 1
  // because disabled patches were turned away above.
  auto scan = ScanOf(options, 1);
  t.TasksPending = static_cast<int64_t>(scan->Pending);
  t.Tasks = scan->Tasks;
  return t;
}

}  // namespace

base::Result<LivePatches> GetLivePatches(const base::Context& ctx, const VexlorState& state,
                                         const StatusOptions& options) {
  LivePatches out;
  auto list = kernel::ListLivePatches(options.livepatchDir);
  if (!list.ok()) return base::Result<LivePatches>(out, list.err());

  std::string ours;
  auto info = state.Payload().Parse(ctx);
  // The value is used even if Parse reported an error: what counts is whether a payload was found.
  // Otherwise `ours` stays empty and no patch is marked as ours.
  if (info.value().Installed) ours = kernel::PatchSysfsName(info->Module.Name);

  for (const kernel::LivePatch& p : list.value()) {
    LivePatchStatus s;
    s.Name = p.Name;
    s.Enabled = p.Enabled;
    s.Transition = p.Transition;
    s.Ours = !ours.empty() && p.Name == ours;
    if (p.Transition) {
      // The stored insertion time belongs to our own patch, so a transition of somebody else's
      // patch is listed without a start time.
      if (s.Ours) {
        auto since = state.PatchInsertionTimestamp();
        if (since.ok()) s.TransitionSince = InUTC(since.value());
      }
      // A disabled patch in transition is being removed, so its tasks are pending until they reach
      // state 0, not 1.
      auto scan = ScanOf(options, p.Enabled ? 1 : 0);
      s.TasksPending = static_cast<int64_t>(scan->Pending);
      s.Tasks = scan->Tasks;
    }
    out.Patches.push_back(std::move(s));
  }
  if (auto holds = LoadHolds(state.files()); holds.ok()) {
    out.Held = std::move(holds.value());
  } else {
    // Not knowing the holds does not spoil the list of patches, so the result is still a success,
    // without held entries.
    logging::Warning(ctx, "cannot get held patches: %v", holds.err());
  }
  return out;
}

void FillPatchStatus(const base::Context& ctx, kernel::SystemKernel& kern,
                     const VexlorState& state, const payload::Info& info,
                     const StatusOptions& options, VexlorStatus& out) {
  // Leaves `out` as it came, with its default flags, so GetStatus can go on to work out a patch
  // state without a payload.
  if (!info.Installed) return;
  out.Version = info.Meta.Revision;
  out.Fixes = info.Fixes;
  out.patchFlags =
      GetPatchFlags(ctx, kern, state.LockFile(info.LockfileName()), info, options.livepatchDir);
  // The transition is looked up only if the caller supplied a scanner; without one the status has
  // no transition part. It makes sense only between insertion and application, hence both flags.
  if (options.scanner && out.patchFlags.IsSet({PatchFlagInserted}) &&
      !out.patchFlags.IsSet({PatchFlagApplied})) {
    out.Transition = PendingTransition(state, info.Module.Name, options);
  }
}

// Fills the status in one pass. Two failures end it early: no client id, and client information
// that exists but cannot be read. Both return what has been gathered so far with an error that has
// only the message. Later problems are logged, except an error from the patch state, which is
// returned beside the complete status.
base::Result<Status> GetStatus(const base::Context& ctx, system::System& sys,
                               const VexlorState& state, const Error& lastCheckErr,
                               const StatusOptions& options) {
  Status status;
  // One look for changes to the store's files serves every read below.
  VexlorState::ReadScope scope(state);

  auto id = ClientId(state, sys);
  if (!id.ok()) return base::Result<Status>(status, Error::New(id.err().Message()));
  status.MachineId = id.value();

  status.MachineToken = state.MachineToken();
  status.BootTime = InUTC(sys.BootTime());
  status.ClientVersion = std::string(config::Version);
  const system::CPU cpu = sys.CPUInfo();
  status.Architecture = cpu.architecture;
  status.CpuModel = cpu.model;

  auto tier = state.Tier();
  if (!tier.ok()) {
    // A host without stored client information is normal: the tier stays empty and the output has
    // no key for it.
    if (!base::IsNotExist(tier.err())) {
      return base::Result<Status>(status, Error::New(tier.err().Message()));
    }
  } else {
    status.Tier = tier->Tier;
  }

  status.LastCheck = state.LastCheck();
  status.Uptime = sys.Uptime();
  if (status.Uptime.Seconds() == 0) logging::Err(ctx, "Could not get uptime.");

  auto directives = state.Directives();
  if (!directives.ok()) {
    logging::Warning(ctx, "cannot get stored server directives: %v", directives.err());
  } else if (directives.value()) {
    auto host = options.hostname ? options.hostname() : OSHostname();
    if (!host.ok()) {
      logging::Warning(ctx, "cannot get hostname: %v", host.err());
    } else {
      status.Hostname = host.value();
    }
  }

  std::shared_ptr<kernel::SystemKernel> kern = sys.Kernel();
  auto version = kern->Version();
  std::string kernelVersion = version.value();
  if (!version.ok()) {
    logging::Warning(ctx, "Cannot get current kernel version: %v.", version.err());
    // The suffix goes on whatever text came with the error, so the kernel name is not empty and
    // its key is still written.
    kernelVersion += " (unsupported)";
  }

  auto blocking = state.BlockingOptions();
  if (!blocking.ok() && !base::IsNotExist(blocking.err())) {
    logging::Warning(ctx, "cannot get applied filters: %v", blocking.err());
  }
  // The value may be read after a failure, when it is an empty list, so a logged error simply
  // leaves the options out.
  if (!blocking.value().empty()) status.BlockingOptions = blocking.value();

  auto excluded = state.ExcludedCVEData();
  if (!excluded.ok() && !base::IsNotExist(excluded.err())) {
    logging::Warning(ctx, "cannot get excluded QSNs: %v", excluded.err());
  }
  // Set only when there are entries. A record with just a refresh time is left out of the status
  // altogether.
  if (!excluded.value().CVEsByQSN.empty()) status.ExcludedCVEs = excluded.value();

  KernelStatus ks;
  ks.Kernel = kernelVersion;
  ks.Running = true;
  ks.Supported = state.KernelSupportStatus();
  auto sru = state.KernelSruDate();
  if (!sru.ok()) {
    logging::Warning(ctx, "SRU date retrieval failed: %v.", sru.err());
    // The warning takes the place of the date, so it shows up under the upgrade date key. A date
    // that was never stored is empty instead and has no key.
    ks.SruDate = "warning: could not find SRU date";
  } else {
    ks.SruDate = sru.value();
  }

  auto info = state.Payload().Parse(ctx);
  // A parse error with nothing installed is passed over in silence, since then there is no payload
  // to report on.
  if (info.value().Installed && !info.ok()) {
    logging::Warning(ctx, "Cannot get current payload: %v.", info.err());
  }
  // Must run before the check state and the patch state below: it fills in the record and the
  // flags they work from.
  FillPatchStatus(ctx, *kern, state, info.value(), options, ks.Vexlor);

  if (Error e = DetermineCheckState(ks.Vexlor, status.LastCheck, lastCheckErr)) {
    logging::Warning(ctx, "Error in vexlor check state: %v.", e);
  }

  auto patchState = ks.Vexlor.patchFlags.PatchState();
  ks.Vexlor.PatchState = patchState.value();
  // Two conditions, because the lookup can succeed and still find no payload, in which case the
  // pointer is null and the revision stays empty.
  if (auto lastGood = InstalledPayload(ctx, state.files().LastGoodPayloadDirPath());
      lastGood.ok() && lastGood.value()) {
    ks.Vexlor.LastGood = lastGood.value()->Meta.Revision;
  }
  // `ks` is moved from here on, so changes to the kernel's entry have to be made above this line.
  status.Kernels.push_back(std::move(ks));

  status.FixedCVEs = state.FixedCVEsInfo();
  if (auto holds = LoadHolds(state.files()); holds.ok()) {
    status.Holds = std::move(holds.value());
  } else {
    logging::Warning(ctx, "cannot get held patches: %v", holds.err());
  }
  // A patch state error does not throw away the status: the caller gets the whole record and the
  // error, and can render the one while reporting the other.
  return base::Result<Status>(std::move(status), patchState.err());
}

}  // namespace vexlor::vexlor

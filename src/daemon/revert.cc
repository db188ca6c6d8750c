// The insertion of a payload, the revert of the applied patch, and the
// steps that keep a held revision out.
#include "daemon/revert.h"

#include <cerrno>
#include <shared_mutex>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/events.h"
#include "monitoring/pings.h"
#include "vexlor/boot.h"
#include "vexlor/errors.h"
#include "vexlor/signature.h"

namespace vexlor::daemon {

using base::Error;
using base::SameMessage;

namespace {

// Gives the name under which the patch appears in the live patch directory. The same form goes to
// DeleteModule, while IsModuleInserted gets the plain module name, so the two must not be swapped.
std::string SysfsName(const payload::Info& info) {
  return kernel::PatchSysfsName(info.Module.Name);
}

// Why an installed last good payload goes (DecidePatch's RemoveLastGood).
std::string WhyNotUsable(const vexlor::PatchFacts& f) {
  // The first test that matches gives the reason, and a kernel mismatch outranks the rest: a last
  // good payload that is both held and built for another kernel is logged with its kernel. The
  // last line tests nothing; it is what remains when the other reasons do not apply.
  const vexlor::PayloadFacts& l = f.LastGood;
  if (l.Kernel != f.RunningKernel) return base::Format("it is for kernel %s", l.Kernel);
  if (l.Held) return "it is held";
  if (l.LockRefuses) return "its lock file refuses it";
  return "it is the installed payload's revision";
}

}  // namespace

// ---- the insertion ---------------------------------------------------------------

Insertion InsertPatch(const base::Context& ctx, const PatchEnv& env, const payload::Info& info,
                      monitoring::InitMitigationFunc onConfirmed) {
  // Failures come back in two places. setupErr means that nothing was handed to the kernel,
  // because the client id, the kernel version or the service client was lacking; applied.Err is
  // the result of the insertion itself. Callers look at setupErr first.
  Insertion out;
  std::shared_ptr<kernel::SystemKernel> kern = env.sys->Kernel();
  auto clientId = vexlor::ClientId(env.state, *env.sys);
  if (!clientId.ok()) {
    out.setupErr = clientId.err();
    return out;
  }
  auto kernelVersion = kern->Version();
  if (!kernelVersion.ok()) {
    out.setupErr = kernelVersion.err();
    return out;
  }
  // The pings and the monitor outlive the caller, and with it the caller's
  // service client: they get a client of their own.
  auto pingClient = env.newPingClient ? env.newPingClient()
                                      : base::Result<std::shared_ptr<apiclient::APIClient>>(
                                            Error::New("no service client constructor"));
  if (!pingClient.ok()) {
    logging::Warning(ctx, "Failed to acquire api client: %v.", pingClient.err());
    out.setupErr = SameMessage(pingClient.err());
    return out;
  }

  // One record serves the ping before, the ping after and the monitor, so all of them report the
  // same client, kernel and revision. It takes the revision from `info`, which may be the last
  // good payload and not the installed one.
  apiclient::ClientPingPatchStatus record;
  record.Architecture = env.sys->CPUInfo().architecture;
  record.Id = clientId.value();
  record.Kernel = kernelVersion.value();
  record.ClientVersion = std::string(config::Version);
  record.PatchVersion = info.Meta.Revision;

  std::shared_ptr<monitoring::PingSender> pings =
      monitoring::NewPingManager(pingClient.value(), monitoring::UptimerOf(env.sys), env.state);
  auto poller = std::make_shared<monitoring::DefaultTransitionPoller>(
      monitoring::kTransitionPingInterval, env.livepatchDir);
  const monitoring::NewMonitorFunc& make =
      env.newMonitor ? env.newMonitor
                     : monitoring::NewMonitorFunc(monitoring::NewPatchApplicationMonitor);
  // What the boot step compares before it inserts this module again.
  auto moduleSum = vexlor::ModuleSHA256(env.state.PayloadDir(), info.Module.Filename);
  // The caller's callback runs before the environment's own one, and either may be empty. Both are
  // captured by value, since confirmation can come long after this function has returned.
  monitoring::InitMitigationFunc next = env.initMitigation;
  if (onConfirmed) {
    next = [onConfirmed, init = env.initMitigation](const base::Context& c) {
      onConfirmed(c);
      if (init) init(c);
    };
  }
  // A module checksum that cannot be computed does not stop the insertion; only the record written
  // on confirmation is affected.
  monitoring::ConfigFunc withConfigs = monitoring::WithConfigs(
      env.state, env.securityLogger, info, record,
      AfterConfirmation(kern, info.Module.Name,
                        RecordingConfirmation(env.state, kern, info,
                                              moduleSum.ok() ? moduleSum.value() : "", next)));
  // The monitor outlives the caller and may outlive the daemon: it tells
  // the process's exporter, not the daemon, of its changes.
  std::shared_ptr<monitoring::PatchApplicationMonitor> monitor =
      make(pings, kern, poller, monitoring::UptimerOf(env.sys),
           [withConfigs, changed = env.changed, timing = env.timing](monitoring::MonitorConfig& c) {
             // The shared configuration is applied first, so that `changed` and a timing set in
             // the environment win over whatever it put there.
             withConfigs(c);
             c.changed = changed;
             if (timing) c.timing = *timing;
           });

  // The pings around the insertion are bounded by kPingSendTimeout. The security logger is passed
  // as a bare pointer, so `env` has to keep it alive for the whole call.
  vexlor::ApplyCurrentPayloadParams params{
      .VexlorState = env.state,
      .PayloadInfo = info,
      .CurrentKernel = kern,
      .VerifyModuleFunc =
          env.verifyModule ? env.verifyModule : vexlor::verifyModule(vexlor::CheckSignature),
      .DeferFunc = monitor->PostInsertFunc(),
      .PreApplyFunc =
          monitoring::PingSenderFunc(pings, monitoring::kPingBefore, vexlor::kPatchStateApplying,
                                     record, monitoring::kPingSendTimeout),
      .PostApplyFunc =
          monitoring::PingSenderFunc(pings, monitoring::kPingAfter, vexlor::kPatchStateApplying,
                                     record, monitoring::kPingSendTimeout),
      .SecurityLogger = env.securityLogger.get(),
      .LivepatchDir = env.livepatchDir,
  };
  // The state goes to the monitor through DeferFunc.
  out.applied = vexlor::ApplyCurrentPayload(ctx, params);
  return out;
}

// ---- the quick steps ----------------------------------------------------------------

StepsDone CarryOutQuickSteps(const base::Context& ctx, const PatchEnv& env,
                             const vexlor::GatheredFacts& g, const vexlor::PatchDecision& d,
                             const std::string& holdDetail,
                             monitoring::InitMitigationFunc onConfirmed) {
  // The order of the steps matters: the payload is held before another takes its place, and the
  // last good patch's old module is unloaded before it is inserted again. A failed hold, promotion
  // or unload returns at once, and the steps after it do not run. Reverter::run calls this with
  // the refresh lock held.
  StepsDone done;
  const osutil::Files& files = env.state.files();
  logging::SecurityLogger* sec = env.securityLogger.get();
  const std::string lastGoodDir = files.LastGoodPayloadDirPath();

  // A last good payload that cannot be removed is only logged; the remaining steps do not depend
  // on its removal.
  if (d.RemoveLastGood && g.lastGood) {
    if (Error err = vexlor::RemoveLastGood(lastGoodDir)) {
      logging::Warning(ctx, "Cannot remove the last good patch: %v.", err);
    } else {
      logging::Info(ctx, "Removed the last good patch %s: %s.", g.lastGood->Meta.Revision,
                    WhyNotUsable(g.facts));
    }
  }

  if (d.HoldPayload && g.payload) {
    const payload::Info& p = *g.payload;
    // The archive checksum is read from the state's current payload, so the hold has to be built
    // before the promotion further down puts another payload there.
    vexlor::Hold hold;
    hold.Revision = p.Meta.Revision;
    hold.Kernel = p.Meta.Version;
    hold.Module = p.Module.Name;
    hold.ArchiveSHA256 = env.state.Payload().ArchiveSHA256();
    hold.Since = base::Now();
    hold.Reason = d.HoldReason;
    hold.Detail = holdDetail;
    auto stored = vexlor::AddHold(files, hold);
    // Without a stored hold the revision could be installed again, so the revert goes no further
    // when storing fails.
    if (!stored.ok()) {
      done.err = base::Errorf("cannot hold patch %s: %v", p.Meta.Revision, stored.err());
      return done;
    }
    logging::Warning(ctx, "Holding patch %s: %s.", p.Meta.Revision, stored->Detail);
    logging::LogEvent(sec, "Daemon_patch_held", {p.Meta.Revision, p.Meta.Version, stored->Detail});
    // The boot step must not bring it back.
    if (auto rec = vexlor::LoadConfirmedPatch(files); rec.ok() && rec.value() &&
                                                      rec.value()->Revision == p.Meta.Revision &&
                                                      rec.value()->Module == p.Module.Name) {
      // The record goes only when both revision and module match the held payload; a record of
      // another patch stays. Failing to remove it is logged but does not undo the hold.
      if (Error err = vexlor::RemoveConfirmedPatch(files)) {
        logging::Warning(ctx, "Cannot remove the record of the confirmed patch: %v.", err);
      }
    }
  }

  // This block only reports the fallback. The work itself is done by the promotion and insertion
  // steps, which have flags of their own in the decision.
  if (d.Word == "fallback" && g.payload && g.lastGood) {
    logging::Warning(ctx, "The lock file refused patch %s; the last good patch %s goes in instead.",
                     g.payload->Meta.Revision, g.lastGood->Meta.Revision);
    logging::LogEvent(
        sec, "lockfile_fallback_last_good",
        {g.payload->Meta.Revision, g.lastGood->Meta.Revision, g.payload->Meta.Revision});
  }

  if (d.PromoteLastGood && g.lastGood) {
    // Two errors are kept apart: the returned one means that the promotion failed and ends the
    // steps, while `cleanup` tells of leftovers after a promotion that stands, and is only logged.
    Error cleanup;
    if (Error err = vexlor::PromoteLastGood(files.PayloadDirPath(), lastGoodDir, &cleanup)) {
      done.err = err;
      return done;
    }
    if (cleanup) {
      logging::Warning(ctx, "Cleaning up after the promotion of the last good patch: %v.", cleanup);
    }
    logging::Info(ctx, "The last good patch %s is the installed payload again.",
                  g.lastGood->Meta.Revision);
  }

  if (d.UnloadLastGood && g.lastGood) {
    // A disabled live patch cannot be enabled again: its module goes first.
    const std::string name = SysfsName(*g.lastGood);
    // ENOENT counts as success, since a module that is not loaded is what this step wants.
    if (Error err = env.sys->Kernel()->DeleteModule(name); err && base::ErrnoOf(err) != ENOENT) {
      done.err = base::Errorf("cannot unload the replaced module of the last good patch: %v", err);
      return done;
    }
    logging::Info(ctx, "Unloaded live patch module %s.", name);
  }

  if (d.InsertLastGood && g.lastGood) {
    logging::Notice(ctx, "Inserting the last good patch %s in place of patch %s.",
                    g.lastGood->Meta.Revision, g.payload ? g.payload->Meta.Revision : "");
    // The insertion is stored even when it fails. Reverter::run relies on that to tell an
    // insertion it may try again from an earlier step that failed.
    done.insertion = InsertPatch(ctx, env, *g.lastGood, std::move(onConfirmed));
    done.err = done.insertion->setupErr ? done.insertion->setupErr : done.insertion->applied.Err;
  }
  // Reached after a failed insertion too, because the steps before it may already have changed the
  // holds or the installed payload.
  if (env.changed) env.changed(ctx);
  return done;
}

// ---- the reverter ---------------------------------------------------------------------

Reverter::Reverter(PatchEnv env) : env_(std::move(env)) {}

// The background thread uses this object through `this`, so it must have ended before the members
// go.
Reverter::~Reverter() { Stop(); }

// Cancels the task, waits for its end and refuses later starts for good. The thread is moved out
// under the mutex but joined without it: the task takes the same mutex to record its end, and
// joining under it would deadlock.
void Reverter::Stop() {
  std::jthread task;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    if (cancel_) cancel_();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

// Joins the task without cancelling it, and leaves the reverter usable. As in Stop, the join
// happens outside the mutex.
void Reverter::Wait() {
  std::jthread task;
  {
    std::lock_guard<std::mutex> l(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

// Returns a copy, so the caller can read it while the task goes on. It is empty until a revert was
// requested or a resumption found one to take up.
std::optional<RevertProgress> Reverter::Progress() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!progress_) return std::nullopt;
  return *progress_;
}

// `fn` runs with the mutex held, so it must not call Progress or update itself. Without a progress
// object the change is dropped.
void Reverter::update(const std::function<void(RevertProgress&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (progress_) fn(*progress_);
}

// Starts the background task unless one runs or the reverter was stopped; the result tells whether
// this call started it. `revert` is true for a request, and false for a resumption, which first
// has to find out whether there is anything to go on with.
bool Reverter::start(const base::Context& ctx, bool revert) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_ || running_) return false;
  // Joining under the mutex cannot deadlock here: the old task cleared running_ in its last locked
  // section and needs the mutex no more.
  if (task_.joinable()) task_.join();  // ended by itself: running_ is false
  // The revert is not the request's: it goes on when the client hangs up,
  // and ends when the reverter stops.
  auto child = base::WithCancel(base::WithoutCancel(ctx));
  cancel_ = child.second;
  running_ = true;
  if (revert) {
    // Each revert gets a new object, so comparing pointers tells whether it is still the same
    // revert. A resumption leaves the old progress in place until it knows that it has work.
    progress_ = std::make_shared<RevertProgress>();
    progress_->Since = base::Now();
    progress_->Message = "The revert is starting.";
  }
  settled_ = std::make_shared<base::Event>();
  task_ = std::jthread([this, tctx = child.first, tcancel = child.second, revert] {
    run(tctx, revert);
    {
      // The final progress, running_ and the event change in one locked section, so a waiter woken
      // by the event finds the result complete and can start the next task.
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      // `run` returns without an outcome when cancellation cuts one of its waits short. The
      // outcome is filled in here, so that no progress stays open after its task has ended.
      if (progress_ && !progress_->Done()) {
        progress_->Outcome = "failed";
        progress_->Waiting.clear();
        progress_->Message =
            "The daemon stopped before the revert ended; the next refresh goes on.";
        progress_->Err = Error::New("the daemon is stopping");
      }
      settled_->Set();
    }
    tcancel();
  });
  return true;
}

// Waits at most `wait` for the revert and returns its progress as it then stands, which may be
// unfinished. The second try is for a call that met a resumption: once that has ended, start
// succeeds.
RevertProgress Reverter::Revert(const base::Context& ctx, base::Duration wait) {
  const base::Time deadline = base::Now().Add(wait);
  // A resumption that runs ends before this revert starts; a revert that
  // runs is the one waited for.
  for (int tries = 0; tries < 2; ++tries) {
    const bool started = start(ctx, true);
    std::shared_ptr<base::Event> settled;
    std::shared_ptr<RevertProgress> progress;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked before the event is used: a reverter stopped before its first task has no event at
      // all.
      if (stopped_) break;
      settled = settled_;
      progress = progress_;
    }
    // Both tries share one deadline. With a wait of 10 seconds, a resumption that takes 4 leaves 6
    // for the revert; a deadline passed by 2 seconds gives 0 and not -2.
    base::Duration left = deadline.Sub(base::Now());
    if (left < base::Duration(0)) left = base::Duration(0);
    base::WaitAny(ctx, {settled->Fd()}, left);
    std::lock_guard<std::mutex> l(mu_);
    // A progress counts when this call started the revert, or when the object seen before the wait
    // is still the current one. Otherwise another task has replaced it and the loop goes round
    // again.
    if ((started || (progress && progress == progress_)) && progress_) return *progress_;
  }
  RevertProgress p;
  p.Outcome = "failed";
  p.Message = "The daemon is stopping, or busy taking up an earlier revert.";
  p.Err = Error::New("the revert could not start");
  return p;
}

// The result of start is dropped on purpose: when a task already runs, there is nothing to add.
void Reverter::Resume(const base::Context& ctx) { start(ctx, false); }

namespace {

// How the background task waits, logs and reports.
class Steps {
 public:
  // Context and environment are kept as references, so an object of this class must not outlive
  // the run that made it.
  Steps(const base::Context& ctx, const PatchEnv& env,
        std::function<void(const std::function<void(RevertProgress&)>&)> update)
      : ctx_(ctx), env_(env), update_(std::move(update)), kern_(env.sys->Kernel()) {}

  // Sets the short word for what is waited for and the sentence for people in one update, so a
  // reader never sees one without the other.
  void message(std::string waiting, std::string text) {
    update_([&](RevertProgress& p) {
      p.Waiting = std::move(waiting);
      p.Message = std::move(text);
    });
  }

  // True when the whole poll interval passed, false when the context ended first; callers then
  // leave their loop.
  bool sleep() { return !base::Sleep(ctx_, env_.pollInterval); }

  // The tasks that hold a transition towards `target`, once it has run for
  // the report delay; logged then and every report interval.
  void pendingTasks(const char* what, const std::string& revision, int target, base::Time since,
                    bool log = true) {
    // The progress is refreshed on each call after the delay, the log only once per interval. With
    // a delay of 10 seconds, an interval of 60 and a poll each second, the log gets a line at
    // about 10, 70 and 130 seconds.
    const base::Duration elapsed = base::Now().Sub(since);
    if (elapsed < env_.reportDelay) return;
    std::shared_ptr<const kernel::PendingTasks> scan =
        env_.scanner
            ? env_.scanner->Scan(target)
            : std::make_shared<const kernel::PendingTasks>(kernel::ScanPendingTasks(target));
    update_([&](RevertProgress& p) {
      p.TasksPending = static_cast<int64_t>(scan->Pending);
      p.Tasks = scan->Tasks;
    });
    if (!log || (lastReport_ && base::Now().Sub(*lastReport_) < env_.reportInterval)) return;
    lastReport_ = base::Now();
    logging::Warning(ctx_, "The %s of patch %s has run for %v: waiting for %d tasks: %s.", what,
                     revision, std::chrono::duration_cast<std::chrono::seconds>(elapsed),
                     static_cast<int64_t>(scan->Pending),
                     kernel::DescribePendingTasks(*scan, monitoring::kLoggedPendingTasks));
  }

  // Waits while another live patch than `self` is in transition (the
  // kernel enables and disables nothing meanwhile; a patch's own transition
  // is reversed by disabling it). False when the wait ended with the task.
  bool waitForOtherTransition(const std::string& revision, const std::string& self = "") {
    // The warning is logged once per wait, while the progress message is renewed on each turn,
    // since the busy patch may change.
    bool logged = false;
    for (;;) {
      const std::string busy = kernel::PatchInTransition(env_.livepatchDir);
      // With the default `self` any patch in transition is waited for, because `busy` is not empty
      // when the comparison is reached.
      if (busy.empty() || busy == self) return true;
      if (!logged) {
        logging::Warning(ctx_, "Another live patch is in transition; the revert waits for it.");
        logged = true;
      }
      message("another-transition",
              base::Format("The revert of patch %s waits for the transition of live patch %s.",
                           revision, busy));
      if (!sleep()) return false;
    }
  }

  // Unloads the module of `info` once the kernel has let go of it.
  Error unload(const payload::Info& info) {
    const std::string name = SysfsName(info);
    // The deadline is checked only after an attempt, so the deletion is tried at least once even
    // with no time allowed.
    const base::Time deadline = base::Now().Add(env_.unloadWait);
    for (;;) {
      auto loaded = kern_->IsModuleInserted(info.Module.Name);
      // A query that fails is not taken as an answer; the deletion is then tried and its error
      // decides.
      if (loaded.ok() && !loaded.value()) return {};
      Error err = kern_->DeleteModule(name);
      const int e = base::ErrnoOf(err);
      if (!err || e == ENOENT) {
        if (!err) logging::Info(ctx_, "Unloaded live patch module %s.", name);
        return {};
      }
      // EAGAIN and EBUSY mean that the kernel still uses the module, so they are worth another try
      // until the deadline. Any other error is returned at once.
      if ((e != EAGAIN && e != EBUSY) || base::Now().After(deadline)) return err;
      message("unload", base::Format("Unloading live patch module %s.", name));
      if (!sleep()) return ctx_.Err();
    }
  }

  const base::Context& ctx() const { return ctx_; }
  kernel::SystemKernel& kern() { return *kern_; }

 private:
  const base::Context& ctx_;
  const PatchEnv& env_;
  std::function<void(const std::function<void(RevertProgress&)>&)> update_;
  std::shared_ptr<kernel::SystemKernel> kern_;
  std::optional<base::Time> lastReport_;
};

}  // namespace

// Works in two phases. Under the refresh lock it gathers the facts, decides and does the quick
// steps; then, without the lock, it waits for the kernel to switch the tasks over, which can take
// long. A wait cut short returns with no outcome, and the thread body in start supplies one.
void Reverter::run(const base::Context& ctx, bool revert) {
  Steps steps(ctx, env_, [this](const std::function<void(RevertProgress&)>& fn) { update(fn); });
  logging::SecurityLogger* sec = env_.securityLogger.get();
  // Ends a revert as failed in the log, the security log and the progress. It may be called with
  // the refresh lock held: the reverter's own mutex is taken inside that lock, not the other way
  // round.
  auto fail = [&](const std::string& revision, Error err) {
    logging::Err(ctx, "Failed to revert patch %s: %v.", revision, err);
    logging::LogEvent(sec, "patch_revert_failed", {revision, err.Message()});
    update([&](RevertProgress& p) {
      p.Outcome = "failed";
      p.Waiting.clear();
      p.Message = base::Format("The revert of patch %s failed: %s.", revision, err.Message());
      p.Err = err;
    });
    if (env_.changed) env_.changed(ctx);
  };

  vexlor::GatheredFacts g;
  vexlor::PatchDecision d;
  // Shared and not a plain local, because the monitor may confirm the insertion after this
  // function has returned.
  auto confirmed = std::make_shared<base::Event>();
  StepsDone quick;
  {
    // The lock is tried first only so that the progress can say what the revert waits for before
    // the blocking call.
    std::unique_lock<std::mutex> lock(ProcessRefreshLock(), std::try_to_lock);
    if (!lock.owns_lock()) {
      steps.message("refresh", "The revert waits for the running refresh.");
      lock.lock();
    }
    auto version = steps.kern().Version();
    if (!version.ok()) return fail("", SameMessage(version.err()));
    g = vexlor::GatherPatchFacts(ctx, env_.state, steps.kern(), version.value(), env_.mode,
                                 env_.livepatchDir);
    // Unreadable holds end the revert here, before a decision is made that would rest on them.
    if (g.holdsErr) {
      return fail(g.facts.Payload.Revision,
                  base::Errorf("cannot read the held revisions: %v", g.holdsErr));
    }
    g.facts.Revert = revert;
    d = vexlor::DecidePatch(g.facts);
    // A resumption acts on just these two decisions. In all other cases it leaves without touching
    // the progress, so an idle start does not show up as a revert.
    if (!revert && d.Word != "resume-revert" && d.Word != "unload-held") return;
    if (!revert) {
      std::lock_guard<std::mutex> l(mu_);
      progress_ = std::make_shared<RevertProgress>();
      progress_->Since = base::Now();
    }
    // Has to come before the payload is dereferenced below; a refusal takes its revision from the
    // facts instead.
    if (d.Refused) {
      logging::Warning(ctx, "Nothing to revert: %s.", d.Reason);
      update([&](RevertProgress& p) {
        p.Outcome = "refused";
        p.Revision = g.facts.Payload.Revision;
        p.Message = base::Format("There is no patch to revert: %s.", d.Reason);
      });
      return;
    }
    const std::string revision = g.payload->Meta.Revision;
    update([&](RevertProgress& p) {
      p.Revision = revision;
      p.Kernel = g.payload->Meta.Version;
      if ((d.InsertLastGood || d.PromoteLastGood) && g.lastGood)
        p.LastGood = g.lastGood->Meta.Revision;
      p.Message = base::Format("Reverting patch %s: %s.", revision, d.Reason);
    });
    if (revert) {
      logging::Warning(ctx, "Reverting patch %s: %s.", revision, d.Reason);
    } else {
      logging::Warning(ctx, "Taking up the revert of patch %s: %s.", revision, d.Reason);
    }
    quick = CarryOutQuickSteps(ctx, env_, g, d, "reverted by the administrator",
                               [confirmed](const base::Context&) { confirmed->Set(); });
    // Another patch's transition is the one error that is not final, and only if the insertion was
    // reached: the hold and the promotion are then done, and the insertion alone is repeated
    // below.
    if (quick.err && !(quick.insertion && quick.err.Same(vexlor::ErrAnotherPatchInTransition))) {
      return fail(revision, quick.err);
    }
  }
  const payload::Info reverted = *g.payload;
  const std::string revision = reverted.Meta.Revision;

  if (d.InsertLastGood) {
    const payload::Info& lastGood = *g.lastGood;
    // The wait runs without the refresh lock, which is taken anew for each insertion. Another
    // transition can begin between the two, hence a loop and not a single retry.
    while (quick.err.Same(vexlor::ErrAnotherPatchInTransition)) {
      if (!steps.waitForOtherTransition(revision)) return;
      std::lock_guard<std::mutex> lock(ProcessRefreshLock());
      quick.insertion =
          InsertPatch(ctx, env_, lastGood, [confirmed](const base::Context&) { confirmed->Set(); });
      quick.err =
          quick.insertion->setupErr ? quick.insertion->setupErr : quick.insertion->applied.Err;
      if (quick.err && !quick.err.Same(vexlor::ErrAnotherPatchInTransition)) {
        return fail(revision, quick.err);
      }
    }
    // The monitor confirms it as any insertion; its lock file tells when it
    // could not.
    const vexlor::LockFile lock = env_.state.LockFile(lastGood.LockfileName());
    const base::Time inserted = base::Now();
    while (!confirmed->IsSet()) {
      // A lock file that cannot be read or is empty says nothing yet, and the wait goes on.
      // Content means that the patch was not confirmed.
      auto content = base::ReadFile(lock.Path());
      if (content.ok() && !content.value().empty()) {
        // Only the first line is quoted: from "oops\ndetails" the error shows "oops", and text
        // without a line break is shown whole.
        return fail(revision,
                    base::Errorf("the last good patch %s was not confirmed: its lock file "
                                 "reads %q",
                                 lastGood.Meta.Revision,
                                 content.value().substr(0, content.value().find('\n'))));
      }
      // The monitor logs them for this insertion.
      steps.pendingTasks("transition", lastGood.Meta.Revision, 1, inserted, false);
      steps.message(
          "transition",
          base::Format("The kernel switches tasks from patch %s to the last good patch %s.",
                       revision, lastGood.Meta.Revision));
      if (!steps.sleep()) return;
    }
  } else if (d.DisablePayload || d.UnloadPayload) {
    const std::string name = SysfsName(reverted);
    // When the decision asks only for the unload, the patch is not disabled here, but the loop
    // below still waits until it has left the live patch directory.
    if (d.DisablePayload) {
      for (;;) {
        // The patch's own name is passed, so that its unfinished transition does not hold up the
        // disabling that reverses it.
        if (!steps.waitForOtherTransition(revision, name)) return;
        Error err = kernel::DisablePatch(name, env_.livepatchDir);
        const int e = base::ErrnoOf(err);
        // Disabled already, or gone: the reverse transition is under way or over.
        if (!err || e == EINVAL || e == ENOENT) break;
        // EBUSY has two causes. If a patch is in transition now, it began after the check above
        // and the loop waits again; if none is, waiting would not help and the revert fails.
        if (e == EBUSY && !kernel::PatchInTransition(env_.livepatchDir).empty()) {
          if (!steps.sleep()) return;
          continue;
        }
        if (e == EBUSY) {
          return fail(revision, base::Errorf("the kernel refuses to disable live patch %s: another "
                                             "live patch was enabled after it: %v",
                                             name, err));
        }
        return fail(revision, err);
      }
      logging::Info(ctx, "Disabled live patch %s; waiting for the reverse transition.", name);
      if (env_.changed) env_.changed(ctx);
    }
    const base::Time disabled = base::Now();
    for (;;) {
      // The patch's entry disappears once the reverse transition is over, and that ends the loop.
      // Other read errors are passed over and the read is repeated.
      auto patch = kernel::ReadLivePatch(name, env_.livepatchDir);
      if (!patch.ok() && base::IsNotExist(patch.err())) break;
      // Enabled with no transition left means that the patch is fully active again, so its entry
      // would not go away by waiting.
      if (patch.ok() && patch->Enabled && !patch->Transition) {
        return fail(revision, base::Errorf("live patch %s was enabled again", name));
      }
      steps.pendingTasks("reverse transition", revision, 0, disabled);
      steps.message("reverse-transition",
                    base::Format("The kernel switches tasks back from patch %s.", revision));
      if (!steps.sleep()) return;
    }
  }

  std::string message;
  if (d.UnloadPayload) {
    // A module that stays loaded does not fail the revert, since its patch no longer acts. The
    // reason is appended to the final message.
    if (Error err = steps.unload(reverted)) {
      logging::Warning(ctx, "Cannot unload the module of patch %s: %v.", revision, err);
      message = base::Format("; its module stays loaded: %s", err.Message());
    }
  }
  const bool toLastGood = (d.InsertLastGood || d.PromoteLastGood) && g.lastGood;
  if (toLastGood) {
    logging::Notice(ctx, "Reverted patch %s: the last good patch %s is applied again.", revision,
                    g.lastGood->Meta.Revision);
    logging::LogEvent(sec, "patch_reverted_to_last_good", {revision, g.lastGood->Meta.Revision});
  } else {
    logging::Notice(ctx,
                    "Reverted patch %s: disabled and unloaded; no live patch of this system "
                    "remains.",
                    revision);
    logging::LogEvent(sec, "patch_reverted_disabled", {revision});
  }
  // The task counts are cleared with the outcome, so a finished revert does not go on listing
  // tasks it once waited for. This comes before `changed`, so whoever is told of the change finds
  // the final state.
  update([&](RevertProgress& p) {
    p.Outcome = toLastGood ? "reverted" : "disabled";
    p.Waiting.clear();
    p.TasksPending.reset();
    p.Tasks.clear();
    p.Message = toLastGood
                    ? base::Format("Reverted patch %s: the last good patch %s is applied again%s.",
                                   revision, g.lastGood->Meta.Revision, message)
                    : base::Format(
                          "Reverted patch %s: it is disabled and unloaded, no live patch "
                          "of this system remains%s.",
                          revision, message);
  });
  if (env_.changed) env_.changed(ctx);
}

}  // namespace vexlor::daemon

// ---- the daemon's part -------------------------------------------------------------------

namespace vexlor::daemon {

PatchEnv Daemon::patchEnv() {
  config::ClientConfig clientConfig;
  {
    // The configuration is copied under the lock, and the client constructor below captures that
    // copy. It can therefore run later, on a monitor's behalf, without the daemon or its lock.
    std::shared_lock<std::shared_mutex> l(rw_);
    clientConfig = config_.Client;
  }
  PatchEnv env{.state = state_};
  env.sys = sys_;
  env.securityLogger = security_logger_;
  env.mode = mode_.String();
  env.initMitigation = init_mitigation_;
  env.newPingClient = [make = new_client_,
                       clientConfig]() -> base::Result<std::shared_ptr<apiclient::APIClient>> {
    if (!make) return Error::New("no service client constructor");
    return make(clientConfig, {});
  };
  env.newMonitor = newMonitor;
  // The exporter outlives the daemon, as a revert's monitor may.
  env.changed = [m = metrics_](const base::Context& c) { m->Changed(c); };
  env.scanner = scanner_;
  return env;
}

// The reverter is made on first use and kept, with the environment taken at that moment. The
// result is null only when the daemon began to stop before one was made.
std::shared_ptr<Reverter> Daemon::reverter() {
  std::lock_guard<std::mutex> l(reverter_mu_);
  if (!reverter_ && !reverts_stopped_) reverter_ = std::make_shared<Reverter>(patchEnv());
  return reverter_;
}

std::optional<RevertProgress> Daemon::revertProgress() {
  std::shared_ptr<Reverter> r;
  {
    std::lock_guard<std::mutex> l(reverter_mu_);
    // Only the pointer is taken under the lock. Asking for the progress does not create a
    // reverter.
    r = reverter_;
  }
  return r ? r->Progress() : std::nullopt;
}

void Daemon::stopReverts() {
  std::shared_ptr<Reverter> r;
  {
    std::lock_guard<std::mutex> l(reverter_mu_);
    // The flag is set in the same locked section that reads the pointer, so no reverter can appear
    // after it and miss being stopped. Stop joins a thread and is called outside the lock, so that
    // progress queries are not held up.
    reverts_stopped_ = true;
    r = reverter_;
  }
  if (r) r->Stop();
}

RevertProgress Daemon::Revert(const base::Context& ctx, base::Duration wait) {
  std::shared_ptr<Reverter> r = reverter();
  if (!r) {
    RevertProgress p;
    p.Outcome = "failed";
    p.Message = "The daemon is stopping.";
    p.Err = Error::New("the daemon is stopping");
    return p;
  }
  RevertProgress p = r->Revert(ctx, wait);
  // Told even when the wait ran out before the revert ended; the task reports its later changes
  // through the environment's `changed`.
  metricsChanged(ctx);
  return p;
}

base::Result<std::vector<vexlor::Hold>> Daemon::Release(const base::Context& ctx,
                                                        const std::string& revision) {
  // Lifts the holds only; no payload is installed or inserted here. When no hold was released the
  // result is an empty list, and the metrics are not told.
  auto released = vexlor::ReleaseHolds(*files_, revision);
  if (!released.ok()) return SameMessage(released.err());
  for (const vexlor::Hold& h : released.value()) {
    logging::Notice(ctx, "Released the hold on patch %s for kernel %s (held since %s: %s).",
                    h.Revision, h.Kernel, h.Since.UTC().RFC3339(), h.Detail);
    logging::LogEvent(security_logger_.get(), "Daemon_patch_released", {h.Revision, h.Kernel});
  }
  if (!released.value().empty()) metricsChanged(ctx);
  return released;
}

}  // namespace vexlor::daemon

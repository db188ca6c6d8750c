// Putting patches in and taking them out beside the refresh's ordinary
// path: the insertion of a payload with its monitor and pings, the revert
// of the applied patch (tarnwick-vexlor revert), the steps that keep a held
// revision out, and the crash guard's fallback to the last good patch. The
// decisions are vexlor::DecidePatch's (vexlor/lastgood.h); this is where
// they are carried out.
//
// A revert, step by step:
//   1. the revision is held (vexlor/hold.h, reason "reverted"), the record
//      that it ran confirmed on this kernel is removed when it names it, the
//      security event Daemon_patch_held is written;
//   2. with a last good payload: it is promoted into the payload directory
//      and inserted as any payload is (InsertPatch: the transition check,
//      its lock file forced to disk before init_module, the signature
//      check, the monitor's confirmation and pings). A cumulative patch
//      with atomic replace takes over from the reverted one in one
//      transition, so a live patch is enabled at every moment. Once it is
//      confirmed, the reverted module is unloaded;
//   3. without one (or when the client mode inserts nothing): the reverted
//      patch is disabled through its "enabled" file, the reverse transition
//      is waited for (the tasks that hold it are logged at 15 s and every 5
//      minutes: "The reverse transition of patch %s has run for %v: waiting
//      for %d tasks: %s."), then its module is unloaded;
//   4. the outcome: security event patch_reverted_to_last_good or
//      patch_reverted_disabled, or patch_revert_failed.
// While another patch is in transition the kernel enables and disables
// nothing (EBUSY): the revert waits for it ("Another live patch is in
// transition; the revert waits for it."), as an insertion waits for the
// next refresh. The kernel's "force" is never used: a reverse transition
// that does not finish is reported (log, status, the answer) and waited for
// as long as the daemon runs; a later refresh takes it up again (the held
// revision still loaded: "resume-revert", "unload-held").
//
// Threads: a Reverter runs one revert at a time, in a background task of
// its own that owns everything it uses (PatchEnv is shared or copied) and
// never outlives the Reverter. Its steps that change the payload
// directories or insert take the process's refresh lock (ProcessRefreshLock
// in daemon.h); the waits do not hold it. Progress() may be called from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "logging/logging.h"
#include "monitoring/monitor.h"
#include "payload/payload.h"
#include "system/system.h"
#include "vexlor/apply.h"
#include "vexlor/hold.h"
#include "vexlor/lastgood.h"
#include "vexlor/state.h"

namespace vexlor::daemon {

// What the patch steps take from the daemon; shared or copied.
struct PatchEnv {
  vexlor::VexlorState state;
  std::shared_ptr<system::System> sys;
  // May be null: no security events then.
  std::shared_ptr<logging::SecurityLogger> securityLogger;
  // The client mode word; only "normal" inserts.
  std::string mode = "normal";
  // May be empty.
  monitoring::InitMitigationFunc initMitigation;
  // A service client of its own for the pings of an insertion (they
  // outlive the caller). Empty: no insertion is possible.
  std::function<base::Result<std::shared_ptr<apiclient::APIClient>>()> newPingClient;
  // The monitor's constructor; empty: monitoring::NewPatchApplicationMonitor.
  monitoring::NewMonitorFunc newMonitor;
  // Called after each change the metrics show; may be empty.
  std::function<void(const base::Context&)> changed;
  // The scan of the tasks that hold a transition; null: one of its own.
  std::shared_ptr<kernel::TaskScanner> scanner;

  // ---- seams; the defaults are the real host's
  std::string livepatchDir = kernel::kLivepatchDir;
  // The module check (vexlor::CheckSignature).
  vexlor::verifyModule verifyModule;
  // How often a wait looks again.
  base::Duration pollInterval = std::chrono::milliseconds(200);
  // When the tasks that hold a reverse transition are first logged, and how
  // often after.
  base::Duration reportDelay = kernel::kTransitionReportDelay;
  base::Duration reportInterval = std::chrono::minutes(5);
  // How long an unload refused with EAGAIN or EBUSY is tried again after
  // the live patch has gone (the kernel lets go of the module a moment
  // later).
  base::Duration unloadWait = std::chrono::seconds(10);
  // Monitor timing (tests); default the specified intervals.
  std::optional<monitoring::Timing> timing;
};

// ---- the insertion ---------------------------------------------------------------

// Inserts the payload `info` as the refresh inserts one: the ping record
// (architecture, client id, kernel version, client version, revision), a
// ping manager over a client of its own, the monitor (its completion
// unloads the patches the confirmed one replaced, records the confirmation
// for the boot step, runs `onConfirmed` when given and then the mitigation
// scripts), ping_before and ping_after around vexlor::ApplyCurrentPayload.
// `setupErr`: what stopped it before the attempt (the client id's or the
// kernel version's text; a ping client that cannot be had: warning "Failed
// to acquire api client: %v." and its text); `applied`: the attempt.
struct Insertion {
  base::Error setupErr;
  vexlor::ApplyOutcome applied;
};
Insertion InsertPatch(const base::Context& ctx, const PatchEnv& env, const payload::Info& info,
                      monitoring::InitMitigationFunc onConfirmed = {});

// ---- the outcome of a revert ----------------------------------------------------------

// What a revert tells while it runs and once it ended.
struct RevertProgress {
  // "running" while it goes on; then "reverted" (the last good patch took
  // over), "disabled" (no live patch of this system remains), "failed",
  // "refused" (nothing to revert).
  std::string Outcome = "running";
  std::string Revision;  // taken out
  std::string Kernel;    // its kernel
  std::string LastGood;  // going in ("" none)
  base::Time Since;      // when the revert began
  // What it waits for: "another-transition", "transition" (the last good
  // patch's), "reverse-transition", "unload"; "" when it waits for nothing.
  std::string Waiting;
  // One sentence for people, without a line end.
  std::string Message;
  // The tasks that hold the transition it waits for, once it has run for
  // PatchEnv::reportDelay (the first kernel::kMaxListedTasks of them).
  std::optional<int64_t> TasksPending;
  std::vector<kernel::PendingTask> Tasks;
  base::Error Err;

  bool Done() const { return Outcome != "running"; }
};

// ---- steps the refresh and the revert share -------------------------------------------

// The steps of `decision` that wait for nothing: removing the last good
// payload, holding the payload (with `holdDetail`), promoting the last
// good payload, unloading its stale module and inserting it (without
// waiting for the confirmation). Returns the insertion when one was made;
// the error of the first step that failed (the steps after it are not
// taken). Logs what it does (info "Removed the last good patch %s: %s.",
// warning "Holding patch %s: %s.", notice "Inserting the last good patch %s
// in place of patch %s."), writes the security events Daemon_patch_held
// and, for a fallback, lockfile_fallback_last_good.
struct StepsDone {
  std::optional<Insertion> insertion;
  base::Error err;
};
StepsDone CarryOutQuickSteps(const base::Context& ctx, const PatchEnv& env,
                             const vexlor::GatheredFacts& gathered,
                             const vexlor::PatchDecision& decision, const std::string& holdDetail,
                             monitoring::InitMitigationFunc onConfirmed = {});

// ---- the reverter ----------------------------------------------------------------------

class Reverter {
 public:
  explicit Reverter(PatchEnv env);
  // Stop().
  ~Reverter();
  Reverter(const Reverter&) = delete;
  Reverter& operator=(const Reverter&) = delete;

  // Reverts the applied patch in the background task and waits up to
  // `wait` for its outcome; returns the progress then (Outcome "running"
  // when it goes on). A revert already running is not started again: its
  // progress is waited for instead. After Stop: "failed" with "the daemon
  // is stopping".
  RevertProgress Revert(const base::Context& ctx, base::Duration wait);
  // Takes up, in the background task, a revert that a restart cut short:
  // the refresh found the held payload still loaded (decisions
  // "resume-revert" and "unload-held"). Returns at once; does nothing while
  // a revert runs.
  void Resume(const base::Context& ctx);
  // The latest revert's progress; nullopt before the first. A finished one
  // stays until the next starts.
  std::optional<RevertProgress> Progress() const;
  // Cancels the background task and waits for it; nothing starts after.
  void Stop();
  // Waits for the background task to end by itself (tests).
  void Wait();

 private:
  // False when a task runs already or the reverter has stopped.
  bool start(const base::Context& ctx, bool revert);
  void run(const base::Context& ctx, bool revert);
  void update(const std::function<void(RevertProgress&)>& fn);

  PatchEnv env_;
  mutable std::mutex mu_;
  std::shared_ptr<RevertProgress> progress_;
  // Set when the task that runs (or ran last) ended.
  std::shared_ptr<base::Event> settled_ = std::make_shared<base::Event>();
  bool running_ = false;
  bool stopped_ = false;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace vexlor::daemon

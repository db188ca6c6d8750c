// Resumption of an interrupted patch application after a restart.
#include "daemon/resume.h"

#include <utility>

#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/events.h"
#include "vexlor/boot.h"
#include "vexlor/flags.h"
#include "vexlor/lockfile.h"

namespace vexlor::daemon {

namespace {

// Failures cross into the run loop with their text only.
base::Error TextOnly(const base::Error& err) { return base::Error::New(err.Message()); }

// A type in this set sends a daemon that has not rebooted to the transition poll. ping_0 and the
// numbered pings are left out on purpose, so determineRestartState takes them as proof that the
// patch was applied.
bool IsPendingTransition(const std::string& type) {
  return type == monitoring::kPingBefore || type == monitoring::kPingAfter ||
         type == monitoring::kPingTransition;
}

}  // namespace

// The size test runs first so that the subtraction cannot wrap for a type shorter than the suffix.
// One suffix is cut and sendAndSchedulePings appends one to each bare type, so after
// "ping_1_rebooted" comes "ping_2_rebooted" and suffixes never pile up.
std::string withoutRebootedSuffix(const std::string& type, bool* hadSuffix) {
  const std::string_view suffix = monitoring::kRebootedSuffix;
  const bool has = type.size() >= suffix.size() &&
                   std::string_view(type).substr(type.size() - suffix.size()) == suffix;
  if (hadSuffix) *hadSuffix = has;
  return has ? type.substr(0, type.size() - suffix.size()) : type;
}

bool noPendingPings(const std::string& type) {
  return type.empty() || type == monitoring::kPing3 || type == monitoring::kPingErr;
}

// Both sides are nanoseconds. An uptime of 59 s against a ping 60 s old gives true, and 60 s
// against 60 s gives false because the comparison is strict. A last ping later than `now` makes
// the right side negative, which no uptime of zero or more can be below.
bool bootedSince(system::Uptime uptime, const base::Time& lastPing, const base::Time& now) {
  const int64_t uptimeNanos = uptime.Seconds() * 1000000000;
  return uptimeNanos < now.Sub(lastPing).count();
}

base::Duration lastPingDelay(const std::string& type, const monitoring::Timing& timing) {
  if (type == monitoring::kPing1) return timing.pingStatusTime1;
  if (type == monitoring::kPing2) return timing.pingStatusTime2;
  if (type == monitoring::kPing3) return timing.pingStatusTime3;
  return base::Duration(0);
}

restartState determineRestartState(const base::Context& ctx, const vexlor::PingState& pingState,
                                   bool hasRebooted, bool isModuleInserted,
                                   const std::string& currentKernel, bool lockFileExists) {
  restartState rs;
  if (!hasRebooted) {
    // This test must come before IsPendingTransition, which also accepts ping_before. In the other
    // order a patch whose module was never loaded would be polled for a transition.
    if (pingState.Type == monitoring::kPingBefore && !isModuleInserted) {
      logging::Info(ctx, "Daemon restarted after sending PingBefore, but before applying patch.");
      rs.PatchState = vexlor::kPatchStateUnapplied;
    } else if (IsPendingTransition(pingState.Type)) {
      logging::Info(ctx,
                    "Daemon restarted after sending PingBefore/PingAfter/PingTransition and "
                    "applying the patch, checking if transition is complete.");
      rs.NeedsTransitionPoll = true;
      rs.PatchState = vexlor::kPatchStateApplying;
    } else {
      rs.PatchState = vexlor::kPatchStateApplied;
    }
    return rs;
  }
  // The kernel comparison comes before the lock file, so a leftover lock file under another kernel
  // yields "kernel-upgraded" and no error ping.
  if (pingState.Kernel != currentKernel) {
    rs.PatchState = vexlor::kPatchStateKernelUpgraded;
    rs.Kernel = currentKernel;
  } else if (lockFileExists) {
    rs.NeedsErrorPing = true;
    rs.PatchState = vexlor::kPatchStateUnknown;
  } else {
    rs.PatchState = pingState.PatchState;
  }
  return rs;
}

void sendAndSchedulePings(const base::Context& ctx, monitoring::PingSender& pm,
                          const apiclient::ClientPingPatchStatus& status,
                          const std::vector<monitoring::ScheduledPing>& pings, bool hasRebooted,
                          base::Duration pingTimeout) {
  logging::Info(ctx, "Scheduling %d pending pings", static_cast<int64_t>(pings.size()));
  std::vector<monitoring::ScheduledPing> later;
  for (const monitoring::ScheduledPing& p : pings) {
    std::string type = p.PingType;
    // The suffix goes into the type that is sent and recorded, so a later restart still knows
    // about the reboot when the uptime test no longer shows it.
    if (hasRebooted) type += monitoring::kRebootedSuffix;
    // A delay of zero or less means the ping is due or overdue. For an application two minutes
    // ago, ping_1 has minus one minute and goes out here, while ping_2 still has three minutes and
    // is kept for the schedule.
    if (p.When.count() <= 0) {
      logging::Debug(ctx, "Sending ping status, %s ", type);
      if (base::Error err = pm.SendPingStatus(ctx, status, type)) {
        logging::Warning(ctx, "Unable to send ping %s: %v", type, err);
      }
      continue;
    }
    later.push_back({p.When, std::move(type), p.Final});
  }
  if (later.empty()) return;
  auto limited = base::WithTimeout(ctx, pingTimeout);
  pm.SchedulePings(limited.first, status, std::move(later));
  // The second member is the cancel function; calling it releases the timeout context once the
  // schedule has returned.
  limited.second();
}

// ---- PingResumer -------------------------------------------------------------

PingResumer::PingResumer(ResumeEnv env) : env_(std::move(env)) {}

// Stopping explicitly matters: std::jthread's own destructor would request a stop that the task
// function does not look at, and then wait for a schedule that may last many minutes.
PingResumer::~PingResumer() { Stop(); }

// Setting the flag and ending the task under one lock leaves no gap: a concurrent startTask either
// finished first and its task is joined here, or it sees `stopped_` and starts nothing.
void PingResumer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  endTaskLocked();
}

// The caller must hold mu_. The cancellation has to precede the join, or the join would last until
// the task ended by itself. Before the first task `cancel_` is empty and `task_` is not joinable,
// so the call does nothing.
void PingResumer::endTaskLocked() {
  if (cancel_) cancel_();
  // The task never takes mu_, so joining under it cannot deadlock.
  if (task_.joinable()) task_.join();
}

void PingResumer::Wait() {
  std::lock_guard<std::mutex> l(mu_);
  if (task_.joinable()) task_.join();
}

// After Stop this returns silently, so fetchAndResumePingState still reports success although no
// background work began.
void PingResumer::startTask(const base::Context& ctx,
                            std::function<void(const base::Context&, const base::CancelFunc&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  endTaskLocked();
  // As a child of the caller's context, the task ends both when the caller cancels and when
  // endTaskLocked does. The lambda holds its own copies of the context and the cancel function and
  // so does not read members that a later start replaces.
  auto child = base::WithCancel(ctx);
  cancel_ = child.second;
  task_ = std::jthread([fn = std::move(fn), tctx = child.first, tcancel = child.second] {
    fn(tctx, tcancel);
    // Cancelling again after `fn` covers the schedule task, which ignores its cancel function; the
    // child context is released either way.
    tcancel();
  });
}

base::Error PingResumer::fetchAndResumePingState(const base::Context& ctx) {
  auto stored = env_.state.GetPingState();
  if (!stored.ok()) return TextOnly(stored.err());
  vexlor::PingState pingState = std::move(stored.value());

  bool hasRebooted = false;
  // `hasRebooted` starts from the suffix, and the uptime test below can only turn it on, never
  // off. A record "ping_0_rebooted" therefore stays a reboot case even when the machine has been
  // up since before that ping.
  pingState.Type = withoutRebootedSuffix(pingState.Type, &hasRebooted);
  // Checked before the client is built, so a start with nothing pending neither needs a working
  // client configuration nor looks at the uptime.
  if (noPendingPings(pingState.Type)) {
    logging::Info(ctx, "No pending pings");
    return base::Error();
  }

  // An empty constructor is turned into an error result here, so both failures leave through the
  // same check.
  auto client = env_.newClient ? env_.newClient()
                               : base::Result<std::shared_ptr<apiclient::APIClient>>(
                                     base::Error::New("no service client constructor"));
  if (!client.ok()) return TextOnly(client.err());

  if (bootedSince(env_.sys->Uptime(), pingState.Timestamp, env_.timing.Now())) {
    logging::Info(ctx, "System rebooted since last ping");
    // Recorded when the uptime test itself finds the reboot; a reboot known from the suffix alone
    // logs no event here.
    logging::LogEvent(env_.securityLogger.get(), "daemon_detected_restart");
    hasRebooted = true;
  }

  return schedulePendingPings(ctx, pingState, std::move(client.value()), hasRebooted);
}

base::Error PingResumer::schedulePendingPings(const base::Context& ctx,
                                              const vexlor::PingState& pingState,
                                              std::shared_ptr<apiclient::APIClient> apiClient,
                                              bool hasRebooted) {
  const system::CPU cpu = env_.sys->CPUInfo();
  auto clientId = vexlor::ClientId(env_.state, *env_.sys);
  if (!clientId.ok()) return TextOnly(clientId.err());

  auto parsed = env_.state.Payload().Parse(ctx);
  if (!parsed.ok()) return base::Errorf("failed to get payload info: %v", parsed.err());
  const payload::Info payloadInfo = std::move(parsed.value());

  std::shared_ptr<kernel::SystemKernel> kern = env_.sys->Kernel();
  bool isModuleInserted = false;
  // determineRestartState reads the module flag only when there was no reboot, so the query is
  // skipped after one and its failure cannot block the resumption.
  if (!hasRebooted) {
    auto inserted = kern->IsModuleInserted(payloadInfo.Module.Name);
    if (!inserted.ok()) {
      return base::Errorf("failed to check if module is inserted: %v", inserted.err());
    }
    isModuleInserted = inserted.value();
  }

  auto currentKernel = kern->Version();
  if (!currentKernel.ok()) return TextOnly(currentKernel.err());

  // Shared ownership is needed because the background task keeps using the sender after this
  // method has returned.
  std::shared_ptr<monitoring::PingSender> pm =
      monitoring::NewPingManager(std::move(apiClient), monitoring::UptimerOf(env_.sys), env_.state);

  const vexlor::LockFile lockFile = env_.state.LockFile(payloadInfo.LockfileName());
  // The lock file that the boot step took in this boot for its insertion
  // is not one the last boot left: the decision sees the state before it.
  const bool lockFileExists =
      lockFile.Exists() &&
      !vexlor::InsertedAtBoot(env_.state.files(), env_.bootId, payloadInfo.LockfileName());

  const restartState decision = determineRestartState(ctx, pingState, hasRebooted, isModuleInserted,
                                                      currentKernel.value(), lockFileExists);

  if (!decision.Kernel.empty()) {
    logging::Info(ctx, "System booted to a different kernel version.");
    logging::LogEvent(env_.securityLogger.get(), "daemon_detected_kernel_change");
  }

  apiclient::ClientPingPatchStatus status;
  status.Architecture = cpu.architecture;
  status.Id = clientId.value();
  // The decision names a kernel only after a kernel change; in the other cases the pings keep
  // reporting the kernel stored with the last ping.
  status.Kernel = decision.Kernel.empty() ? pingState.Kernel : decision.Kernel;
  status.ClientVersion = std::string(config::Version);
  status.PatchVersion = pingState.PatchVersion;
  status.PatchState = decision.PatchState;

  // A lock file that records a shutdown in the middle of a confirmation
  // after the reboot is a harmless interruption, not a failed application:
  // the next refresh inserts the patch again and reports that attempt. An
  // error ping would tell the service of a failure that never happened.
  if (decision.NeedsErrorPing && lockFile.HasOSShutdownMessage()) {
    logging::Info(ctx, "The last patch application was interrupted by a shutdown; the patch will be "
                       "inserted again.");
    // Returning here leaves both the lock file and the stored ping state as they were, so the
    // pending record survives for a later start.
    return base::Error();
  }
  if (decision.NeedsErrorPing) {
    // Sent on the caller's thread, with no schedule after it. If it is delivered, the recorded
    // ping_err makes the next start find nothing pending; if it fails, the old record remains and
    // the method still returns success.
    if (base::Error err = pm->SendPingStatus(ctx, status, monitoring::kPingErr)) {
      logging::Warning(ctx, "Unable to send ping %s: %v", monitoring::kPingErr, err);
    }
    return base::Error();
  }

  base::Time insertionTime;
  if (auto t = env_.state.PatchInsertionTimestamp(); t.ok()) {
    insertionTime = t.value();
  } else {
    logging::Err(ctx,
                 "Failed to get patch insertion timestamp: %v. Using estimated insertion time "
                 "based on last ping delay.",
                 t.err());
    // Works back from the last delivery: a ping_2 recorded at T gives T minus 5 minutes, while a
    // ping_0 or ping_before gives T itself.
    insertionTime = pingState.Timestamp.Add(-lastPingDelay(pingState.Type, env_.timing));
  }
  base::Time applicationTime;
  if (auto t = env_.state.PatchApplicationTimestamp(); t.ok()) {
    applicationTime = t.value();
  } else {
    logging::Err(ctx,
                 "Failed to get patch application timestamp: %v. Using insertion time instead.",
                 t.err());
    // With both timestamps missing this inherits the estimate above, so after a ping_2 at T the
    // ping_3 falls due at T minus 5 plus 15 minutes, which is T plus 10.
    applicationTime = insertionTime;
  }

  if (decision.NeedsTransitionPoll) {
    // Capturing `this` is valid because the resumer joins the task before its members are
    // destroyed. The local values are captured by copy since this method returns while the task
    // runs.
    startTask(ctx, [this, pm, status, pingState, payloadInfo, insertionTime](
                       const base::Context& tctx, const base::CancelFunc& tcancel) {
      resumeTransitionPoll(tctx, tcancel, pm, status, pingState, payloadInfo, insertionTime);
    });
  } else {
    // Serves every decision without a poll or error ping: "unapplied", "applied",
    // "kernel-upgraded" and the stored state. The delays are computed before the task starts,
    // relative to the clock at this moment.
    std::vector<monitoring::ScheduledPing> pings =
        monitoring::remainingPingSchedule(pingState.Type, applicationTime, env_.timing);
    startTask(
        ctx, [pm, status, pings = std::move(pings), hasRebooted, timeout = env_.timing.pingTimeout](
                 const base::Context& tctx, const base::CancelFunc&) {
          sendAndSchedulePings(tctx, *pm, status, pings, hasRebooted, timeout);
        });
  }
  return base::Error();
}

std::shared_ptr<monitoring::PatchApplicationMonitor> PingResumer::newMonitor(
    std::shared_ptr<monitoring::PingSender> pm, std::shared_ptr<kernel::SystemKernel> kernel,
    const payload::Info& payloadInfo, const apiclient::ClientPingPatchStatus& status) {
  auto moduleSum = vexlor::ModuleSHA256(env_.state.PayloadDir(), payloadInfo.Module.Filename);
  monitoring::ConfigFunc withConfigs = monitoring::WithConfigs(
      env_.state, env_.securityLogger, payloadInfo, status,
      AfterConfirmation(kernel, payloadInfo.Module.Name,
                        RecordingConfirmation(env_.state, kernel, payloadInfo,
                                              moduleSum.ok() ? moduleSum.value() : "",
                                              env_.initMitigation)));
  monitoring::ConfigFunc confFunc = [withConfigs, timing = env_.timing,
                                     notify = env_.notifySigterm,
                                     changed = env_.changed](monitoring::MonitorConfig& c) {
    // The shared configuration is applied first, so that the resumer's own timing, signal watch
    // and change callback replace whatever it set for those fields.
    withConfigs(c);
    c.timing = timing;
    c.notifySigterm = notify;
    c.changed = changed;
  };
  auto poller = std::make_shared<monitoring::DefaultTransitionPoller>(
      monitoring::kTransitionPingInterval, env_.livepatchDir);
  const monitoring::NewMonitorFunc& make =
      env_.newMonitor ? env_.newMonitor
                      : monitoring::NewMonitorFunc(monitoring::NewPatchApplicationMonitor);
  return make(std::move(pm), std::move(kernel), std::move(poller), monitoring::UptimerOf(env_.sys),
              confFunc);
}

// The steps depend on their order: the lock is taken before any ping or monitoring, so a patch
// whose lock file already holds an outcome is reported instead of being watched and confirmed
// again.
void PingResumer::resumeTransitionPoll(const base::Context& ctx, const base::CancelFunc& cancelFunc,
                                       std::shared_ptr<monitoring::PingSender> pm,
                                       apiclient::ClientPingPatchStatus status,
                                       const vexlor::PingState& pingState,
                                       const payload::Info& payloadInfo,
                                       const base::Time& insertionTime) {
  std::shared_ptr<kernel::SystemKernel> kern = env_.sys->Kernel();
  const vexlor::LockFile lockFile = env_.state.LockFile(payloadInfo.LockfileName());

  // Without an installed payload there is no patch to watch and the lock
  // file's name would mean nothing: report the state instead of creating a
  // stray lock file.
  base::Error lockErr;
  if (!payloadInfo.Installed) {
    lockErr = base::Error::New("no payload installed");
  } else {
    // A shutdown or a crash before any outcome was recorded: this attempt
    // takes the patch over.
    if (lockFile.HasOSShutdownMessage() || (lockFile.Exists() && lockFile.IsEmpty())) {
      // A failed removal is only a warning, because the Lock call below decides whether the
      // attempt can go on.
      if (base::Error err = lockFile.Unlock()) {
        logging::Warning(ctx, "While unlocking lockfile: %v.", err);
      }
    }
    // Fails when a lock file is still there, which keeps a recorded outcome from being
    // overwritten.
    lockErr = lockFile.Lock();
  }
  if (lockErr) {
    logging::Err(ctx, "Failed to create lockfile: %v", lockErr);
    const vexlor::PatchFlags flags =
        vexlor::GetPatchFlags(ctx, *kern, lockFile, payloadInfo, env_.livepatchDir);
    // Replaces the "applying" of the decision with the state that the lock file and the live-patch
    // directory show.
    status.PatchState = flags.PatchState().value();
    if (base::Error err = pm->SendPingStatus(ctx, status, monitoring::kPingErr)) {
      logging::Warning(ctx, "unable to send ping err: %v", err);
    }
    cancelFunc();
    return;
  }

  // After ping_after or ping_transition this step has already been reported, so it is sent only
  // when ping_before was the last one delivered.
  if (pingState.Type == monitoring::kPingBefore) {
    if (base::Error err = pm->SendPingStatus(ctx, status, monitoring::kPingAfter)) {
      logging::Warning(ctx, "Unable to send ping %s: %v", monitoring::kPingAfter, err);
    }
  }

  auto monitor = newMonitor(pm, kern, payloadInfo, status);
  // Runs the log watcher beside the confirmation and returns when both have
  // ended; the polling intervals count from the insertion time, so after a
  // long pause the longer intervals apply at once.
  monitor->MonitorAndConfirm(ctx, cancelFunc, status, insertionTime);
  cancelFunc();
}

// ---- Daemon ------------------------------------------------------------------

base::Error Daemon::fetchAndResumePingState(const base::Context& ctx) {
  config::ClientConfig clientConfig;
  {
    // The settings are copied under the shared lock, so building the client later needs no lock
    // and works with the values of this moment.
    std::shared_lock<std::shared_mutex> l(rw_);
    clientConfig = config_.Client;
  }
  // New() always installs a constructor (newAPIClient unless one was given).
  NewClientFunc make = new_client_;
  ResumeEnv env{
      .state = state_,
      .sys = sys_,
      .securityLogger = security_logger_,
      .initMitigation = init_mitigation_,
      .newClient = [make, clientConfig]() -> base::Result<std::shared_ptr<apiclient::APIClient>> {
        if (!make) return base::Error::New("no service client constructor");
        return make(clientConfig, {});
      },
      // The same constructor value as the refresh's monitor.
      .newMonitor = newMonitor,
      .bootId = vexlor::BootId(*files_),
      // The exporter outlives the daemon, as the resumption may.
      .changed = [m = metrics_](const base::Context& c) { m->Changed(c); },
  };

  // A resumption still running from an earlier call ends before the new one.
  stopResumption();
  auto resumer = std::make_shared<PingResumer>(std::move(env));
  {
    std::lock_guard<std::mutex> l(resumer_mu_);
    resumer_ = resumer;
  }
  // Called without resumer_mu_, so stopResumption can take the resumer and stop it meanwhile; the
  // local pointer keeps it alive until this call returns.
  return resumer->fetchAndResumePingState(ctx);
}

// The pointer is moved out under the lock and the task joined outside it, so a long join does not
// block others on resumer_mu_. A second call finds a null pointer and does nothing.
void Daemon::stopResumption() {
  std::shared_ptr<PingResumer> resumer;
  {
    std::lock_guard<std::mutex> l(resumer_mu_);
    resumer = std::move(resumer_);
  }
  if (resumer) resumer->Stop();
}

}  // namespace vexlor::daemon

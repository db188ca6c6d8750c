// The daemon object: one per cycle. The periodic worker, the control API
// and the daemon's own run loop all act on it.
//
// Operations and where they are implemented:
//   daemon.cc        New, GetState, IsEnabled, GetConfig, UpdateConfig, Status
//   registration.cc  Enable, Disable, RefreshClientInfo, newAPIClient
//   refresh.cc       Refresh, doRefresh
//   patch.cc         refreshPatch, queryAndFetchLatestPatch, patchBlocklisted
//   fixedcves.cc     refreshFixedCVEs, normalizeCVEID
//   run.cc           Run, shutdown, LogStats, WriteMemProf
//   resume.cc        fetchAndResumePingState and its helpers
//   revert.cc        Revert, Release, patchEnv, the reverter (revert.h)
//
// Locks: `mu` is held by a running refresh and taken by shutdown; `rw`
// guards `config`. A process-wide lock (refresh.cc) keeps refreshes of
// daemons of different cycles apart: one started through the control API
// may outlive its cycle. lastCheckErr is read and written atomically. The state
// store and the security logger serialise themselves. Any task may call the
// public operations at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "daemon/errors.h"
#include "daemon/revert.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "monitoring/monitor.h"
#include "osutil/files.h"
#include "payload/payload.h"
#include "system/mode.h"
#include "system/system.h"
#include "vexlor/state.h"
#include "vexlor/status.h"

namespace vexlor::daemon {

class PingResumer;  // daemon/resume.h

// Builds a service client from the client settings and options.
using NewClientFunc = std::function<base::Result<std::shared_ptr<apiclient::APIClient>>(
    const config::ClientConfig&, const std::vector<apiclient::Option>&)>;

// The daemon's construction record, as start-up fills it.
struct Params {
  system::VexlorClientMode Mode = system::VexlorModeNormal;
  config::Config Cfg;
  std::shared_ptr<system::System> Sys;
  std::shared_ptr<osutil::Files> Files;
  NewClientFunc NewClient;                                   // empty: newAPIClient
  std::function<void(const base::Context&)> InitMitigation;  // may be empty
  std::shared_ptr<logging::SecurityLogger> SecurityLogger;
  // The process's metrics (counters and node_exporter's file), shared by
  // the daemons of every cycle; empty: the daemon's own, without a file.
  std::shared_ptr<metrics::Exporter> Metrics;
};

// What the control API sees of the daemon; its metrics::Source part is
// what GET /metrics renders.
class vexlorDaemon : public metrics::Source {
 public:
  virtual ~vexlorDaemon() = default;
  virtual base::Error Disable(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Enable(const base::Context& ctx,
                                           const std::string& token) = 0;
  virtual config::Config GetConfig(const base::Context& ctx) = 0;
  virtual vexlor::VexlorState GetState() = 0;
  virtual bool IsEnabled() = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual base::Result<vexlor::Status> Status(const base::Context& ctx) = 0;
  virtual base::Error UpdateConfig(const base::Context& ctx, const config::Config& cfg) = 0;
  // The live patches the kernel holds (vexlor::GetLivePatches over
  // GetState()).
  virtual base::Result<vexlor::LivePatches> LivePatches(const base::Context& ctx) {
    return vexlor::GetLivePatches(ctx, GetState());
  }
  // Takes the applied patch out and holds its revision (revert.h); waits
  // up to `wait` for the outcome. The default cannot.
  virtual RevertProgress Revert(const base::Context&, base::Duration) {
    RevertProgress p;
    p.Outcome = "failed";
    p.Message = "This daemon cannot revert.";
    p.Err = base::Error::New("revert is not supported");
    return p;
  }
  // Lifts the holds of `revision` (every kernel's); returns them (none: an
  // empty list). The default holds nothing.
  virtual base::Result<std::vector<vexlor::Hold>> Release(const base::Context&,
                                                          const std::string&) {
    return std::vector<vexlor::Hold>{};
  }
};

// newAPIClient: NewFromConfig over the client settings (an unset server
// or dial timeout gets its default), returned through the daemon-side
// interface; a construction failure is returned unchanged.
base::Result<std::shared_ptr<apiclient::APIClient>> newAPIClient(
    const config::ClientConfig& cfg, const std::vector<apiclient::Option>& options);

class Daemon : public vexlorDaemon {
 public:
  explicit Daemon(Params p);
  ~Daemon() override;

  // ---- vexlorDaemon
  // Removes the registration: deregisters an authorization-derived token
  // with the service (a refusal or a client that cannot be built is only
  // logged; a resource token makes no call), then removes client-info,
  // client-id (failures logged) and the machine token. Errors:
  // ErrDisabled when not enabled or when the token cannot be removed; the
  // client id's text when it cannot be determined (nothing removed).
  base::Error Disable(const base::Context& ctx) override;
  // Registers with `token` (32 bytes or fewer: registration, the answer's
  // token becomes the machine token; longer: the client information is
  // queried and `token` itself becomes the machine token), stores token,
  // client id, tier and (when sent) directives, and clears the hosted-only
  // settings when the server is not the hosted one. Returns the machine
  // token. Errors: ErrAlreadyEnabled (no service call); "failed to register
  // client: %v"; "Could not retrieve client information: %v"; "cannot store
  // machine token: %v"; "failed to store client id: %v"; "cannot store
  // server directives: %v"; otherwise the cause's text. What was stored
  // before a failure stays.
  base::Result<std::string> Enable(const base::Context& ctx, const std::string& token) override;
  // A copy of the configuration (read lock).
  config::Config GetConfig(const base::Context& ctx) override;
  vexlor::VexlorState GetState() override { return state_; }
  // A machine token is stored (an unreadable one counts as none).
  bool IsEnabled() override;
  // Not enabled: INFO line, event Daemon_refresh_auth_fail, no error.
  // Otherwise runs doRefresh once for every caller that arrives while it
  // runs (they all get its error).
  base::Error Refresh(const base::Context& ctx) override;
  // GetStatus (with the task scanner: a transition of the installed patch
  // that has run for long shows its tasks), then (only when it succeeded)
  // the client mode word (empty for normal), a revert that has not ended
  // (the running kernel's Vexlor "Revert") and the patch-delay /
  // cutoff-date markers.
  base::Result<vexlor::Status> Status(const base::Context& ctx) override;
  // Replaces and saves the configuration (write lock) and raises the
  // configuration-change signal, also when saving failed; returns the save
  // failure's text.
  base::Error UpdateConfig(const base::Context& ctx, const config::Config& cfg) override;
  // GetLivePatches with the daemon's task scanner.
  base::Result<vexlor::LivePatches> LivePatches(const base::Context& ctx) override;
  // The daemon's reverter (made at the first call) reverts; see revert.h.
  RevertProgress Revert(const base::Context& ctx, base::Duration wait) override;
  // vexlor::ReleaseHolds; a security event Daemon_patch_released and the
  // notice "Released the hold on patch %s for kernel %s (held since %s: %s)."
  // for each, then the metrics' change. Errors: the record's (text only).
  base::Result<std::vector<vexlor::Hold>> Release(const base::Context& ctx,
                                                  const std::string& revision) override;
  // What the metrics show now (metrics.cc): the parts of the status they
  // need (the installed patch through vexlor::FillPatchStatus, with the
  // task scanner, so /proc is scanned only while a transition is pending;
  // the kernel version, the support word, the last check) read through one
  // read scope of the state store, and the exporter's counters. Logs
  // nothing of its own. The last successful check is the last check while
  // the check state is "checked" (as the status counts it), else the last
  // success this process saw. A lock file holds the revision back while it
  // exists without the module loaded and without a marker that the next
  // attempt clears (OS_SHUTDOWN, NO_CONFIRMATION). The holds (vexlor/
  // hold.h; none when the record cannot be read) and the last good
  // payload's revision come from their files.
  metrics::Snapshot MetricsSnapshot(const base::Context& ctx) override;
  // The process's metrics.
  metrics::Exporter& metrics() const { return *metrics_; }
  // Rewrites node_exporter's file when what it shows changed
  // (metrics::Exporter::Changed).
  void metricsChanged(const base::Context& ctx) { metrics_->Changed(ctx); }

  // ---- run loop
  // Runs until SIGINT/SIGTERM (ErrShutdown), a configuration change
  // (ErrConfigChange) or the end of ctx (its error). Called once.
  base::Error Run(const base::Context& ctx);
  void LogStats(const base::Context& ctx);
  void WriteMemProf(const base::Context& ctx);

  // ---- registration
  // Renews the stored tier through `client` when it is older than
  // clientInfoRefreshInterval or missing (else WARNING "Client information
  // is recent, not refreshing."). Errors: ErrUnauthorized (and the event
  // Daemon_refresh_client_info_failed) for a plain 401 answer
  // (RequestError); every other failure with the cause's text.
  base::Error RefreshClientInfo(const base::Context& ctx, apiclient::APIClient& client);

  // ---- refresh internals (public for tests; only the daemon calls them)
  // One refresh: refused at once while mu is held ("Could not perform
  // refresh - client shutdown in progress"), ErrDisabled, ErrRefreshDisabled
  // in mode no-refresh, the client factory's text; then refreshPatch and
  // always refreshFixedCVEs (its failure only logged). Returns refreshPatch's
  // error.
  base::Error doRefresh(const base::Context& ctx);
  // One pass of the patch refresh cycle (patch.cc): registration refresh,
  // query (skipped when unauthorized), last-check marker, payload checks,
  // then vexlor::DecidePatch over the payload, the last good payload, their
  // lock files and the holds: a last good payload that cannot serve goes; a
  // held payload still loaded is handed to the reverter (Resume); a held
  // one is not inserted ("Patch %s is held on this machine; not inserting
  // it.") and the last good payload goes in instead where it can; else
  // mode no-apply, blocklist, then InsertPatch (revert.h), and when the
  // lock file refused the payload and a last good one is kept, the crash
  // guard's fallback (CarryOutQuickSteps: hold, promote, insert). An
  // unreadable hold record inserts nothing ("Cannot read the held
  // revisions: %v."). Returns the Info of the payload whose module is
  // loaded at the end (the last good one after a fallback), and the query
  // error joined (base::Join) with whatever stopped the application;
  // no-apply gives ErrApplyDisabled alone. Sets lastCheckErr.
  base::Result<std::optional<payload::Info>> refreshPatch(const base::Context& ctx,
                                                          apiclient::APIClient& client);
  // Sends the status report and stores what the answer says; downloads,
  // checks and unpacks the offered archive with a client of its own (20
  // minute limit). 401: "vexlor check failed: %w" wrapping ErrUnauthorized;
  // other failures keep only their text. A link without a hash is refused.
  base::Error queryAndFetchLatestPatch(const base::Context& ctx, apiclient::APIClient& client);
  // Runs inside the extraction of a downloaded archive, once the new
  // payload is complete in `staging` and before it replaces the current
  // one: a payload whose revision is held is refused (ErrPayloadHeld, its
  // revision in `heldRevision`, the hold given the archive's hash);
  // otherwise the archive's hash goes into the new payload
  // (payload::kArchiveSHA256File) and the outgoing payload is kept as the
  // last good one when it ran confirmed on this kernel (vexlor::
  // KeepAsLastGood; a failure to keep it is only logged: "Cannot keep patch
  // %s as the last good patch: %v."). Errors: ErrPayloadHeld, the hash
  // file's store.
  base::Error prepareNewPayload(const base::Context& ctx, const std::string& staging,
                                const std::string& archiveSHA256,
                                const std::vector<vexlor::Hold>& holds, std::string* heldRevision);
  // Removes the last good payload when it is for another kernel than the
  // running one (info "Removed the last good patch %s: it is for kernel
  // %s."); the refresh calls it when the payload was for another kernel.
  void removeLastGoodOfOtherKernel(const base::Context& ctx);
  // Whether the service withdrew the payload's patch (warning when it did);
  // a failure gives false and the error's text.
  base::Result<bool> patchBlocklisted(const base::Context& ctx, apiclient::APIClient& client,
                                      const std::string& kernelVersion,
                                      const std::string& patchVersion);
  // Replaceable (tests); defaults to refreshFixedCVEsImpl.
  std::function<base::Error(const base::Context&, apiclient::APIClient&,
                            const std::optional<payload::Info>&)>
      refreshFixedCVEs;
  // The fixed-CVE query for the CVEs the payload patches (fixedcves.cc):
  // no payload, 304 and 404 keep the stored information; every failure
  // removes it and is returned (text only).
  base::Error refreshFixedCVEsImpl(const base::Context& ctx, apiclient::APIClient& client,
                                   const std::optional<payload::Info>& info);
  // Builds the monitor of a patch that refreshPatch inserts. Replaceable
  // (tests); empty: monitoring::NewPatchApplicationMonitor.
  monitoring::NewMonitorFunc newMonitor;
  // Resumes an interrupted ping schedule (resume.h); its longer work runs in
  // a background task under a child of ctx.
  base::Error fetchAndResumePingState(const base::Context& ctx);
  // Cancels that background task and waits for it; also done when the
  // daemon is destroyed. Call it before the cycle's security log closes.
  void stopResumption();
  // Takes over the patch that the boot step (vexlord-boot) inserted in this
  // boot, once per insertion (bootinsertion.cc): its record
  // boot-insertion is marked reported, a monitor confirms and watches the
  // patch at once, and ping_before, ping_after and the monitor's pings go
  // out in that order once the service can be reached: ping_before is sent
  // at once and, when it is not delivered, again after each status report
  // that the service answered, until it is. Returns without waiting; the
  // work runs on a thread of its own under `ctx`.
  void takeOverBootInsertion(const base::Context& ctx);
  // Called after every status report the service answered.
  void noteServiceAnswered() { service_answered_->TrySend(true); }
  // What the patch steps take from the daemon (revert.h): its state,
  // host, security log, client mode, mitigation start, a ping client from
  // the configured client settings, newMonitor, the metrics' change and
  // the task scanner.
  PatchEnv patchEnv();
  // The progress of the latest revert, when there is one.
  std::optional<RevertProgress> revertProgress();
  // The reverter, made at the first call; null once stopReverts ran.
  std::shared_ptr<Reverter> reverter();
  // Ends a revert's background work (its waits; what it changed stays) and
  // lets none start after. Also done when the daemon is destroyed; call it
  // before the cycle's security log closes.
  void stopReverts();
  void shutdown(const base::Context& ctx);

  // ---- accessors for the daemon's parts
  const osutil::Files& files() const { return *files_; }
  system::System& sys() const { return *sys_; }
  system::VexlorClientMode mode() const { return mode_; }
  logging::SecurityLogger* securityLogger() const { return security_logger_.get(); }
  const NewClientFunc& newClient() const { return new_client_; }
  base::Error lastCheckErr() const { return *std::atomic_load(&last_check_err_); }
  void setLastCheckErr(base::Error e) {
    std::atomic_store(&last_check_err_, std::make_shared<const base::Error>(std::move(e)));
  }
  // True once the configuration-change signal has been raised.
  bool configChanged() const { return config_ch_.IsSet(); }
  int configChangedFd() const { return config_ch_.Fd(); }

 private:
  config::Config config_;
  system::VexlorClientMode mode_;
  std::timed_mutex mu_;
  mutable std::shared_mutex rw_;
  base::Event config_ch_;
  std::shared_ptr<system::System> sys_;
  std::shared_ptr<osutil::Files> files_;
  vexlor::VexlorState state_;
  // One scan of the tasks that hold a transition serves the status and the
  // patch list for a second, however many requests ask.
  std::shared_ptr<kernel::TaskScanner> scanner_ = std::make_shared<kernel::TaskScanner>();
  base::SingleFlight<bool> refresh_group_;
  std::function<void(const base::Context&)> init_mitigation_;
  NewClientFunc new_client_;
  std::shared_ptr<logging::SecurityLogger> security_logger_;
  std::shared_ptr<metrics::Exporter> metrics_;
  std::shared_ptr<const base::Error> last_check_err_ = std::make_shared<const base::Error>();
  // Raised (one slot) when a status report was answered; the boot
  // insertion's pings wait for it when the service could not be reached.
  std::shared_ptr<base::Chan<bool>> service_answered_ = std::make_shared<base::Chan<bool>>(1);
  // The revert's background task (revert.cc).
  std::mutex reverter_mu_;
  std::shared_ptr<Reverter> reverter_;
  bool reverts_stopped_ = false;
  // The resumption's background task (resume.cc). Declared last so that it
  // is cancelled and joined before any other member goes away.
  std::mutex resumer_mu_;
  std::shared_ptr<PingResumer> resumer_;

  friend class DaemonTestPeer;
  // The parts of the daemon implemented in other files reach the record
  // through these.
  friend struct DaemonInternals;
};

// Runs `fn` with the daemon's configuration locked for reading.
struct DaemonInternals {
  static config::Config& config(Daemon& d) { return d.config_; }
  static std::shared_mutex& rw(Daemon& d) { return d.rw_; }
  static std::timed_mutex& mu(Daemon& d) { return d.mu_; }
  static base::Event& configCh(Daemon& d) { return d.config_ch_; }
  static base::SingleFlight<bool>& refreshGroup(Daemon& d) { return d.refresh_group_; }
  static const std::function<void(const base::Context&)>& initMitigation(Daemon& d) {
    return d.init_mitigation_;
  }
};

std::shared_ptr<Daemon> New(Params p);

// The process's refresh lock (refresh.cc): a refresh started through the
// control API outlives the cycle whose daemon started it, and the next
// cycle's daemon has a `mu` of its own. This lock keeps refreshes and the
// changing steps of reverts of different daemons of the process apart, so
// that no two of them download, unpack, promote or insert at the same time.
std::mutex& ProcessRefreshLock();

// The refresh worker's asked delay (periodic::Params::RetryAfter): how long
// the 429 or 503 answers of the service inside a failed refresh's `err` asked
// the daemon to stay away with their Retry-After header, counted from `now`
// (apiclient::FindRetryAfter: the longest when several did; zero for a date
// in the past); nullopt when none did. Every request of a refresh whose
// failure reaches its error carries its answer there: the status report
// (wrapped) and the archive download (its text only, the answer kept). A
// header that is neither form is ignored with the warning "Ignoring the
// service's Retry-After %q: neither a number of seconds nor an HTTP date.".
std::optional<base::Duration> RefreshRetryAfter(const base::Context& ctx, const base::Error& err,
                                                base::Time now);

// What the monitor runs once a freshly inserted patch is confirmed, in place
// of the bare mitigation start: first the earlier live patches of this
// system that the confirmed one replaced are unloaded
// (SystemKernel::RemoveReplacedPatches with `moduleName`, the payload's
// module; info line "Removed live patch module %s, replaced by %s." for each,
// warning "Failed to remove replaced live patch modules: %v." on a failure),
// then `initMitigation` runs when present. Both the refresh cycle and the
// resumption after a restart build their monitors with it.
monitoring::InitMitigationFunc AfterConfirmation(std::shared_ptr<kernel::SystemKernel> kernel,
                                                 std::string moduleName,
                                                 monitoring::InitMitigationFunc initMitigation);

// Records that `payloadInfo` (its module file's SHA-256 `moduleSHA256`)
// was confirmed on the running kernel in this boot (vexlor/boot.h's
// confirmed-patch: the kernel's version text from `kernel`, its uname
// release and build, the boot id), so that the boot step may insert it
// again after a reboot into the same kernel; then runs `next` when present.
// A failure to record is logged as a warning "Cannot record the confirmed
// patch: %v." and changes nothing else. For the completion function of
// every monitor (inside AfterConfirmation's `initMitigation`).
monitoring::InitMitigationFunc RecordingConfirmation(vexlor::VexlorState state,
                                                     std::shared_ptr<kernel::SystemKernel> kernel,
                                                     payload::Info payloadInfo,
                                                     std::string moduleSHA256,
                                                     monitoring::InitMitigationFunc next);

}  // namespace vexlor::daemon

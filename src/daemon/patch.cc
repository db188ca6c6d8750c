// The patch refresh cycle, the status report with its patch query, and the
// blocklist question.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/url.h"
#include "base/files.h"
#include "base/format.h"
#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/events.h"
#include "logging/logging.h"
#include "monitoring/monitor.h"
#include "monitoring/pings.h"
#include "vexlor/apply.h"
#include "vexlor/boot.h"
#include "vexlor/download.h"
#include "vexlor/extract.h"
#include "vexlor/signature.h"

namespace vexlor::daemon {

using base::Error;
using base::Result;

namespace {

// The ordinary zero time stays the zero time ("0001-01-01T00:00:00Z");
// every other time is written in UTC.
std::string UTCText(const base::Time& t) { return t.IsZero() ? t.RFC3339() : t.UTC().RFC3339(); }

using base::SameMessage;

// Removes the downloaded archive however the operation ends; a failure is
// logged (the next refresh tries again, see RemoveStaleArchives).
class ArchiveRemover {
 public:
  ArchiveRemover(const base::Context& ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}
  ~ArchiveRemover() {
    if (Error err = base::RemoveFile(path_)) {
      logging::Warning(ctx_, "Cannot remove the downloaded patch archive: %v.", err);
    }
  }
  ArchiveRemover(const ArchiveRemover&) = delete;
  ArchiveRemover& operator=(const ArchiveRemover&) = delete;

 private:
  const base::Context& ctx_;
  std::string path_;
};

// Removes the archives that downloads which never finished left in `dir`: a
// daemon killed during a download or before unpacking keeps no ArchiveRemover
// running, and each such archive may be as large as a patch. Called under the
// process's refresh lock, so no download of this process is under way.
void RemoveStaleArchives(const base::Context& ctx, const std::string& dir) {
  auto names = base::ReadDir(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!n.starts_with("vexlor-download-") || !n.ends_with(".tgz")) continue;
    std::string path = base::PathJoin({dir, n});
    logging::Debug(ctx, "Removing the archive of an unfinished download %q.", path);
    if (Error err = base::RemoveFile(path)) {
      logging::Warning(ctx, "Cannot remove the downloaded patch archive: %v.", err);
    }
  }
}

// Removes what an extraction left for the next one to clear: the staging
// directory, which after a successful extraction holds the previous payload
// when its removal failed.
void RemoveStaleStaging(const base::Context& ctx, const std::string& payloadDir) {
  const std::string staging = vexlor::stagingDirectory(payloadDir);
  if (!base::Stat(staging).ok()) return;
  if (Error err = base::RemoveAll(staging)) {
    logging::Warning(ctx, "Cannot remove the staging directory %q: %v.", staging, err);
  }
}

using MaybeInfo = std::optional<payload::Info>;

Result<MaybeInfo> Nothing(Error err) { return Result<MaybeInfo>(MaybeInfo(), std::move(err)); }

}  // namespace

Error Daemon::queryAndFetchLatestPatch(const base::Context& ctx, apiclient::APIClient& client) {
  // What an earlier refresh could not remove (a failing disk) goes first,
  // whether or not this one downloads.
  RemoveStaleArchives(ctx, files_->TempDataPath());
  RemoveStaleStaging(ctx, files_->PayloadDirPath());
  logging::Debug(ctx, "Processing machine status.");
  config::Config cfg;
  {
    std::shared_lock l(rw_);
    cfg = config_;
  }

  auto assembled = vexlor::GetStatus(ctx, *sys_, state_, lastCheckErr());
  // A complete status carries its kernel entry; its error then only says
  // that the patch is in a failure state, which is what the report is for.
  if (!assembled.ok() && assembled->Kernels.empty()) return SameMessage(assembled.err());
  const vexlor::Status& status = assembled.value();
  if (status.Kernels.empty()) return Error::New("vexlor status contains no kernel information");

  auto lsb = sys_->LSBInformation();
  if (!lsb.ok()) return SameMessage(lsb.err());
  auto buildDate = sys_->KernelBuildDate(ctx, kernel::RealUname, system::DebianChangelogPath);
  if (!buildDate.ok()) return SameMessage(buildDate.err());

  const vexlor::KernelStatus& running = status.Kernels.front();
  apiclient::ClientStatusReport report;
  if (!status.Hostname.empty()) report.AdditionalData["hostname"] = status.Hostname;
  report.Architecture = status.Architecture;
  report.BootTime = UTCText(status.BootTime);
  report.CPUModel = status.CpuModel;
  report.ClientVersion = status.ClientVersion;
  report.Codename = lsb->Codename;
  if (cfg.CutoffDate) report.Cutoff = UTCText(*cfg.CutoffDate);
  report.Kernel = running.Kernel;
  report.LastCheck = UTCText(status.LastCheck);
  report.VexlorState = running.Vexlor.PatchState;
  report.VexlorVersion = running.Vexlor.Version;
  report.MachineID = status.MachineId;
  report.Uptime = status.Uptime.Seconds();
  report.KernelBuildDate = buildDate->RFC3339();
  report.PatchDelay = std::chrono::duration_cast<std::chrono::seconds>(cfg.PatchDelay).count();

  logging::Debug(ctx, "Sending status update the vexlor server.");
  auto sent = client.SendStatusReport(ctx, status.MachineId, report,
                                      {apiclient::BearerAuthorizer(state_.MachineToken())});
  if (!sent.ok()) {
    Error err = sent.err();
    if (apiclient::IsStatusErr(err, 401)) {
      logging::LogEvent(security_logger_.get(), "Daemon_latestPatch_auth_fail");
      err = ErrUnauthorized;
    }
    return base::Errorf("vexlor check failed: %w", err);
  }
  noteServiceAnswered();
  const apiclient::VexlorLink& link = sent.value();

  if (link.BlockingOptions) {
    if (Error err = state_.StoreBlockingOptions(*link.BlockingOptions)) {
      logging::Warning(ctx, "unable to store applied filters: %v", err);
    }
  } else if (Error err = state_.ClearBlockingOptions(); err && !base::IsNotExist(err)) {
    logging::Err(ctx, "Failed to clear applied filters: %v", err);
  }

  if (link.ExcludedCVEsByQSN) {
    cve::ExcludedCVEData data;
    data.RefreshTimestamp = link.ExcludedCVEsRefreshTimestamp;
    data.CVEsByQSN = *link.ExcludedCVEsByQSN;
    if (Error err = state_.StoreExcludedCVEData(data)) {
      logging::Warning(ctx, "unable to store excluded CVE data: %v", err);
    }
  } else if (Error err = state_.RemoveExcludedCVEData(); err && !base::IsNotExist(err)) {
    logging::Err(ctx, "Failed to clear excluded CVE data: %v", err);
  }

  logging::LogEvent(security_logger_.get(), "Daemon_latestPatch_auth_success");

  if (!link.Supported.empty()) {
    if (Error err = state_.StoreKernelSupportStatus(link.Supported)) {
      logging::Warning(ctx, "failed to store the kernel support status: %v", err);
    }
    if (Error err = state_.StoreKernelSruDate(link.SruDate)) {
      logging::Warning(ctx, "failed to store the kernel SRU date: %v", err);
    }
  }
  if (link.Timestamp) {
    if (Error err = state_.StoreLastPatchTimestamp(*link.Timestamp)) {
      logging::Warning(ctx, "failed to store the last applied patch timestamp: %v", err);
    }
  }

  if (link.URL.empty()) {
    logging::Debug(ctx, "No updates available at this time.");
    return Error();
  }

  // Payload scripts run as root later: nothing downloaded may be used
  // without an integrity check, so a link without a hash is not followed.
  if (link.Hash.empty()) {
    logging::LogEvent(security_logger_.get(), "Daemon_patch_authn_failed");
    return Error::New(
        base::Format("patch link %q carries no hash: refusing to download it", link.URL));
  }

  auto parsed = apiclient::ParseURL(link.URL);
  if (!parsed.ok()) {
    logging::Err(ctx, "Failed to parse patch url: %v.", parsed.err());
    return SameMessage(parsed.err());
  }
  apiclient::URL url = parsed.value();
  if (cfg.Client.TlsPatchDownload) url.scheme = "https";
  const std::string urlText = url.String();
  logging::Debug(ctx, "Patch available - downloading %q.", urlText);

  auto downloader = new_client_(cfg.Client, {apiclient::WithTimeout(payloadDownloadTimeout)});
  if (!downloader.ok()) {
    logging::Err(ctx, "Failed to acquire api client: %v.", downloader.err());
    return SameMessage(downloader.err());
  }

  RemoveStaleArchives(ctx, files_->TempDataPath());
  auto archive = vexlor::DownloadAndVerifyPayload(ctx, *downloader.value(), urlText, link.Hash,
                                                  files_->TempDataPath());
  if (!archive.ok()) {
    logging::LogEvent(security_logger_.get(), base::Is(archive.err(), vexlor::ErrHashsumMismatch)
                                                  ? "Daemon_patch_authn_hash_mismatch"
                                                  : "Daemon_patch_authn_failed");
    // Only the text goes on, but a refusal of the archive's server (a 503
    // with Retry-After) still paces the refresh's retry.
    return apiclient::SameMessageKeepingAnswers(archive.err());
  }
  logging::LogEvent(security_logger_.get(), "Daemon_patch_authn_succeeded");
  ArchiveRemover remover(ctx, archive.value());

  Error cleanupErr;
  if (Error err = vexlor::ExtractPayload(archive.value(), files_->PayloadDirPath(), &cleanupErr)) {
    return SameMessage(err);
  }
  if (cleanupErr) logging::Warning(ctx, "Cannot remove the previous payload: %v.", cleanupErr);
  return Error();
}

Result<bool> Daemon::patchBlocklisted(const base::Context& ctx, apiclient::APIClient& client,
                                      const std::string& kernelVersion,
                                      const std::string& patchVersion) {
  const std::string arch = sys_->CPUInfo().architecture;
  auto answer = client.PatchBlocklisted(ctx, patchVersion, kernelVersion, arch);
  if (!answer.ok()) return Result<bool>(false, SameMessage(answer.err()));
  if (answer.value()) {
    logging::Warning(ctx, "patch %q for kernel %q on %s is blocklisted", patchVersion,
                     kernelVersion, arch);
  }
  return answer.value();
}

Result<MaybeInfo> Daemon::refreshPatch(const base::Context& ctx, apiclient::APIClient& client) {
  Error queryErr;
  Error regErr = RefreshClientInfo(ctx, client);
  if (regErr)
    logging::Warning(ctx, "Failed to refresh client registration information: %v.", regErr);
  if (regErr && base::Is(regErr, ErrUnauthorized)) {
    logging::Debug(ctx, "Vexlor client is not authorized. Will apply existing updates.");
    logging::LogEvent(security_logger_.get(), "Daemon_refresh_auth_patch_fail");
    queryErr = regErr;
  } else {
    queryErr = queryAndFetchLatestPatch(ctx, client);
  }

  if (queryErr) {
    setLastCheckErr(queryErr);
    logging::Warning(ctx, "Failed to refresh patch information: %v.", queryErr);
    metrics_->counters().CountCheck(base::Is(queryErr, ErrUnauthorized)
                                        ? metrics::CheckOutcome::kUnauthorized
                                        : metrics::CheckOutcome::kFailure);
  } else {
    setLastCheckErr(Error());
    metrics_->counters().CountCheck(metrics::CheckOutcome::kSuccess);
  }

  if (Error err = state_.TouchLastCheck()) {
    logging::Err(ctx, "Unable to update last-check: %v.", err);
    if (!queryErr) metrics_->counters().NoteCheckSuccess(base::Now());
    return Nothing(err);
  }
  // The success's time as the status shows the last check.
  if (!queryErr) metrics_->counters().NoteCheckSuccess(state_.LastCheck());

  const payload::Payload payloadDir = state_.Payload();
  auto info = vexlor::PayloadInfo(ctx, payloadDir);
  if (!info.ok()) {
    if (base::Is(info.err(), vexlor::ErrNoPayloadAvailable)) {
      logging::Debug(ctx, "No patch payload available.");
      return Nothing(queryErr);
    }
    return Nothing(base::Join({queryErr, info.err()}));
  }

  std::shared_ptr<kernel::SystemKernel> kern = sys_->Kernel();
  if (Error err = vexlor::PayloadApplicable(ctx, info.value(), *kern)) {
    if (base::Is(err, vexlor::ErrPayloadMismatch)) {
      logging::Err(ctx, "Vexlor kernel mismatch: %v.", err);
      Error removeErr = payloadDir.Remove();
      if (removeErr) logging::Warning(ctx, "Failed to remove payload directory: %v", removeErr);
      return Nothing(base::Join({queryErr, err, removeErr}));
    }
    if (base::Is(err, vexlor::ErrModuleAlreadyInserted)) {
      logging::Debug(ctx, "Patch already inserted.");
      return Result<MaybeInfo>(MaybeInfo(info.value()), queryErr);
    }
    // The kernel version or the module list could not be read (logged
    // there); the insertion itself will tell.
  }

  if (mode_ == system::VexlorModeNoApply) {
    logging::Warning(ctx, "Insertion of vexlor modules disabled.");
    return Nothing(ErrApplyDisabled);
  }

  const payload::Meta& meta = info->Meta;
  auto blocklisted = patchBlocklisted(ctx, client, meta.Version, meta.Revision);
  if (!blocklisted.ok()) {
    logging::Err(ctx, "Failed to check if patch is blocklisted: %v", blocklisted.err());
  } else if (blocklisted.value()) {
    logging::Debug(ctx, "Removing blocklisted patch payload.");
    if (Error err = payloadDir.Remove()) {
      logging::Warning(ctx, "Failed to remove payload directory: %v", err);
    }
    return Nothing(queryErr);
  }

  auto clientId = vexlor::ClientId(state_, *sys_);
  if (!clientId.ok()) return Nothing(base::Join({queryErr, clientId.err()}));
  auto kernelVersion = kern->Version();
  if (!kernelVersion.ok()) return Nothing(base::Join({queryErr, kernelVersion.err()}));

  // The pings and the monitor outlive this refresh, and with it the
  // refresh's service client: they get a client of their own, built from
  // the same settings.
  config::ClientConfig clientConfig;
  {
    std::shared_lock l(rw_);
    clientConfig = config_.Client;
  }
  auto pingClient = new_client_(clientConfig, {});
  if (!pingClient.ok()) {
    logging::Warning(ctx, "Failed to acquire api client: %v.", pingClient.err());
    return Nothing(base::Join({queryErr, SameMessage(pingClient.err())}));
  }

  apiclient::ClientPingPatchStatus record;
  record.Architecture = sys_->CPUInfo().architecture;
  record.Id = clientId.value();
  record.Kernel = kernelVersion.value();
  record.ClientVersion = std::string(config::Version);
  record.PatchVersion = meta.Revision;

  std::shared_ptr<monitoring::PingSender> pings =
      monitoring::NewPingManager(pingClient.value(), monitoring::UptimerOf(sys_), state_);
  auto poller =
      std::make_shared<monitoring::DefaultTransitionPoller>(monitoring::kTransitionPingInterval);
  const monitoring::NewMonitorFunc& make =
      newMonitor ? newMonitor : monitoring::NewMonitorFunc(monitoring::NewPatchApplicationMonitor);
  // What the boot step compares before it inserts this module again.
  auto moduleSum = vexlor::ModuleSHA256(state_.PayloadDir(), info->Module.Filename);
  monitoring::ConfigFunc withConfigs = monitoring::WithConfigs(
      state_, security_logger_, info.value(), record,
      AfterConfirmation(kern, info.value().Module.Name,
                        RecordingConfirmation(state_, kern, info.value(),
                                              moduleSum.ok() ? moduleSum.value() : "",
                                              init_mitigation_)));
  // The monitor outlives this refresh and may outlive the daemon: it tells
  // the process's exporter, not the daemon, of its changes.
  std::shared_ptr<monitoring::PatchApplicationMonitor> monitor =
      make(pings, kern, poller, monitoring::UptimerOf(sys_),
           [withConfigs, m = metrics_](monitoring::MonitorConfig& c) {
             withConfigs(c);
             c.changed = [m](const base::Context& ctx) { m->Changed(ctx); };
           });

  vexlor::ApplyCurrentPayloadParams params{
      .VexlorState = state_,
      .PayloadInfo = info.value(),
      .CurrentKernel = kern,
      .VerifyModuleFunc = vexlor::CheckSignature,
      .DeferFunc = monitor->PostInsertFunc(),
      .PreApplyFunc =
          monitoring::PingSenderFunc(pings, monitoring::kPingBefore, vexlor::kPatchStateApplying,
                                     record, monitoring::kPingSendTimeout),
      .PostApplyFunc =
          monitoring::PingSenderFunc(pings, monitoring::kPingAfter, vexlor::kPatchStateApplying,
                                     record, monitoring::kPingSendTimeout),
      .SecurityLogger = security_logger_.get(),
  };
  // The state goes to the monitor through DeferFunc.
  vexlor::ApplyOutcome applied = vexlor::ApplyCurrentPayload(ctx, params);
  if (applied.Err) {
    logging::Warning(ctx, "Failed to apply patch: %v.", applied.Err);
    return Nothing(base::Join({queryErr, applied.Err}));
  }
  return Result<MaybeInfo>(MaybeInfo(info.value()), queryErr);
}

}  // namespace vexlor::daemon

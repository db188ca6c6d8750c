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
#include "vexlor/hold.h"
#include "vexlor/lastgood.h"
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
  // Runs on each way out of the owning scope, so returns after the download need no removal of
  // their own. A destructor has no result to hand back, so a failure can only be logged.
  ~ArchiveRemover() {
    if (Error err = base::RemoveFile(path_)) {
      logging::Warning(ctx_, "Cannot remove the downloaded patch archive: %v.", err);
    }
  }
  // A copy would run the removal a second time for the same path.
  ArchiveRemover(const ArchiveRemover&) = delete;
  ArchiveRemover& operator=(const ArchiveRemover&) = delete;

 private:
  // Held by reference: the context must outlive this object. It does for a local of the function
  // that was handed the context.
  const base::Context& ctx_;
  std::string path_;
};

// Removes the archives that downloads which never finished left in `dir`: a
// daemon killed during a download or before unpacking keeps no ArchiveRemover
// running, and each such archive may be as large as a patch. Called under the
// process's refresh lock, so no download of this process is under way.
void RemoveStaleArchives(const base::Context& ctx, const std::string& dir) {
  auto names = base::ReadDir(dir);
  // Best effort: a directory that cannot be listed ends the cleanup without a word, and the
  // refresh goes on.
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    // Both ends of the name must match: "vexlor-download-1234.tgz" goes, while
    // "vexlor-download-notes" in the same directory stays.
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
void RemoveStaleStaging(const base::Context& ctx, const std::string& payloadDir,
                        const std::string& lastGoodDir) {
  // Two places are looked at: the staging directory that belongs to the payload directory, and the
  // last good directory's name with ".new" added. A failure at one does not keep the other from
  // being tried.
  for (const std::string& staging : {vexlor::stagingDirectory(payloadDir), lastGoodDir + ".new"}) {
    if (!base::Stat(staging).ok()) continue;
    if (Error err = base::RemoveAll(staging)) {
      logging::Warning(ctx, "Cannot remove the staging directory %q: %v.", staging, err);
    }
  }
  // A last good directory without a readable payload is what a failing
  // disk left of one.
  auto removed = vexlor::RemoveUnreadableLastGood(ctx, lastGoodDir);
  // Three outcomes: an error is a warning, true means a directory was removed and is logged, and
  // false means there was nothing to do and leaves no line.
  if (!removed.ok()) {
    logging::Warning(ctx, "Cannot remove the unreadable last good payload %q: %v.", lastGoodDir,
                     removed.err());
  } else if (removed.value()) {
    logging::Info(ctx, "Removed the last good payload directory %q: it holds no readable payload.",
                  lastGoodDir);
  }
}

// Since when and why, for the log.
std::string HeldText(const vexlor::Hold& h) {
  return base::Format("since %s: %s", h.Since.UTC().RFC3339(), h.Detail);
}

using MaybeInfo = std::optional<payload::Info>;

// A Result here carries a value beside its error, so this is "no payload in use" with or without a
// failure. With an empty Error it is a successful refresh that ended without a patch.
Result<MaybeInfo> Nothing(Error err) { return Result<MaybeInfo>(MaybeInfo(), std::move(err)); }

}  // namespace

// Sends the machine's status, stores what the answer brings and, when it links a patch that is not
// held, downloads, checks and unpacks it. An empty Error covers several endings: no link, a held
// patch, or a new payload in place. The caller therefore looks at the payload directory itself to
// learn what is there. Nothing is inserted into the kernel here; that is left to refreshPatch.
Error Daemon::queryAndFetchLatestPatch(const base::Context& ctx, apiclient::APIClient& client) {
  // What an earlier refresh could not remove (a failing disk) goes first,
  // whether or not this one downloads.
  RemoveStaleArchives(ctx, files_->TempDataPath());
  RemoveStaleStaging(ctx, files_->PayloadDirPath(), files_->LastGoodPayloadDirPath());
  logging::Debug(ctx, "Processing machine status.");
  config::Config cfg;
  {
    // The configuration is copied under the shared lock, which is dropped before the network is
    // used. The rest of the call works with one consistent copy, and a writer does not wait for a
    // download.
    std::shared_lock l(rw_);
    cfg = config_;
  }

  auto assembled = vexlor::GetStatus(ctx, *sys_, state_, lastCheckErr());
  // A complete status carries its kernel entry; its error then only says
  // that the patch is in a failure state, which is what the report is for.
  if (!assembled.ok() && assembled->Kernels.empty()) return SameMessage(assembled.err());
  const vexlor::Status& status = assembled.value();
  // An entry is needed below, where front() on an empty list would be undefined.
  if (status.Kernels.empty()) return Error::New("vexlor status contains no kernel information");

  // These facts are gathered before anything is sent: when one of them is missing, the call ends
  // here and the service gets no report.
  auto lsb = sys_->LSBInformation();
  if (!lsb.ok()) return SameMessage(lsb.err());
  auto buildDate = sys_->KernelBuildDate(ctx, kernel::RealUname, system::DebianChangelogPath);
  if (!buildDate.ok()) return SameMessage(buildDate.err());

  const vexlor::KernelStatus& running = status.Kernels.front();
  apiclient::ClientStatusReport report;
  // An empty host name leaves the key out instead of sending it with an empty value.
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
  // Written in the zone it was read with, for example "2023-11-14T13:30:08+01:00"; the other times
  // of the report go through UTCText.
  report.KernelBuildDate = buildDate->RFC3339();
  // The cast cuts off fractions and does not round: 1500 ms are sent as 1, and 999 ms as 0.
  report.PatchDelay = std::chrono::duration_cast<std::chrono::seconds>(cfg.PatchDelay).count();

  logging::Debug(ctx, "Sending status update the vexlor server.");
  auto sent = client.SendStatusReport(ctx, status.MachineId, report,
                                      {apiclient::BearerAuthorizer(state_.MachineToken())});
  if (!sent.ok()) {
    Error err = sent.err();
    // Only an answer with status 401 becomes ErrUnauthorized, which refreshPatch counts apart from
    // other failures. The %w below keeps the wrapped error reachable, both for base::Is and for a
    // Retry-After that came with the refusal.
    if (apiclient::IsStatusErr(err, 401)) {
      logging::LogEvent(security_logger_.get(), "Daemon_latestPatch_auth_fail");
      err = ErrUnauthorized;
    }
    return base::Errorf("vexlor check failed: %w", err);
  }
  noteServiceAnswered();
  const apiclient::VexlorLink& link = sent.value();

  // The answer is taken as the whole truth for this list: a present one replaces what is stored,
  // an absent one clears it. A file that is already missing is the wanted end state, so not-exist
  // is no error. No failure here stops the refresh. The excluded CVE data below follows the same
  // pattern.
  if (link.BlockingOptions) {
    if (Error err = state_.StoreBlockingOptions(*link.BlockingOptions)) {
      logging::Warning(ctx, "unable to store applied filters: %v", err);
    }
  } else if (Error err = state_.ClearBlockingOptions(); err && !base::IsNotExist(err)) {
    logging::Err(ctx, "Failed to clear applied filters: %v", err);
  }

  if (link.ExcludedCVEsByQSN) {
    cve::ExcludedCVEData data;
    // Time and list are stored as one record, so the stored list keeps the refresh time it came
    // with.
    data.RefreshTimestamp = link.ExcludedCVEsRefreshTimestamp;
    data.CVEsByQSN = *link.ExcludedCVEsByQSN;
    if (Error err = state_.StoreExcludedCVEData(data)) {
      logging::Warning(ctx, "unable to store excluded CVE data: %v", err);
    }
  } else if (Error err = state_.RemoveExcludedCVEData(); err && !base::IsNotExist(err)) {
    logging::Err(ctx, "Failed to clear excluded CVE data: %v", err);
  }

  logging::LogEvent(security_logger_.get(), "Daemon_latestPatch_auth_success");

  // The SRU date is stored only along with a support status; an answer with the date alone changes
  // neither. Unlike the lists above, a missing status or timestamp leaves the stored value as it
  // was.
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

  // By now the other items of the answer have been stored, so an answer without a link still
  // updates them. The payload already in place is left alone.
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

  // A held revision's archive is not fetched again: the service offers the
  // same one until a newer revision is out.
  auto holds = vexlor::LoadHolds(*files_);
  // Unreadable holds do not stop the download. prepareNewPayload then gets an empty list, and
  // refreshPatch inserts nothing if the holds still cannot be read when it gathers its facts.
  if (!holds.ok()) {
    logging::Warning(ctx, "Cannot read the held revisions: %v.", holds.err());
  } else if (const vexlor::Hold* h = vexlor::FindHeldArchive(holds.value(), link.Hash)) {
    logging::Info(ctx,
                  "Patch %s is held on this machine (%s); its archive is not downloaded again.",
                  h->Revision, HeldText(*h));
    return Error();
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

  // The download gets a client of its own, made with payloadDownloadTimeout; the caller's client
  // keeps the limit it was made with.
  auto downloader = new_client_(cfg.Client, {apiclient::WithTimeout(payloadDownloadTimeout)});
  if (!downloader.ok()) {
    logging::Err(ctx, "Failed to acquire api client: %v.", downloader.err());
    return SameMessage(downloader.err());
  }

  RemoveStaleArchives(ctx, files_->TempDataPath());
  auto archive = vexlor::DownloadAndVerifyPayload(ctx, *downloader.value(), urlText, link.Hash,
                                                  files_->TempDataPath());
  if (!archive.ok()) {
    // The event is chosen while the error still has its identity: after the return below, base::Is
    // would no longer recognise the hash mismatch.
    logging::LogEvent(security_logger_.get(), base::Is(archive.err(), vexlor::ErrHashsumMismatch)
                                                  ? "Daemon_patch_authn_hash_mismatch"
                                                  : "Daemon_patch_authn_failed");
    // Only the text goes on, but a refusal of the archive's server (a 503
    // with Retry-After) still paces the refresh's retry.
    return apiclient::SameMessageKeepingAnswers(archive.err());
  }
  logging::LogEvent(security_logger_.get(), "Daemon_patch_authn_succeeded");
  // Created only once there is a verified archive. Each return from here on, whether the patch is
  // held, fails to unpack or is in place, removes the file.
  ArchiveRemover remover(ctx, archive.value());

  Error cleanupErr;
  std::string heldRevision;
  // Meant for the moment when the new payload lies in `staging` and the old one is still in place:
  // prepareNewPayload needs both. The held revision comes back through heldRevision, because the
  // ErrPayloadHeld result does not name it.
  auto beforeExchange = [&](const std::string& staging) -> Error {
    return prepareNewPayload(ctx, staging, link.Hash,
                             holds.ok() ? holds.value() : std::vector<vexlor::Hold>{},
                             &heldRevision);
  };
  if (Error err = vexlor::ExtractPayload(archive.value(), files_->PayloadDirPath(), &cleanupErr,
                                         beforeExchange)) {
    // A hold that is found only after unpacking is an ordinary ending: the empty Error makes
    // refreshPatch count the check as a success.
    if (err.Same(vexlor::ErrPayloadHeld)) {
      logging::Info(ctx, "Patch %s is held on this machine; the downloaded archive is dropped.",
                    heldRevision);
      return Error();
    }
    return SameMessage(err);
  }
  // The new payload is in place by now, so this is only a warning. RemoveStaleStaging tries again
  // at the next refresh.
  if (cleanupErr) logging::Warning(ctx, "Cannot remove the previous payload: %v.", cleanupErr);
  return Error();
}

// Has the last word on an unpacked payload before it replaces the installed one. Only two things
// return an error: the patch is held, or the archive's hash cannot be written beside it. Trouble
// with keeping the outgoing payload as the last good one costs only that copy and returns an empty
// Error.
Error Daemon::prepareNewPayload(const base::Context& ctx, const std::string& staging,
                                const std::string& archiveSHA256,
                                const std::vector<vexlor::Hold>& holds, std::string* heldRevision) {
  // An unreadable meta is not refused here: the revision stays empty and the hold lookup is
  // skipped.
  auto meta = payload::New(staging).ParseMeta();
  const std::string revision = meta.ok() ? meta->Revision : "";
  if (meta.ok()) {
    if (const vexlor::Hold* h = vexlor::FindHold(holds, meta->Version, revision)) {
      // Named by its revision: the next offer of this archive is known by its hash.
      vexlor::Hold named = *h;
      named.ArchiveSHA256 = archiveSHA256;
      // A failure is only logged, since the hold itself still matches by version and revision. The
      // price is that the same archive is downloaded once more before it is dropped again.
      if (auto stored = vexlor::AddHold(*files_, named); !stored.ok()) {
        logging::Warning(ctx, "Cannot record the held patch's archive: %v.", stored.err());
      }
      *heldRevision = revision;
      return vexlor::ErrPayloadHeld;
    }
  }
  // Which archive the payload came from, for a hold made of it later.
  if (Error err = base::WriteFileAtomic(base::PathJoin({staging, payload::kArchiveSHA256File}),
                                        archiveSHA256 + "\n", 0600)) {
    return err;
  }
  // The outgoing payload is the last good one when it ran confirmed here.
  const std::string payloadDir = files_->PayloadDirPath();
  auto outgoing = vexlor::InstalledPayload(ctx, payloadDir);
  // No outgoing payload, or an unreadable one, leaves nothing to keep.
  if (!outgoing.ok() || !outgoing.value()) return Error();
  auto confirmed = vexlor::LoadConfirmedPatch(*files_);
  auto running = sys_->Kernel()->Version();
  // Without both facts it cannot be told whether the outgoing payload ran confirmed on this
  // kernel, so an earlier last good copy is left as it is.
  if (!confirmed.ok() || !running.ok()) return Error();
  if (!vexlor::KeepAsLastGood(*outgoing.value(), payloadDir, revision, confirmed.value(),
                              running.value(), vexlor::RunningKernelBuild(), holds)) {
    return Error();
  }
  const std::string kept = outgoing.value()->Meta.Revision;
  if (Error err = vexlor::PreserveAsLastGood(payloadDir, files_->LastGoodPayloadDirPath())) {
    logging::Warning(ctx, "Cannot keep patch %s as the last good patch: %v.", kept, err);
  } else {
    logging::Info(ctx, "Keeping patch %s as the last good patch.", kept);
  }
  return Error();
}

// Asks the service whether one patch is blocklisted for one kernel on this machine's architecture.
// A failed question gives false together with the error, so a caller must look at ok() before it
// takes false for an answer.
Result<bool> Daemon::patchBlocklisted(const base::Context& ctx, apiclient::APIClient& client,
                                      const std::string& kernelVersion,
                                      const std::string& patchVersion) {
  const std::string arch = sys_->CPUInfo().architecture;
  // The client takes the patch version before the kernel version, the reverse of this method's own
  // parameters. Both are strings, so the compiler would not notice a swap.
  auto answer = client.PatchBlocklisted(ctx, patchVersion, kernelVersion, arch);
  if (!answer.ok()) return Result<bool>(false, SameMessage(answer.err()));
  if (answer.value()) {
    logging::Warning(ctx, "patch %q for kernel %q on %s is blocklisted", patchVersion,
                     kernelVersion, arch);
  }
  return answer.value();
}

// One refresh cycle: registration, report and download, then the decision which payload goes into
// the kernel. A failed query does not end it, because a payload already on disk can still be
// applied. The result can therefore hold a payload and queryErr at once, and callers must look at
// both.
Result<MaybeInfo> Daemon::refreshPatch(const base::Context& ctx, apiclient::APIClient& client) {
  Error queryErr;
  Error regErr = RefreshClientInfo(ctx, client);
  if (regErr)
    logging::Warning(ctx, "Failed to refresh client registration information: %v.", regErr);
  // Only a missing authorization skips the query. After any other registration failure the query
  // still runs, and its outcome alone decides queryErr; regErr has then only been logged.
  if (regErr && base::Is(regErr, ErrUnauthorized)) {
    logging::Debug(ctx, "Vexlor client is not authorized. Will apply existing updates.");
    logging::LogEvent(security_logger_.get(), "Daemon_refresh_auth_patch_fail");
    queryErr = regErr;
  } else {
    queryErr = queryAndFetchLatestPatch(ctx, client);
  }

  if (queryErr) {
    // Kept beyond this cycle: queryAndFetchLatestPatch passes lastCheckErr() to GetStatus when it
    // assembles the next report.
    setLastCheckErr(queryErr);
    logging::Warning(ctx, "Failed to refresh patch information: %v.", queryErr);
    metrics_->counters().CountCheck(base::Is(queryErr, ErrUnauthorized)
                                        ? metrics::CheckOutcome::kUnauthorized
                                        : metrics::CheckOutcome::kFailure);
  } else {
    setLastCheckErr(Error());
    metrics_->counters().CountCheck(metrics::CheckOutcome::kSuccess);
  }

  // The time is written after failed checks too. If it cannot be written, the cycle ends before
  // any insertion, and a successful check is noted with the current time, as there is no stored
  // one to read back.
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
  bool inserted = false;
  // Three kinds of error are told apart. A payload for another kernel is removed, and the last
  // good one is checked for the same reason. A module already inserted is only noted, because a
  // hold may still require its removal. Anything else goes on to the decision.
  if (Error err = vexlor::PayloadApplicable(ctx, info.value(), *kern)) {
    if (base::Is(err, vexlor::ErrPayloadMismatch)) {
      logging::Err(ctx, "Vexlor kernel mismatch: %v.", err);
      Error removeErr = payloadDir.Remove();
      if (removeErr) logging::Warning(ctx, "Failed to remove payload directory: %v", removeErr);
      removeLastGoodOfOtherKernel(ctx);
      return Nothing(base::Join({queryErr, err, removeErr}));
    }
    if (base::Is(err, vexlor::ErrModuleAlreadyInserted)) inserted = true;
    // Otherwise the kernel version or the module list could not be read
    // (logged there); the insertion itself will tell.
  }

  // The payload, the last good payload, their lock files and the holds.
  PatchEnv env = patchEnv();
  // Stays empty when the running kernel's version cannot be read. The branches below that
  // dereference it depend on a Word from DecidePatch, which runs only after the facts were
  // gathered.
  std::optional<vexlor::GatheredFacts> gathered;
  vexlor::PatchDecision decision;
  if (auto running = kern->Version(); running.ok()) {
    gathered = vexlor::GatherPatchFacts(ctx, state_, *kern, running.value(), env.mode);
    if (gathered->holdsErr) {
      // Whether a revision is held cannot be told: nothing goes in.
      logging::Warning(ctx, "Cannot read the held revisions: %v.", gathered->holdsErr);
      // A module that is already loaded stays and is reported as the patch in use.
      if (inserted) return Result<MaybeInfo>(MaybeInfo(info.value()), queryErr);
      return Nothing(base::Join({queryErr, gathered->holdsErr}));
    }
    decision = vexlor::DecidePatch(gathered->facts);
    // Carried out at once as a decision of its own, because some of the branches below return
    // without carrying out any steps.
    if (decision.RemoveLastGood) {
      vexlor::PatchDecision removal;
      removal.RemoveLastGood = true;
      CarryOutQuickSteps(ctx, env, *gathered, removal, "");
    }
  }
  const std::string& word = decision.Word;
  // Held but still in the kernel: getting it out is the Reverter's work, which is resumed here.
  // The cycle reports no payload in use.
  if (word == "resume-revert" || word == "unload-held") {
    logging::Info(ctx, "Patch %s is held and still loaded: %s.", info->Meta.Revision,
                  decision.Reason);
    if (std::shared_ptr<Reverter> r = reverter()) r->Resume(ctx);
    return Nothing(queryErr);
  }
  if (word == "held") {
    logging::Info(ctx, "Patch %s is held on this machine; not inserting it.", info->Meta.Revision);
    return Nothing(queryErr);
  }
  if (word == "promote" || word == "last-good") {
    logging::Info(ctx, "Patch %s is held on this machine: %s.", info->Meta.Revision,
                  decision.Reason);
    StepsDone done = CarryOutQuickSteps(ctx, env, *gathered, decision, "");
    if (done.err) {
      logging::Warning(ctx, "Failed to apply the last good patch: %v.", done.err);
      return Nothing(base::Join({queryErr, done.err}));
    }
    // The patch now in use is the last good one, not the held one that `info` describes.
    return Result<MaybeInfo>(MaybeInfo(*gathered->lastGood), queryErr);
  }
  // Looked at only after the decision: a loaded module that turned out to be held has already left
  // through the branches above.
  if (inserted) {
    logging::Debug(ctx, "Patch already inserted.");
    return Result<MaybeInfo>(MaybeInfo(info.value()), queryErr);
  }

  if (mode_ == system::VexlorModeNoApply) {
    logging::Warning(ctx, "Insertion of vexlor modules disabled.");
    // Returned in place of queryErr, which by now has been logged and kept by setLastCheckErr.
    return Nothing(ErrApplyDisabled);
  }

  const payload::Meta& meta = info->Meta;
  // Only a definite yes drops the payload, and that is no failure of the refresh: queryErr goes
  // back unchanged. An unanswered question is logged, and the insertion goes ahead.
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

  Insertion insertion = InsertPatch(ctx, env, info.value());
  // A setup error ends the cycle at once, whereas an error in `applied` may still lead to the last
  // good patch.
  if (insertion.setupErr) return Nothing(base::Join({queryErr, insertion.setupErr}));
  const vexlor::ApplyOutcome& applied = insertion.applied;
  if (applied.Err) {
    logging::Warning(ctx, "Failed to apply patch: %v.", applied.Err);
    if (word == "fallback") {
      // The crash guard refused it: the last good patch takes its place.
      vexlor::PatchDecision rest = decision;
      // The removal was carried out above and the payload has just been tried, so both are
      // switched off; what is left of the decision brings in the last good patch.
      rest.RemoveLastGood = false;
      rest.AttemptPayload = false;
      StepsDone done = CarryOutQuickSteps(
          ctx, env, *gathered, rest,
          base::Format("the lock file refused it (%s); the last good patch %s took its place",
                       applied.Err.Message(), gathered->lastGood->Meta.Revision));
      // When the last good patch goes in, the first failure is not returned; it is in the log and
      // in the text handed to CarryOutQuickSteps. When both fail, both errors are joined.
      if (!done.err) return Result<MaybeInfo>(MaybeInfo(*gathered->lastGood), queryErr);
      logging::Warning(ctx, "Failed to apply the last good patch: %v.", done.err);
      return Nothing(base::Join({queryErr, applied.Err, done.err}));
    }
    return Nothing(base::Join({queryErr, applied.Err}));
  }
  return Result<MaybeInfo>(MaybeInfo(info.value()), queryErr);
}

// Called when the installed payload proved to be for another kernel. The last good payload is
// judged by its own meta, as it may well be for the running kernel and then stays. It also stays
// when it or the kernel's version cannot be read.
void Daemon::removeLastGoodOfOtherKernel(const base::Context& ctx) {
  auto lastGood = vexlor::InstalledPayload(ctx, files_->LastGoodPayloadDirPath());
  if (!lastGood.ok() || !lastGood.value()) return;
  auto running = sys_->Kernel()->Version();
  if (!running.ok() || lastGood.value()->Meta.Version == running.value()) return;
  if (Error err = vexlor::RemoveLastGood(files_->LastGoodPayloadDirPath())) {
    logging::Warning(ctx, "Cannot remove the last good patch: %v.", err);
    return;
  }
  // The meta was read before the directory went, so the message can still name the revision and
  // the kernel.
  logging::Info(ctx, "Removed the last good patch %s: it is for kernel %s.",
                lastGood.value()->Meta.Revision, lastGood.value()->Meta.Version);
}

}  // namespace vexlor::daemon

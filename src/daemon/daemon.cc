// The daemon record, its construction, and the operations through which
// the control API reads the state, the status and the configuration.
#include "daemon/daemon.h"

#include <mutex>
#include <shared_mutex>

#include "kernel/kernel.h"
#include "logging/logging.h"
#include "vexlor/boot.h"

namespace vexlor::daemon {

using base::Error;

// Members are initialised in declaration order, so files_ is set before state_ is built from it;
// p.Files has been moved from by then. An empty NewClient or Metrics is replaced here, which lets
// the other methods use both without a check.
Daemon::Daemon(Params p)
    : config_(std::move(p.Cfg)),
      mode_(p.Mode),
      sys_(std::move(p.Sys)),
      files_(std::move(p.Files)),
      state_(vexlor::NewVexlorState(files_)),
      init_mitigation_(std::move(p.InitMitigation)),
      new_client_(p.NewClient ? std::move(p.NewClient) : NewClientFunc(newAPIClient)),
      security_logger_(std::move(p.SecurityLogger)),
      metrics_(p.Metrics ? std::move(p.Metrics)
                         : std::make_shared<metrics::Exporter>("", base::Now())) {
  // The closure holds a plain `this`, which stays valid because the mutex members make a daemon
  // impossible to copy or move.
  refreshFixedCVEs = [this](const base::Context& ctx, apiclient::APIClient& client,
                            const std::optional<payload::Info>& info) {
    return refreshFixedCVEsImpl(ctx, client, info);
  };
}

Daemon::~Daemon() {
  // The revert's background work has to end first, while the members it uses still exist. The
  // exporter may be shared with the daemons of other cycles and outlive this one, so it must then
  // let go of the pointer to it.
  stopReverts();
  metrics_->Detach(this);
}

std::shared_ptr<Daemon> New(Params p) { return std::make_shared<Daemon>(std::move(p)); }

bool Daemon::IsEnabled() { return !state_.MachineToken().empty(); }

config::Config Daemon::GetConfig(const base::Context&) {
  // The returned copy is made before the lock is released, so a caller never sees a half-replaced
  // configuration.
  std::shared_lock l(rw_);
  return config_;
}

Error Daemon::UpdateConfig(const base::Context& ctx, const config::Config& cfg) {
  // Held through the save as well, so two concurrent updates cannot leave one configuration in
  // memory and the other in the file. Readers wait for the disk write in return.
  std::unique_lock l(rw_);
  logging::Debug(ctx, "Updating config.");
  config_ = cfg;
  // The memory copy is already replaced here and is not rolled back when the save fails.
  Error saveErr = config_.Save("");
  if (saveErr) logging::Err(ctx, "Failed to save config: %v.", saveErr);
  // Raised also when saving failed: the next cycle then runs with the file
  // as it was. Raising it again changes nothing.
  config_ch_.Set();
  if (saveErr) return Error::New(saveErr.Message());
  return Error();
}

base::Result<vexlor::LivePatches> Daemon::LivePatches(const base::Context& ctx) {
  vexlor::StatusOptions options;
  options.scanner = scanner_;
  return vexlor::GetLivePatches(ctx, state_, options);
}

base::Result<vexlor::Status> Daemon::Status(const base::Context& ctx) {
  vexlor::StatusOptions options;
  options.scanner = scanner_;
  auto status = vexlor::GetStatus(ctx, *sys_, state_, lastCheckErr(), options);
  if (!status.ok()) return status;
  vexlor::Status s = std::move(status).value();
  if (mode_ != system::VexlorModeNormal) s.Mode = mode_.String();
  // A revert that has not ended yet: what it waits for.
  if (std::optional<RevertProgress> p = revertProgress(); p && !p->Done() && !s.Kernels.empty()) {
    vexlor::RevertStatus r;
    r.Outcome = p->Outcome;
    r.Revision = p->Revision;
    r.LastGood = p->LastGood;
    r.Since = p->Since;
    r.Waiting = p->Waiting;
    r.Message = p->Message;
    r.TasksPending = p->TasksPending;
    r.Tasks = p->Tasks;
    // front() is defined only because the condition above requires a non-empty Kernels.
    s.Kernels.front().Vexlor.Revert = std::move(r);
  }
  {
    // Taken just for these two reads: gathering the status above happens without the lock, so a
    // slow one does not hold up UpdateConfig.
    std::shared_lock l(rw_);
    s.UsingPatchDelay = config_.PatchDelay != base::Duration(0);
    s.UsingCutoffDate = config_.CutoffDate.has_value();
  }
  return s;
}

// The closure owns its kernel reference, name and callback, so it can run long after the caller
// has returned. A RecordingConfirmation passed as `initMitigation` therefore runs after the
// removal step.
monitoring::InitMitigationFunc AfterConfirmation(std::shared_ptr<kernel::SystemKernel> kern,
                                                 std::string moduleName,
                                                 monitoring::InitMitigationFunc initMitigation) {
  return [kern = std::move(kern), moduleName = std::move(moduleName),
          initMitigation = std::move(initMitigation)](const base::Context& ctx) {
    if (kern) {
      base::Result<std::vector<std::string>> removed = kern->RemoveReplacedPatches(moduleName);
      // Walked before ok() is checked, so that names which come along with a failure are logged
      // too.
      for (const std::string& name : removed.value()) {
        logging::Info(ctx, "Removed live patch module %s, replaced by %s.", name,
                      kernel::PatchSysfsName(moduleName));
      }
      if (!removed.ok()) {
        logging::Warning(ctx, "Failed to remove replaced live patch modules: %v.", removed.err());
      }
    }
    // Reached after a failed removal as well: leftover modules do not hold back the mitigation
    // start.
    if (initMitigation) initMitigation(ctx);
  };
}

// The payload's identity is fixed when the closure is built, while the kernel build, boot id and
// time are read when it runs, so the record describes the moment of confirmation.
monitoring::InitMitigationFunc RecordingConfirmation(vexlor::VexlorState state,
                                                     std::shared_ptr<kernel::SystemKernel> kern,
                                                     payload::Info payloadInfo,
                                                     std::string moduleSHA256,
                                                     monitoring::InitMitigationFunc next) {
  return [state = std::move(state), kern = std::move(kern), info = std::move(payloadInfo),
          sum = std::move(moduleSHA256), next = std::move(next)](const base::Context& ctx) {
    vexlor::ConfirmedPatch rec;
    const vexlor::KernelBuild build = vexlor::RunningKernelBuild();
    rec.KernelRelease = build.Release;
    rec.KernelBuild = build.Version;
    rec.Revision = info.Meta.Revision;
    rec.Module = info.Module.Name;
    rec.ModuleSHA256 = sum;
    rec.BootId = vexlor::BootId(state.files());
    rec.Confirmed = base::Now();
    base::Error err;
    // A missing kernel, an unreadable version and a failed store all end in `err`, so one warning
    // covers the three. Nothing is stored unless the version was read.
    if (!kern) {
      err = base::Error::New("no kernel to name");
    } else if (auto v = kern->Version(); !v.ok()) {
      err = v.err();
    } else {
      // `v` comes from the condition above and is still in scope in this branch, where it is known
      // to hold a value.
      rec.Kernel = v.value();
      err = vexlor::StoreConfirmedPatch(state.files(), rec);
    }
    if (err) {
      logging::Warning(ctx, "Cannot record the confirmed patch: %v.", err);
    } else {
      logging::Debug(ctx, "Recorded patch %s as confirmed on kernel %s.", rec.Revision, rec.Kernel);
    }
    // Runs whether or not the record was written, so a storage failure does not stop the rest of
    // the chain.
    if (next) next(ctx);
  };
}

}  // namespace vexlor::daemon

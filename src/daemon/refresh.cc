// The refresh entry: one refresh at a time, shared with every caller that
// arrives while it runs.
#include <mutex>
#include <shared_mutex>

#include "daemon/daemon.h"
#include "logging/events.h"
#include "logging/logging.h"

namespace vexlor::daemon {

using base::Error;

// One mutex for the whole process, whereas mu_ belongs to a single Daemon: it keeps the runs of
// two Daemon objects apart.
std::mutex& ProcessRefreshLock() {
  static std::mutex mu;
  return mu;
}

namespace {

// The two mode refusals are looked for with Is, so they are also found inside a wrapped error,
// while ErrDisabled has to be the error itself.
metrics::RefreshOutcome OutcomeOf(const Error& err) {
  if (!err) return metrics::RefreshOutcome::kSuccess;
  if (base::Is(err, ErrRefreshDisabled) || base::Is(err, ErrApplyDisabled)) {
    return metrics::RefreshOutcome::kDisabled;
  }
  if (err.Same(ErrDisabled)) return metrics::RefreshOutcome::kNotEnabled;
  return metrics::RefreshOutcome::kFailure;
}

}  // namespace

// Empty when err carries no hint and also, after a warning, when the header's value gave no delay.
// A delay of zero is a real answer, distinct from empty.
std::optional<base::Duration> RefreshRetryAfter(const base::Context& ctx, const Error& err,
                                                base::Time now) {
  std::optional<apiclient::RetryAfterHint> hint = apiclient::FindRetryAfter(err, now);
  if (!hint) return std::nullopt;
  if (!hint->Delay) {
    logging::Warning(ctx,
                     "Ignoring the service's Retry-After %q: neither a number of seconds nor an "
                     "HTTP date.",
                     hint->Value);
  }
  return hint->Delay;
}

// A missing token is no error for the caller. That check sits outside the group, so such calls are
// counted one by one.
Error Daemon::Refresh(const base::Context& ctx) {
  if (state_.MachineToken().empty()) {
    logging::Info(ctx, "Vexlor client not enabled, skipping refresh.");
    logging::LogEvent(security_logger_.get(), "Daemon_refresh_auth_fail");
    metrics_->counters().CountRefresh(metrics::RefreshOutcome::kNotEnabled);
    metricsChanged(ctx);
    return Error();
  }
  // The run uses the ctx of the caller that starts it; a caller that joins only receives the
  // result.
  auto outcome = refresh_group_.Do("refresh", [&]() -> base::Result<bool> {
    Error err = doRefresh(ctx);
    // Once per run, however many callers share it.
    metrics_->counters().CountRefresh(OutcomeOf(err));
    metricsChanged(ctx);
    if (err) return err;
    return true;
  });
  return outcome.err;
}

Error Daemon::doRefresh(const base::Context& ctx) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return Error::New("Could not perform refresh - client shutdown in progress");
  }
  // Checked again under the lock, because the token can vanish after Refresh looked.
  if (state_.MachineToken().empty()) return ErrDisabled;
  if (mode_ == system::VexlorModeNoRefresh) {
    logging::Warning(ctx, "Vexlor client refreshes disabled.");
    return ErrRefreshDisabled;
  }

  // The first try only serves to log before blocking; mu_ stays held during the wait.
  std::unique_lock<std::mutex> processLock(ProcessRefreshLock(), std::try_to_lock);
  if (!processLock.owns_lock()) {
    logging::Debug(ctx, "Waiting for the refresh of the previous cycle to finish.");
    processLock.lock();
  }

  config::ClientConfig clientConfig;
  {
    std::shared_lock l(rw_);
    clientConfig = config_.Client;
  }
  auto client = new_client_(clientConfig, {});
  if (!client.ok()) {
    logging::Warning(ctx, "Failed to acquire api client: %v.", client.err());
    return Error::New(client.err().Message());
  }

  auto info = refreshPatch(ctx, *client.value());
  std::optional<payload::Info> payloadInfo;
  // A failed patch refresh does not end the run: the CVE step still follows, with an empty
  // payloadInfo.
  if (!info.ok()) {
    logging::Err(ctx, "refresh patch failed: %v", info.err());
  } else {
    payloadInfo = info.value();
  }

  Error cveErr = refreshFixedCVEs ? refreshFixedCVEs(ctx, *client.value(), payloadInfo)
                                  : refreshFixedCVEsImpl(ctx, *client.value(), payloadInfo);
  if (cveErr) logging::Err(ctx, "fetch fixed CVEs failed: %v", cveErr);

  // A CVE failure is only logged above; callers see the patch step's error alone.
  return info.err();
}

}  // namespace vexlor::daemon

// Registration: enabling and disabling the machine, and renewing the
// stored client information.
#include <mutex>
#include <shared_mutex>

#include "apiclient/from_config.h"
#include "daemon/daemon.h"
#include "logging/events.h"
#include "logging/logging.h"

namespace vexlor::daemon {

using base::Error;

// The client settings are put into an otherwise empty Config because WithDefaults works on a whole
// Config, and just the Client part is taken back out. An error from NewFromConfig is passed on as
// it is, so Enable and Disable can put its message in their own error or warning.
base::Result<std::shared_ptr<apiclient::APIClient>> newAPIClient(
    const config::ClientConfig& cfg, const std::vector<apiclient::Option>& options) {
  // An unset server or dial timeout gets its default here, so that callers
  // may hand in the settings as configured.
  config::Config c;
  c.Client = cfg;
  auto client = apiclient::NewFromConfig(c.WithDefaults().Client, options);
  if (!client.ok()) return client.err();
  return std::shared_ptr<apiclient::APIClient>(std::move(client).value());
}

namespace {

// What the service said about a machine being enabled.
struct Registration {
  // The token to store: the one the service issued, or the resource token itself when the caller
  // handed one in.
  std::string machineToken;
  // Starts as the machine id and is replaced when a registration answers with a different,
  // non-empty id.
  std::string clientId;
  std::string tier;
  // Stays empty when the answer carried no directives, and Enable then leaves the stored ones as
  // they are.
  std::optional<apiclient::Directives> directives;
};

// Enabling and disabling change what the metrics show (whatever stayed of
// an attempt that failed half-way too).
class MetricsChangedOnReturn {
 public:
  // Holds references, so it has to be a local of a method whose daemon and context outlive it. It
  // is created after the check for the current state, so a call refused there reports no change.
  MetricsChangedOnReturn(Daemon& d, const base::Context& ctx) : d_(d), ctx_(ctx) {}
  ~MetricsChangedOnReturn() { d_.metricsChanged(ctx_); }
  // A copy would report the same change a second time when it is destroyed.
  MetricsChangedOnReturn(const MetricsChangedOnReturn&) = delete;
  MetricsChangedOnReturn& operator=(const MetricsChangedOnReturn&) = delete;

 private:
  Daemon& d_;
  const base::Context& ctx_;
};

}  // namespace

// Turns a token into stored registration state and returns the machine token. An authorization
// token is exchanged for a machine token through RegisterClient, while a resource token is checked
// with ClientInfo and kept. Nothing is stored until the service has accepted the token, so a
// refusal leaves the machine as it was.
base::Result<std::string> Daemon::Enable(const base::Context& ctx, const std::string& authToken) {
  if (!state_.MachineToken().empty()) return ErrAlreadyEnabled;
  MetricsChangedOnReturn changed(*this, ctx);

  auto machineId = sys_->MachineId();
  if (!machineId.ok()) return Error::New(machineId.err().Message());

  config::ClientConfig clientConfig;
  {
    // The settings are copied under the shared lock, so that the lock is not held while the client
    // is built and the request is on its way.
    std::shared_lock l(rw_);
    clientConfig = config_.Client;
  }
  auto client = new_client_(clientConfig, {});
  if (!client.ok()) return Error::New(client.err().Message());

  Registration reg;
  reg.clientId = machineId.value();
  if (!apiclient::IsResourceToken(authToken)) {
    logging::Info(ctx, "Registering client with authorization token.");
    auto answer = client.value()->RegisterClient(ctx, machineId.value(),
                                                 {apiclient::BearerAuthorizer(authToken)});
    Error err = answer.err();
    // A registration that hands out no machine token would leave the
    // machine looking enabled to the caller while nothing can be stored.
    if (!err && answer->Token.empty()) {
      err = Error::New("the server returned no machine token");
    }
    if (err) {
      logging::Err(ctx, "failed to register client: %s", err.Message());
      logging::LogEvent(security_logger_.get(), "Daemon_enable_authToken_fail");
      return base::Errorf("failed to register client: %v", err);
    }
    // The service answers with the client id it already knows for this
    // machine id; an answer without one keeps the machine id.
    if (!answer->Id.empty() && answer->Id != machineId.value()) {
      logging::Warning(ctx, "Machine id %s already registered, using client id %s.",
                       machineId.value(), answer->Id);
      reg.clientId = answer->Id;
    }
    reg.machineToken = answer->Token;
    reg.tier = answer->Tier;
    reg.directives = answer->Directives;
  } else {
    logging::Info(ctx, "Validating client resource token.");
    auto answer = client.value()->ClientInfo(ctx, machineId.value(),
                                             {apiclient::BearerAuthorizer(authToken)});
    if (!answer.ok()) {
      logging::Err(ctx, "failed to retrieve client info: %s", answer.err().Message());
      logging::LogEvent(security_logger_.get(), "Daemon_enable_machineToken_fail");
      return base::Errorf("Could not retrieve client information: %v", answer.err());
    }
    // The service issues nothing on this path. The id stays the machine id, and any id in the
    // answer is not looked at.
    reg.machineToken = authToken;
    reg.tier = answer->Tier;
    reg.directives = answer->Directives;
  }

  // The first failing write ends the call, and what was written before it stays. If the client id
  // cannot be stored, for example, the token is already there and another Enable gets
  // ErrAlreadyEnabled.
  if (Error e = state_.StoreMachineToken(reg.machineToken)) {
    return base::Errorf("cannot store machine token: %v", e);
  }
  if (Error e = state_.StoreClientId(reg.clientId)) {
    return base::Errorf("failed to store client id: %v", e);
  }
  if (Error e = state_.StoreClientInfo(reg.tier)) return Error::New(e.Message());
  if (reg.directives) {
    if (Error e = state_.StoreDirectives(reg.directives->ReportHostname)) {
      return base::Errorf("cannot store server directives: %v", e);
    }
  }

  // Declared outside the block so that the result outlives the lock. The lock is exclusive because
  // config_ may change, and it is released before anything is logged.
  base::Result<bool> cleared(false);
  {
    std::unique_lock l(rw_);
    cleared = config_.ClearHostedOnlyFeatures();
  }
  if (!cleared.ok()) return Error::New(cleared.err().Message());
  if (cleared.value()) {
    logging::Warning(ctx,
                     "The cutoff-date and patch-delay settings have been cleared: they are only "
                     "available with Tarnwick's hosted vexlor server.");
  }

  // Both events come after the last step that can fail, so a failed store or config change logs
  // neither of them.
  logging::LogEvent(security_logger_.get(), "Daemon_enable_success");
  logging::LogEvent(security_logger_.get(), "Daemon_machineToken_created");
  return reg.machineToken;
}

// Tells the service first and then removes the local registration. Trouble with the service is
// logged as a warning and does not keep the machine enabled.
Error Daemon::Disable(const base::Context& ctx) {
  const std::string machineToken = state_.MachineToken();
  if (machineToken.empty()) return ErrDisabled;
  MetricsChangedOnReturn changed(*this, ctx);

  // The id is resolved before anything is removed: the deregistration needs it, and a failure here
  // returns with the stored state untouched.
  auto clientId = vexlor::ClientId(state_, *sys_);
  if (!clientId.ok()) return Error::New(clientId.err().Message());

  if (!apiclient::IsResourceToken(machineToken)) {
    logging::Info(ctx, "Sending client deregistration request to server.");
    config::ClientConfig clientConfig;
    {
      std::shared_lock l(rw_);
      clientConfig = config_.Client;
    }
    auto client = new_client_(clientConfig, {});
    if (!client.ok()) {
      logging::Warning(ctx, "Failed to acquire api client: %v.", client.err());
    } else {
      Error err = client.value()->DeregisterClient(ctx, clientId.value(),
                                                   {apiclient::BearerAuthorizer(machineToken)});
      // 204 is how the service confirms a deletion.
      if (err && !err.Same(apiclient::ErrNoContent)) {
        logging::Warning(ctx, "Cannot disable machine: %v.", err);
      }
    }
  } else {
    logging::Info(ctx, "Disabling client using resource token.");
  }

  // The token goes last because it is what marks the machine as enabled. Failing to remove the
  // other two items, for instance because they were not there, is just a warning.
  if (Error e = state_.RemoveClientInfo()) {
    logging::Warning(ctx, "Failed to remove client information: %v.", e);
  }
  if (Error e = state_.RemoveClientId()) {
    logging::Warning(ctx, "Failed to remove client id: %v.", e);
  }
  if (Error e = state_.RemoveMachineToken()) {
    logging::Err(ctx, "Failed to remove machine token: %v.", e);
    return ErrDisabled;
  }
  logging::LogEvent(security_logger_.get(), "Daemon_disable_success");
  return Error();
}

// Renews the stored tier once it is older than clientInfoRefreshInterval. The caller supplies the
// client, so unlike Enable and Disable this builds none.
Error Daemon::RefreshClientInfo(const base::Context& ctx, apiclient::APIClient& client) {
  auto tier = state_.Tier();
  if (!tier.ok() && !base::IsNotExist(tier.err())) return Error::New(tier.err().Message());
  // A missing file is information of infinite age.
  if (tier.ok() && base::Now().Sub(tier->LastUpdate) <= clientInfoRefreshInterval) {
    logging::Warning(ctx, "Client information is recent, not refreshing.");
    return Error();
  }

  auto clientId = vexlor::ClientId(state_, *sys_);
  if (!clientId.ok()) return Error::New(clientId.err().Message());

  auto info = client.ClientInfo(ctx, clientId.value(),
                                {apiclient::BearerAuthorizer(state_.MachineToken())});
  if (!info.ok()) {
    // A 401 that matches here becomes ErrUnauthorized, which callers can compare against. One with
    // a JSON error body does not match and keeps the service's own message.
    if (apiclient::IsStatusErr(info.err(), 401)) {
      logging::LogEvent(security_logger_.get(), "Daemon_refresh_client_info_failed");
      return ErrUnauthorized;
    }
    return Error::New(info.err().Message());
  }
  // Storing the tier also renews LastUpdate, which starts the interval again even when the tier is
  // unchanged.
  if (Error e = state_.StoreClientInfo(info->Tier)) return Error::New(e.Message());
  return Error();
}

}  // namespace vexlor::daemon

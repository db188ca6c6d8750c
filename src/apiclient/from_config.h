// Building a service client from the configuration's client part.
//
//   auto c = apiclient::NewFromConfig(cfg.WithDefaults().Client, {apiclient::WithTimeout(20min)});
//
// Header-only on purpose: it reads only plain fields of config::ClientConfig,
// so the client library itself does not depend on the configuration module.
#pragma once

#include <memory>
#include <vector>

#include "apiclient/apiclient.h"
#include "config/config.h"

namespace vexlor::apiclient {

// Params from `cfg` (proxies, no-proxy, CA certificates, dial timeout, the
// remote server as BaseURL; Timeout zero), then `options` in order, then
// New. The contracts URL and tls-patch-download are not used here. Pass the
// defaulted record (Config::WithDefaults) so that an unset remote server
// and dial timeout get their defaults.
inline base::Result<std::unique_ptr<Client>> NewFromConfig(const config::ClientConfig& cfg,
                                                           const std::vector<Option>& options) {
  Params p;
  p.HTTPProxy = cfg.HTTPProxy;
  p.HTTPSProxy = cfg.HTTPSProxy;
  p.NoProxy = cfg.NoProxy;
  p.CACerts = cfg.CACerts;
  p.DialTimeout = cfg.DialTimeout;
  p.BaseURL = cfg.RemoteServer;
  p.Timeout = base::Duration(0);
  return New(std::move(p), options);
}

}  // namespace vexlor::apiclient

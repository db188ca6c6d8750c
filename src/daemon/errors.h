// Named errors of the daemon and the package-wide values that live with it.
// Compare with base::Is (through wrapping) or Error::Same (the value itself).
#pragma once

#include <chrono>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace vexlor::daemon {

inline const base::Error ErrShutdown = base::Error::Named("daemon shutting down");
inline const base::Error ErrConfigChange = base::Error::Named("client config changed");
inline const base::Error ErrAlreadyEnabled = base::Error::Named("machine token already present");
inline const base::Error ErrDisabled = base::Error::Named("no machine token present");
inline const base::Error ErrRefreshDisabled = base::Error::Named("vexlor refreshes disabled");
inline const base::Error ErrApplyDisabled =
    base::Error::Named("insertion of vexlor modules disabled");
inline const base::Error ErrUnauthorized = base::Error::Named("vexlor client is not authorized");

// How often the stored client information (tier) is renewed at most.
inline constexpr base::Duration clientInfoRefreshInterval = std::chrono::hours(72);
// The time limit of one patch archive download.
inline constexpr base::Duration payloadDownloadTimeout = std::chrono::minutes(20);

// A refresh that fails with one of these is not retried early.
inline const std::vector<base::Error>& RefreshNonRetriableErrors() {
  static const std::vector<base::Error> v = {ErrApplyDisabled, ErrRefreshDisabled,
                                             ErrUnauthorized};
  return v;
}

}  // namespace vexlor::daemon

// The boot step: early in boot, before the network, the patch that this
// kernel ran confirmed is inserted again, without the patch service (see
// vexlor/boot.h for what is decided and why).
//
// One run: the facts are gathered, the decision is logged (notice level
// "Re-applying patch %s at boot: %s." or info level "Not re-applying a
// patch at boot (%s): %s." with the decision's word and reason), an allowed
// insertion is made as an ordinary one (vexlor::ApplyCurrentPayload with
// the built-in certificates, the lock file forced to disk before
// init_module, the security events in the security log), and the record
// boot-insertion is written for the daemon, which takes the insertion over
// when it starts (confirmation, pings, status). Nothing here talks to the
// network.
#pragma once

#include <memory>

#include "base/context.h"
#include "logging/logging.h"
#include "osutil/files.h"
#include "system/system.h"

namespace vexlor::cmd {

// Runs the step; returns the exit status: 0 when nothing was to be done or
// the patch was inserted, 1 when an allowed insertion failed.
int RunBootStep(const base::Context& ctx, std::shared_ptr<osutil::Files> files,
                std::shared_ptr<system::System> sys, logging::SecurityLogger* securityLogger);

// The whole program with its host files under `root`: creation mask,
// directories (PLIX_DATA, PLIX_COMMON as for the daemon), the configured
// log level, the security log, then RunBootStep.
int BootMain(const std::string& root);

}  // namespace vexlor::cmd

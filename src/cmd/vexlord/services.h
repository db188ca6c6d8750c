// The daemon's start-up (Main), one cycle of the running daemon
// (runServices) and the fatal path.
//
// A cycle builds every service object from one configuration and runs the
// cycle's tasks as one group on a shared cancellable context until the
// group ends; the first task to fail cancels the others and its error is
// the cycle's result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "osutil/files.h"
#include "system/system.h"

namespace vexlor::cmd {

// Writes `message` (no line end) to the error file with mode 0600, logs it
// at ERROR and exits with status 1 at once. Failures to write the file are
// logged; the exit happens regardless.
[[noreturn]] void logFatal(const base::Context& ctx, const osutil::Files& files,
                           const std::string& message);

// A test that answers false when the error, or anything it wraps, is one of
// `underlying`, and true otherwise.
std::function<bool(const base::Error&)> errIsNot(std::vector<base::Error> underlying);

// Runs one cycle and returns the error its task group ended with (empty when
// every task ended without one). `exporter` outlives the cycles: the counters
// count since the process started.
base::Error runServices(const base::Context& ctx, const config::Config& cfg,
                        std::shared_ptr<osutil::Files> files,
                        std::shared_ptr<system::HostSystem> sys,
                        std::shared_ptr<metrics::Exporter> exporter);

// The whole daemon with its host files under `root` ("/" for the shipped
// binary): creation mask, directories, the platform and interface checks,
// then cycles until one ends for good. node_exporter's textfile directory
// is metrics::kTextfileDirectory under `root`. Returns the exit status of a clean
// end; every fatal error exits through logFatal.
int Main(const std::string& root);

}  // namespace vexlor::cmd

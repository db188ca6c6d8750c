// The process's SIGTERM as a context, for the application monitor: a
// shutdown of the machine while a patch is being confirmed is recorded in
// the patch's lock file, so that the next attempt can tell it from a crash.
//
//   auto [sigtermCtx, stopSigterm] = monitoring::NotifySigterm(base::WithoutCancel(ctx));
//   ... base::WaitAny(ctx, {sigtermCtx.DoneFd(), ...}) ...
//   stopSigterm();
//
// While at least one watch is active a SIGTERM handler of this module is
// installed. It does not replace the handler it found: it forwards every
// SIGTERM to it (the daemon's run loop still sees the signal and shuts
// down). A default or ignored disposition found at installation is not
// forwarded; while watched, SIGTERM then no longer ends the process. When
// the last watch is released, the handler found is put back, unless someone
// else has installed another one meanwhile (that one stays).
//
// A small dispatcher thread turns the signal into context cancellations; it
// runs only while a watch is active and is joined when the last one is
// released.
//
// Threads: any thread may watch and release at any time.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"

namespace vexlor::monitoring {

// A context derived from `parent` that ends when the process receives
// SIGTERM, and its release function, which ends the watch and the context
// (calling it more than once does nothing more). The context also ends with
// `parent`.
std::pair<base::Context, base::CancelFunc> NotifySigterm(const base::Context& parent);

// How the monitor obtains its SIGTERM context (tests hand in their own).
using SigtermFunc =
    std::function<std::pair<base::Context, base::CancelFunc>(const base::Context& parent)>;

}  // namespace vexlor::monitoring

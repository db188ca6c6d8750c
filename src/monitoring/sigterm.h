// The process's SIGTERM as a context, for the application monitor: a
// shutdown of the machine while a patch is being confirmed is recorded in
// the patch's lock file, so that the next attempt can tell it from a crash.
//
//   auto [sigtermCtx, stopSigterm] = monitoring::NotifySigterm(base::WithoutCancel(ctx));
//   ... base::WaitAny(ctx, {sigtermCtx.DoneFd(), ...}) ...
//   if (ctx.Done() && monitoring::SigtermReceived(sigtermCtx)) ... a shutdown ...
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
// released. The cancellation therefore comes some time after the signal,
// and the handler found (the run loop's) may meanwhile have started the
// daemon's shutdown and ended the caller's other contexts. The handler
// itself counts every SIGTERM before it forwards the signal; SigtermReceived
// consults that count, so a caller whose context has ended can tell a
// SIGTERM that is on its way from no SIGTERM at all. Only a SIGTERM that
// arrives after a watch began counts for that watch, whether through the
// count or through the dispatcher.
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

// True when `sigtermCtx` has ended, or when it comes from NotifySigterm and
// the process has received SIGTERM since its watch began (also before the
// dispatcher has ended the context). Any other context: whether it has
// ended. Safe from any thread; never blocks.
bool SigtermReceived(const base::Context& sigtermCtx);

// How the monitor obtains its SIGTERM context (tests hand in their own).
using SigtermFunc =
    std::function<std::pair<base::Context, base::CancelFunc>(const base::Context& parent)>;

}  // namespace vexlor::monitoring

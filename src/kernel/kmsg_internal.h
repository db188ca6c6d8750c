// Internal pieces of the kernel-log reader, exposed for its tests only.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"

namespace vexlor::kernel::internal {

// One step of waiting and reading: waits on `epfd` (no time limit) for one
// event. Wake counter readable: reads its 8 bytes and returns an empty
// buffer. Log descriptor readable: reads at most 1024 bytes; EAGAIN gives an
// empty buffer, other read failures are returned unchanged. A failed wait is
// returned unchanged. No event for either descriptor: "no events for kmsg fd".
base::Result<std::string> ReadLog(int fd, int epfd, int wakefd);

// Sends `err` on `errs` unless `ctx` ends first.
void SendErrorToChannel(const base::Context& ctx, ErrChan& errs, base::Error err);

}  // namespace vexlor::kernel::internal

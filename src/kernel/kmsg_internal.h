// Internal pieces of the kernel-log reader, exposed for its tests only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"

namespace vexlor::kernel::internal {

// One step of waiting and reading: waits on `epfd` (no time limit) for one
// event. Wake counter readable: reads its 8 bytes and returns an empty
// buffer. Log descriptor readable: reads at most 1024 bytes; EAGAIN gives an
// empty buffer, other read failures are returned unchanged. A failed wait is
// returned unchanged. No event for either descriptor: "no events for kmsg fd".
// `read` reads the log descriptor (empty: read(2)).
base::Result<std::string> ReadLog(int fd, int epfd, int wakefd, const ReadFunc& read = {});

// Collects the records of one kernel bug report, which the kernel prints as
// many records, so the report can be matched as one text. Feed it every
// buffer read from the log, in order.
class BugReportAssembler {
 public:
  struct Outcome {
    // The whole report, set once the buffer that ends it was added.
    std::optional<std::string> report;
    // True when a report was dropped for passing a bound.
    bool dropped = false;
  };

  BugReportAssembler(size_t maxRecords = kMaxBugReportRecords,
                     size_t maxBytes = kMaxBugReportBytes)
      : maxRecords_(maxRecords), maxBytes_(maxBytes) {}

  // A buffer that holds a report from its start to its end needs no help
  // and opens nothing. A buffer that starts a report (its last start marker
  // comes after any end marker) opens one; while a report is open, every
  // buffer is added, and the one holding an end marker completes it.
  Outcome Add(std::string_view buf);

  bool Open() const { return open_; }

 private:
  void Begin(std::string_view buf);
  void Append(std::string_view buf);

  size_t maxRecords_;
  size_t maxBytes_;
  bool open_ = false;
  size_t records_ = 0;
  std::string pending_;
};

// Sends `err` on `errs` unless `ctx` ends first.
void SendErrorToChannel(const base::Context& ctx, ErrChan& errs, base::Error err);

}  // namespace vexlor::kernel::internal

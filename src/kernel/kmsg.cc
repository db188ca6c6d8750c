// The kernel log stream (/dev/kmsg) and the parsers of its records.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "kernel/kernel.h"
#include "kernel/kmsg_internal.h"
#include "kernel/textutil.h"
#include "logging/logging.h"

namespace vexlor::kernel {

namespace {

// One kernel log record per read; /dev/kmsg refuses a read into a smaller
// buffer than the record (EINVAL) rather than truncating it.
constexpr size_t kReadBufferSize = 1024;

// The descriptor is stored in the event data because ReadLog tells its sources apart by it.
// Without EPOLLET the watch is level-triggered, so unread records make the next wait return at
// once. Returns 0, or -1 with errno set.
int AddReadable(int epfd, int fd) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

// Go-compatible text of a float that does not fit a double.
base::Result<double> ParseTimestamp(std::string_view digits) {
  // strtod needs a terminated string, which a view into the log text does not provide.
  const std::string text(digits);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise be
  // taken for a new one.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return base::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text);
  }
  // ERANGE is also set when a value is too small; testing for infinity limits the error to values
  // that are too large.
  if (errno == ERANGE && std::isinf(v)) {
    return base::Errorf("strconv.ParseFloat: parsing %q: value out of range", text);
  }
  return v;
}

}  // namespace

namespace internal {

// Waits for one event and returns at most one record. An empty string means there is nothing to
// pass on, either after a wake-up or because the read would have blocked; StreamLogs then goes
// round its loop and checks ctx again.
base::Result<std::string> ReadLog(int fd, int epfd, int wakefd, const ReadFunc& read) {
  std::string buf(kReadBufferSize, '\0');
  // There is room for one event. If the log and the wake counter are ready together, the other one
  // is reported by a later wait.
  struct epoll_event events[1];
  const int n = ::epoll_wait(epfd, events, 1, -1);
  if (n < 0) return ErrnoError("epoll_wait", errno);
  for (int i = 0; i < n; ++i) {
    const int efd = events[i].data.fd;
    if (efd == wakefd) {
      uint64_t value;
      // Reading an eventfd resets its counter to zero, which stops it from being readable on the
      // next wait.
      if (::read(wakefd, &value, sizeof value) < 0) {
        return base::Errorf("failed to read from wake file descriptor: %w",
                            ErrnoError("read", errno));
      }
      return std::string();
    }
    if (efd == fd) {
      const ssize_t got = read ? read(fd, buf.data(), buf.size()) : ::read(fd, buf.data(), buf.size());
      if (got < 0) {
        // Saved at once, because a later library call may overwrite errno.
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return std::string();
        return ErrnoError("read", e);
      }
      // Cuts the buffer to the bytes received, so the zero filling does not end up in the record.
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
  }
  return base::Error::New("no events for kmsg fd");
}

void SendErrorToChannel(const base::Context& ctx, ErrChan& errs, base::Error err) {
  errs.Send(ctx, std::move(err));
}

namespace {
constexpr std::string_view kCutHere = "------------[ cut here ]------------";
constexpr std::string_view kEndTrace = "---[ end trace ";
}  // namespace

void BugReportAssembler::Begin(std::string_view buf) {
  open_ = true;
  records_ = 0;
  pending_.clear();
  Append(buf);
}

// Ends the collected text with a line break, because the records are joined into one text. The
// count includes the record that opened the report.
void BugReportAssembler::Append(std::string_view buf) {
  pending_.append(buf);
  if (!pending_.empty() && pending_.back() != '\n') pending_.push_back('\n');
  ++records_;
}

// Collects the records of one report from its start marker to its end marker. A buffer that holds
// both while no report is open changes nothing here, since StreamLogs passes the buffer itself on
// anyway.
BugReportAssembler::Outcome BugReportAssembler::Add(std::string_view buf) {
  Outcome out;
  const size_t cut = buf.rfind(kCutHere);
  const size_t end = buf.rfind(kEndTrace);
  // A start marker after the last end marker (or without one) begins a
  // report that later buffers complete.
  const bool begins = cut != std::string_view::npos && (end == std::string_view::npos || cut > end);
  if (open_) {
    Append(buf);
    if (end != std::string_view::npos) {
      out.report = std::move(pending_);
      // A moved-from string has unspecified content, so it is emptied before it is used again.
      pending_.clear();
      open_ = false;
      // A buffer can end one report and start the next, as in "end trace ... cut here". It then
      // belongs to both: it closes the old report and is the first record of the new one.
      if (begins) Begin(buf);
      return out;
    }
    // Tested after the end marker, so a report whose last record crosses a limit is still
    // delivered. The limits themselves are allowed: with maxRecords_ at 3, the fourth record
    // without an end marker drops the report.
    if (records_ > maxRecords_ || pending_.size() > maxBytes_) {
      open_ = false;
      pending_.clear();
      pending_.shrink_to_fit();
      out.dropped = true;
    }
    return out;
  }
  if (begins) Begin(buf);
  return out;
}

}  // namespace internal

// The caller owns the returned descriptor. O_NONBLOCK makes a read without a waiting record fail
// with EAGAIN, which ReadLog turns into an empty string.
base::Result<int> Kernel::GetKmsgFd() const {
  const std::string path = files_->RootPath("/dev/kmsg");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", errno);
  return fd;
}

// Blocks until ctx ends, a send fails or an error outside the retried ones occurs. Setup errors go
// to errs and end the call; the UniqueFd objects close whatever was opened by then.
void Kernel::StreamLogs(const base::Context& ctx, LogChan& logs, ErrChan& errs) {
  using internal::SendErrorToChannel;

  base::Result<int> opened = GetKmsgFd();
  if (!opened.ok()) {
    SendErrorToChannel(ctx, errs, base::Errorf("could not open /dev/kmsg: %w", opened.err()));
    return;
  }
  base::UniqueFd kmsg(opened.value());

  const int ep = ::epoll_create1(0);
  if (ep < 0) {
    SendErrorToChannel(
        ctx, errs,
        base::Errorf("could not create epoll instance: %w", ErrnoError("epoll_create1", errno)));
    return;
  }
  base::UniqueFd epfd(ep);
  if (AddReadable(epfd.get(), kmsg.get()) != 0) {
    SendErrorToChannel(
        ctx, errs,
        base::Errorf("cannot add kmsg fd to epoll instance: %w", ErrnoError("epoll_ctl", errno)));
    return;
  }

  const int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w < 0) {
    SendErrorToChannel(ctx, errs,
                       base::Errorf("could not create eventfd: %w", ErrnoError("eventfd", errno)));
    return;
  }
  base::UniqueFd wake(w);
  if (AddReadable(epfd.get(), wake.get()) != 0) {
    SendErrorToChannel(
        ctx, errs,
        base::Errorf("cannot add wake fd to epoll instance: %w", ErrnoError("epoll_ctl", errno)));
    return;
  }

  // The reader sleeps in epoll_wait without a time limit; the waker turns
  // the end of ctx into a readable wake counter so the reader notices it.
  base::Event done;
  std::jthread waker([&ctx, &done, wakefd = wake.get()] {
    struct pollfd fds[2] = {{ctx.DoneFd(), POLLIN, 0}, {done.Fd(), POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The done event is looked at before ctx, so a waker being released leaves without touching
      // the wake counter.
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        // An eventfd accepts writes of eight bytes, hence the fixed-width type.
        const uint64_t one = 1;
        (void)!::write(wakefd, &one, sizeof one);
        return;
      }
    }
  });
  // Declared last so it runs first: release the waker and wait for it before
  // the wake counter it writes to is closed.
  struct ReleaseWaker {
    base::Event& done;
    std::jthread& waker;
    // Set has to come before join: the waker polls without a time limit, and joining it first
    // would wait forever if ctx is still running.
    ~ReleaseWaker() {
      done.Set();
      if (waker.joinable()) waker.join();
    }
  } release{done, waker};

  // Lives outside the loop because a report can spread over many records.
  internal::BugReportAssembler reports;
  while (true) {
    if (ctx.Done()) return;
    base::Result<std::string> record =
        internal::ReadLog(kmsg.get(), epfd.get(), wake.get(), hooks_.read_kmsg);
    if (!record.ok()) {
      switch (base::ErrnoOf(record.err())) {
        case EINTR:
          logging::Debug(ctx, "Reading from /dev/kmsg was interrupted, retrying read");
          continue;
        case EPIPE:
          // The ring buffer wrapped past our position; the device has already
          // moved it to the oldest record it keeps.
          logging::Debug(ctx,
                         "Kernel log records were overwritten before they were read, continuing "
                         "with the oldest kept record");
          continue;
        case EINVAL:
          // The device advances past a record that does not fit before it
          // refuses the read, so the next read returns the next record.
          logging::Debug(ctx, "Skipped a kernel log record longer than %d bytes",
                         static_cast<int>(kReadBufferSize));
          continue;
        default:
          SendErrorToChannel(ctx, errs,
                             base::Errorf("error reading kernel logs: %w", record.err()));
          return;
      }
    }
    if (record.value().empty()) continue;
    // Add has to see the record before Send moves it away. The raw record goes out first and the
    // assembled report after it, so a reader gets the text of a multi-record report twice.
    internal::BugReportAssembler::Outcome whole = reports.Add(record.value());
    if (whole.dropped) {
      logging::Warning(ctx,
                       "A kernel bug report did not end within %d records or %d bytes; it was not "
                       "checked.",
                       static_cast<int>(kMaxBugReportRecords), static_cast<int>(kMaxBugReportBytes));
    }
    if (!logs.Send(ctx, std::move(record.value()))) return;
    if (whole.report && !logs.Send(ctx, std::move(*whole.report))) return;
  }
}

// Returns the reports stamped later than after, which is in seconds. A missing buffer is an error,
// while an empty one gives an empty string. One timestamp that cannot be parsed discards the
// reports already collected.
base::Result<std::string> Kernel::ParseBufferBugs(double after,
                                                  std::optional<std::string_view> buf) {
  if (!buf) return base::Error::New("cannot parse nil buffer for bugs");
  std::string report;
  for (const auto& match : FindAllSubmatch(RegexKernelBug(), *buf)) {
    base::Result<double> micros = ParseTimestamp(match[1]);
    if (!micros.ok()) {
      return base::Result<std::string>(
          std::string(), base::Errorf("failed to parse timestamp from kmsg: %w", micros.err()));
    }
    // The log counts in microseconds: 957100000 becomes 957.1. The comparison is strict, so a
    // report stamped exactly at after is left out.
    if (after < micros.value() / 1000000) {
      report.append(match[0]);
      report.push_back('\n');
    }
  }
  return std::string(TrimSpace(report));
}

base::Result<bool> Kernel::IsPatchInserted(std::string_view moduleName,
                                           std::optional<std::string_view> buf) {
  if (!buf) {
    return base::Result<bool>(false,
                              base::Error::New("cannot parse nil buffer for patch insertion"));
  }
  constexpr std::string_view kPrefix = "vexlor_Orvalle_";
  std::string_view wanted = moduleName;
  // The prefix is removed just when present, so a name without it is compared as given. Comparing
  // for equality keeps revision 102 from matching a line about 1020.
  if (wanted.substr(0, kPrefix.size()) == kPrefix) wanted.remove_prefix(kPrefix.size());
  for (const auto& match : FindAllSubmatch(RegexPatchFinishedInsertion(), *buf)) {
    if (TrimSpace(match[2]) == wanted) return true;
  }
  return false;
}

}  // namespace vexlor::kernel

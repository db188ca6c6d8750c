#include "mitigation/events.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/sync.h"
#include "logging/logging.h"

namespace vexlor::mitigation {

namespace {

constexpr std::string_view kAddPrefix = "add@/module/";
constexpr std::string_view kRemovePrefix = "remove@/module/";

// What the listener and its reader share; the reader keeps it alive if it
// outlives Run after a stop timeout.
struct ListenerState {
  base::UniqueFd sock;
  base::UniqueFd read_pipe;
  base::UniqueFd write_pipe;
  base::Chan<KernelEvent> events{1};
  base::Event done;  // bgChan: closed when the reader returns
};

// The reader: waits for the socket or the stop pipe, receives one datagram
// at a time and hands module events to the handler loop.
void RunKernelEventListener(const base::Context& ctx, ListenerState& st) {
  std::string buf(kUeventBufferSize, '\0');
  for (;;) {
    // poll rather than select: no limit on descriptor numbers.
    pollfd p[2] = {{st.sock.get(), POLLIN, 0}, {st.read_pipe.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::Err(ctx, "Error selecting on netlink socket: %v.", SyscallErr("poll", errno));
      continue;
    }
    bool sock_ready = p[0].revents != 0;
    if (!sock_ready && ctx.Done()) return;
    if (!sock_ready) continue;

    sockaddr_nl from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = ::recvfrom(st.sock.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logging::Err(ctx, "Error receiving netlink message: %v.", SyscallErr("recvfrom", errno));
      continue;
    }
    // Module events come from the kernel (port id 0); a process that sends
    // to our port must not make us run anything.
    if (from_len >= sizeof(sockaddr_nl) && from.nl_family == AF_NETLINK && from.nl_pid != 0) {
      continue;
    }
    std::optional<KernelEvent> ev = ParseUevent(std::string_view(buf.data(), got));
    if (!ev) continue;
    if (!st.events.Send(ctx, std::move(*ev))) return;
  }
}

}  // namespace

base::Error SyscallErr(const char* op, int errnum) {
  return base::Error::Typed(base::OsError{errnum, op, ""}, base::ErrnoText(errnum));
}

base::Result<base::UniqueFd> OpenUeventSocket() {
  base::UniqueFd fd(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd) return SyscallErr("socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<uint32_t>(::getpid());
  addr.nl_groups = 1;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SyscallErr("bind", errno);
  }
  return fd;
}

std::string GetKernelModuleName(std::string_view str, size_t start) {
  size_t pos = str.find("ACTION=");
  if (pos == std::string_view::npos || pos == 0) return "";
  size_t end = pos - 1;
  if (start >= end || start > str.size()) return "";
  return std::string(str.substr(start, end - start));
}

std::optional<KernelEvent> ParseUevent(std::string_view d) {
  if (d.starts_with(kAddPrefix)) {
    return KernelEvent{GetKernelModuleName(d, kAddPrefix.size()), "load"};
  }
  if (d.starts_with(kRemovePrefix)) {
    return KernelEvent{GetKernelModuleName(d, kRemovePrefix.size()), "unload"};
  }
  return std::nullopt;
}

KernelEventListener::KernelEventListener(std::shared_ptr<KernelEventHandler> handler,
                                         ListenerOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)) {
  if (!opts_.open_socket) opts_.open_socket = OpenUeventSocket;
}

std::unique_ptr<KernelEventListener> NewKernelEventListener(
    std::shared_ptr<KernelEventHandler> handler, ListenerOptions opts) {
  return std::make_unique<KernelEventListener>(std::move(handler), std::move(opts));
}

base::Error KernelEventListener::Run(const base::Context& ctx) {
  auto st = std::make_shared<ListenerState>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SyscallErr("pipe2", errno);
  st->read_pipe.reset(p[0]);
  st->write_pipe.reset(p[1]);

  base::Result<base::UniqueFd> sock = opts_.open_socket();
  if (!sock.ok()) return sock.err();
  st->sock = std::move(sock).value();

  std::thread reader([st, ctx] {
    RunKernelEventListener(ctx, *st);
    st->done.Set();
  });

  for (;;) {
    int r = base::WaitAny(ctx, {st->events.Fd()});
    if (r != 0) break;
    std::optional<KernelEvent> ev = st->events.TryRecv();
    if (!ev) continue;
    if (base::Error err = handler_->HandleEvent(ctx, *ev)) {
      logging::Err(ctx, "Error handling kernel event: %v.", err);
    }
  }

  logging::Warning(ctx, "Received context done signal (%v), stopping kernel event listener.",
                   ctx.Err());
  // Closing the write end makes the read end readable, which wakes the reader.
  if (::close(st->write_pipe.release()) != 0) {
    logging::Err(ctx, "Error while closing write pipe: %v.", SyscallErr("close", errno));
  }

  pollfd done = {st->done.Fd(), POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.stop_timeout).count();
  int n;
  do {
    n = ::poll(&done, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  // No further event is handed over, whatever the reader does next.
  st->events.Close();
  if (st->done.IsSet()) {
    reader.join();
    return ctx.Err();
  }
  // The reader owns a share of the state and ends by itself once it wakes.
  reader.detach();
  return base::Error::New("timeout waiting for kernel event listener to stop");
}

}  // namespace vexlor::mitigation

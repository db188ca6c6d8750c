#include "mitigation/events.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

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
  // The reader never waits for the handler: while a script runs, the kernel
  // goes on sending, and a socket that is not drained overflows and loses
  // events. Only module events are queued, so this bound is generous.
  base::Chan<KernelEvent> events{kModuleEventQueueSize};
  base::Event done;  // bgChan: closed when the reader returns
};

// A big-endian word of four characters, as a BPF absolute load sees them.
constexpr uint32_t Word(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The classic BPF program that keeps only datagrams beginning with
// "add@/module/" or "remove@/module/". A load past the end of a short
// datagram ends the program with 0, which drops it too.
std::vector<sock_filter> ModuleEventProgram() {
  std::vector<sock_filter> prog;
  // Jumps go forward to an index that is only known at the end: remember
  // where each one is and patch its false branch then.
  std::vector<size_t> to_drop;
  auto load = [&](uint16_t size, uint32_t offset) {
    prog.push_back(BPF_STMT(BPF_LD | size | BPF_ABS, offset));
  };
  auto expect = [&](uint32_t value) {  // fall through when equal, else drop
    to_drop.push_back(prog.size());
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  const sock_filter keep = BPF_STMT(BPF_RET | BPF_K, 0xffffffffu);

  load(BPF_W, 0);
  // "add@" falls through into the add branch; anything else jumps to the
  // remove branch (patched below).
  const size_t first = prog.size();
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Word("add@"), 0, 0));
  load(BPF_W, 4);
  expect(Word("/mod"));
  load(BPF_W, 8);
  expect(Word("ule/"));
  prog.push_back(keep);
  prog[first].jf = static_cast<uint8_t>(prog.size() - first - 1);
  expect(Word("remo"));  // the accumulator still holds the first word
  load(BPF_W, 4);
  expect(Word("ve@/"));
  load(BPF_W, 8);
  expect(Word("modu"));
  load(BPF_H, 12);
  expect(('l' << 8) | 'e');
  load(BPF_B, 14);
  expect('/');
  prog.push_back(keep);
  const size_t drop = prog.size();
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  for (size_t at : to_drop) prog[at].jf = static_cast<uint8_t>(drop - at - 1);
  return prog;
}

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
      if (errno == ENOBUFS) {
        // The kernel dropped datagrams because the receive buffer was full:
        // nothing tells which, so say what may have been missed.
        logging::Warning(ctx,
                         "Kernel events were lost (the uevent receive buffer overflowed); "
                         "mitigation scripts of a module loaded or unloaded meanwhile may not "
                         "have run.");
        continue;
      }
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
    if (ctx.Done() || st.events.Closed()) return;
    if (!st.events.TrySend(*ev)) {
      if (st.events.Closed()) return;
      logging::Warning(ctx,
                       "Kernel module event queue is full; dropping the %s event of module %q.",
                       ev->Event, ev->Module);
    }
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
  // Port id 0: the kernel picks a free one. The process id may already be
  // taken, by the socket of the previous cycle that is still closing or by
  // another netlink socket of this process.
  addr.nl_pid = 0;
  addr.nl_groups = 1;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SyscallErr("bind", errno);
  }
  return fd;
}

base::Error AttachModuleEventFilter(int fd) {
  std::vector<sock_filter> prog = ModuleEventProgram();
  sock_fprog fprog{};
  fprog.len = static_cast<unsigned short>(prog.size());
  fprog.filter = prog.data();
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
    return SyscallErr("setsockopt", errno);
  }
  return {};
}

void PrepareUeventSocket(const base::Context& ctx, int fd) {
  int size = static_cast<int>(kUeventReceiveBufferSize);
  // SO_RCVBUFFORCE passes over the system's rmem_max (it needs
  // CAP_NET_ADMIN); without that capability the capped size is still the
  // best there is.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    logging::Warning(ctx, "Cannot enlarge the receive buffer of the kernel event socket: %v.",
                     SyscallErr("setsockopt", errno));
  }
  if (base::Error err = AttachModuleEventFilter(fd)) {
    logging::Warning(ctx, "Cannot attach the module event filter to the kernel event socket: %v.",
                     err);
  }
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
  PrepareUeventSocket(ctx, st->sock.get());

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

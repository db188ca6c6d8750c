// Kernel module events: a listener on the kernel's uevent netlink socket
// that turns module load and unload messages into KernelEvents and hands
// them, one at a time and in arrival order, to a KernelEventHandler.
//
//   auto runner = mitigation::New(files);
//   auto listener = mitigation::NewKernelEventListener(runner);
//   group.Go([&](const base::Context& ctx) { return listener->Run(ctx); });
//
// Only datagrams whose first field begins with "add@/module/" (event "load")
// or "remove@/module/" (event "unload") are used; everything else is
// ignored, as is any datagram that does not come from the kernel itself
// (a netlink sender with a non-zero port id). Datagrams longer than
// kUeventBufferSize are cut to that size.
//
// Lost events. The kernel's uevent group carries the events of every
// subsystem, and a socket that is not drained overflows: the kernel then
// drops datagrams. So the socket gets a large receive buffer
// (kUeventReceiveBufferSize) and a socket filter that lets only module
// events in, and the reader never waits for the handler: module events
// queue up (at most kModuleEventQueueSize; an event beyond that is dropped
// with the warning "Kernel module event queue is full; dropping the %s
// event of module %q.") while a script runs. When the kernel reports an
// overflow (ENOBUFS) the warning "Kernel events were lost (the uevent
// receive buffer overflowed); mitigation scripts of a module loaded or
// unloaded meanwhile may not have run." is logged and reading goes on.
//
// Threads. Run is called once, from one thread; it starts one reader thread
// that waits in the kernel (no polling) and calls the handler on its own
// thread, so the handler is never called concurrently by one listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace vexlor::mitigation {

using namespace std::chrono_literals;

struct KernelEvent {
  std::string Module;  // the kernel module name
  std::string Event;   // "load" or "unload"
  bool operator==(const KernelEvent&) const = default;
};

class KernelEventHandler {
 public:
  virtual ~KernelEventHandler() = default;
  virtual base::Error HandleEvent(const base::Context& ctx, const KernelEvent& event) = 0;
};

inline constexpr size_t kUeventBufferSize = 8192;
// The receive buffer asked for (as udevd does): the kernel charges only what
// is queued, so a large limit costs nothing while the reader keeps up.
inline constexpr size_t kUeventReceiveBufferSize = 128 * 1024 * 1024;
// Module events waiting for the handler.
inline constexpr size_t kModuleEventQueueSize = 4096;

// Opens the socket the listener reads datagrams from. The default opens a
// netlink socket of the kernel-uevent family (raw, non-blocking,
// close-on-exec) bound to the kernel's uevent multicast group with port id
// 0 (the kernel chooses a free one); tests give one end of a datagram socket
// pair instead.
using UeventSocketOpener = std::function<base::Result<base::UniqueFd>()>;
base::Result<base::UniqueFd> OpenUeventSocket();

// Run calls this on the socket it opened: asks for a receive buffer of
// kUeventReceiveBufferSize (SO_RCVBUFFORCE, else SO_RCVBUF) and attaches
// the module event filter. Failures are logged as warnings ("Cannot enlarge
// the receive buffer of the kernel event socket: %v.", "Cannot attach the
// module event filter to the kernel event socket: %v.") and listening goes
// on without them.
void PrepareUeventSocket(const base::Context& ctx, int fd);

// Attaches a socket filter (classic BPF) that keeps only datagrams beginning
// with "add@/module/" or "remove@/module/"; the others are dropped before
// they take room in the receive buffer. Error: the setsockopt failure.
base::Error AttachModuleEventFilter(int fd);

struct ListenerOptions {
  UeventSocketOpener open_socket;  // empty: OpenUeventSocket
  base::Duration stop_timeout = 5s;
};

class KernelEventListener {
 public:
  explicit KernelEventListener(std::shared_ptr<KernelEventHandler> handler,
                               ListenerOptions opts = {});

  // Listens until `ctx` ends. Returns ctx's error after a normal stop,
  // "timeout waiting for kernel event listener to stop" when the reader did
  // not stop within the stop timeout (it then hands over no further event),
  // or the operating system's error when the stop pipe or the socket could
  // not be set up. An error of the handler is logged ("Error handling kernel
  // event: %v.") and listening goes on.
  base::Error Run(const base::Context& ctx);

 private:
  std::shared_ptr<KernelEventHandler> handler_;
  ListenerOptions opts_;
};

std::unique_ptr<KernelEventListener> NewKernelEventListener(
    std::shared_ptr<KernelEventHandler> handler, ListenerOptions opts = {});

// The module name of a uevent datagram: the text from `start` up to, not
// including, the byte just before the first "ACTION=" (the NUL separator).
// Empty when there is no "ACTION=", when it is at position 0, or when that
// range is empty or reversed.
std::string GetKernelModuleName(std::string_view str, size_t start);

// The module event a datagram describes, or nullopt for any other datagram.
std::optional<KernelEvent> ParseUevent(std::string_view datagram);

// The error of a failed system call as the bare reason text
// ("permission denied"); the errno stays recognisable (ErrnoOf).
base::Error SyscallErr(const char* op, int errnum);

}  // namespace vexlor::mitigation

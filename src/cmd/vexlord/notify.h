// Readiness notification to the service manager.
//
// Under systemd with Type=notify the service manager passes the path of a
// datagram socket in $NOTIFY_SOCKET and waits for "READY=1" on it before it
// counts the service as started. Notify sends one such message; without
// the variable (any other way of starting the daemon) it does nothing.
//
// The protocol: one datagram of newline-separated assignments to the Unix
// socket named by the variable, a path or, with a leading '@', a name in
// the abstract namespace. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::cmd {

// Sends `state` (for example "READY=1") to the socket named by
// `notify_socket`; nothing when it is empty. Errors: the variable names no
// usable socket ("invalid NOTIFY_SOCKET %q"), or the send failed.
base::Error Notify(std::string_view notify_socket, std::string_view state);

// Notify with the process's $NOTIFY_SOCKET.
base::Error Notify(std::string_view state);

}  // namespace vexlor::cmd

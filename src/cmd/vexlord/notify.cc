/*
 * Sends one service-manager message as a single Unix datagram. The two-argument form does the
 * work: it checks the name, builds a path or abstract address from it and sends through a socket
 * that lives only for that call. The one-argument form supplies the name from the environment. No
 * state is shared between calls.
 */
#include "cmd/vexlord/notify.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace vexlor::cmd {

base::Error Notify(std::string_view notify_socket, std::string_view state) {
  if (notify_socket.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = notify_socket[0] == '@';
  // A path needs one byte of sun_path for its terminating NUL, an abstract name does not. With the
  // 108-byte sun_path of Linux, a path may have 107 characters and an abstract name 108, '@'
  // included.
  if ((notify_socket[0] != '/' && !abstract) || notify_socket.size() > sizeof(addr.sun_path) ||
      (notify_socket.size() == sizeof(addr.sun_path) && !abstract)) {
    return base::Errorf("invalid NOTIFY_SOCKET %q", notify_socket);
  }
  std::memcpy(addr.sun_path, notify_socket.data(), notify_socket.size());
  if (abstract) addr.sun_path[0] = '\0';
  // Abstract names are not NUL-terminated: the length says where they end.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket.size() + (abstract ? 0 : 1));

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::OsErr("socket", "", errno);
  ssize_t n;
  do {
    // A datagram goes out whole or not at all, so only an interrupted call is repeated.
    n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::OsErr("sendto", std::string(notify_socket), errno);
  return {};
}

base::Error Notify(std::string_view state) {
  // An unset variable becomes the empty name, which the other form treats as nothing to do.
  const char* path = std::getenv("NOTIFY_SOCKET");
  return Notify(path ? path : "", state);
}

}  // namespace vexlor::cmd

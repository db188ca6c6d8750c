/*
 * Checks Notify against real datagram sockets in the same process. A helper binds a socket as the
 * receiver, Notify sends to its name, and a second helper reads back what was queued. The
 * remaining cases cover an empty name, malformed names and a well-formed path with no socket
 * behind it.
 */
#include "cmd/vexlord/notify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"

namespace vexlor::cmd {
namespace {

// A datagram socket bound to `name` (a path, or "@name" for the abstract
// namespace), as the service manager makes one.
base::UniqueFd listenDatagram(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    // A path counts its terminating NUL in the length; an abstract name must not, or the NUL would
    // become part of the name.
    ++len;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
  return fd;
}

std::string receive(int fd) {
  char buf[256];
  // The datagram is already queued when Notify returns, so there is no need to wait, and a lost
  // message fails the test instead of hanging it.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("(nothing)") : std::string(buf, n);
}

TEST(NotifyTest, PathAndAbstractSockets) {
  char tmpl[] = "/tmp/notifytest-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/notify";
  // Abstract names are shared by the whole network namespace; the process id keeps parallel runs
  // apart.
  const std::string abstract = "@vexlord-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    base::UniqueFd fd = listenDatagram(name);
    EXPECT_FALSE(Notify(name, "READY=1")) << name;
    EXPECT_EQ(receive(fd.get()), "READY=1") << name;
    EXPECT_FALSE(Notify(name, "STOPPING=1\nSTATUS=daemon shutting down")) << name;
    EXPECT_EQ(receive(fd.get()), "STOPPING=1\nSTATUS=daemon shutting down") << name;
  }
  base::RemoveAll(dir);
}

TEST(NotifyTest, NoSocketNothingSentBadSocketAnError) {
  EXPECT_FALSE(Notify("", "READY=1"));
  EXPECT_EQ(Notify("relative/path", "READY=1").Message(), "invalid NOTIFY_SOCKET \"relative/path\"");
  // 200 characters exceed sun_path. Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(Notify(std::string(200, '/'), "READY=1").Message().rfind("invalid NOTIFY_SOCKET", 0), 0u);
  // The name has a valid form, so the failure comes from sendto and not from the name check.
  base::Error err = Notify("/nonexistent-dir/notify", "READY=1");
  EXPECT_EQ(err.Message(), "sendto /nonexistent-dir/notify: no such file or directory");
}

}  // namespace
}  // namespace vexlor::cmd

// vexlord-simhost: runs a program unchanged on a simulated Orvalle host.
//
//   vexlord-simhost --scenario FILE [--] PROGRAM [ARG...]
//
// The launcher (root only) reads the scenario (sim_scenario.h), enters a
// private mount namespace, lays out the host files (sim_mounts.h), puts a
// FIFO over /dev/kmsg and a tmpfs at /sys/kernel/livepatch, installs the
// fake dpkg-query, and starts PROGRAM under a seccomp filter whose
// notifications it answers (sim_supervisor.h). Nothing outside the namespace
// changes, and init_module never reaches the real kernel.
//
// Files in the scenario's sim_dir while it runs:
//   simhost.json   {"launcher_pid": N, "daemon_pid": M}, written once PROGRAM
//                  has been started; /proc/<launcher_pid>/root/... shows the
//                  simulated host's file system from outside
//   control.sock   the control socket (sim_supervisor.h)
//   kmsg           the FIFO behind /dev/kmsg
//   host/...       backing files of the bind-mounted host files
//   init_module.log, init_module/<n>.ko, dpkg-query/calls   what happened
//   fs_calls.jsonl the counted file-system calls of the fault injection
//                  (sim_supervisor.h), from the latest arming on
//
// Exit status: PROGRAM's, 128 + signal when it was killed, 125 when the
// simulated host could not be set up, 127 when PROGRAM could not be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim_kernel.h"
#include "sim_mounts.h"
#include "sim_scenario.h"
#include "sim_supervisor.h"

namespace simhost {
namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: vexlord-simhost --scenario FILE [--] PROGRAM [ARG...]\n");
  std::exit(125);
}

// The program's path, resolved before the namespace changes anything.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    char buf[PATH_MAX];
    if (::realpath(name.c_str(), buf)) return buf;
    return name;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

void SendFd(int sock, int fd) {
  char dummy = 'x';
  iovec iov{&dummy, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (::sendmsg(sock, &msg, MSG_NOSIGNAL) != 1) _exit(125);
}

int ReceiveFd(int sock) {
  char dummy;
  iovec iov{&dummy, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

void ChildWrite(const char* a, const char* b) {
  // Only write(2): the filter is loaded and nobody answers it yet.
  ssize_t r = ::write(2, a, std::strlen(a));
  r = ::write(2, b, std::strlen(b));
  r = ::write(2, "\n", 1);
  (void)r;
}

// The child: filter, hand the listener to the parent, exec.
[[noreturn]] void RunChild(const Scenario& s, const HostLayout& layout, int sock,
                           const std::string& program, char** argv, char** envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setpgid(0, 0);  // terminal signals reach the launcher, which forwards them
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(s.cwd.c_str()) != 0) {
    std::perror(("simhost: chdir " + s.cwd).c_str());
    _exit(125);
  }
  int nfd = InstallFilter(s.uname.has_value(), !layout.redirects.empty(), !s.kill.rename_to.empty(),
                          s.fs_faults.intercept);
  if (nfd < 0) {
    std::perror("simhost: seccomp filter");
    _exit(125);
  }
  SendFd(sock, nfd);
  ::close(nfd);
  ::close(sock);
  ::execve(program.c_str(), argv, envp);
  ChildWrite("simhost: cannot execute ", program.c_str());
  _exit(127);
}

int Main(int argc, char** argv) {
  std::string scenario_file;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scenario" && i + 1 < argc) {
      scenario_file = argv[++i];
    } else if (a.rfind("--scenario=", 0) == 0) {
      scenario_file = a.substr(11);
    } else if (a == "--") {
      ++i;
      break;
    } else if (!a.empty() && a[0] == '-') {
      Usage();
    } else {
      break;
    }
  }
  if (scenario_file.empty() || i >= argc) Usage();
  // The launcher ends with whoever started it (a test that died): the
  // forwarded SIGTERM stops the program, and the launcher follows.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "simhost: the simulated host needs root (mount namespaces)\n");
    return 125;
  }

  Scenario s;
  try {
    std::ifstream in(scenario_file);
    if (!in) throw std::runtime_error("cannot read " + scenario_file);
    s = ParseScenario(nlohmann::json::parse(in));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simhost: scenario: %s\n", e.what());
    return 125;
  }
  std::string program = FindProgram(argv[i]);

  HostLayout layout;
  int kmsg_fd = -1;
  try {
    CleanSimDir(s.sim_dir);
    EnterPrivateMountNamespace();
    layout = LayOutHost(s);
    if (s.livepatch) MountLivepatch(s.sim_dir);
    if (s.kmsg) {
      std::string fifo = s.sim_dir + "/kmsg";
      ::unlink(fifo.c_str());
      if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo + ": " + std::strerror(errno));
      // Holding both ends keeps the reader from ever seeing a hang-up; each
      // write through this end is one packet, so one read returns one
      // record, as /dev/kmsg does.
      kmsg_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // A packet takes a whole pipe slot: make room for a few hundred
      // records that nobody reads yet.
      if (kmsg_fd >= 0) ::fcntl(kmsg_fd, F_SETPIPE_SZ, 1 << 20);
      if (kmsg_fd < 0 || ::fcntl(kmsg_fd, F_SETFL, O_NONBLOCK | O_DIRECT) != 0) {
        throw std::runtime_error("kmsg FIFO: " + std::string(std::strerror(errno)));
      }
      MountKmsg(fifo);
    }
    if (s.dpkg_query) InstallDpkgQuery(s.sim_dir, *s.dpkg_query);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simhost: setting up the host: %s\n", e.what());
    return 125;
  }

  FakeKernel kernel(s.sim_dir, layout.modules_file, kmsg_fd, s.livepatch, s.init_module);
  for (const auto& r : s.kmsg_records) {
    if (kernel.WriteKmsg(r) < 0)
      std::fprintf(stderr, "simhost: cannot write a kernel log record\n");
  }

  // The program's argument and environment vectors, built before the fork.
  std::vector<std::string> env_text;
  std::string path = s.env.count("PATH")
                         ? s.env.at("PATH")
                         : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  if (s.dpkg_query) path = s.sim_dir + "/bin:" + path;
  env_text.push_back("PATH=" + path);
  for (const auto& [k, v] : s.env) {
    if (k != "PATH") env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args(argv + i, argv + argc);
  args.push_back(nullptr);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("simhost: socketpair");
    return 125;
  }
  Supervisor::BlockSignals();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("simhost: fork");
    return 125;
  }
  if (child == 0) {
    ::close(pair[0]);
    if (kmsg_fd >= 0) ::close(kmsg_fd);
    RunChild(s, layout, pair[1], program, args.data(), envp.data());
  }
  ::close(pair[1]);
  int notify_fd = ReceiveFd(pair[0]);
  ::close(pair[0]);
  if (notify_fd < 0) {
    std::fprintf(stderr, "simhost: the program did not start under the filter\n");
    ::kill(child, SIGKILL);
    return 125;
  }

  Supervisor sup(s, layout, kernel, notify_fd, child);
  sup.Listen();
  nlohmann::json info = {{"launcher_pid", ::getpid()}, {"daemon_pid", child}};
  std::string info_path = s.sim_dir + "/simhost.json";
  WriteWholeFile(info_path + ".tmp", info.dump() + "\n", 0644);
  ::rename((info_path + ".tmp").c_str(), info_path.c_str());

  return sup.Run();
}

}  // namespace
}  // namespace simhost

int main(int argc, char** argv) { return simhost::Main(argc, argv); }

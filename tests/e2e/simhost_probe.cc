// vexlord-simhost-probe: a small program that reports what it sees, run
// under vexlord-simhost by the harness's own tests.
//
//   vexlord-simhost-probe CMD [ARG...] [";" CMD [ARG...]]...
//
// Each command prints one JSON line:
//   read PATH            {"cmd": "read", "ok": true, "data": ...} or the errno
//   stat PATH            stat, statx and access results for PATH
//   insmod FILE [PARAMS] init_module on FILE's content; the errno if refused
//   finsmod FILE         finit_module on FILE
//   uname                the fields of the kernel's name record
//   self                 /proc/self as seen by this process and a child
//   kmsg N TIMEOUT_MS    up to N records from /dev/kmsg, one read each
//   run PROG [ARG...]    runs PROG through PATH; its status and output
//   wait-file PATH       waits (up to 30 s) until PATH exists
//   wait-signal          waits for SIGTERM, SIGINT or SIGHUP and exits with it
//   exit N               exits with status N
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Takes the record by value, so the fields gathered before the failure, such as the path, stay in
// the answer beside the errno.
json Errno(json j, int err) {
  j["ok"] = false;
  j["errno"] = err;
  j["error"] = std::strerror(err);
  return j;
}

// Reads until end of file or an error and returns what came before it. On a pipe it returns only
// once no process holds a write end. The descriptor stays the caller's to close.
std::string Slurp(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

json Read(const std::string& path) {
  json j = {{"cmd", "read"}, {"path", path}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(j, errno);
  j["data"] = Slurp(fd);
  ::close(fd);
  j["ok"] = true;
  return j;
}

// Asks about the path in three ways and records each outcome apart, since different system calls
// answer them. "ok" stays true even when all three fail.
json Stat(const std::string& path) {
  json j = {{"cmd", "stat"}, {"path", path}, {"ok", true}};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The mask drops the file type bits; JSON shows the rest in decimal, so a file of mode 0644
    // gives 420.
    j["stat"] = {{"size", st.st_size}, {"mode", st.st_mode & 07777}, {"reg", S_ISREG(st.st_mode)}};
  } else {
    j["stat"] = {{"errno", errno}};
  }
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE, &stx) == 0) {
    j["statx"] = {{"size", stx.stx_size}};
  } else {
    j["statx"] = {{"errno", errno}};
  }
  j["access"] = ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
  return j;
}

json Insmod(const std::string& file, const std::string& params) {
  json j = {{"cmd", "insmod"}, {"file", file}};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(j, errno);
  std::string image = Slurp(fd);
  ::close(fd);
  // Parameters left off the command line arrive as an empty string, so the call still gets a valid
  // pointer.
  if (::syscall(SYS_init_module, image.data(), image.size(), params.c_str()) != 0) {
    return Errno(j, errno);
  }
  j["ok"] = true;
  return j;
}

json Finsmod(const std::string& file) {
  json j = {{"cmd", "finsmod"}, {"file", file}};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(j, errno);
  long rc = ::syscall(SYS_finit_module, fd, "", 0);
  // Saved at once, because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Errno(j, err);
  j["ok"] = true;
  return j;
}

json Uname() {
  struct utsname u {};
  if (::uname(&u) != 0) return Errno({{"cmd", "uname"}}, errno);
  return {{"cmd", "uname"},         {"ok", true},           {"sysname", u.sysname},
          {"nodename", u.nodename}, {"release", u.release}, {"version", u.version},
          {"machine", u.machine}};
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink() adds no terminating NUL, so its result gives the length. A failure becomes text,
  // which keeps the JSON field a string either way.
  return n < 0 ? std::string("error: ") + std::strerror(errno)
               : std::string(buf, static_cast<size_t>(n));
}

std::string StatusPid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Matching at the start of the line passes over "PPid:" and "TracerPid:". For "Pid:\t1234" the
    // search from index 4 skips the tab and returns "1234".
    if (line.rfind("Pid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 4));
  }
  return "";
}

// Collects the process's identity by several routes, so that a test can compare them with
// getpid().
json Self() {
  json j = {{"cmd", "self"}, {"ok", true}, {"pid", ::getpid()}};
  j["self_link"] = ReadLink("/proc/self");
  j["status_pid"] = StatusPid("/proc/self/status");
  j["by_pid_exe"] = ReadLink("/proc/" + std::to_string(::getpid()) + "/exe");
  j["thread_self"] = ReadLink("/proc/thread-self");
  int p[2];
  if (::pipe(p) == 0) {
    pid_t c = ::fork();
    if (c == 0) {
      std::string s = ReadLink("/proc/self") + " " + std::to_string(::getpid());
      ssize_t r = ::write(p[1], s.data(), s.size());
      // _exit() leaves alone the stdio buffers and exit handlers copied from the parent.
      _exit(r < 0);
    }
    ::close(p[1]);
    // The parent's own write end has to be closed by now, or this read would never reach end of
    // file.
    j["child"] = Slurp(p[0]);
    ::close(p[0]);
    ::waitpid(c, nullptr, 0);
  }
  return j;
}

// Stops after `count` records, at end of file, or when one wait passes the timeout; the timeout
// starts anew for each wait.
json Kmsg(int count, int timeout_ms) {
  json j = {{"cmd", "kmsg"}, {"records", json::array()}};
  int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno(j, errno);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  int hangups = 0;
  while (static_cast<int>(j["records"].size()) < count) {
    epoll_event out{};
    int n = ::epoll_wait(ep, &out, 1, timeout_ms);
    if (n <= 0) break;
    // Counts wake-ups that carry a hang-up, not closings: if the last writer leaves two records
    // unread, the two reads and the end of file make 3, provided `count` is above 2.
    if (out.events & EPOLLHUP) ++hangups;
    char buf[1024];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EAGAIN) continue;
    // After a hang-up epoll keeps reporting the descriptor ready, so without this exit at end of
    // file the loop would spin.
    if (got <= 0) break;
    j["records"].push_back(std::string(buf, static_cast<size_t>(got)));
  }
  j["hangups"] = hangups;
  j["ok"] = true;
  ::close(ep);
  ::close(fd);
  return j;
}

json Run(const std::vector<std::string>& argv) {
  json j = {{"cmd", "run"}, {"argv", argv}};
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return Errno(j, errno);
  pid_t c = ::fork();
  if (c == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp() fails; the caller then sees status 127.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  j["stdout"] = Slurp(out[0]);
  j["stderr"] = Slurp(err[0]);
  int ws = 0;
  ::waitpid(c, &ws, 0);
  // An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
  j["status"] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  j["ok"] = true;
  return j;
}

[[noreturn]] void WaitSignal() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // Blocked before the "ready" line goes out, so a signal sent on seeing that line stays pending
  // for sigwait() instead of killing the process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::cout << json{{"cmd", "wait-signal"}, {"ready", true}}.dump() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << json{{"cmd", "wait-signal"}, {"signal", sig}}.dump() << std::endl;
  // The status is the bare signal number, 15 for SIGTERM, which differs from the 143 that stands
  // for a program killed by it.
  std::exit(sig);
}

}  // namespace

int main(int argc, char** argv) {
  // Starts with one empty command, so back() is valid from the first argument. A doubled or
  // trailing ";" leaves an empty command, which the loop below skips.
  std::vector<std::vector<std::string>> cmds(1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == ";") {
      cmds.emplace_back();
    } else {
      cmds.back().push_back(argv[i]);
    }
  }
  for (const auto& c : cmds) {
    if (c.empty()) continue;
    const std::string& op = c[0];
    auto arg = [&](size_t k) { return k < c.size() ? c[k] : std::string(); };
    json j;
    if (op == "read") {
      j = Read(arg(1));
    } else if (op == "stat") {
      j = Stat(arg(1));
    } else if (op == "insmod") {
      j = Insmod(arg(1), arg(2));
    } else if (op == "finsmod") {
      j = Finsmod(arg(1));
    } else if (op == "uname") {
      j = Uname();
    } else if (op == "self") {
      j = Self();
    } else if (op == "kmsg") {
      j = Kmsg(std::stoi(arg(1)), std::stoi(arg(2)));
    } else if (op == "run") {
      j = Run(std::vector<std::string>(c.begin() + 1, c.end()));
    } else if (op == "wait-file") {
      struct stat st {};
      // 3000 sleeps of 10 ms make the 30 s limit. Nothing is printed, and the next command runs
      // whether or not the path appeared.
      for (int k = 0; k < 3000 && ::stat(arg(1).c_str(), &st) != 0; ++k) ::usleep(10000);
      continue;
    } else if (op == "wait-signal") {
      WaitSignal();
    } else if (op == "exit") {
      return std::stoi(arg(1));
    } else {
      j = {{"cmd", op}, {"ok", false}, {"error", "unknown command"}};
    }
    // File data and kernel records may hold bytes that are not UTF-8; the replace handler
    // substitutes them where dump() would otherwise throw. The flush lets a reader see each answer
    // while a later command is still waiting.
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}

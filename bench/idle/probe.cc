// Timing helpers for bench/idle/run.sh, all on CLOCK_MONOTONIC.
//
//   idle_probe stamp-exec STAMPFILE PROGRAM [ARG...]
//       writes the current time (nanoseconds) to STAMPFILE, then executes
//       PROGRAM in the same process: the stamp is the program's start.
//   idle_probe wait-sockets STAMPFILE TIMEOUT_S SOCKET...
//       waits until every SOCKET accepts a connection (tried every 0.2 ms)
//       and prints the milliseconds from the stamp to that moment.
//   idle_probe wait-exit STAMPFILE PID TIMEOUT_S
//       waits until PID has ended and prints the milliseconds from the
//       stamp to that moment.
//   idle_probe time-exec PROGRAM [ARG...]
//       runs PROGRAM as a child (output to /dev/null) and prints the milliseconds from just
//       before its exec to its exit.
//   idle_probe term PID TIMEOUT_S
//       sends SIGTERM to PID and prints the milliseconds until the process
//       has ended (gone, or a zombie waiting for its parent).
// Exit status 1 on a time-out or a failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool Accepts(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// True while the process runs: /proc/PID/stat exists and is not a zombie.
bool Running(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces
  return p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

void Nap() {
  timespec ts{0, 200000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stamp-exec" && argc >= 4) {
    // Opened first: on the simulated host the open waits for the
    // supervisor, whose start is not the program's.
    FILE* f = std::fopen(argv[2], "w");
    const long long t = NowNs();
    if (!f || std::fprintf(f, "%lld\n", t) < 0 || std::fclose(f) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
  }
  if (mode == "wait-sockets" && argc >= 5) {
    const long long deadline = NowNs() + static_cast<long long>(std::atof(argv[3]) * 1e9);
    for (int i = 4; i < argc; ++i) {
      while (!Accepts(argv[i])) {
        if (NowNs() > deadline) {
          std::fprintf(stderr, "%s: no listener\n", argv[i]);
          return 1;
        }
        Nap();
      }
    }
    const long long ready = NowNs();
    long long stamp = 0;
    if (FILE* f = std::fopen(argv[2], "r")) {
      if (std::fscanf(f, "%lld", &stamp) != 1) stamp = 0;
      std::fclose(f);
    }
    if (stamp == 0) {
      std::fprintf(stderr, "%s: no stamp\n", argv[2]);
      return 1;
    }
    std::printf("%.3f\n", static_cast<double>(ready - stamp) / 1e6);
    return 0;
  }
  if (mode == "wait-exit" && argc == 5) {
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[3]));
    const long long deadline = NowNs() + static_cast<long long>(std::atof(argv[4]) * 1e9);
    while (Running(pid)) {
      if (NowNs() > deadline) {
        std::fprintf(stderr, "pid %d still running\n", pid);
        return 1;
      }
      Nap();
    }
    const long long end = NowNs();
    long long stamp = 0;
    if (FILE* f = std::fopen(argv[2], "r")) {
      if (std::fscanf(f, "%lld", &stamp) != 1) stamp = 0;
      std::fclose(f);
    }
    if (stamp == 0) return 1;
    std::printf("%.3f\n", static_cast<double>(end - stamp) / 1e6);
    return 0;
  }
  if (mode == "time-exec" && argc >= 3) {
    const long long start = NowNs();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("%.3f\n", static_cast<double>(NowNs() - start) / 1e6);
    return 0;
  }
  if (mode == "term" && argc == 4) {
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[2]));
    const long long start = NowNs();
    const long long deadline = start + static_cast<long long>(std::atof(argv[3]) * 1e9);
    if (kill(pid, SIGTERM) != 0) {
      std::perror("kill");
      return 1;
    }
    while (Running(pid)) {
      if (NowNs() > deadline) {
        std::fprintf(stderr, "pid %d still running\n", pid);
        return 1;
      }
      Nap();
    }
    std::printf("%.3f\n", static_cast<double>(NowNs() - start) / 1e6);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s stamp-exec STAMPFILE PROGRAM [ARG...]\n"
               "       %s wait-sockets STAMPFILE TIMEOUT_S SOCKET...\n"
               "       %s term PID TIMEOUT_S\n",
               argv[0], argv[0], argv[0]);
  return 2;
}

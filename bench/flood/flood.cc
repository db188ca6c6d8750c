// A local user's connection flood against a server on a Unix socket, and
// what the server's real clients see meanwhile.
//
//   flood_gen FLOOD_SOCKET HOLD RATE SECONDS PID PROBE_SOCKET[,PROBE_SOCKET2] [TARGET]
//
// The flood: HOLD connections opened at once and held (one the server
// closes is opened again at once), plus RATE new connections a second for
// SECONDS, each held until the server closes it. None of them ever sends a
// byte. Meanwhile, every 100 ms, one new connection per probe socket sends
// "GET TARGET" (default /enable) with "Connection: close" and times the
// whole exchange, connect included (10 s at most). Every 100 ms the
// server's threads and RSS are read from /proc/PID/status.
//
// Prints, one line each:
//   "flood opened N refused R closed-by-server C held-max H"
//   "probe SOCKET n N ok K failed F p50 X ms p99 Y ms max Z ms"
//   "server threads min A max B rss-max M KiB"
// The flood runs after a 1 s baseline of probes alone, which is left out of
// the figures; the "baseline" lines give that second alone.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Connect(const std::string& path, bool nonblock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Probe {
  std::string path;
  std::vector<double> ms;  // exchanges that ended in a 200
  int failed = 0;
};

// One exchange: connect, request, read to the end. Milliseconds, or -1.
double Exchange(const std::string& path, const std::string& target) {
  auto t0 = Clock::now();
  int fd = Connect(path, false);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  if (got.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::pair<long, long> ThreadsAndRss(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long threads = -1, rss = -1;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

double Pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s FLOOD_SOCKET HOLD RATE SECONDS PID PROBE_SOCKET[,PROBE2] [TARGET]\n",
                 argv[0]);
    return 2;
  }
  const std::string flood_path = argv[1];
  const int hold = std::atoi(argv[2]);
  const int rate = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int pid = std::atoi(argv[5]);
  std::vector<Probe> probes;
  {
    std::stringstream ss(argv[6]);
    for (std::string p; std::getline(ss, p, ',');) probes.push_back(Probe{p, {}, 0});
  }
  const std::string target = argc > 7 ? argv[7] : "/enable";

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::atomic<bool> flooding{false}, done{false};
  std::mutex mu;
  // Probes: one thread per socket, one exchange every 100 ms.
  std::vector<std::thread> probe_threads;
  std::vector<Probe> baseline = probes;
  for (size_t i = 0; i < probes.size(); i++) {
    probe_threads.emplace_back([&, i] {
      auto next = Clock::now();
      while (!done) {
        bool during = flooding;
        double ms = Exchange(probes[i].path, target);
        {
          std::lock_guard<std::mutex> l(mu);
          Probe& p = during ? probes[i] : baseline[i];
          if (!done || during) {
            if (ms < 0) {
              p.failed++;
            } else {
              p.ms.push_back(ms);
            }
          }
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }

  long threads_min = 1 << 30, threads_max = 0, rss_max = 0;
  std::thread sampler([&] {
    while (!done) {
      if (flooding) {
        auto [t, r] = ThreadsAndRss(pid);
        std::lock_guard<std::mutex> l(mu);
        if (t >= 0) {
          threads_min = std::min(threads_min, t);
          threads_max = std::max(threads_max, t);
        }
        rss_max = std::max(rss_max, r);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(1s);

  // The flood.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  long opened = 0, refused = 0, closed_by_server = 0, held = 0, held_max = 0;
  auto open_one = [&](bool keep) {
    int fd = Connect(flood_path, true);
    if (fd < 0) {
      refused++;
      return;
    }
    opened++;
    held++;
    held_max = std::max(held_max, held);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = (static_cast<uint64_t>(fd) << 1) | (keep ? 1 : 0);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  flooding = true;
  for (int i = 0; i < hold; i++) open_one(true);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  long new_ones = 0;
  std::vector<epoll_event> evs(1024);
  int keep_missing = 0;  // held connections the server closed and that could not be reopened
  while (Clock::now() < end) {
    // New connections at RATE a second, spread over 10 ms steps.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long due = static_cast<long>(elapsed * rate);
    while (new_ones < due) {
      open_one(false);
      new_ones++;
    }
    for (; keep_missing > 0; keep_missing--) open_one(true);
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10);
    for (int i = 0; i < n; i++) {
      int fd = static_cast<int>(evs[static_cast<size_t>(i)].data.u64 >> 1);
      bool keep = evs[static_cast<size_t>(i)].data.u64 & 1;
      char b[512];
      ssize_t r = recv(fd, b, sizeof b, 0);
      if (r > 0) continue;  // an answer (503) before the end: read on
      close(fd);
      held--;
      closed_by_server++;
      if (keep) keep_missing++;
    }
  }
  flooding = false;
  done = true;
  for (auto& t : probe_threads) t.join();
  sampler.join();
  close(ep);  // the flood's connections end with the process

  std::printf("flood opened %ld refused %ld closed-by-server %ld held-max %ld\n", opened, refused,
              closed_by_server, held_max);
  auto print = [](const char* what, const Probe& p) {
    std::printf("%s %s n %zu ok %zu failed %d p50 %.2f ms p99 %.2f ms max %.2f ms\n", what,
                p.path.c_str(), p.ms.size() + static_cast<size_t>(p.failed), p.ms.size(),
                p.failed, Pct(p.ms, 0.5), Pct(p.ms, 0.99), Pct(p.ms, 1.0));
  };
  for (auto& p : baseline) print("baseline", p);
  for (auto& p : probes) print("probe", p);
  std::printf("server threads min %ld max %ld rss-max %ld KiB\n", threads_min, threads_max,
              rss_max);
  return 0;
}

// HTTP/1.1 load generator over a Unix stream socket: N keep-alive
// connections, each sending one request and waiting for its answer before
// the next (closed loop, no pipelining), all driven by one thread through
// epoll. The latency is what a client sees: from just before the request is
// sent to the moment its whole answer has been read.
//
// The generator shares the machine's cores with the server, so its own cost
// per request is part of every figure: with a closed loop the rate is about
// cores / (generator + server CPU per request), and a heavy generator pulls
// the ratio between a fast and a slow server towards 1. It therefore makes
// one recv per readiness event (no read until EAGAIN) and one send per
// request, and prints its own CPU time per request.
//
//   api_loadgen SOCKET TARGET CLIENTS SECONDS [WARMUP_SECONDS]
//
// TARGET is the request target ("/enable", "/status?verbosity=2"). Answers
// are read by Content-Length or chunked encoding; a connection the server
// closes (or marks "Connection: close") is opened again. Only requests that
// end inside the measuring window (after the warm-up) are counted.
// Prints one line:
//   "clients N requests R rps X p50 Y ms p99 Z ms non200 E reconnects C gen-cpu G us/req"
// Exit status 1 when the socket cannot be reached or an answer is malformed.
#include <fcntl.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
};

int Connect(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a request is tiny: only on a full buffer
        usleep(100);
        continue;
      }
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

enum class Parse { kNeedMore, kDone, kBad };

struct Answer {
  int status = 0;
  bool close = false;
  size_t length = 0;  // bytes of the buffer the answer took
};

// Parses one whole answer at the start of `in`.
Parse ParseAnswer(const std::string& in, Answer* a) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return Parse::kNeedMore;
  std::string_view head(in.data(), end);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return Parse::kBad;
  a->status = std::atoi(std::string(head.substr(9, 3)).c_str());
  long content_length = -1;
  bool chunked = false;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (IEquals(name, "content-length")) content_length = std::atol(std::string(value).c_str());
      if (IEquals(name, "transfer-encoding") && IEquals(value, "chunked")) chunked = true;
      if (IEquals(name, "connection") && IEquals(value, "close")) a->close = true;
    }
    pos = next;
  }
  size_t body = end + 4;
  if (!chunked) {
    if (content_length < 0) content_length = 0;
    if (in.size() < body + static_cast<size_t>(content_length)) return Parse::kNeedMore;
    a->length = body + static_cast<size_t>(content_length);
    return Parse::kDone;
  }
  for (;;) {
    size_t line_end = in.find("\r\n", body);
    if (line_end == std::string::npos) return Parse::kNeedMore;
    size_t n = std::strtoul(in.substr(body, line_end - body).c_str(), nullptr, 16);
    size_t data = line_end + 2;
    if (in.size() < data + n + 2) return Parse::kNeedMore;
    body = data + n + 2;
    if (n == 0) {  // no trailers are expected
      a->length = body;
      return Parse::kDone;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s SOCKET TARGET CLIENTS SECONDS [WARMUP_SECONDS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string request = std::string("GET ") + argv[2] +
                              " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: api_loadgen\r\n\r\n";
  const int clients = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const double warmup = argc == 6 ? std::atof(argv[5]) : 1.0;

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(clients));
  long reconnects = 0, non200 = 0;
  auto open_conn = [&](size_t i) -> bool {
    Conn& c = conns[i];
    if (c.fd >= 0) close(c.fd);
    c.in.clear();
    c.fd = Connect(path);
    if (c.fd < 0) {
      std::perror("connect");
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.sent = Clock::now();
    return SendAll(c.fd, request);
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!open_conn(i)) return 1;
  }

  const auto start = Clock::now();
  const auto measure_from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto measure_to = measure_from + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  std::vector<int64_t> latencies;  // nanoseconds
  latencies.reserve(1 << 20);
  std::vector<epoll_event> events(static_cast<size_t>(clients));
  char buf[64 * 1024];
  for (;;) {
    const auto now = Clock::now();
    if (now >= measure_to) break;
    int timeout_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(measure_to - now).count() + 1);
    int n = epoll_wait(ep, events.data(), clients, timeout_ms);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return 1;
    }
    for (int e = 0; e < n; ++e) {
      const size_t i = events[static_cast<size_t>(e)].data.u64;
      Conn& c = conns[i];
      bool eof = false;
      // One read: what is left stays readable and comes back from epoll.
      ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof = true;
      }
      Answer a;
      Parse p = ParseAnswer(c.in, &a);
      if (p == Parse::kBad) {
        std::fprintf(stderr, "malformed answer: %.200s\n", c.in.c_str());
        return 1;
      }
      if (p == Parse::kNeedMore) {
        if (eof) {
          // Closed between answers (keep-alive ended): resend on a new one.
          ++reconnects;
          if (!open_conn(i)) return 1;
        }
        continue;
      }
      const auto done = Clock::now();
      if (done >= measure_from && done < measure_to) {
        latencies.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(done - c.sent).count());
        if (a.status != 200) ++non200;
      }
      c.in.erase(0, a.length);
      if (a.close || eof) {
        ++reconnects;
        if (!open_conn(i)) return 1;
        continue;
      }
      c.sent = Clock::now();
      if (!SendAll(c.fd, request)) {
        ++reconnects;
        if (!open_conn(i)) return 1;
      }
    }
  }
  for (auto& c : conns) close(c.fd);
  close(ep);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_us = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) -> double {
    if (latencies.empty()) return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(latencies.size() - 1) + 0.5);
    return static_cast<double>(latencies[k]) / 1e6;
  };
  std::printf(
      "clients %d requests %zu rps %.0f p50 %.3f ms p99 %.3f ms non200 %ld reconnects %ld "
      "gen-cpu %.1f us/req\n",
      clients, latencies.size(), static_cast<double>(latencies.size()) / seconds, pct(0.50),
      pct(0.99), non200, reconnects,
      // The warm-up's requests cost CPU too: per request of the whole run.
      latencies.empty() ? 0.0
                        : cpu_us / (static_cast<double>(latencies.size()) * (seconds + warmup) /
                                    seconds));
  return 0;
}

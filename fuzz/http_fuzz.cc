// Fuzz target for the control sockets: bytes as a local user would send
// them, through the real socket server (framing, the HTTP library's parsing,
// pipelining, chunked bodies) and the real route tables, with a daemon
// double behind them.
//
// The first byte picks the socket (its low bit: public or private); the rest
// is written to a new connection, whose write side is then shut. The server
// must answer or close (within 10 seconds of this process being able to
// run), every answer must start with a status line, and nothing may crash.
// Through the public socket the daemon's changing operations (enable,
// disable, refresh, configuration update) are never reached and the
// configured proxy password never appears unless the request itself
// carries it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "daemon/handlers/endpoints.h"
#include "osutil/files.h"

namespace {

using namespace ::vexlor;
namespace state = ::vexlor::vexlor;

constexpr char kSecret[] = "fuzz-proxy-secret";

class FakeDaemon : public ::vexlor::daemon::vexlorDaemon {
 public:
  explicit FakeDaemon(std::shared_ptr<osutil::Files> files)
      : state_(state::NewVexlorState(files)) {
    cfg_.ConfigPath = files->ConfigPath();
    cfg_.Client.HTTPProxy = std::string("http://user:") + kSecret + "@proxy:3128";
    cfg_.Client.HTTPSProxy = std::string("user:") + kSecret + "@proxy:3128";
  }
  base::Error Disable(const base::Context&) override {
    changes++;
    return base::Error();
  }
  base::Result<std::string> Enable(const base::Context&, const std::string&) override {
    changes++;
    return std::string("machine-token-1");
  }
  config::Config GetConfig(const base::Context&) override { return cfg_; }
  state::VexlorState GetState() override { return state_; }
  bool IsEnabled() override { return true; }
  base::Error Refresh(const base::Context&) override {
    changes++;
    return base::Error();
  }
  base::Result<state::Status> Status(const base::Context&) override {
    state::Status s;
    s.MachineToken = "machine-token-1";
    return s;
  }
  // Kept unchanged, so that the public socket's answers stay comparable.
  base::Error UpdateConfig(const base::Context&, const config::Config&) override {
    changes++;
    return base::Error();
  }
  // Text from outside in the labels: it must stay inside its quotes.
  ::vexlor::metrics::Snapshot MetricsSnapshot(const base::Context&) override {
    ::vexlor::metrics::Snapshot s;
    s.Kernel = "6.1\"} 1\n\xff";
    s.Revision = "r\\12";
    return s;
  }

  std::atomic<int> changes{0};

 private:
  state::VexlorState state_;
  config::Config cfg_;
};

struct Servers {
  base::TempDir dir;
  std::shared_ptr<FakeDaemon> daemon;
  std::string pub_path, priv_path;

  Servers() {
    auto files = osutil::NewFiles("/", dir.path(), dir.path());
    daemon = std::make_shared<FakeDaemon>(files);
    int log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto h = handlers::New(daemon, std::make_shared<logging::SecurityLogger>(log_fd));
    pub_path = dir.Join("pub.sock");
    priv_path = dir.Join("priv.sock");
    handlers::ServerOptions opts;
    opts.read_header_timeout = std::chrono::seconds(1);
    Start(handlers::NewSocketServer(pub_path, 0666, h->Public(), opts));
    Start(handlers::NewSocketServer(priv_path, 0600, h->Private(), opts));
  }

  // Runs for the life of the process; the fuzzer never returns.
  void Start(std::unique_ptr<handlers::SocketServer> srv) {
    std::string path = srv->socketPath();
    std::thread([s = std::move(srv)] { (void)s->Run(base::Background()); }).detach();
    for (int i = 0; i < 5000; i++) {
      int fd = Connect(path);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(1000);
    }
    abort();
  }

  static int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Nanoseconds the process's threads have waited for a processor, summed
// over the threads there are now (the kernel's schedstat); 0 where the
// kernel keeps no such figure.
uint64_t RunQueueWait() {
  uint64_t total = 0;
  auto tasks = base::ReadDir("/proc/self/task");
  if (!tasks.ok()) return 0;
  for (const std::string& tid : *tasks) {
    auto stat = base::ReadFile("/proc/self/task/" + tid + "/schedstat");
    unsigned long long waited = 0;
    if (stat.ok() && std::sscanf(stat->c_str(), "%*llu %llu", &waited) == 1) total += waited;
  }
  return total;
}

// Decides when the server hangs: kHang without a byte from it, counting only
// time in which this process was neither waiting for a processor nor
// stopped. A campaign niced under a busy machine, or paused with SIGSTOP, is
// slow, not hung.
class HangClock {
 public:
  static constexpr auto kHang = std::chrono::seconds(10);
  static constexpr int kSliceMs = 250;

  void Progress() {
    started_ = false;
    idle_ = {};
  }

  // After a poll that timed out or was interrupted. True once hung.
  bool Waited() {
    auto now = Clock::now();
    uint64_t wait = RunQueueWait();
    if (started_) {
      // A slice longer than asked for was time stopped or off the processor.
      auto slice = std::min<Clock::duration>(now - at_, std::chrono::milliseconds(kSliceMs));
      auto queued = std::chrono::nanoseconds(wait > wait_ ? wait - wait_ : 0);
      if (slice > queued) idle_ += slice - queued;
    }
    started_ = true;
    at_ = now;
    wait_ = wait;
    return idle_ >= kHang;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool started_ = false;
  Clock::time_point at_;
  uint64_t wait_ = 0;
  Clock::duration idle_{};
};

// Sends `in` and reads until the server closes. Aborts when the server
// neither answers nor closes (see HangClock).
std::string Exchange(const std::string& path, std::string_view in) {
  int fd = Servers::Connect(path);
  if (fd < 0) abort();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  bool write_open = true;
  char buf[16384];
  HangClock clock;
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    // Signals interrupt the wait: libFuzzer's own timeout check is a
    // SIGALRM every half timeout.
    int ready = ::poll(&p, 1, HangClock::kSliceMs);
    if (ready < 0 && errno != EINTR) abort();
    if (ready <= 0) {
      if (clock.Waited()) abort();  // the server hangs
      continue;
    }
    if (write_open && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = in.empty() ? 0 : ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
      if (n > 0) in.remove_prefix(static_cast<size_t>(n));
      if (in.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        clock.Progress();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servers* servers = new Servers();
  if (size == 0) return 0;
  const bool priv = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  int before = servers->daemon->changes.load();
  std::string out = Exchange(priv ? servers->priv_path : servers->pub_path, in);
  if (!out.empty() && out.compare(0, 9, "HTTP/1.1 ") != 0) abort();
  if (!priv) {
    if (servers->daemon->changes.load() != before) abort();
    // Answers may echo the request (a method or path), so only inputs
    // without the password can show a leak.
    if (in.find(kSecret) == std::string_view::npos && out.find(kSecret) != std::string::npos) abort();
  }
  return 0;
}

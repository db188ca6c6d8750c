// Fuzz target for the control sockets: bytes as a local user would send
// them, through the real socket server (framing, the HTTP library's parsing,
// pipelining, chunked bodies) and the real route tables, with a daemon
// double behind them.
//
// The first byte picks the socket (its low bit: public or private); the rest
// is written to a new connection, whose write side is then shut. The server
// must answer or close within 30 seconds, every answer must start with a
// status line, and nothing may crash. Through the public socket the daemon's
// changing operations (enable, disable, refresh, configuration update) are
// never reached and the configured proxy password never appears unless the
// request itself carries it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Sends `in` and reads until the server closes. Aborts when the server
// neither answers nor closes within 30 seconds.
std::string Exchange(const std::string& path, std::string_view in) {
  int fd = Servers::Connect(path);
  if (fd < 0) abort();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  bool write_open = true;
  char buf[16384];
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    // The server hangs. Generous: a niced campaign on a busy machine can be
    // held off the processor for seconds.
    if (::poll(&p, 1, 30000) <= 0) abort();
    if (write_open && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = in.empty() ? 0 : ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
      if (n > 0) in.remove_prefix(static_cast<size_t>(n));
      if (in.empty() || (n < 0 && errno != EAGAIN)) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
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

// Proxy choice against real proxy processes on loopback: tinyproxy (HTTP
// proxy, CONNECT for HTTPS) and microsocks (SOCKS5). Both are installed by
// scripts/setup; the tests skip when one is missing.
//
// Requests to loopback addresses never use a proxy, so the service is
// addressed by this machine's own name, which resolves to 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "apiclient/apiclient.h"
#include "apiclient/testing/fixture.h"
#include "base/files.h"

namespace vexlor::apiclient {
namespace {

using base::Error;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process with its output in a log file, stopped on destruction.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log, int port) : log_(log) {
    // Everything the child needs is prepared before fork: other threads
    // may hold the allocator's lock.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The proxy goes with the test even when the test ends abruptly
      // (a sanitizer stopping it, a crash) and never runs the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fd);
    for (int i = 0; i < 1000 && !Accepts(port); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = Accepts(port);
  }
  ~Process() { Stop(); }
  bool ready() const { return ready_; }
  // Stops the process and returns its log.
  std::string Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    auto data = base::ReadFile(log_);
    return data.ok() ? *data : "";
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  bool ready_ = false;
};

class ProxyProcessTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    host_ = testing::LoopbackHostName();
    if (host_.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1 only";
  }

  std::unique_ptr<Process> StartTinyproxy() {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) return nullptr;
    proxy_port_ = FreePort();
    std::string conf = dir_.Join("tinyproxy.conf");
    std::string text = "Port " + std::to_string(proxy_port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                       "Allow 127.0.0.1\nViaProxyName \"vexlortest\"\n";
    EXPECT_FALSE(base::WriteFile(conf, text, 0600));
    auto p =
        std::make_unique<Process>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf},
                                  dir_.Join("tp.log"), proxy_port_);
    return p->ready() ? std::move(p) : nullptr;
  }

  std::unique_ptr<Process> StartMicrosocks() {
    if (access("/usr/bin/microsocks", X_OK) != 0) return nullptr;
    proxy_port_ = FreePort();
    auto p =
        std::make_unique<Process>(std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1",
                                                           "-p", std::to_string(proxy_port_)},
                                  dir_.Join("ms.log"), proxy_port_);
    return p->ready() ? std::move(p) : nullptr;
  }

  std::unique_ptr<Client> ClientWith(const std::string& http_proxy, const std::string& https_proxy,
                                     const std::string& no_proxy) {
    Params p = ServiceParams();
    p.BaseURL = server_.URL(host_);
    p.HTTPProxy = http_proxy;
    p.HTTPSProxy = https_proxy;
    p.NoProxy = no_proxy;
    p.getenv = [](const char*) { return std::string(); };
    auto c = New(p);
    EXPECT_TRUE(c.ok());
    return std::move(c.value());
  }

  std::string ServiceURL() const { return server_.URL(host_) + "/v1/client/c/info"; }

  std::string host_;
  base::TempDir dir_;
  int proxy_port_ = 0;
};

TEST_F(ProxyProcessTest, HTTPSThroughTinyproxy) {
  Answer("GET", "/v1/client/c/info", 200, "application/json", R"({"id":"via-proxy"})");
  Start();
  auto proxy = StartTinyproxy();
  if (!proxy) GTEST_SKIP() << "tinyproxy is not installed or did not start";
  std::string addr = "127.0.0.1:" + std::to_string(proxy_port_);
  std::string target = host_ + ":" + std::to_string(server_.port());

  // A proxy value without a scheme is an http:// proxy.
  auto c = ClientWith("", addr, "");
  auto info = c->ClientInfo(base::Background(), "c", {});
  ASSERT_TRUE(info.ok()) << info.err().Message();
  EXPECT_EQ(info->Id, "via-proxy");

  // An HTTPS request with only an HTTP proxy goes through that proxy.
  auto http_only = ClientWith("http://" + addr, "", "");
  ASSERT_TRUE(http_only->ClientInfo(base::Background(), "c", {}).ok());

  // The no-proxy list bypasses it, on every port of the host.
  auto bypass = ClientWith("", "http://127.0.0.1:1", host_ + ":9");
  EXPECT_TRUE(bypass->ClientInfo(base::Background(), "c", {}).ok());

  std::string log = proxy->Stop();
  size_t first = log.find("opening connection to " + target);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("opening connection to " + target, first + 1), std::string::npos) << log;

  // Once the proxy is gone, requests that use it fail.
  auto err = c->ClientInfo(base::Background(), "c", {}).err();
  EXPECT_EQ(err.Message().rfind("GET request to \"" + ServiceURL() + "\" failed: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(seen().size(), 3u);
}

TEST(ProxyProcessPlain, HTTPThroughTinyproxy) {
  std::string host = testing::LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1 only";
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  testing::TestServer server(nullptr);
  std::string via;
  server.server().Get("/v1/patches/p", [&](const httplib::Request& req, httplib::Response& res) {
    via = req.get_header_value("Via");
    res.set_content("payload", "application/octet-stream");
  });
  server.Start();
  base::TempDir dir;
  int port = FreePort();
  std::string conf = dir.Join("tinyproxy.conf");
  ASSERT_FALSE(base::WriteFile(conf,
                               "Port " + std::to_string(port) +
                                   "\nListen 127.0.0.1\nAllow 127.0.0.1\nViaProxyName "
                                   "\"vexlortest\"\n",
                               0600));
  Process proxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, dir.Join("log"), port);
  ASSERT_TRUE(proxy.ready());
  Params p;
  p.BaseURL = server.URL(host);
  p.HTTPProxy = "127.0.0.1:" + std::to_string(port);
  auto c = New(p);
  ASSERT_TRUE(c.ok());
  StringWriter dest;
  ASSERT_FALSE((*c)->DownloadByFilename(base::Background(), "p", dest, nullptr));
  EXPECT_EQ(dest.data(), "payload");
  EXPECT_NE(via.find("vexlortest"), std::string::npos) << via;
}

TEST_F(ProxyProcessTest, SOCKS5ProxyResolvesTheName) {
  Answer("GET", "/v1/client/c/info", 200, "application/json", R"({"id":"via-socks"})");
  Start();
  auto proxy = StartMicrosocks();
  if (!proxy) GTEST_SKIP() << "microsocks is not installed or did not start";
  auto c = ClientWith("", "socks5://127.0.0.1:" + std::to_string(proxy_port_), "");
  auto info = c->ClientInfo(base::Background(), "c", {});
  ASSERT_TRUE(info.ok()) << info.err().Message();
  EXPECT_EQ(info->Id, "via-socks");
  std::string log = proxy->Stop();
  // The proxy was handed the name, not an address resolved here.
  EXPECT_NE(log.find("connected to " + host_ + ":" + std::to_string(server_.port())),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vexlor::apiclient

/*
 * Runs the loopback servers the client tests talk to, and finds a host name for tests that need
 * one. Both servers bind first, so the port is known before their thread starts, and both are
 * stopped and joined in the destructor. The library server handles HTTP itself. The raw one polls
 * its listening socket and an eventfd on one thread, reads a request over TLS, stores it under the
 * mutex and then lets the responder write the reply bytes.
 */
#include "apiclient/testing/servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "apiclient/url.h"

namespace vexlor::apiclient::testing {

namespace {

// ChainPEM() puts the leaf first, so the first block becomes the server certificate and the rest
// are sent as extra chain certificates. The key goes in last because OpenSSL checks it against the
// certificate already loaded.
bool LoadChainAndKey(SSL_CTX* ctx, const TestCA& leaf) {
  std::string chain = leaf.ChainPEM();
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) return false;
  X509_free(cert);
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
  }
  // The loop ends by failing to find another PEM block, which leaves an error queued on this
  // thread that later OpenSSL calls could mistake for their own.
  ERR_clear_error();
  BIO_free(bio);
  return SSL_CTX_use_PrivateKey(ctx, leaf.key()) == 1;
}

}  // namespace

std::string LoopbackHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "";
  std::string host(name);
  if (host == "localhost" || IsIPAddress(host)) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return "";
  bool ok = res != nullptr, has_v4 = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      if (std::string(buf) == "127.0.0.1")
        has_v4 = true;
      else
        ok = false;
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      if (!IsLoopbackIP(buf)) ok = false;
    }
  }
  freeaddrinfo(res);
  return ok && has_v4 ? host : "";
}

TestServer::TestServer(const TestCA* leaf) : tls_(leaf != nullptr) {
  if (leaf) {
    server_ = std::make_unique<httplib::SSLServer>(
        [leaf](SSL_CTX& ctx) { return LoadChainAndKey(&ctx, *leaf); });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Seconds an idle kept-alive connection may hold a worker.
  server_->set_keep_alive_timeout(2);
}

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind test server");
  // The port is already bound here. Waiting until the server runs matters to the destructor too,
  // since stop() acts only on a running server and the join relies on it.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  // Not joinable when Start() was never called or threw; there is then nothing to stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::URL(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// SSL_write may take only part of the data, so the loop goes on with the remainder. A failed write
// ends it silently, as when the client has hung up early.
void RawConn::Write(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

RawTLSServer::RawTLSServer(const TestCA& leaf, Responder responder)
    : ctx_(SSL_CTX_new(TLS_server_method())), responder_(std::move(responder)) {
  if (!LoadChainAndKey(ctx_, leaf)) throw std::runtime_error("cannot load server key");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot bind raw server");
  }
  // The bind used port 0, so the kernel's choice has to be read back.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve() uses both descriptors, the context and the responder.
  thread_ = std::thread([this] { Serve(); });
}

// The eventfd write wakes the poll in Serve(). The descriptors and the context are released only
// after the join, as the thread uses them until then.
RawTLSServer::~RawTLSServer() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
  SSL_CTX_free(ctx_);
}

std::string RawTLSServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawTLSServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawTLSServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a stop wins over connections still waiting.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time; a slow responder delays the next client and the
    // destructor.
    Handle(fd);
    close(fd);
  }
}

void RawTLSServer::Handle(int fd) {
  // Limits each socket read to 5 seconds, so a silent client cannot block the thread for good.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  RawConn conn(ssl);
  std::string& req = conn.request_;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    head_end = req.find("\r\n\r\n");
  }
  if (head_end != std::string::npos) {
    size_t want = 0;
    std::string lower = req.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the blank after it. Without the
    // header the body length stays 0.
    if (cl != std::string::npos) want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    // With head_end at 100 and a declared length of 20, reading goes on until 124 bytes are held,
    // the 4 being the blank line's "\r\n\r\n". A body cut short still gets recorded and answered,
    // while an incomplete head gets neither.
    while (req.size() < head_end + 4 + want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    responder_(conn);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace vexlor::apiclient::testing

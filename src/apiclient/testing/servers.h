// Servers on 127.0.0.1 for the client's tests.
//
// TestServer: cpp-httplib (HTTPS with a TestCA certificate, or plain HTTP)
// on a free port, running on its own thread until destroyed. Register
// handlers through server() before Start().
//
// RawTLSServer: answers each connection with bytes of the test's choosing
// (bodies that end early, lying lengths, huge headers) after reading the
// request head and its declared body.
#pragma once

#include <httplib.h>  // built with CPPHTTPLIB_OPENSSL_SUPPORT (pkg-config flags)
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/testing/testca.h"

namespace vexlor::apiclient::testing {

// The name of this machine when it resolves to a loopback address only
// (needed where a proxy must be used: loopback hosts always go direct);
// "" otherwise.
std::string LoopbackHostName();

class TestServer {
 public:
  // HTTPS with `leaf` (its chain is sent), or plain HTTP when null.
  explicit TestServer(const TestCA* leaf);
  ~TestServer();

  httplib::Server& server() { return *server_; }
  void Start();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http://, or another host name).
  std::string URL(const std::string& host = "127.0.0.1") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

// One accepted connection of a RawTLSServer.
class RawConn {
 public:
  explicit RawConn(SSL* ssl) : ssl_(ssl) {}
  // The request head and body as received.
  const std::string& request() const { return request_; }
  void Write(std::string_view data);

 private:
  friend class RawTLSServer;
  SSL* ssl_;
  std::string request_;
};

class RawTLSServer {
 public:
  using Responder = std::function<void(RawConn&)>;
  RawTLSServer(const TestCA& leaf, Responder responder);
  ~RawTLSServer();
  std::string URL() const;
  // Requests received so far.
  std::vector<std::string> requests() const;

 private:
  void Serve();
  void Handle(int fd);

  SSL_CTX* ctx_;
  Responder responder_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vexlor::apiclient::testing

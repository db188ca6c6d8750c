// A test fixture with a throwaway CA, an HTTPS service on 127.0.0.1 and
// clients that trust it.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/testing/servers.h"
#include "apiclient/testing/testca.h"
#include "base/context.h"
#include "base/sync.h"

namespace vexlor::apiclient::testing {

// Waits for `e` at most `d` (a bound for tests that would otherwise hang).
inline bool WaitEvent(const base::Event& e, base::Duration d = std::chrono::seconds(30)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  bool set = e.Wait(ctx);
  cancel();
  return set;
}

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  // Sorted by name; repeated names in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = 0;

  std::vector<std::string> Values(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), key.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : ca_("Vexlor Test Root"), leaf_(ca_.IssueServer(Names())), server_(&leaf_) {}

  static std::vector<std::string> Names() {
    std::vector<std::string> names = {"127.0.0.1", "::1", "localhost"};
    std::string host = LoopbackHostName();
    if (!host.empty()) names.push_back(host);
    return names;
  }

  // Records the request, then answers with `status`, `content_type` and
  // `body`.
  void Answer(const std::string& method, const std::string& path, int status,
              const std::string& content_type, const std::string& body) {
    auto handler = [this, status, content_type, body](const httplib::Request& req,
                                                      httplib::Response& res) {
      Record(req);
      res.status = status;
      if (!content_type.empty() || !body.empty()) res.set_content(body, content_type.c_str());
    };
    if (method == "GET") server_.server().Get(path, handler);
    if (method == "POST") server_.server().Post(path, handler);
    if (method == "DELETE") server_.server().Delete(path, handler);
  }

  void Record(const httplib::Request& req) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    s.body = req.body;
    for (const auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
    s.remote_port = req.remote_port;
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  void Start() { server_.Start(); }
  std::string BaseURL() const { return server_.URL(); }

  Params ServiceParams() const {
    Params p;
    p.BaseURL = server_.URL();
    p.CACerts = ca_.CertPEM();
    return p;
  }

  std::unique_ptr<Client> NewClient(const std::vector<Option>& options = {}) {
    auto c = New(ServiceParams(), options);
    EXPECT_TRUE(c.ok()) << c.err().Message();
    return std::move(c.value());
  }

  // Declared first: handlers running on the server's threads use them
  // until the server is stopped.
  std::mutex mu_;
  std::vector<Seen> seen_;
  TestCA ca_;
  TestCA leaf_;
  TestServer server_;
};

}  // namespace vexlor::apiclient::testing

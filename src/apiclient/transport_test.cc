// The HTTP transport: trust anchors, TLS versions, redirects, time limits,
// cancellation, connection reuse and concurrent use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "apiclient/apiclient.h"
#include "apiclient/testing/fixture.h"
#include "base/sync.h"

#include "apiclient/from_config.h"

namespace vexlor::apiclient {
namespace {

using base::Error;
using testing::ServiceTest;

using TransportTest = ServiceTest;

// Sends one request and ignores any content of the answer; an error that tests false means
// success. A POST carries an empty JSON object, so that the redirect test can see whether a body
// survives.
Error Plain(Client& c, const std::string& method, const std::string& url,
            const base::Context& ctx = base::Background(), const Modifiers& mods = {}) {
  std::optional<base::Json> body;
  if (method == "POST") body = base::Json::object();
  return c.Request(ctx, method, url, body, nullptr, nullptr, nullptr, mods);
}

// Only the intermediate goes into the pool, and the root above it is self-signed and unknown. The
// request succeeds only if verification may end at the intermediate instead of needing a
// self-signed root.
TEST(Trust, IntermediateInThePoolIsAnAnchor) {
  testing::TestCA root("Unknown Root");
  testing::TestCA inter = root.IssueCA("Known Intermediate");
  testing::TestCA leaf = inter.IssueServer({"127.0.0.1"});
  testing::TestServer server(&leaf);  // sends the leaf and the intermediate
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  Params p;
  p.BaseURL = server.URL();
  p.CACerts = inter.CertPEM();  // the root above it is trusted nowhere
  auto c = New(p);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(Plain(**c, "GET", server.URL() + "/"));
}

TEST(Trust, RefusesTLSBelow12) {
  testing::TestCA ca("Old TLS CA");
  testing::TestCA leaf = ca.IssueServer({"127.0.0.1"});
  auto make = [&](int max_version) {
    auto s = std::make_unique<httplib::SSLServer>([&leaf, max_version](SSL_CTX& ctx) {
      SSL_CTX_use_certificate(&ctx, leaf.cert());
      SSL_CTX_use_PrivateKey(&ctx, leaf.key());
      // OpenSSL's usual security level can refuse TLS 1.1 on the server's side. Level 0 here and
      // in the cipher list lets the server offer it, so that the refusal tested is the client's.
      SSL_CTX_set_security_level(&ctx, 0);
      SSL_CTX_set_cipher_list(&ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
      // This cap is the only difference between the two runs. The 1.2 run shows that the
      // certificate and the handler work, so the 1.1 failure comes down to the version.
      SSL_CTX_set_max_proto_version(&ctx, max_version);
      return true;
    });
    s->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    return s;
  };
  for (int version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    auto server = make(version);
    // Binding before the thread starts makes the port known here, while listening blocks inside
    // the thread.
    int port = server->bind_to_any_port("127.0.0.1");
    std::thread t([&] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Params p;
    p.CACerts = ca.CertPEM();
    auto c = New(p);
    ASSERT_TRUE(c.ok());
    Error err = Plain(**c, "GET", "https://127.0.0.1:" + std::to_string(port) + "/");
    // An error is expected exactly for 1.1: the left side is true on failure, the right side in
    // the first run only.
    EXPECT_EQ(static_cast<bool>(err), version == TLS1_1_VERSION) << err.Message();
    c.value().reset();  // closes the kept connection, which the server would wait for
    server->stop();
    t.join();
  }
}

TEST_F(TransportTest, RedirectsFollowGoRules) {
  // 302 turns a POST into a GET without body; 307 keeps both.
  server_.server().Post("/302", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_redirect("/target", 302);
  });
  server_.server().Post("/307", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_redirect("/target", 307);
  });
  auto target = [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_content("{}", "application/json");
  };
  server_.server().Get("/target", target);
  server_.server().Post("/target", target);
  // To another host name of the same server: Authorization is dropped.
  server_.server().Get("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_redirect(server_.URL("localhost") + "/target", 301);
  });
  server_.server().Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Each answer points to the next number, so the chain never ends by itself, and the number in
    // the final error shows how far the client got.
    int n = std::stoi(req.matches[1]);
    res.set_redirect("/loop/" + std::to_string(n + 1), 302);
  });
  Start();
  auto c = NewClient();
  auto auth = Modifiers{BearerAuthorizer("secret")};

  ASSERT_FALSE(Plain(*c, "POST", BaseURL() + "/302", base::Background(), auth));
  ASSERT_FALSE(Plain(*c, "POST", BaseURL() + "/307", base::Background(), auth));
  ASSERT_FALSE(Plain(*c, "GET", BaseURL() + "/elsewhere", base::Background(), auth));
  auto s = seen();
  // Three calls with one redirect each give six records: even indexes hold the first requests, odd
  // ones the requests that followed. So 1 belongs to /302, 3 to /307 and 5 to /elsewhere.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_EQ(s[1].target, "/target");
  EXPECT_EQ(s[1].body, "");
  // The redirect stayed on the same host, so the header survives the change from POST to GET.
  EXPECT_EQ(s[1].Values("Authorization"), std::vector<std::string>{"Bearer secret"});
  EXPECT_EQ(s[3].method, "POST");
  EXPECT_EQ(s[3].body, "{}\n");
  EXPECT_EQ(s[5].Values("Authorization"), std::vector<std::string>{});
  // Shows that only the sensitive headers are dropped on the way to another host; the rest are
  // copied.
  EXPECT_EQ(s[5].Values("Content-Type"), std::vector<std::string>{"application/json"});

  // The client requests /loop/0 to /loop/9. The tenth answer names /loop/10, which is not
  // requested but appears in the error as the refused target.
  Error err = Plain(*c, "GET", BaseURL() + "/loop/0");
  EXPECT_EQ(err.Message(), "GET request to \"" + BaseURL() + "/loop/0\" failed: Get \"" +
                               BaseURL() + "/loop/10\": stopped after 10 redirects");
}

TEST_F(TransportTest, OverallTimeLimit) {
  // Shared with the handler: it may still run after the test body ends.
  auto release = std::make_shared<base::Event>();
  server_.server().Get("/slow", [release](const httplib::Request&, httplib::Response& res) {
    // Blocks before any answer is written, so the limit strikes while the client still waits for
    // headers.
    testing::WaitEvent(*release);
    res.set_content("{}", "application/json");
  });
  Start();
  auto c = NewClient({WithTimeout(std::chrono::milliseconds(300))});
  Error err = Plain(*c, "GET", BaseURL() + "/slow");
  // Lets the blocked handler finish. Without it the server would still have a request in progress
  // when the fixture is torn down.
  release->Set();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  // The text in brackets shows that the client's own limit fired, not a context deadline, and that
  // no header block had arrived. The prefix with the method and URL belongs to that case as well.
  EXPECT_EQ(err.Message(), "GET request to \"" + BaseURL() + "/slow\" failed: Get \"" + BaseURL() +
                               "/slow\": context deadline exceeded (Client.Timeout exceeded while "
                               "awaiting headers)");
}

TEST_F(TransportTest, TimeLimitWhileReadingTheBody) {
  base::Event release;
  testing::RawTLSServer raw(leaf_, [&](testing::RawConn& conn) {
    // The server declares 100 bytes but sends 5 and keeps the connection open. The client has a
    // complete header block and waits for the other 95 bytes when the time runs out.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");
    testing::WaitEvent(release);
  });
  Params p;
  p.BaseURL = raw.URL();
  p.CACerts = ca_.CertPEM();
  auto c = New(p, {WithTimeout(std::chrono::milliseconds(300))});
  ASSERT_TRUE(c.ok());
  StringWriter dest;
  Error err = (*c)->DownloadPayload(base::Background(), raw.URL() + "/p", dest, nullptr);
  release.Set();
  // No method and URL prefix from the transport appears here, because the failure came after the
  // headers.
  EXPECT_EQ(err.Message(),
            "failed to store payload: context deadline exceeded (Client.Timeout or context "
            "cancellation while reading body)");
  // The bytes that arrived before the limit were already handed to the writer, so a failed
  // download can leave partial data behind.
  EXPECT_EQ(dest.data(), "start");
}

TEST_F(TransportTest, CancellationStopsATransferAtOnce) {
  auto arrived = std::make_shared<base::Event>();
  auto release = std::make_shared<base::Event>();
  server_.server().Get("/hang",
                       [arrived, release](const httplib::Request&, httplib::Response& res) {
                         arrived->Set();
                         testing::WaitEvent(*release);
                         res.set_content("{}", "application/json");
                       });
  Start();
  // The default limit is 10 s; the cancellation must not wait for it.
  auto c = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The name is captured with an initialiser because C++17 lambdas cannot capture a structured
  // binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the handler makes sure that the cancellation hits a request in flight and not
    // one still being set up.
    testing::WaitEvent(*arrived);
    cancel();
  });
  Error err = Plain(*c, "GET", BaseURL() + "/hang", ctx);
  canceller.join();
  release->Set();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "GET request to \"" + BaseURL() + "/hang\" failed: Get \"" + BaseURL() +
                               "/hang\": context canceled");

  // An already cancelled context fails before anything is sent.
  err = Plain(*c, "GET", BaseURL() + "/hang", ctx);
  // The event is already set by now, so the handler would answer at once; an error here can only
  // come from the cancelled context.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST_F(TransportTest, ConnectionsAreKeptAndReused) {
  Answer("GET", "/a", 200, "application/json", "{}");
  Start();
  auto c = NewClient();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(Plain(*c, "GET", BaseURL() + "/a"));
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  // An equal client port, as the server sees it, means the same TCP connection. Three calls in a
  // row should therefore show a single port.
  EXPECT_EQ(s[0].remote_port, s[1].remote_port);
  EXPECT_EQ(s[1].remote_port, s[2].remote_port);
  // The calls did not overlap, so each one took the slot that the one before had returned, and no
  // second slot was made.
  EXPECT_EQ(c->http().IdleSlots(), 1u);
}

// Six threads make five rounds of two requests, 60 in all, through one client. Meanwhile a seventh
// thread adds five certificates to the pool, so handshakes read the trust store while it changes.
TEST_F(TransportTest, ConcurrentRequestsWhileThePoolGrows) {
  Answer("GET", "/a", 200, "application/json", R"({"id":"x"})");
  Start();
  auto c = NewClient();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        auto info = c->ClientInfo(base::Background(), "x", {});
        // The server has no route for this call, so a 404 is the expected answer. It still proves
        // that the connection and the handshake worked; other errors count as failures.
        if (!info.ok() && !IsStatusErr(info.err(), 404)) failures++;
        if (Plain(*c, "GET", BaseURL() + "/a")) failures++;
      }
    });
  }
  // Meanwhile other clients add their configured certificates to the
  // shared pool that the handshakes read.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; i++) {
      testing::TestCA extra("Extra " + std::to_string(i));
      Params p;
      p.CACerts = extra.CertPEM();
      if (!New(p).ok()) failures++;
    }
  });
  for (auto& t : threads) t.join();
  // Read after all threads have been joined, so no late failure is missed.
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TransportTest, CurlNeverReadsProxyVariables) {
  Answer("GET", "/a", 200, "application/json", "{}");
  Start();
  // Proxies that would fail every request.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // An empty list exempts no host, so a client that obeyed these variables would have to use the
  // dead proxy.
  setenv("NO_PROXY", "", 1);
  auto c = NewClient();
  Error err = Plain(*c, "GET", BaseURL() + "/a");
  // With a proxy setting configured, the environment's proxies apply (the
  // request to a loopback host still goes direct).
  Params p = ServiceParams();
  // A setting that matches no host used here; its only purpose is to make the constructor read the
  // environment's proxies.
  p.NoProxy = "nothing.example";
  auto configured = New(p);
  ASSERT_TRUE(configured.ok());
  // Only asks which proxy would be chosen; nothing is sent to this host.
  auto chosen = (*configured)->http().ProxyFor(*ParseURL("https://service.example/"));
  Error loop_err = Plain(**configured, "GET", BaseURL() + "/a");
  // The results gathered above are checked only after the variables are gone, so that a failing
  // check on them cannot leave the proxies set for later tests.
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(chosen.ok());
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->String(), "http://127.0.0.1:1");
  EXPECT_FALSE(loop_err) << loop_err.Message();
}

TEST_F(TransportTest, NewFromConfig) {
  Answer("GET", "/v1/client/id/info", 200, "application/json", R"({"id":"id"})");
  Start();
  config::ClientConfig cfg;
  cfg.RemoteServer = BaseURL();
  cfg.CACerts = ca_.CertPEM();
  cfg.DialTimeout = std::chrono::seconds(12);
  cfg.NoProxy = "example.com";
  auto c = NewFromConfig(cfg, {WithTimeout(std::chrono::minutes(20))});
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ((*c)->BaseURL(), BaseURL());
  // The option passed to NewFromConfig must reach the transport, whose default would be 10
  // seconds.
  EXPECT_EQ((*c)->http().timeout(), std::chrono::minutes(20));
  ASSERT_TRUE((*c)->http().proxy_config().has_value());
  // The configured value replaces whatever NO_PROXY the test's environment may hold, so the check
  // does not depend on the machine.
  EXPECT_EQ((*c)->http().proxy_config()->noProxy, "example.com");
  // A real request shows that the address and the CA certificate from the configuration are in
  // use, not merely stored.
  auto info = (*c)->ClientInfo(base::Background(), "id", {});
  EXPECT_TRUE(info.ok()) << info.err().Message();
}

}  // namespace
}  // namespace vexlor::apiclient

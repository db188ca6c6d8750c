#include "apiclient/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "apiclient/transport.h"

namespace vexlor::apiclient {
namespace {

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The proxy chosen for `url` as text ("" for none, "error: ..." on failure).
std::string Chosen(const ProxyConfig& c, const std::string& url) {
  auto u = ParseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  auto p = c.ProxyForRequest(*u);
  if (!p.ok()) return "error: " + p.err().Message();
  return p->has_value() ? (*p)->String() : "";
}

TEST(NewProxy, UpperCaseWinsEmptyCountsAsUnset) {
  ProxyConfig c = NewProxy(Env({{"HTTP_PROXY", "http://upper:1"},
                                {"http_proxy", "http://lower:1"},
                                {"HTTPS_PROXY", ""},
                                {"https_proxy", "http://lower:2"},
                                {"no_proxy", "example.com"},
                                {"REQUEST_METHOD", "GET"}}));
  EXPECT_EQ(c.httpProxy, "http://upper:1");
  EXPECT_EQ(c.httpsProxy, "http://lower:2");
  EXPECT_EQ(c.noProxy, "example.com");
  EXPECT_EQ(c.requestMethod, "GET");
}

TEST(ProxyForRequest, Rows) {
  ProxyConfig both{"", "http://hp:3128", "http://hsp:3129", ""};
  ProxyConfig http_only{"", "hp:3128", "", ""};
  ProxyConfig socks{"", "", "socks5://user:pw@sp:1080", ""};
  ProxyConfig odd{"", "", "ftp://fp:21", ""};
  ProxyConfig odd_opaque{"", "", "ftp:%zz", ""};
  ProxyConfig no_scheme_ip{"", "", "10.0.0.1:3128", ""};
  struct Case {
    const ProxyConfig* cfg;
    std::string url, want;
  };
  const Case cases[] = {
      {&both, "https://service.example/v1", "http://hsp:3129"},
      {&both, "http://service.example/v1", "http://hp:3128"},
      // An HTTPS request with only an HTTP proxy goes through it.
      {&http_only, "https://service.example/v1", "http://hp:3128"},
      {&http_only, "http://service.example/v1", "http://hp:3128"},
      {&socks, "https://service.example/", "socks5://user:pw@sp:1080"},
      {&socks, "http://service.example/", ""},
      // A scheme other than http/https/socks5 is retried with http:// in
      // front, which takes when it parses; when it does not, the first
      // result stands.
      {&odd, "https://service.example/", "http://ftp://fp:21"},
      {&odd_opaque, "https://service.example/", "ftp:%zz"},
      {&no_scheme_ip, "https://service.example/", "http://10.0.0.1:3128"},
      // Loopback and localhost never use a proxy.
      {&both, "https://localhost/", ""},
      {&both, "https://localhost:8443/", ""},
      {&both, "https://127.0.0.1:8443/", ""},
      {&both, "https://127.9.9.9/", ""},
      {&both, "https://[::1]:8443/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Chosen(*c.cfg, c.url), c.want) << c.url;
  }
}

TEST(ProxyForRequest, RefusesHTTPProxyInCGI) {
  ProxyConfig cgi{"POST", "http://hp:3128", "", ""};
  EXPECT_EQ(Chosen(cgi, "http://service.example/"), "error: " + ErrCGIProxy.Message());
  // Also for loopback targets: the refusal comes before the bypass rules.
  EXPECT_EQ(Chosen(cgi, "http://127.0.0.1/"), "error: " + ErrCGIProxy.Message());
  // An HTTPS proxy is still fine.
  ProxyConfig cgi_https{"POST", "http://hp:3128", "http://hsp:1", ""};
  EXPECT_EQ(Chosen(cgi_https, "https://service.example/"), "http://hsp:1");
}

TEST(ProxyForRequest, InvalidProxyAddress) {
  ProxyConfig bad{"", "", "::bad", ""};
  EXPECT_EQ(Chosen(bad, "https://service.example/"),
            "error: invalid proxy address \"::bad\": parse \"::bad\": missing protocol scheme");
}

TEST(UseProxy, NoProxyRules) {
  struct Case {
    std::string no_proxy, address;
    bool use;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "service.example:443", true},
      {"", "localhost:80", false},
      {"", "127.0.0.1:80", false},
      {"", "[::1]:80", false},
      {"", "no-port-here", false},  // unparsable address
      {"*", "service.example:443", false},
      {"service.example", "service.example:443", false},
      {"service.example", "api.service.example:443", false},
      {"service.example", "xservice.example:443", true},  // never a longer label
      {".service.example", "service.example:443", false},
      {".service.example", "api.service.example:443", false},
      {".service.example", "xservice.example:443", true},
      // Ports in entries are ignored: the host is bypassed on every port.
      {"service.example:8080", "service.example:443", false},
      {" Other.example , SERVICE.example ", "service.example:443", false},
      {",,", "service.example:443", true},
      {":80", "service.example:443", true},
      {"10.1.2.3", "10.1.2.3:3128", false},
      {"[2001:db8::1]:80", "[2001:db8::1]:443", false},
      {"example", "service.example:443", false},
  };
  for (const Case& c : cases) {
    ProxyConfig cfg{"", "http://p:1", "http://p:1", c.no_proxy};
    EXPECT_EQ(cfg.UseProxy(c.address), c.use) << "no_proxy=" << c.no_proxy << " addr=" << c.address;
  }
}

TEST(CanonicalAddr, DefaultPortsAndIDNA) {
  struct Case {
    std::string url, addr;
  };
  const Case cases[] = {
      {"https://service.example/", "service.example:443"},
      {"http://service.example/", "service.example:80"},
      {"socks5://service.example/", "service.example:1080"},
      {"ftp://service.example/", "service.example:"},
      {"https://service.example:8443/", "service.example:8443"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example:443"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(CanonicalAddr(*u), c.addr) << c.url;
  }
  // The no-proxy list compares the ASCII form.
  ProxyConfig cfg{"", "", "http://p:1", "xn--bcher-kva.example"};
  EXPECT_EQ(Chosen(cfg,
                   "https://b\xc3\xbc"
                   "cher.example/"),
            "");
  // A request URL without a port is compared with its scheme's default.
  ProxyConfig with_port{"", "", "http://p:1", "service.example:443"};
  EXPECT_EQ(Chosen(with_port, "https://service.example/"), "");
}

TEST(CurlProxyURL, SocksResolvesRemotely) {
  auto s = ParseURL("socks5://user:pw@sp:1080");
  EXPECT_EQ(CurlProxyURL(*s), "socks5h://user:pw@sp:1080");
  auto h = ParseURL("http://hp:3128");
  EXPECT_EQ(CurlProxyURL(*h), "http://hp:3128");
}

TEST(HTTPClientProxy, EnvironmentOnlyWhenSomethingIsConfigured) {
  auto env = Env({{"HTTPS_PROXY", "http://envproxy:3128"},
                  {"HTTP_PROXY", "http://envhttp:3128"},
                  {"NO_PROXY", "env-bypass.example"}});
  TLSConfig tls{};
  auto chosen = [&](const HTTPParams& p, const std::string& url) {
    HTTPClient c(p, tls);
    auto r = c.ProxyFor(*ParseURL(url));
    EXPECT_TRUE(r.ok());
    return r->has_value() ? (*r)->String() : "";
  };

  // Nothing configured: no proxy, whatever the environment says.
  HTTPParams none;
  none.getenv = env;
  EXPECT_EQ(chosen(none, "https://service.example/"), "");

  // Only no-proxy configured: the proxies come from the environment, the
  // configured list decides the exceptions (replacing the environment's).
  HTTPParams only_no;
  only_no.NoProxy = "bypass.example";
  only_no.getenv = env;
  EXPECT_EQ(chosen(only_no, "https://service.example/"), "http://envproxy:3128");
  EXPECT_EQ(chosen(only_no, "https://bypass.example/"), "");
  EXPECT_EQ(chosen(only_no, "https://env-bypass.example/"), "http://envproxy:3128");

  // Configured values replace the environment's one by one.
  HTTPParams https_only;
  https_only.HTTPSProxy = "cfgproxy:8080";
  https_only.getenv = env;
  EXPECT_EQ(chosen(https_only, "https://service.example/"), "http://cfgproxy:8080");
  EXPECT_EQ(chosen(https_only, "http://service.example/"), "http://envhttp:3128");
  EXPECT_EQ(chosen(https_only, "https://env-bypass.example/"), "");
}

}  // namespace
}  // namespace vexlor::apiclient

#include "apiclient/url.h"

#include <gtest/gtest.h>

#include "apiclient/apiclient.h"

namespace vexlor::apiclient {
namespace {

TEST(ParseURL, ComponentsAndText) {
  struct Case {
    std::string in;
    std::string scheme, host, path, query, text;
  };
  const Case cases[] = {
      {"https://example.com/v1/client/x/info", "https", "example.com", "/v1/client/x/info", "",
       "https://example.com/v1/client/x/info"},
      {"HTTPS://Example.com:8443/a?b=c", "https", "Example.com:8443", "/a", "b=c",
       "https://Example.com:8443/a?b=c"},
      {"https://[::1]:443/", "https", "[::1]:443", "/", "", "https://[::1]:443/"},
      {"http://h/a%2Fb%20c", "http", "h", "/a/b c", "", "http://h/a%2Fb%20c"},
      {"http://h/a b", "http", "h", "/a b", "", "http://h/a%20b"},
      {"http://h", "http", "h", "", "", "http://h"},
      {"http://h?", "http", "h", "", "", "http://h?"},
      {"http://h/p#frag", "http", "h", "/p", "", "http://h/p#frag"},
      {"socks5://user:pa%40ss@proxy:1080", "socks5", "proxy:1080", "", "",
       "socks5://user:pa%40ss@proxy:1080"},
      {"/relative/path", "", "", "/relative/path", "", "/relative/path"},
      // No host, a path of "//...": the text keeps the host empty.
      {"https:/%2Fevil.example/a b", "https", "", "//evil.example/a b", "",
       "https:////evil.example/a%20b"},
      {"https:/%2Fevil.example/a", "https", "", "//evil.example/a", "", "https:/%2Fevil.example/a"},
      // The same without a scheme (found by fuzzing: "//x%5Ey@h" read back
      // with the host "h").
      {"%2F/x^y@h", "", "", "//x^y@h", "", "%2F/x%5Ey@h"},
      {"%2F/x@h", "", "", "//x@h", "", "%2F/x@h"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.err().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->String(), c.text) << c.in;
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.ok()) << c.in;
    EXPECT_EQ(again->host, c.host) << c.in;
    EXPECT_EQ(again->String(), c.text) << c.in;
  }
  auto u = ParseURL("socks5://user:pa%40ss@proxy:1080");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pa@ss");
}

TEST(ParseURL, SchemeWithoutSlashesIsOpaque) {
  // "host:port" parses with the host as scheme: the proxy code retries it
  // with "http://" in front.
  auto u = ParseURL("proxy.example:3128");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "proxy.example");
  EXPECT_EQ(u->opaque, "3128");
  EXPECT_EQ(u->host, "");
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"::", "parse \"::\": missing protocol scheme"},
      {"127.0.0.1:3128",
       "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://a\"b@h/", "parse \"http://a\\\"b@h/\": net/url: invalid userinfo"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.err().Message(), c.err);
  }
}

TEST(QueryValues, EncodeSortsByNameAndEscapes) {
  QueryValues q;
  q.Add("version", "1.2");
  q.Add("kernel", "5.15.0-91-generic");
  q.Add("arch", "x86_64");
  EXPECT_EQ(q.Encode(), "arch=x86_64&kernel=5.15.0-91-generic&version=1.2");

  QueryValues r;
  r.Add("b", "x y&z");
  r.Add("a", "1");
  r.Add("a", "2");
  EXPECT_EQ(r.Encode(), "a=1&a=2&b=x+y%26z");

  auto parsed = ParseQuery("z=1&a=%20&a=b+c&bad=%zz");
  EXPECT_FALSE(parsed.ok());
  EXPECT_EQ(parsed->Encode(), "a=+&a=b+c&z=1");
}

TEST(BuildPath, EscapesEachParameterAsOneSegment) {
  EXPECT_EQ(BuildPath("/v1/client/%s/info", {"a/b c"}), "/v1/client/a%2Fb%20c/info");
  EXPECT_EQ(BuildPath("/v1/patches/%s", {"p;1,2?x#y"}), "/v1/patches/p%3B1%2C2%3Fx%23y");
  EXPECT_EQ(BuildPath("/v1/client/%s", {"-_.~$&+:=@"}), "/v1/client/-_.~$&+:=@");
  EXPECT_EQ(BuildPath("/v1/client/%s", {"\xc3\xa9%"}), "/v1/client/%C3%A9%25");
  EXPECT_EQ(BuildPath("/v1/monitoring/ping", {}), "/v1/monitoring/ping");
}

TEST(HostPort, StripPortPortOnlyHasPort) {
  struct Case {
    std::string in, host, port;
    bool has_port;
  };
  const Case cases[] = {
      {"example.com", "example.com", "", false},
      {"example.com:8080", "example.com", "8080", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]", "::1", "", false},
      {"[fe80::1%25en0]:80", "fe80::1%25en0", "80", true},
      {"a:b:c", "a", "b:c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripPort(c.in), c.host) << c.in;
    EXPECT_EQ(PortOnly(c.in), c.port) << c.in;
    EXPECT_EQ(HasPort(c.in), c.has_port) << c.in;
  }
}

TEST(HostPort, SplitHostPortAndLoopback) {
  std::string h, p;
  EXPECT_FALSE(SplitHostPort("[::1]:80", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  EXPECT_EQ(SplitHostPort("host", &h, &p).Message(), "address host: missing port in address");
  EXPECT_EQ(SplitHostPort("a:b:c", &h, &p).Message(), "address a:b:c: too many colons in address");

  EXPECT_TRUE(IsLoopbackIP("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackIP("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackIP("::1"));
  EXPECT_TRUE(IsLoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackIP("localhost"));
  EXPECT_FALSE(IsLoopbackIP("127.1"));
  EXPECT_FALSE(IsLoopbackIP("0.0.0.0"));
}

TEST(Tokens, IsResourceTokenByLength) {
  EXPECT_FALSE(IsResourceToken(""));
  EXPECT_FALSE(IsResourceToken(std::string(32, 'a')));
  EXPECT_TRUE(IsResourceToken(std::string(33, 'a')));
}

}  // namespace
}  // namespace vexlor::apiclient

// URLs, escaping and query tables, with the parsing rules and error texts
// that peers of the service expect (the service and its clients are written
// against Go's net/url; this is a faithful subset of it).
//
//   auto u = ParseURL("https://example.com/v1/block?x=1");
//   QueryValues q = u->Query();
//   q.Add("version", "1.2");
//   u->raw_query = q.Encode();          // sorted by name: "version=1.2&x=1"
//   std::string text = u->String();
//
// Parse errors read `parse "<url>": <reason>`, with the reasons
// "missing protocol scheme", "first path segment in URL cannot contain
// colon", "invalid port \":x\" after host", "missing ']' in host",
// "invalid character \" \" in host name", "invalid URL escape \"%zz\"",
// "net/url: invalid control character in URL", "net/url: invalid userinfo".
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlor::apiclient {

// A query table: name -> values, names kept sorted (Encode's order).
class QueryValues {
 public:
  void Add(const std::string& key, const std::string& value) { m_[key].push_back(value); }
  void Set(const std::string& key, const std::string& value) { m_[key] = {value}; }
  // The first value of `key`, or "".
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }

  // "a=1&b=x+y": sorted by name, values in insertion order, names and
  // values escaped as query components. A name without values is left out.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "rest" of "scheme:rest" without "//"
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // host or host:port, unescaped ("[::1]:443" keeps brackets)
  std::string path;      // unescaped
  std::string raw_path;  // the original escaping when it differs from the default
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The URL text (Go's URL.String()).
  std::string String() const;
  // The path as it goes on the wire (RawPath when valid, else escaped Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path (or opaque) and query as sent in the request line; "/" for empty.
  std::string RequestURI() const;
  // The parsed query; malformed pairs are dropped.
  QueryValues Query() const;
  // Host without the port / the port alone (see StripPort / PortOnly).
  std::string Hostname() const;
  std::string Port() const;
};

// Parses an absolute or relative URL reference.
base::Result<URL> ParseURL(std::string_view raw);

// Parses a query string ("a=1&b=2"); the first malformed pair gives an
// error, the others are still decoded.
base::Result<QueryValues> ParseQuery(std::string_view query);

// Escaping as url.QueryEscape (blank -> "+") and url.PathEscape (one path
// segment: keeps letters, digits and - _ . ~ $ & + : = @).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// Host-name helpers on a URL's host text.
//   StripPort("[::1]:80") == "::1", StripPort("a:80") == "a", no ':' -> unchanged
//   PortOnly("[::1]:80") == "80", "[::1]" -> "", "a:80" -> "80", "a" -> ""
//   HasPort(s): the last ':' comes after the last ']'
std::string StripPort(std::string_view hostport);
std::string PortOnly(std::string_view hostport);
bool HasPort(std::string_view s);

// net.SplitHostPort: "host:port", "[v6]:port". Errors: "address %s: missing
// port in address", "address %s: too many colons in address", ...
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// True when `s` is an IPv4 or IPv6 address in text form (no zone).
bool IsIPAddress(std::string_view s);
// True when `s` is an IP address in a loopback range (127.0.0.0/8, ::1,
// and IPv4-mapped 127.x).
bool IsLoopbackIP(std::string_view s);

// "GET" -> "Get": the operation name in transport errors.
std::string MethodOp(std::string_view method);

}  // namespace vexlor::apiclient

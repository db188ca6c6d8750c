#include "apiclient/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace vexlor::apiclient {

using base::Error;
using base::Result;

namespace {

enum class Enc { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool In(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != set.npos;
}

bool ShouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Hosts keep the sub-delimiters, ':' for the port, brackets for IPv6, and
  // < > " (which the parser refuses unescaped anyway).
  if ((mode == Enc::kHost || mode == Enc::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Enc::kPath:
        return c == '?';
      case Enc::kPathSegment:
        return In(c, "/;,?");
      case Enc::kUserPassword:
        return In(c, "@/?:");
      case Enc::kQueryComponent:
        return true;
      case Enc::kFragment:
        return false;
      default:
        break;
    }
  }
  if (mode == Enc::kFragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Enc mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Enc::kQueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + base::Quote(s)); }

Result<std::string> Unescape(std::string_view s, Enc mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return EscapeError(bad);
      }
      if (mode == Enc::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Enc::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Enc::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else {
      if ((mode == Enc::kHost || mode == Enc::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Error::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
      }
      i++;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Enc::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool ContainsCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off a leading "scheme:"; an error only when the text starts with ':'.
Error GetScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      *scheme = std::string(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return Error();
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (In(c, "-._:~!$&'()*+,;=%@")) continue;
    return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(base::Format("invalid port %q after host", colon_port));
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Enc::kHost);
      if (!h1.ok()) return h1.err();
      auto h2 = Unescape(host.substr(zone, i - zone), Enc::kZone);
      if (!h2.ok()) return h2.err();
      auto h3 = Unescape(host.substr(i), Enc::kHost);
      if (!h3.ok()) return h3.err();
      return *h1 + *h2 + *h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colon_port = host.substr(i);
      if (!ValidOptionalPort(colon_port)) {
        return Error::New(base::Format("invalid port %q after host", colon_port));
      }
    }
  }
  return Unescape(host, Enc::kHost);
}

Error ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.err();
  u->host = *host;
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Enc::kUserPassword);
  if (!user.ok()) return user.err();
  u->has_user = true;
  u->username = *user;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Enc::kUserPassword);
    if (!pass.ok()) return pass.err();
    u->has_password = true;
    u->password = *pass;
  }
  return Error();
}

Error SetPath(URL* u, std::string_view p) {
  auto path = Unescape(p, Enc::kPath);
  if (!path.ok()) return path.err();
  u->path = *path;
  u->raw_path = Escape(u->path, Enc::kPath) == p ? "" : std::string(p);
  return Error();
}

bool ValidEncoded(std::string_view s, Enc mode) {
  for (unsigned char c : s) {
    if (In(c, "!$&'()*+,;=:@[]%")) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

Result<URL> Parse(std::string_view raw) {
  if (ContainsCTL(raw)) return Error::New("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = GetScheme(raw, &u.scheme, &rest)) return err;
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  size_t q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u.force_query = true;
    rest = rest.substr(0, rest.size() - 1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, &u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  if (Error err = SetPath(&u, rest)) return err;
  return u;
}

Error ParseQueryInto(std::string_view query, QueryValues* m) {
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!first) first = k.err();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!first) first = v.err();
      continue;
    }
    m->Add(*k, *v);
  }
  return first;
}

}  // namespace

std::string QueryValues::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Enc::kPath)) {
    auto p = Unescape(raw_path, Enc::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Enc::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Enc::kFragment)) {
    auto f = Unescape(raw_fragment, Enc::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Enc::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    std::string p = EscapedPath();
    if (!scheme.empty() || !host.empty() || has_user) {
      // Without a host, a path that starts with "//" would read back as an
      // authority ("https:" + "//evil/x" names the host "evil"): the empty
      // authority is written then, so the text parses to the same URL.
      if (!(omit_host && host.empty() && !has_user && !p.starts_with("//"))) {
        if (!host.empty() || !path.empty() || has_user) buf += "//";
        if (has_user) {
          buf += Escape(username, Enc::kUserPassword);
          if (has_password) {
            buf += ':';
            buf += Escape(password, Enc::kUserPassword);
          }
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Enc::kHost);
      }
    } else if (p.starts_with("//")) {
      // Without a scheme, "//x@h" would name the host "h", and a text that
      // starts with "///" has no authority at all: the first slash is
      // written escaped, which reads back as the same path.
      p.replace(0, 1, "%2F");
    }
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

QueryValues URL::Query() const {
  QueryValues v;
  ParseQueryInto(raw_query, &v);
  return v;
}

std::string URL::Hostname() const { return StripPort(host); }
std::string URL::Port() const { return PortOnly(host); }

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = Parse(u);
  if (!parsed.ok()) {
    return base::Errorf("parse %q: %w", u, parsed.err());
  }
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return parsed;
  auto f = Unescape(frag, Enc::kFragment);
  if (!f.ok()) return base::Errorf("parse %q: %w", raw, f.err());
  parsed->fragment = *f;
  parsed->raw_fragment = Escape(*f, Enc::kFragment) == frag ? "" : std::string(frag);
  return parsed;
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues v;
  Error err = ParseQueryInto(query, &v);
  return Result<QueryValues>(std::move(v), err);
}

std::string QueryEscape(std::string_view s) { return Escape(s, Enc::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Enc::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Enc::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Enc::kPathSegment); }

std::string StripPort(std::string_view hostport) {
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return std::string(hostport);
  size_t bracket = hostport.find(']');
  if (bracket != std::string_view::npos) {
    std::string_view h = hostport.substr(0, bracket);
    if (!h.empty() && h[0] == '[') h.remove_prefix(1);
    return std::string(h);
  }
  return std::string(hostport.substr(0, colon));
}

std::string PortOnly(std::string_view hostport) {
  size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return "";
  size_t i = hostport.find("]:");
  if (i != std::string_view::npos) return std::string(hostport.substr(i + 2));
  if (hostport.find(']') != std::string_view::npos) return "";
  return std::string(hostport.substr(colon + 1));
}

bool HasPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t bracket = s.rfind(']');
  return bracket == std::string_view::npos || colon > bracket;
}

Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Error::New(base::Format("address %s: %s", hostport, why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return Error();
}

bool IsIPAddress(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, str.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, str.c_str(), buf) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(buf, kLoop, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
}

std::string MethodOp(std::string_view method) {
  if (method.empty()) return "";
  std::string op(method.substr(0, 1));
  for (char c : method.substr(1))
    op += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return op;
}

}  // namespace vexlor::apiclient

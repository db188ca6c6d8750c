/*
 * Picks the proxy for one request URL. ProxyForRequest takes a candidate from the settings, has
 * UseProxy test the URL's CanonicalAddr against the bypass rules, and only then parses the
 * candidate. Host names are compared as text and never resolved here.
 */
#include "apiclient/proxy.h"

#include <idn2.h>

#include <cctype>
#include <cstdlib>

#include "base/format.h"

namespace vexlor::apiclient {

using base::Error;
using base::Result;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string EnvOr(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lower);
  return v;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "";
}

bool HasNonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

Getenv ProcessGetenv() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

ProxyConfig NewProxy(const Getenv& getenv) {
  ProxyConfig c;
  c.requestMethod = getenv("REQUEST_METHOD");
  c.httpProxy = EnvOr(getenv, "HTTP_PROXY", "http_proxy");
  c.httpsProxy = EnvOr(getenv, "HTTPS_PROXY", "https_proxy");
  c.noProxy = EnvOr(getenv, "NO_PROXY", "no_proxy");
  return c;
}

Result<std::string> IdnaASCII(std::string_view v) {
  char* out = nullptr;
  std::string in(v);
  // The library allocates the result, so it is copied into a string before idn2_free releases it.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Error::New(base::Format("idna: %s", idn2_strerror(rc)));
  std::string result(out);
  idn2_free(out);
  return result;
}

std::string CanonicalAddr(const URL& url) {
  std::string host = StripPort(url.host);
  if (HasNonASCII(host)) {
    auto ascii = IdnaASCII(host);
    // A failed conversion is not an error: the host stays as written.
    if (ascii.ok()) host = *ascii;
  }
  std::string port = PortOnly(url.host);
  if (port.empty()) port = DefaultPort(url.scheme);
  // A colon in the host means an IPv6 literal; the brackets keep its colons apart from the one
  // before the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool ProxyConfig::UseProxy(std::string_view address) const {
  if (address.empty()) return true;
  std::string host, port;
  // An address that does not split into host and port goes direct.
  if (SplitHostPort(address, &host, &port)) return false;
  if (host == "localhost") return false;
  if (IsLoopbackIP(host)) return false;
  if (noProxy == "*") return false;

  std::string addr = Lower(Trim(address));
  // Only the port is cut, so "[2001:db8::1]:443" keeps its brackets and matches entries written
  // with them.
  if (HasPort(addr)) addr = addr.substr(0, addr.rfind(':'));

  std::string_view list = noProxy;
  while (true) {
    size_t comma = list.find(',');
    std::string p = Lower(Trim(list.substr(0, comma)));
    if (!p.empty()) {
      if (HasPort(p)) p = p.substr(0, p.rfind(':'));
      if (p == addr) return false;
      // An entry such as ":80" is empty once its port is cut and must match nothing.
      if (!p.empty()) {
        if (p[0] == '.') {
          // A leading dot matches subdomains through the suffix and the bare domain through
          // substr(1).
          if (EndsWith(addr, p) || addr == p.substr(1)) return false;
        } else if (EndsWith(addr, p) && addr.size() > p.size() &&
                   addr[addr.size() - p.size() - 1] == '.') {
          return false;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return true;
}

Result<std::optional<URL>> ProxyConfig::ProxyForRequest(const URL& url) const {
  std::string candidate;
  if (url.scheme == "https") candidate = httpsProxy;
  if (candidate.empty()) {
    candidate = httpProxy;
    // Checked before UseProxy, so even a loopback URL is refused; an HTTPS proxy never gets here.
    if (!candidate.empty() && !requestMethod.empty()) return ErrCGIProxy;
  }
  if (candidate.empty() || !UseProxy(CanonicalAddr(url))) return std::optional<URL>();

  auto first = ParseURL(candidate);
  if (first.ok() &&
      (first->scheme == "http" || first->scheme == "https" || first->scheme == "socks5")) {
    return std::optional<URL>(*first);
  }
  auto second = ParseURL("http://" + candidate);
  if (second.ok()) return std::optional<URL>(*second);
  // Reached when only the unprefixed text parses, as with "ftp:%zz"; it is then used as it stands.
  if (first.ok()) return std::optional<URL>(*first);
  return Error::New(base::Format("invalid proxy address %q: %v", candidate, first.err()));
}

std::string CurlProxyURL(const URL& proxy) {
  if (proxy.scheme != "socks5") return proxy.String();
  URL u = proxy;
  u.scheme = "socks5h";
  return u.String();
}

}  // namespace vexlor::apiclient

// Proxy choice for the service clients.
//
// A client built with at least one configured proxy setting (http-proxy,
// https-proxy, no-proxy) takes the proxy variables of the environment
// (NewProxy) and replaces each by the configured value when that is set;
// a client with none of them configured never uses a proxy, whatever the
// environment says. The choice is made per request by ProxyForRequest:
//
//   - https URLs use the HTTPS proxy, anything else (and https without an
//     HTTPS proxy) the HTTP proxy; an HTTP proxy is refused while
//     REQUEST_METHOD is set (a CGI environment, where a client could set
//     the "Proxy:" header and so the proxy);
//   - requests to localhost and loopback addresses, and hosts matched by
//     the no-proxy list (UseProxy), go direct;
//   - a proxy value without a scheme ("proxy:3128") is taken as http://;
//     schemes http, https and socks5 are understood (a socks5 proxy is
//     handed the host name, it resolves it itself).
//
// Pure values; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/url.h"
#include "base/error.h"

namespace vexlor::apiclient {

// Reads one environment variable ("" when unset). The default reads the
// process environment; tests hand in a table.
using Getenv = std::function<std::string(const char* name)>;
Getenv ProcessGetenv();

// The refusal of an HTTP proxy in a CGI environment.
inline const base::Error ErrCGIProxy = base::Error::Named(
    "refusing to use HTTP_PROXY value in CGI environment; the request's Proxy header could have "
    "set it");

struct ProxyConfig {
  std::string requestMethod;
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  // The proxy for a request to `url`: nullopt for none.
  // Errors: ErrCGIProxy; "invalid proxy address %q: %v".
  base::Result<std::optional<URL>> ProxyForRequest(const URL& url) const;

  // False when `address` ("host:port") bypasses the proxy: loopback,
  // "localhost", unparsable addresses, "*" or a matching no-proxy entry.
  bool UseProxy(std::string_view address) const;
};

// The proxy settings of the environment: REQUEST_METHOD, HTTP_PROXY (else
// http_proxy), HTTPS_PROXY (else https_proxy), NO_PROXY (else no_proxy); a
// variable set to the empty text counts as unset.
ProxyConfig NewProxy(const Getenv& getenv = ProcessGetenv());

// The host and port of `url` that UseProxy compares: the host without its
// port (converted to its ASCII form when it holds non-ASCII bytes and the
// conversion works), the port or the scheme's default (http 80, https 443,
// socks5 1080), joined as "host:port" ("[v6]:port" for IPv6 hosts).
std::string CanonicalAddr(const URL& url);

// IDNA (lookup profile) to ASCII. Error: the library's message.
base::Result<std::string> IdnaASCII(std::string_view v);

// The URL curl is given for a chosen proxy: socks5 becomes socks5h (the
// proxy resolves the name), everything else its text.
std::string CurlProxyURL(const URL& proxy);

}  // namespace vexlor::apiclient

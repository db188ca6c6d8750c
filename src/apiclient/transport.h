// The HTTP client under every service client: libcurl with the process's
// trust pool, TLS 1.2 or later, the proxy chosen per request by this code
// (curl never reads proxy variables or CA bundles on its own), time limits,
// and kept-alive connections.
//
// Settings of every client:
//   trust pool            RootCerts() (every member an anchor), peer and
//                         host name verified; TLS 1.2 lowest, also towards
//                         an HTTPS proxy
//   connection timeout    DialTimeout (0: curl's own limit of 300 s), plus
//                         kTLSHandshakeTimeout for the TLS handshake (curl
//                         times connecting and the handshake as one phase)
//   TCP keep-alive        kKeepAlive (idle time and probe interval)
//   idle connections      at most kMaxIdleConns kept in total, each dropped
//                         after kIdleConnTimeout unused
//   "100 Continue" wait   kExpectContinueTimeout
//   overall limit         Timeout, or kClientTimeout when it is zero: from
//                         the start of Do to the last byte of the body,
//                         redirects included (the context's deadline too)
//   redirects             followed (at most 10), the proxy chosen again for
//                         every hop; 301/302/303 turn a POST (any method but
//                         GET/HEAD) into a GET without body, 307/308 keep
//                         method and body; "Authorization" and cookies are
//                         kept only towards the same host or its subdomains
//   proxy                 ProxyConfig::ProxyForRequest when at least one of
//                         HTTPProxy, HTTPSProxy, NoProxy is set, else none
//
// Cancelling the context stops a transfer at once (the wait includes the
// context's file descriptor).
//
// Thread rules: an HTTPClient may be used by any number of threads at once;
// each Do runs the transfer on the calling thread. Destroying the client
// closes its idle connections; no Do may be running then.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/proxy.h"
#include "apiclient/roots.h"
#include "apiclient/url.h"
#include "base/context.h"
#include "base/error.h"

namespace vexlor::apiclient {

inline constexpr base::Duration kClientTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kKeepAlive = std::chrono::seconds(30);
inline constexpr base::Duration kIdleConnTimeout = std::chrono::seconds(90);
inline constexpr base::Duration kExpectContinueTimeout = std::chrono::seconds(1);
inline constexpr size_t kMaxIdleConns = 100;
inline constexpr int kMaxRedirects = 10;
// Answers with more header bytes than this are refused.
inline constexpr size_t kMaxResponseHeaderBytes = 256 << 10;

// "Content-type" -> "Content-Type" (keys with bytes outside the token set
// stay unchanged).
std::string CanonicalHeaderKey(std::string_view key);

// A header table: canonical key -> values, in the order added or received.
class Header {
 public:
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // The first value, "" when none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HTTPRequest {
  std::string method;
  URL url;
  std::optional<std::string> body;
  Header header;
};

struct HTTPResponse {
  int status_code = 0;
  std::string status;  // "404 Not Found", as the server's status line says
  std::string proto;   // "HTTP/1.1"
  Header header;
  int64_t content_length = -1;  // the declared length; -1 when not declared
  URL url;                      // the URL that answered (after redirects)
};

// Returned by BodyHandler::OnBody to stop reading the body without a
// failure (Do then reports none).
inline const base::Error ErrBodyDone = base::Error::Named("rest of body not wanted");

// Receives the answer of one Do.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  // The final answer's status and headers. Return false when the body is
  // not wanted: the transfer ends without reading it.
  virtual bool OnResponse(const HTTPResponse& resp) = 0;
  // The next piece of the body. An error ends the transfer; Do returns it.
  virtual base::Error OnBody(std::string_view data) = 0;
};

// Construction parameters of the HTTP client (also embedded in Params).
struct HTTPParams {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  std::string BaseURL;  // not used by the transport
  std::string CACerts;
  base::Duration Timeout{0};
  base::Duration DialTimeout{0};
  // Where proxy variables are read from (tests); empty: the process
  // environment.
  Getenv getenv;
};

// TLS settings: the pool to trust (RootCerts() itself, not a copy) and the
// lowest version, always TLS 1.2.
struct TLSConfig {
  CertPool* roots = nullptr;
};

// Adds `additional` (PEM text) to RootCerts() and returns the settings.
// Error: "failed to parse configured CA certificates" when the text is not
// empty but holds no certificate.
base::Result<TLSConfig> SetupDefaultTLSConfig(std::string_view additional);

class HTTPClient {
 public:
  HTTPClient(const HTTPParams& p, const TLSConfig& tls);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Outcome {
    // False when no answer arrived: `err` is the sending failure, as
    // `<Op> "<url>": <reason>` (Op "Get", "Post", ...), wrapping the reason
    // (context errors stay recognisable). True when OnResponse was called:
    // `err` is then a failure while reading the body ("unexpected EOF" for
    // a body that ended early, a context error, the overall limit) or the
    // handler's own error; empty when the body was read or not wanted.
    bool answered = false;
    base::Error err;
  };
  Outcome Do(const base::Context& ctx, const HTTPRequest& req, BodyHandler& handler);

  // The proxy for a request to `url` (nullopt: none); see proxy.h.
  base::Result<std::optional<URL>> ProxyFor(const URL& url) const;
  base::Duration timeout() const { return timeout_; }
  // The proxy settings in use; nullopt when the client never proxies.
  const std::optional<ProxyConfig>& proxy_config() const { return proxy_; }
  // Idle connection slots kept (tests).
  size_t IdleSlots() const;

 private:
  struct Slot;
  struct Hop;
  std::unique_ptr<Slot> TakeSlot();
  void ReturnSlot(std::unique_ptr<Slot> slot);
  // Runs one request without following redirects. `redirect` is set when
  // the answer was a redirect to follow (its body was not read).
  Outcome RunHop(const base::Context& ctx, const HTTPRequest& req, base::Clock::time_point deadline,
                 bool client_deadline, BodyHandler& handler,
                 std::optional<std::pair<int, std::string>>* redirect);

  std::optional<ProxyConfig> proxy_;
  TLSConfig tls_;
  base::Duration timeout_;
  base::Duration dial_timeout_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// newHTTPClient: a client with `p` and `tls`; never fails.
std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPParams& p, const TLSConfig& tls);

}  // namespace vexlor::apiclient

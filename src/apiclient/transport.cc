/*
 * Runs one HTTP request at a time per calling thread over libcurl and feeds the answer to the
 * caller's BodyHandler. Do fixes a single deadline and then loops: each RunHop call sends one
 * request without following redirects, and Do builds the next request from the redirect it
 * reports. RunHop borrows a connection slot from the idle list, points curl's callbacks at a Hop
 * on its own stack, drives the transfer and gives the slot back before it judges the outcome. The
 * flags the callbacks leave in Hop, not curl's result code alone, decide what is reported. Only
 * the idle list is guarded by the mutex, which is not held during a transfer.
 */
#include "apiclient/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace vexlor::apiclient {

using base::Error;
using base::Result;

namespace {

// Unwanted bodies up to this size are read and dropped to keep the
// connection.
constexpr int64_t kMaxDrainBytes = 64 * 1024;

std::once_flag curl_once;

// Must run before the first curl handle is made, so the HTTPClient constructor calls it.
// Constructors racing on several threads wait here until the one initialisation has finished.
void GlobalInit() {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Also strips CR and LF, but only at the end, which removes the line ending of a raw header line.
// The result points into the argument's storage, so callers copy it before that storage goes away.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The host part for the redirect header rule: lower case, no port.
std::string HostOnly(const URL& u) {
  std::string h = StripPort(u.host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Sensitive headers follow a redirect only to the same host or a subdomain.
bool KeepSensitiveHeaders(const URL& initial, const URL& dest) {
  // With initial host "example.com", "api.example.com" passes because the character before the
  // suffix is a dot, while "badexample.com" fails because it is "d". Going from a subdomain up to
  // its parent fails too, since the destination is then the shorter name.
  std::string ihost = HostOnly(initial), dhost = HostOnly(dest);
  if (dhost == ihost) return true;
  return dhost.size() > ihost.size() && dhost.substr(dhost.size() - ihost.size()) == ihost &&
         dhost[dhost.size() - ihost.size() - 1] == '.';
}

// curl calls this for a new TLS context after applying its own options, so the settings here win.
// The set1 form takes its own reference to the store; freeing the context therefore leaves the
// shared pool's store alive.
CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userptr) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(userptr));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

// The URL text for error messages: a password is shown as "***".
std::string Redacted(const URL& u) {
  if (!u.has_password) return u.String();
  URL c = u;
  // The control character serves as a marker: it appears percent-encoded as "%01" in the text,
  // where it can be found together with the "@" that ends the user info. The four characters
  // "%01@" then become "***@", without the stars passing through URL escaping.
  c.password = "\x01";
  std::string text = c.String();
  size_t at = text.find("%01@");
  if (at != std::string::npos) text.replace(at, 4, "***@");
  return text;
}

// Fractions are cut off, so 1.9 ms gives 1. A caller that must not wake too early has to add one.
long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<TLSConfig> SetupDefaultTLSConfig(std::string_view additional) {
  CertPool& pool = RootCerts();
  // Empty text skips the parsing and is no error. Certificates added here go into the pool that
  // other clients read as well, and they stay there after this client is gone.
  if (!additional.empty() && pool.AppendCertsFromPEM(additional) == 0) {
    return Error::New("failed to parse configured CA certificates");
  }
  return TLSConfig{&pool};
}

// One connection slot: a multi handle (it owns the connection cache) with
// its easy handle. Slots are reused so that connections stay alive.
struct HTTPClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Written by ReturnSlot and read by TakeSlot; it has no meaning while a transfer is using the
  // slot.
  base::Clock::time_point idle_since;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // A slot runs one transfer at a time, so one cached connection is enough. This also makes the
    // limit on idle slots a limit on idle connections.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle is never left attached; the multi handle goes first
    // since it owns the connections.
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// The state of one transfer, seen by curl's callbacks.
struct HTTPClient::Hop {
  const HTTPRequest* req = nullptr;
  BodyHandler* handler = nullptr;
  bool follow_redirects = true;

  // Holds the raw line with its line ending until FinishHead trims it. An empty value means that
  // the next header line is taken as a status line.
  std::string status_line;
  Header header;
  // Not reset after an interim answer, so the size limit covers all header blocks of one transfer
  // together.
  size_t header_bytes = 0;
  bool head_done = false;
  // Says that stopping was intended, so RunHop treats the write error that curl then reports as
  // success. The discard flag below is set in addition when the remaining bytes are to be read and
  // dropped.
  bool body_unwanted = false;
  bool discard = false;
  Error handler_err;
  Error header_err;
  std::optional<std::pair<int, std::string>> redirect;
  HTTPResponse resp;

  // Ends the header block; false stops the transfer.
  bool FinishHead() {
    // "HTTP/1.1 404 Not Found" splits at the first space into proto "HTTP/1.1" and status "404 Not
    // Found", giving code 404. Without a space the whole line becomes proto and the status stays
    // empty.
    std::string_view line = TrimSpace(status_line);
    size_t sp = line.find(' ');
    std::string proto(line.substr(0, sp));
    std::string status =
        sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    int code = 0;
    std::from_chars(status.data(), status.data() + std::min<size_t>(status.size(), 3), code);
    // 101 is excluded because no further answer follows it on an HTTP connection.
    if (code >= 100 && code < 200 && code != 101) {
      // An interim answer ("100 Continue"); the real one follows.
      status_line.clear();
      header = Header();
      return true;
    }
    // Set before the handler runs: from here on failures count as body failures, and later header
    // lines are taken as trailers.
    head_done = true;
    resp.status_code = code;
    resp.status = status;
    resp.proto = proto;
    resp.header = std::move(header);
    resp.url = req->url;
    std::string cl = resp.header.Get("Content-Length");
    if (!cl.empty()) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // The whole value must be one non-negative number. Text such as "12, 12" or "-5" leaves the
      // length at -1, which Unwanted treats as unknown.
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) resp.content_length = n;
    }
    // A redirect code without a Location header falls through and reaches the handler as an
    // ordinary answer. A redirect that is followed never reaches OnResponse.
    if (follow_redirects &&
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
      std::string loc = resp.header.Get("Location");
      if (!loc.empty()) {
        redirect = std::make_pair(code, loc);
        return Unwanted();
      }
    }
    if (!handler->OnResponse(resp)) return Unwanted();
    return true;
  }

  // The rest of the body is not wanted: a short one is read and dropped so
  // that the connection can serve the next request; a long or unknown one
  // ends the transfer (and the connection). False stops the transfer.
  bool Unwanted() {
    body_unwanted = true;
    // The bound is inclusive: a declared length of 65536 is drained, 65537 stops the transfer.
    if (resp.content_length >= 0 && resp.content_length <= kMaxDrainBytes) {
      discard = true;
      return true;
    }
    return false;
  }

  // curl passes one complete header line per call, without a terminating zero. Returning anything
  // but the given length makes curl abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
    Hop* h = static_cast<Hop*>(userp);
    size_t len = size * n;
    if (h->head_done) return len;  // trailers
    h->header_bytes += len;
    if (h->header_bytes > kMaxResponseHeaderBytes) {
      h->header_err = Error::New(base::Format(
          "net/http: server response headers exceeded %d bytes; aborted", kMaxResponseHeaderBytes));
      return 0;
    }
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
      return h->FinishHead() ? len : 0;
    }
    if (h->status_line.empty()) {
      h->status_line = std::string(line);
      return len;
    }
    if (line.substr(0, 5) == "HTTP/") {  // a new status line (after an interim answer)
      h->status_line = std::string(line);
      h->header = Header();
      return len;
    }
    if (line[0] == ' ' || line[0] == '\t') {  // folded continuation
      if (!h->header.empty()) {
        // Header has no way to change an entry in place, so the table is built anew with the last
        // value extended. "X-A: one" followed by a line "  two" becomes "one two", and the order
        // of the entries is kept.
        auto entries = h->header.entries();
        std::string key = entries.back().first;
        std::string value = entries.back().second + " " + std::string(TrimSpace(line));
        Header rebuilt;
        for (size_t i = 0; i + 1 < entries.size(); i++)
          rebuilt.Add(entries[i].first, entries[i].second);
        rebuilt.Add(key, value);
        h->header = std::move(rebuilt);
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    h->header.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    return len;
  }

  // As with OnHeader, a short return aborts the transfer. The reason is left in Hop first, because
  // curl itself would only report a write error.
  static size_t OnWrite(char* data, size_t size, size_t n, void* userp) {
    Hop* h = static_cast<Hop*>(userp);
    size_t len = size * n;
    if (!h->head_done) return 0;
    if (h->discard) return len;
    if (h->body_unwanted) return 0;
    if (Error err = h->handler->OnBody(std::string_view(data, len))) {
      // The handler is not called again after this: what remains is either dropped by the discard
      // check above or cut off by returning 0.
      if (err.Same(ErrBodyDone)) return h->Unwanted() ? len : 0;
      h->handler_err = err;
      return 0;
    }
    return len;
  }
};

HTTPClient::HTTPClient(const HTTPParams& p, const TLSConfig& tls)
    : tls_(tls),
      timeout_(p.Timeout > base::Duration(0) ? p.Timeout : kClientTimeout),
      dial_timeout_(p.DialTimeout) {
  GlobalInit();
  // One configured setting is enough to bring in the environment's values, and the configured ones
  // then replace them field by field. Setting only NoProxy therefore still lets HTTPS_PROXY take
  // effect.
  if (!p.HTTPProxy.empty() || !p.HTTPSProxy.empty() || !p.NoProxy.empty()) {
    ProxyConfig c = NewProxy(p.getenv ? p.getenv : ProcessGetenv());
    if (!p.HTTPProxy.empty()) c.httpProxy = p.HTTPProxy;
    if (!p.HTTPSProxy.empty()) c.httpsProxy = p.HTTPSProxy;
    if (!p.NoProxy.empty()) c.noProxy = p.NoProxy;
    proxy_ = c;
  }
}

// Defined here because destroying the idle list needs the complete Slot type, which the header
// only declares.
HTTPClient::~HTTPClient() = default;

std::shared_ptr<HTTPClient> NewHTTPClient(const HTTPParams& p, const TLSConfig& tls) {
  return std::make_shared<HTTPClient>(p, tls);
}

Result<std::optional<URL>> HTTPClient::ProxyFor(const URL& url) const {
  // No lock is needed: proxy_ is set in the constructor and does not change afterwards. An empty
  // optional in a successful result means a direct connection.
  if (!proxy_) return std::optional<URL>();
  return proxy_->ProxyForRequest(url);
}

// Slots past their idle time are still counted until the next TakeSlot removes them.
size_t HTTPClient::IdleSlots() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

// The list holds slots of all hosts together. If the slot taken has a connection to another
// server, curl opens a new one in it, so the choice affects speed but not correctness.
std::unique_ptr<HTTPClient::Slot> HTTPClient::TakeSlot() {
  std::unique_ptr<Slot> stale_holder;
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = base::Clock::now();
    // Connections unused for longer than the idle timeout are dropped.
    auto it = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& s) {
      return now - s->idle_since < kIdleConnTimeout;
    });
    for (auto i = it; i != idle_.end(); ++i) stale.push_back(std::move(*i));
    idle_.erase(it, idle_.end());
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  stale.clear();  // closes their connections outside the lock
  // Transfers running at once are not limited here; kMaxIdleConns bounds only the slots that wait
  // between requests.
  if (!slot) slot = std::make_unique<Slot>();
  return slot;
}

void HTTPClient::ReturnSlot(std::unique_ptr<Slot> slot) {
  slot->idle_since = base::Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // When the list is full the slot stays in the parameter, and its destructor closes the
  // connection.
  if (idle_.size() < kMaxIdleConns) idle_.push_back(std::move(slot));
}

HTTPClient::Outcome HTTPClient::RunHop(const base::Context& ctx, const HTTPRequest& req,
                                       base::Clock::time_point deadline, bool client_deadline,
                                       BodyHandler& handler,
                                       std::optional<std::pair<int, std::string>>* redirect) {
  Outcome out;
  auto send_err = [&](const Error& reason) {
    out.answered = false;
    out.err = base::Errorf("%s %q: %w", MethodOp(req.method), Redacted(req.url), reason);
    return out;
  };

  // These checks and the proxy choice come before TakeSlot, so their early returns have no slot to
  // give back.
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return send_err(Error::New(base::Format("unsupported protocol scheme %q", req.url.scheme)));
  }
  if (req.url.host.empty()) return send_err(Error::New("http: no Host in request URL"));

  auto proxy = ProxyFor(req.url);
  if (!proxy.ok()) return send_err(proxy.err());

  std::unique_ptr<Slot> slot = TakeSlot();
  CURL* e = slot->easy;
  curl_easy_reset(e);

  URL target = req.url;
  // A fragment is for the client only and is not sent to a server. Only the copy loses it; req.url
  // keeps it for error messages and for the response.
  target.fragment.clear();
  target.raw_fragment.clear();
  std::string url_text = target.String();
  std::string proxy_text = proxy->has_value() ? CurlProxyURL(**proxy) : "";
  char errbuf[CURL_ERROR_SIZE] = {0};

  Hop hop;
  hop.req = &req;
  hop.handler = &handler;

  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Do follows redirects itself, because the proxy, the method and the sensitive headers are
  // decided anew for each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vexlord");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  // Otherwise the proxy's answer to CONNECT would reach OnHeader, and its blank line would end the
  // header block before the server had answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);

  // Proxy: always decided here; "" and an empty no-proxy list keep curl
  // from consulting the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // TLS: the shared pool only, no default bundle.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
  // The pool is dereferenced for every request, plain http included, so tls_.roots must not be
  // null and must outlive the client.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, tls_.roots->store());

  // Connections.
  if (dial_timeout_ > base::Duration(0)) {
    // curl times connecting and the TLS handshake together, so a dial timeout of 12 s becomes 12 +
    // 10 = 22 s, or 22000 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(dial_timeout_ + kTLSHandshakeTimeout));
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE,
                   static_cast<long>(kKeepAlive / std::chrono::seconds(1)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL,
                   static_cast<long>(kKeepAlive / std::chrono::seconds(1)));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(kIdleConnTimeout / std::chrono::seconds(1)));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(kExpectContinueTimeout));

  // Method and body.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // HEAD needs this option rather than a custom method name, since curl would otherwise wait for
    // the body that Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      // curl does not copy the body, so req must stay unchanged until the transfer ends. The
      // explicit size lets zero bytes inside the body go out.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    }
    // A body already makes curl send POST. Other methods, a GET with a body and a POST without one
    // need their name set here.
    if (req.method != "POST" || !req.body) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Headers, each added as given. curl drops a header written "Key:" with
  // no value; "Key;" sends it empty.
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.header.entries()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // Each line is copied into the list, but curl only borrows the list itself, so it is freed
    // after the handle has been reset.
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  bool cancelled = false, timed_out = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  int done_fd = ctx.DoneFd();
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // The message queue is skipped in this case, so result and errbuf are filled here for the
      // error handling below.
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    // Tested before the context and the deadline, so a transfer that completes in this pass counts
    // as finished even if the time has just run out.
    if (running == 0) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    auto now = base::Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // The added millisecond makes up for the truncation: with 0.4 ms left the wait is 1 ms, not a
    // spin of zero-length waits. With 300 ms left it is 301, and longer waits are capped at 1000.
    long wait_ms = std::min<long>(Millis(deadline - now) + 1, 1000);
    curl_waitfd extra{};
    // Cancelling the context makes this descriptor readable and wakes the poll, so the loop sees
    // it without waiting for network traffic.
    extra.fd = done_fd;
    extra.events = CURL_WAIT_POLLIN;
    curl_multi_poll(m, &extra, 1, static_cast<int>(wait_ms), nullptr);
  }
  if (!cancelled && !timed_out && !finished) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);
  // Drops every pointer into this frame (error buffer, callbacks' data,
  // headers, body); the connections stay with the multi handle.
  curl_easy_reset(e);
  curl_slist_free_all(headers);
  // Transfers stopped half-way leave their connection closed by curl; the
  // slot itself stays usable.
  ReturnSlot(std::move(slot));

  *redirect = hop.redirect;
  out.answered = hop.head_done && !hop.redirect;
  if (hop.header_err) return send_err(hop.header_err);

  Error reason;
  // Comes first because an intended stop outranks a deadline or cancellation that hits while
  // leftovers are drained. Redirects also leave here, as FinishHead marks their body unwanted.
  if (hop.body_unwanted && !hop.handler_err) {
    return out;  // the caller has all it wanted of the answer
  } else if (cancelled) {
    reason = ctx.Err();
  } else if (timed_out) {
    if (!client_deadline) {
      reason = base::ErrDeadlineExceeded;  // the context's own deadline
    } else {
      reason = base::Errorf(hop.head_done ? "%w (Client.Timeout or context cancellation while "
                                            "reading body)"
                                          : "%w (Client.Timeout exceeded while awaiting headers)",
                            base::ErrDeadlineExceeded);
    }
  } else if (hop.handler_err) {
    // Returned as it is, without the method and URL prefix, so the caller gets back its own error.
    out.err = hop.handler_err;
    return out;
  } else if (result != CURLE_OK) {
    if (hop.head_done && result == CURLE_PARTIAL_FILE) {
      reason = Error::New("unexpected EOF");
    } else {
      reason = Error::New(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result));
    }
  } else if (!hop.head_done) {
    reason = Error::New("malformed HTTP response");
  }
  if (!reason) return out;
  // Before the header block is complete the reason gets the method and URL prefix; after it, the
  // bare reason is returned with answered set.
  if (!hop.head_done) return send_err(reason);
  out.err = reason;
  return out;
}

HTTPClient::Outcome HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                   BodyHandler& handler) {
  auto start = base::Clock::now();
  base::Clock::time_point deadline = start + timeout_;
  bool client_deadline = true;
  // Whichever limit is earlier governs all hops together. The flag records whose limit it was,
  // since RunHop words the two timeouts differently.
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    client_deadline = false;
  }
  HTTPRequest cur = req;
  for (int hops = 0;; hops++) {
    std::optional<std::pair<int, std::string>> redirect;
    Outcome out = RunHop(ctx, cur, deadline, client_deadline, handler, &redirect);
    if (!redirect) return out;

    auto [code, location] = *redirect;
    auto fail = [&](const Error& reason) {
      Outcome o;
      o.err = base::Errorf("%s %q: %w", MethodOp(cur.method), Redacted(cur.url), reason);
      return o;
    };
    // Resolve the Location against the current URL.
    CURLU* h = curl_url();
    std::string base_text = cur.url.String();
    curl_url_set(h, CURLUPART_URL, base_text.c_str(), 0);
    // An unknown scheme is let through here, so that RunHop refuses it with its own "unsupported
    // protocol scheme" error.
    CURLUcode uc = curl_url_set(h, CURLUPART_URL, location.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    char* resolved = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(h, CURLUPART_URL, &resolved, 0);
    std::string next_text = resolved ? resolved : "";
    if (resolved) curl_free(resolved);
    curl_url_cleanup(h);
    if (uc != CURLUE_OK) {
      return fail(Error::New(
          base::Format("failed to parse Location header %q: %s", location, curl_url_strerror(uc))));
    }
    auto next = ParseURL(next_text);
    if (!next.ok()) {
      return fail(
          Error::New(base::Format("failed to parse Location header %q: %v", location, next.err())));
    }
    // The count starts at 0, so the tenth redirect arrives with hops at 9 and stops the loop: ten
    // requests are sent, and the error names the URL that would have been the eleventh.
    if (hops + 1 >= kMaxRedirects) {
      Outcome o;
      o.err = base::Errorf("%s %q: %w", MethodOp(cur.method), Redacted(*next),
                           Error::New(base::Format("stopped after %d redirects", kMaxRedirects)));
      return o;
    }
    HTTPRequest nreq;
    nreq.url = *next;
    nreq.method = cur.method;
    nreq.body = cur.body;
    if (code == 301 || code == 302 || code == 303) {
      // HEAD stays HEAD, so a redirected HEAD does not start fetching a body.
      if (cur.method != "GET" && cur.method != "HEAD") nreq.method = "GET";
      nreq.body.reset();
    }
    // Compared with the first URL, not the previous hop. Headers are copied from the previous hop,
    // though, so one dropped on the way to a foreign host does not come back if a later redirect
    // returns to the first host.
    bool keep = KeepSensitiveHeaders(req.url, nreq.url);
    for (const auto& [k, v] : cur.header.entries()) {
      if (!keep &&
          (k == "Authorization" || k == "Www-Authenticate" || k == "Cookie" || k == "Cookie2"))
        continue;
      nreq.header.Add(k, v);
    }
    cur = std::move(nreq);
  }
}

}  // namespace vexlor::apiclient

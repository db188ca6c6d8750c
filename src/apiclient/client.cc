/*
 * Sends requests to the service and turns each outcome into success, decoded JSON or a typed
 * error. Request builds the URL, body and headers, hands a RequestHandler to HTTPClient::Do, then
 * judges the status together with the bytes the handler kept. The handler's limits and Request's
 * size checks belong together: the handler keeps one byte too many so that Request can notice an
 * oversized body. Response text passes through DecodeBody, which repairs the encoding and bounds
 * the nesting before it parses.
 */
#include <cctype>
#include <cstring>

#include "apiclient/apiclient.h"
#include "base/format.h"
#include "cve/jsonfields.h"

namespace vexlor::apiclient {

using base::Error;
using base::Json;
using base::Result;

namespace {

constexpr std::string_view kJSONType = "application/json";
// A JSON error body larger than this is not decoded (it then gives a
// RequestError with its first bytes).
constexpr size_t kMaxErrorJSONBody = 1 << 20;
constexpr int kMaxJSONDepth = 10000;

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    // strchr also matches the terminating NUL of its string, so without the c != 0 test a NUL byte
    // would count as a valid method character.
    if (!(std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)))
      return false;
  }
  return true;
}

// Replaces each invalid UTF-8 sequence by U+FFFD, as the service's peers
// decode text.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // A stray continuation byte or a lead byte of 0xF8 and up leaves len at 0; a sequence cut off
    // by the end of the text fails the length test.
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
      // 4. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC.
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; k++) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = cp << 6 | (cc & 0x3F);
      }
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below the minimum of 0x80 for two bytes.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is skipped, so the bytes after it are examined afresh: a text ending in
      // E2 82 gets two replacement characters.
      i++;
    }
  }
  return out;
}

// Nesting depth of the text's first value, counting brackets outside
// strings; stops once past the limit.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count is raised before the test, so 10000 open brackets pass and the 10001st is
      // refused.
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      // The first value is closed here, so brackets in later text don't count. An unmatched
      // closing bracket also ends the scan and is left to the parser.
      if (--depth <= 0) return false;
    }
  }
  return false;
}

// Collects the answer of Request: decides from the status and content type
// how much of the body is wanted.
class RequestHandler : public BodyHandler {
 public:
  explicit RequestHandler(bool want_response) : want_response_(want_response) {}

  bool OnResponse(const HTTPResponse& resp) override {
    resp_ = resp;
    int code = resp.status_code;
    std::string ctype = resp.header.Get("Content-Type");
    if (code == 204) return false;
    if (code >= 200 && code <= 299) {
      if (!want_response_ || ctype != kJSONType) return false;
      // The extra byte lets Request tell a body of exactly kMaxResponseBody bytes from a longer
      // one.
      limit_ = kMaxResponseBody + 1;
      return true;
    }
    // JSON gets the same extra byte, as it is decoded only when whole; other types need no more
    // than the excerpt for RequestError.
    limit_ = ctype == kJSONType ? kMaxErrorJSONBody + 1 : kMaxErrorBody;
    return true;
  }

  Error OnBody(std::string_view data) override {
    // Cannot wrap around, because each append is cut to the room left and body_ never grows past
    // limit_.
    size_t room = limit_ - body_.size();
    body_.append(data.substr(0, room));
    if (body_.size() >= limit_) return ErrBodyDone;
    return Error();
  }

  const HTTPResponse& resp() const { return resp_; }
  const std::string& body() const { return body_; }

 private:
  bool want_response_;
  HTTPResponse resp_;
  size_t limit_ = 0;
  std::string body_;
};

}  // namespace

Result<Json> DecodeBody(std::string_view body) {
  std::string clean = SanitizeUTF8(body);
  // Has to precede the decoding, which would otherwise meet nesting of any depth.
  if (TooDeep(clean)) return Error::New("exceeded max depth");
  return cve::DecodeFirstValue(clean);
}

RequestModifier BearerAuthorizer(const std::string& token) {
  return [token](HTTPRequest& r) { r.header.Add("Authorization", "Bearer " + token); };
}

RequestModifier DigestHeader(const std::string& digest) {
  return [digest](HTTPRequest& r) { r.header.Add("If-None-Match", digest); };
}

// Judged by length alone: a token of exactly VEXLOR_TOKEN_LEN characters is not a resource token.
bool IsResourceToken(std::string_view token) { return token.size() > VEXLOR_TOKEN_LEN; }

std::string BuildPath(std::string_view basePath, const std::vector<std::string>& pathParams) {
  std::vector<base::FmtArg> args;
  // Escaping before the substitution keeps a value within one path segment: "a/b c" becomes
  // a%2Fb%20c.
  for (const std::string& p : pathParams) args.emplace_back(PathEscape(p));
  if (args.empty()) return std::string(basePath);
  return base::FormatArgs(basePath, args);
}

Option WithTimeout(base::Duration d) {
  return [d](Params& p) { p.Timeout = d; };
}

Client::Client(std::shared_ptr<HTTPClient> http, std::string base_url)
    : http_(std::move(http)), base_url_(std::move(base_url)) {}

Result<std::unique_ptr<Client>> New(const Params& p) {
  auto tls = SetupDefaultTLSConfig(p.CACerts);
  if (!tls.ok()) {
    return base::Errorf("failed to setup default TLS config: %v", tls.err());
  }
  auto http = NewHTTPClient(p, *tls);
  return std::make_unique<Client>(std::move(http), p.BaseURL);
}

Result<std::unique_ptr<Client>> New(Params p, const std::vector<Option>& options) {
  // The options change this function's own copy of the parameters, in order, so a later option
  // wins over an earlier one on the same field.
  for (const Option& o : options) o(p);
  return New(p);
}

// A null `query` adds nothing, and without a `response` decoder the body of a 2xx answer is
// ignored. `responseHeaders` may be null and is filled only after a successful decode. Status 204
// is returned as ErrNoContent, so callers that expect it must test for that.
Error Client::Request(const base::Context& ctx, std::string_view method, std::string_view rURL,
                      const std::optional<Json>& body, const QueryValues* query,
                      const ResponseDecoder& response, Header* responseHeaders,
                      const Modifiers& mods) {
  auto u = ParseURL(rURL);
  if (!u.ok()) return base::Errorf("failed to parse request url: %w", u.err());

  if (query) {
    // Starts from the query already in rURL, so the given values are added to it and replace
    // nothing.
    QueryValues q = u->Query();
    for (const auto& [k, vs] : query->map()) {
      for (const auto& v : vs) q.Add(k, v);
    }
    u->raw_query = q.Encode();
  }

  HTTPRequest req;
  if (body) req.body = base::GoJSON(*body) + "\n";

  if (!ValidMethod(method)) {
    return base::Errorf("failed to create request: %w",
                        Error::New(base::Format("net/http: invalid method %q", method)));
  }
  auto final_url = ParseURL(u->String());
  if (!final_url.ok()) return base::Errorf("failed to create request: %w", final_url.err());
  req.method = std::string(method);
  req.url = *final_url;
  // Drops the colon of an empty port: "host:" becomes "host".
  if (!req.url.host.empty() && req.url.host.back() == ':') req.url.host.pop_back();

  req.header.Set("Content-Type", kJSONType);
  // Runs after the default Content-Type is set, so a modifier sees that header and can change it.
  for (const RequestModifier& m : mods) m(req);

  RequestHandler handler(static_cast<bool>(response));
  HTTPClient::Outcome out = http_->Do(ctx, req, handler);
  if (!out.answered) {
    return base::Errorf("%s request to %q failed: %w", method, rURL, out.err);
  }

  const HTTPResponse& resp = handler.resp();
  int code = resp.status_code;
  if (code == 204) return ErrNoContent;

  if (code >= 200 && code <= 299) {
    if (!response) return Error();
    std::string ctype = resp.header.Get("Content-Type");
    // The match is exact, as in RequestHandler: "application/json; charset=utf-8" is refused, and
    // the handler has then collected no body.
    if (ctype != kJSONType) {
      return Error::New(
          base::Format("expecting response content type to be %q, got %q", kJSONType, ctype));
    }
    if (handler.body().size() > kMaxResponseBody) {
      return base::Errorf(
          "failed to unmarshal response: %w",
          Error::New(base::Format("response body larger than %d bytes", kMaxResponseBody)));
    }
    auto decoded = DecodeBody(handler.body());
    if (!decoded.ok()) {
      // A body cut short reads as the read failure.
      return base::Errorf("failed to unmarshal response: %w", out.err ? out.err : decoded.err());
    }
    if (Error err = response(*decoded))
      return base::Errorf("failed to unmarshal response: %w", err);
    if (responseHeaders) *responseHeaders = resp.header;
    return Error();
  }

  // A JSON body over the limit, or one that does not decode to an APIError, falls through to the
  // RequestError below.
  if (resp.header.Get("Content-Type") == kJSONType && handler.body().size() <= kMaxErrorJSONBody) {
    auto decoded = DecodeBody(handler.body());
    if (decoded.ok()) {
      auto api = APIError::FromJSON(*decoded);
      if (api.ok()) {
        APIError e = *api;
        // Status and Retry-After come from the HTTP answer and overwrite whatever the decoded body
        // gave.
        e.StatusCode = code;
        e.RetryAfter = resp.header.Get("Retry-After");
        return MakeAPIError(e);
      }
    }
  }
  RequestError re;
  re.StatusCode = code;
  re.Body = handler.body().substr(0, kMaxErrorBody);
  re.RetryAfter = resp.header.Get("Retry-After");
  // Once the excerpt is full, a read error no longer matters; before that, it is appended to the
  // bytes that did arrive.
  if (out.err && handler.body().size() < kMaxErrorBody) {
    re.Body += base::Format("failed to read response body: %v", out.err);
  }
  return MakeRequestError(re);
}

}  // namespace vexlor::apiclient

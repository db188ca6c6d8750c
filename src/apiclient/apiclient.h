// The service API client: the daemon's only way to the remote patch
// service.
//
//   auto c = apiclient::New(params);            // or NewFromConfig (from_config.h)
//   if (!c.ok()) ...;
//   std::unique_ptr<apiclient::APIClient> api = std::move(c.value());
//   auto info = api->ClientInfo(ctx, id, {apiclient::BearerAuthorizer(token)});
//   if (apiclient::IsStatusErr(info.err(), 401)) ...
//
// APIClient is the interface the daemon holds (tests substitute fakes);
// Client is the real implementation over HTTPS (transport.h).
//
// Errors of every endpoint (returned as they are, never wrapped here):
//   - ErrNoContent for a 204 answer;
//   - APIError / RequestError for failure answers (errors.h), with the
//     answer's Retry-After;
//   - "failed to parse request url: %w", "failed to marshal request body: %w",
//     "failed to create request: %w";
//   - "%s request to %q failed: %w" (method, URL, cause) when sending failed:
//     connection, TLS, proxy, time limit, cancellation (base::Is finds
//     base::ErrCanceled / base::ErrDeadlineExceeded inside);
//   - "expecting response content type to be %q, got %q" for a success
//     answer that is not exactly "application/json";
//   - "failed to unmarshal response: %w" for one that does not decode.
// The download operations have their own texts (see DownloadPayload).
//
// Thread rules: an APIClient keeps no per-request state; any number of
// threads may call one at once. Each call runs on the calling thread and is
// cancelled when its context is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/records.h"
#include "apiclient/transport.h"
#include "apiclient/url.h"
#include "apiclient/writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vexlor::apiclient {

// Changes an outgoing request just before it is sent (adds a header).
using RequestModifier = std::function<void(HTTPRequest&)>;
using Modifiers = std::vector<RequestModifier>;

// Adds "Authorization: Bearer <token>" ("Bearer " alone for an empty
// token). Added, never replacing an earlier value.
RequestModifier BearerAuthorizer(const std::string& token);
// Adds "If-None-Match: <digest>", also when the digest is empty.
RequestModifier DigestHeader(const std::string& digest);

// A token longer than this is a resource token (used as the machine token
// directly); one of this length or shorter is an authorization token to be
// exchanged by registration.
inline constexpr size_t VEXLOR_TOKEN_LEN = 32;
bool IsResourceToken(std::string_view token);

// Escapes every parameter as one URL path segment and puts them in place of
// the "%s" markers of basePath, in order:
//   BuildPath("/v1/client/%s/info", {"a/b c"}) == "/v1/client/a%2Fb%20c/info"
std::string BuildPath(std::string_view basePath, const std::vector<std::string>& pathParams);

// Construction parameters: the HTTP client's (embedded) and the service's
// base URL (endpoint URLs are BaseURL + path, no slash added or removed).
struct Params : HTTPParams {
  std::string BaseURL;
};

// Changes Params before the client is built; applied in list order.
using Option = std::function<void(Params&)>;
// The overall time limit of every request of the client (default
// kClientTimeout, 10 s). The daemon uses 20 minutes for archive downloads.
Option WithTimeout(base::Duration d);

// The daemon-side interface to the service. Operations in this order; every
// one takes the cancellation context first. Paths are BuildPath'ed and
// appended to the base URL. `mods` are passed to the request unchanged.
class APIClient {
 public:
  virtual ~APIClient() = default;

  // GET /v1/client/{id}/info -> ClientInfo.
  virtual base::Result<apiclient::ClientInfo> ClientInfo(const base::Context& ctx,
                                                         const std::string& id,
                                                         const Modifiers& mods) = 0;
  // DELETE /v1/client/{id} with "{}\n"; the answer is not read. A 204 gives
  // ErrNoContent.
  virtual base::Error DeregisterClient(const base::Context& ctx, const std::string& id,
                                       const Modifiers& mods) = 0;
  // DownloadPayload of BaseURL + "/v1/patches/{filename}".
  virtual base::Error DownloadByFilename(const base::Context& ctx, const std::string& filename,
                                         Writer& dest, Writer* hashsum) = 0;
  // A plain GET of `url` (no added headers, no modifiers), streamed.
  //   sending failed:       "failed to download payload: %v"
  //   200 declaring length 0: ErrNoContent, nothing written
  //   200 otherwise:        every byte to `dest` and, when given, `hashsum`
  //                         (dest first, both in order); a write or read
  //                         failure: "failed to store payload: %v"
  //   other status:         at most 200 body bytes read; "server response is
  //                         %s: %v" (status line, read error), "... %s: %q"
  //                         (body), or "server response is %s" (empty body);
  //                         the error carries the answer as a RequestError
  //                         (status, those body bytes, Retry-After)
  virtual base::Error DownloadPayload(const base::Context& ctx, const std::string& url,
                                      Writer& dest, Writer* hashsum) = 0;
  // POST /v2/client/{id}/cves with `req` -> ListFixedCVEsResponse whose
  // Digest is the answer's "Etag" header ("" when none). 304 and 404 come
  // back as RequestError / APIError (test with IsStatusErr).
  virtual base::Result<ListFixedCVEsResponse> ListFixedCVEs(const base::Context& ctx,
                                                            const std::string& id,
                                                            const ListFixedCVEsRequest& req,
                                                            const Modifiers& mods) = 0;
  // GET /v1/block?version=..[&kernel=..][&arch=..] (kernel and arch only when
  // not empty), no modifiers. A success answer (not 204) is true; a 404
  // (APIError or RequestError) false and no error; any other error, 204's
  // ErrNoContent included, false and the error.
  virtual base::Result<bool> PatchBlocklisted(const base::Context& ctx, const std::string& version,
                                              const std::string& kernel,
                                              const std::string& arch) = 0;
  // POST /v1/client/{id} with "{}\n" -> ClientRegistration.
  virtual base::Result<ClientRegistration> RegisterClient(const base::Context& ctx,
                                                          const std::string& id,
                                                          const Modifiers& mods) = 0;
  // POST /v1/monitoring/ping with `status`; the answer is not read.
  virtual base::Error SendPatchPingStatus(const base::Context& ctx,
                                          const ClientPingPatchStatus& status,
                                          const Modifiers& mods) = 0;
  // POST /v1/client/{id}/updates with `report` -> VexlorLink.
  virtual base::Result<VexlorLink> SendStatusReport(const base::Context& ctx, const std::string& id,
                                                    const ClientStatusReport& report,
                                                    const Modifiers& mods) = 0;
};

// Decodes a success answer's first JSON value into the caller's record.
using ResponseDecoder = std::function<base::Error(const base::Json&)>;

// The largest success answer decoded (larger ones fail to unmarshal).
inline constexpr size_t kMaxResponseBody = 64 << 20;

// The service client over HTTPS.
class Client : public APIClient {
 public:
  Client(std::shared_ptr<HTTPClient> http, std::string base_url);

  const std::string& BaseURL() const { return base_url_; }
  HTTPClient& http() const { return *http_; }

  // The generic request:
  //   1. parse rURL; 2. merge `query` (when given) into the URL's query,
  //   encoded sorted by name; 3. encode `body` (when given) as JSON plus a
  //   line end; 4. create the request; 5. "Content-Type: application/json"
  //   always; 6. apply `mods` in order; 7. send; then 204 -> ErrNoContent;
  //   2xx -> success (the body is decoded into `response` when given, after
  //   the content-type check, and the answer's headers are copied to
  //   `responseHeaders` when given); anything else -> APIError (JSON error
  //   body) or RequestError.
  base::Error Request(const base::Context& ctx, std::string_view method, std::string_view rURL,
                      const std::optional<base::Json>& body, const QueryValues* query,
                      const ResponseDecoder& response, Header* responseHeaders,
                      const Modifiers& mods);

  base::Result<apiclient::ClientInfo> ClientInfo(const base::Context& ctx, const std::string& id,
                                                 const Modifiers& mods) override;
  base::Error DeregisterClient(const base::Context& ctx, const std::string& id,
                               const Modifiers& mods) override;
  base::Error DownloadByFilename(const base::Context& ctx, const std::string& filename,
                                 Writer& dest, Writer* hashsum) override;
  base::Error DownloadPayload(const base::Context& ctx, const std::string& url, Writer& dest,
                              Writer* hashsum) override;
  base::Result<ListFixedCVEsResponse> ListFixedCVEs(const base::Context& ctx, const std::string& id,
                                                    const ListFixedCVEsRequest& req,
                                                    const Modifiers& mods) override;
  base::Result<bool> PatchBlocklisted(const base::Context& ctx, const std::string& version,
                                      const std::string& kernel, const std::string& arch) override;
  base::Result<ClientRegistration> RegisterClient(const base::Context& ctx, const std::string& id,
                                                  const Modifiers& mods) override;
  base::Error SendPatchPingStatus(const base::Context& ctx, const ClientPingPatchStatus& status,
                                  const Modifiers& mods) override;
  base::Result<VexlorLink> SendStatusReport(const base::Context& ctx, const std::string& id,
                                            const ClientStatusReport& report,
                                            const Modifiers& mods) override;

 private:
  std::shared_ptr<HTTPClient> http_;
  std::string base_url_;
};

// Builds a client: adds p.CACerts to the process's trust pool (error
// "failed to setup default TLS config: %v" around "failed to parse
// configured CA certificates" when that text holds no certificate), then
// the HTTP client with p's settings.
base::Result<std::unique_ptr<Client>> New(const Params& p);
// Applies `options` to a copy of `p` first.
base::Result<std::unique_ptr<Client>> New(Params p, const std::vector<Option>& options);

// The first JSON value of an answer body, as the endpoints decode it:
// invalid UTF-8 is replaced by U+FFFD, nesting deeper than 10000 levels is
// refused ("exceeded max depth"), what follows the value is ignored.
// Errors: "EOF" (nothing but white space), "unexpected EOF", the parser's
// message.
base::Result<base::Json> DecodeBody(std::string_view body);

}  // namespace vexlor::apiclient

/*
 * Maps the service's endpoints to HTTP calls. The JSON endpoints build a path, pass an optional
 * body and a decoder to Request, and return its error or the record that the decoder filled.
 * Downloads go around Request: DownloadPayload gives its own DownloadHandler to the HTTP client,
 * so that payload bytes stream to the caller's writer as they arrive. Request's default
 * Content-Type and modifiers therefore play no part in downloads, and DownloadPayload has to build
 * its own errors.
 */
#include "apiclient/apiclient.h"
#include "base/format.h"

namespace vexlor::apiclient {

using base::Error;
using base::Json;
using base::Result;

namespace {

// A decoder that fills `*out` from the answer.
template <typename T>
ResponseDecoder Into(T* out) {
  // Holds a bare pointer, so the target must live until Request returns; the callers here pass a
  // local variable.
  return [out](const Json& v) {
    auto r = T::FromJSON(v);
    *out = *r;
    return r.err();
  };
}

// Sent as "{}" and a newline, unlike std::nullopt, which leaves the request body empty.
const std::optional<Json> kEmptyObject = Json::object();

// Streams a payload answer to its destinations.
class DownloadHandler : public BodyHandler {
 public:
  DownloadHandler(Writer& dest, Writer* hashsum) : dest_(dest), hashsum_(hashsum) {}

  bool OnResponse(const HTTPResponse& resp) override {
    resp_ = resp;
    if (resp.status_code == 200) {
      // Remembered for DownloadPayload, which reports an empty payload as ErrNoContent and not as
      // a successful download.
      if (resp.content_length == 0) {
        zero_length_ = true;
        return false;
      }
      // A negative length gives no size to announce, but the body is still streamed.
      if (resp.content_length > 0) dest_.ExpectSize(resp.content_length);
      return true;
    }
    return true;  // at most kMaxErrorBody bytes, see OnBody
  }

  Error OnBody(std::string_view data) override {
    // The body of a failed answer is kept apart, so it never reaches the destination or the hash.
    if (resp_.status_code != 200) {
      size_t room = kMaxErrorBody - error_body_.size();
      error_body_.append(data.substr(0, room));
      return error_body_.size() >= kMaxErrorBody ? ErrBodyDone : Error();
    }
    // The destination comes first, so data it refuses is not added to the hash.
    if (Error err = dest_.Write(data)) return err;
    if (hashsum_) {
      if (Error err = hashsum_->Write(data)) return err;
    }
    return Error();
  }

  const HTTPResponse& resp() const { return resp_; }
  bool zero_length() const { return zero_length_; }
  const std::string& error_body() const { return error_body_; }

 private:
  // Neither writer is owned; both must outlive the handler. hashsum_ may be null, which turns
  // hashing off.
  Writer& dest_;
  Writer* hashsum_;
  HTTPResponse resp_;
  bool zero_length_ = false;
  std::string error_body_;
};

}  // namespace

Result<apiclient::ClientInfo> Client::ClientInfo(const base::Context& ctx, const std::string& id,
                                                 const Modifiers& mods) {
  apiclient::ClientInfo info;
  Error err = Request(ctx, "GET", base_url_ + BuildPath("/v1/client/%s/info", {id}), std::nullopt,
                      nullptr, Into(&info), nullptr, mods);
  if (err) return err;
  return info;
}

Error Client::DeregisterClient(const base::Context& ctx, const std::string& id,
                               const Modifiers& mods) {
  // Without a decoder the content of a 2xx answer is ignored, but a 204 still comes back as
  // ErrNoContent, which callers must tell from a failure.
  return Request(ctx, "DELETE", base_url_ + BuildPath("/v1/client/%s", {id}), kEmptyObject, nullptr,
                 nullptr, nullptr, mods);
}

Result<ClientRegistration> Client::RegisterClient(const base::Context& ctx, const std::string& id,
                                                  const Modifiers& mods) {
  ClientRegistration reg;
  Error err = Request(ctx, "POST", base_url_ + BuildPath("/v1/client/%s", {id}), kEmptyObject,
                      nullptr, Into(&reg), nullptr, mods);
  if (err) return err;
  return reg;
}

Result<bool> Client::PatchBlocklisted(const base::Context& ctx, const std::string& version,
                                      const std::string& kernel, const std::string& arch) {
  QueryValues q;
  // The version is sent even when empty, giving "?version="; kernel and arch are left out when
  // empty.
  q.Add("version", version);
  if (!kernel.empty()) q.Add("kernel", kernel);
  if (!arch.empty()) q.Add("arch", arch);
  // The modifier list is empty, so the request carries no Authorization header.
  Error err = Request(ctx, "GET", base_url_ + "/v1/block", std::nullopt, &q, nullptr, nullptr, {});
  if (!err) return true;
  if (IsStatusErr(err, 404)) return false;
  // A 404 whose JSON body decodes arrives as an APIError, so it needs this test beside the one
  // above. Both forms mean "not blocklisted".
  if (const APIError* api = base::As<APIError>(err); api && api->StatusCode == 404) return false;
  // Carries the value false along with the error. A 204 ends up here too, as ErrNoContent.
  return Result<bool>(false, err);
}

Result<VexlorLink> Client::SendStatusReport(const base::Context& ctx, const std::string& id,
                                            const ClientStatusReport& report,
                                            const Modifiers& mods) {
  VexlorLink link;
  Error err = Request(ctx, "POST", base_url_ + BuildPath("/v1/client/%s/updates", {id}),
                      report.ToJSON(), nullptr, Into(&link), nullptr, mods);
  if (err) return err;
  return link;
}

Error Client::SendPatchPingStatus(const base::Context& ctx, const ClientPingPatchStatus& status,
                                  const Modifiers& mods) {
  return Request(ctx, "POST", base_url_ + "/v1/monitoring/ping", status.ToJSON(), nullptr, nullptr,
                 nullptr, mods);
}

Result<ListFixedCVEsResponse> Client::ListFixedCVEs(const base::Context& ctx, const std::string& id,
                                                    const ListFixedCVEsRequest& req,
                                                    const Modifiers& mods) {
  ListFixedCVEsResponse resp;
  Header headers;
  Error err = Request(ctx, "POST", base_url_ + BuildPath("/v2/client/%s/cves", {id}), req.ToJSON(),
                      nullptr, Into(&resp), &headers, mods);
  if (err) return err;
  // Replaces any digest decoded from the body; without an Etag header the result is empty. An
  // answer of 304 never gets this far, since Request returns it as an error.
  resp.Digest = headers.Get("Etag");
  return resp;
}

Error Client::DownloadByFilename(const base::Context& ctx, const std::string& filename,
                                 Writer& dest, Writer* hashsum) {
  // The name is escaped as a single segment, so a slash in it cannot add a path level.
  return DownloadPayload(ctx, base_url_ + BuildPath("/v1/patches/%s", {filename}), dest, hashsum);
}

Error Client::DownloadPayload(const base::Context& ctx, const std::string& url, Writer& dest,
                              Writer* hashsum) {
  auto u = ParseURL(url);
  if (!u.ok()) return base::Errorf("failed to download payload: %v", u.err());
  HTTPRequest req;
  req.method = "GET";
  req.url = *u;

  DownloadHandler handler(dest, hashsum);
  HTTPClient::Outcome out = http_->Do(ctx, req, handler);
  if (!out.answered) return base::Errorf("failed to download payload: %v", out.err);

  const HTTPResponse& resp = handler.resp();
  if (resp.status_code == 200) {
    // Tested before out.err, so an empty payload is reported as ErrNoContent whatever the client
    // says about the unread body.
    if (handler.zero_length()) return ErrNoContent;
    // Covers a writer that failed as well as a body that ended early. The destination may already
    // hold part of the payload, so the caller must discard it.
    if (out.err) return base::Errorf("failed to store payload: %w", out.err);
    return Error();
  }
  // The failure answer travels as a RequestError (with the download's own
  // text), so that its status and Retry-After reach whoever retries.
  RequestError answer;
  answer.StatusCode = resp.status_code;
  answer.Body = handler.error_body();
  answer.RetryAfter = resp.header.Get("Retry-After");
  // With room left in the excerpt, the read failure explains the short body and goes into the
  // text. A full excerpt is reported without it.
  if (out.err && handler.error_body().size() < kMaxErrorBody) {
    return Error::Typed(answer, base::Format("server response is %s: %v", resp.status, out.err));
  }
  if (!handler.error_body().empty()) {
    return Error::Typed(
        answer, base::Format("server response is %s: %q", resp.status, handler.error_body()));
  }
  return Error::Typed(answer, base::Format("server response is %s", resp.status));
}

}  // namespace vexlor::apiclient

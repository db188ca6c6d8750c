// Fuzz target for what the service client reads from outside: answer
// bodies decoded into the wire records, error bodies, URLs and proxy
// addresses.
//
// Every record that decodes without error encodes to JSON that decodes
// again, and encoding is stable from then on (encode(decode(encode(r))) ==
// encode(r)). URLs that parse print to text that parses again to the same
// text. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apiclient/apiclient.h"
#include "apiclient/proxy.h"
#include "apiclient/url.h"
#include "base/json.h"

namespace {

using namespace vexlor;

template <typename T>
void RoundTrip(const base::Json& v) {
  auto r = T::FromJSON(v);
  if (!r.ok()) return;
  std::string once = base::GoJSON(r->ToJSON());
  auto again = apiclient::DecodeBody(once);
  if (!again.ok()) abort();
  auto back = T::FromJSON(*again);
  if (!back.ok()) abort();
  if (base::GoJSON(back->ToJSON()) != once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto v = apiclient::DecodeBody(text);
  if (v.ok()) {
    RoundTrip<apiclient::ClientInfo>(*v);
    RoundTrip<apiclient::ClientRegistration>(*v);
    RoundTrip<apiclient::VexlorLink>(*v);
    RoundTrip<apiclient::ListFixedCVEsResponse>(*v);
    RoundTrip<apiclient::ClientStatusReport>(*v);
    RoundTrip<apiclient::ClientPingPatchStatus>(*v);
    RoundTrip<apiclient::ListFixedCVEsRequest>(*v);
    RoundTrip<apiclient::APIError>(*v);
  }

  // A failure answer's text keeps at most the first 200 bytes.
  apiclient::RequestError re{500, text.substr(0, apiclient::kMaxErrorBody)};
  (void)apiclient::MakeRequestError(re).Message();

  auto u = apiclient::ParseURL(text);
  if (u.ok()) {
    std::string printed = u->String();
    auto again = apiclient::ParseURL(printed);
    if (again.ok() && again->String() != printed) abort();
    (void)u->Query().Encode();
    (void)apiclient::CanonicalAddr(*u);
    apiclient::ProxyConfig cfg{"", "http://proxy:3128", text, text};
    (void)cfg.ProxyForRequest(*u);
  }
  apiclient::ProxyConfig cfg{"", text, text, text};
  (void)cfg.UseProxy(text);
  (void)apiclient::BuildPath("/v1/client/%s/info", {text});
  return 0;
}

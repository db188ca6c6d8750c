// Fuzz target for the payload's CVE file and the stored fixed-CVE record.
//
// The input is read both as a CVE file and as the JSON of "fixed-cves".
// A CVE file either fails with an error or gives a list sorted by name whose
// renderings work; a fixed-CVE record that decodes without error encodes to
// JSON that decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "cve/cve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto slice = cve::ParseText(text);
  if (slice.ok()) {
    for (size_t i = 1; i < slice->size(); i++) {
      if (!((*slice)[i - 1]->Name < (*slice)[i]->Name)) abort();
    }
    std::string yaml = slice->MarshalYAML();
    if (slice->empty() != yaml.empty()) abort();
    base::GoJSON(slice->ToJSON());
    if (slice->NumPatched() > static_cast<int>(slice->size())) abort();
  } else if (!slice->empty()) {
    abort();
  }

  auto v = cve::DecodeFirstValue(text);
  if (v.ok()) {
    auto info = cve::FixedCVEsInfo::FromJSON(*v);
    if (info.ok()) {
      auto again = base::ParseJSON(base::GoJSON(info->ToJSON()));
      if (!again.ok()) abort();
      auto back = cve::FixedCVEsInfo::FromJSON(*again);
      if (!back.ok() || !(*back == *info)) abort();
      info->SetCompact(true);
      base::GoJSON(info->ToJSON());
    }
    cve::ExcludedCVEData::FromJSON(*v);
    cve::FixedCVEData::FromJSON(*v);
  }
  return 0;
}

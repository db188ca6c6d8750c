// Fuzz target for the configuration file parser.
//
// Any input must either fail with an error or give a record whose saved
// form (the file Save writes) and renderings are well formed: the saved
// YAML loads back to the same key table, the JSON rendering is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/internal.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"

namespace {

using namespace vexlor;

// YAML readers turn line breaks inside scalars into "\n" and cannot carry
// bytes that are not UTF-8, so only such texts are expected to survive a
// save and a load unchanged.
bool RoundTrips(const config::internal::KeyTable& t) {
  for (const auto& [k, v] : t) {
    if (v.kind != config::internal::KeyValue::Kind::kText) continue;
    if (!base::ValidUTF8(v.text)) return false;
    if (v.text.find('\r') != std::string::npos) return false;
  }
  return true;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Context ctx = logging::ContextWithLogger(
      base::Context(), std::make_shared<logging::testing::DiscardLogger>());
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto parsed = config::ParseConfig(ctx, input);
  if (!parsed.ok()) {
    Check(!parsed.err().Message().empty(), "an error has a message");
    return 0;
  }
  const config::Config cfg = parsed.value();

  auto yaml = cfg.RenderWithDefaults("yaml");
  Check(yaml.ok(), "YAML rendering succeeds");
  auto json = cfg.RenderWithDefaults("json");
  Check(json.ok(), "JSON rendering succeeds");
  Check(base::ParseJSON(json.value()).ok(), "JSON rendering is valid JSON");

  const auto table = config::internal::ToSerializableMap(cfg, true);
  auto saved = config::internal::MarshalToFormat(table, "yaml");
  Check(saved.ok(), "saved form encodes");
  if (!RoundTrips(table)) return 0;
  auto again = config::ParseConfig(ctx, saved.value());
  Check(again.ok(), "saved form loads");
  Check(config::internal::ToSerializableMap(again.value(), true) == table,
        "saved form loads back to the same table");
  return 0;
}

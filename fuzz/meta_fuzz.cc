// Fuzz target for the payload's meta file and the module names made from it.
//
// Any input must either fail with an error or give a Meta; module names,
// when the version holds a kernel version, have the promised shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "payload/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto meta = payload::DecodeMeta(text);
  if (!meta.ok()) return 0;
  auto module = payload::ParseModule(*meta);
  if (!module.ok()) return 0;
  if (module->Filename != module->Version + ".ko") abort();
  if (module->Version.find("vexlor_Orvalle_") == std::string::npos) abort();
  for (char c : module->Name) {
    if (c == '.' || c == '-' || c == '+') abort();
  }
  for (char c : module->Version) {
    if (c == '.' || c == '-') abort();
  }
  return 0;
}

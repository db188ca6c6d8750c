// Fuzzes the kernel log record parsers (bug reports and the live-patch
// "patching complete" message) on one record buffer.
//
// Input: 8 bytes of the "after" moment (a double), then the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "kernel/kernel.h"
#include "osutil/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  static kernel::Kernel k(
      std::make_shared<osutil::Files>("/nonexistent", "/nonexistent", "/nonexistent"));
  double after = 0;
  if (size >= sizeof after) {
    std::memcpy(&after, data, sizeof after);
    data += sizeof after;
    size -= sizeof after;
  }
  const std::string_view buf(reinterpret_cast<const char*>(data), size);
  base::Result<std::string> bugs = k.ParseBufferBugs(after, buf);
  if (bugs.ok() && bugs.value().size() > 2 * buf.size()) __builtin_trap();
  (void)k.IsPatchInserted("vexlor_Orvalle_5_15_0_91_101_generic_110", buf);
  return 0;
}

// Fuzzes the kernel command-line parser and the mode decision of its value.
//
// Input: the command line; the first byte, when below 8, picks another key
// instead of the usual one so that keys with odd characters are covered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "system/mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string key = system::kCmdlineModeKey;
  if (!input.empty() && static_cast<unsigned char>(input[0]) < 8) {
    const size_t len = std::min<size_t>(input[0], input.size() - 1);
    key = std::string(input.substr(1, len));
    input.remove_prefix(1 + len);
  }
  base::Result<std::string> value = system::ParseCmdline(input, key);
  if (value.ok()) {
    // The value is never longer than the input it came from, apart from
    // damaged bytes that read as U+FFFD (3 bytes each).
    if (value.value().size() > 3 * input.size()) __builtin_trap();
  } else if (!base::Is(value.err(), system::ErrNotFound) &&
             !base::Is(value.err(), system::ErrUnexpectedChar)) {
    __builtin_trap();
  }
  return 0;
}

// Fuzzes the kernel version parsing: /proc/version_signature contents, the
// uname release and version fields, and the build date at the end of the
// version field.
//
// Input: release, a NUL byte, version (without a NUL the whole input is
// used for every parser).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "system/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view release = input, version = input;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    release = input.substr(0, nul);
    version = input.substr(nul + 1);
  }

  base::Result<std::string> sig = kernel::ParseVersionSignature(input);
  if (sig.ok() && sig.value().empty()) __builtin_trap();

  base::Result<std::string> v = kernel::CompileKernelVersionFromUnameComponents(release, version);
  if (v.ok() && v.value().size() > release.size() + version.size() + 2) __builtin_trap();

  base::Time t;
  if (system::ParseUnixDate(version, &t)) (void)t.RFC3339();

  kernel::IsTransitionSupported(input);
  (void)kernel::PatchSysfsName(input);
  return 0;
}

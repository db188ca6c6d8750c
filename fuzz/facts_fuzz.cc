// Fuzz target for the host facts read from files: /etc/environment (the
// proxy settings), /proc/cpuinfo, /proc/stat (boot time), /etc/lsb-release
// and the machine id.
//
// The input is written, as it is, to each of those files of a scratch host
// root, and every parser reads it. Each must give a value or an error; a
// proxy variable that /etc/environment set holds a value that occurs in the
// input, and the processor model is at most one line.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "osutil/files.h"
#include "system/system.h"

namespace {

using namespace vexlor;

struct Root {
  base::TempDir dir;
  std::shared_ptr<osutil::Files> files =
      std::make_shared<osutil::Files>(dir.path(), dir.Join("data"), dir.Join("common"));
  Root() {
    for (const char* d : {"/etc", "/proc", "/var/lib/dbus"}) {
      if (base::MkdirAll(files->RootPath(d), 0755)) abort();
    }
  }
};

constexpr const char* kFiles[] = {"/etc/environment", "/proc/cpuinfo", "/proc/stat",
                                  "/etc/lsb-release", "/etc/machine-id"};
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                      "https_proxy", "NO_PROXY",   "no_proxy"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root* root = new Root;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* f : kFiles) {
    // Plain writes: the store's durable WriteFile would sync every run.
    std::ofstream(root->files->RootPath(f), std::ios::binary | std::ios::trunc) << input;
  }
  for (const char* v : kProxyVars) unsetenv(v);

  system::HostSystem sys(root->files);
  system::CPU cpu = sys.CPUInfo();
  // The rest of one line ("unknown" without a model line; may be empty).
  if (cpu.model.find('\n') != std::string::npos) abort();
  (void)sys.BootTime();
  auto lsb = sys.LSBInformation();
  if (lsb.ok()) (void)system::IsSupported(sys);
  auto id = sys.MachineId();
  if (id.ok() && id->size() > size) abort();

  if (!system::ParseEtcEnvironment(sys)) {
    for (const char* v : kProxyVars) {
      const char* value = getenv(v);
      if (value != nullptr && *value != '\0' && input.find(value) == std::string_view::npos) abort();
    }
  }
  return 0;
}

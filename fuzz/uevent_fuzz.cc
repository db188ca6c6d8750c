// Fuzz target for the kernel uevent datagram parser (module load and unload
// events from the netlink socket; a local user cannot send those, but the
// parser must hold for any bytes).
//
// Any datagram (cut to the listener's buffer size, as the reader does)
// gives no event, or a "load"/"unload" event exactly when it starts with the
// add/remove module prefix; a non-empty module name is the text that follows
// the prefix. The name lookup is fuzzed with a start taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mitigation/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor;
  constexpr std::string_view kAdd = "add@/module/", kRemove = "remove@/module/";
  const std::string_view d(reinterpret_cast<const char*>(data),
                           size < mitigation::kUeventBufferSize ? size
                                                                : mitigation::kUeventBufferSize);
  const std::optional<mitigation::KernelEvent> ev = mitigation::ParseUevent(d);
  const bool add = d.starts_with(kAdd), remove = d.starts_with(kRemove);
  if (ev.has_value() != (add || remove)) abort();
  if (ev) {
    if (ev->Event != (add ? "load" : "unload")) abort();
    const size_t start = add ? kAdd.size() : kRemove.size();
    if (!ev->Module.empty() && d.substr(start, ev->Module.size()) != ev->Module) abort();
  }

  const size_t start = size > 0 ? data[0] : 0;
  const std::string name = mitigation::GetKernelModuleName(d, start);
  if (!name.empty() && (start > d.size() || d.substr(start, name.size()) != name)) abort();
  if (!name.empty() && d.find("ACTION=") != start + name.size() + 1) abort();
  return 0;
}

// The formatter must never crash on any format text or argument, and %q
// must always give one double-quoted line of printable, valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace {

bool ValidQuoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  for (size_t i = 1; i + 1 < q.size(); i++) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\') {
      i++;  // an escape: the next byte is its letter
      continue;
    }
    if (c == '"') return false;
    if (c >= 0x80) {
      int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || i + n > q.size() - 1) return false;
      for (int k = 1; k < n; k++) {
        if ((static_cast<unsigned char>(q[i + k]) & 0xC0) != 0x80) return false;
      }
      i += n - 1;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  if (!ValidQuoted(vexlor::base::Quote(s))) abort();
  if (!ValidQuoted(vexlor::base::Format("%q", s))) abort();
  // The input as a format text with a few arguments of each kind.
  (void)vexlor::base::Format(s, s, 42, -1.5, true, vexlor::base::Error::New(s));
  (void)vexlor::base::Errorf(s, vexlor::base::Error::New("x"));
  return 0;
}

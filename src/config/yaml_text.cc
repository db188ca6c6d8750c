// YAML scalar writing for the configuration file and its renderings.
//
// yaml-cpp's emitter does not quote texts such as true, 60 or 2001-12-14,
// which every YAML reader would then take for a boolean, a number or a date.
// Texts are therefore written by hand: plain when every reader takes that
// back as the same text (base/yaml_scalar.h, the cautious strength),
// double-quoted otherwise.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "base/yaml_scalar.h"
#include "config/internal.h"

namespace vexlor::config::internal {
namespace {

// Characters that YAML readers do not accept literally in a scalar, or may
// change (line breaks, byte-order mark, C1 controls, non-characters).
bool NeedsEscape(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool CanBePlain(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s[0]) != std::string_view::npos) return false;
  if (s[0] == '-' && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(s.front()) || blank(s.back()) || s.back() == ':') return false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ':' && i + 1 < s.size() && blank(s[i + 1])) return false;
    if (c == '#' && i > 0 && blank(s[i - 1])) return false;
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || NeedsEscape(r.value)) return false;
    i += r.size;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    const uint32_t cp = r.value;
    const size_t n = r.size;
    if (!r.valid) {
      // Not UTF-8: the byte as a \x escape (read back as that code point).
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (NeedsEscape(cp)) {
          if (cp <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string YamlText(std::string_view s) {
  if (CanBePlain(s) && !base::YamlMayResolveToNonText(s)) return std::string(s);
  return DoubleQuoted(s);
}

}  // namespace vexlor::config::internal

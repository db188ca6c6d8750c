// YAML scalar writing for the configuration file and its renderings.
//
// yaml-cpp's emitter does not quote texts such as true, 60 or 2001-12-14,
// which every YAML reader would then take for a boolean, a number or a date.
// Texts are therefore written by hand: plain when that is read back as the
// same text, double-quoted otherwise.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/internal.h"

namespace vexlor::config::internal {
namespace {

// Implicit types of plain scalars in YAML 1.1 (which many readers still
// apply) and YAML 1.2's core schema. Over-matching only adds quotes.
const RE2& NonTextPattern() {
  static const RE2* re = new RE2(
      // null and booleans
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      // merge and value keys
      "|<<|="
      // integers: binary, octal, decimal, hexadecimal, sexagesimal
      "|[-+]?0b[01_]+"
      "|[-+]?0o[0-7_]+"
      "|[-+]?[0-9][0-9_]*"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      // floats
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      // timestamps: a date, optionally followed by a time and a zone
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?",
      RE2::Quiet);
  return *re;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid)
// and the code point.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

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
    uint32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0 || NeedsEscape(cp)) return false;
    i += n;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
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

bool YamlResolvesToNonText(std::string_view s) {
  return s.empty() || RE2::FullMatch(s, NonTextPattern());
}

std::string YamlText(std::string_view s) {
  if (CanBePlain(s) && !YamlResolvesToNonText(s)) return std::string(s);
  return DoubleQuoted(s);
}

}  // namespace vexlor::config::internal

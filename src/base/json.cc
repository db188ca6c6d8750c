/*
 * Turns a JSON tree into text by walking it recursively and appending to one output string, and
 * parses text back into a tree. Write() picks the form for each value, handing strings and object
 * keys to AppendString() and floats to FloatText(). The escape flag and indent are passed down
 * unchanged, while the depth grows by one per level. Lookup by name and parsing stand apart from
 * the writer and keep no state.
 */
#include "base/json.h"

#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"

namespace vexlor::base {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes four hex digits, highest first: 0x2028 gives 2, 0, 2, 8. Higher bits would be lost, so v
// must not exceed 0xFFFF; the callers pass only ASCII bytes and the two separators.
void AppendU(std::string* out, unsigned v) {
  out->append("\\u");
  for (int s = 12; s >= 0; s -= 4) out->push_back(kHex[(v >> s) & 15]);
}

void AppendString(std::string* out, std::string_view s, bool html) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            AppendU(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out->append("\\ufffd");
      i++;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      AppendU(out, r.value);
    } else {
      out->append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out->push_back('"');
}

std::string FloatText(double f) {
  if (std::isnan(f) || std::isinf(f)) return "null";
  // Zero must leave here, because it is below 1e-6 and would otherwise get the exponent form.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  double a = std::fabs(f);
  char buf[64];
  bool exp = a < 1e-6 || a >= 1e21;
  // Tries ever more significant digits until the text reads back as the same double; 17 are enough
  // for any finite double. For 2.5, one digit fails and two give "2.5e+00".
  for (int p = 1; p <= 17; p++) {
    snprintf(buf, sizeof buf, "%.*e", p - 1, f);
    if (strtod(buf, nullptr) == f) break;
  }
  if (exp) {
    // d.ddde-07 -> d.ddde-7
    std::string s = buf;
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    // Reading the exponent as a number drops its padding: "-07" becomes -7 and is written back as
    // "e-7".
    int x = atoi(s.c_str() + e + 1);
    return mant + "e" + (x < 0 ? "-" : "+") + std::to_string(std::abs(x));
  }
  // Fixed notation with exactly the shortest digits.
  std::string s = buf;
  size_t e = s.find('e');
  int digits = 0;
  for (size_t i = 0; i < e; i++) {
    if (s[i] >= '0' && s[i] <= '9') digits++;
  }
  int x = atoi(s.c_str() + e + 1);
  // The exponent moves the decimal point. 2.5 has 2 digits and x = 0, so 2 - 1 - 0 = 1 decimal;
  // 150 is "1.5e+02", so 2 - 1 - 2 = -1, raised to 0. A negative precision would make snprintf
  // fall back to six decimals.
  int decimals = digits - 1 - x;
  if (decimals < 0) decimals = 0;
  snprintf(buf, sizeof buf, "%.*f", decimals, f);
  return buf;
}

void Write(std::string* out, const Json& v, int indent, int depth, bool html) {
  // Called only when indent is above 0; d is depth + 1 before a member and depth before the
  // closing bracket, which lines it up with its opening line.
  auto nl = [&](int d) {
    out->push_back('\n');
    out->append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out->append("null");
      break;
    case Json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      out->append(FloatText(v.get<double>()));
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), html);
      break;
    case Json::value_t::binary:
      out->append("null");
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out->append("[]");
        break;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (indent > 0) nl(depth + 1);
        Write(out, e, indent, depth + 1, html);
      }
      if (indent > 0) nl(depth);
      out->push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out->append("{}");
        break;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        if (indent > 0) nl(depth + 1);
        AppendString(out, it.key(), html);
        out->push_back(':');
        if (indent > 0) out->push_back(' ');
        Write(out, it.value(), indent, depth + 1, html);
      }
      if (indent > 0) nl(depth);
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

std::string GoJSON(const Json& v, int indent, bool escape_html) {
  std::string out;
  Write(&out, v, indent, 0, escape_html);
  return out;
}

std::string GoJSONString(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(&out, s, escape_html);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  // The parser reports bad input by throwing; the exception ends here, so callers see it as an
  // error result.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact name is tried first, so it wins over an earlier member that differs only in case.
  // Among inexact matches the first inserted one wins. The pointer refers into obj and must not
  // outlive it.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

}  // namespace vexlor::base

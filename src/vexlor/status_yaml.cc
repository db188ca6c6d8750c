#include "vexlor/status_yaml.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <re2/re2.h>

namespace vexlor::vexlor::yamlout {

// ---- Value -------------------------------------------------------------------

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.scalar_ = std::move(s);
  return v;
}

Value Value::Raw(std::string s) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.scalar_ = std::move(s);
  return v;
}

Value Value::Map() {
  Value v;
  v.kind_ = Kind::kMap;
  return v;
}

Value Value::Seq() {
  Value v;
  v.kind_ = Kind::kSeq;
  return v;
}

Value Value::FromNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Value m = Map();
      for (auto it = n.begin(); it != n.end(); ++it) {
        m.Add(it->first.Scalar(), FromNode(it->second));
      }
      return m;
    }
    case YAML::NodeType::Sequence: {
      Value s = Seq();
      for (auto it = n.begin(); it != n.end(); ++it) s.Push(FromNode(*it));
      return s;
    }
    case YAML::NodeType::Scalar:
      return Text(n.Scalar());
    default:
      return Text("");
  }
}

Value& Value::Add(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

// ---- Resolution of plain scalars ----------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 (or exactly `exact`) digits at s[*i].
bool Digits(std::string_view s, size_t* i, int min, int max, int* out) {
  int n = 0, v = 0;
  while (*i < s.size() && IsDigit(s[*i]) && n < max) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n < min) return false;
  *out = v;
  return true;
}

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The timestamp forms a YAML 1.1 reader resolves: a date ("2001-12-14",
// one- or two-digit month and day), optionally followed by "T"/"t" and a
// time with a zone ("Z" or "+hh:mm"), or by a blank and a time without one.
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!Digits(s, &i, 4, 4, &year) || i == s.size() || s[i] != '-') return false;
  ++i;
  if (!Digits(s, &i, 1, 2, &month) || i == s.size() || s[i] != '-') return false;
  ++i;
  if (!Digits(s, &i, 1, 2, &day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  const char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int hour, minute, second;
  if (!Digits(s, &i, 1, 2, &hour) || i == s.size() || s[i] != ':') return false;
  ++i;
  if (!Digits(s, &i, 1, 2, &minute) || i == s.size() || s[i] != ':') return false;
  ++i;
  if (!Digits(s, &i, 1, 2, &second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  if (!Digits(s, &i, 2, 2, &zh) || i == s.size() || s[i] != ':') return false;
  ++i;
  if (!Digits(s, &i, 2, 2, &zm)) return false;
  return i == s.size() && zh <= 24 && zm <= 60;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer in the notation of a base-prefixed literal ("0x1F", "0o17",
// "0b101", "017", "42"), with an optional sign, that fits in 64 bits
// (signed, or unsigned without a sign).
bool IsInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false, sign = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    sign = true;
    ++i;
  }
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  if (i == s.size()) return false;  // a sign or a prefix alone
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i]);
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  const unsigned __int128 kMaxU = ~static_cast<uint64_t>(0);
  const unsigned __int128 kMaxS = static_cast<uint64_t>(INT64_MAX);
  if (!sign) return v <= kMaxU;
  return neg ? v <= kMaxS + 1 : v <= kMaxS;
}

// A decimal float as YAML 1.1 writes one (1.5, .5, 1e3, -2.) that is
// finite as a 64-bit float.
bool IsFloat(std::string_view s) {
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (!RE2::FullMatch(s, kFloat)) return false;
  const std::string text(s);
  const double d = std::strtod(text.c_str(), nullptr);
  return !std::isinf(d);
}

bool IsBase60(std::string_view s) {
  static const RE2 kBase60(R"([-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?)");
  return s.find(':') != std::string_view::npos && RE2::FullMatch(s, kBase60);
}

}  // namespace

bool ResolvesToNonText(std::string_view s) {
  static const std::set<std::string_view> kWords = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "true",  "True",  "TRUE",  "on",    "On",
      "ON",   "n",    "N",     "no",    "No",    "NO",    "false", "False", "FALSE", "off",
      "Off",  "OFF",  "~",     "null",  "Null",  "NULL",  ".nan",  ".NaN",  ".NAN",  ".inf",
      ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  if (s.empty()) return true;
  if (IsBase60(s)) return true;
  const char c = s[0];
  const bool sign_or_digit = c == '+' || c == '-' || IsDigit(c);
  const bool word = std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!sign_or_digit && !word && c != '.') return false;
  if (kWords.count(s)) return true;
  if (word) return false;
  if (c == '.') return IsFloat(s);
  if (IsTimestamp(s)) return true;
  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  return IsInteger(plain) || IsFloat(plain);
}

// ---- Scalar styles -----------------------------------------------------------

namespace {

// One character of UTF-8 text: its code point (0xFFFFFFFF for a byte that
// starts no valid sequence) and its length in bytes.
struct Rune {
  uint32_t cp;
  size_t len;
};

Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (b < 0x80) return {b, 1};
  if (b >= 0xC2 && b <= 0xDF && cont(1)) return {((b & 0x1Fu) << 6) | (at(1) & 0x3F), 2};
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    const uint32_t cp = ((b & 0x0Fu) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t cp =
        ((b & 0x07u) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {0xFFFFFFFF, 1};
}

// libyaml's printable set as the Go encoder applies it (characters beyond
// the Basic Multilingual Plane are escaped).
bool IsPrintable(uint32_t cp) {
  return cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF);
}
bool IsBreak(uint32_t cp) {
  return cp == '\r' || cp == '\n' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
bool IsBlankOrBreak(uint32_t cp) { return cp == ' ' || cp == '\t' || IsBreak(cp); }

struct Analysis {
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
  bool has_break = false;
};

// libyaml's scalar analysis for block context.
Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = false, special = false, line_breaks = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false,
       break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") block_indicators = true;

  std::vector<Rune> runes;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    runes.push_back(r);
    i += r.len;
  }
  bool preceded_by_ws = true;
  for (size_t k = 0; k < runes.size(); ++k) {
    const uint32_t c = runes[k].cp;
    const bool first = k == 0, last = k + 1 == runes.size();
    const bool followed_by_ws = last || IsBlankOrBreak(runes[k + 1].cp);
    if (first) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) !=
              std::string_view::npos &&
          c < 0x80) {
        block_indicators = true;
      }
      if ((c == '?' || c == ':') && followed_by_ws) block_indicators = true;
      if (c == '-' && followed_by_ws) block_indicators = true;
    } else {
      if (c == ':' && followed_by_ws) block_indicators = true;
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    if (c == 0xFFFFFFFF || !IsPrintable(c)) special = true;
    if (IsBreak(c)) line_breaks = true;
    if (c == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(c)) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = IsBlankOrBreak(c);
  }
  a.has_break = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.block_plain_allowed = false;
  }
  if (trailing_space) a.block_allowed = false;
  if (break_space) a.block_plain_allowed = a.single_quoted_allowed = false;
  if (space_break || special) {
    a.block_plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  }
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

std::string Spaces(int n) { return std::string(static_cast<size_t>(n), ' '); }

std::string DoubleQuoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const uint32_t c = r.cp;
    if (c == 0xFFFFFFFF) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (!IsPrintable(c) || c == 0xFEFF || IsBreak(c) || c == '"' || c == '\\') {
      out += '\\';
      switch (c) {
        case 0x00:
          out += '0';
          break;
        case 0x07:
          out += 'a';
          break;
        case 0x08:
          out += 'b';
          break;
        case 0x09:
          out += 't';
          break;
        case 0x0A:
          out += 'n';
          break;
        case 0x0B:
          out += 'v';
          break;
        case 0x0C:
          out += 'f';
          break;
        case 0x0D:
          out += 'r';
          break;
        case 0x1B:
          out += 'e';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 0x85:
          out += 'N';
          break;
        case 0xA0:
          out += '_';
          break;
        case 0x2028:
          out += 'L';
          break;
        case 0x2029:
          out += 'P';
          break;
        default: {
          int width;
          if (c <= 0xFF) {
            out += 'x';
            width = 2;
          } else if (c <= 0xFFFF) {
            out += 'u';
            width = 4;
          } else {
            out += 'U';
            width = 8;
          }
          for (int k = width - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 0xF];
        }
      }
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A literal block whose content lines start at column `indent`.
std::string Literal(std::string_view s, int indent) {
  std::string out = "|";
  const Rune first = DecodeRune(s, 0);
  if (first.cp == ' ' || IsBreak(first.cp)) out += '2';
  // Chomping: "-" without a final line end, "+" when the text ends in more
  // than one (or is nothing but one), none for exactly one.
  const bool ends_break = s.back() == '\n';
  if (!ends_break) {
    out += '-';
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out += '+';
  }
  out += '\n';
  bool breaks = true;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (IsBreak(r.cp)) {
      out.append(s.substr(i, r.len));
      breaks = true;
    } else {
      if (breaks) out += Spaces(indent);
      breaks = false;
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  if (!ends_break) out += '\n';
  return out;
}

// The scalar written after "key: " or "- " at column `indent` of its
// key or dash, with its line end.
std::string Scalar(const Value& v, int indent) {
  const std::string& s = v.scalar();
  if (v.kind() == Value::Kind::kRaw) return s + "\n";
  const Analysis a = Analyze(s);
  if (s.find('\n') != std::string::npos) {
    if (a.block_allowed) return Literal(s, indent + 2);
    return DoubleQuoted(s) + "\n";
  }
  if (ResolvesToNonText(s)) return DoubleQuoted(s) + "\n";
  if (a.block_plain_allowed) return s + "\n";
  if (a.single_quoted_allowed && !a.has_break) return SingleQuoted(s) + "\n";
  return DoubleQuoted(s) + "\n";
}

bool IsScalar(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kRaw;
}

void EmitMap(std::string& out, const Value& m, int indent, bool inline_first);
void EmitSeq(std::string& out, const Value& s, int indent, bool inline_first);

// The value after "key:" (key at `indent`, `in_seq` false) or after "-"
// (dash at `indent`, `in_seq` true).
void EmitValue(std::string& out, const Value& v, int indent, bool in_seq) {
  if (IsScalar(v)) {
    out += ' ';
    out += Scalar(v, indent);
  } else if (v.kind() == Value::Kind::kMap) {
    if (v.members().empty()) {
      out += " {}\n";
    } else if (in_seq) {
      out += ' ';
      EmitMap(out, v, indent + 2, true);
    } else {
      out += '\n';
      EmitMap(out, v, indent + 2, false);
    }
  } else {
    if (v.items().empty()) {
      out += " []\n";
    } else if (in_seq) {
      out += ' ';
      EmitSeq(out, v, indent + 2, true);
    } else {
      // A sequence under a key starts at the key's column.
      out += '\n';
      EmitSeq(out, v, indent, false);
    }
  }
}

void EmitMap(std::string& out, const Value& m, int indent, bool inline_first) {
  bool first = true;
  for (const auto& [key, v] : m.members()) {
    if (!(first && inline_first)) out += Spaces(indent);
    first = false;
    out += key;
    out += ':';
    EmitValue(out, v, indent, false);
  }
}

void EmitSeq(std::string& out, const Value& s, int indent, bool inline_first) {
  bool first = true;
  for (const Value& v : s.items()) {
    if (!(first && inline_first)) out += Spaces(indent);
    first = false;
    out += '-';
    EmitValue(out, v, indent, true);
  }
}

}  // namespace

std::string Emit(const Value& v) {
  std::string out;
  if (IsScalar(v)) return Scalar(v, -2);
  if (v.kind() == Value::Kind::kMap) {
    if (v.members().empty()) return "{}\n";
    EmitMap(out, v, 0, false);
  } else {
    if (v.items().empty()) return "[]\n";
    EmitSeq(out, v, 0, false);
  }
  return out;
}

}  // namespace vexlor::vexlor::yamlout

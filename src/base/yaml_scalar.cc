#include "base/yaml_scalar.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/timeutil.h"

namespace vexlor::base {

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
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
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


// The YAML 1.1 type repository's patterns for null, booleans, integers,
// floats, timestamps and the merge and value keys, and YAML 1.2's core
// schema, matched whatever the value: a number too large for any integer
// type, "1.2.3", a date that no calendar has.
const RE2& TypePattern() {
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

}  // namespace

bool YamlResolvesToNonText(std::string_view s) {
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

bool YamlMayResolveToNonText(std::string_view s) {
  return YamlResolvesToNonText(s) || RE2::FullMatch(s, TypePattern());
}

}  // namespace vexlor::base

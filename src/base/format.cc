/*
 * Formats text with Go-style verbs. Run walks the format string, parses each directive into a Spec
 * and passes it with the next argument to FormatOne, which chooses the conversion by verb and kind
 * and pads the result. Mismatched verbs and missing or surplus arguments do not fail; they show up
 * in the output as "%!" notes. FormatArgs returns just the text, while ErrorfArgs also collects
 * the errors given to %w and hands them to Error::Wrapping. Quote, EscapeControl and
 * DurationString work without a format string, and FormatOne uses Quote for %q.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace vexlor::base {

namespace {

// One parsed directive. A width or prec of -1 means not given, which differs from 0: "%.0s" prints
// nothing, "%s" the whole string.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Decides which runes Quote copies unchanged. Besides control characters it rejects runes that a
// reader cannot see or that reorder text, such as zero-width spaces and direction marks.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

// Finds the fewest significant digits that read back as the same double, then lays them out by
// hand. 1500 succeeds at two digits as "1.5e+03", giving digits "15" and exp 3, and is filled up
// with zeros to "1500".
std::string FormatFloatShortest(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  int p = 1;
  // 17 significant digits are enough to reproduce an IEEE double, so the loop needs to go no
  // further.
  for (; p <= 17; p++) {
    snprintf(buf, sizeof buf, "%.*e", p - 1, f);
    if (strtod(buf, nullptr) == f) break;
  }
  // buf is d.ddde[+-]XX
  std::string s(buf);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = atoi(s.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') digits += s[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Very small and large values keep an exponent: 1000000 prints as "1e+06", 0.00001 as "1e-05".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // For 0.05 the digits are "5" and exp is -2, so one zero goes between the point and the digit.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
    } else {
      // The point falls after exp + 1 digits: "12345" with exp 2 becomes "123.45".
      out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  }
  return neg ? "-" + out : out;
}

std::string IntToString(int64_t v) { return std::to_string(v); }

std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) return body;
  size_t n = static_cast<size_t>(sp.width) - body.size();
  // Left alignment is tested before zero filling, so "-" wins whichever order the flags came in.
  if (sp.minus) return body + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a sign: -5 in width 4 becomes "-005", not "00-5".
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, std::string(n, '0'));
    return body;
  }
  return std::string(n, ' ') + body;
}

// Zero takes a sign like a positive number, and "+" wins over the space flag.
std::string SignedInt(int64_t v, const Spec& sp) {
  std::string s = IntToString(v);
  if (v >= 0 && sp.plus) s = "+" + s;
  else if (v >= 0 && sp.space) s = " " + s;
  return s;
}

// Takes four bits at a time from the low end and puts each digit in front: 31 gives "f", then
// "1f". Zero is handled apart because the loop would produce no digit for it.
std::string HexOf(uint64_t v, bool upper) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    char c = kHex[v & 15];
    s.insert(s.begin(), upper ? static_cast<char>(toupper(c)) : c);
    v >>= 4;
  }
  return s;
}

// The plain text of an argument, used by the general verbs and also inside the "%!" notes. A
// Duration is stored as its count and rebuilt here.
std::string ValueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return a.str();
    case FmtArg::Kind::kInt:
      return IntToString(a.i());
    case FmtArg::Kind::kUint:
      return std::to_string(a.u());
    case FmtArg::Kind::kDouble:
      return FormatFloatShortest(a.d());
    case FmtArg::Kind::kBool:
      return a.i() ? "true" : "false";
    case FmtArg::Kind::kError:
      return a.err() ? a.err().Message() : "<nil>";
    case FmtArg::Kind::kDuration:
      return DurationString(Duration(a.i()));
  }
  return "";
}

// Type names for the "%!" notes, spelled as in Go, hence "float64" and "time.Duration".
const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kDouble: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "error";
    case FmtArg::Kind::kDuration: return "time.Duration";
  }
  return "?";
}

// Builds a printf format from the flags. The width is left out because callers pad the result
// themselves. Without a precision snprintf uses its default, so %f prints 1.5 as "1.500000".
std::string FloatVerb(double d, const Spec& sp) {
  // Built in a fixed buffer: the flags and precision are all snprintf needs.
  char f[32];
  size_t n = 0;
  f[n++] = '%';
  if (sp.plus) f[n++] = '+';
  if (sp.space) f[n++] = ' ';
  if (sp.sharp) f[n++] = '#';
  if (sp.prec >= 0) {
    const int prec = sp.prec > 400 ? 400 : sp.prec;
    n += static_cast<size_t>(snprintf(f + n, sizeof f - n - 2, ".%d", prec));
  }
  f[n++] = sp.verb;
  f[n] = '\0';
  char buf[512];
  snprintf(buf, sizeof buf, f, d);
  return buf;
}

// Cases that cannot print the argument's kind either return a note themselves or break to the one
// at the end, so %t with the integer 5 gives "%!t(int=5)".
std::string FormatOne(const FmtArg& a, const Spec& sp) {
  const auto k = a.kind();
  switch (sp.verb) {
    case 'v':
    case 'w':
    case 's': {
      // Integers are handled before the general text so that the sign flags and zero filling work
      // for %v and %s too.
      if (k == FmtArg::Kind::kInt) return Pad(SignedInt(a.i(), sp), sp, true);
      if (sp.verb == 's' && k == FmtArg::Kind::kError && !a.err()) return "%!s(<nil>)";
      std::string s = ValueText(a);
      if (sp.prec >= 0 && (k == FmtArg::Kind::kString || k == FmtArg::Kind::kError)) {
        // precision counts runes
        size_t i = 0;
        int n = 0;
        while (i < s.size() && n < sp.prec) {
          // Steps by whole runes so that the cut never splits a valid one: "%.2s" keeps three
          // bytes when the second character takes two.
          i += DecodeRune(s, i).size;
          n++;
        }
        s.resize(i);
      }
      return Pad(s, sp, false);
    }
    case 'd': {
      if (k == FmtArg::Kind::kUint) return Pad(std::to_string(a.u()), sp, true);
      // The fraction is cut off, so 3.9 prints as 3.
      if (k == FmtArg::Kind::kDouble) return Pad(SignedInt(static_cast<int64_t>(a.d()), sp), sp, true);
      if (k == FmtArg::Kind::kString || k == FmtArg::Kind::kError)
        return "%!d(" + std::string(KindName(a)) + "=" + ValueText(a) + ")";
      // A Duration arrives here as its bare count, without a unit.
      return Pad(SignedInt(a.i(), sp), sp, true);
    }
    case 'q': {
      if (k == FmtArg::Kind::kError && !a.err()) return "%!q(<nil>)";
      return Pad(Quote(ValueText(a)), sp, false);
    }
    case 'x':
    case 'X': {
      bool up = sp.verb == 'X';
      std::string s;
      // Text is printed byte by byte, two digits each: "hi" becomes "6869".
      if (k == FmtArg::Kind::kString || k == FmtArg::Kind::kError) {
        std::string t = ValueText(a);
        for (unsigned char c : t) {
          s += up ? static_cast<char>(toupper(kHex[c >> 4])) : kHex[c >> 4];
          s += up ? static_cast<char>(toupper(kHex[c & 15])) : kHex[c & 15];
        }
      } else if (k == FmtArg::Kind::kUint) {
        s = HexOf(a.u(), up);
      } else if (k == FmtArg::Kind::kDouble) {
        s = FloatVerb(a.d(), Spec{.verb = 'a'});
      } else {
        int64_t v = a.i();
        // Negating the smallest int64 directly would overflow. Adding 1 before the negation and
        // again after the cast avoids that; -255 becomes 254, then 255, and prints "-ff".
        s = v < 0 ? "-" + HexOf(static_cast<uint64_t>(-(v + 1)) + 1, up)
                  : HexOf(static_cast<uint64_t>(v), up);
      }
      if (sp.sharp) s = (up ? "0X" : "0x") + s;
      return Pad(s, sp, true);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      double d = k == FmtArg::Kind::kDouble ? a.d()
                 : k == FmtArg::Kind::kUint ? static_cast<double>(a.u())
                                            : static_cast<double>(a.i());
      if (k == FmtArg::Kind::kString || k == FmtArg::Kind::kError)
        return std::string("%!") + sp.verb + "(" + KindName(a) + "=" + ValueText(a) + ")";
      Spec s2 = sp;
      // %F gives the same output as %f; snprintf's own F would write infinity and NaN in capitals.
      if (s2.verb == 'F') s2.verb = 'f';
      return Pad(FloatVerb(d, s2), sp, true);
    }
    case 't':
      if (k == FmtArg::Kind::kBool) return Pad(a.i() ? "true" : "false", sp, false);
      break;
    default:
      break;
  }
  return std::string("%!") + sp.verb + "(" + KindName(a) + "=" + ValueText(a) + ")";
}

// wrapped may be null, in which case %w prints its argument and records nothing. Arguments are
// used strictly in order, one for each verb except "%%".
std::string Run(std::string_view fmt, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      // Copies everything up to the next "%" in one step.
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    Spec sp;
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    // A width or precision beyond a million is a mistake, not a layout (and
    // would overflow or allocate without bound): as in Go, it ends the
    // format text with "%!(NOVERB)".
    constexpr int kMaxNum = 1000000;
    while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) {
      // The limit is tested before a digit is added, so the number can reach 10000009 at most and
      // stays within int. Moving i to the end leads to the NOVERB branch below.
      if (sp.width > kMaxNum) {
        i = fmt.size();
        break;
      }
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      i++;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // A point without digits means precision 0.
      sp.prec = 0;
      while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) {
        if (sp.prec > kMaxNum) {
          i = fmt.size();
          break;
        }
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        i++;
      }
    }
    // Reached by a "%" with no verb after it or by a number past the limit. Leaving the loop makes
    // unused arguments appear in the EXTRA note as well.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only non-null errors under %w are recorded, in the order they appear. An error printed with
    // %v leaves just its text.
    if (sp.verb == 'w' && wrapped && a.kind() == FmtArg::Kind::kError && a.err()) {
      wrapped->push_back(a.err());
    }
    out += FormatOne(a, sp);
  }
  // "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += std::string(KindName(args[k])) + "=" + ValueText(args[k]);
    }
    out += ")";
  }
  return out;
}

// Writes the fraction of v/10^prec, dropping trailing zeros (Go's fmtFrac).
std::string Frac(uint64_t* v, int prec) {
  // Digits come off the low end, and v is left holding the whole part. 1500 with prec 3 drops two
  // zeros, returns ".5" and leaves 1. A zero fraction returns an empty string without a point.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  return Run(fmt, args, nullptr);
}

// Without a %w the list is empty and the message stands alone.
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string msg = Run(fmt, args, &wrapped);
  return Error::Wrapping(std::move(msg), std::move(wrapped));
}

namespace {

// A byte that is not part of valid UTF-8, as \xNN.
void AppendHexByte(std::string* out, char c) {
  // The unsigned cast keeps the shift from giving a negative index for bytes above 0x7F.
  auto b = static_cast<unsigned char>(c);
  *out += "\\x";
  *out += kHex[b >> 4];
  *out += kHex[b & 15];
}

}  // namespace

// Returns s in double quotes with Go-style escapes. Printable runes keep their original bytes, and
// invalid UTF-8 is shown byte by byte.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s, i);
    if (!rune.valid) {
      AppendHexByte(&out, s[i]);
      // Moves on by a single byte, so decoding can pick up again at the next valid rune.
      i += 1;
      continue;
    }
    const char32_t r = rune.value;
    const size_t len = rune.size;
    // Must come before the print test, because both characters are printable and would otherwise
    // be copied without a backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          const auto u = static_cast<unsigned>(r);
          if (r < ' ' || r == 0x7F) snprintf(buf, sizeof buf, "\\x%02x", u);
          else if (r < 0x10000) snprintf(buf, sizeof buf, "\\u%04x", u);
          else snprintf(buf, sizeof buf, "\\U%08x", u);
          out += buf;
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// The set that EscapeControl replaces, including the Unicode line and paragraph separators, which
// can break a line without being ASCII controls.
bool IsControlRune(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029;
}

void AppendEscapedRune(std::string* out, char32_t r) {
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  char buf[16];
  // Four digits are enough, since the highest rune that IsControlRune accepts is U+2029.
  if (r < 0x80) snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  else snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  *out += buf;
}

}  // namespace

// Unlike Quote, adds no quotes around the text and leaves quotes and backslashes in it as they
// are.
std::string EscapeControl(std::string_view s) {
  // The common case, a clean message, is copied once without decoding.
  size_t first = 0;
  for (; first < s.size(); first++) {
    auto b = static_cast<unsigned char>(s[first]);
    // Bytes from 0x80 up also stop the scan: they may belong to ordinary letters, but only
    // decoding can tell.
    if (b < 0x20 || b >= 0x7F) break;
  }
  std::string out(s.substr(0, first));
  if (first == s.size()) return out;
  out.reserve(s.size() + 16);
  for (size_t i = first; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const size_t len = r.size;
    if (!r.valid) {
      AppendHexByte(&out, s[i]);
    } else if (IsControlRune(r.value)) {
      AppendEscapedRune(&out, r.value);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Counts in nanoseconds and picks the form by size: one unit below a second, else hours, minutes
// and seconds. 90.5 seconds leaves ".5" and 90, then 30 and 1, giving "1m30.5s". Once a larger
// unit appears the smaller ones stay, so an hour is "1h0m0s".
std::string DurationString(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Takes the magnitude without negating the smallest int64, which would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    // Frac must run before u is printed, because it divides u down to the whole part: 1500000
    // becomes ".5" and 1, printed as "1.5ms".
    std::string frac = Frac(&u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = Frac(&u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vexlor::base

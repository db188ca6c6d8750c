/*
 * Turns a tree of texts, raw scalars, maps and sequences into block-style YAML. Callers build the
 * tree through the factories with Add and Push, or copy a parsed YAML::Node, and then pass the
 * root to Emit. Emission recurses by kind: the map and sequence writers put down the key or dash,
 * and EmitValue decides whether the value continues on that line or starts a new one. A text's
 * style is chosen only at this point, from an analysis of its characters, so the tree holds it
 * unescaped. Output is appended to one string, and each value written ends its own line.
 */
#include "vexlor/status_yaml.h"

#include <cstdint>

#include "base/utf8.h"
#include "base/yaml_scalar.h"

namespace vexlor::vexlor::yamlout {

// ---- Value -------------------------------------------------------------------

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.scalar_ = std::move(s);
  return v;
}

// Goes out verbatim, without analysis or quoting, so the caller must pass something that is
// already a valid one-line YAML scalar.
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

// Copies a parsed node recursively. Scalars become Text, so tags and the source's quoting are
// dropped and the style is chosen afresh on output. Null and undefined nodes become empty text.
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

// Appends without looking for an existing key: members come out in call order, and a key added
// twice is written twice. Returns this map, not the new member, so calls can be chained.
Value& Value::Add(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

// ---- Scalar styles -----------------------------------------------------------

namespace {

using base::DecodeRune;
using base::Rune;

// libyaml's printable set as the Go encoder applies it (characters beyond
// the Basic Multilingual Plane are escaped).
bool IsPrintable(uint32_t cp) {
  // Tab and carriage return are outside the set, so a text holding one is flagged special by
  // Analyze and ends up double-quoted, with the tab written as \t.
  return cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF);
}
// Wider than '\n' alone. U+2028, for instance, is printable yet counts as a break, which bars both
// the plain and the single-quoted style.
bool IsBreak(uint32_t cp) {
  return cp == '\r' || cp == '\n' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}
bool IsBlankOrBreak(uint32_t cp) { return cp == ' ' || cp == '\t' || IsBreak(cp); }

// The three allowed flags start out true and Analyze only clears them, so the order of its checks
// doesn't matter.
struct Analysis {
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
  bool has_break = false;
};

// libyaml's scalar analysis for block context.
Analysis Analyze(std::string_view s) {
  Analysis a;
  // Empty text has no lines to put in a block, but quoting it remains possible.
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
    i += r.size;
  }
  bool preceded_by_ws = true;
  for (size_t k = 0; k < runes.size(); ++k) {
    const uint32_t c = runes[k].value;
    const bool first = k == 0, last = k + 1 == runes.size();
    // The end of the text counts as white space, because a line end will follow it: "a:" needs
    // quotes just as "a: b" does, while "a:b" can stay plain.
    const bool followed_by_ws = last || IsBlankOrBreak(runes[k + 1].value);
    if (first) {
      // The cast keeps only the low byte, so the c < 0x80 test is needed: U+0123 would otherwise
      // be taken for '#' (0x23).
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) !=
              std::string_view::npos &&
          c < 0x80) {
        block_indicators = true;
      }
      if ((c == '?' || c == ':') && followed_by_ws) block_indicators = true;
      if (c == '-' && followed_by_ws) block_indicators = true;
    } else {
      if (c == ':' && followed_by_ws) block_indicators = true;
      // A '#' opens a comment only after white space, so "a #b" needs quotes and "a#b" doesn't.
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    if (!runes[k].valid || !IsPrintable(c)) special = true;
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
  // A space right after a break, as in "a\n b", would be lost to line folding in plain or
  // single-quoted style. A literal block keeps it.
  if (break_space) a.block_plain_allowed = a.single_quoted_allowed = false;
  // A space right before a break, or a character that must be escaped, leaves only double quotes.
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
    const uint32_t c = r.value;
    // An undecodable byte is written as its own two-digit hex escape instead of being copied into
    // the output.
    if (!r.valid) {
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
          // Writes the highest hex digit first, padded to the width: U+1F600 takes width 8 and
          // becomes \U0001F600.
          for (int k = width - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 0xF];
        }
      }
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling is the only escape single quotes have: 'a with a leading apostrophe becomes '''a'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A literal block whose content lines start at column `indent`.
std::string Literal(std::string_view s, int indent) {
  // The text must not be empty, since its first rune and last byte are read. Scalar calls this
  // only after finding a '\n' in it.
  std::string out = "|";
  const Rune first = DecodeRune(s, 0);
  // Readers infer the indentation from the first non-empty line, so a leading space or break needs
  // it stated. At indent 2, " a\nb" gives "|2-", then "   a" and "  b".
  if (first.value == ' ' || IsBreak(first.value)) out += '2';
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
    if (IsBreak(r.value)) {
      out.append(s.substr(i, r.size));
      breaks = true;
    } else {
      // Indentation waits for the first character of a line, so blank lines get no trailing
      // spaces.
      if (breaks) out += Spaces(indent);
      breaks = false;
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  // The next key or dash needs a fresh line; the "-" in the header tells readers to drop this line
  // end.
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
  // Tested before the plain style, because such text can pass Analyze and would still read back as
  // something other than a string.
  if (base::YamlResolvesToNonText(s)) return DoubleQuoted(s) + "\n";
  if (a.block_plain_allowed) return s + "\n";
  if (a.single_quoted_allowed && !a.has_break) return SingleQuoted(s) + "\n";
  return DoubleQuoted(s) + "\n";
}

bool IsScalar(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kRaw;
}

// Declared ahead because EmitValue and these two call each other.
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
      // The nested map starts on the dash's line, two columns in, and its later keys align there:
      // "- a: x", then "  b: y".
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
    // With inline_first the caller has already written up to this column, so only the later
    // members are indented.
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
  // A root scalar has no key or dash. Scalar adds 2 to the indent for a literal block, so -2 puts
  // the block's lines at column 0.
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

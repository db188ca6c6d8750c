/*
 * Decodes a payload's CVE file into a list of shared records and renders such a list as text or
 * JSON. ParseFile reads the file and passes its text to ParseText, which loads the YAML, decodes
 * each entry into a map keyed by name and moves the records out in key order. Failures are
 * returned as Error values, with yaml-cpp's exceptions caught in ParseText; the first one ends the
 * decoding, so a caller gets the whole list or none of it. The rendering methods accept null
 * entries, although ParseText produces none.
 */
#include "cve/cve.h"

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/format.h"

namespace vexlor::cve {

using base::Error;
using base::Json;

Json CVE::ToJSON() const {
  Json j = Json::object();
  j["Name"] = Name;
  j["Description"] = Description;
  j["Bug"] = Bug;
  j["Patched"] = Patched;
  return j;
}

int Slice::NumPatched() const {
  int n = 0;
  for (const auto& c : *this) {
    if (c && c->Patched) n++;
  }
  return n;
}

namespace {

// Changes only a to z, independent of the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ToUpperASCII(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string Indent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    // Trimming shortens only this view. The test for an empty line below uses start and end, so it
    // still sees the untrimmed length.
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    // A line of blanks only is a non-empty line: it becomes the two blanks.
    if (start != (end == std::string::npos ? text.size() : end)) {
      out += "  ";
      out += line;
    }
    // Leaving before the line end is added keeps the number of line ends equal to the input's: "a
    // \n\nb" becomes "  a\n\n  b", and a final line end is kept.
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// An unpatched cve-2024-1 with bug 12 and description "x" gives "* CVE-2024-1 TW: #12
// (unpatched)\n  x".
std::string Slice::MarshalYAML() const {
  std::vector<std::string> groups;
  groups.reserve(size());
  for (const auto& c : *this) {
    // Null entries are dropped before joining, so they leave no blank line in the result.
    if (!c) continue;
    std::string g = "* " + ToUpperASCII(c->Name);
    if (!c->Bug.empty()) g += " TW: #" + c->Bug;
    if (!c->Patched) g += " (unpatched)";
    if (!c->Description.empty()) g += "\n" + Indent(c->Description);
    groups.push_back(std::move(g));
  }
  std::string out;
  for (size_t i = 0; i < groups.size(); i++) {
    if (i) out += "\n";
    out += groups[i];
  }
  return out;
}

Json Slice::ToJSON() const {
  Json j = Json::array();
  for (const auto& c : *this) {
    // A null entry becomes JSON null, which keeps array positions equal to list positions.
    j.push_back(c ? c->ToJSON() : Json());
  }
  return j;
}

Slice Slice::Clone() const {
  Slice out;
  out.reserve(size());
  // Each record is copied into a new allocation, so changes through the clone do not reach the
  // original; null entries stay null.
  for (const auto& c : *this) out.push_back(c ? std::make_shared<CVE>(*c) : nullptr);
  return out;
}

namespace {

// yaml-cpp counts lines from zero, while messages count from one.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

Error DecodeError(const YAML::Node& n, const std::string& what) {
  return Error::New(base::Format("line %d: cannot decode %s as %s", Line(n), KindName(n), what));
}

// A scalar as text; null gives "".
Error ScalarText(const YAML::Node& n, const std::string& what, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return Error();
  }
  if (!n.IsScalar()) return DecodeError(n, what);
  *out = n.Scalar();
  return Error();
}

// YAML booleans, including the YAML 1.1 words that such files still use.
Error ScalarBool(const YAML::Node& n, bool* out) {
  if (n.IsNull()) {
    *out = false;
    return Error();
  }
  if (!n.IsScalar()) return DecodeError(n, "a boolean");
  static const char* const kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                      "Yes",  "YES",  "on",   "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                       "No",    "NO",    "off",   "Off", "OFF"};
  // The comparison is exact and sees only the text, so a quoted "yes" counts as true, while "yEs"
  // or "1" is an error.
  const std::string& s = n.Scalar();
  for (const char* w : kTrue) {
    if (s == w) {
      *out = true;
      return Error();
    }
  }
  for (const char* w : kFalse) {
    if (s == w) {
      *out = false;
      return Error();
    }
  }
  return Error::New(base::Format("line %d: cannot decode %q as a boolean", Line(n), s));
}

Error DecodeRecord(const YAML::Node& n, CVE* c) {
  // A name with nothing after it is a valid record: c keeps its defaults and the name the caller
  // has set.
  if (n.IsNull()) return Error();
  if (!n.IsMap()) return DecodeError(n, "a CVE record");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // Stays empty for an unknown key, so such keys pass the check below.
    Error err;
    if (key == "description") {
      err = ScalarText(kv.second, "a text", &c->Description);
    } else if (key == "bug") {
      err = ScalarText(kv.second, "a text", &c->Bug);
    } else if (key == "patched") {
      err = ScalarBool(kv.second, &c->Patched);
    }
    if (err) return err;
  }
  return Error();
}

}  // namespace

base::Result<Slice> ParseText(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // Node access can throw as well, so the decoding has its own handler and no yaml-cpp exception
  // reaches the caller.
  try {
    if (!root.IsDefined() || root.IsNull()) return Slice();
    if (!root.IsMap()) return DecodeError(root, "a mapping of CVE records");
    // A later duplicate key replaces the earlier record, as a mapping does.
    std::map<std::string, CVE> byName;
    for (const auto& kv : root) {
      std::string name;
      // A null key gives the empty name, while a sequence or mapping used as a key is an error.
      if (Error err = ScalarText(kv.first, "a CVE name", &name)) return err;
      CVE c;
      c.Name = name;
      if (Error err = DecodeRecord(kv.second, &c)) return err;
      byName[name] = std::move(c);
    }
    // Byte order is not numeric order: "CVE-2024-10" comes before "CVE-2024-9" because '1' is less
    // than '9'.
    Slice out;
    out.reserve(byName.size());
    // std::map orders by std::string's operator<, which compares bytes.
    for (auto& [name, c] : byName) out.push_back(std::make_shared<CVE>(std::move(c)));
    return out;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

base::Result<Slice> ParseFile(const std::string& filename) {
  auto data = base::ReadFile(filename);
  if (!data.ok()) return Error::New(base::Format("cannot open CVE file: %v", data.err()));
  auto slice = ParseText(*data);
  if (!slice.ok()) return Error::New(base::Format("cannot decode CVE file: %v", slice.err()));
  return slice;
}

}  // namespace vexlor::cve

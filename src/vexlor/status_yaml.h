// The YAML writer of the status renderings.
//
// Output is block style, two blanks per level, keys in the order they were
// added, with the layout a libyaml-based encoder produces:
//
//   client-version: devel
//   status:
//   - kernel: 5.15.0-91.101-generic      (sequences under a key are not indented)
//     running: true
//     vexlor:
//       version: "102"                   (a text that would read back as a number)
//       fixes: |-                        (a text with line ends: literal block)
//         * CVE-2023-1234
//   blocking-options: []                 (empty collections in flow form)
//
// Text scalars are written plain when a YAML 1.1 reader takes them back as
// the same text and libyaml's rules allow a plain scalar there; texts that
// would resolve to something else (null and boolean words such as "yes" or
// "off", numbers, timestamps, the empty text) are double-quoted; texts that
// cannot be plain for other reasons (a leading blank, ": " inside, a leading
// indicator character) are single-quoted, or double-quoted when they hold
// characters that need escapes. Texts with line ends are literal blocks
// with the chomping indicator their ending needs. Lines are never folded.
// The document ends with a line end.
//
// Values are plain data; any thread may use them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlor::vexlor::yamlout {

class Value {
 public:
  enum class Kind { kText, kRaw, kMap, kSeq };

  // A text, quoted as its content requires.
  static Value Text(std::string s);
  // Written exactly as given (booleans, times): the caller vouches that it
  // is a valid plain scalar of the intended type.
  static Value Raw(std::string s);
  static Value Bool(bool b) { return Raw(b ? "true" : "false"); }
  static Value Map();
  static Value Seq();
  // A yaml-cpp node: maps and sequences in their order, every scalar as a
  // text, a null node as the empty text.
  static Value FromNode(const YAML::Node& n);

  // Adds a member to a map / an element to a sequence.
  Value& Add(std::string key, Value v);
  Value& Push(Value v);

  Kind kind() const { return kind_; }
  const std::string& scalar() const { return scalar_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  const std::vector<Value>& items() const { return items_; }

 private:
  Kind kind_ = Kind::kText;
  std::string scalar_;
  std::vector<std::pair<std::string, Value>> members_;
  std::vector<Value> items_;
};

// The whole document.
std::string Emit(const Value& v);

}  // namespace vexlor::vexlor::yamlout

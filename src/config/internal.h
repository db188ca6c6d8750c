// Private to the config module (and its tests): the key table the file and
// the renderings are built from, the encoders, and the YAML scalar rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "config/config.h"

namespace vexlor::config::internal {

// One value of the key table.
struct KeyValue {
  enum class Kind { kText, kBool, kInt, kDuration };
  Kind kind = Kind::kText;
  std::string text;
  bool boolean = false;
  int64_t integer = 0;
  base::Duration duration{0};

  static KeyValue Text(std::string s) { return {Kind::kText, std::move(s)}; }
  static KeyValue Bool(bool b) { return {Kind::kBool, "", b}; }
  static KeyValue Int(int64_t i) { return {Kind::kInt, "", false, i}; }
  static KeyValue Dur(base::Duration d) { return {Kind::kDuration, "", false, 0, d}; }
  bool operator==(const KeyValue&) const = default;
};

// Key text to value, iterated in alphabetical key order (the order of every
// encoding).
using KeyTable = std::map<std::string, KeyValue>;

// The key table of `cfg` as passed (callers default it first when they want
// defaults shown). With `omit_empty`, entries whose value is the empty text
// or false are left out; integers and durations stay even when zero.
KeyTable ToSerializableMap(const Config& cfg, bool omit_empty);

// "json": one line, no spaces, no line end; "yaml": "key: value\n" per key.
// Other formats: "unrecognized format %q".
base::Result<std::string> MarshalToFormat(const KeyTable& table, std::string_view format);

// Appends the explanatory comments to the YAML lines of the defaulted `cfg`
// ("  # (default)", "  # minutes", ...). JSON (one line starting with "{")
// never matches a key, so it comes back unchanged.
std::string ApplyAnnotations(const Config& cfg, std::string data);

// A text as a YAML scalar: plain when a YAML 1.1 or 1.2 reader takes it back
// as the same text, else double-quoted with escapes (the empty text, null and
// boolean words, numbers, timestamps, texts that cannot be plain scalars).
// Always a single line.
std::string YamlText(std::string_view s);

// The two special keys of SetFromQuery.
base::Error SetCutoffDate(Config& cfg, std::string_view value, const base::Time& last_patch);
base::Error SetPatchDelay(Config& cfg, std::string_view value, const base::Time& last_patch);

}  // namespace vexlor::config::internal

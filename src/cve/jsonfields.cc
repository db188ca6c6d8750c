/*
 * Decodes JSON objects into C++ members by means of a table of fields. The field builders return a
 * name and a setter bound to a target pointer; DecodeJSONObject walks the object, finds the field
 * for each key and calls its setter. Ordinary type errors are remembered while decoding continues,
 * but an error from a field marked fatal stops it at once. The time functions, also used when
 * writing records, and DecodeFirstValue, which reads one value from the front of a text, complete
 * the set.
 */
#include "cve/jsonfields.h"

#include <sstream>

#include "base/format.h"
#include "base/text.h"

namespace vexlor::cve {

using base::Error;
using base::Json;

namespace {

// Looks for an exact match among all fields before trying again without regard to case, so a field
// that differs only in case cannot take a key that another one matches exactly. The result points
// into fields and is valid only as long as that vector.
const JSONField* MatchField(std::string_view key, const std::vector<JSONField>& fields) {
  for (const JSONField& f : fields) {
    if (f.name == key) return &f;
  }
  for (const JSONField& f : fields) {
    if (base::EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

// Year 1 lies outside the range that TimeFromText accepts, so this one text is recognized
// separately and stands for a zero time.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

std::string JSONKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    // The library stores integers, unsigned values and floats as separate kinds, but error
    // messages call each of them a number.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

Error JSONTypeError(const Json& v, std::string_view record, std::string_view field,
                    std::string_view type) {
  // Without a field name the error concerns the whole value, and the record's name stands in for a
  // missing type. An array given for FixedCVEsInfo reads "json: cannot unmarshal array into value
  // of type FixedCVEsInfo".
  if (field.empty()) {
    return Error::New(base::Format("json: cannot unmarshal %s into value of type %s", JSONKind(v),
                                   type.empty() ? record : type));
  }
  return Error::New(base::Format("json: cannot unmarshal %s into field %s.%s of type %s",
                                 JSONKind(v), record, field, type));
}

Error DecodeJSONObject(const Json& obj, std::string_view record,
                       const std::vector<JSONField>& fields) {
  // Null is accepted and changes nothing, so the targets keep whatever they held before the call.
  if (obj.is_null()) return Error();
  if (!obj.is_object()) return JSONTypeError(obj, record, "", record);
  Error first;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const JSONField* f = MatchField(it.key(), fields);
    if (!f) continue;
    Error err = f->set(it.value());
    if (!err) continue;
    // A fatal error is returned even if an ordinary one was noted earlier, and keys after it are
    // not visited. Which members are filled by then depends on the order of keys in the object.
    if (f->fatal) return err;
    if (!first) first = err;
  }
  return first;
}

// The setter captures the pointer and the two views by copy, not what they refer to. The target
// and the name texts must therefore outlive the field; callers pass literals or constants for the
// names.
JSONField TextField(std::string_view name, std::string_view record, std::string* dst) {
  return JSONField{name, [=](const Json& v) -> Error {
                     // Null leaves the target as it is, so an earlier value is not cleared.
                     if (v.is_null()) return Error();
                     if (!v.is_string()) return JSONTypeError(v, record, name, "string");
                     *dst = v.get<std::string>();
                     return Error();
                   }};
}

JSONField BoolField(std::string_view name, std::string_view record, bool* dst) {
  return JSONField{name, [=](const Json& v) -> Error {
                     if (v.is_null()) return Error();
                     if (!v.is_boolean()) return JSONTypeError(v, record, name, "bool");
                     *dst = v.get<bool>();
                     return Error();
                   }};
}

namespace {

// Fills `out` from an array of strings; elements of another type stay empty
// and give a type error.
Error TextList(const Json& v, std::string_view record, std::string_view name,
               std::vector<std::string>* out) {
  out->clear();
  Error first;
  for (const Json& e : v) {
    if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      // An empty text holds the place of the bad element so that later ones keep their index.
      // ["a", 5, null] gives "a" and two empty texts, with an error for the 5 but none for the
      // null.
      out->emplace_back();
      if (!e.is_null() && !first) first = JSONTypeError(e, record, name, "string");
    }
  }
  return first;
}

}  // namespace

JSONField TextListField(std::string_view name, std::string_view record,
                        std::vector<std::string>* dst) {
  return JSONField{name, [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       // Unlike a single text, a list is emptied by null. A value that is neither
                       // null nor an array is refused with the target left alone.
                       dst->clear();
                       return Error();
                     }
                     if (!v.is_array()) return JSONTypeError(v, record, name, "[]string");
                     return TextList(v, record, name, dst);
                   }};
}

JSONField OptTextListField(std::string_view name, std::string_view record,
                           std::optional<std::vector<std::string>>* dst) {
  return JSONField{name, [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       // Null makes the list absent, while [] gives a present, empty list. The
                       // encoders rely on this difference.
                       dst->reset();
                       return Error();
                     }
                     if (!v.is_array()) return JSONTypeError(v, record, name, "[]string");
                     std::vector<std::string> list;
                     // Decoded into a local list and then stored even when err is set, so the good
                     // elements are kept beside the error.
                     Error err = TextList(v, record, name, &list);
                     *dst = std::move(list);
                     return err;
                   }};
}

// The true at the end makes a bad time fatal, unlike the text and list fields. Null keeps the
// present time.
JSONField TimeField(std::string_view name, base::Time* dst) {
  return JSONField{name,
                   [=](const Json& v) -> Error {
                     if (v.is_null()) return Error();
                     auto t = TimeFromJSON(v);
                     if (!t.ok()) return t.err();
                     *dst = *t;
                     return Error();
                   },
                   true};
}

JSONField OptTimeField(std::string_view name, std::optional<base::Time>* dst) {
  return JSONField{name,
                   [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       // Here null removes the time, whereas TimeField would keep the former one.
                       dst->reset();
                       return Error();
                     }
                     auto t = TimeFromJSON(v);
                     if (!t.ok()) return t.err();
                     *dst = *t;
                     return Error();
                   },
                   true};
}

std::string TimeJSONText(const base::Time& t) { return t.RFC3339Nano(); }

base::Result<base::Time> TimeFromText(std::string_view s) {
  if (s == kZeroTime) return base::Time();
  // Instants are kept as 64-bit nanoseconds since 1970; refuse years whose
  // conversion would overflow instead of computing garbage.
  int year = 0;
  // Reads only the first four characters. If one of them is missing or not a digit, year becomes
  // -1, the range check is passed over, and ParseRFC3339 gets to report the malformed text.
  // "0900-..." yields 900 and is refused below.
  for (size_t i = 0; i < 4; i++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      year = -1;
      break;
    }
    year = year * 10 + (s[i] - '0');
  }
  // The 64-bit range ends within 1677 and within 2262, so only the years that fit entirely are
  // accepted, 1678 and 2261 included.
  if (year >= 0 && (year < 1678 || year > 2261)) {
    return Error::New(base::Format("parsing time %q: year out of range", s));
  }
  return base::ParseRFC3339(s);
}

base::Result<base::Time> TimeFromJSON(const Json& v) {
  // A null passed directly gives a zero time. The two field builders above handle null themselves
  // and do not get here with it.
  if (v.is_null()) return base::Time();
  if (!v.is_string()) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  return TimeFromText(v.get_ref<const std::string&>());
}

base::Result<Json> DecodeFirstValue(std::string_view text) {
  // Leading JSON whitespace is skipped first so that a text with no value at all gives EOF,
  // distinct from a value that breaks off.
  size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    start++;
  if (start == text.size()) return Error::New("EOF");
  // Reading from a stream stops after one complete value, so whatever follows is ignored. Parsing
  // the whole string at once would refuse such trailing text.
  std::istringstream in{std::string(text)};
  Json v;
  try {
    in >> v;
  } catch (const Json::parse_error& e) {
    // An error position at or beyond the length of the text means that the input ran out inside a
    // value, as with {"a": and its five bytes. Errors further forward keep the parser's own
    // message.
    if (e.byte >= text.size()) return Error::New("unexpected EOF");
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return v;
}

}  // namespace vexlor::cve

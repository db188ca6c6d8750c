// Decoding JSON records the way the service's and the daemon's own files
// expect them to be read.
//
//   - Member names match a field exactly, or else ignoring ASCII case;
//     members that match no field are ignored; a later duplicate member
//     overwrites an earlier one.
//   - null leaves a text, bool or number field unchanged, and sets a list or
//     optional field to absent.
//   - A member of the wrong type is a "type error": the field keeps its
//     value, decoding goes on with the next member, and the first type error
//     is returned at the end.
//   - A field may be marked fatal (times, nested records with decoders of
//     their own): its error stops the decoding at once; the fields decoded
//     before it keep their values.
//
// DecodeFirstValue reads the first JSON value of a file's text and ignores
// anything after it (as a stream decoder does).
//
// Used by the CVE records here and by other modules' stored and wire
// records. Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace vexlor::cve {

// "string", "number", "bool", "array", "object" or "null".
std::string JSONKind(const base::Json& v);

// "json: cannot unmarshal <kind> into field <record>.<field> of type <type>"
// (or "into value of type <type>" when field is empty).
base::Error JSONTypeError(const base::Json& v, std::string_view record, std::string_view field,
                          std::string_view type);

struct JSONField {
  std::string_view name;
  // Stores the member's value; returns a type error or a fatal error.
  std::function<base::Error(const base::Json&)> set;
  bool fatal = false;
};

// Decodes the members of `obj` into `fields` (see the rules above). A null
// `obj` decodes nothing and succeeds; anything but an object is a type
// error naming `record`.
base::Error DecodeJSONObject(const base::Json& obj, std::string_view record,
                             const std::vector<JSONField>& fields);

// Field setters. `record` and `name` name the place in type errors; both
// are kept by reference inside the field: pass string literals.
JSONField TextField(std::string_view name, std::string_view record, std::string* dst);
JSONField BoolField(std::string_view name, std::string_view record, bool* dst);
JSONField TextListField(std::string_view name, std::string_view record,
                        std::vector<std::string>* dst);
JSONField OptTextListField(std::string_view name, std::string_view record,
                           std::optional<std::vector<std::string>>* dst);
// Times are RFC 3339 texts; errors are fatal.
JSONField TimeField(std::string_view name, base::Time* dst);
JSONField OptTimeField(std::string_view name, std::optional<base::Time>* dst);

// JSON text of a time: RFC 3339 with up to nine fraction digits and the
// zone offset; the zero time is "0001-01-01T00:00:00Z".
std::string TimeJSONText(const base::Time& t);
// A JSON string in RFC 3339 ("0001-01-01T00:00:00Z" gives the zero time);
// null gives the zero time. Errors: not a string, not RFC 3339, or a year
// outside 1678..2261 (other than the zero time).
base::Result<base::Time> TimeFromJSON(const base::Json& v);
base::Result<base::Time> TimeFromText(std::string_view s);

// The first JSON value of `text`; what follows it is not looked at.
// Errors: "EOF" when the text holds nothing but white space, "unexpected
// EOF" when it ends inside the value, else the parser's message.
base::Result<base::Json> DecodeFirstValue(std::string_view text);

}  // namespace vexlor::cve

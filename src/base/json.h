// JSON in the forms the service and the command-line tool expect.
//
// Values are nlohmann::ordered_json (insertion order is output order).
// GoJSON() writes them the way Go's encoding/json does, which differs from
// nlohmann's dump():
//   - "<", ">", "&" are written as \u003c \u003e \u0026 when escape_html;
//   - U+2028 and U+2029 are written as \u2028 \u2029;
//   - \b \f \n \r \t in short form, other control characters as \u00XX;
//     invalid UTF-8 becomes \ufffd;
//   - floats in the shortest form that reads back, exponent form outside
//     1e-6 <= |x| < 1e21;
//   - indent > 0: Go's MarshalIndent layout ("{}" and "[]" for empty).
// GoJSONString() quotes one text with the same rules.
//
// Decoding wire records: FindKeyFold() finds a member by name ignoring ASCII
// case, as Go's decoder does.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::base {

using Json = nlohmann::ordered_json;

std::string GoJSON(const Json& v, int indent = 0, bool escape_html = true);
std::string GoJSONString(std::string_view s, bool escape_html = true);

// Parses JSON text; a parse failure is an error with nlohmann's message.
Result<Json> ParseJSON(std::string_view text);

// The member of object `obj` whose name equals `key`, exactly or else ignoring
// ASCII case; nullptr when none or when obj is not an object.
const Json* FindKeyFold(const Json& obj, std::string_view key);

}  // namespace vexlor::base

// Uptime: whole seconds since boot, with its JSON and YAML forms.
//
//   JSON: the decimal number as a JSON string, "3725"; decoding accepts only
//         such a string.
//   YAML: a duration text of hours, minutes and seconds, leading zero units
//         left out, no days: 0s, 45s, 2m5s, 1h0m0s, 49h3m7s (negative values
//         get a leading "-"). Decoding accepts any duration text (units h, m,
//         s, ms, us, µs, ns, several in a row, fractions, a sign) and keeps
//         whole seconds, dropping any fraction.
//
// A plain value; any thread may use it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vexlor::system {

class Uptime {
 public:
  constexpr Uptime() = default;
  constexpr explicit Uptime(int64_t seconds) : seconds_(seconds) {}

  constexpr int64_t Seconds() const { return seconds_; }
  auto operator<=>(const Uptime&) const = default;

  // The YAML form, "1h2m5s". Also what %v prints.
  std::string String() const;
  // The JSON value: a JSON string holding the decimal number.
  base::Json ToJSON() const;

 private:
  int64_t seconds_ = 0;
};

// Decodes the JSON form. Errors: not a JSON string "uptime must be a JSON
// string, got %s"; a string that is no decimal 64-bit number "invalid uptime
// %q".
base::Result<Uptime> UptimeFromJSON(const base::Json& value);
// Decodes the YAML form (a duration text). Error: the duration parser's.
base::Result<Uptime> UptimeFromYAML(std::string_view text);

// nlohmann/json writes an Uptime in its JSON form.
void to_json(base::Json& j, const Uptime& u);

}  // namespace vexlor::system

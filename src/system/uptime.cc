/*
 * Converts an uptime between whole seconds and its two text forms. The JSON side writes a decimal
 * string and parses it digit by digit with its own overflow check, while the YAML side prints
 * units by division and leaves parsing to base::ParseDuration. Both decoders return bad input as
 * an error.
 */
#include "system/uptime.h"

#include <limits>

#include "base/format.h"
#include "base/timeutil.h"

namespace vexlor::system {

std::string Uptime::String() const {
  // Formatted from the seconds directly: a nanosecond duration would
  // overflow for uptimes past 292 years.
  const bool negative = seconds_ < 0;
  // The magnitude is taken in unsigned arithmetic because the most negative int64_t has no
  // positive counterpart.
  const uint64_t total =
      negative ? 0 - static_cast<uint64_t>(seconds_) : static_cast<uint64_t>(seconds_);
  const uint64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  std::string out = negative ? "-" : "";
  if (h > 0) return out + base::Format("%dh%dm%ds", h, m, s);
  if (m > 0) return out + base::Format("%dm%ds", m, s);
  return out + base::Format("%ds", s);
}

base::Json Uptime::ToJSON() const { return base::Json(std::to_string(seconds_)); }

void to_json(base::Json& j, const Uptime& u) { j = u.ToJSON(); }

base::Result<Uptime> UptimeFromJSON(const base::Json& value) {
  if (!value.is_string()) {
    return base::Errorf("uptime must be a JSON string, got %s", value.dump());
  }
  const std::string text = value.get<std::string>();
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return base::Errorf("invalid uptime %q", text);
  // Accumulated as a negative number so that the most negative value fits.
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return base::Errorf("invalid uptime %q", text);
    const int d = c - '0';
    // Tests v * 10 - d before computing it. Division rounds toward zero, so at v =
    // -922337203685477580 a digit 8 passes and a 9 is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return base::Errorf("invalid uptime %q", text);
    }
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return base::Errorf("invalid uptime %q", text);
    v = -v;
  }
  return Uptime(v);
}

base::Result<Uptime> UptimeFromYAML(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return d.err();
  // Integer division rounds toward zero: -1.5s is -1500000000 ns and gives -1.
  return Uptime(d.value().count() / 1000000000);
}

}  // namespace vexlor::system

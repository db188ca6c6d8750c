// SetFromQuery: parsing and checking one key's text, for the file loader and
// for updates over the control API alike.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "config/internal.h"
#include "logging/logging.h"

namespace vexlor::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// A decimal integer with an optional sign, as strconv.Atoi reads it. False
// for anything else, overflow included.
bool ParseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  // The sign is taken off here because from_chars accepts none for an unsigned type. A second
  // sign, as in "+-5", is therefore refused below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Unsigned, so that the magnitude of the smallest int64_t, 9223372036854775808, still fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The whole text must be used up: "60.0" stops at the dot and fails. A number beyond 64 bits
  // sets ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  if (negative) {
    // The smallest value is one more than kMaxInt64 in magnitude and is assigned directly, since
    // there is no positive int64_t to negate.
    if (magnitude > static_cast<uint64_t>(kMaxInt64) + 1) return false;
    *out = magnitude == static_cast<uint64_t>(kMaxInt64) + 1 ? std::numeric_limits<int64_t>::min()
                                                             : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(kMaxInt64)) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// strconv.ParseBool's accepted words.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Empty text unsets the interval, zero or less means manual refresh, and a positive number must
// reach the minimum. Each error returns before cfg is touched, so a refused value leaves the old
// interval in place.
base::Error SetCheckInterval(Config& cfg, std::string_view name, std::string_view value) {
  if (value.empty()) {
    cfg.CheckInterval.reset();
    return {};
  }
  int64_t amount = 0;
  // Minutes beyond the duration range (about 292 years) are refused like
  // any other non-integer rather than silently wrapping around.
  constexpr int64_t kMaxMinutes = kMaxInt64 / std::chrono::nanoseconds(minutes(1)).count();
  // Only the upper end needs a test. A large negative number becomes zero below and is never
  // converted to a duration.
  if (!ParseInt(value, &amount) || amount > kMaxMinutes) {
    return base::Errorf("invalid %s value %q (expected int): %v", name, value,
                        ErrInvalidConfigKeyValue.Message());
  }
  if (amount <= 0) {
    cfg.CheckInterval = base::Duration(0);
    return {};
  }
  if (amount < kMinCheckIntervalMinutes) return ErrIntervalTooShort;
  cfg.CheckInterval = minutes(amount);
  return {};
}

}  // namespace

// Reads digits followed by one unit letter, or the empty text as zero. It knows no signs,
// fractions or combined units, so "1m30s" and "1.5h" are errors here, though base::ParseDuration
// takes them.
base::Result<base::Duration> ParseDurationWithUnit(std::string_view value) {
  if (value.empty()) return base::Duration(0);
  const std::string_view digits = value.substr(0, value.size() - 1);
  const char letter = value.back();
  bool digits_ok = !digits.empty();
  // ParseInt would accept a leading sign, so "+3d" has to be stopped here. A lone letter has no
  // digits and fails too.
  for (char c : digits) digits_ok = digits_ok && c >= '0' && c <= '9';
  // Stays zero for an unknown letter, which is refused after the switch, so the division further
  // down never sees a zero unit.
  base::Duration unit{0};
  switch (letter) {
    case 's':
      unit = seconds(1);
      break;
    case 'm':
      unit = minutes(1);
      break;
    case 'h':
      unit = hours(1);
      break;
    case 'd':
      unit = hours(24);
      break;
    case 'w':
      unit = hours(24 * 7);
      break;
  }
  if (!digits_ok || unit.count() == 0) return base::Errorf("invalid duration %q", value);
  int64_t amount = 0;
  if (!ParseInt(digits, &amount)) {
    return base::Errorf(
        "invalid duration amount %q: strconv.ParseInt: parsing %q: value out of range", digits,
        digits);
  }
  // Dividing first avoids an overflowing product. For "99999999999999w" the limit is 15250 weeks,
  // so the longest duration is returned and SetPatchDelay refuses it as too long.
  if (amount > kMaxInt64 / unit.count()) return base::Duration(kMaxInt64);
  return base::Duration(amount * unit.count());
}

// Picks the longest unit that divides the duration without a remainder: 14 days give "2w", while
// 36 hours are no whole number of days and give "36h". The array must therefore stay ordered from
// long to short.
std::string DurationToStringWithUnit(base::Duration d) {
  if (d.count() == 0) return "";
  struct Unit {
    base::Duration length;
    const char* letter;
  };
  static constexpr Unit kUnits[] = {
      {hours(24 * 7), "w"}, {hours(24), "d"}, {hours(1), "h"}, {minutes(1), "m"}};
  for (const Unit& u : kUnits) {
    if (d.count() % u.length.count() == 0) {
      return std::to_string(d.count() / u.length.count()) + u.letter;
    }
  }
  return std::to_string(d / seconds(1)) + "s";
}

namespace {

// A cutoff date's text as a time. base::Time counts nanoseconds since 1970
// in 64 bits, so only the years 1678 to 2261 are handed to the parser; later
// dates of a valid form are simply in the future, earlier ones cannot be
// kept. A date that the parser would normalise (February 30, second 60) is
// refused rather than silently moved.
struct CutoffText {
  base::Time time;
  bool far_future = false;
};

base::Result<CutoffText> ParseCutoffTime(std::string_view value) {
  constexpr int kMinYear = 1678, kMaxYear = 2261;
  int year = -1;
  if (value.size() >= 5 && value[4] == '-') {
    int y = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + 4, y);
    if (ec == std::errc() && ptr == value.data() + 4) year = y;
  }
  std::string text(value);
  const bool out_of_range = year >= 0 && (year < kMinYear || year > kMaxYear);
  // 2000 stands in so that the parser can still judge the rest: "9999-01-01" fails for its missing
  // time, not for its year.
  if (out_of_range) text.replace(0, 4, "2000");
  auto parsed = base::ParseRFC3339(text);
  if (!parsed.ok()) {
    std::string msg = parsed.err().Message();
    if (out_of_range) {
      // Name the text as given, not the stand-in year.
      const std::string probe = base::Quote(text);
      if (size_t at = msg.find(probe); at != std::string::npos) {
        msg.replace(at, probe.size(), base::Quote(value));
      }
    }
    return base::Error::New(msg);
  }
  const std::string rendered = parsed.value().RFC3339();
  // The first 19 characters are date and time down to the second, as in "2020-01-02T03:04:05".
  // Fraction and offset lie beyond them and may be written differently. Case is ignored so that a
  // lower-case "t" still matches.
  bool same = rendered.size() >= 19 && text.size() >= 19;
  for (size_t i = 0; same && i < 19; ++i) {
    same = std::toupper(static_cast<unsigned char>(rendered[i])) ==
           std::toupper(static_cast<unsigned char>(text[i]));
  }
  if (!same) return base::Errorf("parsing time %q: date or time out of range", value);
  if (out_of_range) {
    if (year > kMaxYear) return CutoffText{base::Time(), true};
    return base::Errorf("parsing time %q: year out of range", value);
  }
  return CutoffText{parsed.value()};
}

}  // namespace

namespace internal {

// The server is checked first, so even clearing the date fails on a server that is not hosted. A
// refused text or a future date leaves the old date in place, but ErrNewerPatchApplied is returned
// after the new date was stored, so callers must not take it to mean that nothing changed.
base::Error SetCutoffDate(Config& cfg, std::string_view value, const base::Time& last_patch) {
  if (!cfg.IsHosted()) return base::Errorf("cutoff-date: %v", ErrHostedServerRequired.Message());
  if (value.empty()) {
    cfg.CutoffDate.reset();
    return {};
  }
  auto parsed = ParseCutoffTime(value);
  if (!parsed.ok()) {
    return base::Errorf("invalid cutoff-date value %q (expected RFC3339 time): %v", value,
                        parsed.err());
  }
  if (parsed.value().far_future) return ErrCutoffDateInFuture;
  const base::Time cutoff = parsed.value().time;
  if (cutoff.After(base::Now())) return ErrCutoffDateInFuture;
  cfg.CutoffDate = cutoff;
  if (!last_patch.IsZero() && last_patch.After(cutoff)) return ErrNewerPatchApplied;
  return {};
}

// Follows the same order as SetCutoffDate: ErrPatchAppliedBeforeDelay comes back with the new
// delay already stored, the other errors with the old one kept. Empty text gives a delay of zero,
// which clears it.
base::Error SetPatchDelay(Config& cfg, std::string_view value, const base::Time& last_patch) {
  if (!cfg.IsHosted()) return base::Errorf("patch-delay: %v", ErrHostedServerRequired.Message());
  auto parsed = ParseDurationWithUnit(value);
  if (!parsed.ok()) return parsed.err();
  const base::Duration delay = parsed.value();
  if (delay > kMaxPatchDelay) {
    return base::Errorf("patch-delay duration is too long %q (max 10 years)", value);
  }
  cfg.PatchDelay = delay;
  // A zero last_patch skips the test. With a delay of three days, a patch from an hour ago gives a
  // sum in the future and is reported; one from ten days ago passes.
  if (!last_patch.IsZero() && last_patch.Add(delay).After(base::Now())) {
    return ErrPatchAppliedBeforeDelay;
  }
  return {};
}

}  // namespace internal

// Changes the record in memory only; nothing is saved here. The text keys are stored untrimmed and
// without checks.
base::Error Config::SetFromQuery(std::string_view name, std::string_view value,
                                 const base::Time& last_patch_timestamp) {
  ClientConfig& c = Client;
  if (name == "ca-certs") {
    c.CACerts = value;
  } else if (name == "no-proxy") {
    c.NoProxy = value;
  } else if (name == "http-proxy") {
    c.HTTPProxy = value;
  } else if (name == "https-proxy") {
    c.HTTPSProxy = value;
  } else if (name == "remote-server") {
    c.RemoteServer = value;
  } else if (name == "contracts-url") {
    c.ContractsURL = value;
  } else if (name == "log-level") {
    auto level = logging::LevelFromStringOrDefault(value, logging::WARNING);
    if (!level.ok()) {
      // A bad level still changes the record: it falls back to WARNING before the error is
      // returned.
      LogLevel = logging::WARNING;
      return logging::ErrInvalidLogLevel;
    }
    LogLevel = level.value();
  } else if (name == "dial-timeout") {
    auto d = base::ParseDuration(value);
    if (!d.ok()) return base::Errorf("invalid %s value %q: %v", name, value, d.err());
    // The key table takes a zero timeout as unset, so zero cannot be stored as a value.
    if (d.value().count() == 0) {
      return base::Errorf("invalid dial-timeout value '0' (dial-timeout must be non-zero): %v",
                          ErrInvalidConfigKeyValue.Message());
    }
    c.DialTimeout = d.value();
  } else if (name == "check-interval") {
    return SetCheckInterval(*this, name, value);
  } else if (name == "tls-patch-download") {
    bool b = false;
    if (!ParseBool(value, &b)) {
      return base::Errorf(
          "invalid %s value %q (expected 'false' or 'true'): strconv.ParseBool: parsing %q: "
          "invalid syntax: %v",
          name, value, value, ErrInvalidConfigKeyValue.Message());
    }
    c.TlsPatchDownload = b;
  } else if (name == "cutoff-date") {
    return internal::SetCutoffDate(*this, value, last_patch_timestamp);
  } else if (name == "patch-delay") {
    return internal::SetPatchDelay(*this, value, last_patch_timestamp);
  } else {
    return base::Errorf("could not set field %q: %w", name, ErrUnknownConfigKey);
  }
  return {};
}

// Returns true only when something was cleared and saved. The settings are cleared before Save, so
// after a failed save they are gone from memory while the result holds false and the error.
base::Result<bool> Config::ClearHostedOnlyFeatures() {
  if ((PatchDelay.count() > 0 || CutoffDate.has_value()) && !IsHosted()) {
    CutoffDate.reset();
    PatchDelay = base::Duration(0);
    if (base::Error err = Save(""); err) {
      return base::Result<bool>(false, base::Errorf("cannot save configuration: %w", err));
    }
    return true;
  }
  return false;
}

}  // namespace vexlor::config

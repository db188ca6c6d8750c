// Wall-clock time and duration text.
//
// Time is a point on the system clock with nanosecond resolution plus, for
// formatting, a fixed zone offset. Now() carries the process's local zone
// (TZ / /etc/localtime); UTC() converts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace vexlor::base {

class Time {
 public:
  Time() = default;  // the zero time (IsZero)
  static Time FromUnixNano(int64_t ns, int offset_seconds = 0);
  static Time FromUnix(int64_t s, int64_t ns = 0) { return FromUnixNano(s * 1000000000 + ns); }

  bool IsZero() const { return !set_; }
  int64_t UnixNano() const { return ns_; }
  int64_t Unix() const;  // floor division
  int offset() const { return offset_; }

  // Same instant in another zone.
  Time UTC() const { return set_ ? FromUnixNano(ns_, 0) : Time(); }
  Time Local() const;  // the process's local zone at that instant
  Time In(int offset_seconds) const { return set_ ? FromUnixNano(ns_, offset_seconds) : Time(); }

  Time Add(Duration d) const { return FromUnixNano(ns_ + d.count(), offset_); }
  Duration Sub(const Time& o) const { return Duration(ns_ - o.ns_); }
  bool Before(const Time& o) const { return ns_ < o.ns_; }
  bool After(const Time& o) const { return ns_ > o.ns_; }
  bool Equal(const Time& o) const { return ns_ == o.ns_ && set_ == o.set_; }

  // "2006-01-02T15:04:05Z07:00" (no fraction).
  std::string RFC3339() const;
  // With up to nine fraction digits, trailing zeros dropped, none when zero.
  std::string RFC3339Nano() const;
  // Go's Time.String(): "2006-01-02 15:04:05.999999999 -0700 MST"-like text,
  // here "2006-01-02 15:04:05.123 +0000 UTC" (zone name "UTC" for offset 0,
  // else the numeric offset repeated).
  std::string String() const;

  // Broken-down fields in this time's zone.
  struct Fields {
    int year, month, day, hour, minute, second, nanosecond, weekday, yday;
  };
  Fields Civil() const;
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int nanosecond, int offset_seconds);

 private:
  int64_t ns_ = 0;
  int offset_ = 0;
  bool set_ = false;
};

Time Now();
// Parses RFC 3339 with an optional fraction ("2024-01-02T03:04:05.5+01:00").
Result<Time> ParseRFC3339(std::string_view s);

// The local zone's offset in seconds east of UTC at the given Unix time.
int LocalOffset(int64_t unix_seconds);

// The proleptic Gregorian calendar (every date's year counted as if the
// calendar had always been in use).
//
// Days from 1970-01-01 to the date (negative before it); `month` 1..12, and
// `day` may run past the month's end (the days simply count on).
int64_t DaysFromCivil(int64_t year, int month, int day);
// The days of `month` (1..12) in `year`: 28 to 31.
int DaysInMonth(int64_t year, int month);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// A monotonic clock for measuring elapsed time.
inline Clock::time_point MonoNow() { return Clock::now(); }

}  // namespace vexlor::base

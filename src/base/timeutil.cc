/*
 * Converts between nanoseconds since 1970, calendar fields and text. Formatting shifts the instant
 * by its zone offset, splits it into days and seconds of the day, and turns the day count into a
 * date; building from fields runs the same steps backwards. The splits round down, so instants
 * before 1970 still get fields in their normal ranges. Building does no range checks of its own,
 * so the RFC 3339 parser checks each field before it hands them over. Duration text takes a
 * separate path that sums unit by unit in unsigned nanoseconds.
 */
#include "base/timeutil.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace vexlor::base {

namespace {

constexpr int64_t kNs = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01, for the zero time.
constexpr int64_t kZeroUnix = -62135596800;

// C++ division truncates toward zero, which would put the last nanosecond before 1970 in second 0.
// With a = -1 and b = kNs, q starts at 0 and the remainder is -1, so q drops to -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Howard Hinnant's civil-from-days and days-from-civil.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day last, and each
  // 400-year era has exactly 146097 days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0 to February = 11. For 1970-01-01, era is 4, yoe 369 and doy 306,
  // so mp is 10: January, day 1, and the year steps from 1969 to 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}


// The sign is taken from `off` itself, not from the hours, so -1800 gives "-00:30" although its
// hour part is 0. Seconds within the offset are not printed.
std::string Offset(int off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char buf[16];
  int a = off < 0 ? -off : off;
  snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", off < 0 ? '-' : '+', a / 3600,
           (a / 60) % 60);
  return buf;
}

}  // namespace

Time Time::FromUnixNano(int64_t ns, int offset_seconds) {
  Time t;
  t.ns_ = ns;
  t.offset_ = offset_seconds;
  // Keeps the instant 1970-01-01T00:00:00Z, where ns_ is 0, distinct from the zero time.
  t.set_ = true;
  return t;
}

int64_t Time::Unix() const {
  if (!set_) return kZeroUnix;
  return FloorDiv(ns_, kNs);
}

Time Time::Local() const {
  if (!set_) return *this;
  // The offset is looked up at this instant, not at the present one, so a summer date gets summer
  // time even when asked in winter.
  return In(LocalOffset(Unix()));
}

Time::Fields Time::Civil() const {
  Fields f{};
  // The zero time is 0001-01-01, a Monday and day 1 of its year. It lies outside the range of
  // 64-bit nanoseconds, so it cannot be computed from ns_.
  if (!set_) return Fields{1, 1, 1, 0, 0, 0, 0, 1, 1};
  int64_t secs = FloorDiv(ns_, kNs) + offset_;
  // The offset is whole seconds, so the fraction comes from the unshifted count. For ns_ = -1 the
  // floor is -1 and nanos is 999999999, never negative.
  int64_t nanos = ns_ - FloorDiv(ns_, kNs) * kNs;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>((sod / 60) % 60);
  f.second = static_cast<int>(sod % 60);
  f.nanosecond = static_cast<int>(nanos);
  // days % 7 lies in -6..6; adding 11, which is 4 plus a full week, keeps the sum positive. Day -1
  // gives 10 % 7 = 3, a Wednesday.
  f.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  f.yday = static_cast<int>(days - DaysFromCivil(f.year, 1, 1) + 1);
  return f;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second,
                     int nanosecond, int offset_seconds) {
  int64_t days = DaysFromCivil(year, month, day);
  // The fields are wall-clock time in the given zone, so the offset is subtracted to reach UTC:
  // 12:38 at +05:30 is 07:08 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // The product must fit in 64 bits, which holds for the years 1678 to 2261; ParseRFC3339 refuses
  // other years before it calls this.
  return FromUnixNano(secs * kNs + nanosecond, offset_seconds);
}

std::string Time::RFC3339() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  Fields f = Civil();
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second);
  return std::string(buf) + Offset(offset_, true, true);
}

std::string Time::RFC3339Nano() const {
  if (!set_) return "0001-01-01T00:00:00Z";
  Fields f = Civil();
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second);
  std::string out = buf;
  // 120000000 prints as ".120000000" and is cut to ".12". The fraction is nonzero here, so the
  // trimming stops at a digit before it can reach the period.
  if (f.nanosecond) {
    char fr[16];
    snprintf(fr, sizeof fr, ".%09d", f.nanosecond);
    std::string s = fr;
    while (s.back() == '0') s.pop_back();
    out += s;
  }
  return out + Offset(offset_, true, true);
}

std::string Time::String() const {
  Fields f = Civil();
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour,
           f.minute, f.second);
  std::string out = buf;
  if (f.nanosecond) {
    char fr[16];
    snprintf(fr, sizeof fr, ".%09d", f.nanosecond);
    std::string s = fr;
    while (s.back() == '0') s.pop_back();
    out += s;
  }
  out += " " + Offset(offset_, false, false) + " ";
  // With offset 19800 the text ends in "+0530 +0530", since only the offset is stored and no zone
  // name.
  out += offset_ == 0 ? "UTC" : Offset(offset_, false, false);
  return out;
}

Time Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
  return Time::FromUnixNano(ns, LocalOffset(ts.tv_sec));
}

int LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // A time the C library cannot convert is treated as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

namespace {

// Used only in error messages; the parser follows its own table of steps.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or one when `fixed` is false and the second is no digit.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  // A refusal leaves both the text and `out` untouched. Positions past the end count as no digit,
  // so short input needs no separate check.
  if (!IsDigitAt(*s, 0)) return false;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

}  // namespace

// Walks the RFC 3339 layout element by element the way Go's time.Parse does,
// so that a refused text gets the same message: the element that failed and
// the rest of the value at that point, or the range that was exceeded.
Result<Time> ParseRFC3339(std::string_view s) {
  std::string_view value = s;
  auto cannot = [&](std::string_view layout_elem, std::string_view value_elem) {
    return Error::New(Format("parsing time %q as %q: cannot parse %q as %q", s, kRFC3339Layout,
                             value_elem, layout_elem));
  };
  auto message = [&](std::string_view msg) {
    return Error::New(Format("parsing time %q%s", s, msg));
  };
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };
  auto out_of_range = [&](const char* what) { return message(Format(": %s out of range", what)); };

  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, nanos = 0, off = 0;
  // `hold` marks where the current element began, so that a message can quote the text from there
  // even after `value` has moved on.
  std::string_view hold = value;
  // Year: four digits.
  if (value.size() < 4) return cannot("2006", hold);
  for (size_t k = 0; k < 4; k++) {
    if (!IsDigitAt(value, k)) return cannot("2006", hold);
    y = y * 10 + (value[k] - '0');
  }
  value.remove_prefix(4);
  struct Step {
    char sep;
    const char* elem;
    bool fixed;
    int* out;
    const char* range;  // nullptr: checked once the whole text is read
    int lo, hi;
  };
  // The day has no range here because its limit depends on year and month. The other ranges are
  // checked as soon as the number is read, so a bad month is reported before any later mistake.
  const Step steps[] = {{'-', "01", true, &mo, "month", 1, 12},
                        {'-', "02", true, &d, nullptr, 0, 0},
                        {'T', "15", false, &h, "hour", 0, 23},
                        {':', "04", true, &mi, "minute", 0, 59},
                        {':', "05", true, &se, "second", 0, 59}};
  for (const Step& st : steps) {
    if (!skip(st.sep)) return cannot(std::string_view(&st.sep, 1), value);
    hold = value;
    if (!GetNum(&value, st.fixed, st.out)) return cannot(st.elem, hold);
    if (st.range && (*st.out < st.lo || *st.out > st.hi)) return out_of_range(st.range);
  }
  // A fraction of a second after the seconds, with a period or a comma;
  // digits past the ninth are dropped.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 2;
    while (IsDigitAt(value, n)) n++;
    // n and used count the separator too, so 10 means nine digits. For ",5" the first loop gives 5
    // and the second multiplies by ten eight times: 500000000.
    const size_t used = n > 10 ? 10 : n;
    for (size_t k = 1; k < used; k++) nanos = nanos * 10 + (value[k] - '0');
    for (size_t k = used; k < 10; k++) nanos *= 10;
    value.remove_prefix(n);
  }
  hold = value;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || value[3] != ':') return cannot("Z07:00", hold);
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    int oh = 0, om = 0;
    const bool digits = GetNum(&hh, true, &oh) && GetNum(&mm, true, &om);
    // The ranges are checked before the digits and the sign, so this order decides which message a
    // doubly wrong zone gets. Hour 24 and minute 60 are accepted.
    if (oh > 24) return out_of_range("time zone offset hour");
    if (om > 60) return out_of_range("time zone offset minute");
    if (!digits || (sign != '+' && sign != '-')) return cannot("Z07:00", hold);
    off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!value.empty()) return message(": extra text: " + Quote(value));
  // `mo` is already known to be 1..12, which DaysInMonth needs for its table index.
  if (d < 1 || d > DaysInMonth(y, mo)) return message(": day out of range");
  // Nanoseconds since 1970 in 64 bits cover 1678 to 2261.
  if (y < 1678 || y > 2261) return message(": year out of range");
  return Time::FromCivil(y, mo, d, h, mi, se, nanos, off);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit; a sign before it is allowed.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying: a value within this bound, times ten plus a digit, still fits
      // in 64 unsigned bits, so the test after it sees the true number.
      if (v > (1ULL << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (1ULL << 63)) overflow = true;
      i++;
      pre = true;
    }
    if (overflow) return invalid();
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits that no longer fit are read but ignored. They only add precision, so a
        // long fraction is not an error.
        if (f <= (kMax - 9) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        post = true;
      }
    }
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    // A unit runs up to the next digit or period, which is how "1h30m" splits into two parts
    // without a separator.
    if (u == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = kNs;
    else if (unit == "m") mult = 60 * kNs;
    else if (unit == "h") mult = 3600 * kNs;
    else
      return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // Dividing the limit avoids overflow in the product. For "9999999999h" the limit is 2562047
    // hours, so the text is refused.
    if (v > (1ULL << 63) / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 1800 seconds to the 3600 from v. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > (1ULL << 63)) return invalid();
    }
    total += v;
    if (total > (1ULL << 63)) return invalid();
  }
  // The negative range reaches one further than the positive. A total of 2^63 cannot be negated as
  // int64_t, so one is taken off before the cast and again after the negation.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax) return invalid();
  return Duration(static_cast<int64_t>(total));
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the day of a year that starts in March: (153 * n + 2) / 5 is the number of days before
  // month n, 0, 31, 61, 92 and so on. It undoes the month step in CivilFromDays.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 has none.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace vexlor::base

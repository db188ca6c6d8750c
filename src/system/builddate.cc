// The running kernel's build date.

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "kernel/textutil.h"
#include "logging/logging.h"
#include "system/system.h"

namespace vexlor::system {

namespace {

const RE2& RegexWeekday() {
  static const auto* re =
      kernel::MustCompile(R"re((Mon|Tue|Wed|Thu|Fri|Sat|Sun)[a-zA-Z0-9:\s]*)re").release();
  return *re;
}

const bool kPatternsCompiled = (RegexWeekday(), true);

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the layout-driven fields one after another, as a date parser with
// the layout "Mon Jan _2 15:04:05 MST 2006" does.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }

  // A blank of the layout matches one or more blanks of the text.
  bool Blank() {
    if (i_ < s_.size() && s_[i_] != ' ') return false;
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    return true;
  }
  bool Literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Index of the three-letter name (letter case ignored), or -1.
  template <size_t N>
  int Name(const std::array<const char*, N>& names) {
    if (i_ + 3 > s_.size()) return -1;
    for (size_t k = 0; k < N; ++k) {
      bool same = true;
      for (size_t j = 0; j < 3; ++j) same = same && Lower(s_[i_ + j]) == Lower(names[k][j]);
      if (same) {
        i_ += 3;
        return static_cast<int>(k);
      }
    }
    return -1;
  }
  // One or two digits (exactly two when `fixed`), or -1.
  int Number(bool fixed) {
    if (!IsDigit(s_, i_)) return -1;
    if (!IsDigit(s_, i_ + 1)) {
      if (fixed) return -1;
      return s_[i_++] - '0';
    }
    const int v = (s_[i_] - '0') * 10 + (s_[i_ + 1] - '0');
    i_ += 2;
    return v;
  }
  int Year() {
    for (size_t k = 0; k < 4; ++k) {
      if (!IsDigit(s_, i_ + k)) return -1;
    }
    const int v = (s_[i_] - '0') * 1000 + (s_[i_ + 1] - '0') * 100 + (s_[i_ + 2] - '0') * 10 +
                  (s_[i_ + 3] - '0');
    i_ += 4;
    return v;
  }
  // A zone abbreviation: "UTC", three upper-case letters, four ending in T
  // (or WITA), five ending in T, ChST/MeST, GMT with an optional signed hour,
  // or a signed hour offset. Empty when none.
  std::string_view Zone() {
    const std::string_view v = s_.substr(i_);
    size_t n = 0;
    if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) {
      n = 4;
    } else if (v.substr(0, 3) == "GMT") {
      n = 3 + SignedHour(v.substr(3));
    } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      n = SignedHour(v);
    } else {
      size_t upper = 0;
      while (upper < 6 && upper < v.size() && IsUpper(v[upper])) ++upper;
      if (upper == 3) n = 3;
      if (upper == 4 && (v[3] == 'T' || v.substr(0, 4) == "WITA")) n = 4;
      if (upper == 5 && v[4] == 'T') n = 5;
    }
    i_ += n;
    return v.substr(0, n);
  }
  bool Prefix(std::string_view p) {
    if (s_.substr(i_, p.size()) != p) return false;
    i_ += p.size();
    return true;
  }

 private:
  // Length of "+h" / "-hh" (hours 0..23) at the start of v, or 0.
  static size_t SignedHour(std::string_view v) {
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
    size_t k = 1;
    int64_t x = 0;
    while (k < v.size() && v[k] >= '0' && v[k] <= '9' && x <= 23) x = x * 10 + (v[k++] - '0');
    if (k == 1 || x > 23) return 0;
    return k;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool LocalZoneAt(int64_t unix_seconds, std::string* name, int* offset) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return false;
  *name = tm.tm_zone;
  *offset = static_cast<int>(tm.tm_gmtoff);
  return true;
}

// The offset of the local zone's abbreviation `name` for a wall-clock time
// `wall` (seconds as if in UTC). Prefers an offset that was in effect at
// that moment; otherwise any offset the local zone used under that name in
// the year around `wall` or around now.
bool LocalOffsetOf(std::string_view name, int64_t wall, int* offset) {
  constexpr int64_t kMonth = 2629746;  // an average month in seconds
  std::vector<int> candidates;
  std::string zone;
  int off;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  for (const int64_t base : {wall, now}) {
    for (int k = -12; k <= 12; ++k) {
      if (LocalZoneAt(base + k * kMonth, &zone, &off) && zone == name) candidates.push_back(off);
    }
  }
  for (int c : candidates) {
    if (LocalZoneAt(wall - c, &zone, &off) && zone == name) {
      *offset = off;
      return true;
    }
  }
  if (candidates.empty()) return false;
  *offset = candidates.front();
  return true;
}


}  // namespace

bool ParseUnixDate(std::string_view text, base::Time* out) {
  Cursor c(text);
  if (c.Name(kDays) < 0 || !c.Blank()) return false;
  const int month = c.Name(kMonths) + 1;
  if (month == 0 || !c.Blank()) return false;
  const int day = c.Number(false);
  if (day < 0 || !c.Blank()) return false;
  const int hour = c.Number(false);
  if (hour < 0 || !c.Literal(':')) return false;
  const int minute = c.Number(true);
  if (minute < 0 || !c.Literal(':')) return false;
  const int second = c.Number(true);
  if (second < 0 || !c.Blank()) return false;
  bool utc = c.Prefix("UTC");
  std::string_view zone;
  if (!utc) {
    zone = c.Zone();
    if (zone.empty()) return false;
  }
  if (!c.Blank()) return false;
  const int year = c.Year();
  if (year < 0 || !c.AtEnd()) return false;
  if (hour > 23 || minute > 59 || second > 59 || day < 1 || day > base::DaysInMonth(year, month)) {
    return false;
  }

  const int64_t wall =
      base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  int offset = 0;
  if (!utc && LocalOffsetOf(zone, wall, &offset)) {
    *out = base::Time::FromUnix(wall - offset).Local();
    return true;
  }
  // UTC, or a zone the local zone does not know: taken as offset zero.
  *out = base::Time::FromUnix(wall).UTC();
  return true;
}

base::Result<base::Time> HostSystem::KernelBuildDate(const base::Context& ctx,
                                                     const kernel::UnameFunc& unamecall,
                                                     const ChangelogPathFunc& changelogPath) {
  (void)kPatternsCompiled;
  struct utsname u;
  std::memset(&u, 0, sizeof u);
  base::Error err = unamecall ? unamecall(&u) : kernel::RealUname(&u);
  if (err) return err;

  const std::string version = base::FieldText(u.version, sizeof u.version);
  std::vector<std::string_view> groups;
  base::Time built;
  if (kernel::FindSubmatch(RegexWeekday(), version, &groups) && ParseUnixDate(groups[0], &built)) {
    return built;
  }

  const std::string release = base::FieldText(u.release, sizeof u.release);
  const std::string path = changelogPath ? changelogPath(release) : DebianChangelogPath(release);
  logging::Debug(ctx, "Attempting to find kernel build date using path %s", path);
  base::Result<struct stat> st = base::Stat(path);
  if (!st.ok()) {
    return base::Errorf("failed to find kernel build date: %w, path: %s", st.err(), path);
  }
  const int64_t ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  return base::Time::FromUnixNano(ns).Local();
}

}  // namespace vexlor::system

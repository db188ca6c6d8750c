// Retry-After: reading the header's two forms and finding it in errors.
#include <locale.h>
#include <time.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "apiclient/errors.h"

namespace vexlor::apiclient {

static_assert(sizeof(time_t) == 8, "HTTP dates beyond 2038 need a 64-bit time_t");

namespace {

// The longest delay a duration of whole seconds can hold.
constexpr int64_t kMaxDelaySeconds =
    std::numeric_limits<base::Duration::rep>::max() / std::chrono::nanoseconds::period::den;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Day and month names are English whatever the process's locale is.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// True when `fmt` reads all of `s` into `tm`.
bool ParseWhole(const std::string& s, const char* fmt, struct tm* tm) {
  *tm = {};
  const char* end = strptime_l(s.c_str(), fmt, tm, CLocale());
  return end != nullptr && *end == '\0';
}

// The Unix time of an HTTP-date in one of its three forms, or nullopt.
std::optional<int64_t> ParseHTTPDate(const std::string& s, base::Time now) {
  struct tm tm;
  if (!ParseWhole(s, "%a, %d %b %Y %H:%M:%S GMT", &tm) &&
      !ParseWhole(s, "%a %b %d %H:%M:%S %Y", &tm)) {
    if (!ParseWhole(s, "%A, %d-%b-%y %H:%M:%S GMT", &tm)) return std::nullopt;
    // RFC 9110: a two-digit year that seems more than 50 years ahead
    // stands for the latest past year with those digits.
    const int thisYear = now.UTC().Civil().year;
    int year = thisYear - thisYear % 100 + (tm.tm_year + 1900) % 100;
    if (year > thisYear + 50) year -= 100;
    tm.tm_year = year - 1900;
  }
  // With a 64-bit time_t every year strptime reads fits: no failure to
  // tell from the last second of 1969.
  return static_cast<int64_t>(timegm(&tm));
}

// Appends the Retry-After of every 429 and 503 answer in err, depth first.
void CollectHints(const base::Error& err, base::Time now, std::vector<RetryAfterHint>* out) {
  if (!err) return;
  auto add = [&](int status, const std::string& value) {
    if (!IsRetryAfterStatus(status) || value.empty()) return;
    out->push_back(RetryAfterHint{status, value, ParseRetryAfter(value, now)});
  };
  if (const RequestError* re = err.Payload<RequestError>()) add(re->StatusCode, re->RetryAfter);
  if (const APIError* api = err.Payload<APIError>()) add(api->StatusCode, api->RetryAfter);
  for (const base::Error& w : err.Wrapped()) CollectHints(w, now, out);
}

void CollectAnswers(const base::Error& err, std::vector<base::Error>* out) {
  if (!err) return;
  if (const RequestError* re = err.Payload<RequestError>()) out->push_back(MakeRequestError(*re));
  if (const APIError* api = err.Payload<APIError>()) out->push_back(MakeAPIError(*api));
  for (const base::Error& w : err.Wrapped()) CollectAnswers(w, out);
}

}  // namespace

bool IsRetryAfterStatus(int code) { return code == 429 || code == 503; }

std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::Time now) {
  std::string_view v = TrimBlanks(value);
  if (AllDigits(v)) {
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range || n > static_cast<uint64_t>(kMaxDelaySeconds)) {
      n = kMaxDelaySeconds;
    }
    return std::chrono::seconds(static_cast<int64_t>(n));
  }
  std::optional<int64_t> date = ParseHTTPDate(std::string(v), now);
  if (!date) return std::nullopt;
  // Whole seconds, rounded up: `now` has a fraction, the date none.
  const int64_t nowSeconds = now.Unix();
  if (*date <= nowSeconds) return base::Duration(0);
  const int64_t ahead = *date - nowSeconds;
  return std::chrono::seconds(ahead > kMaxDelaySeconds ? kMaxDelaySeconds : ahead);
}

std::optional<RetryAfterHint> FindRetryAfter(const base::Error& err, base::Time now) {
  std::vector<RetryAfterHint> hints;
  CollectHints(err, now, &hints);
  if (hints.empty()) return std::nullopt;
  const RetryAfterHint* best = nullptr;
  for (const RetryAfterHint& h : hints) {
    if (h.Delay && (best == nullptr || *h.Delay > *best->Delay)) best = &h;
  }
  return best != nullptr ? *best : hints.front();
}

base::Error SameMessageKeepingAnswers(const base::Error& err) {
  if (!err) return base::Error();
  std::vector<base::Error> answers;
  CollectAnswers(err, &answers);
  if (answers.empty()) return base::Error::New(err.Message());
  return base::Error::Wrapping(err.Message(), std::move(answers));
}

}  // namespace vexlor::apiclient

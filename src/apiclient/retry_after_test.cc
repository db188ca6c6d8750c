// Reading Retry-After values and finding them in errors.
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "base/format.h"

namespace vexlor::apiclient {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Error;

// 2025-06-01T12:00:00.25Z: the quarter second shows how dates round.
const base::Time kNow = base::Time::FromUnix(1748779200, 250000000);

// nullopt means an unreadable value, while 0s means a readable one that asks for no wait. Dates
// show the rounding: 12:02:00 lies 119.75 s after kNow and gives 120 s, and 12:00:00 is already a
// quarter second past and gives 0. The value of twenty nines overflows 64 bits and is clamped to
// the largest whole number of seconds that fits into int64 nanoseconds.
TEST(ParseRetryAfter, BothFormsPastFutureAndGarbage) {
  struct Case {
    std::string value;
    std::optional<Duration> want;
  } cases[] = {
      // delay-seconds
      {"120", 120s},
      {"0", 0s},
      {"007", 7s},
      {" \t120 ", 120s},
      {"86400000", 86400000s},
      // more seconds than a duration holds: the longest one
      {"99999999999999999999", 9223372036s},
      // IMF-fixdate: rounded up to whole seconds, a past date is no delay
      {"Sun, 01 Jun 2025 12:02:00 GMT", 120s},
      {"Sun, 01 Jun 2025 12:00:01 GMT", 1s},
      {"Sun, 01 Jun 2025 12:00:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Wed, 01 Jan 2200 00:00:00 GMT", 5509339200s},
      // more than the 292 years a duration holds: the longest one
      {"Fri, 31 Dec 9999 23:59:59 GMT", 9223372036s},
      // the obsolete forms a recipient must accept
      {"Sunday, 01-Jun-25 12:02:00 GMT", 120s},
      {"Sun Jun  1 12:02:00 2025", 120s},
      {"Sun Nov  6 08:49:37 1994", 0s},
      // RFC 850's two-digit year: 2030 lies ahead, 2080 too far (1980)
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 144676800s},
      {"Tuesday, 01-Jan-80 00:00:00 GMT", 0s},
      // garbage
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"+120", std::nullopt},
      {"1.5", std::nullopt},
      {"120s", std::nullopt},
      {"12 0", std::nullopt},
      {"2025-06-01T12:02:00Z", std::nullopt},
      {"Sun, 01 Jun 2025 12:02:00 CET", std::nullopt},
      {"Sun, 01 Jun 2025 12:02:00 GMT, again", std::nullopt},
      {"Sun, 01 Jun 2025 25:02:00 GMT", std::nullopt},
      {"Sun, 32 Jun 2025 12:02:00 GMT", std::nullopt},
      {"Sun, 01 Juni 2025 12:02:00 GMT", std::nullopt},
      {"Sunday, 01-Jun-2025 12:02:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    // %q quotes the value, so that blanks and the empty string are visible in a failure message.
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << base::Format("%q", c.value);
  }
}

// A failed answer without a JSON error record, carrying only the fields that the search for hints
// reads.
Error Answer(int status, const std::string& retryAfter) {
  RequestError re;
  re.StatusCode = status;
  re.RetryAfter = retryAfter;
  return MakeRequestError(re);
}

// The same for an answer with a JSON error record, which keeps status and header in a different
// payload type.
Error JSONAnswer(int status, const std::string& retryAfter) {
  APIError api;
  api.Message = "overloaded";
  api.StatusCode = status;
  api.RetryAfter = retryAfter;
  return MakeAPIError(api);
}

// An empty value in the table means that no hint is found. "soon" alone still gives a hint, with
// its text but no delay, because the first hint is returned when none can be parsed. Among parsed
// ones the longest wins: 60 and 300 give 300.
TEST(FindRetryAfter, ReadsTheAnswersInsideAnError) {
  const Error ErrNamed = Error::Named("named");
  struct Case {
    std::string name;
    Error err;
    std::optional<Duration> delay;
    std::string value;  // "" when nothing is found
  } cases[] = {
      {"wrapped 503", base::Errorf("vexlor check failed: %w", Answer(503, "120")), 120s, "120"},
      {"429 with a JSON error body", JSONAnswer(429, "Sun, 01 Jun 2025 12:05:00 GMT"), 300s,
       "Sun, 01 Jun 2025 12:05:00 GMT"},
      {"503 without the header", Answer(503, ""), std::nullopt, ""},
      {"another status", Answer(500, "120"), std::nullopt, ""},
      {"a redirect's is no retry", Answer(301, "120"), std::nullopt, ""},
      {"no answer at all", base::Errorf("x: %w", ErrNamed), std::nullopt, ""},
      {"joined: the longest", base::Join({Answer(503, "60"), ErrNamed, JSONAnswer(429, "300")}),
       300s, "300"},
      {"joined: garbage loses", base::Join({Answer(503, "soon"), Answer(503, "60")}), 60s, "60"},
      {"only garbage", base::Errorf("x: %w", Answer(503, "soon")), std::nullopt, "soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hint = FindRetryAfter(c.err, kNow);
    if (c.value.empty()) {
      EXPECT_FALSE(hint.has_value());
      // There is no hint to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(hint.has_value());
    EXPECT_EQ(hint->Value, c.value);
    // Both sides are optionals, so an unparsed value must compare as nullopt and not as a delay of
    // zero.
    EXPECT_EQ(hint->Delay, c.delay);
  }
}

// The copy must keep the text and the HTTP answers but no longer match ErrNamed, so that code
// testing for that error doesn't react to it.
TEST(SameMessageKeepingAnswers, DropsIdentityKeepsTheAnswer) {
  const Error ErrNamed = Error::Named("named");
  Error err = base::Errorf("payload download failed: %w",
                           base::Join({ErrNamed, Answer(503, "120"), JSONAnswer(429, "60")}));
  Error kept = SameMessageKeepingAnswers(err);
  EXPECT_EQ(kept.Message(), err.Message());
  EXPECT_FALSE(base::Is(kept, ErrNamed));
  // Both payload types must still be reachable, each with its own fields.
  ASSERT_NE(base::As<RequestError>(kept), nullptr);
  EXPECT_EQ(base::As<RequestError>(kept)->StatusCode, 503);
  ASSERT_NE(base::As<APIError>(kept), nullptr);
  EXPECT_EQ(base::As<APIError>(kept)->Message, "overloaded");
  // The hints survive as well: of 120 and 60 seconds the longer one is found.
  EXPECT_EQ(FindRetryAfter(kept, kNow)->Delay, 120s);

  Error plain = SameMessageKeepingAnswers(base::Errorf("x: %w", ErrNamed));
  EXPECT_EQ(plain.Message(), "x: named");
  EXPECT_FALSE(base::Is(plain, ErrNamed));
  // Without an answer inside, the result is a bare message that wraps nothing.
  EXPECT_TRUE(plain.Wrapped().empty());
  // No error in gives no error out.
  EXPECT_TRUE(SameMessageKeepingAnswers(Error()).ok());
}

}  // namespace
}  // namespace vexlor::apiclient

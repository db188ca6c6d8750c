/*
 * Pins down the exact text that times are printed as, the texts the two parsers accept, and the
 * full wording of their refusals. Times are built from fields or Unix seconds with explicit
 * offsets, so the results do not depend on the zone of the machine. Most checks are tables of
 * input and expected result, and each failure names the input that caused it.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexlor::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, RFC3339Forms) {
  Time t = Time::FromCivil(2024, 3, 5, 7, 8, 9, 120000000, 0);
  EXPECT_EQ(t.RFC3339(), "2024-03-05T07:08:09Z");
  EXPECT_EQ(t.RFC3339Nano(), "2024-03-05T07:08:09.12Z");
  // 19800 seconds east turns 07:08 into 12:38; the instant and its fraction stay the same.
  EXPECT_EQ(t.In(5 * 3600 + 1800).RFC3339Nano(), "2024-03-05T12:38:09.12+05:30");
  EXPECT_EQ(t.In(-3600).RFC3339(), "2024-03-05T06:08:09-01:00");
  EXPECT_EQ(Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, 0).RFC3339Nano(), "2024-03-05T07:08:09Z");
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // A count of 0 is a real instant, and must not print as the zero time of the lines above.
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  // One second before 1970 must borrow from the previous day, which checks the rounding down of
  // negative counts.
  EXPECT_EQ(Time::FromUnix(-1).RFC3339(), "1969-12-31T23:59:59Z");
}

// The inputs are already in the form RFC3339Nano writes, with "Z" for offset 0 and no trailing
// zeros in the fraction; other accepted spellings would not come back unchanged.
TEST(TimeTest, ParseRoundTrip) {
  const char* cases[] = {"2024-02-29T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05T12:38:09.12+05:30",
                         "1999-12-31T23:59:59.999999999-08:00"};
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    ASSERT_TRUE(t.ok()) << c << ": " << t.err().Message();
    EXPECT_EQ(t->RFC3339Nano(), c);
  }
  // The same instant written in two zones: 12:38 less 5:30 is 07:08.
  EXPECT_EQ(ParseRFC3339("2024-03-05T12:38:09+05:30")->Unix(),
            ParseRFC3339("2024-03-05T07:08:09Z")->Unix());
  // Refusals carry Go's texts: the element that failed with the rest of the
  // value, or the range that was exceeded.
  const std::string kAs = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  // Each input breaks one rule. Where the element itself is malformed, the message quotes the rest
  // of the text from that element on, so these rows also fix how far the parser had read.
  const std::pair<const char*, std::string> bad[] = {
      {"", "parsing time \"\"" + kAs + "\"\" as \"2006\""},
      {"garbage", "parsing time \"garbage\"" + kAs + "\"garbage\" as \"2006\""},
      {"2024-03-05", "parsing time \"2024-03-05\"" + kAs + "\"\" as \"T\""},
      {"2024-03-05T07:08:09", "parsing time \"2024-03-05T07:08:09\"" + kAs + "\"\" as \"Z07:00\""},
      {"2024-3-05T07:08:09Z", "parsing time \"2024-3-05T07:08:09Z\"" + kAs + "\"3-05T07:08:09Z\" as \"01\""},
      {"2024-03-05T07:08:09+0100", "parsing time \"2024-03-05T07:08:09+0100\"" + kAs + "\"+0100\" as \"Z07:00\""},
      {"2024-13-05T07:08:09Z", "parsing time \"2024-13-05T07:08:09Z\": month out of range"},
      {"2024-03-05T07:08:09Zjunk", "parsing time \"2024-03-05T07:08:09Zjunk\": extra text: \"junk\""},
      {"2024-03-05T07:08:09Z\n", "parsing time \"2024-03-05T07:08:09Z\\n\": extra text: \"\\n\""},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-01-01T00:00:60Z", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00+25:00", "parsing time \"2024-01-01T00:00:00+25:00\": time zone offset hour out of range"},
      {"2999-01-01T00:00:00Z", "parsing time \"2999-01-01T00:00:00Z\": year out of range"},
  };
  for (const auto& [in, want] : bad) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.err().Message(), want);
  }
  // What Go's parser also takes: a one-digit hour, a comma before the
  // fraction, more than nine fraction digits (cut).
  EXPECT_EQ(ParseRFC3339("2024-03-05T7:08:09Z")->RFC3339(), "2024-03-05T07:08:09Z");
  EXPECT_EQ(ParseRFC3339("2024-03-05T07:08:09,5Z")->RFC3339Nano(), "2024-03-05T07:08:09.5Z");
  // The tenth digit is cut, not rounded, and must still be consumed so that "Z" follows.
  EXPECT_EQ(ParseRFC3339("2024-03-05T07:08:09.1234567891Z")->RFC3339Nano(),
            "2024-03-05T07:08:09.123456789Z");
}

TEST(TimeTest, CivilFields) {
  Time t = Time::FromCivil(2026, 12, 15, 20, 0, 0, 0, 0);
  auto f = t.Civil();
  EXPECT_EQ(f.weekday, 2);  // Tuesday
  // The eleven months before December have 334 days in a common year, plus 15.
  EXPECT_EQ(f.yday, 349);
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Covers a bare zero, several units in one text, fractions with and without a leading digit, a
  // sign, and parts that are zero.
  const Case ok[] = {{"0", 0s},       {"30s", 30s},      {"1h30m", 90min}, {"1.5h", 90min},
                     {"300ms", 300ms}, {"-1m", -1min},    {"2us", 2us},     {"1\xC2\xB5s", 1us},
                     {".5s", 500ms},   {"1h0m0s", 1h}};
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.err().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  EXPECT_EQ(ParseDuration("").err().Message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").err().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("10x").err().Message(),
            "time: unknown unit \"x\" in duration \"10x\"");
  EXPECT_EQ(ParseDuration("s").err().Message(), "time: invalid duration \"s\"");
  // The digits alone fit in 64 bits; the overflow appears only when hours become nanoseconds.
  EXPECT_FALSE(ParseDuration("9999999999h").ok());
}

}  // namespace
}  // namespace vexlor::base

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
  EXPECT_EQ(t.In(5 * 3600 + 1800).RFC3339Nano(), "2024-03-05T12:38:09.12+05:30");
  EXPECT_EQ(t.In(-3600).RFC3339(), "2024-03-05T06:08:09-01:00");
  EXPECT_EQ(Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, 0).RFC3339Nano(), "2024-03-05T07:08:09Z");
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(-1).RFC3339(), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, ParseRoundTrip) {
  const char* cases[] = {"2024-02-29T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05T12:38:09.12+05:30",
                         "1999-12-31T23:59:59.999999999-08:00"};
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    ASSERT_TRUE(t.ok()) << c << ": " << t.err().Message();
    EXPECT_EQ(t->RFC3339Nano(), c);
  }
  EXPECT_EQ(ParseRFC3339("2024-03-05T12:38:09+05:30")->Unix(),
            ParseRFC3339("2024-03-05T07:08:09Z")->Unix());
  for (const char* bad : {"", "2024-03-05", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                          "2024-03-05T07:08:09Zjunk", "2023-02-29T00:00:00Z",
                          "2024-04-31T00:00:00Z", "2024-01-01T00:00:60Z",
                          "2999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeTest, CivilFields) {
  Time t = Time::FromCivil(2026, 12, 15, 20, 0, 0, 0, 0);
  auto f = t.Civil();
  EXPECT_EQ(f.weekday, 2);  // Tuesday
  EXPECT_EQ(f.yday, 349);
}

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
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
  EXPECT_FALSE(ParseDuration("9999999999h").ok());
}

}  // namespace
}  // namespace vexlor::base

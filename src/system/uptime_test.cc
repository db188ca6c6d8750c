/*
 * Checks with tables of cases how an Uptime prints, encodes and decodes. One test renders seconds
 * in both text forms and reads the JSON back; the other two feed good and bad text to the
 * decoders. Rows reach both ends of int64_t, where handling the sign could overflow.
 */
#include "system/uptime.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/format.h"

namespace vexlor::system {
namespace {

TEST(Uptime, Renderings) {
  struct Case {
    int64_t seconds;
    std::string yaml;
    std::string json;
  };
  // 176587 is 49 * 3600 + 3 * 60 + 7, so hours run past a day. The two limits differ by one in
  // magnitude, hence 7s against 8s.
  const std::vector<Case> cases = {
      {0, "0s", "\"0\""},
      {45, "45s", "\"45\""},
      {125, "2m5s", "\"125\""},
      {3600, "1h0m0s", "\"3600\""},
      {3725, "1h2m5s", "\"3725\""},
      {176587, "49h3m7s", "\"176587\""},
      {-90, "-1m30s", "\"-90\""},
      {std::numeric_limits<int64_t>::max(), "2562047788015215h30m7s", "\"9223372036854775807\""},
      {std::numeric_limits<int64_t>::min(), "-2562047788015215h30m8s", "\"-9223372036854775808\""},
  };
  for (const Case& c : cases) {
    const Uptime u(c.seconds);
    EXPECT_EQ(u.String(), c.yaml);
    EXPECT_EQ(base::Format("%v", u), c.yaml);
    EXPECT_EQ(u.ToJSON().dump(), c.json);
    base::Json j = u;  // through to_json
    EXPECT_EQ(j.dump(), c.json);
    base::Result<Uptime> back = UptimeFromJSON(u.ToJSON());
    EXPECT_EQ(back.value(), u) << back.err().Message();
  }
}

TEST(Uptime, DecodeJSON) {
  struct Case {
    std::string json;
    int64_t want;
    std::string want_err;
  };
  // The last row is one above the int64_t maximum: its digits fit while accumulated as a negative,
  // and only the final sign change refuses it.
  const std::vector<Case> cases = {
      {"\"3725\"", 3725, ""},
      {"\"+5\"", 5, ""},
      {"\"-5\"", -5, ""},
      {"3725", 0, "uptime must be a JSON string, got 3725"},
      {"null", 0, "uptime must be a JSON string, got null"},
      {"\"\"", 0, "invalid uptime \"\""},
      {"\"-\"", 0, "invalid uptime \"-\""},
      {"\" 5\"", 0, "invalid uptime \" 5\""},
      {"\"1h\"", 0, "invalid uptime \"1h\""},
      {"\"9223372036854775808\"", 0, "invalid uptime \"9223372036854775808\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Uptime> u = UptimeFromJSON(base::Json::parse(c.json));
    EXPECT_EQ(u.err().Message(), c.want_err);
    // Refused rows want 0, so value() must be callable on a failed Result and give a zero Uptime.
    EXPECT_EQ(u.value().Seconds(), c.want);
  }
}

TEST(Uptime, DecodeYAML) {
  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  // "-1.5s" wants -1, not -2, which pins rounding toward zero. "5" fails for lack of a unit.
  const std::vector<Case> cases = {
      {"1h2m5s", 3725, true}, {"90m", 5400, true}, {"0s", 0, true},
      {"1.9s", 1, true},      {"-1.5s", -1, true}, {"1h30m500ms", 5400, true},
      {"2500ms", 2, true},    {"1us", 0, true},    {"49h3m7s", 176587, true},
      {"", 0, false},         {"5", 0, false},     {"1d", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Uptime> u = UptimeFromYAML(c.text);
    EXPECT_EQ(u.ok(), c.ok) << u.err().Message();
    EXPECT_EQ(u.value().Seconds(), c.want);
  }
}

}  // namespace
}  // namespace vexlor::system

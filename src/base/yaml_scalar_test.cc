#include "base/yaml_scalar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlor::base {
namespace {

TEST(YamlScalar, BothStrengths) {
  struct Case {
    std::string text;
    bool resolves;  // YamlResolvesToNonText
    bool may;       // YamlMayResolveToNonText
  };
  const std::vector<Case> cases = {
      // Texts for every reader.
      {"WARNING", false, false},
      {"5.15.0-91.101-generic", false, false},
      {"https://vexlor.tarnwick.example", false, false},
      {"1m30s", false, false},
      {"v11.0.2", false, false},
      {"yesterday", false, false},
      {"0x", false, false},
      // What a YAML 1.1 reader resolves, so both.
      {"", true, true},
      {"~", true, true},
      {"null", true, true},
      {"yes", true, true},
      {"Off", true, true},
      {"y", true, true},
      {"60", true, true},
      {"-5", true, true},
      {"0x1F", true, true},
      {"0o17", true, true},
      {"0b101", true, true},
      {"1_000", true, true},
      {"102.1", true, true},
      {".5", true, true},
      {"1e3", true, true},
      {".inf", true, true},
      {"-.Inf", true, true},
      {".NaN", true, true},
      {"1:20", true, true},
      {"2001-12-14", true, true},
      {"2024-03-01T12:00:00+01:00", true, true},
      {"2001-12-14 21:59:43.10", true, true},
      {"99999999999999999999", true, true},  // a float once it is no integer
      // Only the cautious strength: the patterns match, the value does not.
      {"1.2.3", false, true},
      {"10.0.0.1", false, true},
      {"2024-13-45", false, true},
      {"2001-12-14T21:59:43", false, true},
      {"2001-12-14 21:59:43.10 -5", false, true},
      {"=", false, true},
      {"<<", false, true},
      {"1e999", false, true},  // past the largest float
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YamlResolvesToNonText(c.text), c.resolves) << c.text;
    EXPECT_EQ(YamlMayResolveToNonText(c.text), c.may) << c.text;
  }
}

}  // namespace
}  // namespace vexlor::base

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlor::base {
namespace {

TEST(Text, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"RETRY-AFTER", "Retry-After", true},
      {"", "", true},
      {"id", "ID", true},
      {"id", "ids", false},
      {"a-b", "a_b", false},
      // Only ASCII letters fold: "É" and "é" differ, as do bytes past 0x7F.
      {"\xC3\x89", "\xC3\xA9", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Text, FieldText) {
  const char release[16] = "5.15.0-91";
  EXPECT_EQ(FieldText(release, sizeof release), "5.15.0-91");
  // Every NUL is dropped, not only the trailing ones.
  const char broken[8] = {'a', '\0', 'b', 'c', '\0', '\0', 'd', '\0'};
  EXPECT_EQ(FieldText(broken, sizeof broken), "abcd");
  EXPECT_EQ(FieldText(broken, 0), "");
}

}  // namespace
}  // namespace vexlor::base

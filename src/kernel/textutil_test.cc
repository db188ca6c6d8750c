/*
 * Checks the text helpers on well-formed text, on damaged bytes and at their empty-input edges.
 */
#include "kernel/textutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlor::kernel {
namespace {

TEST(TextUtil, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  stop \n", "stop"},
      {"\xC2\xA0stop\xE3\x80\x80", "stop"},  // U+00A0, U+3000
      {"\xC2\x85x\xE2\x80\xA8", "x"},        // U+0085, U+2028
      {"\xFFstop\xFF", "\xFFstop\xFF"},      // damaged bytes are no white space
      {"\xA0x", "\xA0x"},                    // a lone continuation byte neither
      {"a b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextUtil, FieldsAndSplit) {
  // The literal is broken after \xA0 because a following 'c' is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(Fields(" a\tb\xC2\xA0"
                   "c  \n"),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  // Invalid bytes are not white space, so both stay together in one field.
  EXPECT_EQ(Fields("\xFF\xFE"), (std::vector<std::string_view>{"\xFF\xFE"}));
  EXPECT_EQ(Split("a\nb\n", "\n"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(Split("", "\n"), (std::vector<std::string_view>{""}));
}

TEST(TextUtil, FindAllSubmatchStepsOverDamagedBytes) {
  auto re = MustCompile(R"(<(.)>)");
  // In Latin-1 mode `.` takes one byte. The two bytes \xC3\xA9 between the brackets therefore do
  // not match, which leaves three matches out of four candidates.
  const auto matches = FindAllSubmatch(*re, "<a><\xFF><\xC3\xA9><b>");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0][1], "a");
  EXPECT_EQ(matches[1][1], "\xFF");
  EXPECT_EQ(matches[2][1], "b");

  auto empty = MustCompile("x*");
  EXPECT_EQ(FindAllSubmatch(*empty, "axxb").size(),
            3u);  // "", "xx", "" (the one right after "xx" is skipped)
}

}  // namespace
}  // namespace vexlor::kernel

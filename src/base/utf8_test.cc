/*
 * Checks decoding at the edges of UTF-8: each sequence length, the highest code point, and the
 * ways a sequence can be malformed. The same table drives the whole-text check, and a final part
 * covers encoding with replacement.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlor::base {
namespace {

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // U+FFFD itself is a character
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},      // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1, false},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
      {"\xE2\x82", 0xFFFD, 1, false},      // truncated
      {"\xE2\x82x", 0xFFFD, 1, false},     // not continued
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.rune) << c.in;
    EXPECT_EQ(r.size, c.width) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
    // Each valid row holds exactly one character, so the whole text is valid just when that
    // character fills it.
    EXPECT_EQ(ValidUTF8(c.in), c.valid && c.width == c.in.size()) << c.in;
  }
  // Decoding starts where it is told to.
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 1).value, 0xE9u);
  // Empty text contains no invalid character.
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("ok\xFF"));

  std::string out;
  AppendRune(&out, 0x20AC);
  AppendRune(&out, 0xFFFD);
  AppendRune(&out, 0xD800);    // a surrogate
  AppendRune(&out, 0x110000);  // past the last code point
  AppendRune(&out, 0x1F600);
  // EF BF BD appears three times: once for U+FFFD itself, then for the surrogate and the value
  // past the end.
  EXPECT_EQ(out, "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vexlor::base

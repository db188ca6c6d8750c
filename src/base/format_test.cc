/*
 * Runs the formatter on fixed inputs and compares the exact text it returns, so a change in
 * spacing, escaping or rounding shows up as a failed case. Two tests walk tables of inputs; the
 * others check that a type's own String() is used and that a wrapped error can still be found
 * through the result.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexlor::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Error named = Error::Named("boom");
  // Each call to Format() runs while the table is built, and the loop below only compares. Some
  // pairs differ in one detail: "%s" with no argument comes back as it is, while "%s %s" with one
  // argument marks the second as MISSING.
  const Case cases[] = {
      {Format("plain 100% text"), "plain 100% text"},
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%d items", 42), "42 items"},
      {Format("%d", -7L), "-7"},
      {Format("%d", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Format("%05d|%-4d|%4d", 42, 7, 7), "00042|7   |   7"},
      {Format("%v %v", true, false), "true false"},
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 1000000.0), "1e+06"},
      {Format("%.3f", 2.0 / 3), "0.667"},
      {Format("%v", named), "boom"},
      {Format("%s", named), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Format("%q", std::string("\x01\x7f\xff")), "\"\\x01\\x7f\\xff\""},
      {Format("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Format("%q", "\u2028"), "\"\\u2028\""},
      {Format("%x", 255), "ff"},
      {Format("%x", "hi"), "6869"},
      {Format("%X", 255), "FF"},
      {Format("%v", 90s), "1m30s"},
      {Format("%s", 1h), "1h0m0s"},
      {Format("%v", 1500ms), "1.5s"},
      {Format("%d%%", 50), "50%"},
      {Format("%s"), "%s"},
      {Format("%s %s", "only"), "only %!s(MISSING)"},
      {Format("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Format("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {Format("%.2s", "abcdef"), "ab"},
      // Absurd widths and precisions end the text instead of padding (or
      // overflowing) without bound.
      {Format("%x %99999999999999999999x|", 1, 2), "1 %!(NOVERB)%!(EXTRA int=2)"},
      {Format("%.99999999999999999999s|", "a"), "%!(NOVERB)%!(EXTRA string=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A seven-digit width is still honoured: 2999999 spaces and the one-byte text fill 3000000
  // columns.
  EXPECT_EQ(Format("%3000000s|", "a"), std::string(2999999, ' ') + "a|");
}

TEST(FormatTest, StringMethod) {
  struct Word {
    std::string String() const { return "applied"; }
  };
  EXPECT_EQ(Format("state %s %q", Word{}, Word{}), "state applied \"applied\"");
}

TEST(FormatTest, DurationString) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Smaller units stay once a larger one is printed, so 1h gives "1h0m0s", and hours do not roll
  // over into days.
  const Case cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},         {1500ns, "1.5\xC2\xB5s"}, {500ms, "500ms"},
      {12s, "12s"},       {90s, "1m30s"},       {1h, "1h0m0s"},           {-90s, "-1m30s"},
      {1h + 1ns, "1h0m0.000000001s"}, {72h, "72h0m0s"}, {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.want;
}

TEST(FormatTest, ErrorfWraps) {
  const Error inner = Error::Named("inner");
  Error e = Errorf("outer: %w", inner);
  EXPECT_EQ(e.Message(), "outer: inner");
  EXPECT_TRUE(Is(e, inner));
  // %v copies only the message, so the text matches the %w case but Is() finds nothing.
  Error v = Errorf("outer: %v", inner);
  EXPECT_EQ(v.Message(), "outer: inner");
  EXPECT_FALSE(Is(v, inner));
  Error two = Errorf("%w + %w", inner, Error::Named("x"));
  EXPECT_TRUE(Is(two, inner));
  EXPECT_EQ(Errorf("no args %d").Message(), "no args %d");
}

}  // namespace
}  // namespace vexlor::base

/*
 * Checks that an error's identity survives wrapping with %w and joining, that equal text does not
 * make two errors the same, that payloads and errno values can be found again through a wrapper,
 * and that Result reports either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace vexlor::base {
namespace {

const Error ErrA = Error::Named("a failed");
const Error ErrB = Error::Named("b failed");

TEST(ErrorTest, IdentityAndWrapping) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(ErrA);
  Error same_text = Error::New("a failed");
  EXPECT_FALSE(Is(same_text, ErrA));
  // Is has to look through two wrappers to find ErrA, while Same compares just the outer error.
  Error w = Errorf("ctx: %w", Errorf("deeper: %w", ErrA));
  EXPECT_TRUE(Is(w, ErrA));
  EXPECT_FALSE(w.Same(ErrA));
  EXPECT_TRUE(ErrA.Same(ErrA));
  EXPECT_FALSE(Is(w, ErrB));
  EXPECT_FALSE(Is(Error(), ErrA));
}

TEST(ErrorTest, JoinKeepsEach) {
  // The empty Error adds neither text nor a blank line to the joined message.
  Error j = Join({ErrA, Error(), Errorf("x: %w", ErrB)});
  EXPECT_EQ(j.Message(), "a failed\nx: b failed");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
  EXPECT_FALSE(Join({Error(), Error()}));
}

struct Coded {
  int code;
};

TEST(ErrorTest, TypedPayloads) {
  Error t = Error::Typed(Coded{404}, "not found", {ErrA});
  Error w = Errorf("request: %w", t);
  ASSERT_NE(As<Coded>(w), nullptr);
  EXPECT_EQ(As<Coded>(w)->code, 404);
  EXPECT_TRUE(Is(w, ErrA));
  EXPECT_EQ(As<Coded>(ErrA), nullptr);
}

TEST(ErrorTest, OsErrors) {
  Error e = OsErr("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(Errorf("reading: %w", e)));
  // %v copies the text alone, so the errno can no longer be found behind it.
  EXPECT_FALSE(IsNotExist(Errorf("reading: %v", e)));
  EXPECT_EQ(ErrnoOf(OsErr("read", "", EINTR)), EINTR);
  EXPECT_EQ(OsErr("read", "", EAGAIN).Message(), "read: resource temporarily unavailable");
  EXPECT_TRUE(IsPermission(OsErr("open", "/p", EACCES)));
}

TEST(ErrorTest, Result) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = ErrA;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.err(), ErrA));
  // A failed Result can still be read and gives 0 here.
  EXPECT_EQ(bad.value(), 0);
}

}  // namespace
}  // namespace vexlor::base

/*
 * Runs the path functions on plain strings and the file functions on real files, each test in its
 * own TempDir that is removed at the end. An Error is true when it holds a failure, so
 * ASSERT_FALSE and EXPECT_FALSE around a call mean that it succeeded.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexlor::base {
namespace {

TEST(PathTest, JoinAndClean) {
  EXPECT_EQ(PathJoin({"/var/x/", "status"}), "/var/x/status");
  // The second element is absolute, yet it is appended and the slashes collapse.
  EXPECT_EQ(PathJoin({"/", "/proc/stat"}), "/proc/stat");
  EXPECT_EQ(PathJoin({"a", "", "b"}), "a/b");
  EXPECT_EQ(PathJoin({"/a/b", "../c"}), "/a/c");
  EXPECT_EQ(PathClean("/../x"), "/x");
  EXPECT_EQ(PathClean("a/../.."), "..");
  EXPECT_EQ(PathClean(""), ".");
  EXPECT_EQ(PathBase("/a/b/"), "b");
  EXPECT_EQ(PathDir("/a/b"), "/a");
}

TEST(FilesTest, WriteReadRemove) {
  TempDir d;
  std::string p = d.Join("f");
  EXPECT_TRUE(IsNotExist(ReadFile(p).err()));
  ASSERT_FALSE(WriteFile(p, "one", 0600));
  EXPECT_EQ(*ReadFile(p), "one");
  ASSERT_FALSE(AppendFile(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "onetwo");
  ASSERT_FALSE(RemoveFile(p));
  EXPECT_TRUE(IsNotExist(RemoveFile(p)));
  EXPECT_EQ(RemoveFile(p).Message(), "remove " + p + ": no such file or directory");
}

TEST(FilesTest, AtomicReplaceKeepsModeAndLeavesNoTemp) {
  TempDir d;
  std::string p = d.Join("token");
  ASSERT_FALSE(WriteFileAtomic(p, "first", 0600));
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0600u);
  // From here the file's mode differs from the 0600 passed next, so the check below shows which of
  // the two wins.
  ASSERT_FALSE(Chmod(p, 0644));
  ASSERT_FALSE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0644u);
  // One entry means that the temporary file was renamed and not left beside the target.
  EXPECT_EQ(ReadDir(d.path())->size(), 1u);
  // The parent directory is missing, and WriteFileAtomic does not create it.
  EXPECT_TRUE(WriteFileAtomic(d.Join("missing/dir/x"), "x", 0600));
}

TEST(FilesTest, RemoveAtomicLeftoversTakesOnlyCutShortTemporaries) {
  TempDir d;
  // Each name misses the pattern in one way: no tag, five or seven characters after it, nothing
  // before it, or a character that is neither letter nor digit.
  const std::vector<std::string> kept = {
      "machine-token", "client-id.tmp-AbC12",  "notes.tmp-AbC1234", ".tmp-AbC123",
      "ping-state",    "status.tmp-AbC12!",
  };
  for (const std::string& n : kept) ASSERT_FALSE(WriteFile(d.Join(n), "x", 0600));
  ASSERT_FALSE(MkdirAll(d.Join("payload.tmp-Zz9Zz9"), 0700));  // not a regular file
  ASSERT_FALSE(WriteFile(d.Join("client-id.tmp-AbC123"), "", 0600));
  ASSERT_FALSE(WriteFile(d.Join("kernel-support-status.tmp-q1W2e3"), "par", 0600));
  // The name matches, but lstat sees a link and not a regular file, so it has to stay.
  ASSERT_FALSE(symlink("machine-token", d.Join("token.tmp-Link00").c_str()) != 0);

  EXPECT_FALSE(RemoveAtomicLeftovers(d.path()));
  std::vector<std::string> left = *ReadDir(d.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  want.push_back("payload.tmp-Zz9Zz9");
  want.push_back("token.tmp-Link00");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_FALSE(RemoveAtomicLeftovers(d.Join("missing")));
}

TEST(FilesTest, MkdirAllAndRemoveAll) {
  TempDir d;
  ASSERT_FALSE(MkdirAll(d.Join("a/b/c"), 0700));
  EXPECT_TRUE(IsDir(d.Join("a/b/c")));
  ASSERT_FALSE(WriteFile(d.Join("a/b/f"), "x", 0600));
  ASSERT_FALSE(RemoveAll(d.Join("a")));
  EXPECT_FALSE(Exists(d.Join("a")));
  // Removing a path that is already gone counts as success.
  EXPECT_FALSE(RemoveAll(d.Join("a")));
}

}  // namespace
}  // namespace vexlor::base

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vexlor::base {
namespace {

TEST(PathTest, JoinAndClean) {
  EXPECT_EQ(PathJoin({"/var/x/", "status"}), "/var/x/status");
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
  ASSERT_FALSE(Chmod(p, 0644));
  ASSERT_FALSE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0644u);
  EXPECT_EQ(ReadDir(d.path())->size(), 1u);
  EXPECT_TRUE(WriteFileAtomic(d.Join("missing/dir/x"), "x", 0600));
}

TEST(FilesTest, MkdirAllAndRemoveAll) {
  TempDir d;
  ASSERT_FALSE(MkdirAll(d.Join("a/b/c"), 0700));
  EXPECT_TRUE(IsDir(d.Join("a/b/c")));
  ASSERT_FALSE(WriteFile(d.Join("a/b/f"), "x", 0600));
  ASSERT_FALSE(RemoveAll(d.Join("a")));
  EXPECT_FALSE(Exists(d.Join("a")));
  EXPECT_FALSE(RemoveAll(d.Join("a")));
}

}  // namespace
}  // namespace vexlor::base

/*
 * Checks the lock file through the real file system, each test with its own base::TempDir. The
 * tests drive creation, refusal, marker writing and removal, and compare the stored bytes,
 * permission bits and error messages. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a call means that the call succeeded.
 */
#include "vexlor/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"

namespace vexlor::vexlor {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  // The parents common and locks do not exist at the start, so a test must create them itself or
  // let Lock do it.
  std::string Path() const {
    return tmp_.Join("common/locks/vexlor_Orvalle_5_15_0_91_101_generic_102_102.1");
  }
  // The file must be readable here: the result is dereferenced directly.
  std::string Content() const { return *base::ReadFile(Path()); }
  base::TempDir tmp_;
};

TEST_F(LockFileTest, LockCreatesDirectoryAndEmptyFile) {
  LockFile lf = NewLockFile(Path());
  EXPECT_FALSE(lf.Exists());
  EXPECT_FALSE(lf.IsEmpty());
  ASSERT_FALSE(lf.Lock());
  EXPECT_TRUE(lf.Exists());
  EXPECT_TRUE(lf.IsEmpty());
  EXPECT_EQ(Content(), "");
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file is expected as 0644 and the directory as 0700.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(base::Stat(Path())->st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(base::Stat(base::PathDir(Path()))->st_mode & 0777, 0700 & ~mask);
}

TEST_F(LockFileTest, LockOnExistingFileFailsAndKeepsContent) {
  LockFile lf(Path());
  // Empty, marked and unrecognised content must all block Lock, since only existence counts. From
  // the second pass on the directory and the file are already there, so the setup calls must
  // succeed then too.
  for (std::string content : {"", "KERNEL_BUG\nreport", "whatever"}) {
    ASSERT_FALSE(base::MkdirAll(base::PathDir(Path()), 0700));
    ASSERT_FALSE(base::WriteFile(Path(), content, 0600));
    base::Error err = lf.Lock();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "lock file \"" + Path() + "\" already exists");
    EXPECT_EQ(Content(), content);
  }
}

TEST_F(LockFileTest, LockDirectoryFailure) {
  // The lock directory's place is taken by a file.
  ASSERT_FALSE(base::MkdirAll(tmp_.Join("common"), 0700));
  ASSERT_FALSE(base::WriteFile(tmp_.Join("common/locks"), "", 0600));
  base::Error err = LockFile(Path()).Lock();
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so the wording after the prefix is left open.
  EXPECT_EQ(err.Message().rfind("cannot create lock directory: ", 0), 0u) << err.Message();
}

TEST_F(LockFileTest, UnlockMissingFile) {
  base::Error err = LockFile(Path()).Unlock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot remove lock file: remove " + Path() + ": no such file or directory");
}

TEST_F(LockFileTest, MarkersAndTests) {
  struct Case {
    const char* name;
    std::function<base::Error(const LockFile&)> write;
    std::string content;
    bool sig, shutdown, noconf, bug, empty;
  };
  // In each row exactly one of the five flags is true, since the content tests exclude one another
  // for a readable file.
  const Case cases[] = {
      {"kernel bug", [](const LockFile& l) { return l.WriteKernelBug("BUG: oops\ntrace"); },
       "KERNEL_BUG\nBUG: oops\ntrace", false, false, false, true, false},
      {"signature", [](const LockFile& l) { return l.WriteSignatureCheckFailure("bad signature"); },
       "SIGNATURE_CHECK_FAILED\nbad signature", true, false, false, false, false},
      {"shutdown", [](const LockFile& l) { return l.WriteOSShutdown(); }, "OS_SHUTDOWN\n", false,
       true, false, false, false},
      {"no confirmation", [](const LockFile& l) { return l.WriteNoConfirmation(); },
       "NO_CONFIRMATION\n", false, false, true, false, false},
      {"unrecognised text counts as a bug",
       [](const LockFile& l) { return base::WriteFile(l.Path(), "garbage", 0600); }, "garbage",
       false, false, false, true, false},
      {"marker without its line end is not that marker",
       [](const LockFile& l) { return base::WriteFile(l.Path(), "OS_SHUTDOWN", 0600); },
       "OS_SHUTDOWN", false, false, false, true, false},
      {"empty", [](const LockFile& l) { return base::WriteFile(l.Path(), "", 0600); }, "", false,
       false, false, false, true},
  };
  ASSERT_FALSE(base::MkdirAll(base::PathDir(Path()), 0700));
  LockFile lf(Path());
  for (const auto& c : cases) {
    // A longer earlier content must not survive a shorter marker.
    ASSERT_FALSE(base::WriteFile(Path(), std::string(200, 'x'), 0600));
    ASSERT_FALSE(c.write(lf)) << c.name;
    EXPECT_EQ(Content(), c.content) << c.name;
    EXPECT_EQ(lf.HasSignatureError(), c.sig) << c.name;
    EXPECT_EQ(lf.HasOSShutdownMessage(), c.shutdown) << c.name;
    EXPECT_EQ(lf.HasNoConfirmationMessage(), c.noconf) << c.name;
    EXPECT_EQ(lf.HasKernelBug(), c.bug) << c.name;
    EXPECT_EQ(lf.IsEmpty(), c.empty) << c.name;
    EXPECT_TRUE(lf.Exists());
  }
  ASSERT_FALSE(lf.Unlock());
  // With the file gone even HasKernelBug is false: it needs readable content, not merely the
  // absence of the other markers.
  EXPECT_FALSE(lf.HasKernelBug());
  EXPECT_FALSE(lf.HasSignatureError());
  EXPECT_FALSE(lf.HasOSShutdownMessage());
  EXPECT_FALSE(lf.HasNoConfirmationMessage());
  EXPECT_FALSE(lf.IsEmpty());
  EXPECT_FALSE(lf.Exists());
}

TEST_F(LockFileTest, WriterCreatesMissingFileAndReportsFailure) {
  ASSERT_FALSE(base::MkdirAll(base::PathDir(Path()), 0700));
  LockFile lf(Path());
  // No earlier file exists here, so the mode passed by Write takes effect.
  ASSERT_FALSE(lf.WriteOSShutdown());
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(base::Stat(Path())->st_mode & 0777, kPermLockfile & ~mask);
  // Unlike Lock, the writers do not create missing directories.
  base::Error err = LockFile(tmp_.Join("missing/dir/x")).WriteNoConfirmation();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot write lock file: open " + tmp_.Join("missing/dir/x") +
                               ": no such file or directory");
}

TEST_F(LockFileTest, ContentTestsFalseWhenUnreadable) {
  // A directory in the file's place can be examined but not read.
  ASSERT_FALSE(base::MkdirAll(Path(), 0700));
  LockFile lf(Path());
  EXPECT_TRUE(lf.Exists());
  EXPECT_FALSE(lf.IsEmpty());
  // Existence alone is not taken for a kernel bug; the read has to succeed first.
  EXPECT_FALSE(lf.HasKernelBug());
  EXPECT_FALSE(lf.HasSignatureError());
}

}  // namespace
}  // namespace vexlor::vexlor

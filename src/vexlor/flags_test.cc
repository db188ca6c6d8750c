/*
 * Pins down how patch flags are gathered and turned into a state word. The first tests feed
 * hand-made bit sets and times straight to PatchFlags and DetermineCheckState. The fixture tests
 * build what GetPatchFlags reads: a payload description, a lock file, a fake kernel and a
 * livepatch directory under a temporary directory. They change these sources and check the
 * resulting bits, mostly along with the state word. SetUp leaves the live patch enabled but writes
 * no transition file, so a test that wants the applied bit has to write one.
 */
#include "vexlor/flags.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "logging/logging.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"

namespace vexlor::vexlor {
namespace {

constexpr PatchFlag I = PatchFlagInstalled, N = PatchFlagInserted, A = PatchFlagApplied,
                    L = PatchFlagLocked, B = PatchFlagBugged, D = PatchFlagDead,
                    S = PatchFlagSignatureVerificationFailed, C = PatchFlagNoConfirmation;

// A mask matches when all of its flags are set, so {I, N} fails on I | L, and the empty mask
// matches whatever is set. The last check builds from a raw number and wants the same number back
// from bits().
TEST(PatchFlagsTest, IsSet) {
  PatchFlags f(I | L);
  EXPECT_TRUE(f.IsSet({I}));
  EXPECT_TRUE(f.IsSet({I, L}));
  EXPECT_FALSE(f.IsSet({I, N}));
  EXPECT_TRUE(f.IsSet({}));
  EXPECT_EQ(PatchFlags(0x80).bits(), 0x80);
}

// One row per line of the state table (first match wins), plus cases that
// show the order matters.
TEST(PatchFlagsTest, StateTable) {
  struct Case {
    int row;
    uint16_t flags;
    std::string state;
    std::string err;  // empty: none
  };
  // Rows with extra bits show the precedence. I | N | A | L | C | D lands in row 5, not row 4,
  // because the applied bit rules out no-confirmation, while I | N | L | C | D stays in row 4. The
  // bug bit counts in row 3 together with L; without L it leaves row 8 at applied.
  const Case cases[] = {
      {1, S, "signature-verification-failed", "signature-verification-failed"},
      {1, I | N | A | L | B | D | S | C, "signature-verification-failed",
       "signature-verification-failed"},
      {2, I | L, "apply-failed", "apply-failed"},
      {2, I | L | B | C | D, "apply-failed", "apply-failed"},
      {3, I | N | L | B, "applied-with-bug", "applied-with-bug"},
      {3, I | N | A | L | B | C, "applied-with-bug", "applied-with-bug"},
      {4, I | N | L | C, "no-confirmation", ""},
      {4, I | N | L | C | D, "no-confirmation", ""},
      {5, I | N | D, "kernel-upgrade-required", ""},
      {5, I | N | A | L | C | D, "kernel-upgrade-required", ""},
      {6, I | N | A, "applied", ""},
      {6, I | N | A | L, "applied", ""},
      {6, I | N | A | L | C, "applied", ""},
      {7, I | N | L, "applying", ""},
      {8, I | N, "applied", ""},
      {8, I | N | B, "applied", ""},  // a bug without a lock file
      {9, I, "unapplied", ""},
      {9, I | D | B, "unapplied", ""},
      {10, 0, "nothing-to-apply", ""},
      {10, L | B | D, "nothing-to-apply", ""},
      {11, N, "unknown", "unknown state"},
      {11, N | A | L, "unknown", "unknown state"},
  };
  for (const auto& c : cases) {
    auto r = PatchFlags(c.flags).PatchState();
    // The result is dereferenced even for rows that expect an error: PatchState hands back the
    // state word and the error side by side.
    EXPECT_EQ(*r, c.state) << "row " << c.row << " flags " << c.flags;
    EXPECT_EQ(r.err().Message(), c.err) << "row " << c.row << " flags " << c.flags;
  }
}

// The time of the last check is looked at before the error: with a zero time the answer is
// needs-check even when `failed` is passed, and CheckInfo stays empty.
TEST(CheckStateTest, Determine) {
  struct Status {
    std::string CheckState, CheckInfo;
  };
  const base::Time some = base::Time::FromUnix(1700000000);
  const base::Error failed = base::Error::New("connection refused");
  struct Case {
    base::Time last;
    base::Error err;
    std::string state, info, want_err;
  };
  const Case cases[] = {
      {base::Time(), base::Error(), "needs-check", "", "needs-check"},
      {base::Time(), failed, "needs-check", "", "needs-check"},
      {some, failed, "check-failed", "connection refused", "check-failed"},
      {some, base::Error(), "checked", "", ""},
  };
  for (const auto& c : cases) {
    Status s;
    base::Error err = DetermineCheckState(s, c.last, c.err);
    EXPECT_EQ(s.CheckState, c.state);
    EXPECT_EQ(s.CheckInfo, c.info);
    EXPECT_EQ(err.Message(), c.want_err);
  }
}

using kernel::testing::FakeKernel;

using logging::testing::CaptureLogger;

class GetPatchFlagsTest : public ::testing::Test {
 protected:
  // The order matters: ParseModule needs Meta, the lock file's name is taken from info_ once that
  // is filled in, and Livepatch builds its path from livepatch_ and info_.Module.Name.
  void SetUp() override {
    info_.Installed = true;
    info_.Meta = payload::Meta{"5.15.0-91.101-generic", "102.1"};
    info_.Module = *payload::ParseModule(info_.Meta);
    lock_ = LockFile(tmp_.Join("locks/" + info_.LockfileName()));
    livepatch_ = tmp_.Join("livepatch");
    logger_ = std::make_shared<CaptureLogger>(logging::WARNING);
    ctx_ = logging::ContextWithLogger(base::Context(), logger_);
    // What the kernel shows for a loaded live patch.
    Livepatch("enabled", "1\n");
  }
  // Returns void because ASSERT_FALSE leaves the function with a plain return.
  void Livepatch(const std::string& file, const std::string& content) {
    std::string path = PatchDir() + "/" + file;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0700));
    ASSERT_FALSE(base::WriteFile(path, content, 0600));
  }
  void Transition(const std::string& content) { Livepatch("transition", content); }
  std::string PatchDir() const {
    return livepatch_ + "/" + kernel::PatchSysfsName(info_.Module.Name);
  }
  PatchFlags Flags() { return GetPatchFlags(ctx_, kernel_, lock_, info_, livepatch_); }

  base::TempDir tmp_;
  std::string livepatch_;
  payload::Info info_;
  LockFile lock_;
  FakeKernel kernel_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
};

// The kernel reports the module as loaded and the lock file exists, yet no bit is set, not even L:
// without an installed payload neither source counts.
TEST_F(GetPatchFlagsTest, NotInstalledGivesNothing) {
  payload::Info none;
  kernel_.SetLoaded(true);
  ASSERT_FALSE(lock_.Lock());
  PatchFlags f = GetPatchFlags(ctx_, kernel_, lock_, none, livepatch_);
  EXPECT_EQ(f.bits(), 0);
  EXPECT_EQ(*f.PatchState(), "nothing-to-apply");
  EXPECT_FALSE(f.PatchState().err());
}

TEST_F(GetPatchFlagsTest, LoadedWithLockFile) {
  kernel_.SetLoaded(true);
  ASSERT_FALSE(lock_.Lock());
  EXPECT_EQ(Flags().bits(), I | N | L);
  // Checked right after the first Flags() call, since the list is expected to hold exactly one
  // query.
  EXPECT_EQ(kernel_.ModuleQueries(),
            std::vector<std::string>{"vexlor_Orvalle_5_15_0_91_101_generic_102"});
  EXPECT_EQ(*Flags().PatchState(), "applying");
  // A transition of 1, like a missing file, leaves the applied bit off. With 0 the bit is set, and
  // the state is applied although the lock file is still there.
  Transition("1\n");
  EXPECT_EQ(*Flags().PatchState(), "applying");
  Transition("0\n");
  EXPECT_EQ(Flags().bits(), I | N | A | L);
  EXPECT_EQ(*Flags().PatchState(), "applied");
}

TEST_F(GetPatchFlagsTest, LockMarkers) {
  kernel_.SetLoaded(true);
  ASSERT_FALSE(lock_.Lock());
  ASSERT_FALSE(lock_.WriteKernelBug("BUG: x"));
  EXPECT_EQ(Flags().bits(), I | N | L | B);
  auto st = Flags().PatchState();
  EXPECT_EQ(*st, "applied-with-bug");
  EXPECT_EQ(st.err().Message(), "applied-with-bug");
  // Each marker takes the place of the one before: the bug bit is gone once the signature failure
  // is written, and after the shutdown marker L alone is left of the lock file's bits.
  ASSERT_FALSE(lock_.WriteSignatureCheckFailure("bad"));
  EXPECT_EQ(Flags().bits(), I | N | L | S);
  ASSERT_FALSE(lock_.WriteNoConfirmation());
  EXPECT_EQ(Flags().bits(), I | N | L | C);
  EXPECT_EQ(*Flags().PatchState(), "no-confirmation");
  ASSERT_FALSE(lock_.WriteOSShutdown());
  EXPECT_EQ(Flags().bits(), I | N | L);
}

TEST_F(GetPatchFlagsTest, LoadedButNotEnabledIsNotInserted) {
  // Disabled by an administrator, a reversed transition or replaced by
  // another patch: the module stays loaded, its live patch is gone.
  struct Case {
    const char* name;
    const char* enabled;     // nullptr: no livepatch directory at all
    const char* transition;  // nullptr: no transition file
    bool locked;
    PatchFlags flags;
    const char* state;
  } cases[] = {
      {"disabled, done", "0\n", "0\n", false, PatchFlags(I), "unapplied"},
      {"disabling", "0\n", "1\n", false, PatchFlags(I), "unapplied"},
      {"directory gone", nullptr, nullptr, false, PatchFlags(I), "unapplied"},
      {"directory gone, locked", nullptr, nullptr, true, PatchFlags(I | L), "apply-failed"},
      {"enabled", "1\n", "0\n", false, PatchFlags(I | N | A), "applied"},
  };
  kernel_.SetLoaded(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary directory. Both trees go first, so that files of an earlier
    // row, or the enabled file from SetUp, do not leak into this one.
    base::RemoveAll(livepatch_);
    base::RemoveAll(tmp_.Join("locks"));
    if (c.enabled) Livepatch("enabled", c.enabled);
    if (c.transition) Transition(c.transition);
    if (c.locked) {
      ASSERT_FALSE(lock_.Lock());
    }
    // The logger gathers lines over all rows, so the count before the call marks where this row's
    // lines begin.
    const size_t logged = logger_->Lines().size();
    PatchFlags f = Flags();
    EXPECT_EQ(f.bits(), c.flags.bits());
    EXPECT_EQ(*f.PatchState(), c.state);
    std::vector<std::string> lines = logger_->Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(logged), lines.end());
    if (f.IsSet({N})) {
      EXPECT_TRUE(added.empty());
    } else {
      EXPECT_EQ(added, std::vector<std::string>{
                           "WARNING Live patch module qkn_Orvalle_5_15_0_91_101_generic_102 is "
                           "loaded but not enabled."});
    }
  }
}

TEST_F(GetPatchFlagsTest, DeadAndScanFailure) {
  info_.DeadBranch = true;
  kernel_.SetModulesError(base::Error::New("open /proc/modules: denied"));
  Transition("0\n");
  // A failed module scan is logged and taken as not loaded: N stays off, and so does A although
  // the transition file says 0. Without N the dead branch does not lead to
  // kernel-upgrade-required.
  PatchFlags f = Flags();
  EXPECT_EQ(f.bits(), I | D);
  EXPECT_EQ(*f.PatchState(), "unapplied");
  EXPECT_EQ(logger_->Lines(),
            std::vector<std::string>{"ERROR Failed to scan modules: open /proc/modules: denied"});
  kernel_.SetLoaded(true);
  // With the module reported as loaded, N joins D and row 5 of the state table applies, ahead of
  // the applied bit.
  EXPECT_EQ(*Flags().PatchState(), "kernel-upgrade-required");
}

}  // namespace
}  // namespace vexlor::vexlor

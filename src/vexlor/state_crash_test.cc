// A store interrupted by a crash leaves the old or the new content, never a
// mix. A child process stores and dies, either exactly at a chosen system
// call (seccomp kills it there) or at a random moment (SIGKILL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/state.h"

#ifdef VEXLORD_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace vexlor::vexlor {
namespace {

class StateCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<VexlorState>(NewVexlorState(host_.files()));
    path_ = host_.files()->MachineTokenPath();
  }

  osutil::testing::HostDirs host_;
  std::unique_ptr<VexlorState> state_;
  std::string path_;
};

#ifdef VEXLORD_HAVE_SECCOMP
// Runs StoreMachineToken(content) in a child that is killed when it makes
// the system call `nr`. Returns the child's wait status, or -1 when seccomp
// is not available here.
int StoreDyingAt(const VexlorState& state, int nr, const std::string& content) {
  pid_t pid = fork();
  if (pid == 0) {
    scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
    if (!f || seccomp_rule_add(f, SCMP_ACT_KILL_PROCESS, nr, 0) != 0 || seccomp_load(f) != 0) {
      _exit(99);
    }
    state.StoreMachineToken(content);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 99) return -1;
  return status;
}

TEST_F(StateCrashTest, KilledAtEachStepLeavesOldContent) {
  const std::string old_content = "old-token";
  const std::string new_content(100000, 'n');
  struct Step {
    const char* name;
    int nr;
  };
  const Step steps[] = {
      {"write", SCMP_SYS(write)},         {"fsync", SCMP_SYS(fsync)},
      {"rename", SCMP_SYS(rename)},       {"renameat", SCMP_SYS(renameat)},
      {"renameat2", SCMP_SYS(renameat2)}, {"close", SCMP_SYS(close)},
  };
  bool any_killed = false;
  for (const auto& step : steps) {
    ASSERT_FALSE(base::WriteFile(path_, old_content, 0600));
    int status = StoreDyingAt(*state_, step.nr, new_content);
    if (status == -1) GTEST_SKIP() << "seccomp filters cannot be loaded here";
    std::string got = *base::ReadFile(path_);
    if (WIFSIGNALED(status)) {
      any_killed = true;
      // Killed before the rename took place: the old content, whole.
      EXPECT_TRUE(got == old_content) << step.name << ": " << got.size() << " bytes";
    } else {
      // The store does not use this call; it completed.
      EXPECT_TRUE(got == new_content) << step.name << ": " << got.size() << " bytes";
    }
  }
  EXPECT_TRUE(any_killed);
  // The reader sees the old token, not an empty or partial one.
  EXPECT_EQ(state_->MachineToken(), old_content);
}

TEST_F(StateCrashTest, KilledBeforeFirstStoreLeavesNoFile) {
  int status = StoreDyingAt(*state_, SCMP_SYS(fsync), "token");
  if (status == -1) GTEST_SKIP() << "seccomp filters cannot be loaded here";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(base::Exists(path_));
  EXPECT_EQ(state_->MachineToken(), "");
}
#endif

TEST_F(StateCrashTest, KilledAtRandomMomentsNeverTorn) {
  const std::string a(200000, 'a'), b(150000, 'b'), initial = "initial";
  ASSERT_FALSE(base::WriteFile(path_, initial, 0600));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 25; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; i++) state_->StoreMachineToken(i % 2 ? a : b);
    }
    usleep(delay_us(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string got = *base::ReadFile(path_);
    EXPECT_TRUE(got == a || got == b || got == initial)
        << "round " << round << ": torn file of " << got.size() << " bytes";
  }
}

}  // namespace
}  // namespace vexlor::vexlor

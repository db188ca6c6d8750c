#include "monitoring/sigterm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "monitoring/testing/fakes.h"

namespace vexlor::monitoring {
namespace {

std::atomic<int> g_seen{0};
void CountingHandler(int) { g_seen.fetch_add(1); }

class SigtermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.store(0);
    struct sigaction sa {};
    sa.sa_handler = CountingHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &saved_), 0);
  }
  void TearDown() override { sigaction(SIGTERM, &saved_, nullptr); }

  static bool CurrentIsCounting() {
    struct sigaction cur {};
    sigaction(SIGTERM, nullptr, &cur);
    return !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == CountingHandler;
  }

  struct sigaction saved_ {};
};

TEST_F(SigtermTest, SignalEndsEveryWatchAndReachesTheEarlierHandler) {
  auto [a, stopA] = NotifySigterm(base::Background());
  auto [b, stopB] = NotifySigterm(base::Background());
  EXPECT_FALSE(CurrentIsCounting());
  EXPECT_FALSE(a.Done());

  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(a.WaitFor(testing::kGuard));
  EXPECT_TRUE(b.WaitFor(testing::kGuard));
  EXPECT_EQ(g_seen.load(), 1);

  stopA();
  EXPECT_FALSE(CurrentIsCounting());  // b still watches
  stopB();
  stopB();  // a second release does nothing
  EXPECT_TRUE(CurrentIsCounting());
}

TEST_F(SigtermTest, ASignalCountsFromTheHandlerOnAndOnlyForWatchesBegunBeforeIt) {
  testing::HeldSigterm runLoop;  // the handler found, as the daemon's would be
  auto [a, stopA] = NotifySigterm(base::Background());
  EXPECT_FALSE(SigtermReceived(a));

  ASSERT_TRUE(runLoop.Raise());
  // Held in the handler found: the dispatcher has not been woken, yet the
  // signal already counts.
  EXPECT_FALSE(a.Done());
  EXPECT_TRUE(SigtermReceived(a));
  // Begun after the signal, and its wake-up reaches the dispatcher later.
  auto [b, stopB] = NotifySigterm(base::Background());
  EXPECT_FALSE(SigtermReceived(b));

  runLoop.Release();
  EXPECT_TRUE(a.WaitFor(testing::kGuard));
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(SigtermReceived(b));
  EXPECT_FALSE(SigtermReceived(base::Background()));  // no watch at all
  stopA();
  stopB();
}

TEST_F(SigtermTest, ReleaseAndParentEndTheContextWithoutASignal) {
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto [a, stopA] = NotifySigterm(parent);
  auto [b, stopB] = NotifySigterm(base::Background());
  cancelParent();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  stopB();
  EXPECT_TRUE(b.Done());
  stopA();
  EXPECT_EQ(g_seen.load(), 0);
  EXPECT_TRUE(CurrentIsCounting());
}

TEST_F(SigtermTest, AHandlerInstalledMeanwhileIsKept) {
  auto [a, stopA] = NotifySigterm(base::Background());
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGTERM, &ign, nullptr);  // as a new daemon cycle would
  stopA();
  struct sigaction cur {};
  sigaction(SIGTERM, nullptr, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace vexlor::monitoring

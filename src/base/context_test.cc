/*
 * Checks how contexts end, carry values and wake waiters, with real clocks and threads. The tests
 * build a small tree, end a node and look at what its relatives, callbacks or file descriptors
 * report. Waits without a timeout, such as ctx.Wait(), hang if the end is never delivered.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sync.h"

namespace vexlor::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancelCause(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child(Error::Named("stop now"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Same(ErrCanceled));
  EXPECT_EQ(child.Cause().Message(), "stop now");
  EXPECT_EQ(grandchild.Cause().Message(), "stop now");
  // The child left the parent's callback list when it ended, so this finds no callback to run.
  cancel_parent();
  EXPECT_TRUE(parent.Err().Same(ErrCanceled));
  cancel_gc();
}

TEST(ContextTest, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // No later cancel is needed: the forwarding callback runs inside this call.
  auto [child, cc] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cc();
}

TEST(ContextTest, DeadlineAndTimeout) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Same(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err().Same(ErrDeadlineExceeded));  // first end counts
  // Already past, so WithDeadline ends it before returning and no Wait is needed.
  auto [past, c2] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(past.Done());
  c2();
}

TEST(ContextTest, WithoutCancelKeepsValues) {
  static int key;
  Context v = WithValue(Background(), &key, std::make_shared<int>(7));
  auto [ctx, cancel] = WithCancel(v);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  // The lookup goes from detached through ctx, though that is done, to v.
  ASSERT_NE(detached.Value<int>(&key), nullptr);
  EXPECT_EQ(*detached.Value<int>(&key), 7);
  static int other;
  EXPECT_EQ(detached.Value<int>(&other), nullptr);
}

TEST(ContextTest, ValueNodeFollowsCancellation) {
  static int key;
  auto [ctx, cancel] = WithCancel(Background());
  Context v = WithValue(ctx, &key, std::make_shared<int>(1));
  cancel();
  EXPECT_TRUE(v.Done());
}

TEST(ContextTest, DoneFdAndWaitAny) {
  auto [ctx, cancel] = WithCancel(Background());
  EventFd e;
  // This first call creates the context's eventfd, so the cancel below has to signal it from
  // CancelState.
  EXPECT_EQ(WaitAny(ctx, {e.fd()}, 1ms), -1);
  e.Signal();
  EXPECT_EQ(WaitAny(ctx, {e.fd()}), 0);
  e.Drain();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(WaitAny(ctx, {e.fd()}), -2);
  // The hour is not slept, because the context is already done.
  EXPECT_TRUE(Sleep(ctx, 1h).Same(ErrCanceled));
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  ctx.AfterFunc([&] { runs++; });
  auto stop = ctx.AfterFunc([&] { runs += 100; });
  // Had the stopped callback run as well, the count below would be 101.
  EXPECT_TRUE(stop());
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  ctx.AfterFunc([&] { runs++; });  // already done: runs at once
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, ConcurrentCancelAndWait) {
  for (int round = 0; round < 20; round++) {
    auto [ctx, cancel] = WithCancel(Background());
    std::vector<std::jthread> ts;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; i++) {
      // A thread can make its child before or after the cancel, so the end may come through a
      // stored callback or an immediate one.
      ts.emplace_back([&, c = ctx] {
        auto [child, cc] = WithCancel(c);
        child.Wait();
        woke++;
        cc();
      });
    }
    cancel();
    // Destroying a jthread joins it, so woke is final before the check.
    ts.clear();
    EXPECT_EQ(woke.load(), 4);
  }
}

}  // namespace
}  // namespace vexlor::base

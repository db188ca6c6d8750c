/*
 * Checks the schedule arithmetic, the default transition poller and the delivery path of
 * PingManager. Most schedule tests put a fixed clock into Timing so that delays can be compared
 * exactly. The poller tests either need no files or build a small live-patch tree in a temporary
 * directory. The SendPingStatus tests share a fixture that joins a fake client and a fake uptime
 * source to a real state store, so they can check both what was sent and what was stored.
 */
#include "monitoring/pings.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "monitoring/testing/fakes.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::monitoring {
namespace {

using testing::FakePingClient;
using testing::FakeUptimer;
using logging::testing::CaptureLogger;

base::Time At(int64_t unixSeconds) { return base::Time::FromUnix(unixSeconds); }

// ---- schedule arithmetic ----------------------------------------------------

TEST(CalculatePingTime, Table) {
  const base::Time now = At(1700000000);
  struct Case {
    const char* name;
    base::Time applyTime;
    base::Duration delay;
    base::Duration want;
  };
  // The wanted value is applyTime plus delay minus now: applied 10 minutes ago, a 15 minute delay
  // leaves 5 minutes and a 5 minute delay gives -5. The negative result must come through
  // unclamped.
  const std::vector<Case> cases = {
      {"due now", now, 0s, 0s},
      {"in the future", now, 1min, 1min},
      {"application in the past", now.Add(-10min), 15min, 5min},
      {"moment passed", now.Add(-10min), 5min, -5min},
      {"application in the future", now.Add(30s), 0s, 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculatePingTime(c.applyTime, c.delay, now), c.want) << c.name;
  }
}

TEST(BuildPingSchedule, TenMinutesAfterApplication) {
  const base::Time now = At(1700000000);
  Timing t;
  t.now = [now] { return now; };
  // With the application 10 minutes back, the default delays of 0, 1, 5 and 15 minutes become -10,
  // -9, -5 and 5. ping_after stays at 0 because it does not depend on the application time.
  const std::vector<ScheduledPing> want = {
      {0s, "ping_after", false}, {-10min, "ping_0", false}, {-9min, "ping_1", false},
      {-5min, "ping_2", false},  {5min, "ping_3", true},
  };
  EXPECT_EQ(buildPingSchedule(now.Add(-10min), t), want);
}

TEST(BuildPingSchedule, UsesTheRealClockByDefault) {
  // No Timing is passed, so its clock is empty and Now falls back to base::Now. The clock is read
  // once here and again inside the call, which is why the checks below use ranges instead of exact
  // delays.
  std::vector<ScheduledPing> s = buildPingSchedule(base::Now().Add(-10min));
  ASSERT_EQ(s.size(), 5u);
  EXPECT_LT(s[1].When, -9min);
  EXPECT_GT(s[4].When, 4min);
  // The time that passes between the two readings only shortens the delay; equality is allowed
  // because both may return the same instant.
  EXPECT_LE(s[4].When, 5min);
}

TEST(RemainingPingSchedule, FollowsTheLastPing) {
  const base::Time now = At(1700000000);
  Timing t;
  t.now = [now] { return now; };
  struct Case {
    std::string last;
    std::vector<std::string> want;
  };
  // The last four rows reach the final else branch. Types are compared as whole strings, so
  // "ping_1_rebooted" does not count as ping_1 and yields nothing.
  const std::vector<Case> cases = {
      {"ping_before", {"ping_after", "ping_0", "ping_1", "ping_2", "ping_3"}},
      {"ping_after", {"ping_0", "ping_1", "ping_2", "ping_3"}},
      {"ping_transition", {"ping_0", "ping_1", "ping_2", "ping_3"}},
      {"ping_0", {"ping_1", "ping_2", "ping_3"}},
      {"ping_1", {"ping_2", "ping_3"}},
      {"ping_2", {"ping_3"}},
      {"ping_3", {}},
      {"ping_err", {}},
      {"ping_1_rebooted", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : remainingPingSchedule(c.last, now.Add(-2min), t))
      got.push_back(p.PingType);
    EXPECT_EQ(got, c.want) << c.last;
  }
  // Only ping_3 is final, and entries keep their computed delays.
  auto rest = remainingPingSchedule("ping_1", now.Add(-2min), t);
  // Stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(rest.size(), 2u);
  // Applied 2 minutes ago: 5 - 2 leaves 3 minutes for ping_2, and 15 - 2 leaves 13 for ping_3.
  EXPECT_EQ(rest[0], (ScheduledPing{3min, "ping_2", false}));
  EXPECT_EQ(rest[1], (ScheduledPing{13min, "ping_3", true}));
}

TEST(RemainingPingSchedule, PingAfterIsDueAtOnceEvenForAFutureApplication) {
  const base::Time now = At(1700000000);
  Timing t;
  t.now = [now] { return now; };
  // With the application an hour ahead, the computed ping_0 moves out by that hour, while
  // ping_after has a constant delay of zero.
  auto s = remainingPingSchedule("ping_before", now.Add(1h), t);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], (ScheduledPing{0s, "ping_after", false}));
  EXPECT_EQ(s[1].When, 1h);
}

TEST(Constants, Values) {
  // Derived in the header as 15 + 2 minutes, so a change to the ping_3 delay shows up here too.
  EXPECT_EQ(PingTimeout, 17min);
  EXPECT_EQ(base::DurationString(kPatchInsertDelay), "10s");
  EXPECT_EQ(kPollTransitionTimeout, 24h);
  EXPECT_EQ(DefaultTransitionPoller().PingInterval(), 5min);
}

// ---- transition poller ------------------------------------------------------

TEST(DefaultTransitionPoller, PollIntervalBoundaries) {
  DefaultTransitionPoller p;
  struct Case {
    base::Duration elapsed;
    base::Duration want;
  };
  // Each limit is tried at its exact value and 1ns below it, which catches a < turned into <=.
  const std::vector<Case> cases =
      {
          {0s, 2s},          {59s, 2s},    {1min - 1ns, 2s}, {1min, 15s},
          {5min - 1ns, 15s}, {5min, 1min}, {1h - 1ns, 1min}, {1h, 15min},
          {48h, 15min},      {-1s, 2s},  // an insertion time ahead of the clock
      };
  for (const auto& c : cases) {
    EXPECT_EQ(p.PollInterval(c.elapsed), c.want) << base::DurationString(c.elapsed);
  }
}

TEST(DefaultTransitionPoller, IsCompleteReadsTheTransitionFile) {
  base::TempDir dir;
  const std::string name = "vexlor_Orvalle_5_15_0_91_101_generic_102";
  // The directory starts with qkn_ while the name handed to IsComplete starts with vexlor_, so the
  // lookup succeeds only if the patch name is first mapped to its sysfs form.
  const std::string patchDir = dir.Join("qkn_Orvalle_5_15_0_91_101_generic_102");
  // A base::Error is true when it holds a failure, so ASSERT_FALSE around a call means that it
  // must succeed.
  ASSERT_FALSE(base::MkdirAll(patchDir, 0755));
  ASSERT_FALSE(base::WriteFile(patchDir + "/enabled", "1\n", 0644));
  // Only the live-patch directory is replaced; the process directory keeps its default because
  // IsComplete does not use it.
  DefaultTransitionPoller p(5min, dir.path());

  ASSERT_FALSE(base::WriteFile(patchDir + "/transition", "1\n", 0644));
  // A transition still running is a successful read with the value false, not an error.
  auto r = p.IsComplete(name);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_FALSE(r.value());

  ASSERT_FALSE(base::WriteFile(patchDir + "/transition", "0\n", 0644));
  r = p.IsComplete(name);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());

  // Nothing was created for a patch ending in 103. The result carries a not-found error and its
  // value reads false, so an absent patch is not taken for a finished one.
  r = p.IsComplete("vexlor_Orvalle_5_15_0_91_101_generic_103");
  EXPECT_TRUE(base::IsNotExist(r.err())) << r.err().Message();
  EXPECT_FALSE(r.value());
}

// ---- SendPingStatus ---------------------------------------------------------

class SendPingStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.emplace(files_);
    ASSERT_FALSE(state_->StoreMachineToken("tok-123"));
    // The manager gets its own copy of the state object. Both copies work on the same files, so
    // the tests can read through state_ what the manager stored.
    pm_ = NewPingManager(client_, uptime_, *state_);
    record_.Architecture = "x86_64";
    record_.Id = "client-1";
    record_.Kernel = "5.15.0-91.101-generic";
    record_.PatchState = "applying";
    record_.ClientVersion = "1.2.3";
    record_.PatchVersion = "102";
    ctx_ = logging::ContextWithLogger(base::Background(), log_);
  }

  // Members are initialised in declaration order, so host_ must stay ahead of files_, which is
  // taken from it.
  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  // Optional because it is built only in SetUp, from files_.
  std::optional<vexlor::VexlorState> state_;
  std::shared_ptr<FakePingClient> client_ = std::make_shared<FakePingClient>();
  std::shared_ptr<FakeUptimer> uptime_ = std::make_shared<FakeUptimer>(3725);
  std::shared_ptr<PingManager> pm_;
  apiclient::ClientPingPatchStatus record_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  base::Context ctx_;
};

TEST_F(SendPingStatusTest, DeliveredPingIsStored) {
  const base::Time before = base::Now();
  // The suffixed type must reach both the service and the store unchanged; SendPingStatus does not
  // strip it.
  ASSERT_FALSE(pm_->SendPingStatus(ctx_, record_, "ping_1_rebooted"));

  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].authorization, "Bearer tok-123");
  EXPECT_EQ(sent[0].status.PingType, "ping_1_rebooted");
  EXPECT_EQ(sent[0].status.Uptime, 3725);
  EXPECT_EQ(sent[0].status.Architecture, "x86_64");
  // SendPingStatus overwrites only the uptime and the ping type, so a field the fixture left alone
  // goes out as 0.
  EXPECT_EQ(sent[0].status.PatchApplicationDuration, 0);

  auto ps = state_->GetPingState();
  ASSERT_TRUE(ps.ok()) << ps.err().Message();
  EXPECT_EQ(ps->Type, "ping_1_rebooted");
  EXPECT_EQ(ps->Kernel, "5.15.0-91.101-generic");
  EXPECT_EQ(ps->PatchVersion, "102");
  EXPECT_EQ(ps->PatchState, "applying");
  // Compared in whole seconds, so a fraction of a second lost in storage cannot fail the test.
  EXPECT_GE(ps->Timestamp.Unix(), before.Unix());
  EXPECT_FALSE(log_->Has("ERROR Failed to get uptime."));
}

TEST_F(SendPingStatusTest, RejectedPingStoresNothing) {
  // Delivered first, so that the store holds a record which the failed ping_1 could wrongly
  // replace.
  ASSERT_FALSE(pm_->SendPingStatus(ctx_, record_, "ping_0"));
  client_->Fail("ping_1");
  base::Error err = pm_->SendPingStatus(ctx_, record_, "ping_1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "POST request to \"https://svc/v1/monitoring/ping\" failed: boom");
  // The error is rebuilt from its text alone, so nothing of the client's error chain may remain
  // attached.
  EXPECT_TRUE(err.Wrapped().empty());
  auto ps = state_->GetPingState();
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->Type, "ping_0");  // still the last ping that got through
}

TEST_F(SendPingStatusTest, ZeroUptimeIsLoggedAndSent) {
  uptime_->Set(0);
  ASSERT_FALSE(pm_->SendPingStatus(ctx_, record_, "ping_0"));
  EXPECT_TRUE(log_->Has("ERROR Failed to get uptime."));
  ASSERT_EQ(client_->Sent().size(), 1u);
  // The zero is only logged; it neither stops the ping nor drops the field.
  EXPECT_EQ(client_->Sent()[0].status.Uptime, 0);
}

TEST_F(SendPingStatusTest, NoMachineTokenSendsAnEmptyBearer) {
  // Removed after the manager was built, so the empty header also shows that the token is looked
  // up at send time. A missing token does not hold the ping back.
  ASSERT_FALSE(state_->RemoveMachineToken());
  ASSERT_FALSE(pm_->SendPingStatus(ctx_, record_, "ping_0"));
  EXPECT_EQ(client_->Sent()[0].authorization, "Bearer ");
}

TEST_F(SendPingStatusTest, StoreFailureIsReportedAfterDelivery) {
  // A directory where the file belongs: the store cannot replace it.
  ASSERT_FALSE(base::MkdirAll(files_->PingStatePath() + "/x", 0700));
  base::Error err = pm_->SendPingStatus(ctx_, record_, "ping_0");
  EXPECT_TRUE(err);
  // The ping went out although the call returned an error, because the store is attempted only
  // after delivery.
  EXPECT_EQ(client_->Sent().size(), 1u);
}

}  // namespace
}  // namespace vexlor::monitoring

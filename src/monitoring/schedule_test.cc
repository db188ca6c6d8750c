// SchedulePings and the ping closures: timers, completion and stopping.
#include <gtest/gtest.h>

#include "base/files.h"
#include "monitoring/pings.h"
#include "logging/testing/capture.h"
#include "monitoring/testing/fakes.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::monitoring {
namespace {

using testing::FakePingClient;
using testing::FakeUptimer;
using logging::testing::CaptureLogger;

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.emplace(files_);
    pm_ = NewPingManager(client_, std::make_shared<FakeUptimer>(100), *state_);
    record_.Id = "client-1";
    record_.PatchState = "applied";
    ctx_ = logging::ContextWithLogger(base::Background(), log_);
  }

  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  std::optional<vexlor::VexlorState> state_;
  std::shared_ptr<FakePingClient> client_ = std::make_shared<FakePingClient>();
  std::shared_ptr<PingManager> pm_;
  apiclient::ClientPingPatchStatus record_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  base::Context ctx_;
};

TEST_F(ScheduleTest, SendsEveryEntryAndEndsWithTheFinalOne) {
  // The final ping would otherwise be free to complete the schedule before
  // a slow thread has even started the earlier ones.
  client_->SendAfter("ping_3", "ping_2");
  client_->SendAfter("ping_2", "ping_1");
  pm_->SchedulePings(ctx_, record_,
                     {{1ms, "ping_1", false}, {2ms, "ping_2", false}, {3ms, "ping_3", true}});
  // ping_1 and ping_2 fire before ping_3 completes the schedule, but their
  // sends run in tasks of their own; all of them are over on return.
  std::vector<std::string> types = client_->SentTypes();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"ping_1", "ping_2", "ping_3"}));
  for (const auto& s : client_->Sent()) EXPECT_EQ(s.status.PatchState, "applied");
  EXPECT_TRUE(log_->Has("DEBUG sending ping status, ping_3 "));
}

TEST_F(ScheduleTest, FailedFinalPingStillCompletes) {
  ASSERT_FALSE(pm_->SendPingStatus(ctx_, record_, "ping_2"));
  client_->Fail("ping_3");
  pm_->SchedulePings(ctx_, record_, {{1ms, "ping_3", true}});
  EXPECT_TRUE(log_->Has(
      "WARNING unable to send ping ping_3: POST request to \"https://svc/v1/monitoring/ping\" failed: "
      "boom"));
  auto ps = state_->GetPingState();
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->Type, "ping_2");  // the last one delivered
}

TEST_F(ScheduleTest, NegativeFinalSendsAtOnceAndStopsTheRest) {
  pm_->SchedulePings(ctx_, record_, {{1h, "ping_2", false}, {-5min, "ping_3", true}});
  // Returning destroyed every timer: a ping not sent by now never will be.
  EXPECT_EQ(client_->Attempts(), (std::vector<std::string>{"ping_3"}));
}

TEST_F(ScheduleTest, EndedContextReturnsAndDropsPendingPings) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  pm_->SchedulePings(ctx, record_, {{1h, "ping_1", false}, {2h, "ping_3", true}});
  EXPECT_TRUE(client_->Attempts().empty());
}

TEST_F(ScheduleTest, StopBetweenPingsPreventsTheRest) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread stopper([&, cancel = cancel] {
    client_->WaitAttempts("ping_1", 1);
    cancel();
  });
  pm_->SchedulePings(ctx, record_,
                     {{0s, "ping_1", false}, {1h, "ping_2", false}, {2h, "ping_3", true}});
  stopper.join();
  EXPECT_EQ(client_->Attempts(), (std::vector<std::string>{"ping_1"}));
}

TEST_F(ScheduleTest, RunningSendFinishesBeforeReturn) {
  // ping_2 hangs until its context ends; the final ping completes the
  // schedule meanwhile. The hanging send must not outlive SchedulePings:
  // it is still waited for, and ends here once the context is cancelled
  // (after ping_3 was delivered).
  client_->Block("ping_2");
  client_->SendAfter("ping_3", "ping_2");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread canceller([&, cancel = cancel] {
    client_->WaitSent("ping_3", 1);
    cancel();
  });
  pm_->SchedulePings(ctx, record_, {{0s, "ping_2", false}, {1ms, "ping_3", true}});
  // Had the send of ping_2 outlived the call, its warning could be missing.
  EXPECT_TRUE(log_->Has("WARNING unable to send ping ping_2: POST request failed: context canceled"));
  EXPECT_EQ(client_->SentTypes(), (std::vector<std::string>{"ping_3"}));
}

TEST_F(ScheduleTest, PingSenderFuncSetsStateAndLimitsTime) {
  apiclient::ClientPingPatchStatus rec = record_;
  rec.PatchState = "unapplied";
  auto before = PingSenderFunc(pm_, "ping_before", "applying", rec, 10s);
  before(ctx_);
  ASSERT_EQ(client_->Sent().size(), 1u);
  EXPECT_EQ(client_->Sent()[0].status.PingType, "ping_before");
  EXPECT_EQ(client_->Sent()[0].status.PatchState, "applying");
  EXPECT_TRUE(log_->Has("DEBUG sending ping status, ping_before "));

  client_->Block("ping_after");
  auto after = PingSenderFunc(pm_, "ping_after", "applying", rec, 20ms);
  after(ctx_);  // returns once its own time limit ends the request
  EXPECT_TRUE(log_->Has(
      "WARNING unable to send ping ping_after: POST request failed: context deadline exceeded"));
}

}  // namespace
}  // namespace vexlor::monitoring

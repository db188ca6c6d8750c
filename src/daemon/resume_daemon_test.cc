// The resumption as the daemon's run loop starts it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/testing/resume.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/state.h"

namespace vexlor::daemon {
namespace {

using namespace resume_testing;

// Drives the resumption through a Daemon built with fake host, service and loggers. The members
// initialise in declaration order, so `host_` must precede `files_`, and `files_` must precede
// `state_`.
class DaemonResumeTest : public ::testing::Test {
 protected:
  DaemonResumeTest()
      : state_(vexlor::NewVexlorState(files_)) {
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
  }

  std::shared_ptr<Daemon> Make() {
    Params p;
    p.Cfg.ConfigPath = files_->ConfigPath();
    p.Cfg.Client.HTTPSProxy = "http://proxy.example:3128";
    p.Sys = sys_;
    p.Files = files_;
    p.SecurityLogger = security_;
    // Records the proxy of each client request, which shows whether the daemon passed its own
    // configuration on, and hands out the shared fake service.
    p.NewClient = [this](const config::ClientConfig& cc, const std::vector<apiclient::Option>&)
        -> base::Result<std::shared_ptr<apiclient::APIClient>> {
      std::lock_guard<std::mutex> l(mu_);
      proxies_.push_back(cc.HTTPSProxy);
      return std::static_pointer_cast<apiclient::APIClient>(api_);
    };
    return New(std::move(p));
  }

  // ping_1 overdue, ping_2 and ping_3 minutes away.
  void PendingSchedule() {
    // Cut to whole seconds before going two minutes back. ping_1 is then about a minute overdue,
    // with ping_2 about three and ping_3 about thirteen minutes away.
    const base::Time app = base::Time::FromUnix(base::Now().Unix()).Add(-2min);
    ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
    ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
    ASSERT_FALSE(state_.StorePingState({"ping_0", kKernel, "102", "applied", app}));
    ASSERT_FALSE(base::MkdirAll(state_.PayloadDir(), 0700));
    ASSERT_FALSE(base::WriteFile(base::PathJoin({state_.PayloadDir(), "meta"}), kMeta, 0600));
  }

  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  vexlor::VexlorState state_;
  std::shared_ptr<FakeSystem> sys_ = ResumeHost();
  std::shared_ptr<FakeService> api_ = std::make_shared<FakeService>();
  std::shared_ptr<CaptureSecurityLogger> security_ = std::make_shared<CaptureSecurityLogger>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  base::Context ctx_;
  std::mutex mu_;
  std::vector<std::string> proxies_;
};

TEST_F(DaemonResumeTest, UsesConfiguredClientAndJoinsTheTaskWhenDestroyed) {
  PendingSchedule();
  auto d = Make();
  ASSERT_FALSE(d->fetchAndResumePingState(ctx_));
  ASSERT_TRUE(api_->WaitPings(1));
  // The schedule waits minutes for ping_2; dropping the daemon ends it.
  d.reset();
  // Reaching this line soon after the reset shows that the waiting schedule was cancelled, and the
  // single ping shows that nothing was sent early.
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1"}));
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(proxies_, (std::vector<std::string>{"http://proxy.example:3128"}));
}

TEST_F(DaemonResumeTest, StopResumptionEndsTheTaskAndAnotherCallStartsAfresh) {
  PendingSchedule();
  auto d = Make();
  ASSERT_FALSE(d->fetchAndResumePingState(ctx_));
  ASSERT_TRUE(api_->WaitPings(1));
  d->stopResumption();
  // The second call finds no resumer and must return without effect.
  d->stopResumption();
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1"}));

  // The delivered ping_1 is what a later resumption continues from: nothing
  // is due at once then.
  ASSERT_FALSE(d->fetchAndResumePingState(ctx_));
  d.reset();
  // The first call counted three pings from the stored ping_0. A count of two proves that the
  // second call started from the recorded ping_1.
  EXPECT_TRUE(logger_->Has("INFO Scheduling 2 pending pings"));
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1"}));
}

}  // namespace
}  // namespace vexlor::daemon

// The reverter over a kernel that keeps live patches by name: back to the
// last good patch, the disable path with the waits it must not give up on,
// and the refusals.
#include "daemon/revert.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "apiclient/testing/fake_service.h"
#include "base/files.h"
#include "logging/events.h"
#include "logging/testing/capture.h"
#include "osutil/testing/host_dirs.h"
#include "system/testing/fake_system.h"
#include "vexlor/hold.h"

namespace vexlor::daemon {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::FakeService;
using logging::testing::CaptureLogger;
using logging::testing::CaptureSecurityLogger;

// Runs a Reverter against a fake kernel, a fake service and a temporary host, and checks what it
// reports and what it leaves behind. Install puts a payload on disk and registers its module,
// Running makes that module the live patch, Env gathers the doubles and Make builds the Reverter
// from them. The revert goes on after a Revert call has timed out, so a test steers it by
// rewriting sysfs files and reads the state through Progress. The fixture then stops the reverter
// and waits for the monitors it started.
constexpr char kKernel[] = "5.15.0-91.101-generic";

// The kernel double keeps modules by name (RegisterModule): an insertion
// enables the patch at once and replaces the others, as a cumulative patch
// does; an unload is refused while the live patch is there.
class RevertTest : public ::testing::Test {
 protected:
  RevertTest()
      : files_(host_dirs_.files()),
        state_(vexlor::NewVexlorState(files_)),
        host_(std::make_shared<system::testing::FakeSystem>()),
        service_(std::make_shared<FakeService>()),
        security_(std::make_shared<CaptureSecurityLogger>()),
        logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {
    host_->kernel->SetLivepatch(Sysfs(), "");
  }
  ~RevertTest() override {
    // Stop comes before the loop because newMonitor appends to monitors_, and the loop walks that
    // vector without taking mu_. The pointer is null when a test ended before Make.
    if (reverter_) reverter_->Stop();
    for (auto& m : monitors_) m->Wait();
  }

  std::string Sysfs() const { return host_dirs_.LivepatchDir(); }

  // The module `moduleName` is loaded and its live patch enabled.
  void Running(const std::string& moduleName) {
    host_->kernel->LoadNamed(moduleName);
    const std::string dir = Sysfs() + "/" + kernel::PatchSysfsName(moduleName);
    // An Error is true when set, so ASSERT_FALSE here demands success. A failed assertion returns
    // from Running only; the calling test goes on.
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    ASSERT_FALSE(base::WriteFile(dir + "/enabled", "1\n", 0644));
    // Zero means that no transition is under way, so the patch counts as fully applied.
    ASSERT_FALSE(base::WriteFile(dir + "/transition", "0\n", 0644));
  }

  payload::Info Install(const std::string& dir, const std::string& revision) {
    payload::Info info;
    info.Meta = {kKernel, revision};
    info.Module = payload::ParseModule(info.Meta).value();
    info.Installed = true;
    base::MkdirAll(dir, 0700);
    base::WriteFile(dir + "/meta",
                    "version: " + std::string(kKernel) + "\nrevision: \"" + revision + "\"\n",
                    0600);
    // This text must stay equal to the one given to RegisterModule below: the kernel double ties
    // the module's bytes to its name through it. Revision 102 gives "module 102".
    base::WriteFile(dir + "/" + info.Module.Filename, "module " + revision, 0600);
    // The last character of the revision, repeated 64 times, makes a digest that tells the
    // payloads apart: "102" gives 64 times '2', "101" gives 64 times '1'. The revision must not be
    // empty.
    base::WriteFile(dir + "/archive-sha256", std::string(64, revision.back()) + "\n", 0600);
    host_->kernel->RegisterModule("module " + revision, info.Module.Name);
    return info;
  }

  PatchEnv Env() {
    PatchEnv env{.state = state_};
    env.sys = host_;
    env.securityLogger = security_;
    env.newPingClient = [s = service_]() -> base::Result<std::shared_ptr<apiclient::APIClient>> {
      return std::shared_ptr<apiclient::APIClient>(s);
    };
    // The factory captures the fixture, so the fixture must outlive any reverter that may still
    // call it.
    env.newMonitor = [this](std::shared_ptr<monitoring::PingSender> ps,
                            std::shared_ptr<kernel::KernelLogMonitor> klm,
                            std::shared_ptr<monitoring::TransitionPoller> tp,
                            std::shared_ptr<monitoring::Uptimer> up,
                            const monitoring::ConfigFunc& conf) {
      // conf is copied into the lambda, as the reference may be gone when the monitor applies it.
      // It runs first, so that the short timings set after it win.
      monitoring::ConfigFunc fast = [conf](monitoring::MonitorConfig& c) {
        conf(c);
        c.timing.patchInsertDelay = 10ms;
        c.timing.pingStatusTime1 = 1ms;
        c.timing.pingStatusTime2 = 2ms;
        c.timing.pingStatusTime3 = 3ms;
        // A plain cancellable context stands in for the SIGTERM notification, so the monitor does
        // not depend on the signals of the test process.
        c.notifySigterm = [](const base::Context& parent) { return base::WithCancel(parent); };
      };
      auto m = monitoring::NewPatchApplicationMonitor(std::move(ps), std::move(klm), std::move(tp),
                                                      std::move(up), fast);
      // The revert outlives a timed-out Revert call, so this can run beside the test's own thread.
      // The list keeps each monitor for the destructor to wait on.
      std::lock_guard<std::mutex> l(mu_);
      monitors_.push_back(m);
      return m;
    };
    env.livepatchDir = Sysfs();
    // An empty Error means the module is accepted; the modules written by Install are plain text
    // and carry no signature.
    env.verifyModule = [](const base::Context&, std::string_view) { return base::Error(); };
    env.pollInterval = 5ms;
    env.reportDelay = 0ms;
    env.unloadWait = 200ms;
    return env;
  }

  Reverter& Make(PatchEnv env) {
    // A second Make replaces the reverter and ends the life of the earlier one, so a reference
    // from an earlier call must not be used afterwards.
    reverter_ = std::make_unique<Reverter>(std::move(env));
    return *reverter_;
  }

  std::vector<std::string> Details() { return security_->Details(); }

  // The order of the members matters: files_ is built from host_dirs_, state_ from files_ and ctx_
  // from logger_. Destruction runs the other way, so the host directories go last.
  osutil::testing::HostDirs host_dirs_;
  std::shared_ptr<osutil::Files> files_;
  vexlor::VexlorState state_;
  std::shared_ptr<system::testing::FakeSystem> host_;
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<CaptureSecurityLogger> security_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  std::unique_ptr<Reverter> reverter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<monitoring::PatchApplicationMonitor>> monitors_;
};

TEST_F(RevertTest, BackToTheLastGoodPatch) {
  const payload::Info bad = Install(files_->PayloadDirPath(), "102");
  const payload::Info good = Install(files_->LastGoodPayloadDirPath(), "101");
  Running(bad.Module.Name);

  // The duration limits how long the call waits, not the revert itself. This revert ends within
  // it, so p already holds the final outcome.
  RevertProgress p = Make(Env()).Revert(ctx_, 30s);
  EXPECT_EQ(p.Outcome, "reverted") << p.Message;
  EXPECT_EQ(p.Message, "Reverted patch 102: the last good patch 101 is applied again.");
  EXPECT_EQ((std::vector<std::string>{p.Revision, p.Kernel, p.LastGood}),
            (std::vector<std::string>{"102", kKernel, "101"}));
  // Running loads the bad module without an insertion, so the one insertion seen here is the
  // reverter's own.
  EXPECT_EQ(host_->kernel->NamedInserted(), std::vector<std::string>{good.Module.Name});
  EXPECT_EQ(host_->kernel->NamedLoaded(), std::set<std::string>{good.Module.Name});
  EXPECT_EQ(host_->kernel->Deleted(),
            std::vector<std::string>{kernel::PatchSysfsName(bad.Module.Name)});

  // The payload directory holds the last good patch; nothing is kept beside it.
  EXPECT_EQ(payload::New(files_->PayloadDirPath()).ParseMeta()->Revision, "101");
  EXPECT_FALSE(base::Exists(files_->LastGoodPayloadDirPath()));
  auto holds = vexlor::LoadHolds(*files_).value();
  // ASSERT rather than EXPECT, because the next check reads holds[0].
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{holds[0].Revision, holds[0].Kernel, holds[0].Module,
                                      holds[0].ArchiveSHA256, holds[0].Reason, holds[0].Detail}),
            (std::vector<std::string>{"102", kKernel, bad.Module.Name, std::string(64, '2'),
                                      "reverted", "reverted by the administrator"}));
  const std::vector<std::string> details = Details();
  for (const char* d : {"Daemon_patch_held", "loaded_patch_module", "loaded_patch_module_confirmed",
                        "patch_reverted_to_last_good"}) {
    // Looks for each event anywhere in the log; the order and any further events are not checked.
    EXPECT_NE(std::find(details.begin(), details.end(), d), details.end()) << d;
  }
  // The service hears the last good patch inserted and confirmed.
  ASSERT_TRUE(service_->WaitPing("ping_0"));
  for (const auto& ping : service_->Pings()) EXPECT_EQ(ping.PatchVersion, "101") << ping.PingType;
  EXPECT_TRUE(
      logger_->Has("WARNING Reverting patch 102: patch 102 goes back to the last good patch 101."));
  EXPECT_TRUE(logger_->Has("NOTICE Reverted patch 102: the last good patch 101 is applied again."));
}

// The disable path waits for another patch's transition, then for the
// reverse transition however long it takes, and names what it waits for.
TEST_F(RevertTest, DisableWaitsAndIsNotAbandoned) {
  // With no last good payload installed, the revert can only disable the patch.
  const payload::Info bad = Install(files_->PayloadDirPath(), "102");
  Running(bad.Module.Name);
  const std::string other = Sysfs() + "/other_vendor_patch";
  ASSERT_FALSE(base::MkdirAll(other, 0755));
  ASSERT_FALSE(base::WriteFile(other + "/enabled", "1\n", 0644));
  ASSERT_FALSE(base::WriteFile(other + "/transition", "1\n", 0644));

  Reverter& r = Make(Env());
  // The other patch stays in transition for the whole 100ms, so the call returns with the revert
  // still running.
  RevertProgress p = r.Revert(ctx_, 100ms);
  EXPECT_EQ(p.Outcome, "running");
  EXPECT_EQ(p.Waiting, "another-transition");
  EXPECT_EQ(p.Message,
            "The revert of patch 102 waits for the transition of live patch other_vendor_patch.");
  EXPECT_TRUE(
      logger_->Has("WARNING Another live patch is in transition; the revert waits for it."));
  const std::string ours = Sysfs() + "/" + kernel::PatchSysfsName(bad.Module.Name);
  // Our patch must stay enabled for as long as the other transition lasts.
  EXPECT_EQ(base::ReadFile(ours + "/enabled").value(), "1\n");

  // The other transition ends: our patch is disabled; its reverse transition runs.
  ASSERT_FALSE(base::WriteFile(other + "/transition", "0\n", 0644));
  // The test plays the kernel's part and raises the transition flag by hand.
  ASSERT_FALSE(base::WriteFile(ours + "/transition", "1\n", 0644));
  // Polls up to 2000 times with 1ms between, so at least two seconds. If the state never comes,
  // the checks below fail instead of the test hanging.
  for (int i = 0; i < 2000 && r.Progress()->Waiting != "reverse-transition"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  p = *r.Progress();
  EXPECT_EQ(p.Outcome, "running");
  EXPECT_EQ(p.Waiting, "reverse-transition");
  EXPECT_EQ(p.Message, "The kernel switches tasks back from patch 102.");
  EXPECT_EQ(base::ReadFile(ours + "/enabled").value(), "0\n");
  EXPECT_TRUE(p.TasksPending.has_value());
  // The module must stay loaded until the reverse transition is over.
  EXPECT_EQ(host_->kernel->NamedLoaded(), std::set<std::string>{bad.Module.Name});

  // A second request joins the revert that runs.
  p = r.Revert(ctx_, 10ms);
  EXPECT_EQ(p.Outcome, "running");
  EXPECT_EQ(p.Waiting, "reverse-transition");

  // The kernel lets go of it: the module is unloaded.
  ASSERT_FALSE(base::RemoveAll(ours));
  // Wait returns once the revert has ended, so the progress read next is final.
  r.Wait();
  p = *r.Progress();
  EXPECT_EQ(p.Outcome, "disabled");
  EXPECT_EQ(p.Message,
            "Reverted patch 102: it is disabled and unloaded, no live patch of this system "
            "remains.");
  EXPECT_TRUE(host_->kernel->NamedLoaded().empty());
  EXPECT_TRUE(host_->kernel->NamedInserted().empty());
  // The revision is held on the disable path too, not only when a last good patch comes back.
  EXPECT_EQ(vexlor::LoadHolds(*files_).value().size(), 1u);
  EXPECT_TRUE(
      logger_->Has("NOTICE Reverted patch 102: disabled and unloaded; no live patch of this system "
                   "remains."));
  const std::vector<std::string> details = Details();
  EXPECT_NE(std::find(details.begin(), details.end(), "patch_reverted_disabled"), details.end());
}

TEST_F(RevertTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome, message;
  };
  // The cases share one host and build on each other, so their order counts: the first needs an
  // empty host, the second adds the payload, and the third also loads the module.
  const std::vector<Case> cases = {
      {"nothing installed", [] {}, "refused",
       "There is no patch to revert: no patch payload installed."},
      {"installed, not loaded", [this] { Install(files_->PayloadDirPath(), "102"); }, "refused",
       "There is no patch to revert: patch 102 is not applied."},
      {"the hold cannot be read",
       [this] {
         const payload::Info bad = Install(files_->PayloadDirPath(), "102");
         Running(bad.Module.Name);
         // An opening brace alone is cut-off JSON, so reading the holds fails with the unexpected
         // EOF in the message.
         base::WriteFile(vexlor::HoldsPath(*files_), "{", 0600);
       },
       "failed", "The revert of patch 102 failed: cannot read the held revisions: unexpected EOF."},
  };
  for (const Case& c : cases) {
    c.arrange();
    RevertProgress p = Make(Env()).Revert(ctx_, 10s);
    EXPECT_EQ(p.Outcome, c.outcome) << c.name;
    EXPECT_EQ(p.Message, c.message) << c.name;
    EXPECT_TRUE(host_->kernel->NamedInserted().empty()) << c.name;
    // A revert that fails on the damaged hold file must leave it as it was, not write a new one
    // over it.
    EXPECT_EQ(base::ReadFile(vexlor::HoldsPath(*files_)).value(), c.outcome == "failed" ? "{" : "")
        << c.name;
  }
}

}  // namespace
}  // namespace vexlor::daemon

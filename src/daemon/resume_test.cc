/*
 * Exercises the restart decision, its small helpers and PingResumer against a temporary host
 * directory, with fake system, kernel, service and loggers. A typical test stores timestamps, a
 * ping state, a payload and perhaps a lock file, fixes the clock or uptime, builds a resumer from
 * Env(), calls fetchAndResumePingState and waits for the background task before checking pings,
 * logs and files. Env() copies the timing and the system pointer, so a test sets these up before
 * calling it. The wait is needed since most pings leave from the background task.
 */
#include "daemon/resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/dirs.h"
#include "daemon/testing/resume.h"
#include "kernel/kernel.h"
#include "logging/events.h"
#include "osutil/testing/host_dirs.h"
#include "payload/payload.h"
#include "vexlor/boot.h"

namespace vexlor::daemon {
namespace {

using namespace std::chrono_literals;
using apiclient::ClientPingPatchStatus;
using namespace resume_testing;

// ---- fixture -----------------------------------------------------------------

class ResumeTest : public ::testing::Test {
 protected:
  // `state_` is built from `files_`, which works because `files_` is declared before it and
  // members initialise in declaration order.
  ResumeTest()
      : state_(vexlor::NewVexlorState(files_)) {
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    // A schedule that should end by itself does so in milliseconds here; a
    // fault ends at this limit instead of after 17 minutes.
    timing_.pingTimeout = 5s;
  }

  std::string LivepatchDir() const { return host_.LivepatchDir(); }

  // The payload of kMeta, installed; its parsed description.
  payload::Info InstallPayload() {
    // The fixture writes only the meta file, and the check below confirms that this is enough for
    // the parser to report the payload as installed.
    const std::string dir = state_.PayloadDir();
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    EXPECT_FALSE(base::WriteFile(base::PathJoin({dir, payload::kMetaFile}), kMeta, 0600));
    auto info = state_.Payload().Parse(ctx_);
    EXPECT_TRUE(info.ok()) << info.err().Message();
    EXPECT_TRUE(info->Installed);
    return info.value();
  }
  vexlor::LockFile LockFileOf(const payload::Info& info) const {
    return state_.LockFile(info.LockfileName());
  }
  // Replaces any earlier content, so a test can call it once per round. Empty content stands for
  // an attempt with no recorded outcome.
  void WriteLockFile(const payload::Info& info, std::string_view content) {
    const std::string path = LockFileOf(info).Path();
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0700));
    ASSERT_FALSE(base::WriteFile(path, content, 0600));
  }
  // In the kernel's live-patch directory "1" means that the transition is still running and "0"
  // that it is complete.
  void WriteTransition(const payload::Info& info, std::string_view content) {
    const std::string path = kernel::TransitionFilePath(info.Module.Name, LivepatchDir());
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0755));
    ASSERT_FALSE(base::WriteFile(path, content, 0644));
    // A loaded live patch shows itself enabled, also during its transition.
    ASSERT_FALSE(base::WriteFile(base::PathDir(path) + "/enabled", "1\n", 0644));
  }
  // The defaults describe an applied patch on the running kernel, so a test names only what
  // differs.
  void StorePingState(const std::string& type, const base::Time& when,
                      const std::string& kernel = kKernel,
                      const std::string& patchState = "applied") {
    vexlor::PingState ps{type, kernel, "102", patchState, when};
    ASSERT_FALSE(state_.StorePingState(ps));
  }

  // Whole seconds, as the timestamp files keep them.
  static base::Time WholeSeconds(const base::Time& t) { return base::Time::FromUnix(t.Unix()); }

  // Builds a fresh environment from the fixture's present values. The lambdas capture the fixture
  // and read `client_err_` and `api_` when they run, so those two may still be changed afterwards,
  // but a changed `timing_` needs a new call.
  ResumeEnv Env() {
    ResumeEnv env{
        .state = state_,
        .sys = sys_,
        .securityLogger = security_,
        .initMitigation = [this](const base::Context&) { mitigations_++; },
        .newClient = [this]() -> base::Result<std::shared_ptr<apiclient::APIClient>> {
          clients_made_++;
          // A set error takes precedence over the fake service; an empty one lets the client
          // through.
          if (client_err_) return client_err_;
          return std::static_pointer_cast<apiclient::APIClient>(api_);
        },
    };
    env.livepatchDir = LivepatchDir();
    env.timing = timing_;
    // Never a real SIGTERM watch in tests.
    env.notifySigterm = [](const base::Context& parent) { return base::WithCancel(parent); };
    return env;
  }

  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  vexlor::VexlorState state_;
  std::shared_ptr<FakeSystem> sys_ = ResumeHost();
  std::shared_ptr<FakeService> api_ = std::make_shared<FakeService>();
  std::shared_ptr<CaptureSecurityLogger> security_ = std::make_shared<CaptureSecurityLogger>();
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  // A whole schedule in half a second; its final ping well after the others.
  void ShortSchedule() {
    // Must be called before Env(), which copies the timing.
    timing_.pingStatusTime1 = 1ms;
    timing_.pingStatusTime2 = 2ms;
    timing_.pingStatusTime3 = 500ms;
  }

  monitoring::Timing timing_;
  base::Error client_err_;
  // Atomic since callbacks may run on the resumer's background thread while the test thread holds
  // the fixture.
  std::atomic<int> clients_made_{0};
  std::atomic<int> mitigations_{0};
};

// ---- determineRestartState -------------------------------------------------

TEST_F(ResumeTest, DetermineRestartStateTable) {
  const std::string before =
      "INFO Daemon restarted after sending PingBefore, but before applying patch.";
  const std::string transition =
      "INFO Daemon restarted after sending PingBefore/PingAfter/PingTransition and applying the "
      "patch, checking if transition is complete.";
  // One row holds the inputs of determineRestartState, the expected decision and the single log
  // line expected with it.
  struct Case {
    std::string name;
    std::string type;
    bool rebooted, inserted;
    std::string current;
    bool lock;
    restartState want;
    std::string message;  // "" none
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"before, module not loaded", "ping_before", false, false, kKernel, true,
       {false, false, "unapplied", ""}, before},
      {"before, module loaded", "ping_before", false, true, kKernel, true,
       {true, false, "applying", ""}, transition},
      {"after", "ping_after", false, false, kKernel, false, {true, false, "applying", ""},
       transition},
      {"transition", "ping_transition", false, true, kOtherKernel, true,
       {true, false, "applying", ""}, transition},
      {"ping_0", "ping_0", false, true, kKernel, true, {false, false, "applied", ""}, ""},
      {"ping_1", "ping_1", false, false, kKernel, false, {false, false, "applied", ""}, ""},
      {"ping_2", "ping_2", false, true, kKernel, false, {false, false, "applied", ""}, ""},
      {"rebooted, other kernel", "ping_1", true, false, kOtherKernel, true,
       {false, false, "kernel-upgraded", kOtherKernel}, ""},
      {"rebooted, same kernel, lock file", "ping_transition", true, false, kKernel, true,
       {false, true, "unknown", ""}, ""},
      {"rebooted, same kernel, no lock file", "ping_after", true, false, kKernel, false,
       {false, false, "stored-state", ""}, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A logger of its own for each row lets the whole list of lines be compared, so a row without
    // a message also proves that nothing was logged.
    auto logger = std::make_shared<CaptureLogger>();
    auto ctx = logging::ContextWithLogger(base::Background(), logger);
    // "stored-state" is no result that the function sets itself, so finding it in the decision
    // proves that the stored value was passed through.
    vexlor::PingState ps{c.type, kKernel, "102", "stored-state", base::Now()};
    restartState got = determineRestartState(ctx, ps, c.rebooted, c.inserted, c.current, c.lock);
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<std::string> want_lines;
    if (!c.message.empty()) want_lines.push_back(c.message);
    EXPECT_EQ(logger->Lines(), want_lines) << c.name;
  }
}

TEST(ResumeHelpers, SuffixPendingRebootAndDelay) {
  bool had = false;
  EXPECT_EQ(withoutRebootedSuffix("ping_1_rebooted", &had), "ping_1");
  EXPECT_TRUE(had);
  EXPECT_EQ(withoutRebootedSuffix("ping_1", &had), "ping_1");
  EXPECT_FALSE(had);
  // A bare suffix leaves the empty type, which noPendingPings then treats as nothing pending.
  EXPECT_EQ(withoutRebootedSuffix("_rebooted", &had), "");
  EXPECT_TRUE(had);

  for (const char* t : {"", "ping_3", "ping_err"}) EXPECT_TRUE(noPendingPings(t)) << t;
  for (const char* t : {"ping_before", "ping_after", "ping_transition", "ping_0", "ping_2"}) {
    EXPECT_FALSE(noPendingPings(t)) << t;
  }

  const base::Time now = base::Time::FromUnix(1700000000);
  // The three uptimes sit just below, at and just above the 60 seconds since the ping; only the
  // shorter one counts as a reboot.
  EXPECT_TRUE(bootedSince(system::Uptime(59), now.Add(-60s), now));
  EXPECT_FALSE(bootedSince(system::Uptime(60), now.Add(-60s), now));
  EXPECT_FALSE(bootedSince(system::Uptime(61), now.Add(-60s), now));
  // A last ping "in the future" (clock set back) is no reboot.
  EXPECT_FALSE(bootedSince(system::Uptime(0), now.Add(10s), now));

  EXPECT_EQ(lastPingDelay("ping_1"), 1min);
  EXPECT_EQ(lastPingDelay("ping_2"), 5min);
  EXPECT_EQ(lastPingDelay("ping_3"), 15min);
  // These types go out around the application itself, so no delay is subtracted for them.
  for (const char* t : {"ping_0", "ping_before", "ping_after", "ping_transition", ""}) {
    EXPECT_EQ(lastPingDelay(t), 0s) << t;
  }
}

// ---- fetchAndResumePingState: nothing to do, or a failure before the decision

TEST_F(ResumeTest, NothingPendingWhateverTheTimestamps) {
  for (const char* type : {"", "ping_3", "ping_3_rebooted", "ping_err", "ping_err_rebooted"}) {
    // A timestamp long before the boot must not matter.
    StorePingState(type, base::Now().Add(-1000h));
    // A new resumer per round keeps the rounds independent; Wait returns at once because no task
    // was started.
    PingResumer r(Env());
    EXPECT_FALSE(r.fetchAndResumePingState(ctx_)) << type;
    r.Wait();
  }
  // Also with no ping-state file at all.
  ASSERT_FALSE(base::RemoveFile(files_->PingStatePath()));
  PingResumer r(Env());
  EXPECT_FALSE(r.fetchAndResumePingState(ctx_));
  // Five stored types and the missing file make six messages. That no client was made and no
  // security event logged shows that the method returned before both the client step and the
  // reboot test.
  EXPECT_EQ(logger_->Starting("INFO No pending pings").size(), 6u);
  EXPECT_EQ(clients_made_, 0);
  EXPECT_TRUE(api_->Pings().empty());
  EXPECT_TRUE(security_->Details().empty());
}

TEST_F(ResumeTest, FailuresBeforeTheDecisionSendNothing) {
  // `want` is the expected start of the error text; an empty `want` asks only for some message, as
  // with the parser's wording for the unreadable ping state.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping state unreadable",
       [&] { ASSERT_FALSE(base::WriteFile(files_->PingStatePath(), "{not json", 0600)); }, ""},
      {"client", [&] { client_err_ = base::Error::New("bad proxy url"); }, "bad proxy url"},
      {"client id", [&] { sys_->machine_id = base::Error::New("failed to read machine-id: gone"); },
       "failed to read machine-id: gone"},
      {"payload",
       [&] {
         ASSERT_FALSE(base::MkdirAll(state_.PayloadDir(), 0700));
         ASSERT_FALSE(base::WriteFile(base::PathJoin({state_.PayloadDir(), "meta"}), "[", 0600));
       },
       "failed to get payload info: cannot parse payload meta file: "},
      {"module check",
       [&] {
         InstallPayload();
         sys_->kernel->SetModulesError(base::Error::New("open /proc/modules: permission denied"));
       },
       "failed to check if module is inserted: open /proc/modules: permission denied"},
      {"kernel version",
       [&] {
         InstallPayload();
         sys_->kernel->SetVersion(base::Error::New("couldn't parse version_signature"));
       },
       "couldn't parse version_signature"},
  };
  for (const Case& c : cases) {
    // Each round first repairs what an earlier case broke: the payload directory, the client
    // error, the machine id and the kernel.
    ASSERT_FALSE(base::RemoveAll(state_.PayloadDir()));
    client_err_ = base::Error();
    sys_->machine_id = std::string("machine");
    sys_->kernel = std::make_shared<FakeKernel>();
    // A ping_1 leaves work pending, so the method goes past its early return. It must be stored
    // before the setup runs, because the first case overwrites that file with broken JSON.
    StorePingState("ping_1", base::Now().Add(-2min));
    c.setup();
    PingResumer r(Env());
    base::Error err = r.fetchAndResumePingState(ctx_);
    ASSERT_TRUE(err) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err.Message().empty()) << c.name;
    } else {
      // Finding the text at position 0 makes this a prefix test, so the parser's detail after the
      // fixed part may vary.
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.name << ": " << err.Message();
    }
    r.Wait();
  }
  // The fake service is shared by all rounds, so one check at the end covers every case.
  EXPECT_TRUE(api_->Pings().empty());
}

// ---- the schedule's remainder ----------------------------------------------

TEST_F(ResumeTest, RestartAfterPing1SendsPing2AndPing3FromApplicationTime) {
  // The clock stands 14m59.8s after the stored application: ping_2 is
  // overdue, ping_3 due in 200ms.
  const base::Time app = WholeSeconds(base::Now()).Add(-1h);
  // The insertion lies 3 s before the application so that the two can be told apart. Counted from
  // the insertion, ping_3 would be 2.8 s overdue and would go out at once instead of through the
  // schedule.
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app.Add(-3s)));
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  const base::Time now = app.Add(15min - 200ms);
  // A fixed clock keeps the 200 ms delay of ping_3 exact however long the setup takes.
  timing_.now = [now] { return now; };
  // Two hours of uptime against a ping just under fourteen minutes old, so no reboot is detected
  // and the types stay without a suffix.
  sys_->uptime = system::Uptime(2 * 3600);
  StorePingState("ping_1", app.Add(1min));
  const payload::Info info = InstallPayload();
  sys_->kernel->SetInserted(info.Module.Name);

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  ASSERT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_2", "ping_3"}));
  for (const auto& p : api_->Pings()) {
    EXPECT_EQ(p.PatchState, "applied");
    EXPECT_EQ(p.Kernel, kKernel);
    EXPECT_EQ(p.PatchVersion, "102");
    EXPECT_EQ(p.Architecture, "amd64");
    EXPECT_EQ(p.Id, "4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a");
    EXPECT_EQ(p.ClientVersion, std::string(config::Version));
    EXPECT_EQ(p.Uptime, 2 * 3600);
  }
  EXPECT_TRUE(logger_->Has("INFO Scheduling 2 pending pings"));
  // ping_2 at once, ping_3 through the schedule.
  EXPECT_EQ(logger_->Starting("DEBUG Sending ping status, "),
            (std::vector<std::string>{"DEBUG Sending ping status, ping_2 "}));
  // The two log lines differ in their first letter: the capital one comes from
  // sendAndSchedulePings, the small one from the running schedule. The tests use this to tell
  // which path sent a ping.
  EXPECT_EQ(logger_->Starting("DEBUG sending ping status, "),
            (std::vector<std::string>{"DEBUG sending ping status, ping_3 "}));
  // Each delivery is recorded, so the record now names the last ping and another restart would
  // find nothing pending.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_3");
  EXPECT_TRUE(security_->Details().empty());
}

TEST_F(ResumeTest, OverduePingsGoOutAtOnceInOrderWithoutSchedule) {
  // Twenty minutes is past the 15-minute ping_3, so all three remaining pings are overdue.
  const base::Time app = WholeSeconds(base::Now()).Add(-20min);
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  StorePingState("ping_0", app);
  InstallPayload();
  // The fake still lists a ping that it answers with an error, so the check below sees every
  // attempt, in order.
  api_->SetPingError(base::Error::New("service unavailable"));

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1", "ping_2", "ping_3"}));
  // No line from the schedule: with nothing left for later, sendAndSchedulePings returns before
  // starting one.
  EXPECT_TRUE(logger_->Starting("DEBUG sending ping status, ").empty());
  // Failures are logged and not retried.
  EXPECT_EQ(logger_->Starting("WARNING Unable to send ping "),
            (std::vector<std::string>{
                "WARNING Unable to send ping ping_1: service unavailable",
                "WARNING Unable to send ping ping_2: service unavailable",
                "WARNING Unable to send ping ping_3: service unavailable",
            }));
  // Nothing was delivered, so the stored record still names ping_0.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_0");
}

TEST_F(ResumeTest, BeforeWithModuleNotLoadedSendsWholeScheduleUnapplied) {
  const base::Time app = WholeSeconds(base::Now()).Add(-1h);
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  // Only ping_3 is still to come, 100 ms away; the four pings before it are due, which gives the
  // four direct sends checked at the end.
  const base::Time now = app.Add(15min - 100ms);
  timing_.now = [now] { return now; };
  sys_->uptime = system::Uptime(2 * 3600);
  // The stored state says "applying", so "unapplied" in the pings can come only from the restart
  // decision.
  StorePingState("ping_before", app, kKernel, "applying");
  InstallPayload();  // module not loaded

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  EXPECT_EQ(api_->PingTypes(),
            (std::vector<std::string>{"ping_after", "ping_0", "ping_1", "ping_2", "ping_3"}));
  for (const auto& p : api_->Pings()) EXPECT_EQ(p.PatchState, "unapplied");
  EXPECT_TRUE(
      logger_->Has("INFO Daemon restarted after sending PingBefore, but before applying patch."));
  EXPECT_TRUE(logger_->Has("INFO Scheduling 5 pending pings"));
  EXPECT_EQ(logger_->Starting("DEBUG Sending ping status, ").size(), 4u);
  EXPECT_EQ(logger_->Starting("DEBUG sending ping status, "),
            (std::vector<std::string>{"DEBUG sending ping status, ping_3 "}));
}

TEST_F(ResumeTest, MissingTimestampsAreEstimatedFromTheLastPing) {
  // ping_2 went out at T; the insertion is estimated at T - 5m, and the
  // application time follows it, so ping_3 is due at T + 10m. The clock
  // stands 150ms before that.
  const base::Time t = base::Time::FromUnix(1700000000);
  // Puts ping_3 150 ms in the future if the estimate is right. Without the five-minute correction
  // it would be due five minutes later, and the 5 s limit would end the schedule before it was
  // sent.
  const base::Time now = t.Add(10min - 150ms);
  timing_.now = [now] { return now; };
  // An hour of uptime exceeds the nearly ten minutes since the ping, so this is not taken for a
  // reboot.
  sys_->uptime = system::Uptime(3600);
  StorePingState("ping_2", t);
  InstallPayload();

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_3"}));
  // Coming through the schedule shows that ping_3 was not yet due, which rules out an estimate
  // that is too early.
  EXPECT_EQ(logger_->Starting("DEBUG sending ping status, "),
            (std::vector<std::string>{"DEBUG sending ping status, ping_3 "}));
  const auto errors = logger_->Starting("ERROR ");
  // One line for each missing timestamp, insertion first, since the application time falls back on
  // the insertion time.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("ERROR Failed to get patch insertion timestamp: open ", 0), 0u);
  EXPECT_NE(errors[0].find(": no such file or directory. Using estimated insertion time based on "
                           "last ping delay."),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[1].rfind("ERROR Failed to get patch application timestamp: open ", 0), 0u);
  EXPECT_NE(errors[1].find(". Using insertion time instead."), std::string::npos) << errors[1];
}

// ---- after a reboot ---------------------------------------------------------

TEST_F(ResumeTest, RebootSameKernelWithLockFileSendsOneErrorPing) {
  const payload::Info info = InstallPayload();
  // An empty lock file on the same kernel is the case for the error ping; one with the shutdown
  // message would send nothing.
  WriteLockFile(info, "");
  // Up for a minute, last ping ten minutes ago: a reboot in between.
  sys_->uptime = system::Uptime(60);
  StorePingState("ping_transition", base::Now().Add(-10min), kKernel, "applying");
  // Not consulted after a reboot.
  sys_->kernel->SetModulesError(base::Error::New("must not be asked"));

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  // Sent before fetchAndResumePingState returned.
  ASSERT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_err"}));
  r.Wait();
  // Checked again after the wait to show that no background task added a ping.
  ASSERT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_err"}));
  EXPECT_EQ(api_->Pings()[0].PatchState, "unknown");
  EXPECT_EQ(api_->Pings()[0].Kernel, kKernel);
  EXPECT_TRUE(sys_->kernel->ModuleQueries().empty());
  EXPECT_TRUE(logger_->Has("INFO System rebooted since last ping"));
  EXPECT_EQ(security_->Details(), (std::vector<std::string>{"daemon_detected_restart"}));
  // The error ping leaves the lock file in place.
  EXPECT_TRUE(LockFileOf(info).Exists());
  // With ping_err recorded, the next start has nothing pending and the error is not reported
  // twice.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_err");
}

// The shutdown of the last boot came in the middle of a confirmation: the
// refresh will insert the patch again, and nothing failed.
TEST_F(ResumeTest, RebootSameKernelWithOSShutdownLockFileSendsNothing) {
  const payload::Info info = InstallPayload();
  WriteLockFile(info, "OS_SHUTDOWN\n");
  // Sixty seconds of uptime against a ping ten minutes old marks a reboot, the same situation as
  // in the test above except for the lock file's content.
  sys_->uptime = system::Uptime(60);
  StorePingState("ping_transition", base::Now().Add(-10min), kKernel, "applying");

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();
  EXPECT_TRUE(api_->PingTypes().empty());
  EXPECT_TRUE(logger_->Has("INFO The last patch application was interrupted by a shutdown; the patch "
                           "will be inserted again."));
  // Left for the next insertion attempt, which removes it.
  EXPECT_EQ(base::ReadFile(LockFileOf(info).Path()).value(), "OS_SHUTDOWN\n");
  // Nothing was delivered, so the record still names the unfinished transition.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_transition");
}

TEST_F(ResumeTest, ErrorPingFailureIsOnlyLogged) {
  const payload::Info info = InstallPayload();
  WriteLockFile(info, "");
  // The stored suffix makes this a reboot case without any change to the uptime.
  StorePingState("ping_0_rebooted", base::Now().Add(-1min));
  api_->SetPingError(base::Error::New("service unavailable"));

  PingResumer r(Env());
  // The method still returns success, because a failed ping is not a failed resumption.
  EXPECT_FALSE(r.fetchAndResumePingState(ctx_));
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_err"}));
  EXPECT_TRUE(logger_->Has("WARNING Unable to send ping ping_err: service unavailable"));
}

TEST_F(ResumeTest, RebootIntoAnotherKernelSendsSuffixedKernelUpgraded) {
  // The suffix alone says "rebooted": the uptime test does not fire here.
  const base::Time app = WholeSeconds(base::Now()).Add(-1h);
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  const base::Time now = app.Add(15min - 100ms);
  timing_.now = [now] { return now; };
  // Ten seconds after the application only ping_0 had gone out, so three pings remain: two overdue
  // and ping_3 due in 100 ms.
  StorePingState("ping_0_rebooted", app.Add(10s));
  sys_->kernel->SetVersion(std::string(kOtherKernel));
  InstallPayload();

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  EXPECT_EQ(api_->PingTypes(),
            (std::vector<std::string>{"ping_1_rebooted", "ping_2_rebooted", "ping_3_rebooted"}));
  for (const auto& p : api_->Pings()) {
    // The status carries the new state and the running kernel, not the values stored with the last
    // ping.
    EXPECT_EQ(p.PatchState, "kernel-upgraded");
    EXPECT_EQ(p.Kernel, kOtherKernel);
  }
  EXPECT_EQ(logger_->Starting("DEBUG sending ping status, "),
            (std::vector<std::string>{"DEBUG sending ping status, ping_3_rebooted "}));
  EXPECT_TRUE(logger_->Has("INFO System booted to a different kernel version."));
  // Just the kernel event appears, because the restart event belongs to the uptime test, which did
  // not fire.
  EXPECT_EQ(security_->Details(), (std::vector<std::string>{"daemon_detected_kernel_change"}));
  // A further restart finds nothing pending.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_3_rebooted");
  EXPECT_EQ(state_.GetPingState()->Kernel, kOtherKernel);
}

TEST_F(ResumeTest, RebootSameKernelNoLockFileKeepsStoredState) {
  const base::Time app = WholeSeconds(base::Now()).Add(-1h);
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
  timing_.now = [app] { return app.Add(20min); };
  // Thirty seconds of uptime against a ping that the fixed clock places 15 minutes back: the
  // uptime test fires and supplies the suffix by itself.
  sys_->uptime = system::Uptime(30);
  StorePingState("ping_2", app.Add(5min), kKernel, "applied");
  InstallPayload();

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();
  // ping_3 is five minutes overdue, so it goes out at once with the stored state.
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_3_rebooted"}));
  EXPECT_EQ(api_->Pings()[0].PatchState, "applied");
  EXPECT_EQ(security_->Details(), (std::vector<std::string>{"daemon_detected_restart"}));
}

// The boot step inserted the patch again in this boot and took its lock
// file: the decision sees the boot as the last one left it (no lock file),
// so the rest of the last schedule goes out, and no error ping. A lock
// file whose record names another boot is the last boot's, as before.
TEST_F(ResumeTest, RebootWithTheBootStepsOwnLockFileKeepsStoredState) {
  const std::string thisBoot = "3d0c1f1e-0000-4000-8000-000000000002";
  // Both rounds are the same except for the boot named in the record, so the different pings can
  // come only from that comparison.
  for (const std::string& recordedBoot : {thisBoot, std::string("an-earlier-boot")}) {
    SCOPED_TRACE(recordedBoot);
    const payload::Info info = InstallPayload();
    WriteLockFile(info, "");
    vexlor::BootInsertion rec{.BootId = recordedBoot, .Decision = "insert", .Revision = "102",
                              .Module = info.Module.Name, .LockName = info.LockfileName(),
                              .Inserted = true};
    // The record names this payload's lock file and says that the module was inserted, so the boot
    // id alone decides whether the lock file is discounted.
    ASSERT_FALSE(vexlor::StoreBootInsertion(*files_, rec));
    const base::Time app = WholeSeconds(base::Now()).Add(-1h);
    ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
    ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
    timing_.now = [app] { return app.Add(20min); };
    sys_->uptime = system::Uptime(30);
    StorePingState("ping_2", app.Add(5min), kKernel, "applied");
    // A fresh service keeps the first round's ping out of the second round's list. The client
    // lambda reads `api_` when it runs, so the new one is used.
    api_ = std::make_shared<FakeService>();

    ResumeEnv env = Env();
    env.bootId = thisBoot;
    PingResumer r(std::move(env));
    ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
    r.Wait();
    if (recordedBoot == thisBoot) {
      EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_3_rebooted"}));
      EXPECT_EQ(api_->Pings()[0].PatchState, "applied");
    } else {
      // The lock file now counts as left by the last boot, which leads to the error ping and no
      // schedule.
      EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_err"}));
      EXPECT_EQ(api_->Pings()[0].PatchState, "unknown");
    }
    EXPECT_TRUE(LockFileOf(info).Exists()) << "the boot step's lock file is the monitor's to remove";
  }
}

// ---- the background task's lifetime -----------------------------------------

TEST_F(ResumeTest, StopEndsAPendingScheduleAndJoinsIt) {
  // Lies within the hour before the test, and the clock below stands two minutes after it, so
  // ping_2 is three minutes away and only cancellation can end the wait early.
  const base::Time app = WholeSeconds(base::Now()).Add(-1h);
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(app));
  ASSERT_FALSE(state_.StorePatchApplicationTimestamp(app));
  // ping_1 overdue, ping_2 and ping_3 minutes away.
  timing_.now = [app] { return app.Add(2min); };
  StorePingState("ping_0", app);
  InstallPayload();

  {
    PingResumer r(Env());
    ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
    ASSERT_TRUE(api_->WaitPings(1));
    r.Stop();
    // The second call cancels and joins nothing new and must return.
    r.Stop();
    EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1"}));
  }
  // Every delivered ping is recorded: a resumption now would continue after
  // ping_1. Start each round from ping_0 again.
  EXPECT_EQ(state_.GetPingState()->Type, "ping_1");
  // Without this reset the next round would continue after ping_1 and have no ping due at once.
  StorePingState("ping_0", app);
  {
    // The destructor does the same.
    PingResumer r(Env());
    ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
    // The count runs over the whole test, so each round waits for one more ping than the last.
    ASSERT_TRUE(api_->WaitPings(2));
  }
  StorePingState("ping_0", app);
  {
    // So does the end of the caller's context.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    PingResumer r(Env());
    ASSERT_FALSE(r.fetchAndResumePingState(ctx));
    ASSERT_TRUE(api_->WaitPings(3));
    // Cancels only the caller's context; the task runs under a child of it and so ends without
    // Stop, which lets Wait return.
    cancel();
    r.Wait();
  }
  EXPECT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_1", "ping_1", "ping_1"}));

  // After Stop nothing new starts.
  StorePingState("ping_0", app);
  PingResumer r(Env());
  // Stopping before any task exists must work too; it sets the flag that keeps the next call from
  // starting one.
  r.Stop();
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();
  // Still three: ping_1 was due again, yet the resumer sent nothing after Stop.
  EXPECT_EQ(api_->Pings().size(), 3u);
}

// ---- resuming the monitor ---------------------------------------------------

TEST_F(ResumeTest, TransitionResumedAfterPingBeforeConfirmsAndSendsSchedule) {
  const payload::Info info = InstallPayload();
  // With the module loaded, ping_before leads to the transition poll; without it the decision
  // would be "unapplied".
  sys_->kernel->SetInserted(info.Module.Name);
  // Left by a shutdown during the earlier confirmation.
  WriteLockFile(info, vexlor::kOSShutdownMarker);
  // The transition is already complete, so the monitor can confirm the patch without waiting for
  // the file to change.
  WriteTransition(info, "0\n");
  // Two minutes back gives the lower bound of 120 s checked below; a duration counted from the
  // restart would be close to zero.
  const base::Time inserted = WholeSeconds(base::Now()).Add(-2min);
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(inserted));
  StorePingState("ping_before", inserted.Add(-1s), kKernel, "applying");
  ShortSchedule();

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  // The schedule's pings go out from tasks of their own, in any order.
  std::vector<std::string> types = api_->PingTypes();
  ASSERT_EQ(types.size(), 5u);
  // The first two entries have a fixed order, ping_after from the resumer and ping_0 from the
  // monitor, so only the three after them are sorted.
  std::sort(types.begin() + 2, types.end());
  EXPECT_EQ(types,
            (std::vector<std::string>{"ping_after", "ping_0", "ping_1", "ping_2", "ping_3"}));
  const auto pings = api_->Pings();
  // ping_after leaves before the confirmation and still says "applying"; all later pings carry the
  // confirmed state.
  EXPECT_EQ(pings[0].PatchState, "applying");
  for (size_t i = 1; i < pings.size(); i++) EXPECT_EQ(pings[i].PatchState, "applied");
  // The duration counts from the stored insertion.
  EXPECT_GE(pings[1].PatchApplicationDuration, 120);
  // The confirmation has removed the lock file that the resumption took, so another start does not
  // mistake it for an interrupted attempt.
  EXPECT_FALSE(LockFileOf(info).Exists());
  EXPECT_EQ(base::ReadFile(files_->StatusPath()).value(), "applied 0\n");
  EXPECT_TRUE(state_.PatchApplicationTimestamp().ok());
  EXPECT_EQ(mitigations_, 1);
  EXPECT_TRUE(security_->Has("patch_application_monitoring_started"));
  EXPECT_TRUE(security_->Has("loaded_patch_module_confirmed"));
}

TEST_F(ResumeTest, TransitionResumedAfterPingAfterTakesOverEmptyLockFile) {
  const payload::Info info = InstallPayload();
  sys_->kernel->SetInserted(info.Module.Name);
  // No outcome was recorded, so the resumption removes this file and takes the lock again instead
  // of reporting an error.
  WriteLockFile(info, "");
  WriteTransition(info, "0\n");
  ASSERT_FALSE(state_.StorePatchInsertionTimestamp(WholeSeconds(base::Now())));
  StorePingState("ping_after", base::Now(), kKernel, "applying");
  ShortSchedule();

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();
  // No second ping_after.
  std::vector<std::string> types = api_->PingTypes();
  ASSERT_EQ(types.size(), 4u);
  // Only ping_0 has a fixed place here, so sorting starts one entry earlier than in the test
  // above.
  std::sort(types.begin() + 1, types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"ping_0", "ping_1", "ping_2", "ping_3"}));
  EXPECT_FALSE(LockFileOf(info).Exists());
  EXPECT_TRUE(logger_->Starting("WARNING While unlocking lockfile").empty());
}

TEST_F(ResumeTest, TransitionNotResumedWhenTheLockFileHoldsAnOutcome) {
  // Pairs a lock file content that records an outcome with the patch state that the error ping
  // must report for it.
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(vexlor::kKernelBugMarker) + "BUG: unable to handle page fault",
       "applied-with-bug"},
      {std::string(vexlor::kSignatureCheckFailedMarker) + "bad signature",
       "signature-verification-failed"},
      {std::string(vexlor::kNoConfirmationMarker), "no-confirmation"},
  };
  const payload::Info info = InstallPayload();
  sys_->kernel->SetInserted(info.Module.Name);
  // The transition is left unfinished, yet the reported state must follow the outcome in the lock
  // file.
  WriteTransition(info, "1\n");
  for (const Case& c : cases) {
    // New fakes for each round, so that the exact ping list and the empty event list describe that
    // round alone.
    auto api = std::make_shared<FakeService>();
    api_ = api;
    auto security = std::make_shared<CaptureSecurityLogger>();
    security_ = security;
    WriteLockFile(info, c.content);
    StorePingState("ping_transition", base::Now(), kKernel, "applying");

    PingResumer r(Env());
    ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
    r.Wait();

    ASSERT_EQ(api->PingTypes(), (std::vector<std::string>{"ping_err"})) << c.want;
    EXPECT_EQ(api->Pings()[0].PatchState, c.want);
    // The recorded outcome must survive unchanged: only empty and shutdown lock files are taken
    // over.
    EXPECT_EQ(base::ReadFile(LockFileOf(info).Path()).value(), c.content);
    EXPECT_TRUE(logger_->Has("ERROR Failed to create lockfile: lock file " +
                             base::Quote(LockFileOf(info).Path()) + " already exists"));
    // No monitor was started.
    EXPECT_TRUE(security->Details().empty()) << c.want;
  }
}

TEST_F(ResumeTest, TransitionWithoutInstalledPayloadReportsStateAndLeavesNoLockFile) {
  sys_->kernel->SetInserted("anything");
  // After ping_transition the decision is to poll whether or not a module is loaded, so the run
  // reaches the check for an installed payload inside the task.
  StorePingState("ping_transition", base::Now(), kKernel, "applying");

  PingResumer r(Env());
  ASSERT_FALSE(r.fetchAndResumePingState(ctx_));
  r.Wait();

  ASSERT_EQ(api_->PingTypes(), (std::vector<std::string>{"ping_err"}));
  // The state comes from the patch flags and not from the stored "applying".
  EXPECT_EQ(api_->Pings()[0].PatchState, "nothing-to-apply");
  EXPECT_TRUE(logger_->Has("ERROR Failed to create lockfile: no payload installed"));
  auto names = base::ReadDir(files_->LockDirPath());
  // A missing lock directory is as good as an empty one; either shows that no stray lock file was
  // made.
  EXPECT_TRUE(!names.ok() || names->empty());
}

}  // namespace
}  // namespace vexlor::daemon

// The application monitor end to end: completion function, log watcher and
// confirmation against fakes of the kernel log, the transition file and the
// service, with millisecond intervals and a fixed clock.
#include "monitoring/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/files.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"
#include "monitoring/testing/fakes.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/errors.h"

namespace vexlor::monitoring {
namespace {

using kernel::testing::FakeKernel;
using testing::FakePingClient;
using testing::FakePoller;
using testing::FakeUptimer;
using logging::testing::CaptureLogger;
using logging::testing::CaptureSecurityLogger;

// Stands in for a downloaded payload. Meta is the kernel version and patch revision, and the
// module name is parsed from it, so the two can't disagree. value() takes the parse as successful,
// so callers must pass a well-formed version and revision.
payload::Info MakeInfo(const std::string& version, const std::string& revision) {
  payload::Info info;
  info.Meta = {version, revision};
  info.Installed = true;
  info.Module = payload::ParseModule(info.Meta).value();
  // Index 2 is the one fix left unpatched, so three of the four count as patched. The status file
  // expected in TransitionCompleteAtOnce ("applied 3") depends on that; change the loop and that
  // text changes too.
  for (int i = 0; i < 4; i++) {
    info.Fixes.push_back(std::make_shared<cve::CVE>(
        cve::CVE{"CVE-2024-000" + std::to_string(i), "", "", /*Patched=*/i != 2}));
  }
  return info;
}

// Kernel log records; `seconds` since boot.
std::string PatchCompleteRecord(int64_t seconds) {
  // The third field of a /dev/kmsg header is a timestamp in microseconds, hence the factor: 959
  // seconds becomes "6,2345,959000000,-;livepatch: ...".
  return "6,2345," + std::to_string(seconds * 1000000) +
         ",-;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_102': patching complete";
}
std::string BugRecord(int64_t seconds) {
  // The whole report, from the "cut here" line to the end trace, is one record here. Tests compare
  // the lock file with this exact string, so a change to the text applies on both sides by itself.
  return "4,1234," + std::to_string(seconds * 1000000) +
         ",-;------------[ cut here ]------------\nWARNING: CPU: 1 PID: 7 at x.c:1\n"
         "---[ end trace 0000000000000000 ]---";
}

// Seconds since boot as the fake uptimer reports them; the applied pings are expected to carry the
// same number.
constexpr int64_t kUptime = 1000;
constexpr auto kElapsed = 42s;  // the fixed clock stands this long after the insertion
// The insertion on the kernel's clock: kUptime - kElapsed.
constexpr int64_t kInsertMoment = 958;

// Each test gets its own fixture. The usual order is to adjust timing_, the payload and the fakes,
// then call Start(), steer the run through poller_, klog_ or Sigterm(), and Wait() before
// checking. The options passed in Make() capture `this`, so a monitor must have finished before
// its fixture goes away.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the token, the insertion timestamp, the lock file and the ping manager
    // all go through state_.
    state_.emplace(files_);
    ASSERT_FALSE(state_->StoreMachineToken("tok"));
    // Rounded down to a whole second, so that clock differences in the tests have no stray
    // fraction. Cases that want a fraction bring it in themselves, such as 42750ms.
    insertion_ = base::Time::FromUnix(base::Now().Unix());
    ASSERT_FALSE(state_->StorePatchInsertionTimestamp(insertion_));
    UsePayload(MakeInfo("5.15.0-91.101-generic", "102"));

    record_.Architecture = "x86_64";
    record_.Id = "client-1";
    record_.Kernel = "5.15.0-91.101-generic";
    record_.ClientVersion = "1.0.0";
    record_.PatchVersion = "102";

    // The clock doesn't advance during a test: application durations come out as exactly 42
    // seconds however slowly the threads run.
    const base::Time now = insertion_.Add(kElapsed);
    timing_.now = [now] { return now; };
    // The three scheduled pings lie a millisecond apart. That is too close for timers alone to fix
    // their order, which is why NewClient() adds explicit dependencies.
    timing_.pingStatusTime1 = 1ms;
    timing_.pingStatusTime2 = 2ms;
    timing_.pingStatusTime3 = 3ms;
    timing_.pingTimeout = testing::kGuard;
    ctx_ = logging::ContextWithLogger(base::Background(), log_);
    NewClient();
  }

  // Replaces the payload and takes the lock file that belongs to its name. A test that wants
  // another kernel calls this after SetUp() and before Make(), since Make() passes on info_ as it
  // is then. The ASSERT leaves just this helper, not the calling test.
  void UsePayload(payload::Info info) {
    info_ = std::move(info);
    lock_ = state_->LockFile(info_.LockfileName());
    ASSERT_FALSE(lock_.Lock());
  }
  // Client and ping manager are replaced together, because the manager is built around the client.
  // A monitor made earlier goes on with the old pair, so call this before Make(), and use it to
  // begin a table case with no recorded pings.
  void NewClient() {
    client_ = std::make_shared<FakePingClient>();
    // Keeps the schedule's pings in order, so that the final one cannot
    // complete it before a slow thread has started the others.
    client_->SendAfter("ping_3", "ping_2");
    client_->SendAfter("ping_2", "ping_1");
    pm_ = NewPingManager(client_, uptime_, *state_);
  }

  // Builds a monitor from the fixture's present state without starting anything. Changes to
  // timing_, info_, klog_, poller_ or pm_ have to be made before this call.
  std::shared_ptr<PatchApplicationMonitor> Make() {
    return NewPatchApplicationMonitor(pm_, klog_, poller_, uptime_, [this](MonitorConfig& c) {
      // WithConfigs runs first so that the test's timing and SIGTERM hook, set below, have the
      // last word.
      WithConfigs(*state_, sec_, info_, record_,
                  [this](const base::Context&) { mitigations_++; })(c);
      c.timing = timing_;
      if (processSigterm_) return;  // the process's own SIGTERM
      // Swaps the signal for a cancellable child context. The cancel function goes to the monitor
      // and is also kept in sigterms_, so Sigterm() can end the context as a signal would, without
      // signalling the test process. As a child of `parent` it ends with the parent too.
      c.notifySigterm = [this](const base::Context& parent) {
        auto [ctx, cancel] = base::WithCancel(parent);
        std::lock_guard<std::mutex> l(mu_);
        sigterms_.push_back(cancel);
        return std::make_pair(ctx, cancel);
      };
    });
  }

  // What the application step does after a successful insertion.
  std::shared_ptr<PatchApplicationMonitor> Start(const base::Context& ctx) {
    // "applying" with an empty error stands for a successful insertion. The state string is what
    // transition pings report until the patch is confirmed; a failed insertion passes its own
    // state and an error instead.
    auto mon = Make();
    mon->PostInsertFunc()(ctx, "applying", base::Error());
    return mon;
  }
  std::shared_ptr<PatchApplicationMonitor> Start() { return Start(ctx_); }

  // Reaches the contexts handed out so far and no later ones. Tests therefore wait for a sign that
  // the monitor is under way, such as a poll or a log line, before calling this.
  void Sigterm() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : sigterms_) c();
  }

  // The placeholder keeps a removed lock file apart from an existing empty one, which reads as "".
  // Both are expected outcomes in these tests.
  std::string LockContent() {
    auto r = base::ReadFile(lock_.Path());
    return r.ok() ? r.value() : "<missing>";
  }

  // ping_0 first, then the schedule's three in any order.
  void ExpectAppliedPings() {
    // Looks at the last four pings, since any number of transition pings may come before them. The
    // size check must stay ahead of the iterator arithmetic, which would otherwise run off the
    // front of a shorter vector.
    auto sent = client_->Sent();
    ASSERT_GE(sent.size(), 4u);
    std::vector<SentPing> tail(sent.end() - 4, sent.end());
    EXPECT_EQ(tail[0].status.PingType, "ping_0");
    // The fixed clock minus the stored insertion time: 42 seconds. The duration belongs to ping_0;
    // the scheduled pings are expected to carry 0.
    EXPECT_EQ(tail[0].status.PatchApplicationDuration, 42);
    std::vector<std::string> rest;
    for (size_t i = 0; i < tail.size(); i++) {
      EXPECT_EQ(tail[i].status.PatchState, "applied");
      EXPECT_EQ(tail[i].status.Uptime, kUptime);
      EXPECT_EQ(tail[i].authorization, "Bearer tok");
      EXPECT_EQ(tail[i].status.PatchVersion, "102");
      if (i > 0) {
        EXPECT_EQ(tail[i].status.PatchApplicationDuration, 0);
        rest.push_back(tail[i].status.PingType);
      }
    }
    // Sorted because the check is about which pings were sent, not about the order in which their
    // sends were recorded.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"ping_1", "ping_2", "ping_3"}));
    // Confirmation also removes the lock file, so a lock file that is still there means the patch
    // was not taken as applied.
    EXPECT_FALSE(lock_.Exists());
  }

  using SentPing = testing::SentPing;

  // Declared ahead of files_, whose initializer calls host_.files(). Members are destroyed in
  // reverse order, so host_ also outlasts what is declared below it.
  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  // Optional so that it can be constructed in SetUp(), from files_.
  std::optional<vexlor::VexlorState> state_;
  payload::Info info_;
  vexlor::LockFile lock_;
  base::Time insertion_;
  apiclient::ClientPingPatchStatus record_;
  Timing timing_;
  base::Context ctx_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureSecurityLogger> sec_ = std::make_shared<CaptureSecurityLogger>();
  std::shared_ptr<FakePingClient> client_;
  std::shared_ptr<FakeUptimer> uptime_ = std::make_shared<FakeUptimer>(kUptime);
  std::shared_ptr<PingManager> pm_;
  std::shared_ptr<FakeKernel> klog_ = std::make_shared<FakeKernel>();
  std::shared_ptr<FakePoller> poller_ = std::make_shared<FakePoller>();
  // Counts calls of the mitigations callback; atomic because the callback may run on a monitor
  // thread while the test owns the counter.
  std::atomic<int> mitigations_{0};
  // Guards sigterms_, which the monitor's hook fills and the test thread walks through.
  std::mutex mu_;
  std::vector<base::CancelFunc> sigterms_;
  // When set, Make() leaves notifySigterm alone and Sigterm() has nothing to cancel; the signal
  // must then come from elsewhere, as from HeldSigterm.
  bool processSigterm_ = false;
};

TEST_F(MonitorTest, TransitionCompleteAtOnce) {
  // With mask 077 a file created as 0644 would end up 0600. The mode check below thus shows that
  // the status file stays readable for all whatever the umask. The mask belongs to the whole
  // process, so it is put back as soon as the monitor has finished.
  const mode_t oldMask = umask(077);
  poller_->Script({true});
  Start()->Wait();
  umask(oldMask);

  ExpectAppliedPings();
  EXPECT_EQ(client_->Sent().size(), 4u);
  EXPECT_EQ(poller_->Calls(), 1);
  EXPECT_EQ(mitigations_.load(), 1);

  auto status = base::ReadFile(files_->StatusPath());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), "applied 3\n");
  auto st = base::Stat(files_->StatusPath());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  auto applied = state_->PatchApplicationTimestamp();
  ASSERT_TRUE(applied.ok());
  // The application time is the fixed clock's reading, 42 seconds after the insertion, not the
  // real time of the test run.
  EXPECT_EQ(applied->Unix(), insertion_.Add(kElapsed).Unix());

  EXPECT_TRUE(log_->Has("INFO Patch applied successfully."));
  EXPECT_TRUE(log_->Has("NOTICE Applied patch version 102 to 5.15.0-91.101-generic."));
  EXPECT_TRUE(log_->Has("DEBUG sending ping status, ping_0 "));
  EXPECT_FALSE(log_->Has("INFO Patch transition not complete, polling transition file."));

  // The confirmation's events in order; the log watcher's around them.
  std::vector<std::string> confirmation;
  // The log watcher runs beside the confirmation, so its events can fall anywhere between the
  // others. They are filtered out by prefix here and counted separately, which leaves a sequence
  // with a fixed order.
  for (const auto& d : sec_->Details()) {
    if (d.rfind("kernel_log_monitor", 0) != 0) confirmation.push_back(d);
  }
  EXPECT_EQ(confirmation, (std::vector<std::string>{"patch_application_monitoring_started",
                                                    "loaded_patch_module_confirmed",
                                                    "patch_application_monitoring_finished"}));
  EXPECT_EQ(sec_->Count("kernel_log_monitor_started"), 1u);
  EXPECT_EQ(sec_->Count("kernel_log_monitor_finished"), 1u);

  // The final state is also stored, so that it can be read back through VexlorState after the
  // monitor has ended.
  auto ps = state_->GetPingState();
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->PatchState, "applied");
}

TEST_F(MonitorTest, TransitionCompleteAfterPollsWithTransitionPings) {
  poller_->SetPingInterval(1ms);
  auto mon = Start();
  // Holding back completion until two attempts have been made guarantees the two transition pings
  // that the count below relies on: 2 + 4 = 6. More may be sent before SetComplete() takes effect,
  // hence the "at least".
  ASSERT_TRUE(client_->WaitAttempts("ping_transition", 2));
  poller_->SetComplete(true);
  mon->Wait();

  auto sent = client_->Sent();
  ASSERT_GE(sent.size(), 6u);
  // Everything ahead of the last four must be a transition ping; the loop bound is written as an
  // addition because size_t would wrap on a subtraction below zero.
  for (size_t i = 0; i + 4 < sent.size(); i++) {
    EXPECT_EQ(sent[i].status.PingType, "ping_transition");
    EXPECT_EQ(sent[i].status.PatchState, "applying");  // the state handed over
  }
  ExpectAppliedPings();
  EXPECT_TRUE(log_->Has("INFO Patch transition not complete, polling transition file."));
  EXPECT_TRUE(log_->Has("INFO Patch transition complete, elapsed time since application: 42s."));
}

TEST_F(MonitorTest, TransitionHeldUpNamesTheTasksThenItsLength) {
  // The scan's fields turn up in the expected warning: Pending as "2 tasks have not switched",
  // Unreadable as "1 tasks could not be read", and both Tasks entries with their wait functions.
  kernel::PendingTasks scan;
  scan.Pending = 2;
  scan.Unreadable = 1;
  scan.Tasks = {{41, 41, "vxkt_busy", true, "vxkt_busy_wait"},
                {300, 300, "cat", false, "vxkt_user_wait"}};
  poller_->SetPending(scan);
  poller_->SetPingInterval(1ms);
  auto mon = Start();
  // The first report at once (the insertion is 42 s old), then one with
  // every transition ping.
  ASSERT_TRUE(client_->WaitAttempts("ping_transition", 2));
  while (poller_->PendingCalls() < 3) std::this_thread::sleep_for(1ms);
  poller_->SetComplete(true);
  mon->Wait();

  const std::string warning =
      "WARNING Live patch qkn_Orvalle_5_15_0_91_101_generic_102 is still in transition after 42s: 2 "
      "tasks have not switched: 41 vxkt_busy in vxkt_busy_wait, 300 cat in vxkt_user_wait (1 "
      "tasks could not be read)";
  auto lines = log_->Lines();
  // The number of reports depends on how many ping intervals pass before the transition completes,
  // so the test asks for two or more identical lines. They are identical because the clock stands
  // still at 42s.
  EXPECT_GE(std::count(lines.begin(), lines.end(), warning), 2) << ::testing::PrintToString(lines);
  EXPECT_TRUE(log_->Has("NOTICE Live patch qkn_Orvalle_5_15_0_91_101_generic_102 finished its "
                        "transition after 42s."));
  ExpectAppliedPings();
}

TEST_F(MonitorTest, TransitionReportNeedsARunningTransition) {
  // A transition the poller does not see running: nothing to report, and
  // no line about its end either.
  poller_->SetPingInterval(1ms);
  auto mon = Start();
  ASSERT_TRUE(client_->WaitAttempts("ping_transition", 2));
  while (poller_->PendingCalls() < 2) std::this_thread::sleep_for(1ms);
  poller_->SetComplete(true);
  mon->Wait();
  // Both the warning about pending tasks and the closing notice begin their message with "Live
  // patch ", so one search rules out either.
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("Live patch "), std::string::npos);
}

TEST_F(MonitorTest, TransitionReportWaitsForItsDelay) {
  // The insertion is 42 seconds old on the fixed clock, well short of an hour. Tasks are pending
  // and transition pings go out, yet the poller must not even be asked for a scan.
  timing_.transitionReportDelay = 1h;
  kernel::PendingTasks scan;
  scan.Pending = 1;
  poller_->SetPending(scan);
  poller_->SetPingInterval(1ms);
  auto mon = Start();
  ASSERT_TRUE(client_->WaitAttempts("ping_transition", 2));
  poller_->SetComplete(true);
  mon->Wait();
  EXPECT_EQ(poller_->PendingCalls(), 0);
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.find("Live patch "), std::string::npos);
}

TEST_F(MonitorTest, PollingErrorFallsBackToPatchingCompleteSeenEarlier) {
  // The kernel's message is handled before polling fails; the fallback must
  // still find it (its own wait is 10 seconds here, far beyond the test).
  klog_->Feed(PatchCompleteRecord(kInsertMoment + 1));
  // The first poll says "not complete", the second fails. ENOENT selects the "does not exist"
  // warning; another error gives the general "Failed to check" text, as the next test shows.
  poller_->Script({false, base::OsErr("open", "/sys/kernel/livepatch/x/transition", ENOENT)});
  // Holds up the failing second poll until the watcher has dealt with the fed record. Without this
  // the fallback could start first, and the test would pass without trying the earlier message.
  poller_->OnCall([this](int call) {
    if (call == 2) {
      EXPECT_TRUE(klog_->WaitExamined(1));
    }
  });
  Start()->Wait();

  EXPECT_TRUE(log_->Has(
      "WARNING Transition file for patch \"vexlor_Orvalle_5_15_0_91_101_generic_102\" does not exist."));
  EXPECT_TRUE(log_->Has(
      "INFO Checking transition file failed. Falling back to confirming patch application through "
      "logs."));
  EXPECT_TRUE(log_->Has("INFO Patch insertion confirmed through logs."));
  ExpectAppliedPings();
  EXPECT_EQ(client_->Sent().size(), 4u);
}

TEST_F(MonitorTest, PollingErrorWithoutLogConfirmationIsNotConfirmed) {
  // No record is fed, so the fallback can't end early: it waits out these 20 milliseconds and then
  // gives up.
  timing_.patchInsertDelay = 20ms;
  poller_->Script({false, base::Error::New("read failed")});
  Start()->Wait();

  EXPECT_TRUE(
      log_->Has("WARNING Failed to check transition state for patch "
                "\"vexlor_Orvalle_5_15_0_91_101_generic_102\": read failed."));
  EXPECT_TRUE(log_->Has(
      "INFO No confirmation of patch application received through logs after waiting. Assuming "
      "patch application failed."));
  EXPECT_TRUE(log_->Has(
      "WARNING Patch has not applied successfully. Could not confirm patch application through "
      "transition file or kernel logs."));
  // A failed confirmation leaves a reason in the lock file, while a confirmed patch has the file
  // removed.
  EXPECT_EQ(LockContent(), "NO_CONFIRMATION\n");
  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status.PingType, "ping_err");
  EXPECT_EQ(sent[0].status.PatchState, "no-confirmation");
  EXPECT_EQ(sec_->Count("loaded_patch_module_not_confirmed"), 1u);
}

TEST_F(MonitorTest, KernelBugAfterInsertionEndsMonitoring) {
  // One second past the insertion, 959 against 958, so the report is blamed on the patch.
  klog_->Feed(BugRecord(kInsertMoment + 1));
  Start()->Wait();  // never confirmed: only the bug ends it

  // The lock file holds a reason line followed by the kernel's report, unchanged.
  EXPECT_EQ(LockContent(), "KERNEL_BUG\n" + BugRecord(kInsertMoment + 1));
  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 1u);  // not-confirmed handling leaves the marked lock file alone
  EXPECT_EQ(sent[0].status.PingType, "ping_err");
  EXPECT_EQ(sent[0].status.PatchState, "applied-with-bug");
  EXPECT_EQ(sec_->Count("loaded_patch_caused_bug"), 1u);
  EXPECT_TRUE(log_->Has("WARNING Kernel bug detected, sending error ping."));
  ASSERT_FALSE(klog_->BugAfter().empty());
  // The bound given to the bug check is the insertion on the kernel's clock: 1000 - 42 = 958.
  EXPECT_DOUBLE_EQ(klog_->BugAfter()[0], static_cast<double>(kInsertMoment));
}

TEST_F(MonitorTest, KernelBugBeforeInsertionIsIgnored) {
  // At 957 seconds the report is older than the insertion at 958 and must not count against the
  // patch.
  klog_->Feed(BugRecord(kInsertMoment - 1));
  auto mon = Start();
  // Completion is held back until the record has been examined; otherwise the monitor could finish
  // before the watcher reached it, and the test would prove nothing.
  ASSERT_TRUE(klog_->WaitExamined(1));  // got past the bug check without a bug
  poller_->SetComplete(true);
  mon->Wait();

  ExpectAppliedPings();
  EXPECT_EQ(client_->Sent().size(), 4u);
  EXPECT_EQ(sec_->Count("loaded_patch_caused_bug"), 0u);
}

// Records with microsecond timestamps.
std::string BugRecordUs(int64_t us) {
  // Same report as BugRecord(), but fine enough to place it around an insertion: 957300000 is
  // 957.3 seconds, 100 ms after a marker at 957.2.
  return "4,1234," + std::to_string(us) +
         ",-;------------[ cut here ]------------\nWARNING: CPU: 1 PID: 7 at x.c:1\n"
         "---[ end trace 0000000000000000 ]---";
}
std::string MarkerRecordUs(int64_t us, const std::string& marker) {
  return "13,1200," + std::to_string(us) + ",-;" + marker + "\n";
}

std::string InfoRecordUs(int64_t us) {
  // A harmless line. Its use is to come later in the log than an old report, so the watcher has
  // something past the insertion to examine.
  return "6,1300," + std::to_string(us) + ",-;e1000e: eth0 NIC Link is Up 1000 Mbps Full Duplex";
}

TEST_F(MonitorTest, InsertionMomentOnTheLogsOwnClock) {
  // Unless a case sets them, the monotonic clock stands at 1000 s and the
  // wall clock 42 s after the insertion: the estimate is kInsertMoment,
  // 958 s. Where the marker is found, the insertion happened at 957.2 s on
  // the log's clock.
  const std::string marker = kernel::InsertionMarker(info_.Module.Name, insertion_);
  const std::string otherMarker =
      kernel::InsertionMarker(info_.Module.Name, insertion_.Add(-1h));
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::optional<std::string> bug;  // the report found, if any
    double after;                    // the bound it was found with
    // The estimate is this minus `elapsed`. A reading of 999250ms gives 999.25 - 42 = 957.25
    // seconds; with the default 1000 seconds, an elapsed time of 42750ms gives the same 957.25.
    // Rounding either clock to whole seconds would move the bound and could misjudge the report at
    // 957.3.
    base::Duration monotonic = std::chrono::seconds(kUptime);
    base::Duration elapsed = kElapsed;  // wall clock since the insertion
  };
  const std::vector<Case> cases = {
      {"warning 100 ms after the insertion",
       {BugRecordUs(957100000), MarkerRecordUs(957200000, marker), BugRecordUs(957300000)},
       BugRecordUs(957300000),
       957.2},
      {"warnings only before the insertion",
       {BugRecordUs(957100000), MarkerRecordUs(957200000, marker)},
       std::nullopt,
       957.2},
      {"no marker: the estimate",
       {BugRecordUs(957300000), BugRecordUs(959000000)},
       BugRecordUs(959000000),
       958},
      {"another insertion's marker is no bound",
       {MarkerRecordUs(950000000, otherMarker), BugRecordUs(957300000), BugRecordUs(959000000)},
       BugRecordUs(959000000),
       958},
      // Without the marker the estimate keeps the fractions of both clocks:
      // the insertion at 957.25 s.
      {"no marker: warning 50 ms after the insertion",
       {BugRecordUs(957300000)},
       BugRecordUs(957300000),
       957.25,
       999250ms},
      {"no marker: the wall clock's fraction",
       {BugRecordUs(957300000)},
       BugRecordUs(957300000),
       957.25,
       std::chrono::seconds(kUptime),
       42750ms},
      {"no marker: warning 1 s before the insertion",
       {BugRecordUs(956250000), InfoRecordUs(957300000)},
       std::nullopt,
       957.25,
       999250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records, bounds and pings pile up in the fakes, so each case starts with new ones. Monitors
    // of earlier cases have been waited for by then.
    klog_ = std::make_shared<FakeKernel>();
    poller_ = std::make_shared<FakePoller>();
    NewClient();
    // The previous case either left a KERNEL_BUG message in the lock file or had the file removed;
    // this brings back an empty, freshly taken one.
    ASSERT_FALSE(base::RemoveAll(files_->LockDirPath()));
    ASSERT_FALSE(lock_.Lock());
    uptime_->SetMonotonic(c.monotonic);
    const base::Time now = insertion_.Add(c.elapsed);
    timing_.now = [now] { return now; };
    // Fed before the monitor starts, so the watcher meets the complete history, marker included,
    // as it would in a log that is already filled.
    for (const std::string& r : c.records) klog_->Feed(r);
    auto log = std::make_shared<CaptureLogger>();
    auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), log));
    auto mon = Start(ctx);
    if (c.bug) {
      // Only the bug ends it; a missed bug would leave it polling.
      EXPECT_TRUE(client_->WaitSent("ping_err", 1));
      cancel();
      mon->Wait();
      EXPECT_EQ(LockContent(), "KERNEL_BUG\n" + *c.bug);
      EXPECT_EQ(client_->SentTypes(), std::vector<std::string>{"ping_err"});
      ASSERT_FALSE(klog_->BugAfter().empty());
      EXPECT_DOUBLE_EQ(klog_->BugAfter().back(), c.after);
    } else {
      // All records must be behind the watcher before completion is allowed. Records ahead of the
      // marker count as examined too, though no bug check is made for them.
      ASSERT_TRUE(klog_->WaitExamined(c.records.size()));
      poller_->SetComplete(true);
      mon->Wait();
      cancel();
      ExpectAppliedPings();
      // The records before the marker were not checked at all.
      EXPECT_EQ(klog_->BugAfter(), std::vector<double>{c.after});
    }
    // Logged whether or not a marker turns up, for comparison with it.
    const double estimate = std::chrono::duration<double>(c.monotonic).count() -
                            std::chrono::duration<double>(c.elapsed).count();
    // With the marker at 957.2 the line still says 958.000000: it reports the estimate, not the
    // bound in use.
    EXPECT_TRUE(log->Has(base::Format(
        "DEBUG Insertion moment estimated at %.6f s on the kernel log's clock.", estimate)));
  }
}

TEST_F(MonitorTest, KernelBugDuringTheScheduleStopsItAndCreatesNoLockFile) {
  // An hour's delay keeps ping_2 and ping_3 pending, so the bug arrives in the middle of the
  // schedule.
  timing_.pingStatusTime2 = 1h;
  timing_.pingStatusTime3 = 2h;
  poller_->Script({true});
  auto mon = Start();
  // Once ping_1 is out the patch has been confirmed and its lock file removed. The bug must then
  // be reported by ping alone, as the last check shows.
  ASSERT_TRUE(client_->WaitSent("ping_1", 1));
  klog_->Feed(BugRecord(kInsertMoment + 5));
  mon->Wait();

  EXPECT_EQ(client_->SentTypes(), (std::vector<std::string>{"ping_0", "ping_1", "ping_err"}));
  EXPECT_EQ(client_->Sent().back().status.PatchState, "applied-with-bug");
  EXPECT_FALSE(lock_.Exists());
}

TEST_F(MonitorTest, CancelledContextStopsPendingPings) {
  // The pending pings are hours away: if cancellation did not reach the schedule, Wait() would not
  // return in any useful time.
  timing_.pingStatusTime2 = 1h;
  timing_.pingStatusTime3 = 2h;
  poller_->Script({true});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto mon = Start(ctx);
  ASSERT_TRUE(client_->WaitAttempts("ping_1", 1));
  cancel();
  mon->Wait();
  // Attempts are compared, not deliveries, because the cancellation may catch ping_1 while it is
  // still being sent.
  EXPECT_EQ(client_->Attempts(), (std::vector<std::string>{"ping_0", "ping_1"}));
}

TEST_F(MonitorTest, SigtermDuringPolling) {
  auto mon = Start();
  // Nothing is scripted, so polling goes on; the third call shows that the signal will land within
  // it.
  ASSERT_TRUE(poller_->WaitCalls(3));
  Sigterm();
  mon->Wait();

  EXPECT_EQ(LockContent(), "OS_SHUTDOWN\n");
  EXPECT_TRUE(client_->Attempts().empty());
  EXPECT_TRUE(log_->Has(
      "WARNING SIGTERM received during patch transition, writing OS shutdown message to lockfile."));
  // A shutdown still closes the monitoring with its "finished" event.
  EXPECT_EQ(sec_->Count("patch_application_monitoring_finished"), 1u);
}

TEST_F(MonitorTest, NotConfirmedWithinThePollingLimit) {
  // The transition never completes here, so each case ends by running into this limit.
  timing_.pollTransitionTimeout = 20ms;
  struct Case {
    const char* name;
    std::optional<std::string> lockContent;  // nullopt: no lock file
    std::string wantLock;
    bool wantPing;
  };
  // The lock file decides what happens: an empty one gets the reason and an error ping goes out; a
  // missing one is not recreated, and one that already holds a message keeps it, in both cases
  // without a ping.
  const std::vector<Case> cases = {
      {"empty lock file", "", "NO_CONFIRMATION\n", true},
      {"lock file gone", std::nullopt, "<missing>", false},
      {"lock file with a message", "SIGNATURE_CHECK_FAILED\nx", "SIGNATURE_CHECK_FAILED\nx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewClient();
    // Clears what the previous case left, so that the "gone" case really starts without a file.
    base::RemoveFile(lock_.Path());
    if (c.lockContent) {
      ASSERT_FALSE(base::WriteFile(lock_.Path(), *c.lockContent, 0600));
    }
    Start()->Wait();
    EXPECT_EQ(LockContent(), c.wantLock);
    if (c.wantPing) {
      ASSERT_EQ(client_->Sent().size(), 1u);
      EXPECT_EQ(client_->Sent()[0].status.PatchState, "no-confirmation");
    } else {
      EXPECT_TRUE(client_->Attempts().empty());
    }
  }
}

TEST_F(MonitorTest, ObservationPeriodWithoutTransitionFile) {
  // The payload's kernel version decides the method: for this one the transition file is not
  // polled at all, and getting through the observation period counts as applied.
  UsePayload(MakeInfo("4.4.0-210.242-generic", "55"));
  // Without the timestamp the monitor logs an error and carries on, rather than giving up on the
  // confirmation.
  ASSERT_FALSE(base::RemoveFile(files_->PatchInsertionTimestampPath()));
  timing_.patchInsertDelay = 20ms;
  Start()->Wait();

  EXPECT_EQ(poller_->Calls(), 0);
  EXPECT_TRUE(log_->Has(
      "INFO Kernel version does not support transition file. Waiting for 20ms to catch kernel "
      "crashes and bugs."));
  EXPECT_TRUE(log_->Has("INFO End of observation period after 20ms."));
  EXPECT_TRUE(log_->Has("ERROR Failed to get patch insertion timestamp: open " +
                        files_->PatchInsertionTimestampPath() + ": no such file or directory"));
  EXPECT_TRUE(log_->Has("NOTICE Applied patch version 55 to 4.4.0-210.242-generic."));
  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].status.PingType, "ping_0");
  // Without a stored insertion time the monitor started "now".
  EXPECT_EQ(sent[0].status.PatchApplicationDuration, 0);
  EXPECT_FALSE(lock_.Exists());
}

TEST_F(MonitorTest, SigtermDuringObservationPeriod) {
  UsePayload(MakeInfo("4.4.0-210.242-generic", "55"));
  auto mon = Start();  // the period is 10 seconds here
  // Waits for the line that opens the period, so the signal falls inside it.
  ASSERT_TRUE(log_->WaitFor(
      "INFO Kernel version does not support transition file. Waiting for 10s to catch kernel "
      "crashes and bugs."));
  Sigterm();
  mon->Wait();

  EXPECT_EQ(LockContent(), "OS_SHUTDOWN\n");
  EXPECT_TRUE(log_->Has("INFO SIGTERM received during patch observation period."));
  EXPECT_TRUE(client_->Attempts().empty());
  // Being interrupted by a shutdown is no verdict on the patch, so no "not confirmed" event is
  // expected.
  EXPECT_EQ(sec_->Count("loaded_patch_module_not_confirmed"), 0u);
}

TEST_F(MonitorTest, ShutdownAheadOfTheSigtermContextIsRecordedAsShutdown) {
  struct Case {
    const char* name;
    std::string kernel;
    std::vector<base::Result<bool>> transition;  // the poller's answers
    // Reaching this line places the signal in the intended step; the three cases differ in which
    // wait they interrupt.
    std::string waiting;                         // logged once the step waits
    std::optional<std::string> stepLine;         // the step's own SIGTERM line
  };
  const std::vector<Case> cases = {
      {"transition polling",
       "5.15.0-91.101-generic",
       {},
       "INFO Patch transition not complete, polling transition file.",
       std::nullopt},
      {"confirmation through the log",
       "5.15.0-91.101-generic",
       {false, base::Error::New("read failed")},
       "INFO Checking transition file failed. Falling back to confirming patch application through "
       "logs.",
       "INFO SIGTERM received while waiting for patch application confirmation through logs."},
      {"observation period",
       "4.4.0-210.242-generic",
       {},
       "INFO Kernel version does not support transition file. Waiting for 10s to catch kernel "
       "crashes and bugs.",
       "INFO SIGTERM received during patch observation period."},
  };
  // Takes the process's SIGTERM and holds it until Release(). With processSigterm_ set, the
  // monitor's own handling is used instead of the fixture's hook.
  testing::HeldSigterm runLoop;
  processSigterm_ = true;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    klog_ = std::make_shared<FakeKernel>();
    poller_ = std::make_shared<FakePoller>();
    poller_->Script(c.transition);
    NewClient();
    ASSERT_FALSE(base::RemoveAll(files_->LockDirPath()));
    UsePayload(MakeInfo(c.kernel, "102"));
    auto log = std::make_shared<CaptureLogger>();
    auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), log));
    auto mon = Start(ctx);
    EXPECT_TRUE(log->WaitFor(c.waiting));

    // The run loop has the SIGTERM before the monitor's dispatcher can run,
    // and the daemon's shutdown ends the monitoring context.
    EXPECT_TRUE(runLoop.Raise());
    cancel();
    mon->Wait();
    // Released after Wait() on purpose: the monitor has to recognise the shutdown while the signal
    // is still held. Releasing earlier could let its SIGTERM context end in time and hide the case
    // under test.
    runLoop.Release();

    EXPECT_EQ(LockContent(), "OS_SHUTDOWN\n");
    EXPECT_TRUE(client_->Attempts().empty());  // no ping_err
    EXPECT_TRUE(log->Has(
        "WARNING SIGTERM received during patch transition, writing OS shutdown message to lockfile."));
    // Plain transition polling has no SIGTERM line of its own, just the lock file warning that all
    // three cases share.
    if (c.stepLine) {
      EXPECT_TRUE(log->Has(*c.stepLine));
    }
  }
}

TEST_F(MonitorTest, FailedApplicationSendsOnlyAnErrorPing) {
  auto mon = Make();
  // The state handed over is reported as it stands in the error ping. With an insertion error no
  // monitoring begins, so no security events appear and the lock file stays empty.
  mon->PostInsertFunc()(ctx_, "signature-verification-failed", base::Error::New("bad"));
  mon->Wait();
  auto sent = client_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status.PingType, "ping_err");
  EXPECT_EQ(sent[0].status.PatchState, "signature-verification-failed");
  EXPECT_EQ(sent[0].authorization, "Bearer tok");
  EXPECT_TRUE(sec_->Details().empty());
  EXPECT_EQ(LockContent(), "");
}

TEST_F(MonitorTest, InsertionPostponedForAnotherTransitionSendsNothing) {
  auto mon = Make();
  // The cause is wrapped with %w, so this also checks that it is recognised behind a "refresh: "
  // prefix. Unlike other failures, a postponed insertion sends no error ping.
  mon->PostInsertFunc()(ctx_, "unapplied",
                        base::Errorf("refresh: %w", vexlor::ErrAnotherPatchInTransition));
  mon->Wait();
  EXPECT_TRUE(client_->Attempts().empty());
  EXPECT_TRUE(sec_->Details().empty());
  EXPECT_EQ(LockContent(), "");
}

TEST_F(MonitorTest, StreamFailureLeavesTheTransitionConfirmation) {
  // Losing the log stream costs the bug watch and the fallback, but the transition file can still
  // confirm the patch. The test waits for the error line first, so completion comes after the
  // failure.
  klog_->FailStream(base::Error::New("could not open /dev/kmsg: gone"));
  auto mon = Start();
  ASSERT_TRUE(log_->WaitFor("ERROR Failed to stream kernel logs: could not open /dev/kmsg: gone"));
  poller_->SetComplete(true);
  mon->Wait();
  ExpectAppliedPings();
  EXPECT_EQ(sec_->Count("kernel_log_monitor_finished"), 1u);
}

// Passes pings on and tells when it is destroyed (with the monitor that
// holds the only reference).
class NotifyingSender : public PingSender {
 public:
  NotifyingSender(std::shared_ptr<PingSender> inner, std::shared_ptr<base::Event> gone)
      : inner_(std::move(inner)), gone_(std::move(gone)) {}
  // The destructor body runs before the members are released, and gone_ is shared with the test,
  // so the event outlives this object.
  ~NotifyingSender() override { gone_->Set(); }
  void SchedulePings(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                     std::vector<ScheduledPing> pings) override {
    inner_->SchedulePings(ctx, std::move(status), std::move(pings));
  }
  base::Error SendPingStatus(const base::Context& ctx, apiclient::ClientPingPatchStatus status,
                             const PingType& pingType) override {
    return inner_->SendPingStatus(ctx, std::move(status), pingType);
  }

 private:
  std::shared_ptr<PingSender> inner_;
  std::shared_ptr<base::Event> gone_;
};

TEST_F(MonitorTest, UnownedMonitorEndsWithItsTasks) {
  // The refresh that starts a monitor keeps no reference: the tasks hold
  // it, and the last one to end destroys it.
  auto gone = std::make_shared<base::Event>();
  // Drops the fixture's manager; the one made below is held by the NotifyingSender and, until the
  // block ends, by the test.
  pm_ = nullptr;
  {
    auto inner = NewPingManager(client_, uptime_, *state_);
    poller_->Script({true});
    auto mon = NewPatchApplicationMonitor(std::make_shared<NotifyingSender>(inner, gone), klog_,
                                          poller_, uptime_, [this](MonitorConfig& c) {
                                            // No mitigations callback is given, which shows that a
                                            // confirmed patch gets by without one.
                                            WithConfigs(*state_, sec_, info_, record_, nullptr)(c);
                                            c.timing = timing_;
                                            c.notifySigterm = [](const base::Context& parent) {
                                              return base::WithCancel(parent);
                                            };
                                          });
    // With the end of this block the test's own reference to the monitor is gone, perhaps while
    // its tasks are still running. They have to keep it alive until the pings are sent.
    mon->PostInsertFunc()(ctx_, "applying", base::Error());
  }
  // If something kept the monitor alive, for example a reference cycle, the wait would end at this
  // limit and fail rather than hang.
  auto [guard, cancel] = base::WithTimeout(base::Background(), testing::kGuard);
  EXPECT_TRUE(gone->Wait(guard));
  cancel();
  ExpectAppliedPings();
}

// ---- single steps -----------------------------------------------------------

TEST_F(MonitorTest, LogConfirmationOutcomes) {
  // One monitor serves all cases, since the step gets its contexts, queue and shutdown callback as
  // arguments and logs through the context's logger.
  auto mon = Make();
  struct Case {
    const char* name;
    bool signalled;
    bool cancelled;
    bool sigterm;
    bool wantConfirmed;
    bool wantShutdown;
    std::string wantLine;
  };
  // The combined cases fix the precedence: SIGTERM beats cancellation, and cancellation beats a
  // confirmation that is already queued.
  const std::vector<Case> cases = {
      {"signal already queued", true, false, false, true, false,
       "INFO Patch insertion confirmed through logs."},
      {"SIGTERM", false, false, true, false, true,
       "INFO SIGTERM received while waiting for patch application confirmation through logs."},
      {"cancelled", false, true, false, false, false,
       "INFO Context cancelled while waiting for patch application confirmation through logs. "
       "Assuming patch application failed."},
      {"cancelled after SIGTERM", false, true, true, false, true,
       "INFO SIGTERM received while waiting for patch application confirmation through logs."},
      {"cancelled wins over a queued signal", true, true, false, false, false,
       "INFO Context cancelled while waiting for patch application confirmation through logs. "
       "Assuming patch application failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<CaptureLogger>();
    auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), log_));
    auto [term, stopTerm] = base::WithCancel(base::Background());
    // Room for one signal, so it can be queued before anyone receives, as when the kernel's
    // message comes ahead of the fallback.
    PatchInsertedQueue q(1);
    if (c.signalled) q.TrySend(true);
    if (c.cancelled) cancel();
    if (c.sigterm) stopTerm();
    int shutdowns = 0;
    auto out = mon->checkPatchInsertionFromLogs(
        ctx, term, [&] { shutdowns++; }, insertion_, q);
    EXPECT_EQ(out.confirmed, c.wantConfirmed);
    // A confirmed result carries the fixed clock minus insertion_, 42 seconds; any other outcome
    // reports zero.
    EXPECT_EQ(out.duration, c.wantConfirmed ? base::Duration(kElapsed) : base::Duration(0));
    EXPECT_EQ(shutdowns, c.wantShutdown ? 1 : 0);
    EXPECT_EQ(log_->Lines(), std::vector<std::string>{c.wantLine});
    cancel();
    stopTerm();
  }
}

TEST_F(MonitorTest, SigtermContextOutlivesTheMonitoringContext) {
  // Built without the fixture's overrides, so SigtermContext() uses the monitor's own SIGTERM hook
  // rather than the fake one, which would tie the context to its parent.
  auto mon = NewPatchApplicationMonitor(pm_, klog_, poller_, uptime_,
                                        WithConfigs(*state_, sec_, info_, record_, nullptr));
  auto [mctx, cancel] = base::WithCancel(ctx_);
  auto [term, stop] = mon->SigtermContext(mctx);
  cancel();
  // Cancelling the monitoring context must not end the SIGTERM context; otherwise every
  // cancellation would look like a shutdown.
  EXPECT_FALSE(term.Done());
  // After the monitoring context ended, a SIGTERM is still told apart.
  int shutdowns = 0;
  auto [sctx, sstop] = base::WithCancel(base::Background());
  sstop();
  // Both contexts have ended before the call. The step must choose shutdown, calling the callback
  // once and returning neither a confirmation nor an error.
  auto out = mon->pollTransition(
      mctx, sctx, [&] { shutdowns++; }, record_, "p", insertion_);
  EXPECT_FALSE(out.confirmed);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(shutdowns, 1);
  stop();
  EXPECT_TRUE(term.Done());
}

}  // namespace
}  // namespace vexlor::monitoring

// The daemon's metrics: what it counts, what its snapshot says beside its
// status, and node_exporter's file after each refresh.
#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/testing/patch_fixture.h"
#include "metrics/metrics.h"
#include "vexlor/hold.h"

namespace vexlor::daemon::patchtest {
namespace {

class MetricsTest : public PatchFixture {
 protected:
  MetricsTest() {
    textfileDir_ = base::PathJoin({files_->rootDir(), metrics::kTextfileDirectory});
    base::MkdirAll(textfileDir_, 0755);
    metrics_ = std::make_shared<metrics::Exporter>(textfileDir_, base::Time::FromUnix(1766000000));
  }

  std::string File() { return base::ReadFile(textfileDir_ + "/vexlord.prom").value(); }

  std::string textfileDir_;
};

// Refresh runs and checks of daemons of several cycles, counted by one
// exporter (the process's), each run followed by node_exporter's file.
TEST_F(MetricsTest, ChecksAndRefreshesByOutcome) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::array<uint64_t, 3> checks;     // success, failure, unauthorized
    std::array<uint64_t, 4> refreshes;  // success, failure, disabled, not-enabled
    const char* checkState;
    const char* fileLine;
  };
  const Case cases[] = {
      {"answered", [] {}, {1, 0, 0}, {1, 0, 0, 0}, "checked",
       "vexlord_refreshes_total{outcome=\"success\"} 1\n"},
      {"service fails", [&] { service_->link = apiclient::MakeRequestError({500, ""}); },
       {1, 1, 0}, {1, 1, 0, 0}, "check-failed", "vexlord_check_state{state=\"check-failed\"} 1\n"},
      {"token refused",
       [&] {
         ASSERT_FALSE(base::RemoveFile(files_->ClientInfoPath()));
         service_->info = apiclient::MakeRequestError({401, ""});
       },
       {1, 1, 1}, {1, 2, 0, 0}, "check-failed",
       "vexlord_checks_total{outcome=\"unauthorized\"} 1\n"},
      // A new cycle's daemon: its check state starts again from the marker.
      {"no-refresh",
       [&] {
         service_->info = apiclient::ClientInfo{"id", "tier", std::nullopt};
         service_->link = apiclient::VexlorLink{};
         mode_ = system::VexlorModeNoRefresh;
       },
       {1, 1, 1}, {1, 2, 1, 0}, "checked", "vexlord_refreshes_total{outcome=\"disabled\"} 1\n"},
      {"no-apply with a payload",
       [&] {
         mode_ = system::VexlorModeNoApply;
         InstallPayload();
       },
       {2, 1, 1}, {1, 2, 2, 0}, "checked",
       "vexlord_info{version=\"" VEXLORD_VERSION "\",kernel=\"5.15.0-91.101-generic\","
       "mode=\"no-apply\"} 1\n"},
      {"not enabled", [&] { ASSERT_FALSE(state_.RemoveMachineToken()); }, {2, 1, 1}, {1, 2, 2, 1},
       "checked", "vexlord_enabled 0\n"},
  };
  std::shared_ptr<Daemon> d;
  system::VexlorClientMode mode = mode_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    if (!d || mode_ != mode) {
      if (d) d->metrics().Detach(d.get());
      d = Make();
      d->metrics().Attach(d.get());
      mode = mode_;
    }
    d->Refresh(ctx_);
    metrics::Snapshot s = d->MetricsSnapshot(ctx_);
    EXPECT_EQ(s.Checks, c.checks);
    EXPECT_EQ(s.Refreshes, c.refreshes);
    EXPECT_EQ(s.CheckState, c.checkState);
    EXPECT_EQ(s.Mode, mode_.String());
    EXPECT_EQ(s.Start.Unix(), 1766000000);
    // As the status says.
    auto st = d->Status(ctx_);
    EXPECT_EQ(s.LastCheck.Unix(), st->LastCheck.Unix());
    ASSERT_FALSE(s.LastCheck.IsZero());
    if (s.CheckState == std::string("checked")) {
      EXPECT_EQ(s.LastCheckSuccess.Unix(), s.LastCheck.Unix());
    } else {
      // The success before the failures, seen by this process.
      EXPECT_FALSE(s.LastCheckSuccess.IsZero());
      EXPECT_LE(s.LastCheckSuccess.Unix(), s.LastCheck.Unix());
    }
    EXPECT_EQ(File(), metrics::Render(s));
    EXPECT_NE(File().find(c.fileLine), std::string::npos) << File();
  }
  d->metrics().Detach(d.get());
}

// A lock file holds the payload's revision back unless the next attempt
// would clear it; the state and the CVE count are the status's.
TEST_F(MetricsTest, LockFileHoldingTheRevisionBack) {
  const payload::Info info = InstallPayload();
  const std::string lock = state_.LockFile(info.LockfileName()).Path();
  struct Case {
    const char* content;  // nullptr: no lock file
    const char* reason;   // "": not held
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", "interrupted"},
      {"KERNEL_BUG\n[ 1.0] BUG: unable to handle page fault\n", "kernel-bug"},
      {"unreadable marker", "kernel-bug"},
      {"SIGNATURE_CHECK_FAILED\nmodule signature mismatch\n", "signature-verification-failed"},
      {"OS_SHUTDOWN\n", ""},
      {"NO_CONFIRMATION\n", ""},
  };
  auto d = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    base::RemoveFile(lock);
    if (c.content) {
      base::MkdirAll(base::PathDir(lock), 0700);
      ASSERT_FALSE(base::WriteFile(lock, c.content, 0600));
    }
    const size_t lines = logger_->Lines().size();
    metrics::Snapshot s = d->MetricsSnapshot(ctx_);
    // The metrics log nothing of their own (the status warns of the check).
    EXPECT_EQ(logger_->Lines().size(), lines);
    auto st = d->Status(ctx_);
    const vexlor::VexlorStatus& vs = st->Kernels.at(0).Vexlor;
    EXPECT_EQ(s.PatchState, vs.PatchState);
    EXPECT_EQ(s.Revision, "102");
    EXPECT_EQ(s.FixedCVEs, vs.Fixes.NumPatched());
    EXPECT_GT(s.FixedCVEs, 0);
    EXPECT_TRUE(s.AppliedAt.IsZero());  // the module is not loaded
    if (*c.reason) {
      ASSERT_TRUE(s.HeldByLockFile);
      EXPECT_EQ(s.HeldByLockFile->Revision, "102");
      EXPECT_EQ(s.HeldByLockFile->Reason, c.reason);
    } else {
      EXPECT_FALSE(s.HeldByLockFile);
    }
  }
}

// The holds and the last good patch, as the status shows them, and the
// file after a release (which changes what the metrics show).
TEST_F(MetricsTest, HoldsAndTheLastGoodPatch) {
  InstallPayload();
  auto d = Make();
  d->metrics().Attach(d.get());
  metrics::Snapshot s = d->MetricsSnapshot(ctx_);
  EXPECT_TRUE(s.Holds.empty());
  EXPECT_EQ(s.LastGoodRevision, "");

  const std::string lastGood = files_->LastGoodPayloadDirPath();
  ASSERT_FALSE(base::MkdirAll(lastGood, 0700));
  ASSERT_FALSE(base::WriteFile(lastGood + "/meta", "version: " + std::string(kKernel) +
                                                       "\nrevision: \"101\"\n",
                               0600));
  for (const auto& [revision, reason] :
       std::vector<std::pair<std::string, std::string>>{{"100", "reverted"}, {"99", "crash-guard"}}) {
    vexlor::Hold h;
    h.Revision = revision;
    h.Kernel = kKernel;
    h.Reason = reason;
    h.Since = base::Time::FromUnix(1766000000 + revision.size());
    ASSERT_FALSE(vexlor::AddHold(*files_, h).err());
  }
  s = d->MetricsSnapshot(ctx_);
  EXPECT_EQ(s.LastGoodRevision, "101");
  ASSERT_EQ(s.Holds.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{s.Holds[0].Revision, s.Holds[0].Reason, s.Holds[1].Revision,
                                      s.Holds[1].Reason}),
            (std::vector<std::string>{"100", "reverted", "99", "crash-guard"}));
  EXPECT_EQ(s.Holds[0].Since.Unix(), 1766000003);
  auto st = d->Status(ctx_);
  EXPECT_EQ(st->Kernels.at(0).Vexlor.LastGood, "101");
  EXPECT_EQ(st->Holds.size(), 2u);
  const std::string text = metrics::Render(s);
  EXPECT_NE(text.find("vexlord_patch_held_timestamp_seconds{revision=\"100\",reason=\"reverted\"} "
                      "1766000003\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vexlord_last_good_patch_info{revision=\"101\"} 1\n"), std::string::npos);

  auto released = d->Release(ctx_, "100");
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->size(), 1u);
  EXPECT_EQ(File().find("revision=\"100\""), std::string::npos) << File();
  EXPECT_NE(File().find("vexlord_patch_held_timestamp_seconds{revision=\"99\",reason=\"crash-guard\"}"),
            std::string::npos);
  EXPECT_EQ(security_->Details(), std::vector<std::string>{"Daemon_patch_released"});
  d->metrics().Detach(d.get());
}

}  // namespace
}  // namespace vexlor::daemon::patchtest

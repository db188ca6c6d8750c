/*
 * Checks how the machine status is assembled and rendered, using temporary directories, a fake
 * system and a capturing logger in place of the real host. A test writes state through the store
 * or straight into its files, calls GetStatus by way of Get, then checks the fields, the returned
 * error, the log lines and the rendered bytes. The larger renderings are compared with golden
 * files, the smaller ones with literals. A second fixture adds a patch transition that does not
 * finish, with its own process directory and clock. The StatusRecords tests fill Status by hand
 * and need no host.
 */
#include "vexlor/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "config/dirs.h"
#include "cve/cve.h"
#include "kernel/kernel.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"
#include "osutil/testing/host_dirs.h"
#include "payload/payload.h"
#include "system/testing/fake_system.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {
namespace {

using logging::testing::CaptureLogger;
using osutil::testing::HostDirs;
using system::testing::FakeSystem;

// Times of the stored markers print in the local zone.
const bool kUTC = [] {
  // Runs while globals are initialised, before any test body. The last argument replaces a TZ the
  // caller has set, and tzset makes the C library read the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// Shared by the payload's .ko file, the fake kernel's inserted module and the live-patch
// directory. It spells the version and revision that InstallPayload writes: 5.15.0-91.101-generic
// becomes 5_15_0_91_101_generic, and 102 ends the name. Change them together.
constexpr const char kModuleName[] = "vexlor_Orvalle_5_15_0_91_101_generic_102";

// One host: its directories, its facts, its state store and a logger.
class StatusFixture : public ::testing::Test {
 protected:
  StatusFixture()
      : state_(NewVexlorState(dirs_.files())),
        logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {
    // Both seams are replaced before any test body runs; with the defaults GetStatus would look at
    // the live patches and the host name of the machine that runs the test.
    options_.livepatchDir = dirs_.LivepatchDir();
    options_.hostname = [] { return base::Result<std::string>(std::string("build-host-01")); };
  }

  const osutil::Files& files() const { return *dirs_.files(); }

  // An enabled machine that checked in successfully.
  void Enabled() {
    // The store calls return an error that tests true on failure, hence ASSERT_FALSE. A failing
    // ASSERT leaves just this helper; the calling test goes on.
    ASSERT_FALSE(state_.StoreMachineToken("abcdefghijklmnopqrstuvwxyz012345"));
    ASSERT_FALSE(state_.StoreClientId("c-7f3e9a"));
    ASSERT_FALSE(state_.StoreClientInfo("stable"));
    ASSERT_FALSE(state_.StoreKernelSupportStatus("supported"));
    ASSERT_FALSE(state_.TouchLastCheck());
    // Must follow the touch, which would otherwise leave the current time on the marker. A fixed
    // time keeps Last-Check the same in the goldens from run to run.
    HostDirs::SetMtime(files().LastCheckPath(), base::Time::FromCivil(2024, 5, 1, 9, 30, 0, 0, 0));
  }

  // The payload for the running kernel, revision 102, with two CVEs.
  void InstallPayload() {
    // The quotes keep the revision a YAML string; it comes back as the Version "102".
    HostDirs::WriteFile(state_.Payload().Path(payload::kMetaFile),
                    "version: 5.15.0-91.101-generic\nrevision: \"102\"\n");
    // The two entries differ on purpose: a block text with line ends against a one-line text, an
    // upper-case against a lower-case ID, patched against not patched. Both count in Fixes, whose
    // size is expected to be 2.
    HostDirs::WriteFile(state_.Payload().Path(payload::kCVEFile),
                    "CVE-2023-1234:\n"
                    "  description: |\n"
                    "    A use-after-free in the netfilter subsystem\n"
                    "    lets a local user gain privileges.\n"
                    "  bug: \"2034567\"\n"
                    "  patched: true\n"
                    "cve-2024-0001:\n"
                    "  description: Out-of-bounds read in ext4.\n"
                    "  patched: false\n");
    // The content is a dummy, since nothing loads this file; LoadModule only reports the name as
    // inserted.
    HostDirs::WriteFile(state_.Payload().Path(std::string(kModuleName) + ".ko"), "module");
  }

  // The payload's module is loaded and its transition has completed.
  void LoadModule() {
    // A loaded patch shows up in two places, the fake kernel's module list and the live-patch
    // directory, so both are set. In the directory, transition 0 with enabled 1 stands for a patch
    // that has fully taken effect.
    sys_.kernel->SetInserted(kModuleName);
    const std::string transition = kernel::TransitionFilePath(kModuleName, dirs_.LivepatchDir());
    HostDirs::WriteFile(transition, "0\n");
    HostDirs::WriteFile(base::PathDir(transition) + "/enabled", "1\n");
  }

  // Needs InstallPayload first. Tests take the lock file's name from the parsed payload instead of
  // spelling it. The check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  payload::Info PayloadInfo() {
    auto info = state_.Payload().Parse(ctx_);
    EXPECT_TRUE(info.ok()) << info.err().Message();
    return info.value();
  }

  void StoreCVEInformation() {
    // True asks for the host name, so "build-host-01" appears in the status; without it Hostname
    // stays empty.
    ASSERT_FALSE(state_.StoreDirectives(true));
    ASSERT_FALSE(state_.StoreKernelSruDate("2025-04-01T00:00:00Z"));
    ASSERT_FALSE(state_.StoreBlockingOptions({"no-net-patches"}));
    cve::ExcludedCVEData excluded;
    excluded.RefreshTimestamp = base::Time::FromCivil(2024, 5, 1, 9, 30, 0, 0, 0);
    // At least one notice is needed: excluded CVE data without notices is left out of the status.
    cve::ExcludedCVEsByQSN notice;
    notice.ID = "OSN-6612-1";
    notice.CVEIDs = std::vector<std::string>{"CVE-2023-9999"};
    notice.Timestamp = base::Time::FromCivil(2024, 4, 20, 0, 0, 0, 0, 0);
    excluded.CVEsByQSN = {notice};
    ASSERT_FALSE(state_.StoreExcludedCVEData(excluded));
    cve::FixedCVEsInfo fixed;
    fixed.Timestamp = "2024-05-01T09:30:05Z";
    // One entry carries a date and a related notice, the other its ID alone, so the compact form
    // and the full form of the fixed CVEs give different output.
    cve::FixedCVEData first;
    first.ID = "CVE-2023-1234";
    first.Published = "2023-06-01";
    first.RelatedOSNs = {"OSN-6500-1"};
    cve::FixedCVEData second;
    second.ID = "CVE-2023-5678";
    fixed.KernelPackageFixes = std::vector<cve::KernelPackageFixedCVEs>{
        {"linux-image-5.15.0-91-generic", std::vector<cve::FixedCVEData>{first, second}}};
    fixed.InstalledKernels = std::vector<std::string>{"linux-image-5.15.0-91-generic"};
    fixed.PatchedCVEs = std::vector<std::string>{"CVE-2023-1234"};
    // The text itself contains double quotes, which puts the quoting of both output formats to the
    // test.
    fixed.Digest = "W/\"3f2a\"";
    ASSERT_FALSE(state_.StoreFixedCVEsInfo(fixed));
  }

  // The err of the result may be set while the status is still filled in, so this reads st->
  // without testing ok() first and hands both back to the test.
  base::Result<Status> Get(const base::Error& lastCheckErr = base::Error()) {
    auto st = GetStatus(ctx_, sys_, state_, lastCheckErr, options_);
    // The version text differs between release and development builds.
    EXPECT_EQ(st->ClientVersion, st->MachineId.empty() ? "" : std::string(config::Version));
    // A fixed text lets the goldens hold for any build. An empty version stays empty, so an early
    // exit remains visible.
    if (!st->ClientVersion.empty()) st.value().ClientVersion = "v11.0.2";
    return st;
  }

  HostDirs dirs_;
  FakeSystem sys_;
  VexlorState state_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  StatusOptions options_;
};

// ---- Goldens ------------------------------------------------------------------

// Compares with testdata/status/<name>; VEXLORD_UPDATE_GOLDENS=1 rewrites it.
void ExpectGolden(const std::string& name, const base::Result<std::string>& got) {
  // Comes before the rewrite below, so a failed rendering never overwrites a golden with empty
  // text.
  ASSERT_TRUE(got.ok()) << name << ": " << got.err().Message();
  const std::string path = base::PathJoin({STATUS_TESTDATA, name});
  // Only the exact value 1 rewrites; "0" or "true" still compare. A rewriting run returns before
  // the comparison, so its success says nothing about the output.
  if (const char* u = std::getenv("VEXLORD_UPDATE_GOLDENS"); u && std::string(u) == "1") {
    ASSERT_FALSE(base::WriteFile(path, got.value(), 0644));
    return;
  }
  // A missing golden fails here. That ends this one comparison, and ExpectAllGoldens goes on to
  // the next file.
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want.ok()) << want.err().Message();
  EXPECT_EQ(got.value(), want.value()) << "golden " << name;
}

// Every rendering of `st` in both formats.
void ExpectAllGoldens(const std::string& fixture, const Status& st) {
  // Two formats times four renderings make eight files per fixture, for example payload-quiet.yaml
  // and payload-secrets.json. A new fixture needs all eight.
  for (std::string fmt : {"yaml", "json"}) {
    ExpectGolden(fixture + "-quiet." + fmt, st.RenderQuiet(fmt));
    ExpectGolden(fixture + "-default." + fmt, st.Render(fmt));
    ExpectGolden(fixture + "-verbose." + fmt, st.RenderVerbose(fmt));
    ExpectGolden(fixture + "-secrets." + fmt, st.RenderSecrets(fmt));
  }
}

TEST_F(StatusFixture, GoldenAppliedPayload) {
  Enabled();
  StoreCVEInformation();
  InstallPayload();
  LoadModule();
  auto st = Get();
  ASSERT_TRUE(st.ok()) << st.err().Message();
  // What the daemon adds before rendering.
  st.value().Mode = "no-apply";
  // GetStatus leaves this false, as it does Mode empty, so without these assignments the goldens
  // would not contain the keys, which are omitted when unset.
  st.value().UsingPatchDelay = true;
  ExpectAllGoldens("payload", st.value());
  // A healthy host must log nothing at all, so a new warning on the normal path fails here even
  // when the output is unchanged.
  EXPECT_EQ(logger_->Lines(), std::vector<std::string>{});
}

TEST_F(StatusFixture, GoldenBuggedLockFile) {
  Enabled();
  InstallPayload();
  LoadModule();
  // The first line of the lock file selects the state and the rest is the message. The module is
  // loaded and its transition complete, so this text alone turns "applied" into
  // "applied-with-bug"; an empty lock file would leave "applied".
  HostDirs::WriteFile(state_.LockFile(PayloadInfo().LockfileName()).Path(),
                  "KERNEL_BUG\nBUG: unable to handle page fault");
  auto st = Get();
  // The complete status comes back together with the state's error.
  EXPECT_EQ(st.err().Message(), "applied-with-bug");
  // An ASSERT, because the next line indexes the first kernel entry.
  ASSERT_EQ(st->Kernels.size(), 1u);
  EXPECT_EQ(st->Kernels[0].Vexlor.PatchState, "applied-with-bug");
  ExpectAllGoldens("bugged", st.value());
}

TEST_F(StatusFixture, GoldenNoPayload) {
  Enabled();
  auto st = Get();
  ASSERT_TRUE(st.ok()) << st.err().Message();
  EXPECT_TRUE(st->Kernels[0].Vexlor.Fixes.empty());
  // The flags are never rendered, so the goldens could not show a stray one; they are compared
  // directly with the default.
  EXPECT_EQ(st->Kernels[0].Vexlor.patchFlags, PatchFlags());
  ExpectAllGoldens("nopayload", st.value());
}

TEST_F(StatusFixture, GoldenUnreadableKernelVersion) {
  Enabled();
  // The fake kernel now returns this error instead of a version. It ends up in the log and not in
  // the result, which stays ok.
  sys_.kernel->SetVersion(base::Error::New("couldn't parse version_signature"));
  auto st = Get();
  ASSERT_TRUE(st.ok()) << st.err().Message();
  // The leading blank is expected: the suffix follows a version text that is empty.
  EXPECT_EQ(st->Kernels[0].Kernel, " (unsupported)");
  EXPECT_TRUE(
      logger_->Has("WARNING Cannot get current kernel version: couldn't parse version_signature."));
  ExpectAllGoldens("nokernel", st.value());
}

// ---- Assembly -------------------------------------------------------------------

TEST_F(StatusFixture, ClientIdFailureEndsEarlyWithEmptyStatus) {
  // Takes effect because Enabled is not called: with no client ID stored, the host's machine ID is
  // the fallback, and here that fails too.
  sys_.machine_id = base::Error::New("failed to read machine-id: boom");
  auto st = Get();
  EXPECT_EQ(st.err().Message(), "failed to read machine-id: boom");
  EXPECT_TRUE(st->Kernels.empty());
  // Architecture is filled in right after the client ID, so its being empty shows that assembly
  // stopped at the first step.
  EXPECT_TRUE(st->Architecture.empty());
  // Still renderable, the quiet form included.
  EXPECT_EQ(st->RenderQuiet("json").value(),
            "{\n  \"Kernel\": \"\",\n  \"FullyPatched\": false,\n  \"Version\": \"\"\n}");
  EXPECT_EQ(st->RenderQuiet("yaml").value(), "kernel: \"\"\nfully-patched: false\nversion: \"\"\n");
  EXPECT_NE(st->Render("json").value().find("\"Status\": null,"), std::string::npos);
  // The line ends around the text tie the match to a whole top-level line, so a nested key cannot
  // satisfy it.
  EXPECT_NE(st->Render("yaml").value().find("\nstatus: []\n"), std::string::npos);
}

TEST_F(StatusFixture, UnreadableTierEndsEarlyAfterHostFacts) {
  Enabled();
  // Damaged, not removed: a missing tier file is accepted, as the next test shows, while an
  // unreadable one ends the assembly.
  HostDirs::WriteFile(files().ClientInfoPath(), "{not json");
  auto st = Get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st->MachineId, "c-7f3e9a");
  EXPECT_EQ(st->MachineToken, "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(st->Architecture, "amd64");
  EXPECT_TRUE(st->Tier.empty());
  EXPECT_TRUE(st->Kernels.empty());
  // Enabled did store a check time. It is zero here because the tier is read before LastCheck.
  EXPECT_TRUE(st->LastCheck.IsZero());
}

TEST_F(StatusFixture, MissingTierAndMachineIdFallback) {
  // Nothing stored: the host's machine id, no tier, never checked.
  auto st = Get();
  // Being due for a check is a state and a warning, not an error of the result.
  EXPECT_TRUE(st.ok()) << st.err().Message();
  EXPECT_EQ(st->MachineId, "4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a");
  EXPECT_TRUE(st->Tier.empty());
  EXPECT_EQ(st->Kernels[0].Vexlor.CheckState, "needs-check");
  EXPECT_EQ(st->Kernels[0].Vexlor.PatchState, "nothing-to-apply");
  EXPECT_EQ(st->Kernels[0].Supported, "unknown");
  EXPECT_TRUE(logger_->Has("WARNING Error in vexlor check state: needs-check."));
  EXPECT_EQ(st->FixedCVEs, cve::FixedCVEsInfo::Empty());
  // "nothing-to-apply" counts as fully patched, hence true beside an empty Version.
  EXPECT_EQ(st->RenderQuiet("json").value(),
            "{\n  \"Kernel\": \"5.15.0-91.101-generic\",\n  \"FullyPatched\": true,\n"
            "  \"Version\": \"\"\n}");
}

TEST_F(StatusFixture, LastCheckErrorBecomesCheckInfo) {
  Enabled();
  // Enabled has recorded a good check, yet the error passed in decides: CheckState becomes
  // "check-failed" and the error's text is CheckInfo. The result itself stays ok.
  auto st = Get(base::Error::New("vexlor check failed: connection refused"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Kernels[0].Vexlor.CheckState, "check-failed");
  EXPECT_EQ(st->Kernels[0].Vexlor.CheckInfo, "vexlor check failed: connection refused");
  EXPECT_TRUE(logger_->Has("WARNING Error in vexlor check state: check-failed."));
}

TEST_F(StatusFixture, SubstitutesForUnreadableStoreItems) {
  Enabled();
  // log is the start of the one line the case must add; empty means the case must add none.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string log;
    std::function<void(const Status&)> check;
  };
  const std::vector<Case> cases = {
      {"sru date not a date", [&] { HostDirs::WriteFile(files().KernelSruDatePath(), "soon"); },
       "WARNING SRU date retrieval failed: ",
       [](const Status& s) {
         EXPECT_EQ(s.Kernels[0].SruDate, "warning: could not find SRU date");
       }},
      {"sru date missing", [] {}, "", [](const Status& s) { EXPECT_EQ(s.Kernels[0].SruDate, ""); }},
      {"directives unreadable", [&] { HostDirs::WriteFile(files().DirectivesPath(), "[1"); },
       "WARNING cannot get stored server directives: ",
       [](const Status& s) { EXPECT_EQ(s.Hostname, ""); }},
      {"hostname wanted", [&] { ASSERT_FALSE(state_.StoreDirectives(true)); }, "",
       [](const Status& s) { EXPECT_EQ(s.Hostname, "build-host-01"); }},
      {"hostname unavailable",
       [&] {
         // The directive has to be on, or the failing host name function below would not be asked
         // and no warning would appear.
         ASSERT_FALSE(state_.StoreDirectives(true));
         options_.hostname = [] { return base::Result<std::string>(base::Error::New("no name")); };
       },
       "WARNING cannot get hostname: no name", [](const Status& s) { EXPECT_EQ(s.Hostname, ""); }},
      {"hostname not wanted", [&] { ASSERT_FALSE(state_.StoreDirectives(false)); }, "",
       [](const Status& s) { EXPECT_EQ(s.Hostname, ""); }},
      {"blocking options unreadable", [&] { HostDirs::WriteFile(files().BlockingOptionsPath(), "{}"); },
       "WARNING cannot get applied filters: ",
       [](const Status& s) { EXPECT_TRUE(s.BlockingOptions.empty()); }},
      {"excluded QSNs unreadable", [&] { HostDirs::WriteFile(files().ExcludedCVEsByQSNPath(), "[]"); },
       "WARNING cannot get excluded QSNs: ",
       [](const Status& s) { EXPECT_FALSE(s.ExcludedCVEs.has_value()); }},
      {"excluded QSNs without notices",
       [&] {
         // Well-formed but without notices, so the entry is dropped silently; the case above it,
         // which cannot be parsed, drops it with a warning.
         HostDirs::WriteFile(files().ExcludedCVEsByQSNPath(),
                         "{\"refresh_timestamp\":\"2024-01-01T00:00:00Z\"}\n");
       },
       "", [](const Status& s) { EXPECT_FALSE(s.ExcludedCVEs.has_value()); }},
      {"no uptime", [&] { sys_.uptime = system::Uptime(0); }, "ERROR Could not get uptime.",
       [](const Status& s) { EXPECT_EQ(s.Uptime.Seconds(), 0); }},
      {"no boot time", [&] { sys_.boot_time = base::Time(); }, "",
       [](const Status& s) { EXPECT_EQ(s.BootTime.RFC3339Nano(), "0001-01-01T00:00:00Z"); }},
  };
  // Brings back the state that Enabled left, so one case's damage does not reach the next. A setup
  // that touches another file or option must have it restored here as well.
  auto reset = [&] {
    for (const std::string& p : {files().KernelSruDatePath(), files().DirectivesPath(),
                                 files().BlockingOptionsPath(), files().ExcludedCVEsByQSNPath()}) {
      // The result is ignored, since most of these files do not exist in a given round.
      base::RemoveFile(p);
    }
    options_.hostname = [] { return base::Result<std::string>(std::string("build-host-01")); };
    sys_ = FakeSystem();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    // The logger keeps its lines across cases. Remembering the count singles out the new ones:
    // with 3 lines before and 4 after, added holds just the fourth.
    const size_t before = logger_->Lines().size();
    auto st = Get();
    // Holds for the whole table: none of these substitutions may turn into an error of the result.
    EXPECT_TRUE(st.ok()) << st.err().Message();
    c.check(st.value());
    const auto lines = logger_->Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    if (c.log.empty()) {
      EXPECT_EQ(added, std::vector<std::string>{});
    } else {
      ASSERT_EQ(added.size(), 1u);
      // Compares the beginning only, because the cause's own text follows the prefix in several of
      // the cases.
      EXPECT_EQ(added[0].substr(0, c.log.size()), c.log) << added[0];
    }
  }
}

TEST_F(StatusFixture, PayloadStatesFollowTheLockFile) {
  Enabled();
  InstallPayload();
  struct Case {
    std::string name;
    bool loaded;
    // An empty text is not the same as "-": it creates an empty lock file, which for a module that
    // is not loaded means "apply-failed" instead of "unapplied".
    std::string lock;  // "-" no lock file
    std::string state;
    std::string err;
  };
  // The loaded row has to stay last: LoadModule is not undone between rows, so a row after it
  // would see the module as inserted whatever its own flag says.
  const std::vector<Case> cases = {
      {"installed only", false, "-", "unapplied", ""},
      {"lock file, not loaded", false, "", "apply-failed", "apply-failed"},
      {"signature check failed", false, "SIGNATURE_CHECK_FAILED\nbad",
       "signature-verification-failed", "signature-verification-failed"},
      {"loaded, lock file left", true, "", "applied", ""},
  };
  const LockFile lock = state_.LockFile(PayloadInfo().LockfileName());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's lock file. In the first round there is none, so the result is
    // ignored.
    base::RemoveFile(lock.Path());
    if (c.lock != "-") HostDirs::WriteFile(lock.Path(), c.lock);
    if (c.loaded) LoadModule();
    auto st = Get();
    EXPECT_EQ(st->Kernels[0].Vexlor.PatchState, c.state);
    EXPECT_EQ(st.err().Message(), c.err);
    // Version and Fixes come from the installed payload and must be filled in even where the state
    // also returns an error.
    EXPECT_EQ(st->Kernels[0].Vexlor.Version, "102");
    EXPECT_EQ(st->Kernels[0].Vexlor.Fixes.size(), 2u);
  }
}

// ---- A transition that does not finish ------------------------------------------

// The payload's patch loaded with its transition running, inserted
// `age` ago, and a process directory in which two tasks have not
// switched yet.
class TransitionFixture : public StatusFixture {
 protected:
  // Can be called repeatedly in one test, as the table below does: it writes the same files again
  // and puts the transition, the clock and the scanner back.
  void HeldTransition(base::Duration age) {
    Enabled();
    InstallPayload();
    sys_.kernel->SetInserted(kModuleName);
    const std::string transition = kernel::TransitionFilePath(kModuleName, dirs_.LivepatchDir());
    HostDirs::WriteFile(transition, "1\n");
    HostDirs::WriteFile(base::PathDir(transition) + "/enabled", "1\n");
    HostDirs::WriteFile(state_.LockFile(PayloadInfo().LockfileName()).Path(), "");
    const base::Time inserted = base::Time::FromCivil(2026, 12, 17, 20, 1, 2, 0, 0);
    ASSERT_FALSE(state_.StorePatchInsertionTimestamp(inserted));
    // Fixes the age exactly, whatever the real clock says. The copies made by [=] are required,
    // because the function is called after this helper has returned.
    options_.now = [=] { return inserted.Add(age); };
    // The patch is enabled, so a task in state 0 is still pending and one in state 1 has switched:
    // 41 and 300 count, 1 does not. The stack of 41 starts with msleep_interruptible, yet the
    // function reported for it is the next one, vxkt_busy_wait.
    Task(41, 41, "0", "vxkt_busy", 0x208040, "[<0>] msleep_interruptible+0x36/0x60\n"
                                              "[<0>] vxkt_busy_wait+0x2a/0x50 [vxkt_busy]\n");
    Task(300, 300, "0", "cat", 0x400100, "[<0>] vxkt_user_wait+0x35/0x60 [vxkt_busy]\n");
    Task(1, 1, "1", "systemd", 0x400100, "");
    options_.scanner = std::make_shared<kernel::TaskScanner>(proc_.path());
  }
  void Task(int pid, int tid, const std::string& state, const std::string& comm,
            unsigned long flags, const std::string& stack) {
    const std::string dir = proc_.Join(std::to_string(pid) + "/task/" + std::to_string(tid));
    HostDirs::WriteFile(dir + "/patch_state", state + "\n");
    // Follows the layout of /proc stat lines, where the flags are the ninth field: id, name,
    // state, five numbers, then flags. They are written in decimal, so 0x208040 becomes 2129984.
    HostDirs::WriteFile(dir + "/stat", std::to_string(tid) + " (" + comm + ") S 2 0 0 0 -1 " +
                                       std::to_string(flags) + " 0 0\n");
    HostDirs::WriteFile(dir + "/stack", stack);
  }
  // Plays the part of /proc for the scanner, so the test's result does not depend on the tasks of
  // the real machine.
  base::TempDir proc_;
};

TEST_F(TransitionFixture, PendingTransitionShowsItsTasksOnlyToTheSecretsRendering) {
  HeldTransition(std::chrono::minutes(2));
  auto st = Get();
  ASSERT_EQ(st->Kernels[0].Vexlor.PatchState, "applying");
  // An ASSERT, since the remaining checks make no sense without the entry.
  ASSERT_TRUE(st->Kernels[0].Vexlor.Transition);

  const std::string json = st->RenderSecrets("json").value();
  EXPECT_NE(json.find(R"(      "Version": "102",
        "Fixes": [)"),
            std::string::npos);
  // The closing lines matter too: they show that Transition is the last key of the Vexlor object.
  // The blanks at the line starts pin the nesting depth.
  EXPECT_NE(json.find(R"(        "Transition": {
          "Since": "2026-12-17T20:01:02Z",
          "Tasks-Pending": 2,
          "Tasks": [
            {
              "PID": 41,
              "TID": 41,
              "Comm": "vxkt_busy",
              "Kernel-Thread": true,
              "Function": "vxkt_busy_wait"
            },
            {
              "PID": 300,
              "TID": 300,
              "Comm": "cat",
              "Kernel-Thread": false,
              "Function": "vxkt_user_wait"
            }
          ]
        }
      },)"),
            std::string::npos)
      << json;
  const std::string yaml = st->RenderSecrets("yaml").value();
  // Stops at the second task's pid; the first one already shows the full set of keys and their
  // order.
  EXPECT_NE(yaml.find(R"(    transition:
      since: 2026-12-17T20:01:02Z
      tasks-pending: 2
      tasks:
      - pid: 41
        tid: 41
        comm: vxkt_busy
        kernel-thread: true
        function: vxkt_busy_wait
      - pid: 300
)"),
            std::string::npos)
      << yaml;

  // The public renderings: the number, not the names.
  for (const auto& out : {st->Render("json").value(), st->RenderVerbose("json").value()}) {
    // The brace directly after the count proves that no task list follows it.
    EXPECT_NE(out.find(R"("Transition": {
          "Since": "2026-12-17T20:01:02Z",
          "Tasks-Pending": 2
        })"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("vxkt_busy"), std::string::npos);
  }
  for (const auto& out : {st->Render("yaml").value(), st->RenderVerbose("yaml").value()}) {
    EXPECT_NE(out.find("    transition:\n      since: 2026-12-17T20:01:02Z\n      tasks-pending: 2\n"),
              std::string::npos)
        << out;
    // Cannot be met by "tasks-pending:", because the colon has to follow "tasks" directly.
    EXPECT_EQ(out.find("tasks:"), std::string::npos);
  }
  EXPECT_EQ(st->RenderQuiet("json").value().find("Transition"), std::string::npos);
}

TEST_F(TransitionFixture, NoTransitionEntryUntilItHasRunForLong) {
  struct Case {
    std::string name;
    base::Duration age;
    std::string transition;
    bool scanner;
    bool shown;
  };
  // The first two rows pin the limit as strictly longer than 15 seconds: 15 shows nothing, 16
  // shows the entry. The hour-long rows show that age alone is not enough; the transition must
  // still be running and a scanner must be set.
  const std::vector<Case> cases = {
      {"15 s exactly", std::chrono::seconds(15), "1", true, false},
      {"16 s", std::chrono::seconds(16), "1", true, true},
      {"complete", std::chrono::hours(1), "0", true, false},
      {"no scanner (the report to the service)", std::chrono::hours(1), "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTransition(c.age);
    // Has to come after HeldTransition, which writes 1 to this file; the same goes for dropping
    // the scanner below.
    HostDirs::WriteFile(kernel::TransitionFilePath(kModuleName, dirs_.LivepatchDir()),
                    c.transition + "\n");
    if (!c.scanner) options_.scanner = nullptr;
    auto st = Get();
    EXPECT_EQ(st->Kernels[0].Vexlor.Transition.has_value(), c.shown);
    EXPECT_EQ(st->RenderSecrets("json").value().find("Transition") != std::string::npos, c.shown);
  }
}

TEST_F(TransitionFixture, LivePatchListMarksOursAndCountsItsTasks) {
  HeldTransition(std::chrono::minutes(2));
  // A patch from elsewhere with its transition complete. Its name sorts after the payload's, so it
  // is expected second.
  HostDirs::WriteFile(dirs_.LivepatchDir() + "/zz_vendor_fix/enabled", "1\n");
  HostDirs::WriteFile(dirs_.LivepatchDir() + "/zz_vendor_fix/transition", "0\n");
  auto list = GetLivePatches(ctx_, state_, options_);
  ASSERT_TRUE(list.ok()) << list.err().Message();
  ASSERT_EQ(list->Patches.size(), 2u);

  EXPECT_EQ(list->Render("json", false).value(), R"({
  "Patches": [
    {
      "Name": "qkn_Orvalle_5_15_0_91_101_generic_102",
      "Enabled": true,
      "Transition": true,
      "Ours": true,
      "Transition-Since": "2026-12-17T20:01:02Z",
      "Tasks-Pending": 2
    },
    {
      "Name": "zz_vendor_fix",
      "Enabled": true,
      "Transition": false,
      "Ours": false
    }
  ]
})");
  const std::string yaml = list->Render("yaml", true).value();
  // Cuts the text before the second task. If that task were missing, find would return npos, the
  // whole text would be compared and the check would fail.
  EXPECT_EQ(yaml.substr(0, yaml.find("  - pid: 300")), R"(patches:
- name: qkn_Orvalle_5_15_0_91_101_generic_102
  enabled: true
  transition: true
  ours: true
  transition-since: 2026-12-17T20:01:02Z
  tasks-pending: 2
  tasks:
  - pid: 41
    tid: 41
    comm: vxkt_busy
    kernel-thread: true
    function: vxkt_busy_wait
)");
  // Being at the very end also shows that no held key is written when there are no holds.
  EXPECT_TRUE(yaml.ends_with("- name: zz_vendor_fix\n  enabled: true\n  transition: false\n  ours: false\n"))
      << yaml;

  LivePatches none;
  // An empty patch list is written as [] in JSON, whereas a status without kernel entries writes
  // null.
  EXPECT_EQ(none.Render("json", true).value(), "{\n  \"Patches\": []\n}");
  EXPECT_EQ(none.Render("yaml", true).value(), "patches: []\n");
  EXPECT_FALSE(none.Render("xml", true).ok());
}

// ---- Renderings -----------------------------------------------------------------

TEST_F(StatusFixture, RenderLeavesTheStatusIntact) {
  Enabled();
  StoreCVEInformation();
  InstallPayload();
  // The module is not loaded, so the payload is merely unapplied, which is a state without an
  // error.
  auto st = Get();
  ASSERT_TRUE(st.ok());
  auto plain = st->Render("json");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("Machine-Token"), std::string::npos);
  EXPECT_EQ(plain->find("use-after-free"), std::string::npos);
  // Rendering again in full still shows what Render left out.
  auto verbose = st->RenderVerbose("json");
  EXPECT_EQ(verbose->find("Machine-Token"), std::string::npos);
  EXPECT_NE(verbose->find("use-after-free"), std::string::npos);
  EXPECT_NE(verbose->find("\"Published\": \"2023-06-01\""), std::string::npos);
  auto secrets = st->RenderSecrets("json");
  EXPECT_NE(secrets->find("\"Machine-Token\": \"abcdefghijklmnopqrstuvwxyz012345\""),
            std::string::npos);
  // The entries of Fixes are reached through a pointer, so a copied list could still share them.
  // Render has to empty the descriptions of its own copies; doing so on shared ones would show up
  // here.
  EXPECT_EQ(st->Kernels[0].Vexlor.Fixes[0]->Description,
            "A use-after-free in the netfilter subsystem\nlets a local user gain privileges.\n");
}

TEST_F(StatusFixture, FormatWords) {
  auto st = Get();
  // The word is matched exactly: neither case nor a leading blank is forgiven.
  for (const char* bad : {"JSON", "Yaml", "xml", " json"}) {
    SCOPED_TRACE(bad);
    for (auto render :
         {&Status::Render, &Status::RenderQuiet, &Status::RenderVerbose, &Status::RenderSecrets}) {
      auto out = ((*st).*render)(bad);
      EXPECT_EQ(out.err().Message(), base::Format("unsupported format %q", bad));
      // value() can be read after a failure and is then empty, so no partial output gets out.
      EXPECT_EQ(out.value(), "");
    }
  }
  // The empty word is YAML.
  EXPECT_EQ(st->RenderQuiet("").value(), st->RenderQuiet("yaml").value());
  EXPECT_EQ(st->RenderQuiet("json").value().back(), '}');
}

TEST(StatusRecords, OmissionsAndFixedKeys) {
  Status s;
  s.ClientVersion = "devel";
  // A quarter of a second and an offset of 3600 seconds: the fraction is written without trailing
  // zeros and the zone is kept, giving .25+01:00.
  s.LastCheck = base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 250000000, 3600);
  s.BootTime = base::Time();
  // 49 hours, 3 minutes and 7 seconds are 176400 + 180 + 7 = 176587. JSON writes that number as a
  // text, YAML writes 49h3m7s, with hours not turned into days.
  s.Uptime = system::Uptime(49 * 3600 + 3 * 60 + 7);
  KernelStatus k;
  k.Vexlor.CheckState = "checked";
  k.Vexlor.PatchState = "nothing-to-apply";
  s.Kernels.push_back(k);
  s.UsingCutoffDate = true;
  // Even the secrets form leaves out an empty machine ID and token, while Architecture and
  // CPU-Model stay as empty texts. Lists that were never set in Fixed-CVEs are written as null.
  EXPECT_EQ(s.RenderSecrets("json").value(),
            "{\n"
            "  \"Client-Version\": \"devel\",\n"
            "  \"Architecture\": \"\",\n"
            "  \"CPU-Model\": \"\",\n"
            "  \"Last-Check\": \"2024-01-02T03:04:05.25+01:00\",\n"
            "  \"Boot-Time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"Uptime\": \"176587\",\n"
            "  \"Status\": [\n"
            "    {\n"
            "      \"Vexlor\": {\n"
            "        \"CheckState\": \"checked\",\n"
            "        \"State\": \"nothing-to-apply\",\n"
            "        \"Version\": \"\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"Fixed-CVEs\": {\n"
            "    \"Timestamp\": \"\",\n"
            "    \"Kernel-Package-Fixes\": null,\n"
            "    \"Installed-Kernels\": null,\n"
            "    \"Patched-CVEs\": null,\n"
            "    \"Digest\": \"\"\n"
            "  },\n"
            "  \"Using-Cutoff-Date\": true\n"
            "}");
  // Differs from the JSON in more than style: fixes is written although empty, unset lists become
  // [], and Using-Cutoff-Date keeps its capitals.
  EXPECT_EQ(s.RenderSecrets("yaml").value(),
            "client-version: devel\n"
            "architecture: \"\"\n"
            "cpu-model: \"\"\n"
            "last-check: 2024-01-02T03:04:05.25+01:00\n"
            "boot-time: 0001-01-01T00:00:00Z\n"
            "uptime: 49h3m7s\n"
            "status:\n"
            "- vexlor:\n"
            "    checkState: checked\n"
            "    patchState: nothing-to-apply\n"
            "    version: \"\"\n"
            "    fixes: \"\"\n"
            "fixed-cves:\n"
            "  timestamp: \"\"\n"
            "  kernel-package-fixes: []\n"
            "  installed-kernels: []\n"
            "  patched-cves: []\n"
            "  digest: \"\"\n"
            "Using-Cutoff-Date: true\n");
}

TEST(StatusRecords, QuietFullyPatched) {
  struct Case {
    std::string state;
    bool fully;
  };
  // Two states count as fully patched. "applied-with-bug" does not, although the patch is in the
  // kernel, and neither does "applying".
  for (const auto& c : std::vector<Case>{{"applied", true},
                                         {"nothing-to-apply", true},
                                         {"applying", false},
                                         {"unapplied", false},
                                         {"applied-with-bug", false},
                                         {"kernel-upgrade-required", false}}) {
    Status s;
    KernelStatus k;
    k.Kernel = "5.4.0-1.2-generic";
    k.Vexlor.PatchState = c.state;
    // Looks like a number, so YAML has to quote it to keep it a string; the kernel version needs
    // no quotes.
    k.Vexlor.Version = "7.1";
    s.Kernels = {k};
    EXPECT_EQ(
        s.RenderQuiet("yaml").value(),
        base::Format("kernel: 5.4.0-1.2-generic\nfully-patched: %v\nversion: \"7.1\"\n", c.fully))
        << c.state;
  }
}

}  // namespace
}  // namespace vexlor::vexlor

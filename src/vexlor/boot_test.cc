/*
 * Checks the boot-time decision and the records it rests on. The decision tests start from fixed
 * facts, change at most two of them per table row and compare the whole decision, wording
 * included. One table starts from a machine that inserts its patch, the other from one whose patch
 * is refused, to show when the last good patch takes its place. The record tests write, read back,
 * damage and remove real files, which pins the file format, the error text and the comparison of
 * boot ids.
 */
#include "vexlor/boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/hold.h"

namespace vexlor::vexlor {
namespace {

// Three descriptions of one kernel: the version text has a .101 that the release lacks, and only
// the build string carries a date. Rows below change one at a time, since a match in the other two
// is not enough to insert.
constexpr const char kKernel[] = "5.15.0-91.101-generic";
constexpr const char kRelease[] = "5.15.0-91-generic";
constexpr const char kBuild[] = "#101-Orvalle SMP Mon Nov 6 12:34:56 UTC 2023";
constexpr const char kModule[] = "vexlor_Orvalle_5_15_0_91_101_generic_102";
// The SHA-256 of the four bytes "test", which ModuleHashIsTheFilesSHA256 relies on. The decision
// tests only need it to be equal on both sides.
constexpr const char kSum[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Values go by position, in the member order of ConfirmedPatch. The boot id must differ from the
// "boot-now" of Rebooted(), or the decision would be same-boot.
ConfirmedPatch Confirmed() {
  return ConfirmedPatch{kKernel, kRelease, kBuild, "102", kModule, kSum, "boot-before",
                        base::Time()};
}

// A machine after a reboot into the kernel that ran payload 102 confirmed:
// the one case that inserts.
BootFacts Rebooted() {
  // Facts not set here keep their defaults: module not loaded, not held, no lock file, no last
  // good payload. So nothing is left that refuses, and no fallback is possible.
  BootFacts f;
  f.Enabled = true;
  f.Supported = true;
  f.BootId = "boot-now";
  // A run recorded in an earlier boot does not block this one; the record counts only when its
  // BootId equals f.BootId.
  f.LastRun = BootInsertion{.BootId = "boot-before", .Decision = "insert", .Inserted = true};
  f.Mode = "normal";
  f.PayloadInstalled = true;
  f.PayloadKernel = kKernel;
  f.Revision = "102";
  f.Module = kModule;
  f.ModuleSHA256 = kSum;
  f.RunningKernel = kKernel;
  f.Running = KernelBuild{kRelease, kBuild};
  f.Confirmed = Confirmed();
  return f;
}

TEST(DecideBootInsertion, WhatEachFactDoesAtBoot) {
  // One reason serves the missing record and each kind of mismatch. It names the payload's
  // revision 102, also in the row where the record holds 101.
  const std::string notConfirmed =
      "patch 102 was never confirmed on this kernel; the next refresh decides";
  struct Case {
    const char* name;
    std::function<void(BootFacts&)> change;
    // Compared with the defaulted operator==, so Insert, Word, Reason and LastGood must all match.
    // Rows with three values leave LastGood false.
    BootDecision want;
  };
  // The rows follow the order of the checks. The first three insert; after them the remaining
  // facts stay good, so a refusal comes from the changed fact alone, except in the last row, where
  // two refusals compete.
  const Case cases[] = {
      {"rebooted into the kernel that ran it confirmed", [](BootFacts&) {},
       {true, "insert", "patch 102 ran confirmed on this kernel"}},
      {"the first boot step ever", [](BootFacts& f) { f.LastRun.reset(); },
       {true, "insert", "patch 102 ran confirmed on this kernel"}},
      {"last boot's step refused", [](BootFacts& f) { f.LastRun->Decision = "lock-file"; },
       {true, "insert", "patch 102 ran confirmed on this kernel"}},
      {"machine not enabled", [](BootFacts& f) { f.Enabled = false; },
       {false, "not-enabled", "the machine is not enabled"}},
      {"platform not supported", [](BootFacts& f) { f.Supported = false; },
       {false, "unsupported", "the platform is not supported"}},
      {"boot id unreadable", [](BootFacts& f) { f.BootId = ""; },
       {false, "unknown-boot", "the boot id cannot be read"}},
      {"the step already ran in this boot", [](BootFacts& f) { f.LastRun->BootId = "boot-now"; },
       {false, "same-boot", "the kernel has not booted since the last run"}},
      {"confirmed in this very boot", [](BootFacts& f) { f.Confirmed->BootId = "boot-now"; },
       {false, "same-boot", "the kernel has not booted since the last run"}},
      {"kill switch no-apply", [](BootFacts& f) { f.Mode = "no-apply"; },
       {false, "kill-switch", "client mode no-apply"}},
      {"kill switch no-refresh", [](BootFacts& f) { f.Mode = "no-refresh"; },
       {false, "kill-switch", "client mode no-refresh"}},
      {"kill switch stop", [](BootFacts& f) { f.Mode = "stop"; },
       {false, "kill-switch", "client mode stop"}},
      {"no payload", [](BootFacts& f) { f.PayloadInstalled = false; },
       {false, "no-payload", "no patch payload installed"}},
      {"payload for another kernel (a kernel upgrade)",
       [](BootFacts& f) { f.RunningKernel = "5.15.0-92.102-generic"; },
       {false, "other-kernel",
        "the payload is for kernel 5.15.0-91.101-generic, this is 5.15.0-92.102-generic"}},
      {"module already loaded", [](BootFacts& f) { f.ModuleLoaded = true; },
       {false, "already-inserted", "the patch is already inserted"}},
      {"never confirmed (a first download)", [](BootFacts& f) { f.Confirmed.reset(); },
       {false, "not-confirmed", notConfirmed}},
      {"confirmed on another kernel version",
       [](BootFacts& f) { f.Confirmed->Kernel = "5.15.0-90.100-generic"; },
       {false, "not-confirmed", notConfirmed}},
      {"same version text, another release",
       [](BootFacts& f) { f.Confirmed->KernelRelease = "5.15.0-91-lowlatency"; },
       {false, "not-confirmed", notConfirmed}},
      {"same version, another build of it",
       [](BootFacts& f) { f.Confirmed->KernelBuild = "#101-Orvalle SMP Tue Nov 7 01:02:03 UTC 2023"; },
       {false, "not-confirmed", notConfirmed}},
      {"another revision confirmed", [](BootFacts& f) { f.Confirmed->Revision = "101"; },
       {false, "not-confirmed", notConfirmed}},
      {"another module confirmed",
       [](BootFacts& f) { f.Confirmed->Module = "vexlor_Orvalle_5_15_0_91_101_generic_101"; },
       {false, "not-confirmed", notConfirmed}},
      {"same revision, another module file", [](BootFacts& f) { f.ModuleSHA256 = std::string(64, 'a'); },
       {false, "not-confirmed", notConfirmed}},
      {"module file unreadable", [](BootFacts& f) { f.ModuleSHA256 = ""; },
       {false, "not-confirmed", notConfirmed}},
      {"confirmation recorded without a hash",
       [](BootFacts& f) {
         // Two empty hashes are equal, so a plain comparison would accept this pair; the rule that
         // the hash must not be empty refuses it.
         f.Confirmed->ModuleSHA256 = "";
         f.ModuleSHA256 = "";
       },
       {false, "not-confirmed", notConfirmed}},
      {"held by the administrator", [](BootFacts& f) { f.Held = true; },
       {false, "held", "patch 102 is held"}},
      {"lock file present (the last boot may have crashed on it)",
       [](BootFacts& f) { f.LockFileExists = true; },
       {false, "lock-file", "the lock file of patch 102 exists; the next refresh reports it"}},
      {"kill switch and lock file: the kill switch is named",
       [](BootFacts& f) {
         // Both facts refuse. The mode is checked before the lock file, so the answer is
         // kill-switch.
         f.Mode = "no-apply";
         f.LockFileExists = true;
       },
       {false, "kill-switch", "client mode no-apply"}},
  };
  for (const Case& c : cases) {
    // Fresh facts for each row: the second row resets LastRun, and the third dereferences it.
    BootFacts f = Rebooted();
    c.change(f);
    EXPECT_EQ(DecideBootInsertion(f), c.want) << c.name;
  }
}

// The crash guard's fallback at boot: 102's insertion crashed the last boot
// (its lock file stays, it was never confirmed), and 101 ran confirmed
// before it and is kept as the last good payload.
TEST(DecideBootInsertion, TheLastGoodPatchInsteadOfARefusedOne) {
  constexpr const char kGoodModule[] = "vexlor_Orvalle_5_15_0_91_101_generic_101";
  const std::string goodSum(64, 'b');
  // The record holds a single patch, and here it names 101. For 102 alone that means
  // not-confirmed; its refusal by the lock file is what opens the way to 101.
  auto crashed = [&] {
    BootFacts f = Rebooted();
    f.LockFileExists = true;
    f.Confirmed = ConfirmedPatch{kKernel,     kRelease, kBuild,        "101",
                                 kGoodModule, goodSum,  "boot-before", base::Time()};
    // In member order: installed, kernel, revision, module, hash, then loaded, held and lock file,
    // all three false. The four values in between agree with the record above, as the fallback
    // requires.
    f.LastGood = {true, kKernel, "101", kGoodModule, goodSum, false, false, false};
    return f;
  };
  // The final true is LastGood. Insert is true for an ordinary insertion as well, so this flag and
  // the word tell which payload goes in.
  const BootDecision fallback{
      true, "last-good",
      "patch 102 is refused by its lock file; the last good patch 101 ran confirmed on this kernel",
      true};
  // Expected when the fallback is not possible: the record names 101, and the confirmation check
  // comes before held and lock-file, so 102 is reported as not-confirmed although its lock file
  // exists.
  const std::string notConfirmed =
      "patch 102 was never confirmed on this kernel; the next refresh decides";
  struct Case {
    const char* name;
    std::function<void(BootFacts&)> change;
    BootDecision want;
  };
  // LockFileHarmless is set on top of LockFileExists, which stays true from crashed(): a harmless
  // marker is no refusal, so 101 stays out although it qualifies. The rows from "no last good
  // payload" on each spoil one thing the fallback needs.
  const Case cases[] = {
      {"the boot after a crash on 102", [](BootFacts&) {}, fallback},
      {"102 held instead",
       [](BootFacts& f) {
         // With the lock file gone the hold is the only refusal, which shows that it opens the
         // fallback by itself and changes the wording of the reason.
         f.LockFileExists = false;
         f.Held = true;
       },
       {true, "last-good",
        "patch 102 is held; the last good patch 101 ran confirmed on this kernel", true}},
      {"the last boot shut down while confirming 102: the refresh inserts it again",
       [](BootFacts& f) { f.LockFileHarmless = true; },
       {false, "not-confirmed", notConfirmed}},
      {"102 merely never inserted: the daemon decides",
       [](BootFacts& f) { f.LockFileExists = false; },
       {false, "not-confirmed", notConfirmed}},
      {"no last good payload",
       [](BootFacts& f) { f.LastGood.Installed = false; },
       {false, "not-confirmed", notConfirmed}},
      {"the last good payload is for another kernel",
       [](BootFacts& f) { f.LastGood.Kernel = "5.15.0-90.100-generic"; },
       {false, "not-confirmed", notConfirmed}},
      {"its module file is not the confirmed one",
       [](BootFacts& f) { f.LastGood.ModuleSHA256 = std::string(64, 'c'); },
       {false, "not-confirmed", notConfirmed}},
      {"it is held too",
       [](BootFacts& f) { f.LastGood.Held = true; },
       {false, "not-confirmed", notConfirmed}},
      {"its own lock file exists",
       [](BootFacts& f) { f.LastGood.LockFileExists = true; },
       {false, "not-confirmed", notConfirmed}},
      {"it is loaded already",
       [](BootFacts& f) { f.LastGood.ModuleLoaded = true; },
       {false, "not-confirmed", notConfirmed}},
      {"confirmed on another build of the kernel",
       [](BootFacts& f) {
         // Version text and release still agree; the differing build alone disqualifies 101.
         f.Confirmed->KernelBuild = "#101-Orvalle SMP Tue Nov 7 01:02:03 UTC 2023";
       },
       {false, "not-confirmed", notConfirmed}},
      {"the kill switch still stops it",
       [](BootFacts& f) { f.Mode = "no-apply"; },
       {false, "kill-switch", "client mode no-apply"}},
  };
  for (const Case& c : cases) {
    BootFacts f = crashed();
    c.change(f);
    EXPECT_EQ(DecideBootInsertion(f), c.want) << c.name;
  }
}

class BootRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error is true when something failed, so ASSERT_FALSE on one means success, here and
    // below. Only the directory is made; the test that needs boot_id writes it.
    ASSERT_FALSE(base::MkdirAll(host_.Join("root/proc/sys/kernel/random"), 0755));
  }
  // The copy stands for the same directories as host_, so host_.Join reaches the files that the
  // tested functions write.
  osutil::Files Files() const {
    return *host_.files();
  }
  osutil::testing::HostDirs host_;
};

// A hold of the payload's kernel and revision keeps it out; an unreadable
// record too (the refresh decides then).
TEST_F(BootRecordsTest, PatchHeldReadsTheHolds) {
  // The state and the test share one Files object, so a hold added through *files is found by the
  // state's lookup.
  auto files = std::make_shared<osutil::Files>(Files());
  VexlorState state(files);
  payload::Info info;
  info.Meta = {kKernel, "102"};
  EXPECT_FALSE(PatchHeld(state, info));
  Hold other;
  // Same revision, another kernel: a revision alone does not make a hold match.
  other.Kernel = "5.15.0-94.104-generic";
  other.Revision = "102";
  ASSERT_FALSE(AddHold(*files, other).err());
  EXPECT_FALSE(PatchHeld(state, info));
  Hold h = other;
  h.Kernel = kKernel;
  ASSERT_FALSE(AddHold(*files, h).err());
  EXPECT_TRUE(PatchHeld(state, info));
  // Cut-off JSON, which cannot be decoded. Revision 7 was never held, so the true below can only
  // come from the unreadable record.
  ASSERT_FALSE(base::WriteFile(HoldsPath(*files), "{\"holds\":", 0600));
  info.Meta.Revision = "7";
  EXPECT_TRUE(PatchHeld(state, info));
}

TEST_F(BootRecordsTest, ConfirmedPatchRoundTripsAndIsRemoved) {
  const osutil::Files files = Files();
  // With no record the call succeeds and the optional inside is empty, unlike the failed Result
  // for the damaged file at the end.
  auto none = LoadConfirmedPatch(files);
  ASSERT_TRUE(none.ok()) << none.err().Message();
  EXPECT_FALSE(none.value());

  ConfirmedPatch rec = Confirmed();
  rec.Confirmed = *base::ParseRFC3339("2026-12-18T01:02:03Z");
  ASSERT_FALSE(StoreConfirmedPatch(files, rec));
  // Pins the bytes, key order and final newline included. A key renamed in both writer and reader
  // would pass the round trip, yet records already on disk would no longer be understood.
  EXPECT_EQ(*base::ReadFile(host_.Join("data/confirmed-patch")),
            std::string("{\"kernel\":\"5.15.0-91.101-generic\",\"kernel_release\":\"5.15.0-91-generic\","
                        "\"kernel_build\":\"#101-Orvalle SMP Mon Nov 6 12:34:56 UTC 2023\","
                        "\"revision\":\"102\",\"module\":\"vexlor_Orvalle_5_15_0_91_101_generic_102\","
                        "\"module_sha256\":\"") +
                kSum + "\",\"boot_id\":\"boot-before\",\"confirmed\":\"2026-12-18T01:02:03Z\"}\n");
  // The umask can only be read by setting it, so it is set to 0 and restored at once. It lowers
  // the expected mode: 022 leaves 0600 as it is, 0200 would give 0400.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(base::Stat(host_.Join("data/confirmed-patch"))->st_mode & 0777, 0600 & ~mask);
  auto back = LoadConfirmedPatch(files);
  ASSERT_TRUE(back.ok()) << back.err().Message();
  ASSERT_TRUE(back.value());
  EXPECT_EQ(back.value()->Revision, "102");
  EXPECT_EQ(back.value()->KernelBuild, kBuild);
  EXPECT_EQ(back.value()->ModuleSHA256, kSum);
  EXPECT_TRUE(back.value()->Confirmed.Equal(rec.Confirmed));

  ASSERT_FALSE(RemoveConfirmedPatch(files));
  EXPECT_FALSE(LoadConfirmedPatch(files).value());
  EXPECT_FALSE(RemoveConfirmedPatch(files)) << "a missing record is no error";

  ASSERT_FALSE(base::WriteFile(host_.Join("data/confirmed-patch"), "{\"kernel\":", 0600));
  auto torn = LoadConfirmedPatch(files);
  ASSERT_FALSE(torn.ok());
  EXPECT_EQ(torn.err().Message(), "unexpected EOF");
}

TEST_F(BootRecordsTest, TheBootStepsOwnLockFileIsToldByTheBootId) {
  const osutil::Files files = Files();
  // The file ends in a newline, as the kernel's does; the id expected below has none.
  ASSERT_FALSE(base::WriteFile(host_.Join("root/proc/sys/kernel/random/boot_id"),
                               "6f1c3e0a-3b7d-4c55-9e8f-0a1b2c3d4e5f\n", 0644));
  EXPECT_EQ(BootId(files), "6f1c3e0a-3b7d-4c55-9e8f-0a1b2c3d4e5f");
  const std::string lock = std::string(kModule) + "_102";
  EXPECT_FALSE(InsertedAtBoot(files, BootId(files), lock)) << "no record";

  // Reported and Time keep their defaults. 2345 ms is no whole number of seconds, so a record that
  // kept only seconds would fail below.
  BootInsertion rec{.BootId = BootId(files), .Decision = "insert", .Revision = "102",
                    .Module = kModule, .LockName = lock, .ModuleSHA256 = kSum, .Inserted = true,
                    .SinceBoot = std::chrono::milliseconds(2345)};
  ASSERT_FALSE(StoreBootInsertion(files, rec));
  auto back = LoadBootInsertion(files);
  ASSERT_TRUE(back.ok() && back.value()) << back.err().Message();
  EXPECT_TRUE(back.value()->Inserted);
  EXPECT_EQ(back.value()->SinceBoot, std::chrono::milliseconds(2345));
  EXPECT_FALSE(back.value()->Reported);
  EXPECT_EQ(back.value()->LockName, lock);

  // Boot id and lock name both have to agree with the record; the calls that follow change one of
  // them at a time.
  EXPECT_TRUE(InsertedAtBoot(files, BootId(files), lock));
  EXPECT_FALSE(InsertedAtBoot(files, "another-boot", lock)) << "left by an earlier boot";
  EXPECT_FALSE(InsertedAtBoot(files, BootId(files), std::string(kModule) + "_101"));
  EXPECT_FALSE(InsertedAtBoot(files, "", lock)) << "unknown boot";
  // Boot and lock name in the record still match, so the refusal itself makes the answer false.
  rec.Inserted = false;
  rec.Decision = "lock-file";
  ASSERT_FALSE(StoreBootInsertion(files, rec));
  EXPECT_FALSE(InsertedAtBoot(files, BootId(files), lock)) << "the step refused";

  // Without the file the id is "", which DecideBootInsertion answers with unknown-boot.
  ASSERT_FALSE(base::RemoveFile(host_.Join("root/proc/sys/kernel/random/boot_id")));
  EXPECT_EQ(BootId(files), "");
}

TEST_F(BootRecordsTest, ModuleHashIsTheFilesSHA256) {
  ASSERT_FALSE(base::WriteFile(host_.Join("common/m.ko"), "test", 0600));
  auto sum = ModuleSHA256(host_.Join("common"), "m.ko");
  ASSERT_TRUE(sum.ok()) << sum.err().Message();
  EXPECT_EQ(sum.value(), kSum);
  // The read error must come through unchanged, so that IsNotExist still recognises it.
  auto missing = ModuleSHA256(host_.Join("common"), "gone.ko");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.err()));
}

}  // namespace
}  // namespace vexlor::vexlor

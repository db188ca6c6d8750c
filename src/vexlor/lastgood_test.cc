#include "vexlor/lastgood.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "base/files.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/logging.h"

namespace vexlor::vexlor {
namespace {

// The numbers of this version are also spelled out, with underscores, in the module file names of
// InstallPayload and the module names given to the fake kernel. A change here has to be made there
// too.
constexpr char kKernel[] = "5.15.0-91.101-generic";
constexpr char kOther[] = "5.15.0-94.104-generic";

// Facts of an installed payload for kKernel, not loaded, not held and with no refusing lock file;
// each flag word changes that default, and words combine, as in {"runs", "held"}. A word that
// matches none of the comparisons leaves the facts as they are.
PayloadFacts P(std::string revision, std::initializer_list<std::string_view> flags = {}) {
  PayloadFacts p;
  p.Installed = true;
  p.Kernel = kKernel;
  p.Revision = std::move(revision);
  for (std::string_view f : flags) {
    if (f == "loaded") p.Loaded = true;
    // An enabled live patch implies a loaded module, so this word sets both. "loaded" alone is the
    // other state the table knows: the module is in the kernel but its live patch is not enabled.
    if (f == "runs") p.Loaded = p.Enabled = true;
    if (f == "held") p.Held = true;
    if (f == "locked") p.LockRefuses = true;
    if (f == "other-kernel") p.Kernel = kOther;
  }
  return p;
}

// The actions of a decision in the order they are carried out.
std::string Actions(const PatchDecision& d) {
  // Each flag of the decision has its word here, so a flag set by mistake fails a row just as a
  // missing one does. The order of the words is fixed by this function and not read from the
  // decision. A new flag in PatchDecision needs a line here, or the table cannot see it.
  std::vector<std::string> a;
  if (d.RemoveLastGood) a.push_back("remove-last-good");
  if (d.HoldPayload) a.push_back("hold(" + d.HoldReason + ")");
  if (d.AttemptPayload) a.push_back("attempt");
  if (d.PromoteLastGood) a.push_back("promote");
  if (d.UnloadLastGood) a.push_back("unload-last-good");
  if (d.InsertLastGood) a.push_back("insert-last-good");
  if (d.DisablePayload) a.push_back("disable");
  if (d.UnloadPayload) a.push_back("unload");
  if (d.Refused) a.push_back("refused");
  std::string out;
  // The separator goes in only once there is text, so one action has no leading space and a
  // decision without actions gives the empty string the table uses for "nothing to do".
  for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The table: payload, last good payload, lock file, hold, kill switch and
// kernel change, with and without a revert.
TEST(DecidePatch, Table) {
  // Rows are filled by position: the payload's facts come before the last good payload's, and
  // swapping the two still compiles. The expected word names the row of the decision table, the
  // actions are the text Actions gives, and the reason is compared letter for letter.
  struct Case {
    std::string name;
    bool revert;
    std::string mode;
    PayloadFacts payload, lastGood;
    std::string word, actions, reason;
  };
  // Installed stays false here, which stands for an empty payload directory.
  const PayloadFacts none;
  // In the row with the stayed module, 102 runs and 101 is loaded but not enabled. A revert
  // therefore holds 102, promotes 101, unloads the stale 101 module so that it can be inserted
  // afresh, and unloads 102 last. Were 101 enabled too, as in the row where the replacement never
  // finished, there would be nothing to insert: 102 is disabled and unloaded, and 101 is promoted
  // because it already runs. A refusing lock file matters only while the module is not loaded,
  // hence the last row does nothing.
  const std::vector<Case> cases = {
      {"nothing installed", false, "normal", none, none, "no-payload", "",
       "no patch payload installed"},
      {"revert without a payload", true, "normal", none, P("101"), "no-payload", "refused",
       "no patch payload installed"},
      {"payload for another kernel, and the last good one too", false, "normal",
       P("102", {"other-kernel"}), P("101", {"other-kernel"}), "other-kernel", "remove-last-good",
       "the payload is for kernel 5.15.0-94.104-generic, this is 5.15.0-91.101-generic"},
      {"a new payload goes in", false, "normal", P("102"), P("101"), "insert", "attempt",
       "patch 102 goes in"},
      {"a new payload under the kill switch", false, "no-apply", P("102"), P("101"), "kill-switch",
       "", "client mode no-apply"},
      {"the payload runs", false, "normal", P("102", {"runs"}), P("101"), "already-inserted", "",
       "patch 102 is inserted"},
      {"the last good payload is the payload's revision", false, "normal", P("102", {"runs"}),
       P("102"), "already-inserted", "remove-last-good", "patch 102 is inserted"},
      {"the last good payload is for an earlier kernel", false, "normal", P("102", {"runs"}),
       P("101", {"other-kernel"}), "already-inserted", "remove-last-good", "patch 102 is inserted"},
      {"a held last good payload goes", false, "normal", P("102", {"runs"}), P("101", {"held"}),
       "already-inserted", "remove-last-good", "patch 102 is inserted"},
      {"revert to the last good payload", true, "normal", P("102", {"runs"}), P("101"),
       "revert-to-last-good", "hold(reverted) promote insert-last-good unload",
       "patch 102 goes back to the last good patch 101"},
      {"revert to a last good payload whose replaced module stayed", true, "normal",
       P("102", {"runs"}), P("101", {"loaded"}), "revert-to-last-good",
       "hold(reverted) promote unload-last-good insert-last-good unload",
       "patch 102 goes back to the last good patch 101"},
      {"revert without a last good payload", true, "normal", P("102", {"runs"}), none,
       "revert-disable", "hold(reverted) disable unload",
       "patch 102 is disabled: no last good patch is kept"},
      {"revert whose last good payload is locked", true, "normal", P("102", {"runs"}),
       P("101", {"locked"}), "revert-disable", "remove-last-good hold(reverted) disable unload",
       "patch 102 is disabled: the last good patch 101 cannot be used"},
      {"revert under the kill switch disables only", true, "no-apply", P("102", {"runs"}), P("101"),
       "revert-disable", "hold(reverted) disable unload",
       "patch 102 is disabled: client mode no-apply inserts nothing"},
      {"revert while the last good patch still runs (the replacement never finished)", true,
       "normal", P("102", {"runs"}), P("101", {"runs"}), "revert-disable",
       "hold(reverted) promote disable unload",
       "patch 102 is disabled: the last good patch 101 is still enabled"},
      {"revert of a patch being disabled", true, "normal", P("102", {"loaded"}), P("101"),
       "revert-disable", "hold(reverted) disable unload",
       "patch 102 is disabled: the patch is being disabled already"},
      {"revert of a patch that is not loaded", true, "normal", P("102"), P("101"), "not-applied",
       "refused", "patch 102 is not applied"},
      {"a held patch still running: the revert was cut short", false, "normal",
       P("102", {"runs", "held"}), P("101"), "resume-revert", "promote insert-last-good unload",
       "patch 102 goes back to the last good patch 101"},
      {"a held patch disabled, its module still loaded", false, "normal",
       P("102", {"loaded", "held"}), none, "unload-held", "unload",
       "patch 102 is held; its module goes"},
      {"a held patch not loaded, the last good one runs", false, "normal", P("102", {"held"}),
       P("101", {"runs"}), "promote", "promote", "patch 102 is held; the last good patch 101 runs"},
      {"a held patch not loaded, the last good one goes in", false, "normal", P("102", {"held"}),
       P("101"), "last-good", "promote insert-last-good",
       "patch 102 is held; the last good patch 101 goes in"},
      {"a held patch under the kill switch", false, "no-apply", P("102", {"held"}), P("101"),
       "held", "", "patch 102 is held"},
      {"a held patch without a last good one", false, "normal", P("102", {"held"}), none, "held",
       "", "patch 102 is held"},
      {"the crash guard falls back to the last good payload", false, "normal", P("102", {"locked"}),
       P("101"), "fallback", "hold(crash-guard) attempt promote insert-last-good",
       "the lock file refuses patch 102; the last good patch 101 goes in instead"},
      {"the fallback when the last good patch runs already", false, "normal", P("102", {"locked"}),
       P("101", {"runs"}), "fallback", "hold(crash-guard) attempt promote",
       "the lock file refuses patch 102; the last good patch 101 goes in instead"},
      {"the crash guard without a last good payload", false, "normal", P("102", {"locked"}), none,
       "lock-file", "attempt", "the lock file refuses patch 102"},
      {"the crash guard whose last good payload is locked too", false, "normal",
       P("102", {"locked"}), P("101", {"locked"}), "lock-file", "remove-last-good attempt",
       "the lock file refuses patch 102"},
      {"the crash guard under the kill switch", false, "stop", P("102", {"locked"}), P("101"),
       "kill-switch", "", "client mode stop"},
      {"a lock file of a running patch (its confirmation pending)", false, "normal",
       P("102", {"runs", "locked"}), P("101"), "already-inserted", "", "patch 102 is inserted"},
  };
  // One loop serves all rows, so the row's name is added to each message; without it a failure
  // would not say which case broke.
  for (const Case& c : cases) {
    PatchFacts f;
    f.Mode = c.mode;
    f.RunningKernel = kKernel;
    f.Revert = c.revert;
    f.Payload = c.payload;
    f.LastGood = c.lastGood;
    const PatchDecision d = DecidePatch(f);
    // The word alone is not enough: revert-disable, for one, stands in several rows with different
    // actions and reasons.
    EXPECT_EQ(d.Word, c.word) << c.name;
    EXPECT_EQ(Actions(d), c.actions) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
  }
}

// ---- the directory ---------------------------------------------------------------

void Put(const std::string& path, const std::string& text) {
  // These assertions see an error as true, so ASSERT_FALSE means success. In a helper like this a
  // failed one returns from Put only; the calling test is marked failed but runs on.
  ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0700));
  ASSERT_FALSE(base::WriteFile(path, text, 0600));
}

// The same text serves as the file's content and as the expected value, so comparing a directory's
// meta file with Meta("102") tells which revision lies there.
std::string Meta(const std::string& revision, const std::string& kernel = kKernel) {
  return "version: " + kernel + "\nrevision: \"" + revision + "\"\n";
}

// The module's content carries the revision, so two revisions differ in file name, bytes and hash.
// The script sits in a subdirectory to make the preserve and promotion tests cover nested files.
void InstallPayload(const std::string& dir, const std::string& revision) {
  Put(dir + "/meta", Meta(revision));
  Put(dir + "/vexlor_Orvalle_5_15_0_91_101_generic_" + revision + ".ko", "module " + revision);
  Put(dir + "/scripts/run", "#!/bin/sh\n");
}

// Every file below `dir` with its content.
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  auto names = base::ReadDir(dir);
  // A missing directory gives an empty map, so two missing directories would compare equal. The
  // tests that could be misled by this also check the meta file.
  if (!names.ok()) return out;
  for (const auto& n : names.value()) {
    const std::string path = dir + "/" + n;
    if (base::IsDir(path)) {
      // The prefix keeps keys relative to the first directory: for "scripts" it becomes
      // "scripts/", and the file inside is stored as "scripts/run". Trees at different places can
      // thus be compared directly. An empty subdirectory leaves no entry.
      for (auto& [k, v] : Tree(path, prefix + n + "/")) out[k] = v;
    } else {
      out[prefix + n] = base::ReadFile(path).value();
    }
  }
  return out;
}

TEST(LastGoodPayload, PreservedWholeAndReplacedWhole) {
  base::TempDir dir;
  const std::string payload = dir.Join("payload"), lastGood = dir.Join("payload-last-good");
  InstallPayload(payload, "101");
  ASSERT_FALSE(PreserveAsLastGood(payload, lastGood));
  EXPECT_EQ(Tree(lastGood), Tree(payload));
  // Linked, not copied: a payload may be hundreds of MiB.
  struct stat a {
  }, b{};
  ASSERT_EQ(stat((payload + "/meta").c_str(), &a), 0);
  ASSERT_EQ(stat((lastGood + "/meta").c_str(), &b), 0);
  // A hard link shares its inode with the original and a copy gets one of its own. The check thus
  // needs a temporary directory on a file system with hard links; where PreserveAsLastGood has to
  // fall back to copying, it fails.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // The next one replaces it whole; the payload directory is untouched.
  ASSERT_FALSE(base::RemoveAll(payload));
  // Removing the payload first drops one name of each linked file; the bytes of 101 stay reachable
  // through the last good directory, which is what the next preserve has to replace.
  InstallPayload(payload, "102");
  // Plays a making that was cut short. The tree comparison below shows that the stray file is
  // cleared and not carried into the new last good payload.
  Put(lastGood + ".new/leftover", "from a crash");
  ASSERT_FALSE(PreserveAsLastGood(payload, lastGood));
  EXPECT_EQ(Tree(lastGood), Tree(payload));
  // Indexing a map adds an empty string for an absent key, so a missing meta file shows up as a
  // failed comparison and not as a crash.
  EXPECT_EQ(Tree(lastGood)["meta"], Meta("102"));
  EXPECT_FALSE(base::Exists(lastGood + ".new"));
  EXPECT_EQ(base::ReadDir(dir.path()).value(),
            (std::vector<std::string>{"payload", "payload-last-good"}));

  // A failure leaves the earlier last good payload as it was.
  ASSERT_FALSE(base::RemoveAll(payload));
  // With the payload directory gone there is nothing to link, and here a true value is the error
  // that is wanted. The checks after it show that 102 survives and the half-made directory does
  // not.
  EXPECT_TRUE(PreserveAsLastGood(payload, lastGood));
  EXPECT_EQ(Tree(lastGood)["meta"], Meta("102"));
  EXPECT_FALSE(base::Exists(lastGood + ".new"));
}

TEST(LastGoodPayload, PromotionTakesThePayloadsPlace) {
  base::TempDir dir;
  const std::string payload = dir.Join("payload"), lastGood = dir.Join("payload-last-good");
  InstallPayload(payload, "102");
  InstallPayload(lastGood, "101");
  // Taken before the promotion, since the directory it describes has moved away afterwards.
  const auto want = Tree(lastGood);
  base::Error cleanup;
  ASSERT_FALSE(PromoteLastGood(payload, lastGood, &cleanup));
  // A failed removal of the demoted payload does not fail the promotion, so the returned error
  // alone would hide it.
  EXPECT_FALSE(cleanup);
  EXPECT_EQ(Tree(payload), want);
  // The full listing shows that 102 is gone under both names it can pass through,
  // payload-last-good and payload-last-good.new.
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"payload"});

  // Without a payload directory: a plain rename.
  ASSERT_FALSE(base::RemoveAll(payload));
  InstallPayload(lastGood, "100");
  ASSERT_FALSE(PromoteLastGood(payload, lastGood));
  EXPECT_EQ(Tree(payload)["meta"], Meta("100"));
  EXPECT_FALSE(base::Exists(lastGood));

  // Nothing is left to promote, so the rename must fail. Searching with rfind from position 0
  // tests that the message starts with this text, leaving the system's own wording open. The
  // payload in place must stay as it was.
  base::Error missing = PromoteLastGood(payload, lastGood);
  EXPECT_EQ(missing.Message().rfind("cannot promote the last good payload: ", 0), 0u)
      << missing.Message();
  EXPECT_EQ(Tree(payload)["meta"], Meta("100"));

  InstallPayload(lastGood, "99");
  // The removal has to take the leftover as well as the directory itself, and a second call with
  // neither present must succeed.
  Put(lastGood + ".new/x", "x");
  ASSERT_FALSE(RemoveLastGood(lastGood));
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"payload"});
  EXPECT_FALSE(RemoveLastGood(lastGood));
}

// What a failing disk leaves of a last good payload goes; a readable one stays.
TEST(LastGoodPayload, UnreadableOneIsRemoved) {
  base::TempDir dir;
  const std::string lastGood = dir.Join("payload-last-good");
  base::Context ctx = base::Background();
  // Reading the value also requires that there was no error: a missing directory counts as nothing
  // removed, not as a failure.
  EXPECT_FALSE(RemoveUnreadableLastGood(ctx, lastGood).value());
  InstallPayload(lastGood, "101");
  EXPECT_FALSE(RemoveUnreadableLastGood(ctx, lastGood).value());
  EXPECT_TRUE(base::Exists(lastGood + "/meta"));
  // Only the meta file goes; the module and the script stay behind, so the directory still exists
  // but no longer holds a payload.
  ASSERT_FALSE(base::RemoveFile(lastGood + "/meta"));
  EXPECT_TRUE(RemoveUnreadableLastGood(ctx, lastGood).value());
  EXPECT_FALSE(base::Exists(lastGood));
  // The other kind of damage: the meta file is there, but its unclosed bracket cannot be parsed.
  Put(lastGood + "/meta", "version: [");
  EXPECT_TRUE(RemoveUnreadableLastGood(ctx, lastGood).value());
  EXPECT_FALSE(base::Exists(lastGood));
}

// Kept only when the outgoing payload ran confirmed on exactly this kernel,
// is not held and is not the incoming revision.
TEST(LastGoodPayload, KeptOnlyWhenConfirmedHere) {
  base::TempDir dir;
  const std::string payload = dir.Join("payload");
  InstallPayload(payload, "101");
  base::Context ctx = base::Background();
  auto info = InstalledPayload(ctx, payload);
  // Two layers are checked: the reading went without error, and it found a payload. Either one
  // missing would make the uses of info below invalid.
  ASSERT_TRUE(info.ok() && info.value());
  const KernelBuild build{"5.15.0-91-generic", "#101-Orvalle SMP"};
  // A record that matches the installed payload in every field, with the module name and hash
  // taken from the files themselves. The cases below start from it.
  ConfirmedPatch rec;
  rec.Kernel = kKernel;
  rec.KernelRelease = build.Release;
  rec.KernelBuild = build.Version;
  rec.Revision = "101";
  rec.Module = info.value()->Module.Name;
  rec.ModuleSHA256 = ModuleSHA256(payload, info.value()->Module.Filename).value();
  Hold held;
  held.Kernel = kKernel;
  held.Revision = "101";

  struct Case {
    std::string name;
    std::optional<ConfirmedPatch> confirmed;
    std::string incoming, running;
    KernelBuild build;
    std::vector<Hold> holds;
    bool want;
  };
  ConfirmedPatch otherModule = rec;
  // Revision and module name still match, so only the hash of the module file can tell this record
  // apart.
  otherModule.ModuleSHA256 = std::string(64, '0');
  ConfirmedPatch otherRevision = rec;
  otherRevision.Revision = "100";
  // The first row is the one that is kept; each later row changes a single input, so a wrong
  // answer points at the condition that was not checked. The row with "#102" keeps the same
  // release and differs in the build text alone.
  const std::vector<Case> cases = {
      {"confirmed here", rec, "102", kKernel, build, {}, true},
      {"never confirmed", std::nullopt, "102", kKernel, build, {}, false},
      {"the same revision comes again", rec, "101", kKernel, build, {}, false},
      {"another module file was confirmed", otherModule, "102", kKernel, build, {}, false},
      {"another revision was confirmed", otherRevision, "102", kKernel, build, {}, false},
      {"another kernel build runs", rec, "102", kKernel, {"5.15.0-91-generic", "#102"}, {}, false},
      {"another kernel runs", rec, "102", kOther, build, {}, false},
      {"held", rec, "102", kKernel, build, {held}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepAsLastGood(*info.value(), payload, c.incoming, c.confirmed, c.running, c.build,
                             c.holds),
              c.want)
        << c.name;
  }
}

// ---- what is read from the host --------------------------------------------------

TEST(GatherPatchFacts, ReadsBothPayloadsTheirLockFilesAndTheHolds) {
  base::TempDir dir;
  auto files = osutil::NewFiles("/", dir.Join("data"), dir.Join("common"));
  ASSERT_FALSE(base::MkdirAll(files->dataDir(), 0700));
  VexlorState state(files);
  InstallPayload(files->PayloadDirPath(), "102");
  InstallPayload(files->LastGoodPayloadDirPath(), "101");
  const std::string sysfs = dir.Join("livepatch");
  // Only 102 gets a file that reads 1. For 101 there is none, and a live patch that cannot be read
  // counts as not enabled.
  Put(sysfs + "/qkn_Orvalle_5_15_0_91_101_generic_102/enabled", "1\n");
  kernel::testing::FakeKernel kern;
  kern.LoadNamed("vexlor_Orvalle_5_15_0_91_101_generic_102");
  // The module of 101 is still in the kernel although 102 has replaced it, which gives the loaded
  // but not enabled state.
  kern.LoadNamed("vexlor_Orvalle_5_15_0_91_101_generic_101");
  base::Context ctx = base::Background();

  GatheredFacts g = GatherPatchFacts(ctx, state, kern, kKernel, "normal", sysfs);
  ASSERT_TRUE(g.payload && g.lastGood);
  EXPECT_EQ(g.payload->Meta.Revision, "102");
  EXPECT_EQ(g.lastGood->Meta.Revision, "101");
  // 102 is loaded and not held, so the decision is that it is already inserted; 101 is usable as a
  // fallback and therefore is not removed either.
  EXPECT_EQ(Actions(DecidePatch(g.facts)), "");
  EXPECT_TRUE(g.facts.Payload.Loaded && g.facts.Payload.Enabled);
  EXPECT_TRUE(g.facts.LastGood.Loaded);
  EXPECT_FALSE(g.facts.LastGood.Enabled);
  EXPECT_EQ(g.facts.Mode, "normal");
  EXPECT_EQ(g.facts.RunningKernel, kKernel);

  // Lock files: the two markers the next attempt clears do not refuse.
  const std::string lock101 = files->LockFilePath(g.lastGood->LockfileName());
  // An empty lock file refuses, unlike an absent one. The rows with text after the first line show
  // that the marker is recognised when a report follows it.
  const std::vector<std::pair<std::string, bool>> locks = {{"", true},
                                                           {"KERNEL_BUG\nreport", true},
                                                           {"SIGNATURE_CHECK_FAILED\nx", true},
                                                           {"OS_SHUTDOWN\n", false},
                                                           {"NO_CONFIRMATION\n", false},
                                                           {"junk", true}};
  for (const auto& [content, refuses] : locks) {
    Put(lock101, content);
    EXPECT_EQ(
        GatherPatchFacts(ctx, state, kern, kKernel, "normal", sysfs).facts.LastGood.LockRefuses,
        refuses)
        << content;
  }
  // Leaves the hold checks below without any lock file.
  ASSERT_FALSE(base::RemoveFile(lock101));

  // A hold names a kernel and a revision, so 101 on the same kernel must stay free.
  Hold h;
  h.Kernel = kKernel;
  h.Revision = "102";
  ASSERT_FALSE(AddHold(*files, h).err());
  g = GatherPatchFacts(ctx, state, kern, kKernel, "normal", sysfs);
  EXPECT_TRUE(g.facts.Payload.Held);
  EXPECT_FALSE(g.facts.LastGood.Held);
  ASSERT_EQ(g.holds.size(), 1u);

  // A hold record that cannot be read holds everything back.
  Put(HoldsPath(*files), "{");
  g = GatherPatchFacts(ctx, state, kern, kKernel, "normal", sysfs);
  // No hold was ever added for 101, so its being held here can come only from the unreadable
  // record.
  EXPECT_TRUE(g.holdsErr);
  EXPECT_TRUE(g.facts.Payload.Held && g.facts.LastGood.Held);
}

}  // namespace
}  // namespace vexlor::vexlor

/*
 * Runs the state store in scratch directories and checks the exact file contents, modes and errors
 * it produces. Tests either store an item and look at the file directly, or plant a file and read
 * it through the store, so that a mistake made alike in writing and reading cannot hide. The
 * fixture sets up a new store for each test under a strict creation mask. An Error is true when
 * something failed, so ASSERT_FALSE around a store call means that the call succeeded. Reads that
 * fail are often checked for their value too, because callers use it.
 */
#include "vexlor/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::vexlor {
namespace {

// Gives each test its own directories and store. The helpers Read, Put and Mode go to the files
// without passing through the store, which also makes Put a change the store's cache has to
// notice.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process, so TearDown puts the old one back. With 077 a new
    // file can have no group or other permissions, which StatusFileMode relies on.
    old_mask_ = umask(077);
    files_ = host_.files();
    data_ = files_->dataDir();
    common_ = files_->commonDir();
    state_ = std::make_unique<VexlorState>(NewVexlorState(files_));
  }
  void TearDown() override { umask(old_mask_); }

  std::string Common(const std::string& name) const { return base::PathJoin({common_, name}); }
  std::string Data(const std::string& name) const { return base::PathJoin({data_, name}); }
  std::string Read(const std::string& path) const {
    auto r = base::ReadFile(path);
    // Only records the failure and goes on to read the value, so that the message names the cause.
    EXPECT_TRUE(r.ok()) << r.err().Message();
    return *r;
  }
  void Put(const std::string& path, const std::string& content) {
    // A fatal failure leaves this helper but not the test that called it; the test carries on and
    // fails overall.
    ASSERT_FALSE(base::WriteFile(path, content, 0600));
  }
  // Cuts off the file type bits of st_mode, leaving the permission, set-id and sticky bits to
  // compare.
  mode_t Mode(const std::string& path) const { return base::Stat(path)->st_mode & 07777; }

  mode_t old_mask_;
  osutil::testing::HostDirs host_;
  std::string data_, common_;
  std::shared_ptr<osutil::Files> files_;
  std::unique_ptr<VexlorState> state_;
};

TEST_F(StateTest, FreshDirectoriesGiveDefaults) {
  const VexlorState& s = *state_;
  // Nothing has been stored yet. Each item has its own answer to a missing file: a default without
  // an error, or a not-exist error.
  EXPECT_EQ(s.MachineToken(), "");
  EXPECT_EQ(s.KernelSupportStatus(), "unknown");
  auto sru = s.KernelSruDate();
  EXPECT_TRUE(sru.ok());
  EXPECT_EQ(*sru, "");
  auto bo = s.BlockingOptions();
  EXPECT_TRUE(bo.ok());
  EXPECT_TRUE(bo->empty());
  EXPECT_TRUE(s.LastCheck().IsZero());
  auto ps = s.GetPingState();
  EXPECT_TRUE(ps.ok());
  EXPECT_EQ(*ps, PingState{});
  cve::FixedCVEsInfo fixed = s.FixedCVEsInfo();
  EXPECT_EQ(fixed, cve::FixedCVEsInfo::Empty());
  EXPECT_EQ(base::GoJSON(fixed.ToJSON()),
            R"({"Timestamp":"","Kernel-Package-Fixes":[],"Installed-Kernels":[],)"
            R"("Patched-CVEs":[],"Digest":""})");
  // The tier and the client id have no default. ClientId and GetStatus need to see the not-exist
  // error to fall back or leave the field out.
  EXPECT_TRUE(base::IsNotExist(s.Tier().err()));
  EXPECT_TRUE(base::IsNotExist(s.ClientId().err()));
  auto dir = s.Directives();
  EXPECT_TRUE(dir.ok());
  EXPECT_FALSE(*dir);
  auto ex = s.ExcludedCVEData();
  EXPECT_TRUE(ex.ok());
  EXPECT_EQ(*ex, cve::ExcludedCVEData{});
  for (auto r :
       {s.LastPatchTimestamp(), s.PatchInsertionTimestamp(), s.PatchApplicationTimestamp()}) {
    EXPECT_TRUE(base::IsNotExist(r.err()));
    // The zero time can be read from the failed result, beside the error.
    EXPECT_TRUE(r->IsZero());
  }
}

TEST_F(StateTest, PlainTextItemsExactContent) {
  ASSERT_FALSE(state_->StoreMachineToken("tok-123"));
  ASSERT_FALSE(state_->StoreClientId("id-1"));
  ASSERT_FALSE(state_->StoreKernelSupportStatus("supported"));
  // Compared byte for byte: plain text items get no line end, unlike the JSON ones.
  EXPECT_EQ(Read(Common("machine-token")), "tok-123");
  EXPECT_EQ(Read(Common("client-id")), "id-1");
  EXPECT_EQ(Read(Common("kernel-support-status")), "supported");
  EXPECT_EQ(Mode(Common("machine-token")), 0600);
  EXPECT_EQ(state_->MachineToken(), "tok-123");
  EXPECT_EQ(*state_->ClientId(), "id-1");
  // Trimmed on read, not on store.
  Put(Common("machine-token"), "tok-123\n");
  Put(Common("client-id"), "  id-1 \n");
  // The store read this same file a few lines above, so the new content must also replace what the
  // cache kept.
  EXPECT_EQ(state_->MachineToken(), "tok-123");
  EXPECT_EQ(*state_->ClientId(), "id-1");
  // The support status is returned exactly as stored.
  Put(Common("kernel-support-status"), "supported\n");
  EXPECT_EQ(state_->KernelSupportStatus(), "supported\n");
}

TEST_F(StateTest, StoreKeepsModeOfExistingFile) {
  Put(Common("machine-token"), "old");
  ASSERT_FALSE(base::Chmod(Common("machine-token"), 0640));
  // The existing mode, 0640, differs from the 0600 of a newly created file, so a store that simply
  // made a new file in its place would be caught.
  ASSERT_FALSE(state_->StoreMachineToken("new"));
  EXPECT_EQ(Mode(Common("machine-token")), 0640);
  EXPECT_EQ(Read(Common("machine-token")), "new");
  // No temporary file is left behind.
  auto names = base::ReadDir(common_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"machine-token"});
}

TEST_F(StateTest, RemovesAndTheirErrors) {
  // The directories are still empty. Removing an absent item is an error that callers can
  // recognise, except for the client information, where it is success.
  EXPECT_TRUE(base::IsNotExist(state_->RemoveMachineToken()));
  EXPECT_TRUE(base::IsNotExist(state_->RemoveClientId()));
  EXPECT_FALSE(state_->RemoveClientInfo());
  EXPECT_TRUE(base::IsNotExist(state_->ClearBlockingOptions()));
  EXPECT_TRUE(base::IsNotExist(state_->RemoveFixedCVEsInfo()));
  EXPECT_TRUE(base::IsNotExist(state_->RemoveExcludedCVEData()));
  ASSERT_FALSE(state_->StoreMachineToken("t"));
  ASSERT_FALSE(state_->StoreClientInfo("tier1"));
  EXPECT_FALSE(state_->RemoveMachineToken());
  EXPECT_FALSE(state_->RemoveClientInfo());
  EXPECT_FALSE(base::Exists(Common("machine-token")));
  EXPECT_FALSE(base::Exists(Common("client-info")));
  // A failure other than a missing file keeps only its message.
  ASSERT_FALSE(base::MkdirAll(Common("client-info/x"), 0700));
  // The path is now a directory that holds an entry, so the removal fails for a reason other than
  // absence.
  base::Error err = state_->RemoveClientInfo();
  ASSERT_TRUE(err);
  // The errno is gone because RemoveClientInfo passes such an error through SameMessage; only the
  // text, which names the path, is left.
  EXPECT_EQ(base::ErrnoOf(err), 0);
  EXPECT_NE(err.Message().find("client-info"), std::string::npos);
}

TEST_F(StateTest, StatusFileMode) {
  ASSERT_FALSE(state_->StoreStatus("applied 3\n"));
  EXPECT_EQ(Read(Data("status")), "applied 3\n");
  EXPECT_EQ(Mode(Data("status")), 0600);  // 0644 narrowed by the creation mask
  // Setting a mode explicitly is not subject to the creation mask, so this gets 0644 where
  // creating the file could not.
  ASSERT_FALSE(state_->ChangeStatusPermissions());
  EXPECT_EQ(Mode(Data("status")), 0644);
  // Replacing the file keeps the widened mode, so the permissions need not be changed again after
  // each store.
  ASSERT_FALSE(state_->StoreStatus("applied 4\n"));
  EXPECT_EQ(Mode(Data("status")), 0644);
  ASSERT_FALSE(base::RemoveFile(Data("status")));
  EXPECT_TRUE(base::IsNotExist(state_->ChangeStatusPermissions()));
}

TEST_F(StateTest, Timestamps) {
  // 04:05:06.789 at five hours behind UTC, which is 09:05:06 in UTC. The fraction and the offset
  // are there to show what each item keeps.
  base::Time t = base::Time::FromCivil(2024, 2, 3, 4, 5, 6, 789000000, -5 * 3600);
  ASSERT_FALSE(state_->StoreLastPatchTimestamp(t));
  ASSERT_FALSE(state_->StorePatchInsertionTimestamp(t.UTC()));
  ASSERT_FALSE(state_->StorePatchApplicationTimestamp(t));
  // The offset is kept as given and the fraction is dropped, so 06.789 becomes 06.
  EXPECT_EQ(Read(Data("last-patch-timestamp")), "2024-02-03T04:05:06-05:00");
  EXPECT_EQ(Read(Data("last-patch-insertion-timestamp")), "2024-02-03T09:05:06Z");
  EXPECT_EQ(Read(Data("last-patch-application-timestamp")), "2024-02-03T04:05:06-05:00");
  auto r = state_->LastPatchTimestamp();
  ASSERT_TRUE(r.ok());
  // Compared in whole seconds because the .789 did not reach the file.
  EXPECT_EQ(r->Unix(), t.Unix());
  EXPECT_EQ(r->offset(), -5 * 3600);
  // No trimming: a trailing line end is a parse error, with the zero time.
  Put(Data("last-patch-timestamp"), "2024-02-03T04:05:06-05:00\n");
  r = state_->LastPatchTimestamp();
  EXPECT_TRUE(r.err());
  EXPECT_TRUE(r->IsZero());
}

TEST_F(StateTest, SruDate) {
  // An empty date is accepted and stored as an empty file, which reads back as an empty date
  // without an error.
  ASSERT_FALSE(state_->StoreKernelSruDate(""));
  EXPECT_EQ(Read(Common("kernel-sru-date")), "");
  auto d = state_->KernelSruDate();
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(*d, "");
  // Late evening with a negative offset: that evening's date, not UTC's.
  ASSERT_FALSE(state_->StoreKernelSruDate("2024-03-09T23:30:00-05:00"));
  // 23:30 at -05:00 is already 04:30 on 10 March in UTC; the date is taken in the offset of the
  // input, so it stays 9 March.
  EXPECT_EQ(Read(Common("kernel-sru-date")), "2024-03-09");
  EXPECT_EQ(*state_->KernelSruDate(), "2024-03-09");
  // Not RFC 3339: the parse error, and the previous file stays.
  base::Error err = state_->StoreKernelSruDate("2024-03-10");
  EXPECT_TRUE(err);
  // The input is a date without a time. It is parsed before anything is written, so the earlier
  // date is still in place.
  EXPECT_EQ(Read(Common("kernel-sru-date")), "2024-03-09");

  struct Case {
    std::string content;
    bool ok;
  };
  // 2024 is a leap year and 2023 is not, so 29 February is valid only in the first. The entry with
  // a line end fails because the text is not trimmed.
  const Case cases[] = {
      {"2024-02-29", true},    {"2023-02-29", false}, {"2024-13-01", false},
      {"2024-03-09\n", false}, {"09-03-2024", false}, {"garbage", false},
  };
  for (const auto& c : cases) {
    Put(Common("kernel-sru-date"), c.content);
    auto r = state_->KernelSruDate();
    EXPECT_EQ(r.ok(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(*r, c.content);
    }
  }
  ASSERT_FALSE(base::RemoveFile(Common("kernel-sru-date")));
  // A directory where the file should be makes the read fail with something other than not-exist,
  // which must not be taken for an absent date.
  ASSERT_FALSE(base::MkdirAll(Common("kernel-sru-date"), 0700));
  EXPECT_TRUE(state_->KernelSruDate().err());  // a read failure other than missing
}

TEST_F(StateTest, ClientInfo) {
  base::Time before = base::Now();
  ASSERT_FALSE(state_->StoreClientInfo("a-much-longer-tier-name"));
  // The second tier name is much shorter than the first, so a store that wrote over the old text
  // without cutting it off would leave a tail behind.
  ASSERT_FALSE(state_->StoreClientInfo("t1"));
  std::string content = Read(Common("client-info"));
  // One record, then one line end; the time is written in UTC.
  ASSERT_EQ(content.rfind("{\"LastUpdate\":\"", 0), 0u) << content;
  EXPECT_NE(content.find("Z\",\"Tier\":\"t1\"}\n"), std::string::npos) << content;
  // The first line end is also the last byte, so there is exactly one.
  EXPECT_EQ(content.find('\n'), content.size() - 1);
  auto t = state_->Tier();
  ASSERT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ(t->Tier, "t1");
  // Greater or equal, since both times may fall in the same second.
  EXPECT_GE(t->LastUpdate.Unix(), before.Unix());
  EXPECT_EQ(t->LastUpdate.offset(), 0);
  // Anything after the first value is not looked at.
  Put(Common("client-info"), R"({"LastUpdate":"2024-01-01T00:00:00.5Z","Tier":"x"})"
                             "\nnot json at all");
  t = state_->Tier();
  ASSERT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ(t->Tier, "x");
  Put(Common("client-info"), "{\"Tier\":");
  // A value that breaks off and a file with nothing in it give different messages.
  EXPECT_EQ(state_->Tier().err().Message(), "unexpected EOF");
  Put(Common("client-info"), "");
  EXPECT_EQ(state_->Tier().err().Message(), "EOF");
}

TEST_F(StateTest, Directives) {
  ASSERT_FALSE(state_->StoreDirectives(true));
  EXPECT_EQ(Read(Common("directives")), "{\"report-hostname\":true}\n");
  EXPECT_TRUE(*state_->Directives());
  ASSERT_FALSE(state_->StoreDirectives(false));
  EXPECT_EQ(Read(Common("directives")), "{\"report-hostname\":false}\n");
  EXPECT_FALSE(*state_->Directives());
  // A text where a boolean belongs. The result is an error together with false, so the hostname is
  // not reported by mistake.
  Put(Common("directives"), "{\"report-hostname\":\"yes\"}");
  auto d = state_->Directives();
  EXPECT_TRUE(d.err());
  EXPECT_FALSE(*d);
  Put(Common("directives"), "[");
  d = state_->Directives();
  EXPECT_TRUE(d.err());
  EXPECT_FALSE(*d);
}

TEST_F(StateTest, BlockingOptions) {
  base::Error err = state_->StoreBlockingOptions({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no blocking options specified");
  // The refusal comes before any file is created.
  EXPECT_FALSE(base::Exists(Common("blocking-options")));
  ASSERT_FALSE(state_->StoreBlockingOptions({"a", "b<c"}));
  EXPECT_EQ(Read(Common("blocking-options")), "[\"a\",\"b\\u003cc\"]\n");
  EXPECT_EQ(*state_->BlockingOptions(), (std::vector<std::string>{"a", "b<c"}));
  // An empty list never replaces a stored one.
  EXPECT_TRUE(state_->StoreBlockingOptions({}));
  EXPECT_EQ(state_->BlockingOptions()->size(), 2u);

  struct Case {
    std::string content;
    bool ok;
    size_t len;
  };
  // The whole file must be one list or null. Text or a second value after the list is an error
  // here, although the client information allows it; an empty file is an error, while a missing
  // one is an empty list.
  const Case cases[] = {
      {"[\"x\"]", true, 1},
      {"null\n", true, 0},
      {"[\"x\"] trailing", false, 0},
      {"[\"x\"]\n[]", false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    Put(Common("blocking-options"), c.content);
    auto r = state_->BlockingOptions();
    EXPECT_EQ(r.ok(), c.ok) << c.content;
    // The length is checked for failed reads as well: the value beside the error is an empty list,
    // not the elements read before it.
    EXPECT_EQ(r->size(), c.len) << c.content;
  }
  ASSERT_FALSE(state_->ClearBlockingOptions());
  EXPECT_FALSE(base::Exists(Common("blocking-options")));
}

TEST_F(StateTest, PingState) {
  PingState ps;
  ps.Type = "ping_1_rebooted";
  ps.Kernel = "5.15.0-91.101-generic";
  ps.PatchVersion = "102.1";
  ps.PatchState = kPatchStateApplied;
  // 120000000 nanoseconds are written as .12 and an offset of 7200 seconds as +02:00. Unlike the
  // plain timestamps, this one keeps its fraction, so the record compares equal after reading.
  ps.Timestamp = base::Time::FromCivil(2024, 5, 6, 7, 8, 9, 120000000, 7200);
  EXPECT_TRUE(ps.IsRebooted());
  ASSERT_FALSE(state_->StorePingState(ps));
  EXPECT_EQ(Read(Data("ping-state")),
            R"({"type":"ping_1_rebooted","kernel":"5.15.0-91.101-generic",)"
            R"("patch_version":"102.1","patch_state":"applied",)"
            R"("timestamp":"2024-05-06T07:08:09.12+02:00"})"
            "\n");
  auto back = state_->GetPingState();
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(*back, ps);
  EXPECT_FALSE(PingState{}.IsRebooted());
  ASSERT_FALSE(state_->StorePingState(PingState{}));
  // A default record is written in full, with the zero time as year 1, and reads back as zero and
  // not as an error.
  EXPECT_EQ(Read(Data("ping-state")),
            R"({"type":"","kernel":"","patch_version":"","patch_state":"",)"
            R"("timestamp":"0001-01-01T00:00:00Z"})"
            "\n");
  back = state_->GetPingState();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Timestamp.IsZero());
  Put(Data("ping-state"), "{\"timestamp\":\"yesterday\"}");
  EXPECT_TRUE(state_->GetPingState().err());
}

TEST_F(StateTest, FixedCVEsInfo) {
  cve::FixedCVEsInfo info = cve::FixedCVEsInfo::Empty();
  info.Timestamp = "2024-05-01T10:00:00Z";
  cve::FixedCVEData d;
  d.ID = "CVE-1";
  d.SetCompact(true);  // the file always holds the full form
  // The list can be used at once because Empty() supplies an empty list and not an absent one.
  info.KernelPackageFixes->push_back({"linux-image-x", std::vector<cve::FixedCVEData>{d}});
  info.PatchedCVEs->push_back("ORVALLE-CVE-1");
  info.Digest = "etag";
  ASSERT_FALSE(state_->StoreFixedCVEsInfo(info));
  EXPECT_EQ(Read(Common("fixed-cves")),
            R"({"Timestamp":"2024-05-01T10:00:00Z","Kernel-Package-Fixes":[)"
            R"({"Package":"linux-image-x","Fixed-CVEs":[{"ID":"CVE-1"}]}],)"
            R"("Installed-Kernels":[],"Patched-CVEs":["ORVALLE-CVE-1"],"Digest":"etag"})"
            "\n");
  cve::FixedCVEsInfo back = state_->FixedCVEsInfo();
  EXPECT_EQ(back.Digest, "etag");
  EXPECT_EQ((*back.KernelPackageFixes)[0].FixedCVEs->at(0).ID, "CVE-1");
  // A decode failure keeps what came before it; absent members stay empty.
  Put(Common("fixed-cves"), R"({"Timestamp":"t","Digest":"d","Kernel-Package-Fixes":[5]})");
  back = state_->FixedCVEsInfo();
  // The 5 is not a package record, so decoding stops there. Timestamp and Digest stand before it
  // in the file and are kept.
  EXPECT_EQ(back.Timestamp, "t");
  EXPECT_EQ(back.Digest, "d");
  ASSERT_TRUE(back.InstalledKernels.has_value());
  EXPECT_TRUE(back.InstalledKernels->empty());
  Put(Common("fixed-cves"), "garbage");
  // Nothing could be decoded, so the result is the same as for a missing file.
  EXPECT_EQ(state_->FixedCVEsInfo(), cve::FixedCVEsInfo::Empty());
}

TEST_F(StateTest, ExcludedCVEData) {
  cve::ExcludedCVEData d;
  d.RefreshTimestamp = base::Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0);
  cve::ExcludedCVEsByQSN q;
  q.ID = "OSN-7";
  q.CVEIDs = std::vector<std::string>{"CVE-7"};
  d.CVEsByQSN.push_back(q);
  ASSERT_FALSE(state_->StoreExcludedCVEData(d));
  // The entry has no timestamp of its own, so the key is left out and not written as a zero time.
  EXPECT_EQ(Read(Common("excluded-qsns")),
            R"({"refresh_timestamp":"2024-01-02T03:04:05Z","excluded_qsns":[)"
            R"({"CVE-IDs":["CVE-7"],"id":"OSN-7"}]})"
            "\n");
  auto back = state_->ExcludedCVEData();
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(*back, d);
  // Valid JSON but a list where an object belongs; this is reported, not read as "nothing
  // excluded".
  Put(Common("excluded-qsns"), "[]");
  EXPECT_TRUE(state_->ExcludedCVEData().err());
}

TEST_F(StateTest, LastCheck) {
  ASSERT_FALSE(state_->TouchLastCheck());
  EXPECT_EQ(Read(Common("last-check")), "");
  EXPECT_EQ(Mode(Common("last-check")), 0600);
  // Move the marker into the past, then touch it again: the time moves on.
  struct timespec old[2] = {{1000000000, 500}, {1000000000, 500}};
  // Sets the modification time to one billion seconds and 500 nanoseconds after the epoch, the odd
  // nanoseconds being there to show the rounding below.
  ASSERT_EQ(utimensat(AT_FDCWD, Common("last-check").c_str(), old, 0), 0);
  base::Time t = state_->LastCheck();
  EXPECT_EQ(t.UnixNano(), 1000000000LL * 1000000000LL);  // whole seconds
  Put(Common("last-check"), "leftover");
  // Put has just given the file a new time, so it must be set back again; otherwise the later
  // check could not show that touching moves it.
  ASSERT_EQ(utimensat(AT_FDCWD, Common("last-check").c_str(), old, 0), 0);
  ASSERT_FALSE(state_->TouchLastCheck());
  EXPECT_GT(state_->LastCheck().Unix(), 1000000000);
  // Touching also empties the file: the marker carries its meaning in its time, not in its
  // content.
  EXPECT_EQ(Read(Common("last-check")), "");

  // The common directory does not exist and is not created by the touch. The error gets a prefix
  // but can still be recognised as not-exist.
  auto missing = VexlorState(osutil::NewFiles("/", data_, host_.Join("nope")));
  base::Error err = missing.TouchLastCheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_EQ(err.Message(), "could not create last-check marker: open " + host_.Join("nope") +
                               "/last-check: no such file or directory");
}

TEST_F(StateTest, Locations) {
  EXPECT_EQ(state_->PayloadDir(), Common("payload"));
  EXPECT_EQ(state_->Payload().Dirname(), Common("payload"));
  EXPECT_EQ(state_->LockFile("m_1").Path(), Common("locks/m_1"));
}

// Stands in for the system in ClientId, which needs only MachineId from it. The counter shows
// whether the host was asked at all.
struct FakeHost {
  base::Result<std::string> id = std::string("host-machine-id");
  int calls = 0;
  base::Result<std::string> MachineId() {
    calls++;
    return id;
  }
};

TEST_F(StateTest, ClientIdFallsBackToMachineId) {
  FakeHost host;
  auto id = ClientId(*state_, host);
  EXPECT_EQ(*id, "host-machine-id");
  EXPECT_EQ(host.calls, 1);
  // An empty stored id is still the stored id; the host is not asked.
  ASSERT_FALSE(state_->StoreClientId(""));
  id = ClientId(*state_, host);
  EXPECT_TRUE(id.ok());
  EXPECT_EQ(*id, "");
  ASSERT_FALSE(state_->StoreClientId("assigned"));
  EXPECT_EQ(*ClientId(*state_, host), "assigned");
  // Still the one call from the start: neither the empty nor the assigned id led to a question to
  // the host.
  EXPECT_EQ(host.calls, 1);
  // Both fail: the machine-id attempt's result.
  ASSERT_FALSE(state_->RemoveClientId());
  host.id = base::Result<std::string>(std::string("partial"), base::Error::New("no machine id"));
  id = ClientId(*state_, host);
  EXPECT_EQ(id.err().Message(), "no machine id");
  // The value that came with the host's error is passed on with it, not cleared.
  EXPECT_EQ(*id, "partial");
}

TEST_F(StateTest, CopiesShareFiles) {
  VexlorState copy = *state_;
  // Written through the copy and read through the original, which must not answer from anything
  // older than the file.
  ASSERT_FALSE(copy.StoreMachineToken("shared"));
  EXPECT_EQ(state_->MachineToken(), "shared");
}

}  // namespace
}  // namespace vexlor::vexlor

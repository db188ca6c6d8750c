// queryAndFetchLatestPatch and patchBlocklisted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "config/dirs.h"
#include "daemon/testing/patch_fixture.h"
#include "vexlor/errors.h"

namespace vexlor::daemon::patchtest {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using QueryTest = PatchFixture;

// The host name the report is expected to carry, asked of the system because the tests may run on
// any machine. The buffer starts zeroed and its last byte is held back, so the text is terminated
// even when a long name is cut.
std::string HostName() {
  char buf[256] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Sets the optional parts as well and compares the report field by field, so that a value put into
// the wrong field shows.
TEST_F(QueryTest, ReportFilledFieldByField) {
  cfg_.PatchDelay = std::chrono::hours(36);
  // The last argument is the zone's offset in seconds: 12:00 at +7200 is 10:00 in UTC, which is
  // what Cutoff must say below.
  cfg_.CutoffDate = base::Time::FromCivil(2024, 3, 1, 12, 0, 0, 0, 7200);
  // An empty Error counts as false, so ASSERT_FALSE states that the call succeeded. With this
  // directive stored the host name is reported; ReportLeavesOutWhatIsNotSet does not store it and
  // expects no Additional-Data.
  ASSERT_FALSE(state_.StoreDirectives(true));
  InstallPayload();
  auto d = Make();

  ASSERT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  auto reports = service_->Reports();
  // Fatal on purpose: reports[0] below needs an entry.
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0].report;
  EXPECT_EQ(reports[0].id, kMachineId);
  EXPECT_EQ(reports[0].headers.Get("Authorization"), "Bearer machine-token-1");

  std::map<std::string, std::string> additional = {{"hostname", HostName()}};
  EXPECT_EQ(r.AdditionalData, additional);
  EXPECT_EQ(r.Architecture, "amd64");
  EXPECT_EQ(r.BootTime, "2024-05-01T06:00:00Z");
  EXPECT_EQ(r.CPUModel, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(r.ClientVersion, std::string(config::Version));
  EXPECT_EQ(r.Codename, "nimble");
  EXPECT_EQ(r.Cutoff, "2024-03-01T10:00:00Z");
  EXPECT_EQ(r.Kernel, kKernel);
  EXPECT_EQ(r.LastCheck, "0001-01-01T00:00:00Z");  // never checked
  // A payload is installed but its module is not loaded.
  EXPECT_EQ(r.VexlorState, "unapplied");
  EXPECT_EQ(r.VexlorVersion, "102");
  EXPECT_EQ(r.MachineID, kMachineId);
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
  EXPECT_EQ(r.Uptime, 3725);
  EXPECT_EQ(r.KernelBuildDate, "2023-11-14T13:30:08+01:00");  // its own zone
  // 36 hours of 3600 seconds each.
  EXPECT_EQ(r.PatchDelay, 129600);
  EXPECT_THAT(r.InstalledKernels, IsEmpty());
  EXPECT_THAT(logger_->Lines(), ::testing::Contains("DEBUG Sending status update the vexlor server."));
}

// The counterpart to ReportFilledFieldByField: no payload, no cutoff, no delay and no directive.
TEST_F(QueryTest, ReportLeavesOutWhatIsNotSet) {
  // Gives the state a last check, so that the report carries a real time and not the zero time of
  // a machine that never checked.
  ASSERT_FALSE(state_.TouchLastCheck());
  auto d = Make();
  ASSERT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  auto reports = service_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0].report;
  // The JSON is looked at because only there does an unset field differ from an empty or zero one:
  // its key is missing.
  base::Json j = r.ToJSON();
  for (const char* key :
       {"Additional-Data", "Cutoff", "Patch-Delay", "Vexlor-Version", "Installed-Kernels"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(r.VexlorState, "nothing-to-apply");
  EXPECT_THAT(r.LastCheck, ::testing::EndsWith("Z"));
  EXPECT_NE(r.LastCheck, "0001-01-01T00:00:00Z");
}

// The delay is cut to whole seconds, not rounded: 1500 ms would otherwise be sent as 2, and 999 ms
// as 1.
TEST_F(QueryTest, PatchDelayInWholeSeconds) {
  const std::vector<std::pair<base::Duration, int64_t>> cases = {
      {std::chrono::minutes(90), 5400},
      {std::chrono::milliseconds(1500), 1},
      {std::chrono::milliseconds(999), 0},
  };
  for (const auto& [delay, seconds] : cases) {
    cfg_.PatchDelay = delay;
    // A new daemon for each case, made after cfg_ was changed.
    auto d = Make();
    ASSERT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
    // The reports of all cases gather in the one service, so the newest is at the back.
    EXPECT_EQ(service_->Reports().back().report.PatchDelay, seconds) << seconds;
  }
}

// The report goes out also for a patch in a failure state: that state is
// what the service must learn.
TEST_F(QueryTest, FailureStateIsReported) {
  payload::Info info = InstallPayload();
  ASSERT_FALSE(base::MkdirAll(files_->LockDirPath(), 0700));
  // A lock file for this payload while its module is not loaded makes the state "apply-failed".
  // GetStatus may then return an error along with a kernel entry, and the query must go on to send
  // that entry.
  ASSERT_FALSE(base::WriteFile(files_->LockFilePath(info.LockfileName()), "", 0600));
  auto d = Make();
  ASSERT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  ASSERT_EQ(service_->Reports().size(), 1u);
  EXPECT_EQ(service_->Reports()[0].report.VexlorState, "apply-failed");
}

// Each case takes away one fact that is needed before the report is sent. The error must come back
// with its plain text, without the "vexlor check failed" of a failed sending, and the service must
// have seen nothing.
TEST_F(QueryTest, NothingSentWhenHostFactsFail) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"build date", [this] { sys_->build_date.reset(); },
       "failed to find kernel build date: open: no such file or directory, path: "
       "/usr/share/doc/linux-image-5.15.0-91-generic/changelog.Debian.gz"},
      {"distribution", [this] { sys_->lsb = Error::New("open /etc/lsb-release: gone"); },
       "open /etc/lsb-release: gone"},
      {"client id", [this] { sys_->machine_id = Error::New("failed to read machine-id: x"); },
       "failed to read machine-id: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh system, so that the fact broken by the case before is whole again. It has to come
    // before setup(), whose lambdas reach sys_ through `this` and change whatever is there when
    // they run.
    sys_ = std::make_shared<FakeSystem>();
    sys_->kernel->SetVersion(std::string(kKernel));
    c.setup();
    auto d = Make();
    Error err = d->queryAndFetchLatestPatch(ctx_, *service_);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_THAT(service_->Reports(), IsEmpty());
  }
}

// The answer carries each kind of stored item but no URL. All of them must be stored although the
// query then ends without a download.
TEST_F(QueryTest, AnswerItemsStoredWithoutDownload) {
  InstallPayload();
  apiclient::VexlorLink link;
  link.Supported = "LTS";
  link.SruDate = "2029-04-30T00:00:00Z";
  link.Timestamp = base::Time::FromCivil(2024, 6, 1, 10, 0, 0, 0, 0);
  link.BlockingOptions = std::vector<std::string>{"no-kpti"};
  cve::ExcludedCVEsByQSN qsn;
  qsn.ID = "QSN-1";
  qsn.CVEIDs = std::vector<std::string>{"CVE-2024-1"};
  link.ExcludedCVEsByQSN = std::vector<cve::ExcludedCVEsByQSN>{qsn};
  link.ExcludedCVEsRefreshTimestamp = base::Time::FromCivil(2024, 6, 2, 0, 0, 0, 0, 0);
  service_->link = link;
  auto d = Make();

  EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  EXPECT_EQ(state_.KernelSupportStatus(), "LTS");
  // The service sends a full timestamp; the state gives back only its date.
  EXPECT_EQ(state_.KernelSruDate().value(), "2029-04-30");
  EXPECT_TRUE(state_.LastPatchTimestamp()->Equal(*link.Timestamp));
  EXPECT_THAT(state_.BlockingOptions().value(), ElementsAre("no-kpti"));
  auto excluded = state_.ExcludedCVEData().value();
  ASSERT_EQ(excluded.CVEsByQSN.size(), 1u);
  EXPECT_EQ(excluded.CVEsByQSN[0].ID, "QSN-1");
  // Compared with Equal, which asks whether both are the same instant, however each is
  // represented.
  EXPECT_TRUE(excluded.RefreshTimestamp->Equal(*link.ExcludedCVEsRefreshTimestamp));

  EXPECT_THAT(service_->Downloads(), IsEmpty());
  // The payload installed at the start is still there: an answer without a link removes nothing.
  EXPECT_TRUE(base::Exists(state_.PayloadDir() + "/meta"));
  EXPECT_THAT(security_->Details(), ElementsAre("Daemon_latestPatch_auth_success"));
  EXPECT_THAT(logger_->Lines(), ::testing::Contains("DEBUG No updates available at this time."));
}

// Old values are stored first, so that each answer shows whether it replaced, kept or deleted
// them.
TEST_F(QueryTest, ListsStoredOrCleared) {
  ASSERT_FALSE(state_.StoreBlockingOptions({"old"}));
  cve::ExcludedCVEData old;
  old.CVEsByQSN.push_back(cve::ExcludedCVEsByQSN{});
  old.CVEsByQSN[0].ID = "QSN-OLD";
  ASSERT_FALSE(state_.StoreExcludedCVEData(old));

  // Present but empty: the store refuses the blocking options (the old file
  // stays) and stores the empty excluded list.
  apiclient::VexlorLink link;
  link.BlockingOptions = std::vector<std::string>{};
  link.ExcludedCVEsByQSN = std::vector<cve::ExcludedCVEsByQSN>{};
  service_->link = link;
  auto d = Make();
  EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  EXPECT_THAT(state_.BlockingOptions().value(), ElementsAre("old"));
  EXPECT_TRUE(logger_->Has("WARNING unable to store applied filters: no blocking options specified"));
  EXPECT_THAT(state_.ExcludedCVEData()->CVEsByQSN, IsEmpty());
  EXPECT_TRUE(base::Exists(files_->ExcludedCVEsByQSNPath()));

  // Absent: both files deleted; absent again: a missing file is no error.
  service_->link = apiclient::VexlorLink{};
  // One daemon serves both rounds. The first deletes the files, the second meets the not-exist
  // case.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
    EXPECT_FALSE(base::Exists(files_->BlockingOptionsPath()));
    EXPECT_FALSE(base::Exists(files_->ExcludedCVEsByQSNPath()));
  }
  // A failed clearing is logged as an error, but the refused store above only as a warning, so the
  // whole log can be searched for ERROR lines.
  for (const auto& line : logger_->Lines()) EXPECT_THAT(line, Not(StartsWith("ERROR ")));
}

// A date without a support status must leave both files unwritten, since the two are stored
// together or not at all.
TEST_F(QueryTest, SruDateOnlyWithSupportStatus) {
  apiclient::VexlorLink link;
  link.SruDate = "2029-04-30T00:00:00Z";
  service_->link = link;
  auto d = Make();
  EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  EXPECT_FALSE(base::Exists(files_->KernelSupportStatusPath()));
  EXPECT_FALSE(base::Exists(files_->KernelSruDatePath()));
}

// Tells the failures of the sending apart. A plain 401 answer becomes ErrUnauthorized and leaves a
// security event; an error record of the service that carries 401 does neither, and nor does a
// 500.
TEST_F(QueryTest, SendFailures) {
  struct Case {
    const char* name;
    Error answer;
    std::string message;
    bool unauthorized;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"401",
       apiclient::MakeRequestError({401, "nope"}),
       "vexlor check failed: vexlor client is not authorized",
       true,
       {"Daemon_latestPatch_auth_fail"}},
      {"500",
       apiclient::MakeRequestError({500, ""}),
       "vexlor check failed: error response with status 500 (Internal Server Error)",
       false,
       {}},
      {"401 as service error record",
       apiclient::MakeAPIError({"denied", "", "", "", 401}),
       "vexlor check failed: denied",
       false,
       {}},
  };
  // Stored beforehand because an answer without these lists would clear the blocking options. The
  // checks in the loop show that a failed sending is not taken for such an answer.
  ASSERT_FALSE(state_.StoreKernelSupportStatus("LTS"));
  ASSERT_FALSE(state_.StoreBlockingOptions({"keep"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, set before Make(), so that the events compared below are of
    // this case alone.
    security_ = std::make_shared<CaptureSecurityLogger>();
    service_->link = c.answer;
    auto d = Make();
    Error err = d->queryAndFetchLatestPatch(ctx_, *service_);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(base::Is(err, ErrUnauthorized), c.unauthorized);
    EXPECT_EQ(security_->Details(), c.events);
    EXPECT_EQ(state_.KernelSupportStatus(), "LTS");
    EXPECT_THAT(state_.BlockingOptions().value(), ElementsAre("keep"));
  }
}

// A refusal with Retry-After reaches the caller with the answer, so that the
// refresh's retry can honour it.
TEST_F(QueryTest, RefusedReportKeepsItsRetryAfter) {
  service_->link = apiclient::MakeRequestError({503, "busy", "120"});
  Error err = Make()->queryAndFetchLatestPatch(ctx_, *service_);
  EXPECT_EQ(err.Message(),
            "vexlor check failed: error response with status 503 (Service Unavailable): \"busy\"");
  // The third value of the error, "120", must come out as 120 seconds although the error was
  // wrapped on its way up.
  EXPECT_EQ(RefreshRetryAfter(ctx_, err, base::Now()), std::chrono::seconds(120));
}

// Starts with revision 101 installed and a service that offers revision 102 with a matching hash.
// A test then changes the one thing it is about and sees by the revision whether the exchange took
// place.
class DownloadTest : public PatchFixture {
 protected:
  DownloadTest() {
    previous_ = InstallPayload(kKernel, "101");
    archive_ = Archive({{"meta", std::string("version: ") + kKernel + "\nrevision: \"102\"\n"},
                        {"new.ko", "module bytes"}});
    service_->archive = archive_;
    apiclient::VexlorLink link;
    link.URL = "http://patches.example/v1/p/102.tar.bz2";
    // Computed from the very bytes the service will hand out, so the download passes its check
    // unless a test changes one of the two.
    link.Hash = vexlor::Sha256Hex(archive_);
    service_->link = link;
  }
  // Only for tests that left a link in place: service_->link can also hold an error, as in
  // SendFailures.
  apiclient::VexlorLink& link() { return service_->link.value(); }
  // An unreadable meta counts as not intact, so a half-finished exchange fails the check as well
  // as a completed one.
  bool PreviousPayloadIntact() {
    auto meta = state_.Payload().ParseMeta();
    return meta.ok() && meta->Revision == "101";
  }

  payload::Info previous_;
  std::string archive_;
};

TEST_F(DownloadTest, DownloadsVerifiesAndUnpacks) {
  auto d = Make();
  EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  EXPECT_EQ(base::ReadFile(state_.PayloadDir() + "/new.ko").value(), "module bytes");
  EXPECT_EQ(state_.Payload().ParseMeta()->Revision, "102");
  // The archive was removed after unpacking, not only after failures.
  EXPECT_THAT(LeftoverArchives(), IsEmpty());
  EXPECT_THAT(security_->Details(),
              ElementsAre("Daemon_latestPatch_auth_success", "Daemon_patch_authn_succeeded"));
  EXPECT_TRUE(
      logger_->Has("DEBUG Patch available - downloading "
                   "\"http://patches.example/v1/p/102.tar.bz2\"."));
  // The query's own client is the caller's; the download has one of its
  // own with the 20-minute limit.
  EXPECT_THAT(clientTimeouts(), ElementsAre(payloadDownloadTimeout));
  EXPECT_EQ(payloadDownloadTimeout, std::chrono::minutes(20));
}

// A daemon killed during a download leaves its archive behind; the next
// download removes it (and only the daemon's own archives).
TEST_F(DownloadTest, ArchivesOfUnfinishedDownloadsAreRemoved) {
  ASSERT_FALSE(base::WriteFile(files_->dataDir() + "/vexlor-download-1234.tgz", "partial", 0600));
  ASSERT_FALSE(base::WriteFile(files_->dataDir() + "/vexlor-download-99.tgz", "", 0600));
  // Has the daemon's prefix but not its ending, so it must survive.
  ASSERT_FALSE(base::WriteFile(files_->dataDir() + "/vexlor-download-notes", "kept", 0600));
  auto d = Make();
  EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
  EXPECT_EQ(state_.Payload().ParseMeta()->Revision, "102");
  // Neither the two old archives nor the one downloaded just now may be left.
  EXPECT_THAT(LeftoverArchives(), ElementsAre("vexlor-download-notes"));
}

// The same link is followed with the setting on and off; only the scheme of the requested URL may
// differ.
TEST_F(DownloadTest, TlsPatchDownloadForcesHttps) {
  const std::vector<std::pair<bool, std::string>> cases = {
      {true, "https://patches.example/v1/p/102.tar.bz2"},
      {false, "http://patches.example/v1/p/102.tar.bz2"},
  };
  for (const auto& [tls, want] : cases) {
    cfg_.Client.TlsPatchDownload = tls;
    auto d = Make();
    EXPECT_FALSE(d->queryAndFetchLatestPatch(ctx_, *service_));
    // The second round downloads again although revision 102 is already installed: the query goes
    // by the link and the holds, not by the installed revision.
    EXPECT_EQ(service_->Downloads().back(), want);
  }
}

// The archive's server refusing with Retry-After: only the text is passed
// on, and the answer with it.
TEST_F(DownloadTest, RefusedDownloadKeepsItsRetryAfter) {
  service_->downloadErr = Error::Typed(apiclient::RequestError{503, "busy", "300"},
                                       "server response is 503 Service Unavailable: \"busy\"");
  Error err = Make()->queryAndFetchLatestPatch(ctx_, *service_);
  EXPECT_EQ(err.Message(),
            "payload download failed: server response is 503 Service Unavailable: \"busy\"");
  // The original error can no longer be matched, yet the next check still finds its Retry-After of
  // 300 seconds. Both halves matter, as the error is reduced to its text and only the server's
  // answer is kept.
  EXPECT_FALSE(base::Is(err, service_->downloadErr));
  EXPECT_EQ(RefreshRetryAfter(ctx_, err, base::Now()), std::chrono::seconds(300));
  EXPECT_TRUE(PreviousPayloadIntact());
}

// Runs through the steps between the answer and the exchange and lets each fail once. Whatever
// fails, revision 101 must stay, no archive may be left, and the security log must show how far
// the download got.
TEST_F(DownloadTest, FailuresLeaveThePreviousPayload) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(const std::string&)> checkMessage;
    std::string event;  // after Daemon_latestPatch_auth_success; "" for none
    // Whether the archive was requested at all: false for the cases that fail before the download
    // begins.
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"hash mismatch", [this] { link().Hash = std::string(64, '0'); },
       [this](const std::string& m) {
         // The message names the expected hash first, then the one of the bytes received.
         EXPECT_EQ(m, "payload hashsum mismatch, expecting " + std::string(64, '0') + ", got " +
                          vexlor::Sha256Hex(archive_) + ": hashsum mismatch");
       },
       "Daemon_patch_authn_hash_mismatch", true},
      {"transfer fails",
       [this] { service_->downloadErr = Error::New("server response is 404 Not Found"); },
       [](const std::string& m) {
         EXPECT_EQ(m, "payload download failed: server response is 404 Not Found");
       },
       "Daemon_patch_authn_failed", true},
      {"no hash in the link", [this] { link().Hash = ""; },
       [](const std::string& m) { EXPECT_THAT(m, HasSubstr("carries no hash")); },
       "Daemon_patch_authn_failed", false},
      {"corrupt archive",
       [this] {
         service_->archive = "BZh9 but not really";
         // The hash is taken again from the broken bytes, so the download passes its check and the
         // failure comes from unpacking. That is why this case expects the "succeeded" event.
         link().Hash = vexlor::Sha256Hex(service_->archive);
       },
       [](const std::string& m) { EXPECT_THAT(m, StartsWith("cannot decompress payload: ")); },
       "Daemon_patch_authn_succeeded", true},
      {"bad url", [this] { link().URL = "http://bad host/x"; },
       [](const std::string& m) {
         EXPECT_EQ(m, "parse \"http://bad host/x\": invalid character \" \" in host name");
       },
       "", false},
      {"no download client",
       [this] { clientErr_ = Error::New("failed to setup default TLS config: x"); },
       [](const std::string& m) { EXPECT_EQ(m, "failed to setup default TLS config: x"); }, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case may change or that records what happened is built anew. The order counts:
    // setup() alters the fresh objects, and Make() comes after both.
    service_ = std::make_shared<FakeService>();
    service_->archive = archive_;
    apiclient::VexlorLink l;
    l.URL = "http://patches.example/v1/p/102.tar.bz2";
    l.Hash = vexlor::Sha256Hex(archive_);
    service_->link = l;
    clientErr_ = Error();
    security_ = std::make_shared<CaptureSecurityLogger>();
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    c.setup();
    auto d = Make();

    Error err = d->queryAndFetchLatestPatch(ctx_, *service_);
    ASSERT_TRUE(err);
    c.checkMessage(err.Message());
    // Only the text is passed on.
    EXPECT_FALSE(base::Is(err, vexlor::ErrHashsumMismatch));
    std::vector<std::string> events = {"Daemon_latestPatch_auth_success"};
    if (!c.event.empty()) events.push_back(c.event);
    // The first event is there in each case, since the report itself was answered; the case's own
    // event, if it has one, follows it.
    EXPECT_EQ(security_->Details(), events);
    EXPECT_EQ(service_->Downloads().size(), c.downloads ? 1u : 0u);
    EXPECT_TRUE(PreviousPayloadIntact());
    EXPECT_THAT(LeftoverArchives(), IsEmpty());
  }
  // logger_ is replaced in each round, so after the loop it holds only the last case's lines. "no
  // download client" must therefore stay last in the table.
  EXPECT_TRUE(
      logger_->Has("ERROR Failed to acquire api client: failed to setup default TLS config: x."));
}

// Covers yes, no and no answer. The third shows that a failed question gives false along with its
// error, and no warning.
TEST_F(QueryTest, PatchBlocklisted) {
  struct Case {
    base::Result<bool> answer;
    bool want;
    std::string err;
    bool warned;
  };
  const std::vector<Case> cases = {
      {true, true, "", true},
      {false, false, "", false},
      {base::Result<bool>(false, Error::New("no content")), false, "no content", false},
  };
  auto d = Make();
  for (const Case& c : cases) {
    // The logger travels in the context handed to the call, so the one daemon can be kept while
    // each case gets a log of its own.
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    service_->blocklisted = c.answer;
    auto got = d->patchBlocklisted(ctx_, *service_, kKernel, "102");
    EXPECT_EQ(got.value(), c.want);
    EXPECT_EQ(got.err().Message(), c.err);
    EXPECT_EQ(logger_->Has("WARNING patch \"102\" for kernel \"5.15.0-91.101-generic\" on amd64 is "
                           "blocklisted"),
              c.warned);
  }
  // The patch version first, then the kernel and the architecture.
  auto calls = service_->BlocklistCalls();
  // The service was not replaced between the cases, so it has recorded all three questions.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].version, "102");
  EXPECT_EQ(calls[0].kernel, kKernel);
  EXPECT_EQ(calls[0].arch, "amd64");
}

}  // namespace
}  // namespace vexlor::daemon::patchtest

// refreshPatch: the fixed order of the cycle and what each way out returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/dirs.h"
#include "daemon/testing/patch_fixture.h"
#include "vexlor/errors.h"

namespace vexlor::daemon::patchtest {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Helpers that bend one condition of the cycle. They act on the fixture's current fakes and files,
// so they have to run after those are set up and before refreshPatch is called.
class RefreshPatchTest : public PatchFixture {
 protected:
  void QueryFails() { service_->link = apiclient::MakeRequestError({500, ""}); }
  // With the stored client info gone, the cycle has to ask the service for it, and that request is
  // answered with 401.
  void Unauthorized() {
    ASSERT_FALSE(base::RemoveFile(files_->ClientInfoPath()));
    service_->info = apiclient::MakeRequestError({401, ""});
  }
  // A payload for the running kernel whose transition completes at once.
  payload::Info Payload() {
    payload::Info info = InstallPayload();
    TransitionComplete(info);
    return info;
  }
  // Waits until every ping of a loaded patch went out and the monitor ended.
  void WaitForMonitor() {
    // The schedule's timers are close together here, so its pings may
    // arrive in any order: wait for each.
    for (const char* type : {"ping_after", "ping_0", "ping_1", "ping_2", "ping_3"}) {
      EXPECT_TRUE(service_->WaitPing(type)) << type;
    }
    // Comes after the pings, so that no monitor is left running when the caller goes on to replace
    // the fakes or reads the final state.
    for (auto& m : monitors()) m->Wait();
  }
};

const char kQueryErr[] =
    "vexlor check failed: error response with status 500 (Internal Server Error)";

// Splits at newlines, since joined errors put one message on each line. An empty string gives no
// lines, "a\nb" gives two, and a trailing newline would add an empty last entry. For the last
// piece nl is npos, and substr cuts the oversized length down to what is left.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Each row describes one way through refreshPatch. The value and the error are checked separately,
// because a refresh can return both: a failed query does not stop a payload already on disk from
// being loaded.
TEST_F(RefreshPatchTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool info;                             // the Info is returned
    std::vector<std::string> lines;        // the error's message, line by line (prefixes)
    std::vector<const Error*> recognised;  // named errors found in it
    size_t inserted;
    bool payloadLeft;
    std::string lastCheckErr;
    std::function<void()> extra;
  };
  // Built from the same Meta and Module that the installed payload is expected to have, so the
  // path is the one the application step will want to create.
  const std::string lockPath = files_->LockFilePath([] {
    payload::Info i;
    i.Meta = {kKernel, "102"};
    i.Module = payload::ParseModule(i.Meta).value();
    return i.LockfileName();
  }());
  const std::vector<Case> cases = {
      {"module loaded", [this] { Payload(); }, true, {}, {}, 1, true, ""},
      {"unauthorized machine still loads",
       [this] {
         Unauthorized();
         Payload();
       },
       true,
       {"vexlor client is not authorized"},
       {&ErrUnauthorized},
       1,
       true,
       "vexlor client is not authorized",
       [this] {
         // An unauthorized client sends no report, although its existing payload is still
         // inserted.
         EXPECT_THAT(service_->Reports(), IsEmpty());
         EXPECT_THAT(security_->Details(),
                     ::testing::IsSupersetOf(
                         {"Daemon_refresh_client_info_failed", "Daemon_refresh_auth_patch_fail"}));
         EXPECT_TRUE(
             logger_->Has("DEBUG Vexlor client is not authorized. Will apply existing updates."));
       }},
      {"unreachable service still loads",
       [this] {
         QueryFails();
         Payload();
       },
       true,
       {kQueryErr},
       {},
       1,
       true,
       kQueryErr},
      {"last-check not written",
       [this] {
         QueryFails();
         Payload();
         // A directory with a child now sits where the marker file belongs, so writing the marker
         // fails whatever the user's permissions are. The cycle ends there: nothing is inserted,
         // and the query's own error is found only in lastCheckErr.
         base::MkdirAll(files_->LastCheckPath() + "/x", 0700);
       },
       false,
       {"could not create last-check marker: "},
       {},
       0,
       true,
       kQueryErr},
      {"no payload",
       [this] { QueryFails(); },
       false,
       {kQueryErr},
       {},
       0,
       false,
       kQueryErr,
       [this] { EXPECT_TRUE(logger_->Has("DEBUG No patch payload available.")); }},
      {"payload unreadable",
       [this] {
         QueryFails();
         Payload();
         // The bracket is never closed, so the meta file exists but cannot be parsed. The payload
         // stays on disk, and the parse error follows the query's error in the result.
         base::WriteFile(state_.PayloadDir() + "/meta", "version: [", 0600);
       },
       false,
       {kQueryErr, "cannot parse payload meta file: "},
       {},
       0,
       true,
       kQueryErr},
      {"payload for another kernel",
       [this] {
         QueryFails();
         // The running kernel is 5.15.0-91.101 and the payload is for 92.102. Such a payload is
         // deleted, unlike an unreadable one, and the mismatch is joined after the query's error.
         InstallPayload("5.15.0-92.102-generic");
       },
       false,
       {kQueryErr,
        "Kernel version is \"5.15.0-91.101-generic\", payload targeted for "
        "\"5.15.0-92.102-generic\": Payload does not match current kernel version."},
       {&vexlor::ErrPayloadMismatch},
       0,
       false,
       kQueryErr},
      {"module already loaded",
       [this] {
         Payload();
         // A loaded module ends the cycle successfully before the blocklist is asked, and the Info
         // is still returned.
         sys_->kernel->SetLoaded(true);
       },
       true,
       {},
       {},
       0,
       true,
       "",
       [this] { EXPECT_THAT(service_->BlocklistCalls(), IsEmpty()); }},
      {"insertion disabled",
       [this] {
         QueryFails();
         // Although the query fails as well, only ErrApplyDisabled is returned; the query's error
         // remains in lastCheckErr. The report to the service still goes out in this mode.
         mode_ = system::VexlorModeNoApply;
         Payload();
       },
       false,
       {"insertion of vexlor modules disabled"},
       {&ErrApplyDisabled},
       0,
       true,
       kQueryErr,
       [this] { EXPECT_EQ(service_->Reports().size(), 1u); }},
      {"patch withdrawn",
       [this] {
         Payload();
         // A withdrawn patch is not an error: the payload is deleted and the result holds neither
         // Info nor error.
         service_->blocklisted = true;
       },
       false,
       {},
       {},
       0,
       false,
       ""},
      {"blocklist query fails",
       [this] {
         Payload();
         // Failing to learn whether the patch is withdrawn does not block it: the error is logged,
         // left out of the result, and the module is inserted.
         service_->blocklisted = Error::New("server response is 502 Bad Gateway");
       },
       true,
       {},
       {},
       1,
       true,
       "",
       [this] {
         EXPECT_TRUE(logger_->Has(
             "ERROR Failed to check if patch is blocklisted: server response is 502 Bad Gateway"));
       }},
      {"client id unknown",
       [this] {
         Payload();
         // The id is needed at two points of the cycle, so the same message appears twice in the
         // joined error. lastCheckErr holds it once, from the check.
         sys_->machine_id = Error::New("failed to read machine-id: gone");
       },
       false,
       {"failed to read machine-id: gone", "failed to read machine-id: gone"},
       {},
       0,
       true,
       "failed to read machine-id: gone"},
      {"kernel version unknown",
       [this] {
         Payload();
         // The check itself succeeds here, so lastCheckErr ends up empty and only the later part
         // of the cycle fails.
         sys_->kernel->SetVersion(Error::New("couldn't parse version_signature"));
       },
       false,
       {"couldn't parse version_signature"},
       {},
       0,
       true,
       ""},
      {"application refused",
       [this, lockPath] {
         Payload();
         base::MkdirAll(files_->LockDirPath(), 0700);
         // An existing lock file makes the application step refuse. The contents do not matter to
         // this case, so the file is empty.
         base::WriteFile(lockPath, "", 0600);
       },
       false,
       {base::Format("lock file %q already exists", lockPath)},
       {},
       0,
       true,
       "",
       [this, lockPath] {
         auto pings = service_->Pings();
         // The refusal comes before ping_before would be sent, so ping_err is the only ping.
         ASSERT_EQ(pings.size(), 1u);
         EXPECT_EQ(pings[0].PingType, "ping_err");
         EXPECT_EQ(pings[0].PatchState, "unapplied");
         EXPECT_TRUE(logger_->Has(
             base::Format("WARNING Failed to apply patch: lock file %q already exists.", lockPath)));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one fixture object, so files, fakes, loggers and mode are all reset here. Without
    // this, a payload, a lock file or a recorded ping of one row would change the next row's
    // counts. setup runs after the reset and before Make, so that the daemon is built from the
    // changed state.
    base::RemoveAll(files_->commonDir());
    base::RemoveAll(LivepatchDir());
    base::MkdirAll(files_->commonDir(), 0700);
    ASSERT_FALSE(state_.StoreMachineToken("machine-token-1"));
    ASSERT_FALSE(state_.StoreClientInfo("tier"));
    sys_ = std::make_shared<FakeSystem>();
    sys_->kernel->SetVersion(std::string(kKernel));
    service_ = std::make_shared<FakeService>();
    security_ = std::make_shared<CaptureSecurityLogger>();
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    mode_ = system::VexlorModeNormal;
    c.setup();
    auto d = Make();
    // A leftover error makes the rows that expect an empty lastCheckErr meaningful: they pass only
    // if the refresh overwrites it.
    d->setLastCheckErr(Error::New("from the previous refresh"));

    auto got = d->refreshPatch(ctx_, *service_);
    // value() is read even when there is an error, as in the unauthorized row, which expects an
    // Info and an error together.
    EXPECT_EQ(got.value().has_value(), c.info);
    if (c.info) {
      EXPECT_EQ(got.value()->Meta.Revision, "102");
    }
    std::vector<std::string> lines = Lines(got.err().Message());
    // Asserted, because the loop below indexes c.lines with the same i. A failure here ends the
    // whole table, not just the row.
    ASSERT_EQ(lines.size(), c.lines.size()) << got.err().Message();
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_THAT(lines[i], ::testing::StartsWith(c.lines[i]));
    for (const Error* e : c.recognised) EXPECT_TRUE(base::Is(got.err(), *e)) << e->Message();
    EXPECT_EQ(sys_->kernel->InsertedImages().size(), c.inserted);
    EXPECT_EQ(state_.Payload().Exists(), c.payloadLeft);
    EXPECT_EQ(d->lastCheckErr().Message(), c.lastCheckErr);
    if (c.extra) c.extra();
    // Only an inserted module starts the ping schedule; in the other rows this wait would fail for
    // want of pings.
    if (c.inserted > 0) WaitForMonitor();
  }
}

// The service's Retry-After survives the joining of the cycle's errors.
TEST_F(RefreshPatchTest, RetryAfterOfTheQueryReachesTheResult) {
  // The payload for another kernel adds a second error, so the hint has to be found inside a
  // joined error and not at its top.
  service_->link = apiclient::MakeRequestError({503, "", "120"});
  InstallPayload("5.15.0-92.102-generic");
  auto got = Make()->refreshPatch(ctx_, *service_);
  ASSERT_EQ(Lines(got.err().Message()).size(), 2u) << got.err().Message();
  EXPECT_EQ(RefreshRetryAfter(ctx_, got.err(), base::Now()), std::chrono::seconds(120));
}

TEST_F(RefreshPatchTest, ErrApplyDisabledAlone) {
  QueryFails();
  mode_ = system::VexlorModeNoApply;
  Payload();
  auto got = Make()->refreshPatch(ctx_, *service_);
  // Same is stricter than Is: it would fail if the query's error had been joined to
  // ErrApplyDisabled.
  EXPECT_TRUE(got.err().Same(ErrApplyDisabled));
}

TEST_F(RefreshPatchTest, LoadedPatchIsPingedAndConfirmed) {
  payload::Info info = Payload();
  auto d = Make();
  auto got = d->refreshPatch(ctx_, *service_);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  WaitForMonitor();

  EXPECT_THAT(sys_->kernel->InsertedImages(), ElementsAre(SignedModuleBytes()));
  auto pings = service_->Pings();
  // The five pings that WaitForMonitor waits for, plus ping_before.
  ASSERT_GE(pings.size(), 6u);
  EXPECT_EQ(pings[0].PingType, "ping_before");
  for (const auto& p : pings) {
    SCOPED_TRACE(p.PingType);
    EXPECT_EQ(p.Architecture, "amd64");
    EXPECT_EQ(p.Id, kMachineId);
    EXPECT_EQ(p.Kernel, kKernel);
    EXPECT_EQ(p.ClientVersion, std::string(config::Version));
    EXPECT_EQ(p.PatchVersion, "102");
    // ping_before and ping_after go out while the transition is still unconfirmed, so they report
    // "applying"; the scheduled pings report "applied".
    bool early = p.PingType == "ping_before" || p.PingType == "ping_after";
    EXPECT_EQ(p.PatchState, early ? "applying" : "applied");
  }
  auto calls = service_->BlocklistCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].version, "102");
  EXPECT_EQ(calls[0].kernel, kKernel);
  EXPECT_EQ(calls[0].arch, "amd64");

  // The monitor confirmed the patch: lock removed, status file written.
  EXPECT_FALSE(state_.LockFile(info.LockfileName()).Exists());
  EXPECT_EQ(base::ReadFile(files_->StatusPath()).value(), "applied 2\n");
  // The mask drops the file type bits, leaving the permissions: everyone may read the status file,
  // only its owner may write it.
  EXPECT_EQ(base::Stat(files_->StatusPath())->st_mode & 0777, 0644u);
  EXPECT_TRUE(base::Exists(files_->LastCheckPath()));
  EXPECT_FALSE(d->lastCheckErr());
}

}  // namespace
}  // namespace vexlor::daemon::patchtest

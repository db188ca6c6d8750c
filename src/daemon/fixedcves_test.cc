// normalizeCVEID and the fixed-CVE refresh.
#include "daemon/fixedcves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/dirs.h"
#include "daemon/testing/patch_fixture.h"

namespace vexlor::daemon::patchtest {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NormalizeCVEID, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cve-2023-1234", "ORVALLE-CVE-2023-1234"},
      {"CVE-2023-1234", "ORVALLE-CVE-2023-1234"},
      {"ORVALLE-CVE-2023-1234;extra", "ORVALLE-CVE-2023-1234"},
      {"cve-2023-1;a;b", "ORVALLE-CVE-2023-1"},
      {"qsn-1234-1", "QSN-1234-1"},
      {"xcve-1", "XCVE-1"},
      {";cve-1", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCVEID(in), want) << in;
}

class FixedCVEsTest : public PatchFixture {
 protected:
  FixedCVEsTest() {
    info_.Meta = {kKernel, "102"};
    info_.Installed = true;
    info_.Fixes = {Cve("cve-2023-0003;x", true), Cve("CVE-2023-0002", false),
                   Cve("cve-2023-0001", true)};
    apiclient::ListFixedCVEsResponse answer;
    answer.Digest = "\"etag-1\"";
    cve::KernelPackageFixedCVEs pkg;
    pkg.Package = "linux-image-5.15.0-92-generic";
    cve::FixedCVEData fixed;
    fixed.ID = "CVE-2024-9";
    pkg.FixedCVEs = std::vector<cve::FixedCVEData>{fixed};
    answer.FixedCVEs = std::vector<cve::KernelPackageFixedCVEs>{pkg};
    service_->fixedCVEs = answer;
  }
  static std::shared_ptr<cve::CVE> Cve(std::string name, bool patched) {
    auto c = std::make_shared<cve::CVE>();
    c->Name = std::move(name);
    c->Patched = patched;
    return c;
  }
  void StoreOld() {
    cve::FixedCVEsInfo old = cve::FixedCVEsInfo::Empty();
    old.Digest = "\"old\"";
    ASSERT_FALSE(state_.StoreFixedCVEsInfo(old));
  }
  bool Stored() { return base::Exists(files_->FixedCVEsInfoPath()); }

  payload::Info info_;
};

TEST_F(FixedCVEsTest, SuccessStoresTheAnswer) {
  auto d = Make();
  base::Time before = base::Now();
  ASSERT_FALSE(d->refreshFixedCVEsImpl(ctx_, *service_, info_));

  auto calls = service_->FixedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, kMachineId);
  EXPECT_EQ(calls[0].req.ClientVersion, std::string(config::Version));
  EXPECT_EQ(calls[0].req.Kernel, kKernel);
  EXPECT_THAT(calls[0].req.KernelPackages.value(),
              ElementsAre("linux-image-5.15.0-91-generic", "linux-image-5.15.0-92-generic"));
  // Patched ones only, normalised, in list order.
  EXPECT_THAT(calls[0].req.PatchedCVEs.value(),
              ElementsAre("ORVALLE-CVE-2023-0003", "ORVALLE-CVE-2023-0001"));
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer machine-token-1");
  // Nothing stored yet: the conditional header is sent empty.
  ASSERT_TRUE(calls[0].headers.Has("If-None-Match"));
  EXPECT_EQ(calls[0].headers.Get("If-None-Match"), "");

  cve::FixedCVEsInfo stored = state_.FixedCVEsInfo();
  EXPECT_EQ(stored.Digest, "\"etag-1\"");
  EXPECT_THAT(stored.PatchedCVEs.value(),
              ElementsAre("ORVALLE-CVE-2023-0003", "ORVALLE-CVE-2023-0001"));
  EXPECT_EQ(stored.InstalledKernels.value().size(), 2u);
  ASSERT_EQ(stored.KernelPackageFixes.value().size(), 1u);
  EXPECT_EQ(stored.KernelPackageFixes->at(0).Package, "linux-image-5.15.0-92-generic");
  EXPECT_EQ(stored.KernelPackageFixes->at(0).FixedCVEs->at(0).ID, "CVE-2024-9");
  auto ts = base::ParseRFC3339(stored.Timestamp);
  ASSERT_TRUE(ts.ok()) << stored.Timestamp;
  EXPECT_THAT(stored.Timestamp, ::testing::EndsWith("Z"));
  EXPECT_GE(ts->Unix(), before.Unix());

  // The next request is conditional on what was stored.
  ASSERT_FALSE(d->refreshFixedCVEsImpl(ctx_, *service_, info_));
  EXPECT_EQ(service_->FixedCalls().back().headers.Get("If-None-Match"), "\"etag-1\"");
}

TEST_F(FixedCVEsTest, AnswersThatKeepTheStoredInformation) {
  struct Case {
    Error answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {apiclient::MakeRequestError({304, ""}),
       "INFO Current fixed CVEs information is up-to date. No refresh required."},
      {apiclient::MakeRequestError({404, "not here"}),
       "WARNING CVE service is disabled, skipping CVE refresh"},
  };
  StoreOld();
  auto d = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    service_->fixedCVEs = c.answer;
    EXPECT_FALSE(d->refreshFixedCVEsImpl(ctx_, *service_, info_));
    EXPECT_TRUE(logger_->Has(c.line));
    EXPECT_EQ(state_.FixedCVEsInfo().Digest, "\"old\"");
  }
  EXPECT_FALSE(d->refreshFixedCVEsImpl(ctx_, *service_, std::nullopt));
  EXPECT_TRUE(logger_->Has("INFO No payload was applied, skipping CVE refresh"));
  EXPECT_EQ(service_->FixedCalls().size(), 2u);
  EXPECT_TRUE(Stored());
}

TEST_F(FixedCVEsTest, FailuresRemoveTheStoredInformation) {
  struct Case {
    const char* name;
    std::function<void(payload::Info&)> setup;
    std::string message;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"not installed", [](payload::Info& i) { i.Installed = false; }, "payload is not installed",
       false},
      {"no CVEs", [](payload::Info& i) { i.Fixes.clear(); },
       "payload has no fixed CVEs to fetch further information", false},
      {"none patched", [](payload::Info& i) { i.Fixes = {Cve("CVE-2023-0002", false)}; },
       "payload has no fixed CVEs to fetch further information", false},
      {"client id",
       [this](payload::Info&) { sys_->machine_id = Error::New("failed to read machine-id: x"); },
       "cannot retrieve machine ID: failed to read machine-id: x", false},
      {"kernel version",
       [this](payload::Info&) { sys_->kernel->SetVersion(Error::New("no version")); },
       "cannot retrieve kernel version: no version", false},
      {"installed kernels",
       [this](payload::Info&) {
         sys_->installed_kernels = Error::New("dpkg-query failed: exit status 2");
       },
       "failed to get list of installed kernels: dpkg-query failed: exit status 2", false},
      {"service error",
       [this](payload::Info&) {
         service_->fixedCVEs = apiclient::MakeRequestError({500, ""});
       },
       "failed to get fixed CVEs information: error response with status 500 (Internal Server "
       "Error)",
       true},
      {"store fails",
       [this](payload::Info&) {
         // A directory stands where the file goes.
         base::RemoveAll(files_->FixedCVEsInfoPath());
         base::MkdirAll(files_->FixedCVEsInfoPath() + "/x", 0700);
       },
       "failed to store fixed CVEs information: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_ = std::make_shared<FakeSystem>();
    sys_->kernel->SetVersion(std::string(kKernel));
    service_ = std::make_shared<FakeService>();
    service_->fixedCVEs = apiclient::ListFixedCVEsResponse{};
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    base::RemoveAll(files_->FixedCVEsInfoPath());
    StoreOld();
    payload::Info info = info_;
    c.setup(info);
    auto d = Make();

    Error err = d->refreshFixedCVEsImpl(ctx_, *service_, info);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(service_->FixedCalls().size(), c.asks ? 1u : 0u);
    if (std::string(c.name) == "store fails") {
      // The removal fails too: a directory is in the way.
      EXPECT_TRUE(
          logger_->Has("WARNING Failed to remove stale fixed CVEs information as there is no "
                       "stored information yet"));
    } else {
      EXPECT_FALSE(Stored());
    }
    if (c.asks && std::string(c.name) == "service error") {
      EXPECT_TRUE(
          logger_->Has("ERROR Failed to get fixed CVEs information: error response with "
                       "status 500 (Internal Server Error)."));
    }
  }
  base::RemoveAll(files_->FixedCVEsInfoPath());
}

TEST_F(FixedCVEsTest, NothingStoredYetIsWarnedOnFailure) {
  payload::Info info = info_;
  info.Installed = false;
  EXPECT_TRUE(Make()->refreshFixedCVEsImpl(ctx_, *service_, info));
  EXPECT_TRUE(
      logger_->Has("WARNING Failed to remove stale fixed CVEs information as there is no "
                   "stored information yet"));
}

}  // namespace
}  // namespace vexlor::daemon::patchtest

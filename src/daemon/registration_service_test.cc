// Registration against a real HTTPS server playing the service: the
// requests on the wire, and how its error answers reach the daemon.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apiclient/testing/fixture.h"
#include "base/files.h"
#include "daemon/core_test_util.h"
#include "daemon/daemon.h"
#include "daemon/errors.h"

namespace vexlor::daemon {
namespace {

// The request paths below are built from this id, so it has to equal the one the fake system
// reports.
const std::string kMachineId = "4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a";

// Runs a daemon with a fake system and temporary directories, but with a client that sends
// requests to the test server. The answers must be set up before Start in these tests, and the
// client is made after it.
class RegistrationServiceTest : public apiclient::testing::ServiceTest {
 protected:
  RegistrationServiceTest()
      : sys_(std::make_shared<system::testing::FakeSystem>()),
        security_(std::make_shared<testing::CaptureSecurityLogger>()),
        state_(vexlor::NewVexlorState(dirs_.files())) {}

  // The factory ignores the settings and options it is given and returns the fixture's client,
  // which is how the daemon reaches the test server. It captures this, so the daemon must not
  // outlive the fixture.
  std::shared_ptr<Daemon> Make() {
    Params p;
    p.Cfg.ConfigPath = dirs_.files()->ConfigPath();
    p.Sys = sys_;
    p.Files = dirs_.files();
    p.SecurityLogger = security_;
    p.NewClient = [this](const config::ClientConfig&, const std::vector<apiclient::Option>&)
        -> base::Result<std::shared_ptr<apiclient::APIClient>> {
      return std::shared_ptr<apiclient::APIClient>(NewClient());
    };
    return New(std::move(p));
  }

  // Has to stay above state_, whose initializer calls dirs_.files(): members are initialized in
  // the order they are declared.
  osutil::testing::HostDirs dirs_;
  std::shared_ptr<system::testing::FakeSystem> sys_;
  std::shared_ptr<testing::CaptureSecurityLogger> security_;
  // Works on the same files as the daemon, so a test can prepare and inspect stored state without
  // going through it.
  vexlor::VexlorState state_;
  base::Context ctx_;
};

TEST_F(RegistrationServiceTest, TokensOfBothKinds) {
  Answer("POST", "/v1/client/" + kMachineId, 200, "application/json",
         R"({"id":")" + kMachineId + R"(","tier":"stable","token":"issued-token"})");
  Answer("GET", "/v1/client/" + kMachineId + "/info", 200, "application/json",
         R"({"id":")" + kMachineId + R"(","tier":"beta"})");
  Start();
  // The two lengths take different paths: the 32-character token is exchanged by POST, and the
  // 33-character one is checked by GET.
  const std::string authToken(32, 'a'), resourceToken(33, 'r');

  auto d = Make();
  auto r = d->Enable(ctx_, authToken);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r.value(), "issued-token");
  // Without this the second Enable would return ErrAlreadyEnabled and send nothing. An Error is
  // true when it holds a failure, hence ASSERT_FALSE.
  ASSERT_FALSE(state_.RemoveMachineToken());
  r = d->Enable(ctx_, resourceToken);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r.value(), resourceToken);
  EXPECT_EQ(state_.MachineToken(), resourceToken);
  // The first Enable stored "stable", so "beta" shows that the second answer replaced it.
  EXPECT_EQ(state_.Tier()->Tier, "beta");

  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/v1/client/" + kMachineId);
  EXPECT_EQ(s[0].Values("Authorization"), std::vector<std::string>{"Bearer " + authToken});
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_EQ(s[1].target, "/v1/client/" + kMachineId + "/info");
  EXPECT_EQ(s[1].Values("Authorization"), std::vector<std::string>{"Bearer " + resourceToken});
}

// Two 401 answers that differ in content type and body lead to different errors: the plain one
// becomes ErrUnauthorized, and the JSON one is returned with its own message.
TEST_F(RegistrationServiceTest, UnauthorizedOnlyForAPlainAnswer) {
  Answer("GET", "/v1/client/plain/info", 401, "text/plain", "Unauthorized");
  Answer("GET", "/v1/client/json/info", 401, "application/json", R"({"error":"token expired"})");
  Start();
  ASSERT_FALSE(state_.StoreMachineToken("machine-token"));
  auto d = Make();
  auto client = NewClient();

  // The stored client id becomes part of the request path, so it selects which of the two answers
  // comes back.
  ASSERT_FALSE(state_.StoreClientId("plain"));
  base::Error err = d->RefreshClientInfo(ctx_, *client);
  EXPECT_TRUE(err.Same(ErrUnauthorized)) << err.Message();
  EXPECT_EQ(security_->details(), std::vector<std::string>{"Daemon_refresh_client_info_failed"});

  // The failed refresh stored no client information, so the next one is not skipped as recent.
  ASSERT_FALSE(state_.StoreClientId("json"));
  err = d->RefreshClientInfo(ctx_, *client);
  EXPECT_EQ(err.Message(), "token expired");
  EXPECT_FALSE(base::Is(err, ErrUnauthorized));
  // Still the one event from the plain answer, as the JSON answer adds none.
  EXPECT_EQ(security_->details().size(), 1u);
}

}  // namespace
}  // namespace vexlor::daemon

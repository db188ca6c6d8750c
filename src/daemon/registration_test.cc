/*
 * Checks enabling, disabling and refreshing against a fake service client that records its calls
 * and returns prepared answers. A test sets up answers and stored files, builds a daemon with
 * Make, runs one or more operations and then compares the calls, files, log lines and security
 * events. The fixture's state_ reads and writes the same files as the daemon, so state can be
 * prepared or inspected from outside. Table tests loop over cases within one fixture, so whatever
 * a case must not inherit is replaced or reset before its daemon is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "daemon/core_test_util.h"
#include "daemon/daemon.h"
#include "daemon/errors.h"

namespace vexlor::daemon {
namespace {

using testing::Call;
using testing::DaemonFixture;

const std::string kMachineId = "4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a";
const std::string kAuthToken = std::string(32, 'a');      // registers
const std::string kResourceToken = std::string(33, 'r');  // becomes the machine token
// Differs from both tokens above, so a test can tell an issued token from one that was handed in.
const std::string kMachineToken = "issued-machine-token-0123456789";

// With the default id the answer matches the machine id, so Enable has nothing to replace.
// Directives are left unset, and a test that needs them adds them.
apiclient::ClientRegistration Registered(std::string id = kMachineId) {
  apiclient::ClientRegistration r;
  r.Id = std::move(id);
  r.Tier = "stable";
  r.Token = kMachineToken;
  return r;
}

// The default tier differs from the "stable" of Registered, so the stored tier shows which of the
// two answers was used.
apiclient::ClientInfo Info(std::string tier = "beta") {
  apiclient::ClientInfo i;
  i.Id = kMachineId;
  i.Tier = std::move(tier);
  return i;
}

// A read error comes back as text in angle brackets, so a failed comparison prints the reason
// instead of an empty string.
std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? r.value() : "<" + r.err().Message() + ">";
}

class EnableTest : public DaemonFixture {};

// The check for a stored token comes before everything else in Enable, so no client is even built
// and the token that was there survives.
TEST_F(EnableTest, AlreadyEnabledMakesNoCall) {
  ASSERT_FALSE(state_.StoreMachineToken("present"));
  auto d = Make();
  auto r = d->Enable(ctx_, kAuthToken);
  EXPECT_TRUE(r.err().Same(ErrAlreadyEnabled));
  EXPECT_EQ(clientsBuilt(), 0);
  EXPECT_TRUE(service_->calls().empty());
  EXPECT_EQ(state_.MachineToken(), "present");
}

// Both kinds of token go through the same checks; the table holds what differs. The two answers
// are prepared in both cases, so picking the wrong request would show up as a wrong operation or
// tier and not as a missing answer.
TEST_F(EnableTest, TokenKindDecidesTheRequest) {
  struct Case {
    std::string token;
    std::string op;
    std::string stored;
    std::string tier;
    std::string log;
  };
  const std::vector<Case> cases = {
      {kAuthToken, "RegisterClient", kMachineToken, "stable",
       "INFO Registering client with authorization token."},
      {kResourceToken, "ClientInfo", kResourceToken, "beta",
       "INFO Validating client resource token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.size());
    // A new fake starts with an empty call list, which the count of one below relies on.
    service_ = std::make_shared<testing::FakeAPIClient>();
    service_->registerAnswer = Registered();
    service_->infoAnswer = Info();
    // The first case leaves the machine enabled, and the second would get ErrAlreadyEnabled if the
    // token file stayed. Removing the client id as well makes the check below see a newly written
    // one.
    for (const auto& p : {files().MachineTokenPath(), files().ClientIdPath()}) base::RemoveFile(p);
    auto d = Make();
    auto r = d->Enable(ctx_, c.token);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.stored);
    const auto calls = service_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.op);
    EXPECT_EQ(calls[0].id, kMachineId);
    // The request is authorized with the token handed to Enable, also when the service then issues
    // a different one.
    EXPECT_EQ(calls[0].auth, "Bearer " + c.token);
    EXPECT_EQ(Read(files().MachineTokenPath()), c.stored);
    EXPECT_EQ(Read(files().ClientIdPath()), kMachineId);
    auto tier = state_.Tier();
    ASSERT_TRUE(tier.ok());
    EXPECT_EQ(tier->Tier, c.tier);
    EXPECT_TRUE(logger_->Has(c.log));
    EXPECT_TRUE(d->IsEnabled());
  }
  // The security logger is not replaced between the cases, so the events of both runs are listed
  // here in order.
  EXPECT_EQ(security_->details(),
            (std::vector<std::string>{"Daemon_enable_success", "Daemon_machineToken_created",
                                      "Daemon_enable_success", "Daemon_machineToken_created"}));
}

// Follows one id from registration through refresh to deregistration, to show that later requests
// use the stored id and not the machine id.
TEST_F(EnableTest, ServiceClientIdReplacesMachineIdEverywhere) {
  service_->registerAnswer = Registered("client-1234");
  auto d = Make();
  ASSERT_TRUE(d->Enable(ctx_, kAuthToken).ok());
  EXPECT_TRUE(logger_->Has(base::Format(
      "WARNING Machine id %s already registered, using client id %s.", kMachineId, "client-1234")));
  EXPECT_EQ(Read(files().ClientIdPath()), "client-1234");

  // The client information refresh and the deregistration use it.
  base::RemoveFile(files().ClientInfoPath());
  service_->infoAnswer = Info();
  // Enable has just written client information, which would count as recent. The refresh sends a
  // request because the file was removed above.
  ASSERT_FALSE(d->RefreshClientInfo(ctx_, *service_));
  ASSERT_FALSE(d->Disable(ctx_));
  const auto calls = service_->calls();
  // The first call is the registration, so the refresh and the deregistration are at indexes 1 and
  // 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].op, "ClientInfo");
  EXPECT_EQ(calls[1].id, "client-1234");
  EXPECT_EQ(calls[1].auth, "Bearer " + kMachineToken);
  EXPECT_EQ(calls[2].op, "DeregisterClient");
  EXPECT_EQ(calls[2].id, "client-1234");
  EXPECT_EQ(calls[2].auth, "Bearer " + kMachineToken);
}

// Covers both sides: an answer without directives leaves the existing file alone, and one with
// directives overwrites it.
TEST_F(EnableTest, DirectivesStoredOnlyWhenSent) {
  osutil::testing::HostDirs::WriteFile(files().DirectivesPath(), "{\"report-hostname\":true}\n");
  service_->registerAnswer = Registered();
  auto d = Make();
  ASSERT_TRUE(d->Enable(ctx_, kAuthToken).ok());
  // Compared as raw text, so rewriting the file with other formatting would fail as well.
  EXPECT_EQ(Read(files().DirectivesPath()), "{\"report-hostname\":true}\n");

  // Needed so that the second Enable is not refused. Disable keeps the directives file, so the old
  // value true is still there to be replaced by false.
  ASSERT_FALSE(d->Disable(ctx_));
  auto reg = Registered();
  reg.Directives = apiclient::Directives{false};
  service_->registerAnswer = reg;
  ASSERT_TRUE(d->Enable(ctx_, kAuthToken).ok());
  auto stored = state_.Directives();
  ASSERT_TRUE(stored.ok());
  // Tests the stored boolean, not success: the file held true before, and the directive sent was
  // false.
  EXPECT_FALSE(stored.value());
}

// With a server of one's own, enabling clears both settings in the running configuration and in
// the file on disk, and leaves the server address alone.
TEST_F(EnableTest, NonHostedServerLosesCutoffAndDelay) {
  cfg_.Client.RemoteServer = "https://patches.example.internal";
  cfg_.PatchDelay = std::chrono::hours(72);
  cfg_.CutoffDate = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
  service_->registerAnswer = Registered();
  auto d = Make();
  auto r = d->Enable(ctx_, kAuthToken);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // The daemon's copy is checked first and the saved file after it, since a change made in just
  // one of them would be lost or come back on a restart.
  const config::Config now = d->GetConfig(ctx_);
  EXPECT_EQ(now.PatchDelay, base::Duration(0));
  EXPECT_FALSE(now.CutoffDate.has_value());
  auto saved = config::Load(files().ConfigPath());
  ASSERT_TRUE(saved.ok()) << saved.err().Message();
  EXPECT_EQ(saved->Client.RemoteServer, "https://patches.example.internal");
  EXPECT_EQ(saved->PatchDelay, base::Duration(0));
  EXPECT_FALSE(saved->CutoffDate.has_value());
  const auto lines = logger_->Lines();
  // Both settings were set, yet exactly one warning is expected, and it has to name them both.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("WARNING ", 0) == 0 &&
                                   l.find("cutoff-date") != std::string::npos &&
                                   l.find("patch-delay") != std::string::npos;
                          }),
            1);
  // Enabling does not restart the daemon.
  EXPECT_FALSE(d->configChanged());
}

// The counterpart with the fixture's server left as it is: the delay stays at 72 hours, and no
// config file is written because nothing was cleared.
TEST_F(EnableTest, HostedServerKeepsCutoffAndDelay) {
  cfg_.PatchDelay = std::chrono::hours(72);
  service_->registerAnswer = Registered();
  auto d = Make();
  ASSERT_TRUE(d->Enable(ctx_, kAuthToken).ok());
  EXPECT_EQ(d->GetConfig(ctx_).PatchDelay, std::chrono::hours(72));
  EXPECT_FALSE(base::Exists(files().ConfigPath()));
}

// Goes through the failures that happen before anything is stored. That is why all cases can end
// with the same checks: not enabled, and no client id file.
TEST_F(EnableTest, Failures) {
  struct Case {
    std::string name;
    // Runs after the defaults have been restored, so a case changes just the one thing that should
    // fail.
    std::function<void()> setup;
    std::string token;
    std::string err;
    std::vector<std::string> logs;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"registration refused",
       [&] {
         service_->registerAnswer = apiclient::MakeRequestError({403, "forbidden"});
       },
       kAuthToken,
       "failed to register client: error response with status 403 (Forbidden): \"forbidden\"",
       {"ERROR failed to register client: error response with status 403 (Forbidden): "
        "\"forbidden\""},
       {"Daemon_enable_authToken_fail"}},
      {"registration without a token",
       [&] {
         // The registration itself succeeds here, so the error has to come from Enable's own check
         // for an empty token.
         auto reg = Registered();
         reg.Token.clear();
         service_->registerAnswer = reg;
       },
       kAuthToken,
       "failed to register client: the server returned no machine token",
       {"ERROR failed to register client: the server returned no machine token"},
       {"Daemon_enable_authToken_fail"}},
      {"resource token refused",
       [&] {
         // An API error reads as its bare message, while the request error of the first case is
         // spelled out with its status and quoted body. The expected texts differ for that reason.
         apiclient::APIError e;
         e.Message = "token unknown";
         e.StatusCode = 401;
         service_->infoAnswer = apiclient::MakeAPIError(e);
       },
       kResourceToken,
       "Could not retrieve client information: token unknown",
       {"ERROR failed to retrieve client info: token unknown"},
       {"Daemon_enable_machineToken_fail"}},
      {"no machine id",
       [&] { sys_->machine_id = base::Error::New("failed to read machine-id: gone"); },
       kAuthToken,
       "failed to read machine-id: gone",
       {},
       {}},
      {"no service client",
       [&] { clientErr_ = base::Error::New("failed to setup default TLS config"); },
       kAuthToken,
       "failed to setup default TLS config",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<testing::FakeAPIClient>();
    service_->registerAnswer = Registered();
    service_->infoAnswer = Info();
    // The cases that change clientErr_ or the machine id would otherwise make the ones after them
    // fail for the wrong reason.
    clientErr_ = base::Error();
    sys_->machine_id = kMachineId;
    c.setup();
    // The security logger keeps its events across the cases, so the count before the run marks
    // where this case's events begin. The second case, for example, starts at 1 and compares what
    // follows the first event.
    const size_t events = security_->details().size();
    auto d = Make();
    auto r = d->Enable(ctx_, c.token);
    EXPECT_EQ(r.err().Message(), c.err);
    for (const auto& l : c.logs) EXPECT_TRUE(logger_->Has(l)) << l;
    const auto all = security_->details();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(events), all.end()),
              c.events);
    EXPECT_FALSE(d->IsEnabled());
    EXPECT_FALSE(base::Exists(files().ClientIdPath()));
  }
}

// The writes are not undone when a later one fails. The token is written first and stays, while
// the client information comes after the id and is not reached.
TEST_F(EnableTest, StoreFailureKeepsWhatWasStoredBefore) {
  // A directory where the client id goes: the token is stored, the id is not.
  ASSERT_FALSE(base::MkdirAll(files().ClientIdPath() + "/x", 0700));
  service_->registerAnswer = Registered();
  auto d = Make();
  auto r = d->Enable(ctx_, kAuthToken);
  // Finding the prefix at position 0 is enough; the rest of the message depends on the file
  // system's error.
  EXPECT_EQ(r.err().Message().rfind("failed to store client id: ", 0), 0u) << r.err().Message();
  EXPECT_EQ(state_.MachineToken(), kMachineToken);
  EXPECT_FALSE(base::Exists(files().ClientInfoPath()));
  // The success events come after all the writes, and a failed write logs no security event of its
  // own.
  EXPECT_TRUE(security_->details().empty());
}

// ---- Disable ------------------------------------------------------------------

class DisableTest : public DaemonFixture {
 protected:
  // Writes the state directly instead of calling Enable, so that no call, client or security event
  // is on record before Disable runs. The directives and the kernel support status are there to
  // show that Disable leaves them.
  void Enabled(const std::string& token) {
    ASSERT_FALSE(state_.StoreMachineToken(token));
    ASSERT_FALSE(state_.StoreClientId("client-1234"));
    ASSERT_FALSE(state_.StoreClientInfo("stable"));
    ASSERT_FALSE(state_.StoreDirectives(true));
    ASSERT_FALSE(state_.StoreKernelSupportStatus("supported"));
  }
  // Expects exactly one security event, so a test that disables more than once needs a new
  // security logger for each run.
  void ExpectDisabled() {
    EXPECT_FALSE(base::Exists(files().MachineTokenPath()));
    EXPECT_FALSE(base::Exists(files().ClientIdPath()));
    EXPECT_FALSE(base::Exists(files().ClientInfoPath()));
    // Everything else stays.
    EXPECT_TRUE(base::Exists(files().DirectivesPath()));
    EXPECT_TRUE(base::Exists(files().KernelSupportStatusPath()));
    EXPECT_EQ(security_->details(), std::vector<std::string>{"Daemon_disable_success"});
  }
};

// Without a token Disable returns before it builds a client.
TEST_F(DisableTest, NotEnabled) {
  auto d = Make();
  EXPECT_TRUE(d->Disable(ctx_).Same(ErrDisabled));
  EXPECT_EQ(clientsBuilt(), 0);
}

// The service did not issue a resource token, and Disable just removes the local state: no client
// is built and no request is sent.
TEST_F(DisableTest, ResourceTokenMakesNoCall) {
  Enabled(kResourceToken);
  auto d = Make();
  EXPECT_FALSE(d->Disable(ctx_));
  EXPECT_EQ(clientsBuilt(), 0);
  EXPECT_TRUE(service_->calls().empty());
  EXPECT_TRUE(logger_->Has("INFO Disabling client using resource token."));
  ExpectDisabled();
}

// Whatever the service answers, and even if no client can be built, Disable succeeds and the local
// state is gone. The outcomes differ just in the warning and the number of calls.
TEST_F(DisableTest, DeregistrationOutcomes) {
  struct Case {
    std::string name;
    base::Error answer;
    base::Error clientErr;
    std::string warning;  // "" none
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"accepted", base::Error(), base::Error(), "", 1},
      {"no content", apiclient::ErrNoContent, base::Error(), "", 1},
      {"refused", apiclient::MakeRequestError({500, "down"}), base::Error(),
       "WARNING Cannot disable machine: error response with status 500 (Internal Server Error): "
       "\"down\".",
       1},
      {"no client", base::Error(), base::Error::New("bad proxy"),
       "WARNING Failed to acquire api client: bad proxy.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both loggers are replaced because the checks look at everything captured: ExpectDisabled
    // wants a single event, and the search for warnings goes through all lines.
    security_ = std::make_shared<testing::CaptureSecurityLogger>();
    logger_ = std::make_shared<logging::testing::CaptureLogger>();
    // Log lines reach the logger through the context, so the context has to be rebuilt around the
    // new one.
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    service_ = std::make_shared<testing::FakeAPIClient>();
    service_->deregisterAnswer = c.answer;
    clientErr_ = c.clientErr;
    Enabled(kMachineToken);
    auto d = Make();
    EXPECT_FALSE(d->Disable(ctx_));
    EXPECT_TRUE(logger_->Has("INFO Sending client deregistration request to server."));
    const auto lines = logger_->Lines();
    // Looks for any warning at all, so that the cases expecting none also fail on a warning with
    // another text.
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("WARNING", 0) == 0;
    });
    if (c.warning.empty()) {
      EXPECT_FALSE(warned);
    } else {
      EXPECT_TRUE(logger_->Has(c.warning));
    }
    const auto calls = service_->calls();
    ASSERT_EQ(calls.size(), c.calls);
    // With no client there was no call, and calls[0] would read past the end of an empty list.
    if (c.calls) {
      EXPECT_EQ(calls[0].op, "DeregisterClient");
      EXPECT_EQ(calls[0].id, "client-1234");
      EXPECT_EQ(calls[0].auth, "Bearer " + kMachineToken);
    }
    ExpectDisabled();
  }
}

// No client id is stored, so the id has to come from the machine id, which fails here. That
// happens before the first removal, and the machine stays enabled.
TEST_F(DisableTest, ClientIdFailureRemovesNothing) {
  ASSERT_FALSE(state_.StoreMachineToken(kMachineToken));
  sys_->machine_id = base::Error::New("failed to read machine-id: gone");
  auto d = Make();
  EXPECT_EQ(d->Disable(ctx_).Message(), "failed to read machine-id: gone");
  EXPECT_TRUE(d->IsEnabled());
  EXPECT_TRUE(service_->calls().empty());
}

TEST_F(DisableTest, MissingItemsAreOnlyWarnedAbout) {
  // Just the token is stored, so removing the client id has to fail. Using a resource token keeps
  // the service out of this test.
  ASSERT_FALSE(state_.StoreMachineToken(kResourceToken));
  auto d = Make();
  EXPECT_FALSE(d->Disable(ctx_));
  const auto lines = logger_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("WARNING Failed to remove client id: ", 0) == 0;
  }));
  EXPECT_FALSE(d->IsEnabled());
}

// ---- RefreshClientInfo ------------------------------------------------------------

class RefreshClientInfoTest : public DaemonFixture {
 protected:
  // Writes the JSON by hand because StoreClientInfo would record the present time. An age of 73
  // hours gives a LastUpdate 73 hours before now.
  void StoredTierAge(base::Duration age) {
    osutil::testing::HostDirs::WriteFile(files().ClientInfoPath(),
                                     base::Format("{\"LastUpdate\":\"%s\",\"Tier\":\"stable\"}\n",
                                                  base::Now().Add(-age).UTC().RFC3339Nano()));
  }
};

// The two ages lie an hour on either side of the limit, so the time the test takes cannot move a
// case across it. A missing file is treated like an expired one.
TEST_F(RefreshClientInfoTest, RenewedOnlyAfterSeventyTwoHours) {
  ASSERT_FALSE(state_.StoreMachineToken(kMachineToken));
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool queried;
  };
  const std::vector<Case> cases = {
      {"71 hours", [&] { StoredTierAge(std::chrono::hours(71)); }, false},
      {"73 hours", [&] { StoredTierAge(std::chrono::hours(73)); }, true},
      {"no client-info", [&] { base::RemoveFile(files().ClientInfoPath()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<testing::FakeAPIClient>();
    service_->infoAnswer = Info("beta");
    logger_ = std::make_shared<logging::testing::CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    // Rewrites or removes the client information, so a tier and time stored by an earlier case do
    // not carry over.
    c.setup();
    auto d = Make();
    EXPECT_FALSE(d->RefreshClientInfo(ctx_, *service_));
    EXPECT_EQ(service_->calls().size(), c.queried ? 1u : 0u);
    // The message has to appear exactly when no request was sent.
    EXPECT_EQ(logger_->Has("WARNING Client information is recent, not refreshing."), !c.queried);
    auto tier = state_.Tier();
    ASSERT_TRUE(tier.ok());
    // The file starts as "stable" and the service answers "beta", so the stored tier tells whether
    // the answer was used.
    EXPECT_EQ(tier->Tier, c.queried ? "beta" : "stable");
    if (c.queried) {
      // No client id was stored, so the machine id stands in for it in the request.
      EXPECT_EQ(service_->calls()[0].id, kMachineId);
      EXPECT_EQ(service_->calls()[0].auth, "Bearer " + kMachineToken);
      // The old time was 73 hours back or absent, so an age below one hour shows that the refresh
      // wrote a new one.
      EXPECT_LT(base::Now().Sub(tier->LastUpdate), std::chrono::hours(1));
    }
  }
}

// A plain 401 is the one answer that becomes ErrUnauthorized and logs an event. A 401 with a JSON
// body and a 500 are returned with their own messages.
TEST_F(RefreshClientInfoTest, Failures) {
  ASSERT_FALSE(state_.StoreMachineToken(kMachineToken));
  apiclient::APIError jsonErr;
  jsonErr.Message = "token expired";
  jsonErr.StatusCode = 401;
  struct Case {
    std::string name;
    base::Result<apiclient::ClientInfo> answer;
    bool unauthorized;
    std::string err;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"401 plain",
       apiclient::MakeRequestError({401, "nope"}),
       true,
       "vexlor client is not authorized",
       {"Daemon_refresh_client_info_failed"}},
      {"401 JSON", apiclient::MakeAPIError(jsonErr), false, "token expired", {}},
      {"500 plain",
       apiclient::MakeRequestError({500, ""}),
       false,
       "error response with status 500 (Internal Server Error)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced for each case because the events are compared as a whole list.
    security_ = std::make_shared<testing::CaptureSecurityLogger>();
    service_ = std::make_shared<testing::FakeAPIClient>();
    service_->infoAnswer = c.answer;
    auto d = Make();
    base::Error err = d->RefreshClientInfo(ctx_, *service_);
    EXPECT_EQ(err.Same(ErrUnauthorized), c.unauthorized);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(security_->details(), c.events);
    // A failed refresh writes nothing. The loop depends on that too, as stored information would
    // make the next case return early as recent.
    EXPECT_FALSE(base::Exists(files().ClientInfoPath()));
  }
}

// A missing file leads to a request, but one that cannot be parsed ends the refresh with an error
// before the service is asked.
TEST_F(RefreshClientInfoTest, UnreadableClientInfoIsReturned) {
  ASSERT_FALSE(state_.StoreMachineToken(kMachineToken));
  osutil::testing::HostDirs::WriteFile(files().ClientInfoPath(), "not json");
  auto d = Make();
  base::Error err = d->RefreshClientInfo(ctx_, *service_);
  EXPECT_TRUE(err);
  // Compared with the error that state_ gives for the same file, so the test does not depend on
  // the wording of the parser.
  EXPECT_EQ(err.Message(), state_.Tier().err().Message());
  EXPECT_TRUE(service_->calls().empty());
}

}  // namespace
}  // namespace vexlor::daemon

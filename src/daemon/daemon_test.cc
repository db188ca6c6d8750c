/*
 * Checks the daemon from outside: what it reports, logs and leaves on disk. Tests put settings
 * into fixture members such as cfg_ and mode_, build a daemon from them with Make, then drive it
 * and compare its answers with the stored files. Settings that the daemon should start with must
 * be in place before Make, while the token goes through state_ and is picked up even by a running
 * daemon. An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE
 * around such calls mean success.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apiclient/apiclient.h"
#include "base/files.h"
#include "daemon/core_test_util.h"
#include "daemon/errors.h"

namespace vexlor::daemon {
namespace {

using testing::DaemonFixture;

class DaemonTest : public DaemonFixture {};

TEST_F(DaemonTest, IsEnabledFollowsTheStoredToken) {
  auto d = Make();
  EXPECT_FALSE(d->IsEnabled());
  ASSERT_FALSE(state_.StoreMachineToken("token"));
  EXPECT_TRUE(d->IsEnabled());
  // A token that cannot be read counts as absent.
  base::RemoveFile(files().MachineTokenPath());
  // A directory at the token path makes the read fail although the path exists, which is a
  // different case from a missing file.
  ASSERT_FALSE(base::MkdirAll(files().MachineTokenPath(), 0700));
  EXPECT_FALSE(d->IsEnabled());
  // The state store works on the daemon's files.
  EXPECT_EQ(d->GetState().files().MachineTokenPath(), files().MachineTokenPath());
}

// Builds the daemon with New and sets no client factory in the Params, so newClient has to be the
// built-in one.
TEST_F(DaemonTest, DefaultClientFactoryUsesTheConfiguredServer) {
  Params p;
  p.Cfg = cfg_;
  p.Sys = sys_;
  p.Files = dirs_.files();
  auto d = New(std::move(p));
  ASSERT_TRUE(d->newClient());
  config::ClientConfig cc;
  auto c = d->newClient()(cc, {});
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // The factory hands out an interface pointer, and BaseURL is read from the concrete client,
  // hence the cast.
  auto* real = dynamic_cast<apiclient::Client*>(c.value().get());
  ASSERT_NE(real, nullptr);
  // cc leaves RemoteServer unset, which selects the default server; the next call sets it and must
  // get that address instead.
  EXPECT_EQ(real->BaseURL(), std::string(config::DefaultRemoteServer));
  cc.RemoteServer = "https://patches.example.internal";
  c = d->newClient()(cc, {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(dynamic_cast<apiclient::Client*>(c.value().get())->BaseURL(),
            "https://patches.example.internal");
  // A construction failure comes back unchanged.
  cc.CACerts = "not a certificate";
  EXPECT_FALSE(d->newClient()(cc, {}).ok());
}

TEST_F(DaemonTest, GetConfigIsACopy) {
  cfg_.LogLevel = logging::INFO;
  auto d = Make();
  config::Config c = d->GetConfig(ctx_);
  EXPECT_EQ(c.LogLevel, logging::INFO);
  // Changing the returned value must not reach the daemon, so the second GetConfig still reports
  // INFO.
  c.LogLevel = logging::DEBUG;
  EXPECT_EQ(d->GetConfig(ctx_).LogLevel, logging::INFO);
}

TEST_F(DaemonTest, UpdateConfigSavesAndSignalsOnce) {
  auto d = Make();
  EXPECT_FALSE(d->configChanged());
  // Starting from cfg_ keeps the config file location in next; a default-constructed Config has
  // none and could not be saved.
  config::Config next = cfg_;
  next.CheckInterval = std::chrono::hours(2);
  EXPECT_FALSE(d->UpdateConfig(ctx_, next));
  EXPECT_TRUE(d->configChanged());
  EXPECT_TRUE(logger_->Has("DEBUG Updating config."));
  auto saved = config::Load(files().ConfigPath());
  ASSERT_TRUE(saved.ok()) << saved.err().Message();
  EXPECT_EQ(saved->CheckInterval, std::chrono::hours(2));
  EXPECT_EQ(d->GetConfig(ctx_).CheckInterval, std::chrono::hours(2));

  // A second update on the same daemon saves again; the signal stays raised.
  next.CheckInterval = std::chrono::hours(3);
  EXPECT_FALSE(d->UpdateConfig(ctx_, next));
  EXPECT_TRUE(d->configChanged());
  EXPECT_EQ(config::Load(files().ConfigPath())->CheckInterval, std::chrono::hours(3));
}

// A failed save is returned and logged, yet the change still takes effect as a signal, so whoever
// waits on configChanged is not held up by it.
TEST_F(DaemonTest, UpdateConfigWithoutFileStillSignals) {
  auto d = Make();
  config::Config next;
  next.CheckInterval = std::chrono::hours(2);
  base::Error err = d->UpdateConfig(ctx_, next);
  EXPECT_EQ(err.Message(), "no config file specified");
  // The error does not match the named one through base::Is, so callers cannot detect this case
  // that way.
  EXPECT_FALSE(base::Is(err, config::ErrNoConfigFile));
  EXPECT_TRUE(d->configChanged());
  EXPECT_TRUE(logger_->Has("ERROR Failed to save config: no config file specified."));
  EXPECT_FALSE(base::Exists(files().ConfigPath()));
}

// Each row gets its own daemon. The second, for example, sets a 24 hour delay and no cutoff, and
// must yield Mode "no-apply", UsingPatchDelay true and UsingCutoffDate false.
TEST_F(DaemonTest, StatusCarriesModeAndConfigurationMarkers) {
  ASSERT_FALSE(state_.StoreMachineToken("token"));
  struct Case {
    system::VexlorClientMode mode;
    bool delay, cutoff;
    std::string word;
  };
  for (const auto& c :
       std::vector<Case>{{system::VexlorModeNormal, false, false, ""},
                         {system::VexlorModeNoApply, true, false, "no-apply"},
                         {system::VexlorModeNoRefresh, false, true, "no-refresh"}}) {
    SCOPED_TRACE(c.word);
    mode_ = c.mode;
    cfg_.PatchDelay = c.delay ? std::chrono::hours(24) : base::Duration(0);
    // cfg_ outlives the loop pass, so the cutoff is cleared to keep one row from leaking into the
    // next.
    cfg_.CutoffDate.reset();
    if (c.cutoff) cfg_.CutoffDate = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
    auto d = Make();
    d->setLastCheckErr(base::Error::New("vexlor check failed: timeout"));
    auto st = d->Status(ctx_);
    // Never checked: the check state is "needs-check" whatever the error.
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Mode, c.word);
    EXPECT_EQ(st->UsingPatchDelay, c.delay);
    EXPECT_EQ(st->UsingCutoffDate, c.cutoff);
    EXPECT_EQ(st->MachineToken, "token");
    EXPECT_EQ(st->Kernels[0].Vexlor.CheckState, "needs-check");
  }
}

TEST_F(DaemonTest, StatusFailureReturnsTheStatusAsAssembled) {
  mode_ = system::VexlorModeNoApply;
  cfg_.PatchDelay = std::chrono::hours(24);
  // With the machine ID failing, Status returns an error and a readable value together. Mode and
  // UsingPatchDelay keep their defaults despite the settings above, so they must not be relied on
  // after a failure.
  sys_->machine_id = base::Error::New("failed to read machine-id: gone");
  auto d = Make();
  auto st = d->Status(ctx_);
  EXPECT_EQ(st.err().Message(), "failed to read machine-id: gone");
  EXPECT_EQ(st->Mode, "");
  EXPECT_FALSE(st->UsingPatchDelay);
}

TEST_F(DaemonTest, LastCheckErrorIsReadWhole) {
  ASSERT_FALSE(state_.StoreMachineToken("token"));
  // Without a recorded check the state would be "needs-check" and the last error would not show in
  // the result.
  ASSERT_FALSE(state_.TouchLastCheck());
  auto d = Make();
  const base::Error a = base::Error::New("first failure");
  const base::Error b = base::Error::New("second failure");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // Alternates two messages while the main thread reads, so a torn read would show up as text
    // equal to neither.
    for (int i = 0; !stop; ++i) d->setLastCheckErr(i % 2 ? a : b);
  });
  for (int i = 0; i < 200; ++i) {
    auto st = d->Status(ctx_);
    ASSERT_TRUE(st.ok()) << st.err().Message();
    const std::string info = st->Kernels[0].Vexlor.CheckInfo;
    // Empty is allowed because Status may run before the writer has stored its first error.
    EXPECT_TRUE(info.empty() || info == "first failure" || info == "second failure") << info;
  }
  stop = true;
  // The writer must have ended before the error is cleared, or a late write could put a failure
  // back and spoil the final check.
  writer.join();
  d->setLastCheckErr(base::Error());
  EXPECT_EQ(d->Status(ctx_)->Kernels[0].Vexlor.CheckState, "checked");
}

}  // namespace
}  // namespace vexlor::daemon

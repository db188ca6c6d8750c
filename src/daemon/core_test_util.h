// Shared pieces of the daemon core's tests: a service double, a security
// logger that keeps its events, the stand-ins for the daemon methods that
// other libraries define, and a fixture that builds a daemon on a
// temporary host.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"
#include "osutil/testing/host_dirs.h"
#include "payload/payload.h"
#include "system/testing/fake_system.h"
#include "vexlor/state.h"

namespace vexlor::daemon::testing {

// ---- Stand-ins for Daemon::refreshPatch and Daemon::refreshFixedCVEsImpl
// (core_test_doubles.cc). Empty hooks answer "no payload" / success.
using RefreshPatchHook = std::function<base::Result<std::optional<payload::Info>>(
    const base::Context&, apiclient::APIClient&)>;
using FixedCVEsHook = std::function<base::Error(const base::Context&, apiclient::APIClient&,
                                                const std::optional<payload::Info>&)>;
void SetRefreshPatchHook(RefreshPatchHook h);
void SetFixedCVEsHook(FixedCVEsHook h);

// One request the service double received.
struct Call {
  std::string op;    // "RegisterClient", "ClientInfo", "DeregisterClient"
  std::string id;    // the client id in the path
  // Read back from a scratch request once the modifiers have run on it, so it shows what the
  // caller's modifiers would have put on the wire.
  std::string auth;  // the Authorization header the modifiers set
};

// Answers registration requests from fields the test sets; the other
// endpoints fail. Thread-safe.
class FakeAPIClient : public apiclient::APIClient {
 public:
  // Both registration answers start as the error "unset", so a test that forgets to assign one
  // sees a failure. The answer fields are read without mu_: set them before the daemon can call
  // from another thread.
  base::Result<apiclient::ClientRegistration> registerAnswer = base::Error::New("unset");
  base::Result<apiclient::ClientInfo> infoAnswer = base::Error::New("unset");
  // A default-constructed error means success, so deregistration succeeds unless a test assigns a
  // failure here.
  base::Error deregisterAnswer;

  // Returns a copy made under the lock, so a test can walk the list while another thread still
  // adds calls.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  base::Result<apiclient::ClientInfo> ClientInfo(const base::Context&, const std::string& id,
                                                 const apiclient::Modifiers& mods) override {
    // Recorded before the answer is returned, so a call that is answered with an error shows up in
    // calls() too.
    Record("ClientInfo", id, mods);
    return infoAnswer;
  }
  base::Error DeregisterClient(const base::Context&, const std::string& id,
                               const apiclient::Modifiers& mods) override {
    Record("DeregisterClient", id, mods);
    return deregisterAnswer;
  }
  base::Result<apiclient::ClientRegistration> RegisterClient(
      const base::Context&, const std::string& id, const apiclient::Modifiers& mods) override {
    Record("RegisterClient", id, mods);
    return registerAnswer;
  }
  base::Error DownloadByFilename(const base::Context&, const std::string&, apiclient::Writer&,
                                 apiclient::Writer*) override {
    return Unexpected("DownloadByFilename");
  }
  base::Error DownloadPayload(const base::Context&, const std::string&, apiclient::Writer&,
                              apiclient::Writer*) override {
    return Unexpected("DownloadPayload");
  }
  base::Result<apiclient::ListFixedCVEsResponse> ListFixedCVEs(
      const base::Context&, const std::string&, const apiclient::ListFixedCVEsRequest&,
      const apiclient::Modifiers&) override {
    return Unexpected("ListFixedCVEs");
  }
  base::Result<bool> PatchBlocklisted(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return Unexpected("PatchBlocklisted");
  }
  base::Error SendPatchPingStatus(const base::Context&, const apiclient::ClientPingPatchStatus&,
                                  const apiclient::Modifiers&) override {
    return Unexpected("SendPatchPingStatus");
  }
  base::Result<apiclient::VexlorLink> SendStatusReport(const base::Context&, const std::string&,
                                                       const apiclient::ClientStatusReport&,
                                                       const apiclient::Modifiers&) override {
    return Unexpected("SendStatusReport");
  }

 private:
  // Modifiers are functions that change a request, so they run on a throwaway one to reveal the
  // header they set. They run before mu_ is taken, which keeps caller code out of the locked
  // section.
  void Record(const std::string& op, const std::string& id, const apiclient::Modifiers& mods) {
    apiclient::HTTPRequest req;
    for (const auto& m : mods) m(req);
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back({op, id, req.header.Get("Authorization")});
  }
  // ADD_FAILURE marks the test as failed without ending it, so the returned error is still needed:
  // it sends the caller down its ordinary failure path. The same error converts to whichever
  // result type the endpoint returns.
  base::Error Unexpected(const std::string& op) {
    ADD_FAILURE() << "unexpected call " << op;
    return base::Error::New("unexpected call");
  }

  std::mutex mu_;
  std::vector<Call> calls_;
};

// Keeps the detail code of every event written.
class CaptureSecurityLogger : public logging::SecurityLogger {
 public:
  CaptureSecurityLogger() : SecurityLogger(-1) {}
  // Replaces the base class's logging without calling it, so an event is only remembered here, in
  // the order of arrival.
  void Log(const logging::SecurityEvent& e) override {
    std::lock_guard<std::mutex> l(mu_);
    details_.push_back(e.detail);
  }
  std::vector<std::string> details() {
    std::lock_guard<std::mutex> l(mu_);
    return details_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> details_;
};

// A daemon on a temporary host whose service is `service`.
class DaemonFixture : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list: dirs_ has to be
  // declared before state_, and logger_ before ctx_, because the later one is built from the
  // earlier.
  DaemonFixture()
      : sys_(std::make_shared<system::testing::FakeSystem>()),
        service_(std::make_shared<FakeAPIClient>()),
        security_(std::make_shared<CaptureSecurityLogger>()),
        logger_(std::make_shared<logging::testing::CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)),
        state_(vexlor::NewVexlorState(dirs_.files())) {
    cfg_.ConfigPath = dirs_.files()->ConfigPath();
  }
  // The hooks outlive the fixture. Clearing them here, before the members go away, keeps a hook
  // that captured this test's objects from being called in the next test.
  ~DaemonFixture() override {
    SetRefreshPatchHook(nullptr);
    SetFixedCVEsHook(nullptr);
  }

  // Builds the daemon from cfg_ and mode_; every client it asks for is
  // `service_` (or the failure in clientErr_).
  std::shared_ptr<Daemon> Make() {
    // cfg_ and mode_ are copied at this point, so a test changes them before calling Make().
    // Metrics stays empty, which gives the daemon an exporter of its own.
    Params p;
    p.Mode = mode_;
    p.Cfg = cfg_;
    p.Sys = sys_;
    p.Files = dirs_.files();
    p.SecurityLogger = security_;
    // The factory captures the fixture by pointer, so the daemon must not ask for a client after
    // the fixture is gone. clientErr_ is looked at on each call, so a test can make the factory
    // fail or recover after Make().
    p.NewClient = [this](const config::ClientConfig& cc, const std::vector<apiclient::Option>&)
        -> base::Result<std::shared_ptr<apiclient::APIClient>> {
      std::lock_guard<std::mutex> l(mu_);
      // Stored before the failure check, so refused attempts count as well: two clients built and
      // one refused make clientsBuilt() return 3.
      clientConfigs_.push_back(cc);
      if (clientErr_) return clientErr_;
      return std::shared_ptr<apiclient::APIClient>(service_);
    };
    return New(std::move(p));
  }

  int clientsBuilt() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(clientConfigs_.size());
  }

  const osutil::Files& files() const { return *dirs_.files(); }

  // Declared first and therefore destroyed last, after state_ and the other members below that may
  // still refer to its files.
  osutil::testing::HostDirs dirs_;
  std::shared_ptr<system::testing::FakeSystem> sys_;
  std::shared_ptr<FakeAPIClient> service_;
  std::shared_ptr<CaptureSecurityLogger> security_;
  std::shared_ptr<logging::testing::CaptureLogger> logger_;
  base::Context ctx_;
  vexlor::VexlorState state_;
  config::Config cfg_;
  system::VexlorClientMode mode_ = system::VexlorModeNormal;
  base::Error clientErr_;
  std::mutex mu_;
  std::vector<config::ClientConfig> clientConfigs_;
};

}  // namespace vexlor::daemon::testing

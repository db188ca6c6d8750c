// Test doubles for the resumption's tests: a kernel, a host and a service
// whose answers the test sets, and loggers that keep what they were given.
// Header-only; for tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"
#include "system/system.h"
#include "system/testing/fake_system.h"

namespace vexlor::daemon::resume_testing {

using namespace std::chrono_literals;
using apiclient::ClientPingPatchStatus;

inline constexpr char kKernel[] = "5.15.0-91.101-generic";
inline constexpr char kOtherKernel[] = "5.15.0-94.104-generic";
inline constexpr char kMeta[] = "version: 5.15.0-91.101-generic\nrevision: \"102\"\n";

// ---- fakes -------------------------------------------------------------------

using FakeKernel = kernel::testing::FakeKernel;

using system::testing::FakeSystem;

// The host of the resumption's tests: up for ten days (no reboot unless a
// test says otherwise), no boot time, build date or installed kernel known.
inline std::shared_ptr<FakeSystem> ResumeHost() {
  auto sys = std::make_shared<FakeSystem>();
  sys->boot_time = base::Time();
  sys->uptime = system::Uptime(864000);
  sys->build_date.reset();
  sys->installed_kernels = std::vector<std::string>{};
  return sys;
}

// Records every ping; the other endpoints are never used here.
class FakeAPI : public apiclient::APIClient {
 public:
  base::Result<apiclient::ClientInfo> ClientInfo(const base::Context&, const std::string&,
                                                 const apiclient::Modifiers&) override {
    return Unused();
  }
  base::Error DeregisterClient(const base::Context&, const std::string&,
                               const apiclient::Modifiers&) override {
    return Unused();
  }
  base::Error DownloadByFilename(const base::Context&, const std::string&, apiclient::Writer&,
                                 apiclient::Writer*) override {
    return Unused();
  }
  base::Error DownloadPayload(const base::Context&, const std::string&, apiclient::Writer&,
                              apiclient::Writer*) override {
    return Unused();
  }
  base::Result<apiclient::ListFixedCVEsResponse> ListFixedCVEs(
      const base::Context&, const std::string&, const apiclient::ListFixedCVEsRequest&,
      const apiclient::Modifiers&) override {
    return Unused();
  }
  base::Result<bool> PatchBlocklisted(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return Unused();
  }
  base::Result<apiclient::ClientRegistration> RegisterClient(const base::Context&,
                                                             const std::string&,
                                                             const apiclient::Modifiers&) override {
    return Unused();
  }
  base::Error SendPatchPingStatus(const base::Context&, const ClientPingPatchStatus& status,
                                  const apiclient::Modifiers&) override {
    std::lock_guard<std::mutex> l(mu_);
    pings_.push_back(status);
    cv_.notify_all();
    return fail_ ? base::Error::New("service unavailable") : base::Error();
  }
  base::Result<apiclient::VexlorLink> SendStatusReport(const base::Context&, const std::string&,
                                                       const apiclient::ClientStatusReport&,
                                                       const apiclient::Modifiers&) override {
    return Unused();
  }

  void SetFail(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = f;
  }
  std::vector<ClientPingPatchStatus> Pings() {
    std::lock_guard<std::mutex> l(mu_);
    return pings_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& p : Pings()) out.push_back(p.PingType);
    return out;
  }
  // Waits (bounded, so a fault fails the test instead of hanging it) until
  // `n` pings have arrived.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return pings_.size() >= n; });
  }

 private:
  static base::Error Unused() { return base::Error::New("not used by the resumption"); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ClientPingPatchStatus> pings_;
  bool fail_ = false;
};

using CaptureLogger = logging::testing::CaptureLogger;

using CaptureSecurity = logging::testing::CaptureSecurityLogger;

}  // namespace vexlor::daemon::resume_testing

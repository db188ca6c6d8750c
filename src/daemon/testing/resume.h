// Shared pieces of the resumption's tests: the kernel, payload and host they
// share, and the names of the doubles they use. Header-only; for tests only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/testing/fake_service.h"
#include "base/timeutil.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"
#include "system/testing/fake_system.h"

namespace vexlor::daemon::resume_testing {

using namespace std::chrono_literals;
using apiclient::ClientPingPatchStatus;
using apiclient::testing::FakeService;
using kernel::testing::FakeKernel;
using logging::testing::CaptureLogger;
using logging::testing::CaptureSecurityLogger;
using system::testing::FakeSystem;

inline constexpr char kKernel[] = "5.15.0-91.101-generic";
inline constexpr char kOtherKernel[] = "5.15.0-94.104-generic";
inline constexpr char kMeta[] = "version: 5.15.0-91.101-generic\nrevision: \"102\"\n";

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

}  // namespace vexlor::daemon::resume_testing

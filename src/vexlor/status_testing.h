// Test doubles for code that assembles the status: a host (System) and a
// kernel whose answers the test sets, a temporary directory tree standing
// in for the root, data and common directories, and a logger that keeps
// its lines. Header-only; for tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"
#include "system/system.h"

namespace vexlor::vexlor::testing {

using FakeKernel = kernel::testing::FakeKernel;

// Answers from fields the test sets. Every field may be changed before the
// code under test runs; none while it runs.
class FakeSystem : public system::System {
 public:
  base::Time boot_time = base::Time::FromCivil(2024, 5, 1, 8, 0, 0, 0, 7200);
  system::CPU cpu{"amd64", "Intel(R) Xeon(R) CPU @ 2.20GHz"};
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  base::Result<std::string> machine_id = std::string("4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a");
  system::Uptime uptime{3725};
  int machine_id_calls = 0;

  base::Time BootTime() override { return boot_time; }
  system::CPU CPUInfo() override { return cpu; }
  std::shared_ptr<kernel::SystemKernel> Kernel() override { return kernel; }
  base::Result<base::Time> KernelBuildDate(const base::Context&, const kernel::UnameFunc&,
                                           const system::ChangelogPathFunc&) override {
    return base::Error::New("no build date here");
  }
  base::Result<system::LSBInformation> LSBInformation() override {
    return system::LSBInformation{"Orvalle", "24.04", "nimble"};
  }
  base::Result<std::vector<std::string>> ListInstalledKernels() override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> MachineId() override {
    ++machine_id_calls;
    return machine_id;
  }
  system::Uptime Uptime() override { return uptime; }
};

using HostDirs = osutil::testing::HostDirs;

using CaptureLogger = logging::testing::CaptureLogger;

}  // namespace vexlor::vexlor::testing

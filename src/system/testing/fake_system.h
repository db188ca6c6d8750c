// A host for tests: system::System answering from fields the test sets, with
// the kernel double of kernel/testing. Header-only; for tests only.
//
// The fields may be changed before the code under test runs, not while it
// runs (the kernel double's own setters may be called at any time).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "kernel/testing/fake_kernel.h"
#include "system/system.h"

namespace vexlor::system::testing {

class FakeSystem : public System {
 public:
  // The release KernelBuildDate names in its error (uname's release of
  // kernel::testing::FakeKernel::kVersion).
  static constexpr const char kRelease[] = "5.15.0-91-generic";

  base::Time boot_time = base::Time::FromCivil(2024, 5, 1, 8, 0, 0, 0, 7200);
  CPU cpu{"amd64", "Intel(R) Xeon(R) CPU @ 2.20GHz"};
  std::shared_ptr<kernel::testing::FakeKernel> kernel =
      std::make_shared<kernel::testing::FakeKernel>();
  base::Result<std::string> machine_id = std::string("4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a");
  system::Uptime uptime{3725};
  // Empty: the error "failed to find kernel build date: open: no such file
  // or directory, path: <path>" with the path the changelog function gives
  // for kRelease.
  std::optional<base::Time> build_date = base::Time::FromCivil(2023, 11, 14, 13, 30, 8, 0, 3600);
  base::Result<system::LSBInformation> lsb =
      system::LSBInformation{"Orvalle", "24.04", "nimble"};
  base::Result<std::vector<std::string>> installed_kernels =
      std::vector<std::string>{"linux-image-5.15.0-91-generic", "linux-image-5.15.0-92-generic"};

  base::Time BootTime() override { return boot_time; }
  CPU CPUInfo() override { return cpu; }
  std::shared_ptr<kernel::SystemKernel> Kernel() override { return kernel; }
  base::Result<base::Time> KernelBuildDate(const base::Context&, const kernel::UnameFunc&,
                                           const ChangelogPathFunc& path) override {
    if (build_date) return *build_date;
    return base::Error::New(
        base::Format("failed to find kernel build date: open: no such file or directory, path: %s",
                     path(kRelease)));
  }
  base::Result<system::LSBInformation> LSBInformation() override { return lsb; }
  base::Result<std::vector<std::string>> ListInstalledKernels() override {
    return installed_kernels;
  }
  base::Result<std::string> MachineId() override { return machine_id; }
  system::Uptime Uptime() override { return uptime; }
};

}  // namespace vexlor::system::testing

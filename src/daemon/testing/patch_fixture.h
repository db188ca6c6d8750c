// Shared pieces of the patch-refresh tests: a host whose answers the test
// sets, a patch service double that records what it is asked, payload and
// archive builders, and a fixture that builds a daemon on a temporary host.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/errors.h"
#include "apiclient/testing/fake_service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"
#include "monitoring/monitor.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"
#include "payload/payload.h"
#include "system/system.h"
#include "system/testing/fake_system.h"
#include "vexlor/testing/signed_module.h"
#include "vexlor/download.h"
#include "vexlor/state.h"

namespace vexlor::daemon::patchtest {

inline constexpr const char kKernel[] = "5.15.0-91.101-generic";
inline constexpr const char kMachineId[] = "4f1c2a9e5b7d4c3e8a6f0b1d2c3e4f5a";

using logging::testing::CaptureLogger;
using logging::testing::CaptureSecurityLogger;
using apiclient::testing::FakeService;
using system::testing::FakeSystem;

// A bzip2-compressed tar archive of regular files (name -> content).
inline std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The daemon, its host, its service and its logs.
class PatchFixture : public ::testing::Test {
 protected:
  PatchFixture()
      : state_(vexlor::NewVexlorState(files_)),
        sys_(std::make_shared<FakeSystem>()),
        service_(std::make_shared<FakeService>()),
        security_(std::make_shared<CaptureSecurityLogger>()),
        logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {
    EXPECT_FALSE(state_.StoreMachineToken("machine-token-1"));
    // Recent client information: the registration refresh does nothing.
    EXPECT_FALSE(state_.StoreClientInfo("tier"));
    cfg_.ConfigPath = files_->ConfigPath();
    sys_->kernel->SetVersion(std::string(kKernel));
  }

  ~PatchFixture() override {
    // Joins the monitors' tasks before the host goes away.
    for (auto& m : monitors_) m->Wait();
  }

  // Every client the daemon asks for is service_ (or the failure clientErr_).
  std::shared_ptr<Daemon> Make() {
    Params p;
    p.Mode = mode_;
    p.Cfg = cfg_;
    p.Sys = sys_;
    p.Files = files_;
    p.SecurityLogger = security_;
    p.Metrics = metrics_;
    p.NewClient = [this](const config::ClientConfig&, const std::vector<apiclient::Option>& opts)
        -> base::Result<std::shared_ptr<apiclient::APIClient>> {
      std::lock_guard<std::mutex> l(mu_);
      apiclient::Params params;
      for (const auto& o : opts) o(params);
      clientTimeouts_.push_back(params.Timeout);
      if (clientErr_) return clientErr_;
      return std::shared_ptr<apiclient::APIClient>(service_);
    };
    auto d = New(std::move(p));
    // A real monitor, on this host's live-patch directory, with short
    // intervals and a SIGTERM the test never sends.
    d->newMonitor = [this](std::shared_ptr<monitoring::PingSender> ps,
                           std::shared_ptr<kernel::KernelLogMonitor> klm,
                           std::shared_ptr<monitoring::TransitionPoller>,
                           std::shared_ptr<monitoring::Uptimer> up,
                           const monitoring::ConfigFunc& conf) {
      monitoring::ConfigFunc fast = [conf](monitoring::MonitorConfig& c) {
        conf(c);
        c.timing.patchInsertDelay = std::chrono::milliseconds(10);
        c.timing.pollTransitionTimeout = std::chrono::seconds(20);
        c.timing.pingStatusTime1 = std::chrono::milliseconds(1);
        c.timing.pingStatusTime2 = std::chrono::milliseconds(2);
        c.timing.pingStatusTime3 = std::chrono::milliseconds(3);
        c.timing.pingTimeout = std::chrono::seconds(20);
        c.notifySigterm = [](const base::Context& parent) { return base::WithCancel(parent); };
      };
      auto poller = std::make_shared<monitoring::DefaultTransitionPoller>(
          monitoring::kTransitionPingInterval, LivepatchDir());
      auto m = monitoring::NewPatchApplicationMonitor(std::move(ps), std::move(klm),
                                                      std::move(poller), std::move(up), fast);
      std::lock_guard<std::mutex> l(mu_);
      monitors_.push_back(m);
      return m;
    };
    return d;
  }

  std::string LivepatchDir() const { return host_.LivepatchDir(); }

  // Unpacks a payload for `version` into the payload directory: meta, a
  // CVE file and the module signed with the 2025 test key.
  payload::Info InstallPayload(const std::string& version = kKernel,
                               const std::string& revision = "102") {
    payload::Info info;
    info.Meta = {version, revision};
    info.Module = payload::ParseModule(info.Meta).value();
    info.Installed = true;
    std::string dir = state_.PayloadDir();
    base::MkdirAll(dir, 0700);
    base::WriteFile(dir + "/meta", "version: " + version + "\nrevision: \"" + revision + "\"\n",
                    0600);
    base::WriteFile(dir + "/cvelist.yaml",
                    "cve-2023-0001:\n  description: one\n  patched: true\n"
                    "CVE-2023-0002:\n  description: two\n  patched: false\n"
                    "cve-2023-0003;x:\n  description: three\n  patched: true\n",
                    0600);
    base::WriteFile(dir + "/" + info.Module.Filename, SignedModuleBytes(), 0600);
    return info;
  }
  static std::string SignedModuleBytes() {
    static const std::string m = vexlor::testing::SignedModule(
        "\x7f"
        "ELF test patch module");
    return m;
  }
  // Makes the transition of the payload's patch read complete.
  void TransitionComplete(const payload::Info& info) {
    std::string dir = LivepatchDir() + "/" + kernel::PatchSysfsName(info.Module.Name);
    base::MkdirAll(dir, 0755);
    base::WriteFile(dir + "/transition", "0\n", 0600);
    base::WriteFile(dir + "/enabled", "1\n", 0600);
  }
  std::vector<base::Duration> clientTimeouts() {
    std::lock_guard<std::mutex> l(mu_);
    return clientTimeouts_;
  }
  std::vector<std::shared_ptr<monitoring::PatchApplicationMonitor>> monitors() {
    std::lock_guard<std::mutex> l(mu_);
    return monitors_;
  }
  // Names of the files in the data directory that look like downloads.
  std::vector<std::string> LeftoverArchives() {
    std::vector<std::string> out;
    auto names = base::ReadDir(files_->dataDir());
    for (const auto& n : names.value()) {
      if (n.rfind("vexlor-download-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  vexlor::VexlorState state_;
  std::shared_ptr<FakeSystem> sys_;
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<CaptureSecurityLogger> security_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  config::Config cfg_;
  system::VexlorClientMode mode_ = system::VexlorModeNormal;
  base::Error clientErr_;
  // Empty: each daemon counts for itself, and writes no metrics file.
  std::shared_ptr<metrics::Exporter> metrics_;
  std::mutex mu_;
  std::vector<base::Duration> clientTimeouts_;
  std::vector<std::shared_ptr<monitoring::PatchApplicationMonitor>> monitors_;
};

}  // namespace vexlor::daemon::patchtest

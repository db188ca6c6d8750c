// Test-only definitions of the daemon methods that the patch refresh and
// the fixed-CVE libraries provide in the real program. The core tests link
// vexlor_daemon_core alone and steer these through hooks.
#include <mutex>

#include "daemon/core_test_util.h"
#include "daemon/daemon.h"

namespace vexlor::daemon {
namespace testing {
namespace {

std::mutex g_mu;
RefreshPatchHook g_refresh_patch;
FixedCVEsHook g_fixed_cves;

}  // namespace

void SetRefreshPatchHook(RefreshPatchHook h) {
  std::lock_guard<std::mutex> l(g_mu);
  g_refresh_patch = std::move(h);
}

void SetFixedCVEsHook(FixedCVEsHook h) {
  std::lock_guard<std::mutex> l(g_mu);
  g_fixed_cves = std::move(h);
}

}  // namespace testing

base::Result<std::optional<payload::Info>> Daemon::refreshPatch(const base::Context& ctx,
                                                                apiclient::APIClient& client) {
  testing::RefreshPatchHook h;
  {
    std::lock_guard<std::mutex> l(testing::g_mu);
    h = testing::g_refresh_patch;
  }
  if (!h) return std::optional<payload::Info>();
  return h(ctx, client);
}

// The revert lives with the patch refresh; the core tests revert nothing.
RevertProgress Daemon::Revert(const base::Context&, base::Duration) {
  RevertProgress p;
  p.Outcome = "failed";
  p.Err = base::Error::New("no revert in the core tests");
  return p;
}
base::Result<std::vector<vexlor::Hold>> Daemon::Release(const base::Context&, const std::string&) {
  return std::vector<vexlor::Hold>{};
}
std::optional<RevertProgress> Daemon::revertProgress() { return std::nullopt; }
std::shared_ptr<Reverter> Daemon::reverter() { return nullptr; }
void Daemon::stopReverts() {}

base::Error Daemon::refreshFixedCVEsImpl(const base::Context& ctx, apiclient::APIClient& client,
                                         const std::optional<payload::Info>& info) {
  testing::FixedCVEsHook h;
  {
    std::lock_guard<std::mutex> l(testing::g_mu);
    h = testing::g_fixed_cves;
  }
  if (!h) return base::Error();
  return h(ctx, client, info);
}

}  // namespace vexlor::daemon

// The fixed-CVE refresh that follows every patch refresh.
#include "daemon/fixedcves.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/timeutil.h"
#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/logging.h"

namespace vexlor::daemon {

using base::Error;

// Upper-casing comes first so that lower-case input also matches the prefix, and everything from
// the first semicolon is dropped: "cve-2024-1234;x" becomes "ORVALLE-CVE-2024-1234". Without a
// semicolon, find gives npos and substr keeps the whole string.
std::string normalizeCVEID(std::string_view cve) {
  std::string id(cve);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (id.rfind("CVE-", 0) == 0) id = "ORVALLE-" + id;
  return id.substr(0, id.find(';'));
}

namespace {

// Shared by two exits: a payload that lists no fixes, and one whose fixes are all unpatched.
constexpr const char kNothingToFetch[] = "payload has no fixed CVEs to fetch further information";

}  // namespace

// Sends the patched CVEs and installed kernels to the service and stores the answer. Exits through
// fail also drop the stored record, whereas a missing payload and the 404 and 304 answers return
// success and leave it as it was.
Error Daemon::refreshFixedCVEsImpl(const base::Context& ctx, apiclient::APIClient& client,
                                   const std::optional<payload::Info>& info) {
  if (!info) {
    logging::Info(ctx, "No payload was applied, skipping CVE refresh");
    return Error();
  }
  // Whatever is stored describes another payload once this one fails.
  auto fail = [&](Error err) {
    // A problem with the removal is only logged, so the caller still gets the error that led here.
    if (state_.RemoveFixedCVEsInfo()) {
      logging::Warning(ctx,
                       "Failed to remove stale fixed CVEs information as there is no stored "
                       "information yet");
    }
    return err;
  };

  if (!info->Installed) return fail(Error::New("payload is not installed"));
  if (info->Fixes.empty()) return fail(Error::New(kNothingToFetch));

  auto clientId = vexlor::ClientId(state_, *sys_);
  if (!clientId.ok()) return fail(base::Errorf("cannot retrieve machine ID: %v", clientId.err()));
  auto kernelVersion = sys_->Kernel()->Version();
  if (!kernelVersion.ok()) {
    return fail(base::Errorf("cannot retrieve kernel version: %v", kernelVersion.err()));
  }
  auto kernels = sys_->ListInstalledKernels();
  if (!kernels.ok()) {
    return fail(base::Errorf("failed to get list of installed kernels: %v", kernels.err()));
  }

  std::vector<std::string> patched;
  for (const auto& c : info->Fixes) {
    // Null entries are skipped along with unpatched ones, so a non-empty Fixes can still leave
    // this list empty.
    if (c && c->Patched) patched.push_back(normalizeCVEID(c->Name));
  }
  if (patched.empty()) return fail(Error::New(kNothingToFetch));

  // Taken before the request, so the stored timestamp does not include the time spent waiting for
  // the answer.
  const base::Time now = base::Now();
  const std::string token = state_.MachineToken();
  // Sent along so that the service can answer 304 when the stored record is still current.
  const std::string digest = state_.FixedCVEsInfo().Digest;

  apiclient::ListFixedCVEsRequest req;
  req.ClientVersion = std::string(config::Version);
  req.Kernel = kernelVersion.value();
  req.KernelPackages = kernels.value();
  req.PatchedCVEs = patched;
  auto answer =
      client.ListFixedCVEs(ctx, clientId.value(), req,
                           {apiclient::BearerAuthorizer(token), apiclient::DigestHeader(digest)});
  if (!answer.ok()) {
    if (apiclient::IsStatusErr(answer.err(), 404)) {
      logging::Warning(ctx, "CVE service is disabled, skipping CVE refresh");
      return Error();
    }
    if (apiclient::IsStatusErr(answer.err(), 304)) {
      logging::Info(ctx, "Current fixed CVEs information is up-to date. No refresh required.");
      return Error();
    }
    logging::Err(ctx, "Failed to get fixed CVEs information: %v.", answer.err());
    return fail(base::Errorf("failed to get fixed CVEs information: %v", answer.err()));
  }

  cve::FixedCVEsInfo stored;
  stored.Timestamp = now.UTC().RFC3339();
  stored.InstalledKernels = kernels.value();
  stored.PatchedCVEs = patched;
  stored.Digest = answer->Digest;
  // Engages the optional even if the answer carries no list, so the record holds an empty list and
  // not an absent one.
  stored.KernelPackageFixes.emplace();
  if (answer->FixedCVEs) {
    for (const auto& pkg : *answer->FixedCVEs) stored.KernelPackageFixes->push_back(pkg);
  }
  // A failed store also goes through fail, so an older record does not stay behind as if it
  // belonged to this payload.
  if (Error err = state_.StoreFixedCVEsInfo(stored)) {
    return fail(base::Errorf("failed to store fixed CVEs information: %v", err));
  }
  return Error();
}

}  // namespace vexlor::daemon

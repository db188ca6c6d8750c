// The JSON records exchanged with the service.
//
// Encoding (ToJSON; write with base::GoJSON, which escapes <, >, & and
// U+2028/U+2029 as the service's peers do): keys exactly as listed, in the
// listed order, each left out by the rule given beside it. Times are RFC 3339
// texts (optional times with up to nine fraction digits).
//
// Decoding (FromJSON): member names match exactly or else ignoring ASCII
// case ("ID" fills Id), unknown members are ignored, null leaves a field
// unset, a later duplicate wins. A member of the wrong type is an error
// ("json: cannot unmarshal number into field ClientInfo.id of type string");
// the partly decoded record comes back with it. A value that is not an
// object (nor null) is an error naming the record.
//
// Lists that Part callers must tell "absent" from "empty" are optional
// vectors: nullopt when the key was missing or null.
//
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cve/cve.h"

namespace vexlor::apiclient {

// Server directives (wire form). "report-hostname", left out when false.
struct Directives {
  bool ReportHostname = false;

  base::Json ToJSON() const;
  static base::Result<Directives> FromJSON(const base::Json& v);
  bool operator==(const Directives&) const = default;
};

// Answer of registration: "id", "tier", "token" (left out when empty),
// "directives" (left out when absent).
struct ClientRegistration {
  std::string Id;
  std::string Tier;
  std::string Token;
  std::optional<apiclient::Directives> Directives;

  base::Json ToJSON() const;
  static base::Result<ClientRegistration> FromJSON(const base::Json& v);
};

// Answer of the client-information query: "id", "tier" (left out when
// empty), "directives" (left out when absent).
struct ClientInfo {
  std::string Id;
  std::string Tier;
  std::optional<apiclient::Directives> Directives;

  base::Json ToJSON() const;
  static base::Result<ClientInfo> FromJSON(const base::Json& v);
};

// Body of the status report. Keys in this order; "always" keys are written
// even when empty, the others are left out when empty (zero).
struct ClientStatusReport {
  std::map<std::string, std::string> AdditionalData;  // "Additional-Data" (keys sorted)
  std::string Architecture;                           // "Architecture"
  std::string BootTime;                               // "Boot-Time" (always)
  std::string CPUModel;                               // "CPU-Model"
  std::string ClientVersion;                          // "Client-Version" (always)
  std::string Codename;                               // "Codename"
  std::string Cutoff;                                 // "Cutoff"
  std::string Kernel;                                 // "Kernel" (always)
  std::string LastCheck;                              // "Last-Check" (always)
  std::string VexlorState;                            // "Vexlor-State"
  std::string VexlorVersion;                          // "Vexlor-Version"
  std::string MachineID;                              // "Machine-Id"
  int64_t Uptime = 0;                                 // "Uptime" (always), seconds
  std::string KernelBuildDate;                        // "Kernel-Build-Date" (always)
  int64_t PatchDelay = 0;                             // "Patch-Delay", seconds
  std::vector<std::string> InstalledKernels;          // "Installed-Kernels"

  base::Json ToJSON() const;
  static base::Result<ClientStatusReport> FromJSON(const base::Json& v);
};

// Answer to the status report: the latest patch and the service's view of
// the kernel. Every key is left out when empty or absent.
struct VexlorLink {
  std::string Hash;                                         // "hash": hex SHA-256 of the archive
  std::string URL;                                          // "url"
  std::optional<base::Time> Timestamp;                      // "timestamp"
  std::string Supported;                                    // "supported"
  std::string SruDate;                                      // "sru_date"
  std::optional<std::vector<std::string>> BlockingOptions;  // "blocking_options"
  std::optional<std::vector<cve::ExcludedCVEsByQSN>> ExcludedCVEsByQSN;  // "excluded_qsns"
  std::optional<base::Time> ExcludedCVEsRefreshTimestamp;  // "excluded_cves_refresh_timestamp"

  // True exactly when URL is empty: no patch is offered.
  bool IsEmpty() const { return URL.empty(); }

  base::Json ToJSON() const;
  static base::Result<VexlorLink> FromJSON(const base::Json& v);
};

// Body of a ping. Keys in this order; "PatchApplicationDuration" left out
// when zero, "Architecture" and "Kernel" when empty, the rest always.
struct ClientPingPatchStatus {
  std::string Architecture;
  std::string Id;
  std::string Kernel;
  std::string PatchState;
  std::string ClientVersion;
  std::string PatchVersion;
  std::string PingType;
  int64_t Uptime = 0;                    // seconds
  int64_t PatchApplicationDuration = 0;  // seconds

  base::Json ToJSON() const;
  static base::Result<ClientPingPatchStatus> FromJSON(const base::Json& v);
};

// Body of the fixed-CVE query. "Client-Version" and "Kernel" left out when
// empty; the two lists always written (null when absent).
struct ListFixedCVEsRequest {
  std::string ClientVersion;                               // "Client-Version"
  std::string Kernel;                                      // "Kernel"
  std::optional<std::vector<std::string>> KernelPackages;  // "Kernel-Packages"
  std::optional<std::vector<std::string>> PatchedCVEs;     // "Patched-CVEs"

  base::Json ToJSON() const;
  static base::Result<ListFixedCVEsRequest> FromJSON(const base::Json& v);
};

// The fixed CVEs of one package: "Package", "Fixed-CVEs" (a list of
// cve::FixedCVEData, each either a CVE id text or the full object). The
// same record the state store keeps.
using PackageFixedCVEs = cve::KernelPackageFixedCVEs;

// Answer of the fixed-CVE query. Digest comes from the answer's "Etag"
// header (ListFixedCVEs replaces whatever the body's "Digest" said).
struct ListFixedCVEsResponse {
  std::string Digest;                                      // "Digest"
  std::optional<std::vector<PackageFixedCVEs>> FixedCVEs;  // "Fixed-CVEs"

  base::Json ToJSON() const;
  static base::Result<ListFixedCVEsResponse> FromJSON(const base::Json& v);
};

}  // namespace vexlor::apiclient

// Patch archive download with its SHA-256 check.
//
// The archive streams from the service into a temporary file in the download
// directory (the data directory) and through SHA-256 in one pass; it is never
// held in memory. Unpacking is extract.h. At the end: the two questions the
// refresh cycle asks about the unpacked payload (is there one, does it fit
// the running kernel).
//
// No state and no locks: downloads run inside a refresh, one at a time. The
// temporary file names are unique, so concurrent downloads would not collide.
// PayloadInfo only reads and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "apiclient/apiclient.h"
#include "apiclient/writer.h"
#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"
#include "payload/payload.h"
#include "vexlor/errors.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {

// What a download needs of a service client (apiclient::APIClient has both
// operations with these very signatures; APIDownloadClient forwards to one).
// Both fetch the whole archive and write every byte to `dest` and, when
// given, to `hashsum`, in order; they return the transfer's error (status
// answers, empty bodies, cancellation, or a writer's failure).
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // The archive at `url`.
  virtual base::Error DownloadPayload(const base::Context& ctx, const std::string& url,
                                      apiclient::Writer& dest, apiclient::Writer* hashsum) = 0;
  // The patch named by its file name on the service.
  virtual base::Error DownloadByFilename(const base::Context& ctx, const std::string& filename,
                                         apiclient::Writer& dest, apiclient::Writer* hashsum) = 0;
};

// A DownloadClient over a service client, which must outlive it.
class APIDownloadClient : public DownloadClient {
 public:
  explicit APIDownloadClient(apiclient::APIClient& cl) : cl_(cl) {}
  base::Error DownloadPayload(const base::Context& ctx, const std::string& url,
                              apiclient::Writer& dest, apiclient::Writer* hashsum) override {
    return cl_.DownloadPayload(ctx, url, dest, hashsum);
  }
  base::Error DownloadByFilename(const base::Context& ctx, const std::string& filename,
                                 apiclient::Writer& dest, apiclient::Writer* hashsum) override {
    return cl_.DownloadByFilename(ctx, filename, dest, hashsum);
  }

 private:
  apiclient::APIClient& cl_;
};

// Method words of downloadParams.
inline constexpr std::string_view kDownloadByURL = "byURL";
inline constexpr std::string_view kDownloadByFilename = "byFilename";

// One download request.
struct downloadParams {
  std::string method;       // kDownloadByURL or kDownloadByFilename
  std::string target;       // the URL or the file name
  std::string hash;         // expected SHA-256, lower-case hex; empty: not compared
  std::string downloadDir;  // where the temporary archive file is created
};

// downloadAndVerify with method "byURL". The only way the daemon downloads
// patches. Returns the archive file's path; the caller removes it once
// unpacked.
base::Result<std::string> DownloadAndVerifyPayload(const base::Context& ctx, DownloadClient& cl,
                                                   const std::string& url,
                                                   const std::string& expectHashsum,
                                                   const std::string& downloadDir);
// The same through a service client.
base::Result<std::string> DownloadAndVerifyPayload(const base::Context& ctx,
                                                   apiclient::APIClient& cl, const std::string& url,
                                                   const std::string& expectHashsum,
                                                   const std::string& downloadDir);

// Creates "vexlor-download-<random decimal>.tgz" (mode 0600) in
// params.downloadDir, streams the archive into it and into SHA-256, and
// compares the lower-case hex digest with params.hash (exact text; an empty
// hash accepts anything). On success returns the file's path.
// Errors:
//   "failed to open download destination: %v"   the file cannot be created
//   "payload download failed: %v"               byURL transfer failed
//   "filename download failed: %v"              byFilename transfer failed
//   "download method not found"                 any other method word
//   "payload hashsum mismatch, expecting %s, got %s: %w"  wraps ErrHashsumMismatch
// On any failure the temporary file is removed.
base::Result<std::string> downloadAndVerify(const base::Context& ctx, DownloadClient& cl,
                                            const downloadParams& params);

// ---- The unpacked payload ----------------------------------------------------

// The unpacked payload in the directory of `payload`. Errors: a parse failure (logged as the
// warning "Cannot get current payload: %v") with the same message; ErrNoPayloadAvailable itself
// when no payload is unpacked (no directory, or no meta file).
base::Result<payload::Info> PayloadInfo(const base::Context& ctx, const payload::Payload& payload);
// The same for the state store's payload directory (state.Payload()).
base::Result<payload::Info> PayloadInfo(const base::Context& ctx, const VexlorState& state);

// Empty error when `info` targets the running kernel of `currentKernel`
// (exact version text) and its module (Module.Name) is not loaded. Errors:
// Version()'s failure with the same message; "Kernel version is %q, payload
// targeted for %q: %w" (running, payload's) wrapping ErrPayloadMismatch; a
// module scan failure (logged at error level "Failed to scan modules: <text>")
// with the same message; ErrModuleAlreadyInserted itself (warning "module %q
// already inserted").
base::Error PayloadApplicable(const base::Context& ctx, const payload::Info& info,
                              kernel::SystemKernel& currentKernel);

// Lower-case hex SHA-256 of `data` (tests and tools).
std::string Sha256Hex(std::string_view data);

}  // namespace vexlor::vexlor

/*
 * Fetches a patch archive into a new temporary file, hashing it on the way, and hands out the path
 * only after the checks have passed. Other functions read the installed payload's description and
 * decide whether it fits the running kernel. Outcomes that callers may want to tell apart, such as
 * a wrong hash, no payload or a module already inserted, are returned as fixed error values or
 * wrapped around them.
 */
#include "vexlor/download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "logging/logging.h"

namespace vexlor::vexlor {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

// Bounds the loop below: attempt runs from 0 to 9999, and a name clash on the last one is returned
// as the error.
constexpr int kMaxTempTries = 10000;

uint32_t RandomUint32() {
  uint32_t v = 0;
  // Anything but a full four bytes counts as a failure, so a partly filled v is never used.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // getrandom only fails before the pool is ready or when interrupted; a
    // name clash is harmless (O_EXCL retries), so any number will do.
    v = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return v;
}

// The two stay together because a failed download needs both: the descriptor to close and the path
// to remove.
struct TempFile {
  base::UniqueFd fd;
  std::string path;
};

// Like Go's os.CreateTemp(dir, "vexlor-download-*.tgz").
Result<TempFile> CreateTempArchive(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string path =
        base::PathJoin({dir, base::Format("vexlor-download-%d.tgz", RandomUint32())});
    // O_EXCL makes the open fail when the name exists, so another file is never reused. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{base::UniqueFd(fd), path};
    int e = errno;
    if (e == EEXIST && attempt + 1 < kMaxTempTries) continue;
    return base::OsErr("open", path, e);
  }
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  apiclient::Sha256Writer sum;
  sum.Write(data);
  return sum.HexDigest();
}

// On success the caller owns the file at the returned path. Once the file exists, each error
// return goes through fail, which removes it.
Result<std::string> downloadAndVerify(const base::Context& ctx, DownloadClient& cl,
                                      const downloadParams& params) {
  Result<TempFile> tmp = CreateTempArchive(params.downloadDir);
  if (!tmp.ok()) return Errorf("failed to open download destination: %v", tmp.err());
  TempFile file = std::move(tmp).value();
  // A failed or refused download is of no use to anyone: don't leave it in
  // the data directory. A successful one is removed by the caller after
  // unpacking.
  apiclient::FdWriter dest(file.fd.get(), file.path);
  auto fail = [&](Error err) -> Result<std::string> {
    // The close and the removal both come before FreeBytes: Linux keeps the blocks of a removed
    // file while a descriptor is open, and the free space would be reported too small.
    file.fd.reset();
    base::RemoveFile(file.path);
    // When the expected size is not known (negative), the bytes written so far give a lower bound,
    // hence "more than".
    if (base::IsNoSpace(err)) {
      // Measured with the partial archive gone: the room there really is.
      const std::string need = dest.expected() >= 0
                                   ? base::ByteText(dest.expected())
                                   : "more than " + base::ByteText(dest.written());
      return Errorf("not enough space in %s for the patch archive (%s needed, %s free): %w",
                    params.downloadDir, need, base::ByteText(base::FreeBytes(params.downloadDir)),
                    err);
    }
    return err;
  };

  // Filled by the client during the transfer, so the archive need not be read again for its hash.
  apiclient::Sha256Writer sum;

  if (params.method == kDownloadByURL) {
    if (Error err = cl.DownloadPayload(ctx, params.target, dest, &sum)) {
      return fail(Errorf("payload download failed: %w", err));
    }
  } else if (params.method == kDownloadByFilename) {
    if (Error err = cl.DownloadByFilename(ctx, params.target, dest, &sum)) {
      return fail(Errorf("filename download failed: %w", err));
    }
  } else {
    return fail(Error::New("download method not found"));
  }

  std::string got = sum.HexDigest();
  // An empty hash means there is nothing to compare. Otherwise the texts must be identical, so the
  // expected hash has to be in the form HexDigest gives.
  if (!params.hash.empty() && params.hash != got) {
    return fail(Errorf("payload hashsum mismatch, expecting %s, got %s: %w", params.hash, got,
                       ErrHashsumMismatch));
  }
  // close can report a write error that was delayed, so its result counts. release gives up
  // ownership first; the reset in fail then cannot close the same number twice.
  if (close(file.fd.release()) != 0) {
    return fail(base::OsErr("close", file.path, errno));
  }
  return file.path;
}

Result<std::string> DownloadAndVerifyPayload(const base::Context& ctx, DownloadClient& cl,
                                             const std::string& url,
                                             const std::string& expectHashsum,
                                             const std::string& downloadDir) {
  return downloadAndVerify(
      ctx, cl, downloadParams{std::string(kDownloadByURL), url, expectHashsum, downloadDir});
}

Result<std::string> DownloadAndVerifyPayload(const base::Context& ctx, apiclient::APIClient& cl,
                                             const std::string& url,
                                             const std::string& expectHashsum,
                                             const std::string& downloadDir) {
  // The adapter is needed only while the call runs, so a local object is enough.
  APIDownloadClient dl(cl);
  return DownloadAndVerifyPayload(ctx, dl, url, expectHashsum, downloadDir);
}

Result<payload::Info> PayloadInfo(const base::Context& ctx, const payload::Payload& payload) {
  Result<payload::Info> info = payload.Parse(ctx);
  if (!info.ok()) {
    logging::Warning(ctx, "Cannot get current payload: %v", info.err());
    // Only the text is carried over, not the original error. A payload that parses but is not
    // installed gives ErrNoPayloadAvailable instead.
    return Error::New(info.err().Message());
  }
  if (info->Installed) return info;
  return ErrNoPayloadAvailable;
}

Result<payload::Info> PayloadInfo(const base::Context& ctx, const VexlorState& state) {
  return PayloadInfo(ctx, state.Payload());
}

// An empty Error means the payload can be applied. The version comes first, so modules are scanned
// only when it matches.
Error PayloadApplicable(const base::Context& ctx, const payload::Info& info,
                        kernel::SystemKernel& currentKernel) {
  Result<std::string> running = currentKernel.Version();
  if (!running.ok()) return Error::New(running.err().Message());
  // Compared as whole text: a payload for 5.15.0-91.101-generic does not fit
  // 5.15.0-92.102-generic.
  if (*running != info.Meta.Version) {
    return Errorf("Kernel version is %q, payload targeted for %q: %w", *running, info.Meta.Version,
                  ErrPayloadMismatch);
  }
  Result<bool> inserted = currentKernel.IsModuleInserted(info.Module.Name);
  if (!inserted.ok()) {
    // Concatenated, not formatted: the error text may hold '%'.
    logging::Err(ctx, "Failed to scan modules: " + inserted.err().Message());
    return Error::New(inserted.err().Message());
  }
  if (*inserted) {
    logging::Warning(ctx, "module %q already inserted", info.Module.Name);
    return ErrModuleAlreadyInserted;
  }
  return {};
}

}  // namespace vexlor::vexlor

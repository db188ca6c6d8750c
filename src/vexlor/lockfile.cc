/*
 * Guards a patch load with a file whose existence and first bytes outlive the process. Lock
 * creates it empty and synced; the writers then replace its content with a marker, which the
 * content tests read back at a later attempt. A LockFile holds only the path, so each operation
 * goes to the file system again and sees what others left there. Unlock deletes the file, after
 * which Lock can succeed again.
 */
#include "vexlor/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace vexlor::vexlor {

using base::Error;

Error LockFile::Lock() const {
  // Tested before anything is created, so a refused attempt leaves the earlier attempt's marker
  // readable.
  if (Exists()) return Error::New(base::Format("lock file %q already exists", path_));
  if (Error err = base::MkdirAll(base::PathDir(path_), 0700)) {
    return Error::New(base::Format("cannot create lock directory: %v", err));
  }
  base::UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return Error::New(
        base::Format("cannot create lock file: %v", base::OsErr("open", path_, errno)));
  }
  // The module load that follows may crash the machine: the file must be on
  // disk before it.
  if (fsync(fd.get()) != 0) {
    // The message is built before the close and the unlink, since either may overwrite errno.
    Error err = Error::New(base::Format("cannot sync lock file: %v", base::OsErr("sync", path_, errno)));
    // Not on disk, so no guard: nothing was inserted, and a file left here
    // would hold the patch back as if it had crashed the machine.
    fd.reset();
    unlink(path_.c_str());
    return err;
  }
  return Error();
}

Error LockFile::Unlock() const {
  if (Error err = base::RemoveFile(path_)) {
    return Error::New(base::Format("cannot remove lock file: %v", err));
  }
  return Error();
}

Error LockFile::Write(std::string_view content) const {
  if (Error err = base::WriteFile(path_, content, kPermLockfile)) {
    return Error::New(base::Format("cannot write lock file: %v", err));
  }
  return Error();
}

Error LockFile::WriteKernelBug(std::string_view report) const {
  // The marker comes first because the tests compare only the start of the content.
  return Write(std::string(kKernelBugMarker) + std::string(report));
}

Error LockFile::WriteSignatureCheckFailure(std::string_view message) const {
  return Write(std::string(kSignatureCheckFailedMarker) + std::string(message));
}

Error LockFile::WriteOSShutdown() const { return Write(kOSShutdownMarker); }

Error LockFile::WriteNoConfirmation() const { return Write(kNoConfirmationMarker); }

namespace {

bool StartsWith(const base::Result<std::string>& content, std::string_view prefix) {
  // compare clamps the range to the content's length, so content shorter than the marker is
  // unequal rather than an error: OS_SHUTDOWN without its newline has 11 characters against 12.
  return content.ok() && content->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool LockFile::HasSignatureError() const {
  return StartsWith(base::ReadFile(path_), kSignatureCheckFailedMarker);
}

bool LockFile::HasOSShutdownMessage() const {
  return StartsWith(base::ReadFile(path_), kOSShutdownMarker);
}

bool LockFile::HasNoConfirmationMessage() const {
  return StartsWith(base::ReadFile(path_), kNoConfirmationMarker);
}

bool LockFile::HasKernelBug() const {
  auto content = base::ReadFile(path_);
  // An empty file is what Lock leaves, so it does not count as a bug; IsEmpty reports it.
  if (!content.ok() || content->empty()) return false;
  return !StartsWith(content, kSignatureCheckFailedMarker) &&
         !StartsWith(content, kOSShutdownMarker) && !StartsWith(content, kNoConfirmationMarker);
}

bool LockFile::IsEmpty() const {
  auto content = base::ReadFile(path_);
  return content.ok() && content->empty();
}

bool LockFile::Exists() const { return base::Stat(path_).ok(); }

}  // namespace vexlor::vexlor

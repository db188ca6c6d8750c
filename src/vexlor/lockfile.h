// LockFile: the per-patch lock file that guards every attempt to load a
// patch module.
//
// The file lives in the lock directory ("locks" in the common directory)
// and is named after the payload (payload::Info::LockfileName()). It is
// created, empty and forced to disk, before the module is read and loaded,
// and removed only when the patch is confirmed or a harmless interruption
// was recorded; a lock file found at the next attempt means that the earlier
// attempt crashed the machine, hit a kernel bug or failed its signature
// check. Its first bytes tell what happened:
//
//   ""                               application started, never confirmed
//   "KERNEL_BUG\n" + report          the kernel reported a bug after loading
//   "SIGNATURE_CHECK_FAILED\n" + msg the module failed its signature check
//   "OS_SHUTDOWN\n"                  stopped while the patch was confirmed
//   "NO_CONFIRMATION\n"              loaded, but never confirmed
//
// The only protection is the file's existence: Lock tests for the file and
// then creates it (not one atomic step). Only the refresh task, the monitor
// of the patch being applied and the resumption task touch a patch's lock
// file, never at the same time for the same patch. No operation keeps the
// file open; a LockFile is a plain value and may be copied freely.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::vexlor {

// Mode with which the marker writers create a missing lock file (narrowed
// by the process's creation mask).
inline constexpr mode_t kPermLockfile = 0700;

inline constexpr std::string_view kKernelBugMarker = "KERNEL_BUG\n";
inline constexpr std::string_view kSignatureCheckFailedMarker = "SIGNATURE_CHECK_FAILED\n";
inline constexpr std::string_view kOSShutdownMarker = "OS_SHUTDOWN\n";
inline constexpr std::string_view kNoConfirmationMarker = "NO_CONFIRMATION\n";

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // Fails with "lock file %q already exists" (the path quoted) when the file
  // can be examined, leaving it untouched. Otherwise creates the lock
  // directory with missing parents (0700; "cannot create lock directory:
  // %v"), creates the file empty (0666 before the creation mask; "cannot
  // create lock file: %v"), forces it to disk ("cannot sync lock file: %v";
  // the file is removed again then: it guards nothing) and closes it.
  base::Error Lock() const;
  // Deletes the file; "cannot remove lock file: %v" (a missing file too).
  base::Error Unlock() const;

  // Replace the whole content (create 0700 / truncate / write, no sync).
  // Failure: "cannot write lock file: %v".
  base::Error WriteKernelBug(std::string_view report) const;
  base::Error WriteSignatureCheckFailure(std::string_view message) const;
  base::Error WriteOSShutdown() const;
  base::Error WriteNoConfirmation() const;

  // Content tests; each reads the whole file anew and is false when it
  // cannot be read.
  bool HasSignatureError() const;
  bool HasOSShutdownMessage() const;
  bool HasNoConfirmationMessage() const;
  // Not empty and none of the three other markers: "KERNEL_BUG\n" and any
  // unrecognised content count.
  bool HasKernelBug() const;
  // Readable and empty.
  bool IsEmpty() const;
  // The file can be examined.
  bool Exists() const;

 private:
  base::Error Write(std::string_view content) const;
  std::string path_;
};

inline LockFile NewLockFile(std::string path) { return LockFile(std::move(path)); }

}  // namespace vexlor::vexlor

// Holds: the patch revisions this machine keeps out, whatever the service
// offers, until the administrator releases them.
//
// A revision is held when the administrator reverts it (tarnwick-vexlor
// revert) and when the crash guard's fallback takes its place (its lock
// file refused it and the last good patch went in instead). A held
// revision is never inserted: not by a refresh, not by the boot step, not
// as the last good patch; an archive whose SHA-256 a hold names is not
// downloaded again; a newer revision is applied as usual.
//
// One record in the data directory, replaced whole and crash-safe
// (base::WriteFileAtomic: a crash leaves the old or the new list):
//
//   holds   {"holds":[{"revision":..,"kernel":..,"module":..,
//             "archive_sha256":..,"since":time,"reason":..,"detail":..}]} + "\n"
//
// A hold names the kernel version text the patch is for (payload's
// Meta.Version) beside its revision: the same revision of another kernel's
// patch is another patch. "archive_sha256" is the SHA-256 of the archive
// the payload came from ("" when not known: a payload unpacked before the
// daemon kept it). Reasons:
//
//   reverted      the administrator reverted it
//   crash-guard   its lock file refused it (the boot after its insertion
//                 crashed, or the insertion ended in a kernel bug or a
//                 failed signature check) and the last good patch took
//                 its place
//
// Threads: AddHold and ReleaseHolds read, change and store the record under
// one lock of the process, so that concurrent changes never lose each
// other; the boot step (another process) runs before the daemon. Loading
// takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "osutil/files.h"

namespace vexlor::vexlor {

inline constexpr std::string_view kHoldReverted = "reverted";
inline constexpr std::string_view kHoldCrashGuard = "crash-guard";

struct Hold {
  std::string Revision;
  std::string Kernel;  // the payload's Meta.Version
  std::string Module;  // the payload's Module.Name
  std::string ArchiveSHA256;
  base::Time Since;
  std::string Reason;  // kHoldReverted or kHoldCrashGuard
  std::string Detail;  // what happened, for people (no line end)

  // Every field; times by their instant.
  bool operator==(const Hold& o) const;
};

// The file's path ("holds" in the data directory).
std::string HoldsPath(const osutil::Files& files);

// Every hold, in the order they were made. A missing file is no hold and no
// error; an unreadable or undecodable one gives its error's message (the
// callers then insert nothing).
base::Result<std::vector<Hold>> LoadHolds(const osutil::Files& files);
// Replaces the record (mode 0600); the store's error's message. An empty
// list removes the file (a missing file is no error).
base::Error StoreHolds(const osutil::Files& files, const std::vector<Hold>& holds);

// Adds `hold`. A hold of the same kernel and revision that exists already
// stays as it is (its time, reason and detail: why the revision was first
// held), except that a missing archive hash is filled in. Returns the hold
// as stored.
base::Result<Hold> AddHold(const osutil::Files& files, const Hold& hold);
// Removes every hold of `revision`, for any kernel, and returns them (none:
// an empty list and no error).
base::Result<std::vector<Hold>> ReleaseHolds(const osutil::Files& files, std::string_view revision);

// The hold of `revision` of the patch for `kernel`, or nullptr.
const Hold* FindHold(const std::vector<Hold>& holds, std::string_view kernel,
                     std::string_view revision);
// The hold naming the archive `sha256` (not empty), or nullptr.
const Hold* FindHeldArchive(const std::vector<Hold>& holds, std::string_view sha256);

}  // namespace vexlor::vexlor

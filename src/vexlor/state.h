// VexlorState: every small file the daemon keeps between runs.
//
// Every store replaces the whole file. Reads give what is in the file at
// that moment: a file read before is kept in memory only until the kernel
// reports any change in its directory (inotify), and every read first takes
// the reports queued so far, so a change is seen by every read that starts
// after it, whichever process made it (details in state_internal.h). Reads
// that find nothing changed make one system call instead of opening and
// reading the file. Files and formats ("common" and "data" are the directories of
// osutil::Files):
//
//   machine-token                    common  the token as given, no line end
//   client-id                        common  the id as given
//   client-info                      common  {"LastUpdate":time,"Tier":text} + "\n"
//   directives                       common  {"report-hostname":bool} + "\n"
//   blocking-options                 common  JSON list of texts + "\n"
//   last-check                       common  empty; only its modification time counts
//   kernel-support-status            common  the support word as given
//   kernel-sru-date                  common  YYYY-MM-DD or empty
//   fixed-cves                       common  cve::FixedCVEsInfo JSON + "\n"
//   excluded-qsns                    common  cve::ExcludedCVEData JSON + "\n"
//   status                           data    caller's bytes (widened to 0644)
//   ping-state                       data    PingState JSON + "\n"
//   last-patch-timestamp             data    RFC 3339, whole seconds, own offset
//   last-patch-insertion-timestamp   data    as above
//   last-patch-application-timestamp data    as above
//
// JSON is written as a Go encoder writes it (HTML-sensitive characters
// escaped, times in RFC 3339 with fractional seconds). Readers other than
// BlockingOptions decode only the first JSON value of a file.
//
// Crash safety: every store writes a temporary file in the same directory,
// syncs it, renames it over the target and syncs the directory, so a crash
// or power loss leaves either the old or the new content, never a torn file.
// A store into an existing file keeps that file's mode; new files get the
// mode listed with each store (0600; status 0644), narrowed by the process's
// creation mask.
//
// Errors that keep their identity (IsNotExist and friends work on them):
// ClientId(), Tier(), the three timestamp readers, KernelSruDate() read
// failures, every remove except RemoveClientInfo, every plain-text store,
// ChangeStatusPermissions, and the wrapped cause of TouchLastCheck. All
// other failures carry the underlying message only.
//
// Concurrency: a VexlorState is a small value; copies share the files, the
// read cache and one read-write lock (made by NewVexlorState; a waiting
// writer goes before new readers). Readers take it shared,
// stores, removes, TouchLastCheck, StoreKernelSruDate and
// ChangeStatusPermissions exclusively, each for one file operation; no
// operation reads and then writes under one lock. The lock orders access
// within this process only. Any thread may call any operation.
#pragma once

#include <memory>
#include <pthread.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cve/cve.h"
#include "osutil/files.h"
#include "payload/payload.h"
#include "vexlor/flags.h"
#include "vexlor/lockfile.h"

namespace vexlor::vexlor {

namespace internal {
class FileCache;

// The store's read-write lock. Writers go first: a waiting store stops new
// readers from taking the lock, so a stream of status requests (every local
// user may send them) can never hold a refresh's stores off for good, as a
// reader-preferring lock (std::shared_mutex here) would.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};
}  // namespace internal

// The kind of a ping ("ping_before", ..., "ping_err", with "_rebooted"
// appended during a resumption after a reboot).
using PingType = std::string;

// The last ping sent. JSON and YAML keys: type, kernel, patch_version,
// patch_state, timestamp; none is omitted.
struct PingState {
  PingType Type;
  std::string Kernel;
  std::string PatchVersion;
  vexlor::PatchState PatchState;
  base::Time Timestamp;

  // True when Type ends in "_rebooted".
  bool IsRebooted() const;

  base::Json ToJSON() const;
  YAML::Node ToYAML() const;
  static base::Result<PingState> FromJSON(const base::Json& v);
  bool operator==(const PingState& o) const;
};

// What Tier() returns.
struct TierInfo {
  std::string Tier;
  base::Time LastUpdate;
};

class VexlorState {
 public:
  // Prefer NewVexlorState; this makes the shared lock too.
  explicit VexlorState(std::shared_ptr<const osutil::Files> files);

  const osutil::Files& files() const { return *files_; }

  // ---- plain text items
  // Stores return the operating system's error unchanged; removes too (a
  // missing file is such an error).
  base::Error StoreMachineToken(const std::string& token) const;
  // Trimmed content; "" when the file cannot be read (machine not enabled).
  std::string MachineToken() const;
  base::Error RemoveMachineToken() const;

  base::Error StoreClientId(const std::string& id) const;
  // Trimmed content; any read error (missing file included) unchanged.
  base::Result<std::string> ClientId() const;
  base::Error RemoveClientId() const;

  base::Error StoreKernelSupportStatus(const std::string& word) const;
  // Content exactly as stored; "unknown" when it cannot be read.
  std::string KernelSupportStatus() const;

  // Writes the data directory's status file (requested mode 0644).
  base::Error StoreStatus(std::string_view bytes) const;
  // Sets the status file's mode to 0644 (error unchanged).
  base::Error ChangeStatusPermissions() const;

  // RFC 3339 with whole seconds in the time's own offset (0600).
  base::Error StoreLastPatchTimestamp(const base::Time& t) const;
  base::Error StorePatchInsertionTimestamp(const base::Time& t) const;
  base::Error StorePatchApplicationTimestamp(const base::Time& t) const;
  // The whole file parsed as RFC 3339 without trimming; a read error
  // (missing file included) or parse error unchanged, with the zero time.
  base::Result<base::Time> LastPatchTimestamp() const;
  base::Result<base::Time> PatchInsertionTimestamp() const;
  base::Result<base::Time> PatchApplicationTimestamp() const;

  // ---- JSON items
  // LastUpdate = now in UTC.
  base::Error StoreClientInfo(const std::string& tier) const;
  // Open error (missing file included) or decode error unchanged.
  base::Result<TierInfo> Tier() const;
  // A missing file is not an error; other failures: same message.
  base::Error RemoveClientInfo() const;

  base::Error StoreDirectives(bool reportHostname) const;
  // Missing file: false, no error. Other failures: false and the message.
  base::Result<bool> Directives() const;

  // An empty list: "no blocking options specified", nothing written.
  base::Error StoreBlockingOptions(const std::vector<std::string>& options) const;
  // Missing file: empty list, no error. The whole file must be one JSON
  // list of texts; other failures: empty list and the message.
  base::Result<std::vector<std::string>> BlockingOptions() const;
  base::Error ClearBlockingOptions() const;

  base::Error StorePingState(const PingState& ps) const;
  // Missing file: the zero record, no error. Other failures: the message.
  base::Result<PingState> GetPingState() const;

  base::Error StoreFixedCVEsInfo(const cve::FixedCVEsInfo& info) const;
  // Never fails: missing or unreadable gives cve::FixedCVEsInfo::Empty(); a
  // decode failure gives whatever was decoded before it.
  cve::FixedCVEsInfo FixedCVEsInfo() const;
  base::Error RemoveFixedCVEsInfo() const;

  base::Error StoreExcludedCVEData(const cve::ExcludedCVEData& data) const;
  // Missing file: the empty record, no error. Other failures: the message.
  base::Result<cve::ExcludedCVEData> ExcludedCVEData() const;
  base::Error RemoveExcludedCVEData() const;

  // ---- markers, dates, locations
  // Creates or truncates last-check (mode 0666 before the creation mask),
  // which sets its modification time to now. Failure: "could not create
  // last-check marker: %w".
  base::Error TouchLastCheck() const;
  // last-check's modification time in whole seconds (local zone); the zero
  // time when the file cannot be examined.
  base::Time LastCheck() const;

  // "" writes an empty file. Else `text` must be RFC 3339 (parse error
  // returned unchanged, file untouched) and the file gets its calendar date
  // in its own offset as YYYY-MM-DD.
  base::Error StoreKernelSruDate(const std::string& text) const;
  // Missing or empty file: "", no error. Else the content must be a
  // YYYY-MM-DD date (no trimming; parse error unchanged) and is returned.
  base::Result<std::string> KernelSruDate() const;

  // The payload directory ("payload" in the common directory).
  payload::Payload Payload() const;
  std::string PayloadDir() const;
  // The lock file `name` in the lock directory.
  vexlor::LockFile LockFile(const std::string& name) const;

  // Reads that make up one answer (a status): while the scope lives, this
  // thread's reads look for change reports once, when the scope begins, and
  // again only after this thread has changed the store, instead of before
  // every file. They see the store as it was when the scope began or later,
  // never older. Scopes may nest; a scope belongs to the thread that made it.
  class ReadScope {
   public:
    explicit ReadScope(const VexlorState& state);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    std::shared_ptr<internal::FileCache> cache_;
    const internal::FileCache* outer_;
  };

 private:
  std::shared_ptr<const osutil::Files> files_;
  std::shared_ptr<internal::StoreLock> rw_;
  std::shared_ptr<internal::FileCache> cache_;
};

inline VexlorState NewVexlorState(std::shared_ptr<const osutil::Files> files) {
  return VexlorState(std::move(files));
}

// The identifier presented to the service: the stored client id when it
// can be read (whatever its text, empty included), else the machine id of
// `source` (anything with `Result<std::string> MachineId()`); when both
// fail, the machine-id attempt's text and error. The state's lock is held
// only while client-id is read.
template <typename Source>
base::Result<std::string> ClientId(const VexlorState& state, Source& source) {
  auto id = state.ClientId();
  if (id.ok()) return id;
  return source.MachineId();
}

}  // namespace vexlor::vexlor

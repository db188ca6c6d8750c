// Shared by the state store's source files; not part of its interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::vexlor::internal {

// Replaces `path` whole and crash-safely (temporary file, sync, rename,
// directory sync); an existing file keeps its mode.
base::Error StoreFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vexlor::vexlor::internal

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vexlor::vexlor::internal {

// The store's files as last read, each kept until the kernel reports a
// change in its directory (inotify on the directory: a write, truncation,
// creation, removal, rename or change of times or mode of any entry). The
// report is queued by the very system call that makes the change, before
// that call returns, and every read here first takes all reports queued so
// far: a read that starts after a change has completed always sees it,
// whoever made it. A file is kept only while it is a regular file with a
// single name, opened without following a symbolic link (a change made
// through another name would be reported to another directory), or while
// it does not exist. When inotify cannot be had, or the report queue
// overflowed, or a directory is removed or moved, reads go to the files
// again. Changes made through a shared memory mapping are not reported;
// the store never writes that way.
//
// Errors are those of base::ReadFile / base::Stat, identity included.
// Thread-safe.
class FileCache {
 public:
  FileCache();
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  base::Result<std::string> Read(const std::string& path);
  base::Result<struct stat> Stat(const std::string& path);

  // VexlorState::ReadScope: takes the reports queued so far and makes this
  // cache the calling thread's scope; returns the scope it replaces.
  // EndScope(outer) restores that one.
  const FileCache* BeginScope();
  static void EndScope(const FileCache* outer);
  // Called by this thread before each change to the store: its next read
  // looks for reports again, even inside a scope.
  static void NoteChange();

 private:
  struct Entry {
    std::optional<base::Result<std::string>> data;
    std::optional<base::Result<struct stat>> st;
  };
  struct Dir {
    int wd = -1;
    std::map<std::string, Entry> entries;
  };
  // The directory's record, watched; null when it cannot be watched.
  Dir* WatchedLocked(const std::string& dir);
  // The kept entry, when this thread's scope lets it be used without
  // looking for reports; null otherwise.
  const Entry* ScopedHit(const std::string& dir, const std::string& name);
  void DrainLocked();
  void DrainUnlessScopedLocked();

  // Hits inside a scope take it shared; everything else exclusively.
  std::shared_mutex mu_;
  int fd_ = -1;
  std::map<std::string, Dir> dirs_;
  std::map<int, std::string> by_wd_;
};

}  // namespace vexlor::vexlor::internal

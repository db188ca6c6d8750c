// File helpers over POSIX calls. Every failure is an OsError value (see
// error.h) whose message names the operation and the path, so callers can
// test IsNotExist(err) and still show a useful text.
//
// Files are created with the given mode, narrowed by the process's
// file-creation mask (077 in the daemon).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlor::base {

// Lexical path joining and cleaning (like Go's filepath.Join/Clean):
// separators collapsed, "." removed, ".." resolved lexically, empty elements
// skipped; an empty result is "" for Join and "." for Clean.
std::string PathJoin(std::initializer_list<std::string_view> parts);
std::string PathClean(std::string_view p);
std::string PathBase(std::string_view p);
std::string PathDir(std::string_view p);

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates, then writes (no fsync). Keeps the mode of an
// existing file.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Crash-safe replacement: writes a temporary file in the same directory,
// fsyncs it, renames it over `path` and fsyncs the directory. A file that
// already existed keeps its mode; a new one gets `mode`. A failed sync of
// the directory is returned ("sync <dir>: ...") although the new content is
// then in place: its name may not survive a crash.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Removes the temporary files that WriteFileAtomic calls cut short by a
// crash leave in `dir` (regular files named "<name>.tmp-" and six letters or
// digits); the files they were replacing are intact. Only for start-up,
// before anything in this process may be writing there. A missing directory
// is no error; the first failure to remove is returned, the others are
// still tried.
Error RemoveAtomicLeftovers(const std::string& dir);
// Appends (creating with `mode` when missing).
Error AppendFile(const std::string& path, std::string_view data, mode_t mode);
// unlink(); the error keeps ENOENT recognisable.
Error RemoveFile(const std::string& path);
// Recursive removal; a missing path is not an error.
Error RemoveAll(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
Error Chmod(const std::string& path, mode_t mode);
Error MkdirAll(const std::string& path, mode_t mode);
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// Names of the entries of a directory (no "." and ".."), sorted.
Result<std::vector<std::string>> ReadDir(const std::string& path);
// Creates the file when missing (mode), else sets its modification time to now.
Error Touch(const std::string& path, mode_t mode);
// fsync of an open path.
Error SyncPath(const std::string& path);

// A full file system: `err` is or wraps an OS error ENOSPC or EDQUOT.
bool IsNoSpace(const Error& err);
// The bytes this (root) process may still write on the file system of
// `path` (statvfs: free blocks, the reserved ones included); -1 when it
// cannot be told.
int64_t FreeBytes(const std::string& path);
// A byte count for people: "512 B", "4.0 KiB", "1.5 MiB", "2.3 GiB".
std::string ByteText(int64_t bytes);

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Temporary directory for tests and scratch work: created under $TMPDIR (or
// /tmp) on construction, removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vexlord-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vexlor::base

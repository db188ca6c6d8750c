// A temporary host for tests: a fresh directory holding the host's root
// (root/), the data and common directories (data/, common/) and a live-patch
// sysfs directory (livepatch/), all created, with the Files record that
// names the first three. The directory and everything in it is removed
// with the object. Header-only; for tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/timeutil.h"
#include "osutil/files.h"

namespace vexlor::osutil::testing {

class HostDirs {
 public:
  HostDirs()
      : files_(NewFiles(tmp_.Join("root"), tmp_.Join("data"), tmp_.Join("common"))) {
    EXPECT_FALSE(base::MkdirAll(files_->rootDir(), 0755));
    EXPECT_FALSE(base::MkdirAll(files_->dataDir(), 0700));
    EXPECT_FALSE(base::MkdirAll(files_->commonDir(), 0700));
    EXPECT_FALSE(base::MkdirAll(LivepatchDir(), 0755));
  }
  HostDirs(const HostDirs&) = delete;
  HostDirs& operator=(const HostDirs&) = delete;

  const std::shared_ptr<Files>& files() const { return files_; }
  // A path in the temporary directory, beside the four (for a test's own
  // files).
  std::string Join(std::string_view name) const { return tmp_.Join(name); }
  // The host's live-patch sysfs directory.
  std::string LivepatchDir() const { return tmp_.Join("livepatch"); }

  // The host path `name` ("/etc/machine-id") under the root directory.
  std::string Path(std::string_view name) const { return files_->RootPath(std::string(name)); }
  // Writes the host file `name` with `mode`, creating its directory.
  void Write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const std::string path = Path(name);
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0755));
    ASSERT_FALSE(base::WriteFile(path, content, mode));
    ASSERT_FALSE(base::Chmod(path, mode));
  }
  // Removes the host file (or directory) `name`.
  void Remove(std::string_view name) const { base::RemoveAll(Path(name)); }

  // Writes `content` to the file `path` (any path), creating its directory.
  static void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0700));
    ASSERT_FALSE(base::WriteFile(path, content, mode));
  }
  // Sets the modification time of `path`.
  static void SetMtime(const std::string& path, const base::Time& t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.Unix();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }

 private:
  base::TempDir tmp_;
  std::shared_ptr<Files> files_;
};

}  // namespace vexlor::osutil::testing

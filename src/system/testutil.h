// Helpers for the system module's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::system::testing {

using HostRoot = osutil::testing::HostDirs;

// Runs fn in a child process without root's right to read every file
// (as user and group nobody) and returns what fn returned. Without root the
// test already lacks that right and fn runs here.
inline std::string RunWithoutFileRights(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = (setgid(65534) == 0 && setuid(65534) == 0) ? fn() : "setuid failed";
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return out;
}

using CaptureLogger = logging::testing::CaptureLogger;

}  // namespace vexlor::system::testing

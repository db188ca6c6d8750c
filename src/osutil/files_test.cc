/*
 * Compares the paths that a Files record gives for its root, data and common directories with
 * literal strings, row by row, using one record for all rows but the last, which needs a root
 * other than "/".
 */
#include "osutil/files.h"

#include <gtest/gtest.h>

namespace vexlor::osutil {
namespace {

TEST(FilesTest, NamedPaths) {
  // The data directory is given with a trailing slash: "/var/x/" must yield "/var/x/status" with
  // no doubled slash, while TempDataPath keeps the slash.
  Files f("/", "/var/x/", "/var/common");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {f.SocketPath(), "/var/x/vexlord.sock"},
      {f.PrivSocketPath(), "/var/x/vexlord-priv.sock"},
      {f.StatusPath(), "/var/x/status"},
      {f.ServerErrPath(), "/var/x/vexlord.err"},
      {f.PingStatePath(), "/var/x/ping-state"},
      {f.LastPatchTimestampPath(), "/var/x/last-patch-timestamp"},
      {f.PatchInsertionTimestampPath(), "/var/x/last-patch-insertion-timestamp"},
      {f.PatchApplicationTimestampPath(), "/var/x/last-patch-application-timestamp"},
      {f.TempDataPath(), "/var/x/"},
      {f.LogFilePath(), "/var/common/logs"},
      {f.LastCheckPath(), "/var/common/last-check"},
      {f.MachineTokenPath(), "/var/common/machine-token"},
      {f.ClientInfoPath(), "/var/common/client-info"},
      {f.DirectivesPath(), "/var/common/directives"},
      {f.ClientIdPath(), "/var/common/client-id"},
      {f.KernelSupportStatusPath(), "/var/common/kernel-support-status"},
      {f.KernelSruDatePath(), "/var/common/kernel-sru-date"},
      {f.BlockingOptionsPath(), "/var/common/blocking-options"},
      {f.FixedCVEsInfoPath(), "/var/common/fixed-cves"},
      {f.ExcludedCVEsByQSNPath(), "/var/common/excluded-qsns"},
      {f.LockFilePath("a"), "/var/common/locks/a"},
      {f.PayloadDirPath(), "/var/common/payload"},
      {f.RootPath("/proc/stat"), "/proc/stat"},
      {Files("/tmp/root", "/d", "/c").RootPath("/proc/stat"), "/tmp/root/proc/stat"},
  };
  // EXPECT_EQ lets the loop go on, so one wrong path does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vexlor::osutil

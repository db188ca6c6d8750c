// Files: the three base directories (root, data, common) and the name of
// every file and directory the daemon uses. All path operations are pure:
// they join texts (lexically cleaned) and touch no file. Built once before
// any task starts and never changed, so any thread may call them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexlor::osutil {

class Files {
 public:
  Files(std::string root_dir, std::string data_dir, std::string common_dir);

  const std::string& rootDir() const { return root_; }
  const std::string& dataDir() const { return data_; }
  const std::string& commonDir() const { return common_; }

  std::string dataPath(std::string_view name) const;
  std::string commonPath(std::string_view name) const;
  // Root directory joined with name: RootPath("/proc/stat") is "/proc/stat" for root "/".
  std::string RootPath(std::string_view name) const;
  // The data directory itself: downloads and memory profiles go there.
  std::string TempDataPath() const;
  // common/locks/<name>
  std::string LockFilePath(std::string_view name) const;
  std::string LockDirPath() const;
  // common/payload
  std::string PayloadDirPath() const;
  // common/payload-last-good: the payload last confirmed applied on this
  // kernel before the current one.
  std::string LastGoodPayloadDirPath() const;
  // common/config
  std::string ConfigPath() const;

  // common directory
  std::string LogFilePath() const;                // "logs"
  std::string LastCheckPath() const;              // "last-check"
  std::string MachineTokenPath() const;           // "machine-token"
  std::string ClientInfoPath() const;             // "client-info"
  std::string DirectivesPath() const;             // "directives"
  std::string ClientIdPath() const;               // "client-id"
  std::string KernelSupportStatusPath() const;    // "kernel-support-status"
  std::string KernelSruDatePath() const;          // "kernel-sru-date"
  std::string BlockingOptionsPath() const;        // "blocking-options"
  std::string FixedCVEsInfoPath() const;          // "fixed-cves"
  std::string ExcludedCVEsByQSNPath() const;      // "excluded-qsns"
  // data directory
  std::string SocketPath() const;                 // "vexlord.sock"
  std::string PrivSocketPath() const;             // "vexlord-priv.sock"
  std::string ServerErrPath() const;              // "vexlord.err"
  std::string StatusPath() const;                 // "status"
  std::string PingStatePath() const;              // "ping-state"
  std::string LastPatchTimestampPath() const;     // "last-patch-timestamp"
  std::string PatchInsertionTimestampPath() const;    // "last-patch-insertion-timestamp"
  std::string PatchApplicationTimestampPath() const;  // "last-patch-application-timestamp"

 private:
  std::string root_, data_, common_;
};

std::shared_ptr<Files> NewFiles(std::string root_dir, std::string data_dir, std::string common_dir);

}  // namespace vexlor::osutil

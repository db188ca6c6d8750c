/*
 * Turns fixed file names into full paths under one of three base directories kept as plain
 * strings. Most accessors pass a literal to commonPath or dataPath, which put the matching base in
 * front through PathJoin. Nothing is cached, so each call builds a new string that the caller
 * owns.
 */
#include "osutil/files.h"

#include "base/files.h"

namespace vexlor::osutil {

using base::PathJoin;

// The three texts are stored as given, with no check for empty or relative ones; cleaning happens
// only when a path is joined.
Files::Files(std::string root_dir, std::string data_dir, std::string common_dir)
    : root_(std::move(root_dir)), data_(std::move(data_dir)), common_(std::move(common_dir)) {}

// All three parameters are strings, so swapped arguments still compile; the order is root, data,
// common.
std::shared_ptr<Files> NewFiles(std::string root_dir, std::string data_dir,
                                std::string common_dir) {
  return std::make_shared<Files>(std::move(root_dir), std::move(data_dir), std::move(common_dir));
}

std::string Files::dataPath(std::string_view name) const { return PathJoin({data_, name}); }
std::string Files::commonPath(std::string_view name) const { return PathJoin({common_, name}); }
std::string Files::RootPath(std::string_view name) const { return PathJoin({root_, name}); }
// Skips PathJoin, so the text comes back exactly as the constructor got it, uncleaned.
std::string Files::TempDataPath() const { return data_; }
std::string Files::LockDirPath() const { return commonPath("locks"); }
// With common "/c" and name "a" this gives "/c/locks/a". The "locks" literal is repeated in
// LockDirPath; change both together, or lock files land outside the directory named there.
std::string Files::LockFilePath(std::string_view name) const {
  return PathJoin({common_, "locks", name});
}
std::string Files::PayloadDirPath() const { return commonPath("payload"); }
// A sibling of the payload directory, not a child, so replacing one tree leaves the other alone.
std::string Files::LastGoodPayloadDirPath() const { return commonPath("payload-last-good"); }
std::string Files::ConfigPath() const { return commonPath("config"); }

std::string Files::LogFilePath() const { return commonPath("logs"); }
std::string Files::LastCheckPath() const { return commonPath("last-check"); }
std::string Files::MachineTokenPath() const { return commonPath("machine-token"); }
std::string Files::ClientInfoPath() const { return commonPath("client-info"); }
std::string Files::DirectivesPath() const { return commonPath("directives"); }
std::string Files::ClientIdPath() const { return commonPath("client-id"); }
std::string Files::KernelSupportStatusPath() const { return commonPath("kernel-support-status"); }
std::string Files::KernelSruDatePath() const { return commonPath("kernel-sru-date"); }
std::string Files::BlockingOptionsPath() const { return commonPath("blocking-options"); }
std::string Files::FixedCVEsInfoPath() const { return commonPath("fixed-cves"); }
std::string Files::ExcludedCVEsByQSNPath() const { return commonPath("excluded-qsns"); }

std::string Files::SocketPath() const { return dataPath("vexlord.sock"); }
std::string Files::PrivSocketPath() const { return dataPath("vexlord-priv.sock"); }
std::string Files::ServerErrPath() const { return dataPath("vexlord.err"); }
std::string Files::StatusPath() const { return dataPath("status"); }
std::string Files::PingStatePath() const { return dataPath("ping-state"); }
std::string Files::LastPatchTimestampPath() const { return dataPath("last-patch-timestamp"); }
std::string Files::PatchInsertionTimestampPath() const {
  return dataPath("last-patch-insertion-timestamp");
}
std::string Files::PatchApplicationTimestampPath() const {
  return dataPath("last-patch-application-timestamp");
}

}  // namespace vexlor::osutil

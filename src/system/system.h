// Host facts: machine id, processor, distribution release, uptime, boot
// time, kernel build date, installed kernels, and the start-up checks
// (supported platform, plix interfaces, proxy settings of /etc/environment).
//
// Host files are read under the root directory of the Files record
// (Files::RootPath): "/etc/machine-id", "/var/lib/dbus/machine-id",
// "/proc/cpuinfo", "/etc/lsb-release", "/proc/stat", "/etc/environment",
// "/proc/modules", "/proc/sys/net/core/somaxconn". The kernel changelog path
// of KernelBuildDate is used unchanged.
//
// Threads: HostSystem keeps no mutable state; every operation may be called
// from any thread. ParseEtcEnvironment changes the process environment and
// must run before any other thread starts. ListInstalledKernels blocks the
// calling thread until dpkg-query exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "kernel/kernel.h"
#include "osutil/files.h"
#include "system/uptime.h"

namespace vexlor::system {

// The distribution release from /etc/lsb-release.
struct LSBInformation {
  std::string ID;        // "Orvalle"
  std::string Release;   // "24.04"
  std::string Codename;  // lower-case letters; may be empty
};

// The processor: the architecture word of this build ("amd64" on x86-64,
// the Debian architecture word elsewhere) and the model from /proc/cpuinfo.
struct CPU {
  std::string architecture;
  std::string model;  // "unknown" when /proc/cpuinfo has none
};

// Maps a kernel release text to the path of its package changelog.
using ChangelogPathFunc = std::function<std::string(std::string_view release)>;

// "/usr/share/doc/linux-image-<release>/changelog.Debian.gz".
std::string DebianChangelogPath(std::string_view release);

// The host facts as the daemon uses them; HostSystem implements it, tests
// fake it.
class System {
 public:
  virtual ~System() = default;

  // The btime line of /proc/stat in the local zone; the zero time when the
  // file cannot be read or has no line "btime <digits>".
  virtual base::Time BootTime() = 0;
  // Never fails (see CPU).
  virtual CPU CPUInfo() = 0;
  // A new kernel access record on the same Files.
  virtual std::shared_ptr<kernel::SystemKernel> Kernel() = 0;
  // The running kernel's build date: from the date at the end of the uname
  // version field ("#101-Orvalle SMP Tue Nov 14 13:30:08 UTC 2023"), or else
  // the modification time of the changelog file at
  // changelogPath(release). `unamecall` fills the kernel's name record; its
  // failure is returned unchanged. Changelog missing: "failed to find kernel
  // build date: %w, path: %s". Logs the changelog path at debug level.
  virtual base::Result<base::Time> KernelBuildDate(const base::Context& ctx,
                                                   const kernel::UnameFunc& unamecall,
                                                   const ChangelogPathFunc& changelogPath) = 0;
  // Reads /etc/lsb-release (a read failure is returned unchanged). ID or
  // Release missing: "cannot parse %q" with the file's path.
  virtual base::Result<::vexlor::system::LSBInformation> LSBInformation() = 0;
  // The installed kernel image packages (dpkg-query -l 'linux-image-*'),
  // in dpkg's order, without -dbgsym packages. dpkg-query finding no
  // package: an empty list. Other failures: "dpkg-query failed: %v".
  virtual base::Result<std::vector<std::string>> ListInstalledKernels() = 0;
  // /etc/machine-id trimmed; only when it does not exist,
  // /var/lib/dbus/machine-id. Other failures: "failed to read machine-id: %w".
  virtual base::Result<std::string> MachineId() = 0;
  // Seconds since boot from sysinfo(2); 0 when the call fails.
  virtual ::vexlor::system::Uptime Uptime() = 0;
};

// The real host.
class HostSystem : public System {
 public:
  // `kernel_hooks` are handed to every Kernel() record (empty: real calls).
  explicit HostSystem(std::shared_ptr<const osutil::Files> files, kernel::Hooks kernel_hooks = {});

  base::Time BootTime() override;
  CPU CPUInfo() override;
  std::shared_ptr<kernel::SystemKernel> Kernel() override;
  base::Result<base::Time> KernelBuildDate(const base::Context& ctx,
                                           const kernel::UnameFunc& unamecall,
                                           const ChangelogPathFunc& changelogPath) override;
  base::Result<::vexlor::system::LSBInformation> LSBInformation() override;
  base::Result<std::vector<std::string>> ListInstalledKernels() override;
  base::Result<std::string> MachineId() override;
  ::vexlor::system::Uptime Uptime() override;

  const osutil::Files& files() const { return *files_; }

  // Facts that stay the same while the machine is up are read once: the CPU
  // model and the kernel's version signature (once read successfully), and
  // the boot time, which is read again only when the wall clock has been set
  // since (btime moves with it). Shared by copies of the kernel record.
  struct BootFacts;

 private:
  base::Time ReadBootTime();

  std::shared_ptr<const osutil::Files> files_;
  kernel::Hooks kernel_hooks_;
  std::shared_ptr<BootFacts> facts_;
};

// The architecture word of this build ("amd64" on x86-64).
std::string_view BuildArchitecture();

// Supported releases: "Orvalle" with one of SupportedReleases(), or
// "Orvalle Core" with SupportedCoreRelease(). LSBInformation failing: false.
bool IsSupported(System& sys);
const std::vector<std::string>& SupportedReleases();  // 16.04 ... 25.10
std::string_view SupportedCoreRelease();              // "24"

// Opens /proc/modules, /proc/stat and /proc/sys/net/core/somaxconn (under
// the root) in this order; the first that cannot be opened gives "plix
// kernel-module-control interface not connected", "plix system-observe
// interface not connected" or "plix network-control interface not
// connected".
base::Error CheckPlixInterfaceConnections(const osutil::Files& files);

// Sets HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY and
// no_proxy from /etc/environment (values verbatim; a later line wins; lines
// without "=" and names starting with "#" skipped; other names ignored).
// Errors: unreadable "cannot parse etc environment: %v"; the first variable
// that cannot be set ("setenv: invalid argument" for a value holding a NUL
// byte). Not thread-safe: call before other threads start.
base::Error ParseEtcEnvironment(const HostSystem& sys);

// Parses the date form of the uname version field, "Tue Nov 14 13:30:08 UTC
// 2023": weekday, month, day (one or two digits, blank-padded), time, zone
// abbreviation, four-digit year, separated by blanks. A zone that the local
// zone knows takes its offset, UTC is UTC, any other is offset zero. The
// result carries the local zone for a known name, else offset zero. False
// when the text is not in that form.
bool ParseUnixDate(std::string_view text, base::Time* out);

}  // namespace vexlor::system

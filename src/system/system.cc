/*
 * Gathers facts about the host from files under the root of a Files record and from a few system
 * calls, and runs the start-up checks. Text files are read whole and searched with patterns whose
 * first group is the wanted value. The processor, boot time and kernel version signature are kept
 * in one BootFacts record behind a mutex; a failed read is not stored, so the next call tries
 * again. The signature gets there through a hook that the constructor installs and Kernel() hands
 * on.
 */
#include "system/system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "kernel/textutil.h"

namespace vexlor::system {

namespace {

// The compiled pattern is released from its owner and lives until the process ends, so the
// reference stays valid even while other statics are being destroyed. The patterns below work the
// same way.
const RE2& RegexModelName() {
  static const auto* re = kernel::MustCompile(R"re(model name\t*: (.*))re").release();
  return *re;
}
// The group ends at a quote or a newline, so an ID may contain blanks, and surrounding quotes are
// dropped.
const RE2& RegexDistribID() {
  static const auto* re = kernel::MustCompile(R"re(DISTRIB_ID=["]?([^"\n]+)["]?)re").release();
  return *re;
}
// Unlike the ID pattern this one keeps quotes: a release written as "24.04" in quotes comes back
// with them.
const RE2& RegexDistribRelease() {
  static const auto* re = kernel::MustCompile(R"re(DISTRIB_RELEASE=(\S+))re").release();
  return *re;
}
const RE2& RegexDistribCodename() {
  static const auto* re = kernel::MustCompile(R"re(DISTRIB_CODENAME=([a-z]+))re").release();
  return *re;
}
const RE2& RegexBtime() {
  static const auto* re = kernel::MustCompile(R"re(^btime ([0-9]+)$)re").release();
  return *re;
}

// Calls the five accessors during static initialization, so the patterns are compiled before the
// first lookup needs them.
const bool kPatternsCompiled = [] {
  RegexModelName();
  RegexDistribID();
  RegexDistribRelease();
  RegexDistribCodename();
  RegexBtime();
  return true;
}();

// The first capture group of the first match, or nullopt.
std::optional<std::string> FirstGroup(const RE2& re, std::string_view text) {
  std::vector<std::string_view> groups;
  if (!kernel::FindSubmatch(re, text, &groups)) return std::nullopt;
  // Index 0 is the whole match. The copy lets the result outlive the text.
  return std::string(groups[1]);
}

// Decimal digits as a non-negative int64; false on overflow.
bool ParseDigits(std::string_view digits, int64_t* out) {
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tested before the multiplication because signed overflow is undefined. With v =
    // 922337203685477580, a digit 7 still passes and gives the largest int64, while an 8 lowers
    // the limit to 922337203685477579 and fails.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

std::string DebianChangelogPath(std::string_view release) {
  return base::PathJoin(
      {"/usr/share/doc", "linux-image-" + std::string(release), "changelog.Debian.gz"});
}

std::string_view BuildArchitecture() {
  // The Debian architecture word, which is what the patch service expects.
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  // Must stand before the plain __arm__ branch, which would also match a hard-float build.
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64el";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64el";
#else
#error "unknown architecture: add its Debian architecture word"
#endif
}

// mu guards the other fields, and boot_clock_offset has a meaning only while boot_time is set. The
// record is held by shared_ptr because the signature hook can outlive the HostSystem that made it.
struct HostSystem::BootFacts {
  std::mutex mu;
  std::optional<CPU> cpu;
  std::optional<std::string> version_signature;
  std::optional<base::Time> boot_time;
  int64_t boot_clock_offset = 0;  // CLOCK_REALTIME - CLOCK_BOOTTIME when read, ns
};

namespace {

// Where CLOCK_BOOTTIME's zero lies on the wall clock, in nanoseconds: what
// the kernel's btime is made from. Read without a system call (vDSO).
int64_t BootClockOffset() {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // The nanosecond part may be negative and needs no borrow: 1700000100.2 s minus 100.5 s is
  // 1700000000 * 10^9 - 300000000.
  return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
         (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
}

}  // namespace

HostSystem::HostSystem(std::shared_ptr<const osutil::Files> files, kernel::Hooks kernel_hooks)
    : files_(std::move(files)),
      kernel_hooks_(std::move(kernel_hooks)),
      facts_(std::make_shared<BootFacts>()) {
  (void)kPatternsCompiled;
  if (!kernel_hooks_.read_version_signature) {
    // Captures the record and the path by value rather than this, so a kernel record may call the
    // hook after the HostSystem is gone. A hook supplied by the caller is left in place and
    // bypasses the stored signature.
    kernel_hooks_.read_version_signature = [facts = facts_,
                                            path = files_->RootPath("/proc/version_signature")]()
        -> base::Result<std::string> {
      // Held across the read, so simultaneous first callers wait for one read instead of each
      // doing their own.
      std::lock_guard<std::mutex> l(facts->mu);
      if (facts->version_signature) return *facts->version_signature;
      base::Result<std::string> content = base::ReadFile(path);
      if (content.ok()) facts->version_signature = content.value();
      return content;
    };
  }
}

base::Result<std::string> HostSystem::MachineId() {
  base::Result<std::string> id = base::ReadFile(files_->RootPath("/etc/machine-id"));
  if (id.ok()) return std::string(kernel::TrimSpace(id.value()));
  // Another failure, such as a denied permission, stops here: the file exists, and the second one
  // might hold a different id.
  if (!base::IsNotExist(id.err())) return base::Errorf("failed to read machine-id: %w", id.err());
  id = base::ReadFile(files_->RootPath("/var/lib/dbus/machine-id"));
  if (!id.ok()) return base::Errorf("failed to read machine-id: %w", id.err());
  return std::string(kernel::TrimSpace(id.value()));
}

CPU HostSystem::CPUInfo() {
  std::lock_guard<std::mutex> l(facts_->mu);
  if (facts_->cpu) return *facts_->cpu;
  CPU cpu{std::string(BuildArchitecture()), "unknown"};
  base::Result<std::string> content = base::ReadFile(files_->RootPath("/proc/cpuinfo"));
  if (!content.ok()) return cpu;
  if (std::optional<std::string> model = FirstGroup(RegexModelName(), content.value())) {
    cpu.model = *model;
  }
  // Stored even if no model line was found, so a readable file without one yields "unknown" for
  // the life of this record.
  facts_->cpu = cpu;
  return cpu;
}

// Inside the class the method's name hides the struct of the same name, hence the qualified type
// of the local variable.
base::Result<LSBInformation> HostSystem::LSBInformation() {
  const std::string path = files_->RootPath("/etc/lsb-release");
  base::Result<std::string> content = base::ReadFile(path);
  if (!content.ok()) return content.err();
  std::optional<std::string> id = FirstGroup(RegexDistribID(), content.value());
  std::optional<std::string> release = FirstGroup(RegexDistribRelease(), content.value());
  if (!id || !release) return base::Errorf("cannot parse %q", path);
  ::vexlor::system::LSBInformation info;
  info.ID = *id;
  info.Release = *release;
  info.Codename = FirstGroup(RegexDistribCodename(), content.value()).value_or("");
  return info;
}

Uptime HostSystem::Uptime() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return ::vexlor::system::Uptime(0);
  return ::vexlor::system::Uptime(static_cast<int64_t>(info.uptime));
}

base::Time HostSystem::BootTime() {
  // Sampled before /proc/stat is read. If the clock is set between the two steps, the stored
  // offset is the old one, and the next call sees the difference and reads again; sampling
  // afterwards could pair an old boot time with a new offset.
  const int64_t offset = BootClockOffset();
  {
    std::lock_guard<std::mutex> l(facts_->mu);
    // Within half a second: the clock has not been set since (btime is
    // whole seconds).
    if (facts_->boot_time && std::abs(offset - facts_->boot_clock_offset) < 500000000) {
      // The comparison is with the offset of the last stored read, so slow drift adds up: 3 ms
      // keeps the value, a total of 0.5 s forces a new read.
      return *facts_->boot_time;
    }
  }
  // Runs without the lock, so two threads may both read the file; the later one to finish
  // overwrites the record.
  base::Time t = ReadBootTime();
  if (!t.IsZero()) {
    std::lock_guard<std::mutex> l(facts_->mu);
    facts_->boot_time = t;
    facts_->boot_clock_offset = offset;
  }
  return t;
}

base::Time HostSystem::ReadBootTime() {
  base::Result<std::string> content = base::ReadFile(files_->RootPath("/proc/stat"));
  if (!content.ok()) return base::Time();
  for (std::string_view line : kernel::Split(content.value(), "\n")) {
    std::optional<std::string> digits = FirstGroup(RegexBtime(), line);
    if (!digits) continue;
    // Set only when ParseDigits succeeds; the || below keeps it from being read otherwise.
    int64_t seconds;
    // A boot time past what a time value can hold is no boot time.
    if (!ParseDigits(*digits, &seconds) ||
        seconds > std::numeric_limits<int64_t>::max() / 1000000000) {
      return base::Time();
    }
    // The first matching line decides. The largest accepted value is 9223372036, which still fits
    // an int64 once multiplied to nanoseconds.
    return base::Time::FromUnix(seconds).Local();
  }
  return base::Time();
}

std::shared_ptr<kernel::SystemKernel> HostSystem::Kernel() {
  return kernel::New(files_, kernel_hooks_);
}

// ---- Start-up checks --------------------------------------------------------

const std::vector<std::string>& SupportedReleases() {
  static const std::vector<std::string> releases = {"16.04", "18.04", "20.04", "22.04",
                                                    "24.04", "25.04", "25.10"};
  return releases;
}

std::string_view SupportedCoreRelease() { return "24"; }

bool IsSupported(System& sys) {
  base::Result<::vexlor::system::LSBInformation> info = sys.LSBInformation();
  if (!info.ok()) return false;
  if (info->ID == "Orvalle") {
    for (const std::string& r : SupportedReleases()) {
      if (info->Release == r) return true;
    }
    // Releases are compared as exact text, so "24" is no match for "24.04".
    return false;
  }
  return info->ID == "Orvalle Core" && info->Release == SupportedCoreRelease();
}

base::Error CheckPlixInterfaceConnections(const osutil::Files& files) {
  struct Probe {
    const char* path;
    const char* message;
  };
  static constexpr Probe kProbes[] = {
      {"/proc/modules", "plix kernel-module-control interface not connected"},
      {"/proc/stat", "plix system-observe interface not connected"},
      {"/proc/sys/net/core/somaxconn", "plix network-control interface not connected"},
  };
  for (const Probe& p : kProbes) {
    const std::string path = files.RootPath(p.path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The table order decides which message is reported, and the cause in errno is dropped.
    if (fd < 0) return base::Error::New(p.message);
    ::close(fd);
  }
  return {};
}

base::Error ParseEtcEnvironment(const HostSystem& sys) {
  base::Result<std::string> content = base::ReadFile(sys.files().RootPath("/etc/environment"));
  if (!content.ok()) return base::Errorf("cannot parse etc environment: %v", content.err());
  // The whole file is collected before anything is set, which is what lets a later line win.
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars;
  for (std::string_view raw : kernel::Split(content.value(), "\n")) {
    const std::string_view line = kernel::TrimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // no value: skipped silently
    // Only the line as a whole was trimmed, so a blank before "=" stays in the name and "NO_PROXY
    // = x" matches no known name.
    const std::string_view name = line.substr(0, eq);
    if (name.substr(0, 1) == "#") continue;
    vars[std::string(name)] = std::string(line.substr(eq + 1));
  }
  static constexpr const char* kProxyNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                "https_proxy", "NO_PROXY",   "no_proxy"};
  for (const char* name : kProxyNames) {
    auto it = vars.find(std::string_view(name));
    if (it == vars.end()) continue;
    // setenv would silently cut a value at a NUL byte.
    if (it->second.find('\0') != std::string::npos) return base::OsErr("setenv", "", EINVAL);
    // Replaces a value already in the environment. A failure here returns at once and leaves the
    // variables set earlier in the list as they are.
    if (::setenv(name, it->second.c_str(), 1) != 0) return base::OsErr("setenv", "", errno);
  }
  return {};
}

}  // namespace vexlor::system

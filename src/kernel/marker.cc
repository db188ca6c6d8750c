// The insertion marker: a record the daemon writes into the kernel log just
// before it loads a patch module, so that the moment of the insertion is
// known on the log's own clock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "kernel/kernel.h"
#include "kernel/textutil.h"

namespace vexlor::kernel {

namespace {

struct RecordLine {
  double seconds;  // the record's timestamp, seconds since boot
  std::string_view message;
};

bool Digits(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One line of the device's text form "<prio>,<seq>,<timestamp>,<flags>;<message>".
std::optional<RecordLine> ParseRecordLine(std::string_view line) {
  const size_t semi = line.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view prefix = line.substr(0, semi);
  uint64_t fields[3];
  for (uint64_t& f : fields) {
    const size_t comma = prefix.find(',');
    if (comma == std::string_view::npos || !Digits(prefix.substr(0, comma), &f)) {
      return std::nullopt;
    }
    prefix.remove_prefix(comma + 1);
  }
  return RecordLine{static_cast<double>(fields[2]) / 1000000, line.substr(semi + 1)};
}

}  // namespace

std::string InsertionMarker(std::string_view moduleName, const base::Time& insertion) {
  return base::Format("vexlord: inserting %s (%d)", PatchSysfsName(moduleName), insertion.Unix());
}

std::optional<double> FindMarkerRecord(std::string_view buf, std::string_view marker) {
  for (std::string_view line : Split(buf, "\n")) {
    std::optional<RecordLine> r = ParseRecordLine(line);
    if (r && r->message == marker) return r->seconds;
  }
  return std::nullopt;
}

std::optional<double> LatestRecordTime(std::string_view buf) {
  std::optional<double> latest;
  for (std::string_view line : Split(buf, "\n")) {
    std::optional<RecordLine> r = ParseRecordLine(line);
    if (r && (!latest || r->seconds > *latest)) latest = r->seconds;
  }
  return latest;
}

base::Error SystemKernel::WriteLogMarker(std::string_view) {
  return base::Error::New("this kernel log cannot be written");
}

base::Error Kernel::WriteLogMarker(std::string_view message) {
  // With printk_devkmsg "off" the kernel accepts the write and drops it.
  base::Result<std::string> mode =
      base::ReadFile(files_->RootPath("/proc/sys/kernel/printk_devkmsg"));
  if (mode.ok() && TrimSpace(mode.value()) == "off") {
    return base::Error::New("writes to /dev/kmsg are switched off (printk_devkmsg)");
  }
  const std::string path = files_->RootPath("/dev/kmsg");
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return ErrnoError("open", errno);
  // Only the kernel's device turns a write into a record with its own
  // sequence number and timestamp; anything else standing at that path (a
  // test's pipe) would only receive the bytes.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("fstat", errno);
  if (!S_ISCHR(st.st_mode)) return base::Errorf("%s is not the kernel log device", path);
  // Level notice; the kernel gives a written record the user facility.
  const std::string record = "<5>" + std::string(message) + "\n";
  ssize_t n;
  do {
    n = ::write(fd.get(), record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoError("write", errno);
  return {};
}

}  // namespace vexlor::kernel

/*
 * Plays the kernel's part in module loading: it answers insert and delete requests, logs them as
 * JSON lines and imitates the module list, the live-patch directories and the kernel log. A
 * successful insertion runs React, which changes files at once and queues later steps in timers_.
 * Those steps run only when the event loop calls RunDue, with NextTimeoutMs telling it how long it
 * may sleep. Queued steps hold a pointer to the object, so it must stay in place while they can
 * still run. patches_ holds the patches shown as enabled, and WatchEnabled keeps polling while
 * there are some.
 */
#include "sim_kernel.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim_mounts.h"

namespace simhost {
namespace {

uint64_t NowMs() {
  // The monotonic clock keeps deadlines steady when the wall clock is set. 2 s and 500000000 ns
  // give 2500.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Kernel log timestamps count microseconds since boot.
uint64_t BootUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Rewrites a file in place, so that bind mounts and open readers see it.
void Overwrite(const std::string& path, const std::string& data) {
  // Truncating keeps the inode; renaming a new file over the path would leave a bind mount showing
  // the old one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(("simhost: " + path).c_str());
    return;
  }
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(("simhost: write " + path).c_str());
  }
  ::close(fd);
}

// Removes files and empty directories alike, so it depends on the FTW_DEPTH walk below delivering
// a directory after its contents. A nonzero result ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Removes a directory tree; a missing one is fine.
void RemoveAll(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool ValidModuleName(const std::string& s) {
  if (s.empty() || s.size() > 55) return false;
  for (char c : s) {
    // The cast matters because isalnum is undefined for negative char values. Blanks are refused
    // also because lookups in the modules file take a name to end at the first blank.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string ModuleNameFromImage(const std::string& image) {
  static const std::string key = "name=";
  for (size_t pos = image.find(key); pos != std::string::npos; pos = image.find(key, pos + 1)) {
    // The key must start an entry, at the image's beginning or after a NUL. In
    // "filename=x\0name=foo\0" the hit at 4 follows an "e" and is passed over; the hit at 11
    // follows the NUL and yields "foo".
    if (pos != 0 && image[pos - 1] != '\0') continue;
    size_t end = image.find('\0', pos);
    if (end == std::string::npos) continue;
    std::string name = image.substr(pos + key.size(), end - pos - key.size());
    if (ValidModuleName(name)) return name;
  }
  return "";
}

FakeKernel::FakeKernel(std::string sim_dir, std::string modules_file, int kmsg_fd, bool livepatch,
                       InitModuleConfig config)
    : sim_dir_(std::move(sim_dir)),
      modules_file_(std::move(modules_file)),
      kmsg_fd_(kmsg_fd),
      livepatch_(livepatch),
      config_(std::move(config)) {
  // InitModule saves each image in this directory.
  MkdirAll(sim_dir_ + "/init_module", 0755);
}

long FakeKernel::WriteKmsg(const KmsgRecord& r) {
  // The number is used up even when the write fails, so a reader sees a gap in the sequence.
  uint64_t seq = next_seq_++;
  // A zero ts_us means the time of writing. Priority 6, sequence 1, time 5000000, flags "-" and
  // message "x" give "6,1,5000000,-;x".
  std::string text = std::to_string(r.prio) + "," + std::to_string(seq) + "," +
                     std::to_string(r.ts_us ? r.ts_us : BootUs()) + "," + r.flags + ";" + r.msg;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  int err = WriteRawKmsg(text);
  return err ? err : static_cast<long>(seq);
}

int FakeKernel::WriteRawKmsg(const std::string& data) {
  if (kmsg_fd_ < 0) return -ENODEV;
  // One write makes one packet in the FIFO; splitting the data would turn one record into two
  // reads.
  ssize_t n = ::write(kmsg_fd_, data.data(), data.size());
  if (n < 0) return -errno;
  return n == static_cast<ssize_t>(data.size()) ? 0 : -EIO;
}

void FakeKernel::CloseKmsg() {
  if (kmsg_fd_ >= 0) ::close(kmsg_fd_);
  // With -1 here, records still queued get -ENODEV and a second call closes nothing.
  kmsg_fd_ = -1;
}

void FakeKernel::Log(const std::string& syscall, size_t len, const std::string& params,
                     const std::string& name, int err, const std::string& image, pid_t caller) {
  nlohmann::json line = {{"n", calls_},  {"syscall", syscall}, {"len", len},     {"params", params},
                         {"name", name}, {"errno", err},       {"image", image}, {"pid", caller}};
  std::ofstream out(sim_dir_ + "/init_module.log", std::ios::app);
  // The replace handler substitutes bytes that are not UTF-8; the default one would throw on them.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

bool FakeKernel::ModuleLoaded(const std::string& name) const {
  if (modules_file_.empty()) return false;
  std::ifstream in(modules_file_);
  std::string line;
  while (std::getline(in, line)) {
    // Comparing with the blank included keeps "foo" from matching a line for "foobar".
    if (line.compare(0, name.size() + 1, name + " ") == 0) return true;
  }
  return false;
}

int FakeKernel::InitModule(const std::string& image, const std::string& params, pid_t caller) {
  // Counted first, because the number names both the saved image and the log line.
  ++calls_;
  std::string path = sim_dir_ + "/init_module/" + std::to_string(calls_) + ".ko";
  WriteWholeFile(path, image, 0644);
  std::string name = config_.module_name.empty() ? ModuleNameFromImage(image) : config_.module_name;
  // A configured error wins over the checks below, which only run while err is 0.
  int err = config_.err;
  if (err == 0 && image.empty()) err = ENOEXEC;
  if (err == 0 && name.empty()) err = ENOEXEC;
  if (err == 0 && ModuleLoaded(name)) err = EEXIST;  // as the real kernel answers
  Log("init_module", image.size(), params, name, err, path, caller);
  if (err == 0) React(name, image.size());
  return err;
}

int FakeKernel::DeleteModule(const std::string& name, unsigned int flags, pid_t caller) {
  int err = 0;
  if ((flags & O_TRUNC) != 0) {
    err = EPERM;
  } else if (!ModuleLoaded(name)) {
    // The directory stands for a patch still in use. It goes in Replaced or Unpatched, and only
    // then can the module be deleted.
    err = ENOENT;
  } else if (::access(("/sys/kernel/livepatch/" + name).c_str(), F_OK) == 0) {
    err = EAGAIN;
  } else if (!modules_file_.empty()) {
    std::ifstream in(modules_file_);
    std::string line, kept;
    while (std::getline(in, line)) {
      if (line.compare(0, name.size() + 1, name + " ") != 0) kept += line + "\n";
    }
    in.close();
    Overwrite(modules_file_, kept);
  }
  nlohmann::json entry = {{"name", name}, {"flags", flags}, {"errno", err}, {"pid", caller}};
  std::ofstream out(sim_dir_ + "/delete_module.log", std::ios::app);
  out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return err;
}

void FakeKernel::SetUseCount(const std::string& name, int count) {
  if (modules_file_.empty()) return;
  std::ifstream in(modules_file_);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) {
      // name size use-count users state address [taint]
      size_t a = line.find(' ', name.size() + 1);
      // In "foo 8192 1 - Live", a is 8 and b is 10, the blanks around the use count, so a count of
      // 0 gives "foo 8192 0 - Live". A line without both blanks is kept as it is.
      size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b != std::string::npos) line = line.substr(0, a + 1) + std::to_string(count) + line.substr(b);
    }
    out += line + "\n";
  }
  in.close();
  Overwrite(modules_file_, out);
}

// Drops every patch but `name`. The modules stay listed with use count 0, so the program can still
// delete them.
void FakeKernel::Replaced(const std::string& name) {
  if (!livepatch_) return;
  for (auto it = patches_.begin(); it != patches_.end();) {
    if (it->first == name) {
      ++it;
      continue;
    }
    RemoveAll("/sys/kernel/livepatch/" + it->first);
    SetUseCount(it->first, 0);
    WriteKmsg(KmsgRecord{6, "-", "livepatch: '" + it->first + "': replaced by '" + name + "'", 0});
    it = patches_.erase(it);
  }
}

// `name` must not refer to the map's own key, since it is read again after the erase; the timer
// passes its own copy.
void FakeKernel::Unpatched(const std::string& name) {
  RemoveAll("/sys/kernel/livepatch/" + name);
  SetUseCount(name, 0);
  patches_.erase(name);
  WriteKmsg(KmsgRecord{6, "-", "livepatch: '" + name + "': unpatching complete", 0});
}

void FakeKernel::WatchEnabled() {
  // Each pass clears the flag and sets it again only if it queues another, so at most one chain of
  // polls exists and it ends once no patch is left.
  watching_ = false;
  for (auto& [name, patch] : patches_) {
    if (patch.reversing) continue;
    std::ifstream in("/sys/kernel/livepatch/" + name + "/enabled");
    std::string text;
    std::getline(in, text);
    // A missing or empty file leaves the text empty, which counts as still enabled until a later
    // pass.
    if (text != "0") continue;
    patch.reversing = true;
    const std::string dir = "/sys/kernel/livepatch/" + name;
    Overwrite(dir + "/transition", "1\n");
    WriteKmsg(KmsgRecord{6, "-", "livepatch: '" + name + "': starting unpatching transition", 0});
    const int ms = config_.reverse_transition_ms;
    // A negative time leaves the patch reversing for good: its directory stays and deletion keeps
    // answering EAGAIN.
    if (ms >= 0) After(ms, [this, n = name] { Unpatched(n); });
  }
  if (!patches_.empty()) {
    watching_ = true;
    After(20, [this] { WatchEnabled(); });
  }
}

int FakeKernel::FinitModule(const std::string& params, pid_t caller) {
  ++calls_;
  Log("finit_module", 0, params, "", ENOSYS, "", caller);
  return ENOSYS;
}

void FakeKernel::React(const std::string& name, size_t len) {
  InitModuleConfig c = config_;
  if (c.add_to_modules && !modules_file_.empty()) {
    char line[256];
    // The size is rounded up to whole 4096-byte pages, so 5000 becomes 8192. The call number makes
    // addresses differ: call 3 gives 0xffffffffc0003000.
    std::snprintf(line, sizeof line, "%s %zu 1 - Live 0xffffffffc%07x%s%s%s\n", name.c_str(),
                  (len + 4095) / 4096 * 4096, static_cast<unsigned>(calls_) << 12,
                  c.taint.empty() ? "" : " (", c.taint.c_str(), c.taint.empty() ? "" : ")");
    int fd = ::open(modules_file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      if (::write(fd, line, std::strlen(line)) < 0) std::perror("simhost: /proc/modules");
      ::close(fd);
    }
  }
  // The live-patch core shows every enabled patch, also on kernels whose
  // interface has no transition file.
  if (livepatch_) {
    std::string dir = "/sys/kernel/livepatch/" + name;
    MkdirAll(dir, 0755);
    Overwrite(dir + "/enabled", "1\n");
    patches_[name] = Patch{};
    // A running poll chain picks up the new patch by itself; starting another would double the
    // polling.
    if (!watching_) WatchEnabled();
  }
  if (livepatch_ && c.transition) {
    std::string dir = "/sys/kernel/livepatch/" + name;
    std::string transition = dir + "/transition";
    // Zero means complete at once, a positive time completes by timer, and a negative one stays at
    // "1".
    Overwrite(transition, c.transition_ms == 0 ? "0\n" : "1\n");
    if (c.transition_ms > 0) {
      After(c.transition_ms, [this, transition, name, replace = c.replace] {
        // A patch disabled during its transition has reversed it.
        auto it = patches_.find(name);
        if (it == patches_.end() || it->second.reversing) return;
        Overwrite(transition, "0\n");
        if (replace) Replaced(name);
      });
    }
  }
  // Covers the cases where no timer will do the replacing. With a negative transition time the
  // other patches are never replaced.
  if (livepatch_ && c.replace && (!c.transition || c.transition_ms == 0)) Replaced(name);
  if (c.kmsg) {
    WriteKmsg(KmsgRecord{6, "-", "livepatch: enabling patch '" + name + "'", 0});
    WriteKmsg(KmsgRecord{6, "-", "livepatch: '" + name + "': starting patching transition", 0});
    KmsgRecord done{6, "-", "livepatch: '" + name + "': patching complete", 0};
    // The record gets its sequence number and time when the timer fires, not here, so the log
    // stays in order.
    After(c.kmsg_delay_ms, [this, done] { WriteKmsg(done); });
  }
  for (const auto& x : c.extra_kmsg) {
    KmsgRecord r = x.record;
    After(x.delay_ms, [this, r] { WriteKmsg(r); });
  }
}

void FakeKernel::After(int ms, std::function<void()> fn) {
  // A negative delay counts as 0. Actions with equal deadlines run in the order they were queued,
  // as multimap keeps equal keys in insertion order.
  timers_.emplace(NowMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms), std::move(fn));
}

int FakeKernel::NextTimeoutMs() const {
  if (timers_.empty()) return -1;
  uint64_t now = NowMs(), at = timers_.begin()->first;
  return at <= now ? 0 : static_cast<int>(at - now);
}

void FakeKernel::RunDue() {
  uint64_t now = NowMs();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // The action is taken out before it runs because it may queue new ones through After.
    // WatchEnabled's next pass lies 20 ms ahead of the time read above, so it waits for a later
    // call.
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

}  // namespace simhost

// The live patches the kernel holds and the tasks that hold a transition.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "kernel/kernel.h"
#include "kernel/textutil.h"

namespace vexlor::kernel {

namespace {

// The record getdents64 fills (struct linux_dirent64 of the kernel).
struct linux_dirent64_view {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// PF_KTHREAD of include/linux/sched.h.
constexpr unsigned long kFlagKernelThread = 0x00200000;

std::optional<int> ParseNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Reads a small file relative to `dirfd` into `buf`; the byte count, or -1
// with errno set.
ssize_t ReadAt(int dirfd, const char* name, char* buf, size_t len) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  errno = saved;
  return n;
}

// A task that went away between the directory listing and the read.
bool Exited(int err) { return err == ENOENT || err == ESRCH; }

// The numeric entries of an open directory (which it closes), in
// increasing order: /proc lists them so already, but a directory that
// stands in for it need not. Read with getdents64 straight from the
// descriptor: a DIR stream would add a dup, two fcntl and an fstat per
// directory, which on a machine of single-thread processes is as much
// again as the scan itself.
std::vector<int> Numbers(int dirfd) {
  std::vector<int> out;
  alignas(8) char buf[16384];
  for (;;) {
    const long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct linux_dirent64_view*>(buf + off);
      const char* name = buf + off + offsetof(linux_dirent64_view, d_name);
      if (name[0] >= '0' && name[0] <= '9') {
        if (std::optional<int> v = ParseNumber(name)) out.push_back(*v);
      }
      off += e->d_reclen;
    }
  }
  close(dirfd);
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

// Name and kernel-thread flag from a task's stat line: "tid (comm) state
// ppid pgrp session tty tpgid flags ...". The name may hold blanks and
// parentheses; it ends at the last ")".
void ParseStat(std::string_view stat, PendingTask& task) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  task.Comm = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name: state(1) ppid(2) pgrp(3) session(4) tty(5)
  // tpgid(6) flags(7).
  for (int field = 0; field < 7; ++field) {
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    const size_t end = rest.find(' ');
    if (field == 6) {
      unsigned long flags = 0;
      std::string_view word = rest.substr(0, end);
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), flags);
      if (ec == std::errc()) task.KernelThread = (flags & kFlagKernelThread) != 0;
      return;
    }
    if (end == std::string_view::npos) return;
    rest = rest.substr(end);
  }
}

// Fills name, flag and function of a pending task from its directory.
void Describe(int taskfd, PendingTask& task) {
  std::array<char, 1024> buf;
  ssize_t n = ReadAt(taskfd, "stat", buf.data(), buf.size());
  if (n > 0) ParseStat(std::string_view(buf.data(), static_cast<size_t>(n)), task);

  std::array<char, 4096> stack;
  n = ReadAt(taskfd, "stack", stack.data(), stack.size());
  if (n > 0) task.Function = FirstFrameOutsideScheduler(std::string_view(stack.data(), n));
  if (task.Function.empty()) {
    n = ReadAt(taskfd, "wchan", buf.data(), buf.size());
    if (n > 0) {
      std::string w(TrimSpace(std::string_view(buf.data(), static_cast<size_t>(n))));
      if (w != "0") task.Function = std::move(w);
    }
  }
}

constexpr std::string_view kSchedulerPrefixes[] = {
    "__schedule",      "schedule",          "preempt_schedule", "io_schedule",
    "__cond_resched",  "_cond_resched",     "yield",            "msleep",
    "usleep_range",    "do_nanosleep",      "wait_for_completion", "__wait_for_common",
    "do_wait_for_common", "bit_wait",       "out_of_line_wait_on_bit", "__wait_on_bit",
    "__mutex_lock",    "mutex_lock",        "rwsem_down_",      "down_read",
    "down_write",      "__down",            "down",             "rt_mutex",
    "__rt_mutex",      "wait_woken",        "__wait_rcu_gp",
};

bool InScheduler(std::string_view fn) {
  for (std::string_view p : kSchedulerPrefixes) {
    if (fn.substr(0, p.size()) == p) {
      // "down" and "yield" only as whole names or with a suffix that is no
      // word of its own ("down_interruptible", not "download_...").
      if ((p == "down" || p == "yield") && fn.size() > p.size() && fn[p.size()] != '_') continue;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FirstFrameOutsideScheduler(std::string_view stack) {
  while (!stack.empty()) {
    const size_t end = stack.find('\n');
    std::string_view line = stack.substr(0, end);
    stack = end == std::string_view::npos ? std::string_view() : stack.substr(end + 1);
    // "[<0>] name+0x1a/0x40 [module]": the frame's address part comes first.
    if (const size_t close = line.find("] "); close != std::string_view::npos) {
      line = line.substr(close + 2);
    }
    line = line.substr(0, line.find_first_of("+ \t"));
    if (line.empty() || line.substr(0, 2) == "0x" || InScheduler(line)) continue;
    return std::string(line);
  }
  return "";
}

std::string DescribePendingTasks(const PendingTasks& scan, size_t max) {
  if (scan.Tasks.empty() || max == 0) return "none visible";
  std::string out;
  size_t shown = 0;
  for (const PendingTask& t : scan.Tasks) {
    if (shown == max) break;
    if (shown++) out += ", ";
    out += std::to_string(t.Pid);
    if (t.Tid != t.Pid) out += "/" + std::to_string(t.Tid);
    out += " " + t.Comm;
    if (!t.Function.empty()) out += " in " + t.Function;
  }
  if (scan.Pending > shown) out += ", ...";
  return out;
}

base::Result<LivePatch> ReadLivePatch(std::string_view sysfsName, std::string_view livepatchDir) {
  const std::string dir = std::string(livepatchDir) + "/" + std::string(sysfsName);
  LivePatch p;
  p.Name = std::string(sysfsName);
  base::Result<std::string> enabled = base::ReadFile(dir + "/enabled");
  if (!enabled.ok()) return base::Result<LivePatch>(p, enabled.err());
  p.Enabled = TrimSpace(enabled.value()) == "1";
  base::Result<std::string> transition = base::ReadFile(dir + "/transition");
  p.Transition = transition.ok() && TrimSpace(transition.value()) == "1";
  return p;
}

base::Result<std::vector<LivePatch>> ListLivePatches(std::string_view livepatchDir) {
  std::vector<LivePatch> out;
  base::Result<std::vector<std::string>> names = base::ReadDir(std::string(livepatchDir));
  if (!names.ok()) {
    if (base::IsNotExist(names.err())) return out;
    return base::Result<std::vector<LivePatch>>(out, names.err());
  }
  for (const std::string& name : names.value()) {
    base::Result<LivePatch> p = ReadLivePatch(name, livepatchDir);
    if (p.ok()) out.push_back(std::move(p).value());
  }
  std::sort(out.begin(), out.end(),
            [](const LivePatch& a, const LivePatch& b) { return a.Name < b.Name; });
  return out;
}

PendingTasks ScanPendingTasks(int target, std::string_view procDir, size_t maxListed) {
  PendingTasks scan;
  scan.Target = target;
  const char from = target == 1 ? '0' : '1';
  int procfd = open(std::string(procDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) return scan;

  for (int pid : Numbers(dup(procfd))) {
    const std::string taskDir = std::to_string(pid) + "/task";
    int tasksfd = openat(procfd, taskDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasksfd < 0) {
      if (!Exited(errno)) ++scan.Unreadable;
      continue;
    }
    for (int tid : Numbers(dup(tasksfd))) {
      // One open, one read and one close per task; the task's directory is
      // opened only for the few that are pending.
      const std::string tidName = std::to_string(tid);
      char state[8];
      ssize_t n = ReadAt(tasksfd, (tidName + "/patch_state").c_str(), state, sizeof state);
      if (n <= 0) {
        if (n < 0 && !Exited(errno)) ++scan.Unreadable;
        continue;
      }
      ++scan.Scanned;
      // "0\n", "1\n" or "-1\n".
      if (state[0] != from || (n > 1 && state[1] != '\n')) continue;
      ++scan.Pending;
      if (scan.Tasks.size() >= maxListed) continue;
      PendingTask task;
      task.Pid = pid;
      task.Tid = tid;
      int taskfd = openat(tasksfd, tidName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (taskfd >= 0) {
        Describe(taskfd, task);
        close(taskfd);
      }
      scan.Tasks.push_back(std::move(task));
    }
    close(tasksfd);
  }
  close(procfd);
  return scan;
}

TaskScanner::TaskScanner(std::string procDir, base::Duration maxAge)
    : procDir_(std::move(procDir)), maxAge_(maxAge) {}

std::shared_ptr<const PendingTasks> TaskScanner::Scan(int target) {
  std::lock_guard l(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A scan serves for maxAge, and for ten times its own length at least:
  // however many requests come, scanning takes at most a tenth of a core.
  const auto age = std::max<std::chrono::steady_clock::duration>(maxAge_, 10 * lastTook_);
  if (last_ && last_->Target == target && now - lastAt_ < age) return last_;
  last_ = std::make_shared<const PendingTasks>(ScanPendingTasks(target, procDir_));
  lastAt_ = std::chrono::steady_clock::now();
  lastTook_ = lastAt_ - now;
  return last_;
}

}  // namespace vexlor::kernel

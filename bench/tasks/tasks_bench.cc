// Cost of the task scan that runs while a live-patch transition is pending:
// ScanPendingTasks over a process directory of many tasks, and the cached
// answer of TaskScanner.
//
//   tasks_bench fake DIR PROCS THREADS REPS PENDING...
//       Lays out PROCS processes of THREADS tasks each under DIR (a tmpfs
//       directory) the way /proc shows them: <pid>/task/<tid>/ with
//       patch_state ("1\n", switched, or "0\n" for the PENDING tasks, spread
//       evenly), stat, stack and wchan. For each PENDING count: REPS scans
//       of ScanPendingTasks(1, DIR, 100); then TaskScanner's first call and
//       its cache hit (the calls after it within its age), and the walk
//       alone.
//   tasks_bench proc PROCS THREADS REPS
//       Starts PROCS*THREADS tasks that sleep on a futex (PROCS 1: threads
//       of this process; else PROCS processes sharing this address space,
//       each of THREADS tasks), then REPS scans of ScanPendingTasks(1,
//       "/proc", 100), of the walk reading every task's stat, and of the
//       walk alone. Every other task of the machine is in the scan too.
//   tasks_bench syscall DIR
//       The machine's price of a system call, for scale: getppid, and an
//       openat of a missing name in DIR.
//
// Each figure is one "row key=value ..." line: the median of REPS timed
// scans after one untimed (first_ms: that first scan, the cold one for
// /proc, whose dentries are made on the first look-up).
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tasks_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tasks_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Stats {
  double first = 0, median = 0, min = 0, max = 0;
};

// One untimed-for-the-median first run, then `reps` timed runs.
Stats Time(int reps, const std::function<void()>& run) {
  Stats s;
  auto t0 = Clock::now();
  run();
  s.first = MsSince(t0);
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    t0 = Clock::now();
    run();
    ms.push_back(MsSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  s.median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  s.min = ms.front();
  s.max = ms.back();
  return s;
}

void Row(const std::string& layout, size_t tasks, const std::string& pending, const char* what,
         int reps, const Stats& s) {
  std::printf(
      "row layout=%s tasks=%zu pending=%s what=%s reps=%d median_ms=%.3f us_per_task=%.3f "
      "first_ms=%.3f min_ms=%.3f max_ms=%.3f\n",
      layout.c_str(), tasks, pending.c_str(), what, reps, s.median,
      tasks ? s.median * 1000.0 / static_cast<double>(tasks) : 0.0, s.first, s.min, s.max);
  std::fflush(stdout);
}

// ---- The walk without the scan: what a task costs besides patch_state ----

std::vector<int> Numbers(int dirfd) {
  std::vector<int> out;
  DIR* dir = fdopendir(dirfd);
  if (!dir) {
    close(dirfd);
    return out;
  }
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  return out;
}

// The scan's own walk (<pid>/task, then <tid> of each), reading `file` of
// every task (none when null); the tasks whose directory opened.
size_t Walk(const char* procDir, const char* file) {
  size_t tasks = 0;
  int procfd = open(procDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procfd < 0) Die(std::string("open ") + procDir);
  char buf[1024];
  for (int pid : Numbers(dup(procfd))) {
    const std::string taskDir = std::to_string(pid) + "/task";
    int tasksfd = openat(procfd, taskDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasksfd < 0) continue;
    for (int tid : Numbers(dup(tasksfd))) {
      int taskfd = openat(tasksfd, std::to_string(tid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (taskfd < 0) continue;
      ++tasks;
      if (file) {
        int fd = openat(taskfd, file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
          if (read(fd, buf, sizeof buf) < 0) {
            // A task that exits under the walk: nothing to count.
          }
          close(fd);
        }
      }
      close(taskfd);
    }
    close(tasksfd);
  }
  close(procfd);
  return tasks;
}

// ---- The fake process directory ----------------------------------------------

void WriteAt(int dirfd, const char* name, const std::string& text) {
  int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(std::string("create ") + name);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Die("write");
  close(fd);
}

// A stat line of the length and shape of a real one (52 fields).
std::string StatLine(int tid, int pid, bool kernelThread) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%d (%s) S %d %d 0 0 -1 %u 0 0 0 0 17 42 0 0 20 0 %d 0 %d 0 0 "
                "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 1 0 0 17 3 0 0 0 0 0 0 0 0 0 0 "
                "0 0 0\n",
                tid, kernelThread ? "kworker/u8:3" : "vxkt_user", kernelThread ? 2 : 1, pid,
                kernelThread ? 2129984u : 4194560u, 1, 1200 + tid % 1000);
  return line;
}

// Eight frames, the scheduler's and the sleep helpers' first, so that the
// function the scan names is the last one it parses.
constexpr char kStack[] =
    "[<0>] __schedule+0x2b0/0x8a0\n"
    "[<0>] schedule+0x5e/0xd0\n"
    "[<0>] schedule_timeout+0x98/0x160\n"
    "[<0>] msleep+0x2d/0x40\n"
    "[<0>] __wait_for_common+0x91/0x1b0\n"
    "[<0>] wait_for_completion_timeout+0x1d/0x30\n"
    "[<0>] usleep_range_state+0x59/0x90\n"
    "[<0>] vxkt_busy_wait+0x2a/0x50 [vxkt_busy]\n";

struct FakeTask {
  int pid, tid;
  std::string PatchState() const {
    return std::to_string(pid) + "/task/" + std::to_string(tid) + "/patch_state";
  }
};

std::vector<FakeTask> BuildFake(const std::string& dir, int procs, int threads) {
  std::vector<FakeTask> tasks;
  tasks.reserve(static_cast<size_t>(procs) * threads);
  int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Die("open " + dir);
  int pid = 1000;
  for (int p = 0; p < procs; ++p, pid += threads) {
    const std::string pidName = std::to_string(pid);
    if (mkdirat(root, pidName.c_str(), 0555) < 0) Die("mkdir " + pidName);
    if (mkdirat(root, (pidName + "/task").c_str(), 0555) < 0) Die("mkdir task");
    int taskDir = openat(root, (pidName + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskDir < 0) Die("open task");
    const bool kernelThread = p % 4 == 0;
    for (int t = 0; t < threads; ++t) {
      const int tid = pid + t;
      const std::string tidName = std::to_string(tid);
      if (mkdirat(taskDir, tidName.c_str(), 0555) < 0) Die("mkdir " + tidName);
      int fd = openat(taskDir, tidName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) Die("open " + tidName);
      WriteAt(fd, "patch_state", "1\n");
      WriteAt(fd, "stat", StatLine(tid, pid, kernelThread));
      WriteAt(fd, "stack", kStack);
      WriteAt(fd, "wchan", "msleep");
      close(fd);
      tasks.push_back({pid, tid});
    }
    close(taskDir);
  }
  close(root);
  return tasks;
}

void FakeMain(int argc, char** argv) {
  if (argc < 7) Fail("usage: tasks_bench fake DIR PROCS THREADS REPS PENDING...");
  const std::string dir = argv[2];
  const int procs = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  const int reps = std::atoi(argv[5]);
  const std::string layout =
      "tmpfs:" + std::to_string(procs) + "x" + std::to_string(threads);

  auto t0 = Clock::now();
  std::vector<FakeTask> tasks = BuildFake(dir, procs, threads);
  const size_t n = tasks.size();
  std::printf("info layout=%s built %zu tasks in %.0f ms under %s\n", layout.c_str(), n,
              MsSince(t0), dir.c_str());

  int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Die("open " + dir);
  std::vector<size_t> pendingNow;
  for (int a = 6; a < argc; ++a) {
    const size_t pending = std::min<size_t>(std::strtoul(argv[a], nullptr, 10), n);
    for (size_t i : pendingNow) WriteAt(root, tasks[i].PatchState().c_str(), "1\n");
    pendingNow.clear();
    // Exactly `pending` of them, evenly spread over the directory.
    for (size_t i = 0; i < n && pending; ++i) {
      if ((i * pending) / n != ((i + 1) * pending) / n) pendingNow.push_back(i);
    }
    for (size_t i : pendingNow) WriteAt(root, tasks[i].PatchState().c_str(), "0\n");

    vexlor::kernel::PendingTasks last;
    Stats s = Time(reps, [&] { last = vexlor::kernel::ScanPendingTasks(1, dir, 100); });
    const size_t listed = std::min<size_t>(pending, 100);
    if (last.Scanned != n || last.Pending != pending || last.Unreadable != 0 ||
        last.Tasks.size() != listed ||
        (listed && (last.Tasks[0].Function != "vxkt_busy_wait" || last.Tasks[0].Comm.empty()))) {
      Fail("unexpected scan of " + dir + ": scanned " + std::to_string(last.Scanned) +
           ", pending " + std::to_string(last.Pending) + ", listed " +
           std::to_string(last.Tasks.size()));
    }
    Row(layout, n, std::to_string(pending), "scan", reps, s);
  }

  // A second call within the scanner's age: the shared result.
  vexlor::kernel::TaskScanner scanner(dir, std::chrono::seconds(600));
  t0 = Clock::now();
  auto miss = scanner.Scan(1);
  const double missMs = MsSince(t0);
  constexpr int kHits = 100000;
  std::vector<double> perHit;
  for (int b = 0; b < 5; ++b) {
    t0 = Clock::now();
    for (int i = 0; i < kHits; ++i) {
      if (scanner.Scan(1) != miss) Fail("TaskScanner scanned again within its age");
    }
    perHit.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kHits);
  }
  std::sort(perHit.begin(), perHit.end());
  std::printf("cache layout=%s tasks=%zu pending=%zu miss_ms=%.3f hit_ns=%.1f batches=5x%d\n",
              layout.c_str(), n, pendingNow.size(), missMs, perHit[2], kHits);
  std::fflush(stdout);

  // The walk alone: a stat read would cost here what the patch_state read
  // costs, both being small tmpfs files.
  size_t walked = 0;
  Stats s = Time(reps, [&] { walked = Walk(dir.c_str(), nullptr); });
  if (walked != n) Fail("walk saw " + std::to_string(walked) + " tasks");
  Row(layout, n, "-", "walk", reps, s);

  close(root);
}

// ---- Real tasks ----------------------------------------------------------------

constexpr size_t kStackSize = 64 * 1024;

std::atomic<int> gate{0};     // 1: every sleeping task returns
std::atomic<int> started{0};  // tasks up and sleeping
std::atomic<int> spawnFailures{0};
std::atomic<int> leadersDone{0};

void Sleep() {
  while (gate.load() == 0) {
    syscall(SYS_futex, reinterpret_cast<int*>(&gate), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void WakeAll() {
  gate.store(1);
  syscall(SYS_futex, reinterpret_cast<int*>(&gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

void* ThreadMain(void*) {
  started.fetch_add(1);
  Sleep();
  return nullptr;
}

// Process leaders and their threads run on stacks of one mapping, in this
// address space (CLONE_VM): no copy of it per process. They touch nothing
// of the C library's thread state: atomics and raw system calls only.
char* stacks = nullptr;
int threadsPerProc = 1;

int CloneThreadMain(void*) {
  started.fetch_add(1);
  Sleep();
  return 0;
}

int LeaderMain(void* arg) {
  const long index = reinterpret_cast<long>(arg);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  started.fetch_add(1);
  for (int t = 1; t < threadsPerProc; ++t) {
    char* top = stacks + (index * threadsPerProc + t + 1) * kStackSize;
    if (clone(CloneThreadMain, top,
              CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
              nullptr) < 0) {
      spawnFailures.fetch_add(1);
    }
  }
  leadersDone.fetch_add(1);
  Sleep();
  return 0;
}

void ProcMain(int argc, char** argv) {
  if (argc != 5) Fail("usage: tasks_bench proc PROCS THREADS REPS");
  const int procs = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int reps = std::atoi(argv[4]);
  threadsPerProc = threads;
  const int want = procs * threads;
  std::string layout = "procfs:" + std::to_string(procs) + "x" + std::to_string(threads);

  auto t0 = Clock::now();
  std::vector<pthread_t> pthreads;
  std::vector<pid_t> leaders;
  int expected = 0;
  if (procs == 1) {
    // This process: its main thread and threads - 1 more.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    expected = 1;
    started.fetch_add(1);  // this thread
    for (int t = 1; t < threads; ++t) {
      pthread_t th;
      if (int err = pthread_create(&th, &attr, ThreadMain, nullptr); err != 0) {
        std::printf("info pthread_create failed after %d threads: %s\n", t, std::strerror(err));
        break;
      }
      pthreads.push_back(th);
      ++expected;
    }
    pthread_attr_destroy(&attr);
  } else {
    void* m = mmap(nullptr, static_cast<size_t>(want) * kStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) Die("mmap stacks");
    stacks = static_cast<char*>(m);
    for (long p = 0; p < procs; ++p) {
      char* top = stacks + (p * threads + 1) * kStackSize;
      pid_t pid = clone(LeaderMain, top, CLONE_VM | CLONE_FS | CLONE_FILES | SIGCHLD,
                        reinterpret_cast<void*>(p));
      if (pid < 0) {
        std::printf("info clone failed after %ld processes: %s\n", p, std::strerror(errno));
        break;
      }
      leaders.push_back(pid);
    }
    while (leadersDone.load() < static_cast<int>(leaders.size())) usleep(1000);
    expected = static_cast<int>(leaders.size()) * threads - spawnFailures.load();
    if (spawnFailures.load()) {
      std::printf("info %d of the threads of the processes could not be made\n",
                  spawnFailures.load());
    }
  }
  while (started.load() < expected) usleep(1000);
  std::printf("info layout=%s started %d of %d tasks in %.0f ms\n", layout.c_str(), expected,
              want, MsSince(t0));
  std::fflush(stdout);

  size_t tasks = 0;
  vexlor::kernel::PendingTasks last;
  Stats s = Time(reps, [&] { last = vexlor::kernel::ScanPendingTasks(1, "/proc", 100); });
  tasks = Walk("/proc", nullptr);
  // Without live-patch support no task has a patch_state: each read is an
  // openat that fails with ENOENT, taken as a task that exited.
  const bool hasPatchState = last.Scanned > 0;
  std::printf("info layout=%s patch_state=%s scanned=%zu pending=%zu unreadable=%zu\n",
              layout.c_str(), hasPatchState ? "present" : "absent", last.Scanned, last.Pending,
              last.Unreadable);
  Row(layout, tasks, hasPatchState ? std::to_string(last.Pending) : "-",
      hasPatchState ? "scan" : "scan-enoent", reps, s);
  s = Time(reps, [&] { tasks = Walk("/proc", "stat"); });
  Row(layout, tasks, "-", "stat", reps, s);
  s = Time(reps, [&] { tasks = Walk("/proc", nullptr); });
  Row(layout, tasks, "-", "walk", reps, s);

  t0 = Clock::now();
  WakeAll();
  for (pthread_t th : pthreads) pthread_join(th, nullptr);
  for (pid_t pid : leaders) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (stacks) munmap(stacks, static_cast<size_t>(want) * kStackSize);
  std::printf("info layout=%s stopped in %.0f ms\n", layout.c_str(), MsSince(t0));
}

// ---- The price of a system call here ----------------------------------------------

void SyscallMain(int argc, char** argv) {
  if (argc != 3) Fail("usage: tasks_bench syscall DIR");
  int dirfd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) Die(std::string("open ") + argv[2]);
  auto perCall = [](int n, const std::function<void()>& call) {
    std::vector<double> ns;
    for (int b = 0; b < 5; ++b) {
      auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) call();
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n);
    }
    std::sort(ns.begin(), ns.end());
    return ns[2];
  };
  const double getppidNs = perCall(100000, [] { syscall(SYS_getppid); });
  const double openatNs = perCall(20000, [&] {
    if (openat(dirfd, "no-such-task", O_RDONLY | O_CLOEXEC) >= 0) Fail("no-such-task exists");
  });
  close(dirfd);
  std::printf("syscall getppid_ns=%.0f openat_enoent_ns=%.0f\n", getppidNs, openatNs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fake") == 0) {
    FakeMain(argc, argv);
  } else if (argc >= 2 && std::strcmp(argv[1], "proc") == 0) {
    ProcMain(argc, argv);
  } else if (argc >= 2 && std::strcmp(argv[1], "syscall") == 0) {
    SyscallMain(argc, argv);
  } else {
    Fail("usage: tasks_bench fake DIR PROCS THREADS REPS PENDING... | proc PROCS THREADS REPS | "
         "syscall DIR");
  }
  return 0;
}

/*
 * Exercises the pending-task scan, its text helpers, the caching scanner and the live-patch
 * listing against directory trees the tests write themselves. A test first adds tasks or patch
 * files, then passes the tree's path where the code would otherwise be given a /proc or live-patch
 * directory, and compares counts and descriptions. The stack and description helpers need no tree
 * and get their input from memory. Each test builds its own data, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "kernel/kernel.h"

namespace vexlor::kernel {
namespace {

// A process directory laid out as /proc is: <pid>/task/<tid>/{patch_state,
// stat, stack, wchan}.
class FakeProc {
 public:
  // Tests fill this by position in braces, so reordering the fields would change what the existing
  // initialisers mean.
  struct Task {
    int pid, tid;
    std::string patchState;  // empty: no patch_state file
    std::string comm = "worker";
    // The kernel-thread bit 0x00200000 is clear in this default, so a task added without flags is
    // reported as an ordinary one.
    unsigned long flags = 0x400100;
    std::string stack;
    // Describe drops a wchan of "0", so with an empty stack as well the task ends up with no
    // function name.
    std::string wchan = "0";
  };

  // The ASSERT macros return only from this method, not from the calling test, which goes on after
  // a failed setup.
  void Add(const Task& t) {
    const std::string dir = base::PathJoin(
        {dir_.path(), std::to_string(t.pid), "task", std::to_string(t.tid)});
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    if (!t.patchState.empty()) Write(dir + "/patch_state", t.patchState + "\n");
    // After the name come S, 2, 0, 0, 0, -1 and then the flags, which makes them the seventh
    // field, the one ParseStat reads.
    Write(dir + "/stat", std::to_string(t.tid) + " (" + t.comm + ") S 2 0 0 0 -1 " +
                             std::to_string(t.flags) + " 0 0 0 0 0 0 0 0 20 0 1 0 5\n");
    // Written even when empty: a read of zero bytes leaves Function empty, and that sends Describe
    // on to wchan.
    Write(dir + "/stack", t.stack);
    Write(dir + "/wchan", t.wchan);
  }
  void Write(const std::string& path, const std::string& content) {
    ASSERT_FALSE(base::WriteFile(path, content, 0644));
  }
  std::string path() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  base::TempDir dir_;
};

// 0x00208040 contains 0x00200000, the one bit ParseStat tests; the other bits have no influence on
// the result.
constexpr unsigned long kKthread = 0x00208040;

TEST(ScanPendingTasks, CountsOnlyTasksThatHaveNotSwitched) {
  FakeProc proc;
  // Switched, not switched (a kernel thread and two threads of a process),
  // untouched by any transition.
  proc.Add({1, 1, "1", "systemd"});
  proc.Add({2, 2, "-1", "kthreadd", kKthread});
  proc.Add({41, 41, "0", "vxkt_busy", kKthread,
            "[<0>] __schedule+0x2b0/0x8a0\n[<0>] schedule+0x5e/0xd0\n"
            "[<0>] schedule_timeout+0x98/0x160\n[<0>] msleep_interruptible+0x36/0x60\n"
            "[<0>] vxkt_busy_wait+0x2a/0x50 [vxkt_busy]\n[<0>] vxkt_busy_fn+0xe/0x20 "
            "[vxkt_busy]\n[<0>] kthread+0xe6/0x110\n"});
  // The name holds a ")" of its own, so this passes only if the parser cuts at the last one;
  // cutting at the first would give "cat (x".
  proc.Add({300, 300, "0", "cat (x) y", 0x400100,
            "[<0>] __schedule+0x2b0/0x8a0\n[<0>] schedule+0x5e/0xd0\n"
            "[<0>] schedule_timeout+0x98/0x160\n[<0>] vxkt_user_wait+0x35/0x60 [vxkt_busy]\n"
            "[<0>] vxkt_busy_read+0x1c/0x40 [vxkt_busy]\n[<0>] proc_reg_read+0x56/0xa0\n"});
  proc.Add({300, 302, "0", "cat-helper", 0x400040, "", "do_epoll_wait"});
  proc.Add({300, 303, "1", "cat-done"});
  // A directory that is no process, a process without its task directory
  // (it exited between the listing and the read), a task without the file.
  ASSERT_FALSE(base::MkdirAll(proc.Join("self"), 0755));
  // Opening 500/task fails with ENOENT, which counts as an exited process and not as an unreadable
  // one.
  ASSERT_FALSE(base::MkdirAll(proc.Join("500"), 0755));
  proc.Add({600, 600, "", "old"});

  PendingTasks scan = ScanPendingTasks(1, proc.path());
  EXPECT_EQ(scan.Target, 1);
  // Tasks 1, 2, 41, 300, 302 and 303 have a patch_state; 600 has none and is left out of the
  // count.
  EXPECT_EQ(scan.Scanned, 6u);
  EXPECT_EQ(scan.Pending, 3u);
  EXPECT_EQ(scan.Unreadable, 0u);
  ASSERT_EQ(scan.Tasks.size(), 3u);
  EXPECT_EQ(scan.Tasks[0].Pid, 41);
  EXPECT_EQ(scan.Tasks[0].Comm, "vxkt_busy");
  EXPECT_TRUE(scan.Tasks[0].KernelThread);
  EXPECT_EQ(scan.Tasks[0].Function, "vxkt_busy_wait");
  EXPECT_EQ(scan.Tasks[1].Comm, "cat (x) y");
  EXPECT_FALSE(scan.Tasks[1].KernelThread);
  EXPECT_EQ(scan.Tasks[1].Function, "vxkt_user_wait");
  // No stack to read: the wchan file tells.
  EXPECT_EQ(scan.Tasks[2].Pid, 300);
  EXPECT_EQ(scan.Tasks[2].Tid, 302);
  EXPECT_EQ(scan.Tasks[2].Function, "do_epoll_wait");

  // Unpatching: the tasks still on the patched code are the pending ones.
  PendingTasks reverse = ScanPendingTasks(0, proc.path());
  // Tasks 1 and 303 hold "1". The "-1" of task 2 begins with "-", so it is pending in neither
  // direction.
  EXPECT_EQ(reverse.Pending, 2u);
  ASSERT_EQ(reverse.Tasks.size(), 2u);
  EXPECT_EQ(reverse.Tasks[0].Comm, "systemd");
  EXPECT_EQ(reverse.Tasks[1].Tid, 303);
}

TEST(ScanPendingTasks, ListsAtMostTheLimitButCountsAll) {
  FakeProc proc;
  for (int pid = 100; pid < 112; ++pid) proc.Add({pid, pid, "0"});
  PendingTasks scan = ScanPendingTasks(1, proc.path(), 5);
  EXPECT_EQ(scan.Pending, 12u);
  ASSERT_EQ(scan.Tasks.size(), 5u);
  EXPECT_EQ(scan.Tasks.front().Pid, 100);
  // Process numbers are visited in increasing order, so the five listed of 100 to 111 are 100 to
  // 104, whatever order the directory returns.
  EXPECT_EQ(scan.Tasks.back().Pid, 104);
}

TEST(ScanPendingTasks, UnreadableTasksAreCountedNotGuessed) {
  FakeProc proc;
  proc.Add({7, 7, "0"});
  // A read that fails for another reason than the task's exit.
  ASSERT_FALSE(base::MkdirAll(proc.Join("8/task/8/patch_state"), 0755));
  PendingTasks scan = ScanPendingTasks(1, proc.path());
  EXPECT_EQ(scan.Pending, 1u);
  // A directory named patch_state can be opened for reading, but read then fails with EISDIR,
  // which is not an exit error.
  EXPECT_EQ(scan.Unreadable, 1u);

  // When the top directory cannot be opened the scan returns at once with its counters at zero,
  // without reporting an error.
  PendingTasks none = ScanPendingTasks(1, proc.Join("missing"));
  EXPECT_EQ(none.Scanned, 0u);
  EXPECT_EQ(none.Pending, 0u);
}

TEST(FirstFrameOutsideScheduler, SkipsTheSchedulerAndTheSleepHelpers) {
  struct Case {
    std::string stack, want;
  };
  const std::vector<Case> cases = {
      {"[<0>] __schedule+0x1/0x2\n[<0>] schedule+0x1/0x2\n[<0>] msleep+0x1/0x2\n"
       "[<0>] vxkt_busy_wait+0x2a/0x50 [vxkt_busy]\n",
       "vxkt_busy_wait"},
      {"[<0>] __schedule+0x1/0x2\n[<0>] schedule_hrtimeout_range_clock+0x1/0x2\n"
       "[<0>] do_sys_poll+0x1/0x2\n",
       "do_sys_poll"},
      {"[<0>] wait_for_completion_killable+0x1/0x2\n[<0>] __mutex_lock.constprop.0+0x1/0x2\n"
       "[<0>] down_interruptible+0x1/0x2\n[<0>] download_firmware+0x1/0x2\n",
       "download_firmware"},
      {"[<0>] io_schedule+0x1/0x2\n[<0>] folio_wait_bit_common+0x1/0x2\n",
       "folio_wait_bit_common"},
      {"[<0>] 0xffffffffc0a01000\n[<0>] kthread+0xe6/0x110", "kthread"},
      {"[<0>] __schedule+0x1/0x2\n[<0>] schedule+0x1/0x2\n", ""},
      {"", ""},
  };
  // The stack is printed on failure because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(FirstFrameOutsideScheduler(c.stack), c.want) << c.stack;
}

TEST(DescribePendingTasks, NamesTheFirstTasks) {
  PendingTasks scan;
  scan.Pending = 3;
  scan.Tasks = {{4121, 4121, "kworker/u8:3", true, "vxkt_busy_wait"},
                {4200, 4203, "cat", false, ""},
                {4300, 4300, "sleep", false, "hrtimer_nanosleep"}};
  // The thread number appears only where it differs from the process number, as in 4200/4203, and
  // an empty function drops the "in" part.
  EXPECT_EQ(DescribePendingTasks(scan, 10),
            "4121 kworker/u8:3 in vxkt_busy_wait, 4200/4203 cat, 4300 sleep in hrtimer_nanosleep");
  EXPECT_EQ(DescribePendingTasks(scan, 1), "4121 kworker/u8:3 in vxkt_busy_wait, ...");
  scan.Pending = 40;  // more than were listed
  EXPECT_TRUE(DescribePendingTasks(scan, 10).ends_with("in hrtimer_nanosleep, ..."));
  EXPECT_EQ(DescribePendingTasks(PendingTasks{}, 10), "none visible");
}

TEST(TaskScanner, OneScanServesCallersWithinItsAge) {
  FakeProc proc;
  proc.Add({10, 10, "0"});
  // An hour keeps the first result from expiring while the test runs.
  TaskScanner scanner(proc.path(), std::chrono::hours(1));
  auto first = scanner.Scan(1);
  proc.Add({11, 11, "0"});
  // Compares the shared pointers, so equality shows that the stored scan was returned and not a
  // new one with equal contents.
  EXPECT_EQ(scanner.Scan(1), first);
  EXPECT_EQ(scanner.Scan(1)->Pending, 1u);
  // Another target is another question.
  EXPECT_EQ(scanner.Scan(0)->Pending, 0u);

  // With no earlier result to reuse, the first call scans whatever the age limit is, and so sees
  // both tasks.
  TaskScanner fresh(proc.path(), base::Duration(0));
  EXPECT_EQ(fresh.Scan(1)->Pending, 2u);
}

TEST(ListLivePatches, ReadsEveryPatchSorted) {
  base::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& content) {
    ASSERT_FALSE(base::MkdirAll(base::PathDir(dir.Join(rel)), 0755));
    ASSERT_FALSE(base::WriteFile(dir.Join(rel), content, 0644));
  };
  write("zz_other/enabled", "1\n");
  write("zz_other/transition", "0\n");
  write("qkn_a/enabled", "0\n");
  write("qkn_a/transition", "1\n");
  // Having no enabled file, this entry makes ReadLivePatch fail, and the listing skips it instead
  // of failing as a whole.
  ASSERT_FALSE(base::MkdirAll(dir.Join("not_a_patch"), 0755));

  auto list = ListLivePatches(dir.path());
  ASSERT_TRUE(list.ok()) << list.err().Message();
  ASSERT_EQ(list->size(), 2u);
  // zz_other was written first, so this order comes from sorting by name.
  EXPECT_EQ((*list)[0].Name, "qkn_a");
  EXPECT_FALSE((*list)[0].Enabled);
  EXPECT_TRUE((*list)[0].Transition);
  EXPECT_EQ((*list)[1].Name, "zz_other");
  EXPECT_TRUE((*list)[1].Enabled);
  EXPECT_FALSE((*list)[1].Transition);

  auto none = ListLivePatches(dir.Join("missing"));
  // A missing live-patch directory means no patches, whereas asking for one missing patch by name
  // is an error.
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(base::IsNotExist(ReadLivePatch("qkn_b", dir.path()).err()));
}

}  // namespace
}  // namespace vexlor::kernel

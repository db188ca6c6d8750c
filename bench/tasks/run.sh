#!/usr/bin/env bash
# The task scan of a pending live-patch transition (ScanPendingTasks) over
# TASKS tasks, and TaskScanner's cached answer.
#
#   bench/tasks/run.sh [BUILD_DIR] [TASKS] [REPS]     (default build 30000 5)
#
#  1. a fake process directory on tmpfs (TASKS_DIR, default /dev/shm), laid
#     out like /proc, as TASKS/10 processes of 10 threads and as TASKS
#     single-thread processes; every task's patch_state reads "1\n" but for
#     0, 10, 100 and 1000 of them ("0\n", pending: their stat and stack are
#     read too, for the first 100); ScanPendingTasks(1, DIR, 100), then
#     TaskScanner's calls after its first one, within its age; and the walk
#     alone (each task's directory opened, no file);
#  2. the real /proc with TASKS more tasks sleeping on a futex: threads of
#     one process, TASKS/10 processes of 10, TASKS processes of 1 (the
#     processes share the benchmark's address space, as threads do, so they
#     cost no more to make). Needs root to raise pid_max, max_map_count and
#     threads-max for them; the old values come back on exit. A kernel
#     without live-patch support has no patch_state file: every task's read
#     is then an openat failing with ENOENT, so "scan-enoent" is the walk
#     plus one failed openat per task, a lower bound of the real scan;
#     "stat" is the same walk reading every task's stat file (a loop of the
#     benchmark, not the daemon's code), a real procfs read per task, and "walk"
#     the walk alone (each task's directory opened, no file).
#
# Figures: the median of REPS timed scans after one more (first_ms: that
# first one; for /proc the cold one), in ms per scan and µs per task (the
# tasks the scan saw, the machine's own included). The machine's price of a
# system call comes first, for scale: the scan is a handful of them per
# task.
set -euo pipefail
build=${1:-build}
tasks=${2:-30000}
reps=${3:-5}
bin=$build/bench/tasks/tasks_bench
[[ -x $bin ]] || { echo "missing $bin: build the target tasks_bench" >&2; exit 1; }
(( tasks % 10 == 0 )) || { echo "TASKS must be a multiple of 10" >&2; exit 1; }
parent=${TASKS_DIR:-/dev/shm}
fstype=$(stat -f -c %T "$parent")
[[ $fstype == tmpfs ]] || echo "note: $parent is $fstype, not tmpfs" >&2

work=$(mktemp -d "$parent/vexlor-tasks.XXXXXX")
declare -A saved=()
restore() {
  for k in "${!saved[@]}"; do echo "${saved[$k]}" > "/proc/sys/$k" || true; done
  rm -rf "$work"
}
trap restore EXIT

# Room for TASKS more tasks next to the machine's own.
raise() {  # raise SYSCTL MIN VALUE: set it to VALUE when below MIN
  local k=$1 min=$2 value=$3 cur
  cur=$(cat "/proc/sys/$k")
  (( cur >= min )) && return
  if [[ $(id -u) != 0 ]]; then
    echo "note: $k is $cur, below $min, and only root can raise it" >&2
    return
  fi
  saved[$k]=$cur
  echo "$value" > "/proc/sys/$k"
  echo "raised $k from $cur to $value (restored on exit)"
}
machine=(/proc/[0-9]*/task/[0-9]*)  # a glob: tasks come and go under an ls
have=${#machine[@]}
need=$(( have + tasks + 4096 ))
raise kernel/pid_max $(( 2 * need )) $(( 4 * need > 4194304 ? 4194304 : 4 * need ))
raise kernel/threads-max $(( 2 * need )) $(( 4 * need ))
# A thread's stack and its guard page are two mappings.
raise vm/max_map_count $(( 2 * tasks + 16384 )) $(( 4 * tasks + 65536 ))
ulimit -u unlimited 2>/dev/null || ulimit -u "$(ulimit -H -u)" 2>/dev/null || true

# Before the benchmark's own tasks: making thousands of them at once lifts
# the load average for a minute.
load=$(cut -d' ' -f1-3 /proc/loadavg)
out=$work/rows
run() {  # run ARGS...: its rows to $out, its progress notes to the terminal
  "$bin" "$@" | tee -a "$out" | { grep '^info' || true; } | cut -d' ' -f2-
}
run syscall "$work"
for layout in "$(( tasks / 10 )) 10" "$tasks 1"; do
  read -r procs threads <<< "$layout"
  mkdir "$work/proc"
  run fake "$work/proc" "$procs" "$threads" "$reps" 0 10 100 1000
  rm -rf "$work/proc"
done
run proc 1 "$tasks" "$reps"
run proc "$(( tasks / 10 ))" 10 "$reps"
run proc "$tasks" 1 "$reps"

echo
echo "task scan: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'),"\
  "kernel $(uname -r), load average before $load; $fstype at $parent"
awk -v reps="$reps" '
  /^syscall/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); s[kv[1]] = kv[2] }
               printf "system call: getppid %d ns, openat of a missing name %d ns\n",
                      s["getppid_ns"], s["openat_enoent_ns"] }
  /^row/ || /^cache/ {
    delete f; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
  }
  /^row/ {
    if (!header++) {
      printf "%-15s %-11s %6s %7s %9s %8s %9s %17s\n", "layout", "what", "tasks", "pending",
             "ms/scan", "us/task", "first_ms", "min..max ms"
    }
    printf "%-15s %-11s %6d %7s %9.1f %8.2f %9.1f %17s\n", f["layout"], f["what"],
           f["tasks"], f["pending"], f["median_ms"], f["us_per_task"], f["first_ms"],
           sprintf("%.1f..%.1f", f["min_ms"], f["max_ms"])
    if (f["what"] == "scan-enoent") enoent = 1
  }
  /^cache/ { cache = cache sprintf("  %s, %s pending: first call %.1f ms, then %.0f ns a call\n",
                                   f["layout"], f["pending"], f["miss_ms"], f["hit_ns"]) }
  END {
    printf "ms/scan: median of %d scans after one more (first_ms); us/task: ms/scan per task seen\n", reps
    print "walk: each task directory opened, no file read"
    if (enoent) {
      print "scan-enoent: this kernel has no live-patch support, no patch_state file: each task"
      print "  costs the walk and a failed openat, a lower bound of the real scan"
      print "stat: the same walk, written in the benchmark, reading the procfs stat file of each"
      print "  task instead: a real procfs read per task"
    }
    printf "TaskScanner, the calls after the first within its age (median of 5 batches of 100000):\n%s",
           cache
  }' "$out"

#!/usr/bin/env bash
# The idle daemon: start-up time, memory, wake-ups and shutdown time of
# build/vexlord on the simulated host, enabled against the fake patch
# service, which offers no patch (so: enabled, no payload).
#
#   bench/idle/run.sh [BUILD_DIR] [IDLE_SECONDS]
#
# BUILD_DIR holds bench/idle/idle_probe; the daemon and the simulated host
# come from VEXLORD_BIN and VEXLORD_SIMHOST (default: build/vexlord,
# build/tests/e2e/vexlord-simhost). Default idle window: 60 s.
#
#  1. start (not yet enabled): exec of the daemon -> both sockets accept;
#  2. enable (registration and the first refresh), then 2 s to settle;
#  3. over the idle window: RSS, and voluntary/involuntary context switches
#     summed over all the daemon's threads (/proc/PID/task/*/status), per
#     thread name where any happened;
#  4. SIGTERM -> the process has ended;
#  5. the same start and SIGTERM again, now enabled (the restart of an
#     enabled machine: its first refresh runs at once);
#  6. where a start goes (when strace is installed): one more start traced
#     with strace --seccomp-bpf, stopping only at execve, umask (the first
#     call of main) and listen: exec -> main is the dynamic loader and static
#     initialisation, main -> the second listen is the daemon's own start;
#  7. without the simulated host (bench/lib/vexlord-rooted: the same daemon
#     code, its host files under a plain directory, no seccomp supervisor):
#     3 starts and SIGTERMs, enabled, and the RSS after start-up;
#  8. for scale, outside the simulated host: exec -> exit of the same binary
#     stopping at its first check (this host is no Orvalle machine), i.e.
#     the dynamic loader and static initialisation alone, and of /bin/true.
# Goals: RSS <= 8 MiB, no wake-ups beyond its timers, start <= 50 ms,
# SIGTERM exit <= 100 ms. Needs root, python3, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
idle=${2:-60}
probe=$build/bench/idle/idle_probe
rooted=$build/bench/lib/vexlord-rooted
daemon=${VEXLORD_BIN:-$repo/build/vexlord}
simhost=${VEXLORD_SIMHOST:-$repo/build/tests/e2e/vexlord-simhost}
for b in "$probe" "$rooted" "$daemon" "$simhost"; do
  [[ -x $b ]] || { echo "missing $b (build idle_probe, vexlord-rooted, vexlord, vexlord-simhost)" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "run as root: the simulated host needs mount namespaces" >&2; exit 1; }
probe=$(cd "$(dirname "$probe")" && pwd)/idle_probe

work=$(mktemp -d /tmp/vxidle.XXXXXX)
source "$repo/bench/lib/simdaemon.sh"
trap 'sim_cleanup; rm -rf "$work"' EXIT

# Not in a subshell: the launcher stays this shell's child. The socket
# probe runs before the launch, so that its own start is not measured.
start_daemon() {  # sets ms: from exec to both sockets accepting
  rm -f "$work/stamp" "$work/start.ms" "$SIM_PUB" "$SIM_PRIV"
  "$probe" wait-sockets "$work/stamp" 30 "$SIM_PUB" "$SIM_PRIV" > "$work/start.ms" &
  local waiter=$!
  if [[ ${1:-} == rooted ]]; then
    rooted_launch "$rooted" "$probe" stamp-exec "$work/stamp"
  else
    sim_launch "$simhost" "$daemon" "$probe" stamp-exec "$work/stamp"
  fi
  wait "$waiter" || sim_die "the sockets did not come up"
  ms=$(cat "$work/start.ms")
}

stop_daemon() {  # sets ms: from SIGTERM to the end of the process
  ms=$("$probe" term "$SIM_DAEMON_PID" 30)
  wait "$SIM_LAUNCHER_PID" || true
  SIM_LAUNCHER_PID=""
}

# Per thread: "tid name voluntary nonvoluntary".
switches() {
  local t
  for t in /proc/"$SIM_DAEMON_PID"/task/*; do
    awk -v tid="${t##*/}" '/^Name:/ { n = $2 } /^voluntary_ctxt_switches/ { v = $2 }
      /^nonvoluntary_ctxt_switches/ { nv = $2 } END { print tid, n, v, nv }' "$t/status" 2>/dev/null || true
  done
}

rss() {
  awk '/^(VmRSS|RssAnon|RssFile|VmHWM):/ { printf "%s %s KiB  ", $1, $2 }' "/proc/$SIM_DAEMON_PID/status"
  awk '/^(Pss|Private_Clean|Private_Dirty|Shared_Clean):/ { printf "%s %s KiB  ", $1, $2 }' "/proc/$SIM_DAEMON_PID/smaps_rollup"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SIM_DAEMON_PID/status"; }

sim_start_service "$work"
sim_prepare "$work" warning

start_daemon
start1=$ms
sim_enable
sleep 2

threads=$(ls /proc/"$SIM_DAEMON_PID"/task | wc -l)
rss0=$(rss_kib)
switches > "$work/sw0"
echo "idle for $idle s ($threads threads) ..."
sleep "$idle"
switches > "$work/sw1"
rss1=$(rss_kib)
rss_detail=$(rss)
wake=$(awk 'NR == FNR { v[$1] = $3; nv[$1] = $4; next }
  { dv = $3 - ($1 in v ? v[$1] : 0); dn = $4 - ($1 in nv ? nv[$1] : 0); tv += dv; tn += dn
    if (dv || dn) printf "    thread %s (%s): %d voluntary, %d involuntary\n", $1, $2, dv, dn }
  END { printf "total %d %d\n", tv, tn }' "$work/sw0" "$work/sw1")
stop_daemon
stop1=$ms

start_daemon
start2=$ms
sleep 1
stop_daemon
stop2=$ms

split=""
if command -v strace >/dev/null; then
  for i in 1 2 3; do
    rm -f "$SIM_PUB" "$SIM_PRIV"
    sim_launch "$simhost" "$daemon" strace -f --seccomp-bpf -e trace=execve,umask,listen -ttt -o "$work/strace$i.txt"
    sim_wait 30 "the control sockets" sim_sockets_up
    # The daemon is strace's child, not the launcher's: strace would leave
    # it running when stopped itself, so it is stopped first, by its id.
    traced=$(awk '$3 ~ /^execve\(/ { print $1; exit }' "$work/strace$i.txt")
    [[ -n $traced ]] && "$probe" term "$traced" 30 >/dev/null
    sim_stop
  done
  # Best of the three for each part.
  split=$(for i in 1 2 3; do
      awk '$3 ~ /^execve\(/ && !t0 { t0 = $2 } $3 ~ /^umask\(/ { m = $2 } $3 ~ /^listen\(/ { l = $2 }
        END { if (t0 && m && l) print (m - t0) * 1000, (l - m) * 1000 }' "$work/strace$i.txt"
    done | awk '!n++ || $1 < a { a = $1 } n == 1 || $2 < b { b = $2 }
      END { if (n) printf "exec -> main %.1f ms, main -> both sockets listening %.1f ms (best of %d)", a, b, n }')
fi

# Without the simulated host.
sim_stop
rooted_prepare "$work" warning
rooted_starts=() rooted_stops=()
for i in 1 2 3; do
  start_daemon rooted
  rooted_starts+=("$ms")
  if [[ $i == 1 ]]; then
    sim_enable
    sleep 2
    rooted_rss=$(rss)
  else
    sleep 1
  fi
  stop_daemon
  rooted_stops+=("$ms")
done

# Best of 5: the loader's share of any start.
mkdir -p "$work/native/data" "$work/native/common"
floor=0 floor_true=0
for _ in 1 2 3 4 5; do
  t=$(PLIX_DATA=$work/native/data PLIX_COMMON=$work/native/common "$probe" time-exec "$daemon")
  floor=$(awk -v a="$floor" -v b="$t" 'BEGIN { print (a == 0 || b < a) ? b : a }')
  t=$("$probe" time-exec /bin/true)
  floor_true=$(awk -v a="$floor_true" -v b="$t" 'BEGIN { print (a == 0 || b < a) ? b : a }')
done
libs=$(ldd "$daemon" | wc -l)

read -r _ vol invol <<< "$(tail -n 1 <<< "$wake")"
echo "idle daemon ($(nproc) cores), enabled, no payload:"
echo "  RSS after start-up and enable: $rss0 KiB; after $idle s idle: $rss1 KiB = $(awk -v r="$rss1" 'BEGIN { printf "%.1f", r / 1024 }') MiB (goal <= 8 MiB)"
echo "    $rss_detail"
echo "  context switches over $idle s idle, all $threads threads: $vol voluntary, $invol involuntary (goal: only its timers)"
grep -v '^total' <<< "$wake" || true
echo "  start (exec -> both sockets accept): $start1 ms not enabled, $start2 ms enabled (goal <= 50 ms)"
echo "  SIGTERM -> exit: $stop1 ms idle, $stop2 ms after an enabled start (goal <= 100 ms)"
echo "  without the simulated host (vexlord-rooted, enabled from the second start on):"
echo "    start ${rooted_starts[*]} ms; SIGTERM -> exit ${rooted_stops[*]} ms"
echo "    $rooted_rss"
[[ -n $split ]] && echo "  starts traced with strace --seccomp-bpf: $split"
echo "  for scale, on this host without the simulation (best of 5): exec -> exit at the first check $floor ms" \
  "($libs shared objects loaded), /bin/true $floor_true ms; load average $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Control API load benchmark: requests per second and p50/p99 latency of
# keep-alive clients over the daemon's public Unix socket, for GET /enable,
# GET /status?verbosity=2 and GET /metrics, and of the same generator against
# nginx serving the very same bodies as files on a Unix socket.
#
#   bench/api/run.sh [BUILD_DIR] [SECONDS] [CLIENTS...]
#
# BUILD_DIR holds bench/api/api_loadgen and bench/lib/vexlord-rooted; the
# daemon and the simulated host come from VEXLORD_BIN and VEXLORD_SIMHOST
# (default: build/vexlord, build/tests/e2e/vexlord-simhost), the rooted one
# from VEXLORD_ROOTED (default BUILD_DIR/bench/lib/vexlord-rooted). Defaults: 5 s
# per run after 1 s of warm-up; clients 1 16 32.
#
# The daemon runs twice, enabled against the fake patch service (no patch):
#  - "simhost": build/vexlord on the simulated host of tests/e2e. This host
#    has neither /proc/version_signature nor /proc/modules, so the harness
#    answers them through its seccomp supervisor, and with them every open,
#    stat and access of the daemon: each such call is a round trip through
#    one supervisor thread ("supervisor" CPU below).
#  - "rooted": the same daemon code with its host files under a directory
#    (bench/lib/rooted_main.cc), no supervisor: the daemon's own figures.
#    uname is the real host's here, so the status shows a failed check.
# Server CPU per request is the process's utime+stime over the run; the
# generator prints its own ("gen-cpu"). Closed-loop clients on the server's
# own cores measure about cores / (generator + server CPU per request), so
# the generator's cost per request is added to both servers alike: keep it
# small (api_loadgen reads once per readiness event) and read the ratio of
# server CPU per request beside the ratio of rates.
# Goals: GET /enable rps daemon/nginx >= 0.5 at 32 clients; GET
# /status?verbosity=2 rps daemon/nginx >= 0.5 at 16 clients, with p99 <= 2 ms;
# GET /metrics at least as fast as the status (rate and p99 at 16 clients
# printed beside the status's).
# Needs root (simulated host), nginx, python3, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
secs=${2:-5}
shift $(( $# >= 2 ? 2 : $# ))
clients=("$@")
(( ${#clients[@]} )) || clients=(1 16 32)
loadgen=$build/bench/api/api_loadgen
rooted=${VEXLORD_ROOTED:-$build/bench/lib/vexlord-rooted}
daemon=${VEXLORD_BIN:-$repo/build/vexlord}
simhost=${VEXLORD_SIMHOST:-$repo/build/tests/e2e/vexlord-simhost}
source "$repo/bench/lib/nginx.sh"
nginx_require "$loadgen" "$rooted" "$daemon" "$simhost"

# Short: Unix socket paths are limited to 107 bytes.
work=$(mktemp -d /tmp/vxapi.XXXXXX)
source "$repo/bench/lib/simdaemon.sh"
cleanup() {
  set +e
  nginx_quit
  sim_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
status_target="/status?verbosity=2"
targets=(/enable "$status_target" /metrics)

# --- nginx: the daemon's bodies as files, on a Unix socket of its own ------------
mkdir -p "$work/www"
nginx_write_conf "$work" "error_log $work/nginx/error.log warn;
events { worker_connections 1024; }" "  keepalive_requests 1000000;
  keepalive_timeout 60s;
  default_type text/plain;
  # Without it nginx opens, examines and closes the file for every request:
  # a handicap the daemon does not share (it would flatter the ratio).
  open_file_cache max=16 inactive=1h;
  open_file_cache_valid 1h;
  server {
    listen unix:$work/nginx/nginx.sock;
    root $work/www;
    location = /enable { }
    location = /status { }
    location = /metrics { }
  }"
nginx_sock=$work/nginx/nginx.sock
nginx_launch "$work"
echo -n x > "$work/www/enable"
sim_wait 10 "nginx" curl -sf -o /dev/null --unix-socket "$nginx_sock" http://localhost/enable

# --- runs -------------------------------------------------------------------------
declare -A rps p50 p99 cpu sup
hz=$(getconf CLK_TCK)
# CPU time (clock ticks) of processes, all threads included.
ticks() { local t=0 p; for p in "$@"; do t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat") )); done; echo "$t"; }
per_req() { awk -v d="$1" -v r="$2" -v s="$secs" -v hz="$hz" 'BEGIN { printf "%.0f", d / hz * 1e6 / (r * (s + 1)) }'; }
run() {  # run VARIANT SERVER SOCKET TARGET CLIENTS
  local key=$1,$2,$4,$5 out pids t0 s0=0 t1 s1=0 n r a b bad
  if [[ $2 == daemon ]]; then pids=$SIM_DAEMON_PID; else pids="$nginx_pid $(pgrep -P "$nginx_pid" | paste -sd' ')"; fi
  t0=$(ticks $pids)
  [[ -n $SIM_SUPERVISOR_PID ]] && s0=$(ticks "$SIM_SUPERVISOR_PID")
  out=$("$loadgen" "$3" "$4" "$5" "$secs" 1)
  t1=$(ticks $pids)
  [[ -n $SIM_SUPERVISOR_PID ]] && s1=$(ticks "$SIM_SUPERVISOR_PID")
  read -r _ _ _ n _ r _ a _ _ b _ _ bad _ <<< "$out"
  [[ $bad == 0 ]] || { echo "non-200 answers from $2: $out" >&2; exit 1; }
  # The CPU counts include the warm-up second: per request of the whole run.
  rps[$key]=$r p50[$key]=$a p99[$key]=$b cpu[$key]=$(per_req $((t1 - t0)) "$r")
  sup[$key]=$(per_req $((s1 - s0)) "$r")
  echo "  $1 $2 $4: $out  server-cpu ${cpu[$key]} us/req"
}

variant() {  # variant NAME: the daemon is running and enabled
  local target
  curl -s --unix-socket "$SIM_PUB" http://localhost/enable > "$work/www/enable"
  curl -s --unix-socket "$SIM_PUB" "http://localhost$status_target" > "$work/www/status"
  curl -s --unix-socket "$SIM_PUB" http://localhost/metrics > "$work/www/metrics"
  # New workers, new file cache: the files' new sizes.
  kill -HUP "$nginx_pid"
  sleep 1
  cmp -s "$work/www/status" <(curl -s --unix-socket "$nginx_sock" "http://localhost$status_target") ||
    { echo "nginx does not serve the status body" >&2; exit 1; }
  echo "$1: $(stat -c %s "$work/www/enable") bytes for /enable, $(stat -c %s "$work/www/status") bytes for $status_target, $(stat -c %s "$work/www/metrics") bytes for /metrics"
  for c in "${clients[@]}"; do
    for target in "${targets[@]}"; do
      run "$1" daemon "$SIM_PUB" "$target" "$c"
      run "$1" nginx "$nginx_sock" "$target" "$c"
    done
  done
}

sim_start_service "$work"

sim_prepare "$work" warning
sim_launch "$simhost" "$daemon"
sim_wait 30 "the control sockets" sim_sockets_up
sim_enable
variant simhost
sim_stop

rooted_prepare "$work" warning
rooted_launch "$rooted"
sim_wait 30 "the control sockets" sim_sockets_up
sim_enable
variant rooted
sim_stop

echo "summary ($(nproc) cores, $secs s per run, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
for v in simhost rooted; do
  for c in "${clients[@]}"; do
    for target in "${targets[@]}"; do
      k=$v,daemon,$target,$c n=$v,nginx,$target,$c
      awk -v v="$v" -v c="$c" -v t="$target" -v d="${rps[$k]}" -v d50="${p50[$k]}" -v d99="${p99[$k]}" \
          -v dc="${cpu[$k]}" -v sc="${sup[$k]}" -v n="${rps[$n]}" -v n99="${p99[$n]}" -v nc="${cpu[$n]}" 'BEGIN {
        extra = v == "simhost" ? sprintf(" + supervisor %d", sc) : ""
        printf "  %-7s %2d clients %-20s daemon %6d rps p50 %6.3f ms p99 %6.3f ms cpu %3d%s us/req | nginx %6d rps p99 %6.3f ms cpu %2d us/req | ratio %.2f\n",
          v, c, t, d, d50, d99, dc, extra, n, n99, nc, d / n
      }'
    done
  done
done
for v in simhost rooted; do
  if [[ -n ${rps[$v,daemon,/enable,32]:-} ]]; then
    awk -v v="$v" -v a="${rps[$v,daemon,/enable,32]}" -v b="${rps[$v,nginx,/enable,32]}" \
        -v s="${rps[$v,daemon,$status_target,32]}" -v t="${rps[$v,nginx,$status_target,32]}" 'BEGIN {
      printf "goal rps daemon/nginx >= 0.5 at 32 clients (%s): /enable %.2f, status %.2f\n", v, a / b, s / t }'
  fi
  if [[ -n ${p99[$v,daemon,$status_target,16]:-} ]]; then
    awk -v v="$v" -v s="${rps[$v,daemon,$status_target,16]}" -v t="${rps[$v,nginx,$status_target,16]}" 'BEGIN {
      printf "goal status rps daemon/nginx >= 0.5 at 16 clients (%s): %.2f\n", v, s / t }'
    echo "goal status p99 <= 2 ms at 16 clients ($v): ${p99[$v,daemon,$status_target,16]} ms"
  fi
  if [[ -n ${p99[$v,daemon,/metrics,16]:-} ]]; then
    awk -v v="$v" -v m="${rps[$v,daemon,/metrics,16]}" -v s="${rps[$v,daemon,$status_target,16]}" \
        -v m99="${p99[$v,daemon,/metrics,16]}" -v s99="${p99[$v,daemon,$status_target,16]}" 'BEGIN {
      printf "metrics beside status at 16 clients (%s): %d rps p99 %.3f ms / %d rps p99 %.3f ms, rps ratio %.2f\n",
        v, m, m99, s, s99, m / s }'
  fi
done

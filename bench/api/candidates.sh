#!/usr/bin/env bash
# The connection models compared for the control sockets (candidates.cc),
# against nginx in the same run: GET /enable ("true") with api_loadgen at
# 1, 16 and 32 keep-alive connections with one request in flight each, and
# the latency of a short request while LONG requests of 2 s each are in
# progress (a refresh stands for them).
#
#   bench/api/candidates.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
secs=${2:-5}
cand=$build/bench/api/api_candidates
loadgen=$build/bench/api/api_loadgen
work=$(mktemp -d /tmp/vxcand.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
source "$(dirname "$0")/../lib/nginx.sh"
hz=$(getconf CLK_TCK)
ticks() { local t=0 p; for p in "$@"; do t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat") )); done; echo "$t"; }

nginx_write_conf "$work" "error_log $work/nginx/error.log warn;
events { worker_connections 1024; }" "  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen unix:$work/nginx.sock;
    location = /enable { default_type text/plain; return 200 \"true\"; }
  }"
nginx_launch "$work"
pids+=("$nginx_pid")
for m in epoll mhd mhd-inline; do
  "$cand" "$m" "$work/$m.sock" 2000 2>/dev/null &
  pids+=($!)
  eval "pid_${m//-/_}=$!"
done
sleep 1
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $secs s per run"
for c in 1 16 32; do
  for m in nginx epoll mhd mhd-inline; do
    if [[ $m == nginx ]]; then sock=$work/nginx.sock; p="$nginx_pid $(pgrep -P "$nginx_pid" | paste -sd' ')"
    else sock=$work/$m.sock; v=pid_${m//-/_}; p=${!v}; fi
    t0=$(ticks $p)
    out=$("$loadgen" "$sock" /enable "$c" "$secs" 1)
    t1=$(ticks $p)
    n=$(awk '{print $4}' <<< "$out")
    printf "%-10s %s server-cpu %s us/req\n" "$m" "$out" \
      "$(awk -v d=$((t1 - t0)) -v n="$n" -v s="$secs" -v hz="$hz" 'BEGIN { printf "%.1f", d / hz * 1e6 / (n * (s + 1) / s) }')"
  done
done
# Short requests while 8 long ones (2 s each) keep being made.
for m in epoll mhd; do
  ( end=$((SECONDS + 6)); while (( SECONDS < end )); do
      for i in 1 2 3 4 5 6 7 8; do curl -s -o /dev/null --unix-socket "$work/$m.sock" http://l/long & done; wait
    done ) &
  longs=$!
  sleep 0.5
  printf "%-10s with 8 long requests in progress: %s\n" "$m" "$("$loadgen" "$work/$m.sock" /enable 1 3 0.5)"
  wait "$longs"
done

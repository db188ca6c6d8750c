#!/usr/bin/env bash
# Connection flood on the public control socket: one local process holds
# HOLD silent connections (4000) and opens RATE new silent ones a second
# (1000) for SECONDS (20), while a new GET /enable on the public and one on
# the private socket are timed every 100 ms, and the daemon's threads and
# RSS are sampled. Then nginx (return 200 "true" on a Unix socket, 5 s
# header and keep-alive timeouts like the daemon's) under the same flood,
# with its one socket probed.
#
#   bench/flood/run.sh [BUILD_DIR] [SECONDS] [HOLD] [RATE]
#
# BUILD_DIR holds bench/flood/flood_gen; the daemon and the simulated host
# come from VEXLORD_BIN and VEXLORD_SIMHOST (default: build/vexlord,
# build/tests/e2e/vexlord-simhost). The daemon runs on the simulated host,
# enabled against the fake patch service (no patch). Halfway through the
# flood it gets SIGHUP (a refresh): the fake service must see the refresh's
# status report before the flood ends.
# Goals: daemon threads bounded (2 sockets x (1 + kMaxWorkers) beyond the
# daemon's own); public p99 <= 100 ms, private p99 <= 50 ms, no failures.
# Needs root (simulated host), nginx, python3, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-build}
secs=${2:-20}
hold=${3:-4000}
rate=${4:-1000}
flood=$build/bench/flood/flood_gen
daemon=${VEXLORD_BIN:-$repo/build/vexlord}
simhost=${VEXLORD_SIMHOST:-$repo/build/tests/e2e/vexlord-simhost}
source "$repo/bench/lib/nginx.sh"
nginx_require "$flood" "$daemon" "$simhost"

work=$(mktemp -d /tmp/vxflood.XXXXXX)
source "$repo/bench/lib/simdaemon.sh"
cleanup() {
  set +e
  nginx_quit
  sim_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the daemon -------------------------------------------------------------------
sim_start_service "$work"
sim_prepare "$work" warning
sim_launch "$simhost" "$daemon"
sim_wait 30 "the control sockets" sim_sockets_up
sim_enable
reports() { grep -c '"path": "/v1/client/[^"]*/updates"' "$work/service/requests.jsonl" 2>/dev/null || true; }
before=$(reports)
echo "daemon: $(awk '/^Threads:/ { print $2 }' /proc/$SIM_DAEMON_PID/status) threads idle"
( sleep "$(awk -v s="$secs" 'BEGIN { print s / 2 + 1 }')"; kill -HUP "$SIM_DAEMON_PID" ) &
hup=$!
"$flood" "$SIM_PUB" "$hold" "$rate" "$secs" "$SIM_DAEMON_PID" "$SIM_PUB,$SIM_PRIV" | sed 's/^/  daemon /'
wait "$hup"
sleep 1
after=$(reports)
echo "  daemon status reports to the service during the flood (SIGHUP refresh): $((after - before))"
echo "  daemon: $(awk '/^Threads:/ { print $2 }' /proc/$SIM_DAEMON_PID/status) threads after"
sim_stop

# --- nginx ------------------------------------------------------------------------
nginx_write_conf "$work" "worker_rlimit_nofile 65536;
error_log $work/nginx/error.log crit;
events { worker_connections 32768; }" "  client_header_timeout 5s;
  keepalive_timeout 5s;
  server {
    listen unix:$work/nginx/nginx.sock backlog=4096;
    location = /enable { default_type text/plain; return 200 \"true\"; }
  }"
nginx_launch "$work"
sim_wait 10 "nginx" curl -sf -o /dev/null --unix-socket "$work/nginx/nginx.sock" http://localhost/enable
# nginx's figures are those of its master and workers together: the probe
# watches the master's threads, the workers are single-threaded.
"$flood" "$work/nginx/nginx.sock" "$hold" "$rate" "$secs" "$nginx_pid" "$work/nginx/nginx.sock" |
  sed 's/^/  nginx /'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Starting build/vexlord on the simulated host of tests/e2e, for the
# benchmark scripts (sourced, not run). Needs root, python3, curl.
#
#   source bench/lib/simdaemon.sh
#   sim_start_service "$work"           # fake patch service, offering no patch
#   sim_start_daemon "$work" [WRAPPER...]
#   sim_enable                          # PUT /enable: registers, first refresh
#   ...  $SIM_PUB $SIM_PRIV $SIM_DAEMON_PID $SIM_LAUNCHER_PID
#   sim_stop                            # also called by sim_cleanup
#
# Or, without the simulated host (the same daemon code with its host files
# under a plain directory, bench/lib/rooted_main.cc):
#   rooted_prepare "$work"; rooted_launch BUILD/bench/lib/vexlord-rooted [WRAPPER...]
# which sets the same variables (SIM_SUPERVISOR_PID stays empty).
#
# The daemon runs exactly as in the e2e tests: its own mount namespace, the
# simulated host files, a seccomp supervisor answering init_module (and, as
# this host has no /proc/version_signature or /proc/modules, the path calls:
# open, stat and access of every file go through the supervisor).

SIM_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SIM_E2E=$SIM_REPO/tests/e2e
SIM_PY=${SIM_PY:-/usr/bin/python3}
SIM_SERVICE_PID="" SIM_LAUNCHER_PID="" SIM_DAEMON_PID="" SIM_SUPERVISOR_PID=""

sim_die() { echo "$*" >&2; exit 1; }

sim_wait() {  # sim_wait SECONDS DESCRIPTION COMMAND...
  local secs=$1 what=$2
  shift 2
  for _ in $(seq $((secs * 50))); do
    "$@" >/dev/null 2>&1 && return 0
    if [[ -n $SIM_LAUNCHER_PID ]] && ! kill -0 "$SIM_LAUNCHER_PID" 2>/dev/null; then
      tail -n 20 "$SIM_HOST/daemon.log" >&2
      sim_die "the daemon exited while waiting for $what"
    fi
    sleep 0.02
  done
  sim_die "timed out waiting for $what"
}

sim_start_service() {  # sim_start_service WORKDIR
  "$SIM_PY" "$SIM_E2E/fakeservice.py" --dir "$1/service" >"$1/service.log" 2>&1 &
  SIM_SERVICE_PID=$!
  sim_wait 30 "the fake service" test -f "$1/service/service.json"
}

# Writes the scenario and the configuration; the daemon is not started.
sim_prepare() {  # sim_prepare WORKDIR [LOG_LEVEL]
  SIM_HOST=$1/host
  SIM_DATA=$SIM_HOST/data
  SIM_PUB=$SIM_DATA/vexlord.sock
  SIM_PRIV=$SIM_DATA/vexlord-priv.sock
  # node_exporter's textfile directory is there, as on a monitored machine:
  # the daemon keeps its metrics file in SIM_TEXTFILE.
  SIM_TEXTFILE=$1/node-exporter
  SIM_SCENARIO=$(cd "$SIM_E2E" && "$SIM_PY" e2ectl.py host --sim-dir "$SIM_HOST" \
    --service "$1/service/service.json" --log-level "${2:-warning}" --textfile-dir "$SIM_TEXTFILE")
}

# Starts the launcher in the background; SIM_DAEMON_PID once it is known.
sim_launch() {  # sim_launch SIMHOST DAEMON [WRAPPER...]
  local simhost=$1 daemon=$2
  shift 2
  rm -f "$SIM_HOST/simhost.json"
  "$simhost" --scenario "$SIM_SCENARIO" -- "$@" "$daemon" >"$SIM_HOST/daemon.log" 2>&1 &
  SIM_LAUNCHER_PID=$!
  SIM_SUPERVISOR_PID=$SIM_LAUNCHER_PID
  sim_wait 30 "the simulated host" test -s "$SIM_HOST/simhost.json"
  SIM_DAEMON_PID=$("$SIM_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["daemon_pid"])' \
    "$SIM_HOST/simhost.json")
}

rooted_prepare() {  # rooted_prepare WORKDIR [LOG_LEVEL]
  SIM_HOST=$1/rooted
  SIM_DATA=$SIM_HOST/data
  SIM_PUB=$SIM_DATA/vexlord.sock
  SIM_PRIV=$SIM_DATA/vexlord-priv.sock
  SIM_ROOT=$SIM_HOST/root
  mkdir -p -m 0700 "$SIM_DATA" "$SIM_HOST/common"
  "$SIM_PY" "$SIM_REPO/bench/lib/fakeroot.py" "$SIM_ROOT" "$SIM_HOST/common" \
    "$1/service/service.json" "${2:-warning}"
}

# The daemon as this shell's child, with a clean environment (no proxies).
rooted_launch() {  # rooted_launch DAEMON [WRAPPER...]
  local daemon=$1
  shift
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PLIX_DATA="$SIM_DATA" PLIX_COMMON="$SIM_HOST/common" \
    VEXLORD_BENCH_ROOT="$SIM_ROOT" "$@" "$daemon" >"$SIM_HOST/daemon.log" 2>&1 &
  SIM_LAUNCHER_PID=$!
  SIM_DAEMON_PID=$!
  SIM_SUPERVISOR_PID=""
}

sim_sockets_up() {
  curl -s -o /dev/null --unix-socket "$SIM_PUB" http://localhost/enable &&
    curl -s -o /dev/null --unix-socket "$SIM_PRIV" http://localhost/enable
}

sim_enable() {
  local out
  out=$(curl -sS --max-time 120 --unix-socket "$SIM_PRIV" -X PUT \
    "http://localhost/enable?auth-token=bench-authorization-token")
  [[ $out == "Successfully enabled device."* ]] || sim_die "enable failed: $out"
}

sim_stop() {
  if [[ -n $SIM_LAUNCHER_PID ]]; then
    if kill -0 "$SIM_LAUNCHER_PID" 2>/dev/null; then
      kill -TERM "$SIM_LAUNCHER_PID" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$SIM_LAUNCHER_PID" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$SIM_LAUNCHER_PID" 2>/dev/null || true
    fi
    wait "$SIM_LAUNCHER_PID" 2>/dev/null || true
    SIM_LAUNCHER_PID=""
  fi
}

sim_cleanup() {
  sim_stop
  if [[ -n $SIM_SERVICE_PID ]]; then
    kill -TERM "$SIM_SERVICE_PID" 2>/dev/null || true
    wait "$SIM_SERVICE_PID" 2>/dev/null || true
    SIM_SERVICE_PID=""
  fi
  return 0
}

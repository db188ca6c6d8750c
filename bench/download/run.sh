#!/usr/bin/env bash
# Payload download benchmark: a 256 MiB download over loopback HTTPS into a
# file with SHA-256, timed against `curl -s URL | sha256sum` on the same
# server, and the client's peak RSS.
#
#   bench/download/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# Goal: ratio <= 1.15, peak RSS <= 24 MiB. Needs openssl and curl.
set -euo pipefail
source "$(dirname "$0")/../lib/https.sh"
build=${1:-build}
size_mib=${2:-256}
rounds=${3:-3}
server_bin=$build/bench/lib/bench_https_server
client_bin=$build/bench/download/download_bench_client
for b in "$server_bin" "$client_bin"; do
  [[ -x $b ]] || { echo "missing $b: build the targets bench_https_server and download_bench_client" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlor-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_tls_files "$work"

size=$((size_mib * 1024 * 1024))
bench_start_server "$server_bin" "$work" --random "$size"

now() { date +%s%N; }  # nanoseconds
best_curl=0
for _ in $(seq "$rounds"); do
  t0=$(now)
  curl_sum=$(curl -s --cacert "$work/ca.pem" "$url" | sha256sum | cut -d' ' -f1)
  t=$(( $(now) - t0 ))
  (( best_curl == 0 || t < best_curl )) && best_curl=$t
done

best_client=0
rss_max=0
for _ in $(seq "$rounds"); do
  t0=$(now)
  out=$("$client_bin" "$work/ca.pem" "$url" "$work/payload")
  t=$(( $(now) - t0 ))
  client_sum=${out%% *}
  rss=$(echo "$out" | awk '{print $(NF-1)}')
  (( rss > rss_max )) && rss_max=$rss
  (( best_client == 0 || t < best_client )) && best_client=$t
  rm -f "$work/payload"
done

if [[ $client_sum != "$curl_sum" ]]; then
  echo "hash mismatch: client $client_sum, curl $curl_sum" >&2
  exit 1
fi
awk -v c="$best_client" -v k="$best_curl" -v m="$size_mib" -v r="$rss_max" 'BEGIN {
  printf "download %d MiB: client %.3f s, curl|sha256sum %.3f s, ratio %.3f (goal <= 1.15)\n", m, c / 1e9, k / 1e9, c / k
  printf "client peak RSS: %d KiB = %.1f MiB (goal <= 24 MiB)\n", r, r / 1024
}'

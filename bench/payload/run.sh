#!/usr/bin/env bash
# Patch archive benchmark: download, SHA-256 check and unpacking of a large
# patch archive (bzip2 tar: meta, cvelist.yaml, a signed module of
# incompressible data) served over loopback HTTPS, done with the daemon's own
# DownloadAndVerifyPayload and ExtractPayload, timed against
#   curl -s URL -o f && sha256sum f && tar -xjf f
# on the same server and archive; and the client's peak RSS.
#
#   bench/payload/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# PAYLOAD_ARCHIVE=path reuses (or, when missing, keeps) the generated
# archive: writing 256 MiB through bzip2 takes about a minute.
# Goal: ratio <= 1.15, peak RSS bounded (independent of the archive's size).
# Needs openssl, curl, bzip2, python3.
set -euo pipefail
source "$(dirname "$0")/../lib/https.sh"
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
size_mib=${2:-256}
rounds=${3:-3}
server_bin=$build/bench/lib/bench_https_server
client_bin=$build/bench/payload/payload_bench_client
for b in "$server_bin" "$client_bin"; do
  [[ -x $b ]] || { echo "missing $b: build the targets bench_https_server and payload_bench_client" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlor-bench.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bench_tls_files "$work"

archive=${PAYLOAD_ARCHIVE:-$work/patch.tar.bz2}
if [[ ! -s $archive ]]; then
  echo "writing a $size_mib MiB patch archive to $archive ..."
  python3 "$here/makearchive.py" "$archive" "$size_mib" >/dev/null
fi
hash=$(sha256sum "$archive" | cut -d' ' -f1)
archive_bytes=$(stat -c %s "$archive")

bench_start_server "$server_bin" "$work" --file "$archive"

now() { date +%s%N; }  # nanoseconds
best() { (( $1 == 0 || $2 < $1 )) && echo "$2" || echo "$1"; }

# The file cache holds the archive for the server in both cases.
cat "$archive" > /dev/null

# Rounds alternate between the two, so that a change in the machine's load
# touches both alike; the best round of each counts.
best_curl=0 best_c1=0 best_c2=0 best_c3=0
best_client=0 best_dl=0 best_ex=0 rss_max=0 rss_dl_max=0
for _ in $(seq "$rounds"); do
  rm -rf "$work/curl" && mkdir "$work/curl"
  t0=$(now)
  (
    cd "$work/curl"
    curl -s --cacert "$work/ca.pem" "$url" -o f && t1=$(now) &&
    got=$(sha256sum f | cut -d' ' -f1) && t2=$(now) &&
    tar -xjf f && t3=$(now) && echo "$t1 $t2 $t3 $got" > ../curl.times
  )
  t=$(( $(now) - t0 ))
  read -r t1 t2 t3 got < "$work/curl.times"
  [[ $got == "$hash" ]] || { echo "curl: hash mismatch" >&2; exit 1; }
  best_curl=$(best "$best_curl" "$t")
  best_c1=$(best "$best_c1" $((t1 - t0)))
  best_c2=$(best "$best_c2" $((t2 - t1)))
  best_c3=$(best "$best_c3" $((t3 - t2)))
  rm -f "$work/curl/f"

  rm -rf "$work/client" && mkdir "$work/client"
  t0=$(now)
  out=$("$client_bin" "$work/ca.pem" "$url" "$hash" "$work/client")
  t=$(( $(now) - t0 ))
  read -r _ dl _ _ ex _ _ _ _ _ rss_dl _ _ rss _ <<< "$out"
  best_client=$(best "$best_client" "$t")
  best_dl=$(awk -v a="$best_dl" -v b="$dl" 'BEGIN { print (a == 0 || b < a) ? b : a }')
  best_ex=$(awk -v a="$best_ex" -v b="$ex" 'BEGIN { print (a == 0 || b < a) ? b : a }')
  (( rss > rss_max )) && rss_max=$rss
  (( rss_dl > rss_dl_max )) && rss_dl_max=$rss_dl
done

# Both unpacked the same files.
if ! diff -r "$work/client/payload" "$work/curl" >/dev/null; then
  echo "the client's payload directory differs from tar's output" >&2
  exit 1
fi
[[ -z $(ls "$work/client" | grep -v '^payload$') ]] || { echo "archive file left behind" >&2; exit 1; }

awk -v c="$best_client" -v k="$best_curl" -v m="$archive_bytes" -v r="$rss_max" -v rd="$rss_dl_max" \
    -v c1="$best_c1" -v c2="$best_c2" -v c3="$best_c3" -v dl="$best_dl" -v ex="$best_ex" -v n="$rounds" \
    -v la="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "payload %.1f MiB archive, best of %d: client %.3f s (download+sha256 %.3f s, extract %.3f s)\n", m / 1048576, n, c / 1e9, dl, ex
  printf "  curl -o f && sha256sum f && tar -xjf f: %.3f s (curl %.3f s, sha256sum %.3f s, tar -xjf %.3f s)\n", k / 1e9, c1 / 1e9, c2 / 1e9, c3 / 1e9
  printf "  ratio %.3f (goal <= 1.15); load average %s\n", c / k, la
  printf "  client peak RSS: %d KiB = %.1f MiB (after the download: %d KiB)\n", r, r / 1024, rd
}'

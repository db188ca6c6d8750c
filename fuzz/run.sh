#!/bin/sh
# Builds every libFuzzer target (fuzz/build.sh) and runs each for a short,
# bounded time: FUZZ_SECONDS each (default 10), starting from the kept seed
# corpus fuzz/corpus/<target>/ (read only; new inputs go to the build
# directory) with the target's dictionary. Fails when a target finds a
# crash, a leak or undefined behaviour. scripts/fuzz runs the long campaign.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${FUZZ_OUT:-$ROOT/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-10}
. "$ROOT/fuzz/targets.sh"
"$ROOT/fuzz/build.sh" "$OUT"
mkdir -p "$OUT/corpus"
for f in "$ROOT"/fuzz/*_fuzz.cc; do
  name=$(basename "$f" .cc)
  [ -x "$OUT/$name" ] || continue
  mkdir -p "$OUT/corpus/$name" "$ROOT/fuzz/corpus/$name"
  echo "fuzzing $name for ${SECONDS_EACH}s"
  # shellcheck disable=SC2046
  "$OUT/$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=0 \
    $(fuzz_dict_flag "$name" "$ROOT") -artifact_prefix="$OUT/$name-" \
    "$OUT/corpus/$name" "$ROOT/fuzz/corpus/$name" >"$OUT/$name.log" 2>&1 || {
    tail -40 "$OUT/$name.log"
    echo "fuzz target $name failed" >&2
    exit 1
  }
done

#!/usr/bin/env bash
# Peak RSS of reading a patch module and checking its signature, the way the
# apply step does before init_module, for modules of the given sizes.
#
#   bench/sigmem/run.sh [BUILD_DIR] [SIZE_MIB...]     (default 16 256)
#
# Prints one line per size: the module size, the peak RSS over the
# process's baseline, and that peak per module size.
# Goal: peak_over_base_mib <= module_mib + 4 (one copy of the module, the one init_module
# is given; the check adds nothing that grows with the module).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(16 256)
bin=$build/bench/sigmem/sigmem_bench
[[ -x $bin ]] || { echo "missing $bin: build the target sigmem_bench" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vexlor-sigmem.XXXXXX")
trap 'rm -rf "$work"' EXIT
for s in "${sizes[@]}"; do
  "$bin" --make "$work/m$s.ko" "$s" "$root/testdata/signing/qn_signing_2025.key" \
    "$root/testdata/signing/qn_signing_2025.pem"
  "$bin" "$work/m$s.ko" | grep "^module_mib="
  rm -f "$work/m$s.ko"
done

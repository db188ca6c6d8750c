#!/usr/bin/env bash
# Copies kernel modules with everything they depend on into an initramfs
# tree, in load order, for busybox insmod (compressed modules are unpacked):
#   ROOT/lib/modules/<name>.ko and ROOT/lib/modules/load-order
# Built-in modules are skipped.
# Usage: tests/kernel/initramfs-modules.sh ROOT KVER MODULE...
set -euo pipefail
root=$1 KVER=$2
shift 2
dep=/lib/modules/$KVER/modules.dep
order=()
add() {
  local path
  path=$(awk -v m="/$1.ko" -F: 'index($1, m) && substr($1, length($1) - length(m) + 1) == m {print $1}' "$dep" | head -1)
  [ -n "$path" ] || path=$(awk -v m="/$1.ko." -F: 'index($1, m) {print $1}' "$dep" | head -1)
  [ -n "$path" ] || { grep -qw "$1" "/lib/modules/$KVER/modules.builtin" && return 0; echo "module $1 not found" >&2; exit 1; }
  local deps
  deps=$(awk -v p="$path" -F': *' '$1 == p {print $2}' "$dep")
  for d in $deps; do local n; n=$(basename "$d"); add "${n%%.ko*}"; done
  for o in "${order[@]}"; do [ "$o" = "$path" ] && return 0; done
  order+=("$path")
}
for m in "$@"; do add "$m"; done
mkdir -p "$root/lib/modules"
: > "$root/lib/modules/load-order"
for p in "${order[@]}"; do
  n=$(basename "$p")
  case "$n" in
    *.ko) cp "/lib/modules/$KVER/$p" "$root/lib/modules/$n" ;;
    *.ko.xz) xz -dc "/lib/modules/$KVER/$p" > "$root/lib/modules/${n%.xz}"; n=${n%.xz} ;;
    *.ko.zst) zstd -qdc "/lib/modules/$KVER/$p" > "$root/lib/modules/${n%.zst}"; n=${n%.zst} ;;
  esac
  echo "$n" >> "$root/lib/modules/load-order"
done

#!/usr/bin/env bash
# Builds a guest's initramfs: busybox, INIT as its /init, and kernel modules
# with everything they depend on, in load order, for busybox insmod
# (compressed modules are unpacked; built-in ones are skipped):
#   <dir of OUT>/initramfs-root/   the tree, with lib/modules/load-order
#   OUT                            the tree as a gzip-compressed newc cpio
# Usage: tests/kernel/initramfs.sh OUT INIT KVER MODULE...
set -euo pipefail
out=$1 init=$2 KVER=$3
shift 3
root=$(dirname "$out")/initramfs-root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,host,rw,newroot,lib/modules}
cp /bin/busybox "$root/bin/busybox"
cp "$init" "$root/init"
chmod 0755 "$root/init"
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
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out"

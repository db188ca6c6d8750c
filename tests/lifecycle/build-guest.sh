#!/usr/bin/env bash
# Builds what the life-cycle test boots, into OUT (default build/tests/lifecycle):
#   OUT/kernel/           tests/kernel/build-guest.sh's output: guest.env (the
#                         kernel release and the daemon's version text for it)
#                         and the busy helper vxkt_busy.ko
#   OUT/modules/*.ko      the life-cycle patches (cumulative: .replace = true),
#                         named as the daemon names a patch for this kernel:
#                           base     revision N, replaces cmdline_proc_show()
#                           upgrade  revision N+1, the same, replacing N
#                           hold     revision N+2, also patches the busy
#                                    helper's function, so its transition
#                                    stays open while the helper sleeps in it
#                           crash    revision N+3, panics in its init
#                           good     revision N+3 again, a sound build of it
#                           final    revision N+4, unpacked just before a
#                                    power cut
#                           last     revision N+5, inserted just before a
#                                    power cut
#                         and vxkt_version_signature.ko (/proc/version_signature)
#   OUT/rootfs/           units, masks and overrides laid into the guest's
#                         root at every boot (the checkout's path filled in)
#   OUT/initramfs.cpio.gz busybox PID 1 (guest/init): this machine's root over
#                         9p under an overlay whose upper layer is the
#                         persistent virtio disk, then systemd
#   OUT/guest.env         the kernel's facts and the module names
# Usage: tests/lifecycle/build-guest.sh [OUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${1:-$repo/build/tests/lifecycle}
out=$(mkdir -p "$out" && cd "$out" && pwd)

"$repo/tests/kernel/build-guest.sh" "$out/kernel" >/dev/null
. "$out/kernel/guest.env"
KDIR=/lib/modules/$KVER/build
base=$(echo "$KERNEL_VERSION" | tr '.-' '__')
kname() { echo "qkn_Orvalle_${base}_$1"; }
declare -A REV=([BASE]=11 [UPGRADE]=12 [HOLD]=13 [CRASH]=14 [GOOD]=14 [FINAL]=15 [LAST]=16)

mod=$out/modules
rm -rf "$mod"
mkdir -p "$mod"
# One Kbuild directory per module name: the crash and the good build share one.
build_dir() {  # DIR KBUILD-LINES...
  local d=$mod/src/$1; shift
  mkdir -p "$d"
  cp "$repo/tests/kernel/modules/vxkt_patch.c" "$here/modules/vxkt_panic.c" \
    "$here/modules/vxkt_version_signature.c" "$d/"
  printf '%s\n' "$@" > "$d/Kbuild"
  make -s -C "$KDIR" M="$d" modules >"$d/build.log" 2>&1 || { cat "$d/build.log" >&2; exit 1; }
}
build_dir main "obj-m += vxkt_version_signature.o"
for c in BASE UPGRADE HOLD GOOD FINAL LAST; do
  case $c in HOLD) src=HOLD ;; *) src=APPLIED ;; esac
  n=$(kname "${REV[$c]}")
  build_dir "$(echo $c | tr A-Z a-z)" "obj-m += $n.o" "$n-y := vxkt_patch.o" \
    "CFLAGS_vxkt_patch.o := -DVXKT_CASE_$src -DVXKT_REPLACE"
done
n=$(kname "${REV[CRASH]}")
build_dir crash "obj-m += $n.o" "$n-y := vxkt_panic.o"
strip --strip-debug -o "$mod/vxkt_version_signature.ko" "$mod/src/main/vxkt_version_signature.ko"
for c in BASE UPGRADE HOLD CRASH GOOD FINAL LAST; do
  d=$(echo $c | tr A-Z a-z)
  strip --strip-debug -o "$mod/$d.ko" "$mod/src/$d/$(kname "${REV[$c]}").ko"
done
cp "$out/kernel/modules/vxkt_busy.ko" "$mod/vxkt_busy.ko"

{
  cat "$out/kernel/guest.env"
  for c in BASE UPGRADE HOLD CRASH GOOD FINAL LAST; do
    echo "REVISION_$c=${REV[$c]}"
    echo "MODULE_$c=$(kname "${REV[$c]}")"
  done
} > "$out/guest.env"

# ---- the guest's own files ----------------------------------------------------
rootfs=$out/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"
cp -a "$here/guest/rootfs/." "$rootfs/"
# A persistent journal: a later boot reads what the daemon logged in the last one.
mkdir -p "$rootfs/var/log/journal"
find "$rootfs" -type f -exec sed -i -e "s|@REPO@|$repo|g" -e "s|@OUT@|$out|g" {} +

# ---- initramfs -------------------------------------------------------------------
# Virtio PCI, 9p and overlayfs as in the kernel test, and the disk: virtio
# block and ext4 (whose metadata checksums need crc32c).
"$repo/tests/kernel/initramfs.sh" "$out/initramfs.cpio.gz" "$here/guest/init" "$KVER" \
  virtio_pci 9pnet_virtio 9p overlay virtio_blk crc32c_generic ext4
echo "build-guest: kernel $KVER ($KERNEL_VERSION), patches $(kname N) for N in ${REV[BASE]}..${REV[LAST]}"

#!/usr/bin/env bash
# Builds what the real-kernel test boots, into OUT (default build/tests/kernel):
#   OUT/modules/*.ko      the test's live patches (unsigned; the test signs
#                         them as the patch service would) and the busy helper,
#                         built against linux-headers-amd64 for KVER
#   OUT/initramfs.cpio.gz busybox PID 1 that mounts this machine's root read
#                         only over 9p (with a tmpfs over it) and starts
#                         tests/kernel/guest/stage2.sh from it
#   OUT/guest.env         the kernel release, the version text the daemon
#                         derives for it, and the module names
# Usage: tests/kernel/build-guest.sh [OUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${1:-$repo/build/tests/kernel}
out=$(mkdir -p "$out" && cd "$out" && pwd)

KVER=${KVER:-$(cd /lib/modules && ls -d *-amd64 | sort -V | tail -1)}
KDIR=/lib/modules/$KVER/build
[ -d "$KDIR" ] || { echo "no headers for $KVER in $KDIR" >&2; exit 1; }

# The daemon reads the kernel version from /proc/version_signature, which
# Debian's kernel does not have; the guest gets one in the form
# "Orvalle <abi>.<upload>-<flavour> <upstream>", from the package's version
# (6.1.194-1 for 6.1.0-58-amd64 gives "Orvalle 6.1.0-58.1-amd64 6.1.194").
pkgver=$(dpkg-query -W -f='${Version}' "linux-image-$KVER")
upstream=${pkgver%%-*}
upload=${pkgver##*-}
upload=${upload%%[!0-9.]*}
abi=${KVER%-*}
flavour=${KVER##*-}
version="$abi.$upload-$flavour"
# Module names as the daemon derives them: vexlor_Orvalle_<version>_<revision>
# for the file, qkn_Orvalle_<...> as the kernel lists it.
base=$(echo "$version" | tr '.-' '__')
kname() { echo "qkn_Orvalle_${base}_$1"; }

declare -A CASES=([APPLIED]=1 [WARN]=2 [NOFUNC]=3 [EARLYWARN]=5 [NEXT]=6 [HOLD]=7 [REPA]=10 [REPB]=11 [REPC]=12)
# What each case's source is built with: its own case, or APPLIED made
# cumulative for the three revisions that replace each other.
cflags() {
  case $1 in REP?) echo "-DVXKT_CASE_APPLIED -DVXKT_REPLACE" ;; *) echo "-DVXKT_CASE_$1" ;; esac
}

mod=$out/modules
rm -rf "$mod"
mkdir -p "$mod/src"
cp "$here/modules/vxkt_patch.c" "$here/modules/vxkt_busy.c" "$mod/src/"
{
  echo "obj-m += vxkt_busy.o"
  for c in "${!CASES[@]}"; do
    n=$(kname "${CASES[$c]}")
    lc=$(echo "$c" | tr A-Z a-z)
    cp "$here/modules/vxkt_patch.c" "$mod/src/patch_$lc.c"
    echo "obj-m += $n.o"
    echo "$n-y := patch_$lc.o"
    echo "CFLAGS_patch_$lc.o := $(cflags "$c")"
  done
} > "$mod/src/Kbuild"
make -s -C "$KDIR" M="$mod/src" modules >"$mod/build.log" 2>&1 || { cat "$mod/build.log" >&2; exit 1; }
for ko in "$mod"/src/*.ko; do
  strip --strip-debug -o "$mod/$(basename "$ko")" "$ko"
done

{
  echo "KVER=$KVER"
  echo "KERNEL_VERSION=$version"
  echo "VERSION_SIGNATURE='Orvalle $version $upstream'"
  for c in "${!CASES[@]}"; do echo "REVISION_$c=${CASES[$c]}"; echo "MODULE_$c=$(kname "${CASES[$c]}")"; done
} > "$out/guest.env"

# ---- initramfs ---------------------------------------------------------------
# The modules the guest needs before it can reach this machine's root: the
# virtio PCI transport, 9p and overlayfs, with their dependencies.
"$here/initramfs.sh" "$out/initramfs.cpio.gz" "$here/guest/init" "$KVER" virtio_pci 9pnet_virtio 9p overlay
root=$out/initramfs-root
echo "build-guest: kernel $KVER, daemon version text $version, $(wc -l < "$root/lib/modules/load-order") modules in the initramfs"

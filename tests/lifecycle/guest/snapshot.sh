#!/bin/sh
# Run by the initramfs (guest/init) at every boot, before systemd starts, so
# before anything of vexlord: what the last boot left in /var/lib/vexlord,
# into /run/vxkt-before-vexlord/ (a listing, and a copy of the small state
# files and the lock files), which the phase copies to
# /vxkt-out/boot<N>/before-vexlord/. /run is the tmpfs the initramfs hands
# over to systemd.
# Busybox's tools only. Usage: snapshot.sh ROOT (the guest's root file
# system, mounted for systemd)
root=$1
d=$root/run/vxkt-before-vexlord
rm -rf "$d"
mkdir -p "$d/files"
[ -d "$root/var/lib/vexlord" ] || { echo "no /var/lib/vexlord" > "$d/listing.txt"; exit 0; }
find "$root/var/lib/vexlord" -exec stat -c '%A %8s %n' {} + | sed "s| $root/| /|" | sort -k3 > "$d/listing.txt"
cd "$root/var/lib/vexlord" || exit 0
find . -type f -size -64k ! -name '*.ko' ! -name 'machine-token' ! -name '*.sock' | while read -r f; do
	mkdir -p "$d/files/${f%/*}"
	cp -p "$f" "$d/files/$f"
done

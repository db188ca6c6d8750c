#!/bin/sh
# Before vexlord-boot.service and vexlord.service at every boot
# (vxkt-snapshot.service): what the last boot left in /var/lib/vexlord, into
# /run/vxkt-before-vexlord/ (a listing, and a copy of the small state files
# and the lock files), which the phase copies to
# /vxkt-out/boot<N>/before-vexlord/. Not to the output share directly: its
# 9p round trips took 15 to 25 s under software emulation, and the boot step
# would wait for them.
d=/run/vxkt-before-vexlord
rm -rf "$d"
mkdir -p "$d"
[ -d /var/lib/vexlord ] || { echo "no /var/lib/vexlord" > "$d/listing.txt"; exit 0; }
find /var/lib/vexlord -printf '%M %8s %p\n' | sort -k3 > "$d/listing.txt"
cd /var/lib/vexlord || exit 0
find . -type f -size -64k ! -name '*.ko' ! -name 'machine-token' ! -name '*.sock' | while read -r f; do
	mkdir -p "$d/files/$(dirname "$f")"
	cp "$f" "$d/files/$f"
done

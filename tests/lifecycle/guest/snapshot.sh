#!/bin/sh
# Before vexlord.service at every boot (vxkt-snapshot.service): what the
# last boot left in /var/lib/vexlord, into /vxkt-out/boot<N>/before-vexlord/
# (a listing, and a copy of the small state files and the lock files).
d=/vxkt-out/boot$(cat /vxkt-rw/boot-count)/before-vexlord
mkdir -p "$d"
[ -d /var/lib/vexlord ] || { echo "no /var/lib/vexlord" > "$d/listing.txt"; exit 0; }
find /var/lib/vexlord -printf '%M %8s %p\n' | sort -k3 > "$d/listing.txt"
cd /var/lib/vexlord || exit 0
find . -type f -size -64k ! -name '*.ko' ! -name 'machine-token' ! -name '*.sock' | while read -r f; do
	mkdir -p "$d/files/$(dirname "$f")"
	cp "$f" "$d/files/$f"
done

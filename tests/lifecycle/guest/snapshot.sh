#!/bin/sh
# Before vexlord-boot.service and vexlord.service at every boot
# (vxkt-snapshot.service): what the last boot left in /var/lib/vexlord, into
# /run/vxkt-before-vexlord/ (a listing, and a copy of the small state files
# and the lock files), which the phase copies to
# /vxkt-out/boot<N>/before-vexlord/. The boot step waits for this unit, so it
# starts few processes (each exec costs a few hundred milliseconds under
# software emulation: one mkdir and cp per file took 15 to 25 s) and writes
# to a tmpfs, not to the output share.
d=/run/vxkt-before-vexlord
rm -rf "$d"
mkdir -p "$d/files"
[ -d /var/lib/vexlord ] || { echo "no /var/lib/vexlord" > "$d/listing.txt"; exit 0; }
find /var/lib/vexlord -printf '%M %8s %p\n' | sort -k3 > "$d/listing.txt"
cd /var/lib/vexlord || exit 0
find . -type f -size -64k ! -name '*.ko' ! -name 'machine-token' ! -name '*.sock' \
	-exec cp --parents -t "$d/files" {} +

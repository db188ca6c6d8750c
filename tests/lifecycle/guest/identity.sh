#!/bin/sh
# Run by the initramfs (guest/init) at every boot, before systemd starts:
#   - the Orvalle identity the daemon's platform checks need on Debian's
#     kernel: /etc/lsb-release, the kernel package's changelog.Debian.gz
#     (Debian ships changelog.gz) and /proc/version_signature (from the
#     vxkt_version_signature helper module), there from the kernel's start
#     as on an Orvalle machine, so no unit of the guest runs for them;
#   - kernel tracing of the module calls, so the test sees every init_module
#     and delete_module from systemd's start on.
# Busybox's tools only. Usage: identity.sh GUEST.ENV ROOT (the guest's root
# file system, mounted for systemd)
set -e
. "$1"
root=$2
modules=$(dirname "$1")/modules
if ! grep -q '^DISTRIB_ID=Orvalle$' "$root/etc/lsb-release" 2>/dev/null; then
	printf 'DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=kestrel\nDISTRIB_DESCRIPTION="Orvalle 22.04"\n' > "$root/etc/lsb-release"
fi
doc=$root/usr/share/doc/linux-image-$KVER
[ -e "$doc/changelog.Debian.gz" ] || cp -p "$doc/changelog.gz" "$doc/changelog.Debian.gz"
grep -q '^vxkt_version_signature ' /proc/modules ||
	insmod "$modules/vxkt_version_signature.ko" "signature=\"$VERSION_SIGNATURE\""
# The events stay enabled when the file system is unmounted again; systemd
# mounts it for good.
t=/sys/kernel/tracing
mount -t tracefs tracefs $t
echo 1 > $t/events/sched/sched_process_exec/enable
for e in sys_enter_init_module sys_exit_init_module sys_enter_finit_module sys_enter_delete_module sys_exit_delete_module; do
	echo 1 > $t/events/syscalls/$e/enable
done
umount $t

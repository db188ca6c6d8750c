#!/bin/sh
# Before vexlord.service at every boot (vxkt-identity.service):
#   - the Orvalle identity the daemon's platform checks need on Debian's
#     kernel: /etc/lsb-release, the kernel package's changelog.Debian.gz
#     (Debian ships changelog.gz) and /proc/version_signature (from the
#     vxkt_version_signature helper module);
#   - kernel tracing of the module calls, so the test sees every init_module
#     and delete_module the daemon makes from its start.
# Usage: identity.sh GUEST.ENV
set -e
. "$1"
modules=$(dirname "$1")/modules
if ! grep -q '^DISTRIB_ID=Orvalle$' /etc/lsb-release 2>/dev/null; then
	printf 'DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=kestrel\nDISTRIB_DESCRIPTION="Orvalle 22.04"\n' > /etc/lsb-release
fi
doc=/usr/share/doc/linux-image-$KVER
[ -e "$doc/changelog.Debian.gz" ] || cp -p "$doc/changelog.gz" "$doc/changelog.Debian.gz"
grep -q '^vxkt_version_signature ' /proc/modules ||
	/sbin/insmod "$modules/vxkt_version_signature.ko" "signature=\"$VERSION_SIGNATURE\""
t=/sys/kernel/tracing
[ -d $t/events ] || mount -t tracefs tracefs $t
for e in sys_enter_init_module sys_exit_init_module sys_enter_finit_module sys_enter_delete_module sys_exit_delete_module; do
	echo 1 > $t/events/syscalls/$e/enable
done

#!/bin/sh
# Run by the initramfs (guest/init) at every boot, before systemd starts:
# /run/initramfs for systemd's shutdown. At the end of a shutdown
# systemd-shutdown pivots into it (the old root under /oldroot) and runs
# /shutdown ACTION. The disk is referenced only
# by the overlay root, so it can unmount cleanly only once the whole old root
# is detached; without this every boot would replay the ext4 journal.
# Usage: shutdown-ramfs.sh ROOT (the guest's root file system, mounted for
# systemd)
set -e
r=$1/run/initramfs
mkdir -p $r/bin $r/oldroot $r/proc $r/dev
cp /bin/busybox $r/bin/busybox
cat > $r/shutdown <<'EOS'
#!/bin/busybox sh
export PATH=/bin
/bin/busybox mount -t proc proc /proc 2>/dev/null
say() { echo "VXKT-SHUTDOWN[$(/bin/busybox cut -d' ' -f1 /proc/uptime)]: $*" > /dev/kmsg; }
/bin/busybox umount -l /oldroot || say "umount -l /oldroot failed"
/bin/busybox sync
i=0
while [ -e /proc/fs/ext4/vda ] && [ $i -lt 50 ]; do /bin/busybox sleep 0.1; i=$((i + 1)); done
if [ -e /proc/fs/ext4/vda ]; then say "$1: the disk is still mounted"; else say "$1: the disk was unmounted cleanly"; fi
case "$1" in
	poweroff|halt) /bin/busybox poweroff -f ;;
	*) /bin/busybox reboot -f ;;
esac
EOS
chmod 0755 $r/shutdown

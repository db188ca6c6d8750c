#!/bin/sh
# Second stage of the guest, PID 1 on this machine's root (read-only, with
# a tmpfs over it): fresh /tmp and /run, the loopback interface, then one case
# of tests/kernel/guest/cases.py, and power off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
ip link set lo up
/usr/bin/python3 "$vxkt_repo/tests/kernel/guest/cases.py" --case "$vxkt_case" --build "$vxkt_build" --out /vxkt-out
echo "VXKT-EXIT $?"
sync
echo o > /proc/sysrq-trigger
sleep 30

#!/bin/sh
# Second stage of the guest, PID 1 on this machine's root (read-only, with
# a tmpfs over it): the loopback interface, then one case of
# tests/kernel/guest/cases.py, and power off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
# /tmp and /run are already writable (the tmpfs over the root) and keep
# what they hold here: the checkout itself may live under /tmp.
mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null
ip link set lo up
/usr/bin/python3 "$vxkt_repo/tests/kernel/guest/cases.py" --case "$vxkt_case" --build "$vxkt_build" --out /vxkt-out
echo "VXKT-EXIT $?"
sync
echo o > /proc/sysrq-trigger
sleep 30

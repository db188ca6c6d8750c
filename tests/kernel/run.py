#!/usr/bin/env python3
"""The daemon against a real kernel: boots Debian's own kernel under QEMU
(software emulation) once per case, runs tests/kernel/guest/cases.py in the
guest, and reports its checks.

    tests/kernel/run.py [--build build] [CASE ...]     cases: applied warning held early_warning refused

Exit status: 0 every check passed, 1 a check failed or a boot went wrong,
77 QEMU or the kernel cannot run here (a NOTICE line says why).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CASES = ["applied", "warning", "held", "early_warning", "refused"]
SKIP = 77


def notice(text):
    print("NOTICE: kernel test skipped: " + text, flush=True)
    return SKIP


def kernel_release():
    releases = sorted((d for d in os.listdir("/lib/modules") if d.endswith("-amd64")),
                      key=lambda v: [int(p) if p.isdigit() else p for p in v.replace("-", ".").split(".")])
    return releases[-1] if releases else None


def prerequisites(build):
    if not shutil.which("qemu-system-x86_64"):
        return "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)"
    if os.geteuid() != 0:
        return "needs root (QEMU exports this machine's root to the guest)"
    if not os.path.exists(os.path.join(build, "vexlord")):
        return "the daemon is not built (%s/vexlord)" % build
    kver = os.path.isdir("/lib/modules") and kernel_release()
    if not kver or not os.path.exists("/boot/vmlinuz-" + kver):
        return "no Debian kernel image (linux-image-amd64) in /boot"
    if not os.path.isdir("/lib/modules/%s/build" % kver):
        return "no kernel headers (linux-headers-amd64) for " + kver
    probe = subprocess.run(["qemu-system-x86_64", "-machine", "help"], capture_output=True)
    if probe.returncode != 0:
        return "qemu-system-x86_64 does not run: " + probe.stderr.decode(errors="replace").strip()
    return None


def boot(build, case, kver):
    out = os.path.join(build, "tests", "kernel", "out", case)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    console = os.path.join(out, "console.log")
    append = ("console=ttyS0 panic=-1 quiet vxkt_repo=%s vxkt_build=%s vxkt_case=%s"
              % (REPO, os.path.abspath(build), case))
    cmd = ["qemu-system-x86_64", "-m", "2048", "-smp", "2", "-nographic", "-no-reboot", "-nic", "none",
           "-kernel", "/boot/vmlinuz-" + kver,
           "-initrd", os.path.join(build, "tests", "kernel", "initramfs.cpio.gz"),
           "-append", append,
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
           "-virtfs", "local,path=%s,mount_tag=vxktout,security_model=none" % out]
    t0 = time.monotonic()
    with open(console, "wb") as log:
        try:
            rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                timeout=900).returncode
        except subprocess.TimeoutExpired:
            rc = "timeout"
    wall = time.monotonic() - t0
    return out, console, rc, wall


def tail(path, n):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()[-n:]
    except OSError:
        return ["(no %s)" % os.path.basename(path)]


def report_failure(out, console):
    print("---- console (last 60 lines)")
    print("\n".join(tail(console, 60)))
    print("---- kernel log (last 120 records)")
    print("\n".join(tail(os.path.join(out, "kmsg.txt"), 120)))
    print("---- daemon log (last 200 lines)")
    print("\n".join(tail(os.path.join(out, "daemon.log"), 200)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("cases", nargs="*", default=CASES)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    why = prerequisites(build)
    if why:
        return notice(why)
    kver = kernel_release()
    subprocess.run([os.path.join(HERE, "build-guest.sh"), os.path.join(build, "tests", "kernel")], check=True)

    failed = []
    for case in args.cases:
        out, console, rc, wall = boot(build, case, kver)
        results = os.path.join(out, "results.json")
        if not os.path.exists(results):
            print("FAIL %s: the guest wrote no results (qemu status %s, %.1f s)" % (case, rc, wall))
            report_failure(out, console)
            failed.append(case)
            continue
        with open(results) as f:
            res = json.load(f)
        bad = [c for c in res["checks"] if not c["ok"]]
        for c in res["checks"]:
            print("%s %s: %s%s" % ("ok  " if c["ok"] else "FAIL", case, c["check"],
                                   "" if c["ok"] else "\n      " + c["detail"].replace("\n", "\n      ")))
        fig = dict(res.get("figures", {}), host_wall_s=round(wall, 1), qemu_status=rc)
        with open(console, errors="replace") as f:
            ready = re.search(r"VXKT-INIT\[([\d.]+)\]: root ready", f.read())
        if ready:
            fig["guest_boot_to_root_ready_s"] = float(ready.group(1))
        print("figures %s: %s" % (case, json.dumps(fig, sort_keys=True)), flush=True)
        if bad or not res["checks"]:
            report_failure(out, console)
            failed.append(case)
    if failed:
        print("kernel test FAILED: " + ", ".join(failed))
        return 1
    print("kernel test passed: " + ", ".join(args.cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())

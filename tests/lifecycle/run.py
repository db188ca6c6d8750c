#!/usr/bin/env python3
"""A machine's whole life under systemd: the installed package on Debian's
own kernel under QEMU (software emulation), one guest booted several times
on the same persistent disk.

    tests/lifecycle/run.py [--build build] [--keep-going]

Each boot is a fresh QEMU on the same disk image (faster than a reset inside
one QEMU) and runs one phase of tests/lifecycle/guest/phases.py:

    install         dpkg -i, the unit under systemd, a patch applied in the
                    sandbox, the cumulative upgrade N -> N+1; reboot
    no_route        N+1 enabled again with no route to the service, then the
                    route back and the service told; reboot
    black_hole      the same with a service that accepts connections and
                    never answers; reboot
    rebooted        the patch inserted again from the kept state, the
                    resumed pings; a transition held open, reboot
    after_shutdown  OS_SHUTDOWN in the lock file, inserted again; a patch
                    whose init panics the kernel
    after_crash     the lock file kept it out, the boot step put the last good
                    patch in its place and held it; reboot with
                    tarnwick_vexlor_mode=no-apply
    kill_switch     nothing inserted, the mode in the status; a new patch
                    unpacked, then the power cut (sysrq reset, no sync)
    power_cut       the payload whole after the power cut, applied again; a
                    new patch downloaded, unpacked and inserted, then the
                    power cut right after the kernel enabled it
    purge           that payload whole and its lock file kept, so the patch
                    is held back and the one before it runs; the
                    administrator removes the lock file and releases it,
                    applied again, dpkg --purge; power off

Exit status: 0 every check passed, 1 a check failed or a boot went wrong,
77 QEMU or the kernel cannot run here (a NOTICE line says why).
"""

import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "kernel", "guest"))

import fakeservice  # noqa: E402
from cases import load_env  # noqa: E402  (the kernel test's guest)
import patcharchive  # noqa: E402

# (phase, extra kernel arguments, how the boot must end)
BOOTS = [
    ("install", "", "reboot"),
    ("no_route", "vxkt_service=noroute", "reboot"),
    ("black_hole", "vxkt_service=blackhole", "reboot"),
    ("rebooted", "", "reboot"),
    ("after_shutdown", "", "panic"),
    ("after_crash", "", "reboot"),
    ("kill_switch", "tarnwick_vexlor_mode=no-apply", "reset"),
    ("power_cut", "", "reset"),
    ("purge", "", "poweroff"),
]
BOOT_TIMEOUT = 900

# The mitigation script of the first patch: it reports into the kernel log
# what the unit's sandbox lets it do (a sysctl yes, /etc no).
PROBE = b"""#!/bin/sh
sysctl=no; echo 2 > /proc/sys/kernel/kptr_restrict 2>/dev/null && sysctl=yes
etc=no; touch /etc/vxkt-mitigation-probe 2>/dev/null && etc=yes
f() { sed -n "s/^$1:[[:space:]]*//p" /proc/self/status; }
echo "vxkt-mitigation: event=$1 sysctl=$sysctl etc=$etc CapEff=$(f CapEff) Seccomp=$(f Seccomp) NoNewPrivs=$(f NoNewPrivs)" > /dev/kmsg
"""

UPGRADE_CVES = dict(patcharchive.DEFAULT_CVES)
UPGRADE_CVES.update({
    "CVE-2024-0001": {"description": "Race in the ext4 journal.", "patched": True},
    "CVE-2024-4242": {"description": "Use-after-free in the vsock transport.", "bug": "2061234", "patched": True},
})


def notice(text):
    print("NOTICE: life-cycle test skipped: " + text, flush=True)
    return 77


def kernel_release():
    releases = sorted((d for d in os.listdir("/lib/modules") if d.endswith("-amd64")),
                      key=lambda v: [int(p) if p.isdigit() else p for p in v.replace("-", ".").split(".")])
    return releases[-1] if releases else None


def prerequisites(build):
    for tool in ("qemu-system-x86_64", "mkfs.ext4", "cpack"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/setup installs it)" % tool
    if os.geteuid() != 0:
        return "needs root (QEMU exports this machine's root to the guest)"
    if not os.path.exists(os.path.join(build, "vexlord")):
        return "the daemon is not built (%s/vexlord)" % build
    if not os.path.exists("/lib/systemd/systemd"):
        return "systemd is not installed on this machine, whose root the guest boots"
    kver = os.path.isdir("/lib/modules") and kernel_release()
    if not kver or not os.path.exists("/boot/vmlinuz-" + kver):
        return "no Debian kernel image (linux-image-amd64) in /boot"
    if not os.path.isdir("/lib/modules/%s/build" % kver):
        return "no kernel headers (linux-headers-amd64) for " + kver
    return None


def package(build):
    """The release package of this build (built here when missing or older
    than the daemon)."""
    pkg = os.path.join(build, "package")
    debs = [os.path.join(pkg, d) for d in os.listdir(pkg) if d.endswith(".deb")] if os.path.isdir(pkg) else []
    sources = [os.path.join(build, b) for b in ("vexlord", "vexlord-boot", "tarnwick-vexlor")
               if os.path.exists(os.path.join(build, b))]
    for d, _, names in os.walk(os.path.join(REPO, "packaging")):
        sources += [os.path.join(d, n) for n in names]
    newest = max(os.path.getmtime(p) for p in sources)
    if debs and os.path.getmtime(debs[0]) >= newest:
        return debs[0]
    subprocess.run(["cmake", "--build", build, "--target", "vexlord", "vexlord-boot", "tarnwick-vexlor", "packaging_files",
                    "-j2"], check=True, stdout=subprocess.DEVNULL)
    for d in debs:
        os.remove(d)
    subprocess.run(["cpack", "-G", "DEB"], cwd=build, check=True, stdout=subprocess.DEVNULL)
    return [os.path.join(pkg, d) for d in os.listdir(pkg) if d.endswith(".deb")][0]


def make_plan(out, deb):
    """The signed archives the fake service will offer, and what the guest
    needs to know of them (plan.json)."""
    env = load_env(os.path.join(out, "guest.env"))
    ca = fakeservice.TestCA(os.path.join(out, "ca"))
    arch = os.path.join(out, "archives")
    os.makedirs(arch, exist_ok=True)
    plan = {"package_dir": os.path.dirname(deb), "ca_dir": ca.dir}
    for key in ("base", "upgrade", "hold", "crash", "good", "final", "last"):
        rev = env["REVISION_" + key.upper()]
        kname = env["MODULE_" + key.upper()]
        names = patcharchive.module_names(env["KERNEL_VERSION"], rev)
        assert names.kernel_name == kname, (names, kname)
        with open(os.path.join(out, "modules", key + ".ko"), "rb") as f:
            module = patcharchive.sign(f.read())
        cves = UPGRADE_CVES if key != "base" else patcharchive.DEFAULT_CVES
        extra = ()
        if key == "base":
            extra = [("scripts", None), ("scripts/" + kname, None), ("scripts/%s/10-probe" % kname, PROBE, 0o755)]
        data = patcharchive.build_archive(env["KERNEL_VERSION"], rev, module, cves=cves, extra=extra)
        path = os.path.join(arch, key + ".tar.bz2")
        with open(path, "wb") as f:
            f.write(data)
        files = {"meta": len(("version: %s\nrevision: %s\n" % (env["KERNEL_VERSION"], rev)).encode()),
                 names.filename: len(module)}
        plan[key] = {"files": files, "archive": path, "name": "%s-%s.tar.bz2" % (names.version, key), "hash": patcharchive.sha256(data),
                     "kname": kname, "lock_name": names.lock_name, "revision": rev, "cves": sorted(cves),
                     "patched": sum(1 for c in cves.values() if c.get("patched"))}
    with open(os.path.join(out, "plan.json"), "w") as f:
        json.dump(plan, f, indent=1)
    return plan


def boot(cmd, log, t0, deadline):
    """Runs one QEMU to its end; returns how the guest ended (reboot, panic,
    poweroff, timeout, exit, or hung: soft lockups before the daemon's unit
    started) and the host seconds of its marks."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    buf, how, marks = b"", "exit", {}
    while True:
        r, _, _ = select.select([proc.stdout], [], [], 1.0)
        if time.monotonic() > deadline:
            proc.kill()
            how = "timeout"
            break
        if not r:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            text = line.decode("utf-8", "replace").rstrip("\r")
            now = time.monotonic() - t0
            log.write("[host %8.2f] %s\n" % (now, text))
            log.flush()
            if "initramfs start" in text:
                marks.setdefault("initramfs", now)
            elif "root ready" in text:
                marks.setdefault("root_ready", now)
            elif re.search(r"VXKT-TEST\[[\d.]+\] boot \d+: phase \S+ starts", text):
                marks["phase_start"] = now
            elif re.search(r"VXKT-TEST\[[\d.]+\] boot \d+: phase \S+ ends", text):
                marks["phase_end"] = now
            if "vexlord" in text and "Starting" in text:
                marks.setdefault("unit_starting", now)
            if ("watchdog: BUG: soft lockup" in text and "phase_start" not in marks and
                    "unit_starting" not in marks):
                # The guest's kernel hangs before systemd has even started
                # the daemon's unit: seen once, both vCPUs spinning in early
                # boot units (sh, dirname) under TCG. Not the daemon's doing;
                # the caller boots once more from the same disk.
                proc.kill()
                how = "hung"
                break
            if "Kernel panic - not syncing" in text:
                how = "panic"
            elif "reboot: Restarting system" in text and how != "panic":
                how = "reboot"
            elif "sysrq: Resetting" in text:
                how = "reset"
            elif "reboot: Power down" in text:
                how = "poweroff"
        if how == "hung":
            break
    proc.wait()
    marks["end"] = time.monotonic() - t0
    return how, marks


def guest_ending(run_dir, n):
    """How the phase of boot `n` said it would end (its "end" record)."""
    ending = None
    try:
        with open(os.path.join(run_dir, "results.jsonl")) as f:
            for line in f:
                r = json.loads(line)
                if r.get("kind") == "end" and r.get("boot") == n:
                    ending = r.get("ending")
    except (OSError, ValueError):
        pass
    return ending


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--keep-going", action="store_true", help="boot the next phase after a failed one")
    parser.add_argument("--start-at", metavar="PHASE",
                        help="(for working on one phase) start from the disk the last run kept after the boot "
                             "before PHASE")
    parser.add_argument("--stop-after", metavar="PHASE", help="(for working on one phase) the last boot to run")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    why = prerequisites(build)
    if why:
        return notice(why)
    t_start = time.monotonic()
    kver = kernel_release()
    out = os.path.join(build, "tests", "lifecycle")
    subprocess.run([os.path.join(HERE, "build-guest.sh"), out], check=True)
    deb = package(build)
    run_dir = os.path.join(out, "run")
    kept = os.path.join(out, "kept")
    phases = [b[0] for b in BOOTS]
    first = phases.index(args.start_at) if args.start_at else 0
    disk = os.path.join(run_dir, "disk.img")
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    if first:
        # The CA and the archives must be the ones the kept disk knows.
        subprocess.run(["cp", "--sparse=always", os.path.join(kept, "disk.boot%d.img" % first), disk], check=True)
        shutil.copy(os.path.join(kept, "results.boot%d.jsonl" % first), os.path.join(run_dir, "results.jsonl"))
    else:
        shutil.rmtree(os.path.join(out, "ca"), ignore_errors=True)
        shutil.rmtree(kept, ignore_errors=True)
        make_plan(out, deb)
        with open(disk, "wb") as f:
            f.truncate(512 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "vxkt", disk], check=True)
    os.makedirs(kept, exist_ok=True)
    prepared = time.monotonic() - t_start
    print("lifecycle: guest, package %s and archives ready in %.1f s" % (os.path.basename(deb), prepared),
          flush=True)

    base_append = ("console=ttyS0 panic=1 quiet systemd.unit=vxkt.target systemd.show_status=1 "
                   "vxkt_rootfs=%s/rootfs vxkt_repo=%s vxkt_out=%s vxkt_commit=5" % (out, REPO, out))
    log = open(os.path.join(run_dir, "console.log"), "w", errors="replace")
    t0 = time.monotonic()
    table, failed = [], []
    for n, (phase, extra, ending) in enumerate(BOOTS, 1):
        if n <= first:
            continue
        append = " ".join(x for x in (base_append, "vxkt_phase=" + phase, extra) if x)
        cmd = ["qemu-system-x86_64", "-m", "2048", "-smp", "2", "-nographic", "-no-reboot", "-nic", "none",
               "-kernel", "/boot/vmlinuz-" + kver, "-initrd", os.path.join(out, "initramfs.cpio.gz"),
               "-append", append,
               "-drive", "file=%s,if=virtio,format=raw,cache=writeback" % disk,
               "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
               "-virtfs", "local,path=%s,mount_tag=vxktout,security_model=none" % run_dir]
        # This machine is shared: its load beside every figure of the boot.
        load = "%.2f %.2f %.2f" % os.getloadavg()
        with open(os.path.join(run_dir, "host-load"), "w") as f:
            f.write(load + "\n")
        log.write("[host %8.2f] ---- boot %d: %s (host load %s)\n" % (time.monotonic() - t0, n, phase, load))
        started = time.monotonic() - t0
        how, marks = boot(cmd, log, t0, time.monotonic() + BOOT_TIMEOUT)
        retried = False
        if how == "hung" and n > 1:
            # Booted once more from the disk and the results the boot before
            # left, which is what this boot started from; said, not hidden.
            print("boot %d %-15s hung before its phase began (soft lockups on the console); booting it "
                  "again from the same disk" % (n, phase), flush=True)
            subprocess.run(["cp", "--sparse=always", os.path.join(kept, "disk.boot%d.img" % (n - 1)), disk],
                           check=True)
            prev = os.path.join(kept, "results.boot%d.jsonl" % (n - 1))
            if os.path.exists(prev):
                shutil.copy(prev, os.path.join(run_dir, "results.jsonl"))
            log.write("[host %8.2f] ---- boot %d again: %s\n" % (time.monotonic() - t0, n, phase))
            started = time.monotonic() - t0
            how, marks = boot(cmd, log, t0, time.monotonic() + BOOT_TIMEOUT)
            retried = True
        if how == "exit":
            # A sysrq reset often ends QEMU before the console has shown
            # the kernel's "sysrq: Resetting"; the guest said what was coming.
            how = guest_ending(run_dir, n) or "exit"
        row = {"boot": n, "phase": phase, "ended": how, "host_s": round(marks["end"] - started, 1),
               "host_load_at_start": load, "host_load_at_end": "%.2f %.2f %.2f" % os.getloadavg()}
        if retried:
            row["booted_again_after_a_hang"] = True
        for k in ("initramfs", "root_ready", "phase_start", "phase_end"):
            if k in marks:
                row[k + "_s"] = round(marks[k] - started, 1)
        table.append(row)
        print("boot %d %-15s ended by %-8s after %6.1f s (phase from %s s to %s s)" % (
            n, phase, how, row["host_s"], row.get("phase_start_s", "-"), row.get("phase_end_s", "-")), flush=True)
        # Kept for --start-at: the disk and the results as this boot left them.
        subprocess.run(["cp", "--sparse=always", disk, os.path.join(kept, "disk.boot%d.img" % n)], check=True)
        if os.path.exists(os.path.join(run_dir, "results.jsonl")):
            shutil.copy(os.path.join(run_dir, "results.jsonl"), os.path.join(kept, "results.boot%d.jsonl" % n))
        if how != ending:
            failed.append("boot %d (%s) ended by %s, not %s" % (n, phase, how, ending))
            if not args.keep_going:
                break
        if phase == args.stop_after:
            break

    results = []
    try:
        with open(os.path.join(run_dir, "results.jsonl")) as f:
            results = [json.loads(l) for l in f if l.strip()]
    except OSError:
        pass
    checks = [r for r in results if r["kind"] == "check"]
    for c in checks:
        print("%s boot %d %s: %s%s" % ("ok  " if c["ok"] else "FAIL", c["boot"], c["phase"], c["name"],
                                        "" if c["ok"] else "\n      " + c["value"].replace("\n", "\n      ")))
    figures = {"%s.%s" % (r["phase"], r["name"]): r["value"] for r in results if r["kind"] == "figure"}
    # When the kernel enabled the patch again after a reboot, in the three
    # conditions: from the kernel's start on the kernel log's clock, and from
    # local-fs.target (systemd's CLOCK_MONOTONIC timestamp), with where the
    # boot step's time went and the host's load when the boot began.
    reapplication = {}
    for condition, phase, label in (("service reachable", "rebooted", "reachable"), ("no route", "no_route", "no_route"),
                                    ("accepts, never answers", "black_hole", "black_hole")):
        prefix = "%s.%s_" % (phase, label)
        found = {k[len(prefix):]: v for k, v in figures.items() if k.startswith(prefix) and
                 (k.endswith("_enabling_s") or "_boot_step_" in k or k.endswith(("_host_load_at_boot", "_setup_s")))}
        if found:
            reapplication[condition] = found
    summary = {"boots": table, "figures": figures, "reapplication_at_boot": reapplication,
               "prepare_s": round(prepared, 1),
               "stage_s": round(time.monotonic() - t_start, 1),
               "checks_passed": sum(c["ok"] for c in checks), "checks_failed": sum(not c["ok"] for c in checks)}
    with open(os.path.join(run_dir, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print("figures: " + json.dumps(figures, sort_keys=True))
    print("stage: %.1f s (preparation %.1f s); %d checks passed, %d failed" % (
        summary["stage_s"], prepared, summary["checks_passed"], summary["checks_failed"]))
    failed += ["%d checks failed" % summary["checks_failed"]] if summary["checks_failed"] else []
    if not checks:
        failed.append("the guest reported no checks")
    if failed:
        print("---- console (last 80 lines)")
        with open(os.path.join(run_dir, "console.log"), errors="replace") as f:
            print("".join(f.readlines()[-80:]))
        print("lifecycle test FAILED: " + "; ".join(failed))
        return 1
    print("lifecycle test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

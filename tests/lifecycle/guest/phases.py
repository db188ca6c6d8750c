"""One boot of the life-cycle test, run inside the guest by vxkt-test.service
once systemd has reached multi-user.target.

The guest is one machine booted several times on the same persistent disk.
The host (tests/lifecycle/run.py) names this boot's phase on the kernel
command line (vxkt_phase=...); each phase checks what the previous boot left
and what the installed package does now, from outside the daemon: the tool,
the control sockets, the fake service's request log, the kernel's sysfs, log
and trace buffer, systemctl and the journal. It then ends the boot the way
the next phase needs: a reboot, a kernel panic, or a power-off.

Checks and figures are appended to OUT/results.jsonl (forced to disk: a
boot may end in a panic); OUT/boot<N>/ keeps this boot's kernel log,
journal and trace.

    phases.py --out /vxkt-out --env GUEST.ENV
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "kernel", "guest"))

from cases import kernel_log, load_env, read, record_seconds, uptime  # noqa: E402  (the kernel test's guest)
from simhost import UnixHTTPConnection  # noqa: E402

STATE = "/var/lib/vexlord"
DATA = STATE + "/data"
COMMON = STATE + "/common"
SERVICE = "/var/lib/vxkt/service"
LIVEPATCH = "/sys/kernel/livepatch"
TRACE = "/sys/kernel/tracing/trace"
TOOL = "/usr/bin/tarnwick-vexlor"
# Debian's prometheus-node-exporter reads *.prom files here; the unit may
# write this directory and nothing else beside it.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
TEXTFILE = TEXTFILE_DIR + "/vexlord.prom"
SIBLING_DIR = "/var/lib/prometheus/vxkt-sibling"
AUTH_TOKEN = "lifecycle-authorization-token"  # 32 bytes at most: not a resource token
# The unit's capability bounding set: CAP_DAC_READ_SEARCH (2), CAP_NET_ADMIN
# (12), CAP_SYS_MODULE (16), CAP_SYS_PTRACE (19), CAP_SYS_ADMIN (21),
# CAP_SYSLOG (34).
UNIT_CAPS = (1 << 2) | (1 << 12) | (1 << 16) | (1 << 19) | (1 << 21) | (1 << 34)


def run(cmd, timeout=600, **kw):
    """(exit status, stdout + stderr) of a command."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
        return p.returncode, p.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return "timeout", (e.stdout or b"").decode("utf-8", "replace")


def kernel_records():
    """(seconds, message) of every record the kernel still keeps."""
    return [(record_seconds(r), r.split(";", 1)[1].split("\n", 1)[0]) for r in kernel_log() if ";" in r]


def first_record(records, text):
    for t, m in records:
        if text in m:
            return t
    return None


class Boot:
    def __init__(self, out, env_path):
        self.out = out
        self.env = load_env(env_path)
        self.modules = os.path.join(os.path.dirname(env_path), "modules")
        self.plan = json.load(open(os.path.join(os.path.dirname(env_path), "plan.json")))
        self.boot = int(read("/vxkt-rw/boot-count"))
        # /proc/cmdline shows what a live patch of the test makes it show.
        self.phase = re.search(r"\bvxkt_phase=(\S+)", read("/vxkt-rw/cmdline")).group(1)
        self.dir = os.path.join(out, "boot%d" % self.boot)
        os.makedirs(self.dir, exist_ok=True)
        # What the initramfs saw before anything of vexlord ran (snapshot.sh).
        if os.path.isdir("/run/vxkt-before-vexlord"):
            shutil.copytree("/run/vxkt-before-vexlord", os.path.join(self.dir, "before-vexlord"),
                            dirs_exist_ok=True)
        self.ok = True

    # ---- results ---------------------------------------------------------------

    def emit(self, record):
        record.update(boot=self.boot, phase=self.phase)
        with open(os.path.join(self.out, "results.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()
            os.fsync(f.fileno())

    def say(self, text):
        print("VXKT-TEST[%.2f] boot %d: %s" % (uptime(), self.boot, text), flush=True)

    def check(self, name, ok, value=""):
        ok = bool(ok)
        self.ok = self.ok and ok
        self.emit({"kind": "check", "name": name, "ok": ok, "value": "" if ok else str(value)[:3000]})
        self.say("%s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + str(value)[:500]))
        return ok

    def figure(self, name, value):
        self.emit({"kind": "figure", "name": name, "value": value})
        self.say("figure %s = %s" % (name, value))

    def wait_for(self, cond, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            v = cond()
            if v:
                return v
            time.sleep(0.1)
        raise AssertionError("no %s within %d s" % (what, timeout))

    def settles(self, cond, timeout):
        """True once `cond` holds, within `timeout` seconds."""
        try:
            return bool(self.wait_for(cond, timeout, "the condition"))
        except AssertionError:
            return False

    # ---- what the host offers --------------------------------------------------

    def patch(self, key):
        return self.plan[key]

    def offer(self, key):
        """The fake service offers patch `key` from the next status report on."""
        p = self.patch(key)
        tmp = os.path.join(SERVICE, "offer.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"archive": p["archive"], "name": p["name"]}, f)
        os.rename(tmp, os.path.join(SERVICE, "offer.json"))
        run(["systemctl", "reload", "vxkt-fakesvc.service"])
        self.wait_for(lambda: (json.loads(read(os.path.join(SERVICE, "offered.json"), "{}")).get("hash")
                               == p["hash"]), 60, "offer of " + key)

    def requests(self, boot=None):
        out = []
        for line in (read(os.path.join(SERVICE, "requests.jsonl")) or "").splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if boot is None or r.get("boot") == boot:
                out.append(r)
        return out

    def archive_downloads(self, key):
        """How many times the daemon fetched patch `key`'s archive."""
        return len([r for r in self.requests() if r.get("method") == "GET" and
                    r["path"].endswith("/" + self.patch(key)["name"])])

    def pings(self, boot=None, since=0):
        out = []
        for r in self.requests(boot):
            if r["path"] == "/v1/monitoring/ping" and r["time"] >= since:
                try:
                    out.append(json.loads(r["body"]))
                except ValueError:
                    pass
        return out

    # ---- the daemon, seen from outside ---------------------------------------------

    def show(self, *props):
        rc, text = run(["systemctl", "show", "vexlord.service", "-p", ",".join(props)])
        return dict(l.split("=", 1) for l in text.splitlines() if "=" in l)

    def journal(self, boot=0, unit="vexlord.service"):
        """This boot's (or an earlier one's, -1) journal lines of a unit:
        dicts with MESSAGE, PRIORITY and __MONOTONIC_TIMESTAMP."""
        rc, text = run(["journalctl", "-b", str(boot), "-u", unit, "-o", "json", "--no-pager"])
        lines = []
        for line in text.splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            msg = e.get("MESSAGE")
            if isinstance(msg, list):
                msg = bytes(msg).decode("utf-8", "replace")
            e["MESSAGE"] = msg or ""
            lines.append(e)
        return lines

    def logged(self, text, boot=0, priority=None):
        """The journal entries of the daemon that contain `text`."""
        return [e for e in self.journal(boot) if text in e["MESSAGE"] and
                (priority is None or e.get("PRIORITY") == str(priority))]

    def daemon_pid(self):
        return int(self.show("MainPID").get("MainPID", "0"))

    def sockets_answer(self):
        for name in ("vexlord.sock", "vexlord-priv.sock"):
            try:
                code, _ = self.request("GET", "/enable", private=name.endswith("priv.sock"), timeout=5)
            except OSError:
                return False
            if code != 200:
                return False
        return True

    def request(self, method, target, private=False, timeout=60):
        conn = UnixHTTPConnection(os.path.join(DATA, "vexlord-priv.sock" if private else "vexlord.sock"),
                                  timeout=timeout)
        try:
            conn.request(method, target)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def status(self):
        """(HTTP status, the JSON status) from the public socket."""
        code, body = self.request("GET", "/status?format=json&verbosity=3")
        try:
            return code, json.loads(body)
        except ValueError:
            return code, {"unparsed": body}

    @staticmethod
    def holds(doc):
        """(revision, reason) of each hold a status lists."""
        return [(h.get("Revision"), h.get("Reason")) for h in doc.get("Holds") or []]

    def running(self):
        code, doc = self.status()
        kernels = [k for k in doc.get("Status") or [] if k.get("Running")]
        return code, doc, (kernels[0].get("Vexlor", {}) if kernels else {})

    def state_word(self):
        try:
            code, doc, vex = self.running()
        except OSError as e:
            return None, str(e)
        return code, vex.get("State")

    def tool(self, *args, user=None, timeout=600):
        cmd = [TOOL] + list(args)
        if user:
            cmd = ["runuser", "-u", user, "--"] + cmd
        return run(cmd, timeout=timeout)

    def transition(self, kname):
        return (read(os.path.join(LIVEPATCH, kname, "transition")) or "").strip()

    def loaded(self, kname):
        return any(l.split()[0] == kname for l in read("/proc/modules").splitlines())

    def applied(self, key):
        """The patch `key` is loaded, enabled, its transition over and the
        daemon reports it applied."""
        kname = self.patch(key)["kname"]
        if self.transition(kname) != "0":
            return False
        try:
            return self.state_word() == (200, "applied") and not os.path.exists(self.lock_path(key))
        except OSError:
            return False

    def lock_path(self, key):
        return os.path.join(COMMON, "locks", self.patch(key)["lock_name"])

    def traced(self, call, kname=None, comm="vexlord"):
        """Timestamps of the traced module calls the daemon made (sys_enter_
        events of `call`), optionally for one module name."""
        out = []
        for line in (read(TRACE) or "").splitlines():
            m = re.match(r"\s*(\S+)-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): sys_%s\((.*)\)" % call, line)
            if m and m.group(1).startswith(comm) and (kname is None or kname in m.group(3) or call == "init_module"):
                out.append(float(m.group(2)))
        return out

    def security_events(self):
        out = []
        for line in (read(os.path.join(COMMON, "logs")) or "").splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def save(self):
        with open(os.path.join(self.dir, "kmsg.txt"), "w") as f:
            f.write("".join("[%12.6f] %s\n" % r for r in kernel_records()))
        rc, text = run(["journalctl", "-b", "0", "-o", "short-monotonic", "--no-pager"])
        with open(os.path.join(self.dir, "journal.txt"), "w") as f:
            f.write(text)
        with open(os.path.join(self.dir, "trace.txt"), "w") as f:
            f.write(read(TRACE) or "")

    # ---- figures shared by the phases ----------------------------------------------

    @staticmethod
    def payload_sizes(listing):
        """{file: size} of the payload directory in a before-vexlord listing."""
        sizes = {}
        for line in listing.splitlines():
            f = line.split()
            if len(f) == 3 and f[2].startswith(COMMON + "/payload/"):
                sizes[f[2][len(COMMON + "/payload/"):]] = int(f[1])
        return sizes

    def whole(self, sizes, key):
        return all(sizes.get(n) == size for n, size in self.patch(key)["files"].items())

    def unit_start_figures(self, key, label):
        """From the unit's start to the patch inserted and confirmed again,
        on the kernel's clock (systemd's monotonic timestamps and the kernel
        log's share it)."""
        start = int(self.show("ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]) / 1e6
        ready = int(self.show("ActiveEnterTimestampMonotonic")["ActiveEnterTimestampMonotonic"]) / 1e6
        kname = self.patch(key)["kname"]
        recs = kernel_records()
        enabling = first_record(recs, "livepatch: enabling patch '%s'" % kname)
        complete = first_record(recs, "livepatch: '%s': patching complete" % kname)
        confirmed = [int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 for e in self.logged("Patch applied successfully.")]
        self.figure(label + "_boot_to_unit_start_s", round(start, 2))
        self.figure(label + "_unit_start_to_ready_s", round(ready - start, 3))
        if enabling is not None:
            self.figure(label + "_unit_start_to_insertion_s", round(enabling - start, 3))
        if complete is not None:
            self.figure(label + "_unit_start_to_transition_complete_s", round(complete - start, 3))
        if confirmed:
            self.figure(label + "_unit_start_to_confirmed_applied_s", round(confirmed[0] - start, 3))
        return start

    def early_figures(self, key, label, why="Re-applying patch %s at boot: "):
        """When the kernel enabled patch `key` again in this boot, on the
        kernel log's clock: from the kernel's start, and from local-fs.target
        (systemd's monotonic timestamps share that clock); and who inserted
        it, and in which order with the network and the daemon's unit."""
        kname = self.patch(key)["kname"]
        enabling = self.wait_for(
            lambda: first_record(kernel_records(), "livepatch: enabling patch '%s'" % kname), 300,
            "the kernel's enabling record of " + key)

        def entered(unit, prop="ActiveEnterTimestampMonotonic"):
            rc, text = run(["systemctl", "show", unit, "-p", prop, "--value"])
            return int(text.strip() or "0") / 1e6 if rc == 0 else 0.0
        local_fs = entered("local-fs.target")
        vexlord_start = entered("vexlord.service", "ExecMainStartTimestampMonotonic")
        self.figure(label + "_kernel_start_to_enabling_s", round(enabling, 3))
        self.figure(label + "_local_fs_to_enabling_s", round(enabling - local_fs, 3))
        self.figure(label + "_local_fs_s", round(local_fs, 3))
        self.figure(label + "_vexlord_unit_start_s", round(vexlord_start, 3))
        try:
            with open("/vxkt-out/host-load") as f:
                self.figure(label + "_host_load_at_boot", f.read().strip())
        except OSError:
            pass
        inserters = sorted({m.group(1) for line in (read(TRACE) or "").splitlines()
                            for m in [re.match(r"\s*(\S+)-\d+\s+\[\d+\]\s+\S+\s+[\d.]+: sys_init_module\(", line)]
                            if m})
        self.figure(label + "_inserted_by", inserters)
        network_pre = entered("network-pre.target")
        self.figure(label + "_network_pre_target_s", round(network_pre, 3))
        step = entered("vexlord-boot.service", "ExecMainStartTimestampMonotonic")
        self.figure(label + "_boot_step_start_to_enabling_s", round(enabling - step, 3))
        self.boot_timing(label, details=label == "reachable")
        self.check("the boot step inserted it again, before the network and before the daemon's unit",
                   inserters == ["vexlord-boot"] and enabling < vexlord_start and
                   (not network_pre or enabling < network_pre),
                   (inserters, enabling, network_pre, vexlord_start))
        self.check("the boot step logged why",
                   [e for e in self.journal(unit="vexlord-boot.service")
                    if e["MESSAGE"].startswith(why % self.patch(key)["revision"])],
                   [e["MESSAGE"] for e in self.journal(unit="vexlord-boot.service")])
        return enabling, local_fs, vexlord_start

    # The units on the way from systemd's start to the boot step's
    # insertion, and those competing with it for the two emulated CPUs.
    TIMED_UNITS = ("systemd-journald.service", "systemd-udevd.service", "systemd-udev-trigger.service",
                   "systemd-modules-load.service", "systemd-remount-fs.service", "local-fs-pre.target",
                   "local-fs.target", "vxkt-noroute.service",
                   "vexlord-boot.service", "network-pre.target", "systemd-tmpfiles-setup.service",
                   "sysinit.target", "vexlord.service")
    UNIT_STAMPS = ("InactiveExitTimestampMonotonic", "ExecMainStartTimestampMonotonic",
                   "ActiveEnterTimestampMonotonic", "ExecMainExitTimestampMonotonic")
    MANAGER_STAMPS = ("UserspaceTimestampMonotonic", "GeneratorsStartTimestampMonotonic",
                      "GeneratorsFinishTimestampMonotonic", "UnitsLoadStartTimestampMonotonic",
                      "UnitsLoadFinishTimestampMonotonic")

    @staticmethod
    def unit_properties(units, names):
        """{unit: {property: text}} of several units, from one systemctl call
        (each call costs up to a second under emulation); of the manager
        itself, under "", when no unit is named."""
        rc, text = run(["systemctl", "show", "-p", ",".join(["Id"] + list(names))] + list(units))
        out = {}
        for block in text.split("\n\n"):
            kv = dict(l.split("=", 1) for l in block.splitlines() if "=" in l)
            # No unit named: the manager's own properties, under "".
            out[kv.pop("Id", "")] = kv
        return out

    @staticmethod
    def seconds(props):
        """The nonzero monotonic timestamps of unit_properties(), in seconds."""
        return {k: int(v) / 1e6 for k, v in props.items() if k.endswith("Monotonic") and v.isdigit() and int(v)}

    def critical_chain(self, unit):
        """What the unit waited for, as systemd-analyze critical-chain finds
        it (which answers only once the boot is finished, after this
        phase): of the units it is ordered after, the one that became active
        last before its job started; then the same for that one."""
        chain = []
        stamps = ["InactiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic"]
        props = self.unit_properties([unit], ["After"] + stamps)
        while unit in props and len(chain) < 20:
            own = self.seconds(props[unit])
            chain.append((unit, own.get("InactiveExitTimestampMonotonic"), own.get("ActiveEnterTimestampMonotonic")))
            started = own.get("InactiveExitTimestampMonotonic") or own.get("ActiveEnterTimestampMonotonic")
            after = props[unit].get("After", "").split()
            if not after or started is None:
                break
            deps = self.unit_properties(after, ["After"] + stamps)
            active = [(self.seconds(p).get("ActiveEnterTimestampMonotonic"), u) for u, p in deps.items()]
            active = [(t, u) for t, u in active if t is not None and t <= started]
            if not active:
                break
            unit = max(active)[1]
            props = deps
        return chain

    def boot_timing(self, label, details=False):
        """Where the time to the boot step's insertion went, on the kernel's
        clock: systemd's own milestones, each unit's activation (job start,
        its process forked, active, its process gone), the boot step's exec
        and its init_module in the trace; with `details`, its critical chain
        and what systemd and the kernel did beside it (some twenty seconds
        of systemctl and journalctl under emulation, so in one boot only).
        Kept in boot<N>/boot-timing.txt; the boot step's share as figures."""
        manager = self.seconds(self.unit_properties([], self.MANAGER_STAMPS).get("", {}))
        units = {u: self.seconds(p) for u, p in self.unit_properties(self.TIMED_UNITS, self.UNIT_STAMPS).items()}
        lines = ["manager " + " ".join("%s=%.3f" % (k.replace("TimestampMonotonic", ""), v)
                                      for k, v in sorted(manager.items(), key=lambda kv: kv[1]))]
        for u in self.TIMED_UNITS:
            st = units.get(u, {})
            lines.append("%-32s " % u + " ".join("%s=%.3f" % (k.replace("TimestampMonotonic", ""), st[k])
                                                for k in self.UNIT_STAMPS if k in st))
        trace = read(TRACE) or ""
        execs = [float(m.group(1)) for m in re.finditer(
            r"^\s*\S+-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): sched_process_exec: filename=\S*/vexlord-boot ", trace, re.M)]
        inits = [float(m.group(1)) for m in re.finditer(
            r"^\s*vexlord-boot-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): sys_init_module\(", trace, re.M)]
        inits_done = [float(m.group(1)) for m in re.finditer(
            r"^\s*vexlord-boot-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): sys_init_module -> ", trace, re.M)]
        recs = kernel_records()
        enabling = first_record(recs, "livepatch: enabling patch '%s'" % self.patch("upgrade")["kname"])
        marker = first_record(recs, "vexlord: inserting %s " % self.patch("upgrade")["kname"])
        # The test's own setup in the initramfs (guest/init), before systemd.
        setup = [first_record(recs, "vxkt-init: the test's own setup " + w) for w in ("starts", "ends")]
        if None not in setup:
            lines.append("initramfs: the test's own setup %.3f s" % (setup[1] - setup[0]))
            self.figure(label + "_initramfs_test_setup_s", round(setup[1] - setup[0], 3))
        step = units.get("vexlord-boot.service", {})
        local_fs = units.get("local-fs.target", {}).get("ActiveEnterTimestampMonotonic")
        parts = {
            "job_start_after_local_fs": (step.get("InactiveExitTimestampMonotonic"), local_fs),
            "fork_to_exec": (execs[0] if execs else None, step.get("ExecMainStartTimestampMonotonic")),
            "exec_to_marker": (marker, execs[0] if execs else None),
            "marker_to_init_module": (inits[0] if inits else None, marker),
            "init_module_to_enabling": (enabling, inits[0] if inits else None),
            "enabling_to_init_module_return": (inits_done[0] if inits_done else None, enabling),
        }
        for name, (later, earlier) in parts.items():
            if later is not None and earlier is not None:
                lines.append("boot step %s %.3f s" % (name, later - earlier))
                self.figure("%s_boot_step_%s_s" % (label, name), round(later - earlier, 3))
        if details:
            lines += ["", "critical chain (job started / active):"]
            for depth, (u, started, active) in enumerate(self.critical_chain("vexlord-boot.service")):
                lines.append("%s%s %s / %s" % ("  " * depth, u, "-" if started is None else "%.3f" % started,
                                               "-" if active is None else "%.3f" % active))
        if details and local_fs is not None and enabling is not None:
            # What ran beside the boot step: systemd's starts and ends (on
            # the journal's clock: when journald received them, up to a
            # second late under load), and the kernel's records (udev's
            # coldplug loading drivers).
            rc, text = run(["journalctl", "-b", "0", "_PID=1", "-o", "short-monotonic", "--no-pager"])
            lines += ["", "systemd from local-fs.target to the enabling record:"]
            for line in text.splitlines():
                m = re.match(r"\[\s*([\d.]+)\]", line)
                if m and local_fs <= float(m.group(1)) <= enabling + 1:
                    lines.append(line)
            lines += ["", "the kernel log in the same time:"]
            lines += ["[%12.6f] %s" % (t, m) for t, m in recs if local_fs <= t <= enabling]
        with open(os.path.join(self.dir, "boot-timing.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def insertion_figures(self, key, label):
        kname = self.patch(key)["kname"]
        recs = kernel_records()
        marker = first_record(recs, "vexlord: inserting %s " % kname)
        enabling = first_record(recs, "livepatch: enabling patch '%s'" % kname)
        complete = first_record(recs, "livepatch: '%s': patching complete" % kname)
        if enabling is not None and complete is not None:
            self.figure(label + "_kernel_enabling_to_patching_complete_s", round(complete - enabling, 3))
        confirmed = [int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 for e in self.logged("Patch applied successfully.")]
        if marker is not None and confirmed:
            self.figure(label + "_insertion_to_confirmation_s", round(confirmed[-1] - marker, 3))
        estimates = [float(m.group(1)) for e in self.journal()
                     for m in [re.search(r"Insertion moment estimated at ([\d.]+) s", e["MESSAGE"])] if m]
        if marker is not None and estimates:
            # How far the fallback bound of the bug watch (no marker) lies
            # from the marker's own timestamp: negative is before it.
            self.figure(label + "_fallback_bound_minus_marker_ms", round((estimates[-1] - marker) * 1000, 3))

    def clock_figures(self):
        """How far the kernel log's clock lies from CLOCK_MONOTONIC, which
        the bug watch's bound falls back to without a marker: a record
        written between two readings of the monotonic clock."""
        for name, clock in (("monotonic", time.CLOCK_MONOTONIC), ("monotonic_raw", time.CLOCK_MONOTONIC_RAW)):
            offsets = []
            for i in range(20):
                text = "vxkt-clock-probe %s %d" % (name, i)
                t1 = time.clock_gettime(clock)
                with open("/dev/kmsg", "w") as f:
                    f.write(text + "\n")
                t2 = time.clock_gettime(clock)
                at = first_record(kernel_records(), text)
                if at is not None:
                    offsets.append((at - t1, at - t2))
            if offsets:
                # The record's time minus each reading: between the two.
                self.figure("kmsg_clock_minus_%s_us" % name,
                            {"after_first_reading_min": round(min(o[0] for o in offsets) * 1e6, 1),
                             "after_second_reading_max": round(max(o[1] for o in offsets) * 1e6, 1)})

    # ---- phases ------------------------------------------------------------------

    def in_unit(self, script):
        """(exit status, output) of a shell command in the daemon's mount
        namespace: the file system as the unit's sandbox shows it."""
        return run(["nsenter", "-t", str(self.daemon_pid()), "-m", "--", "sh", "-c", script], timeout=30)

    def metrics_file_checks(self, revision):
        """The installed unit keeps node_exporter's file, and its sandbox
        lets it write that directory and nothing beside it."""
        text = self.wait_for(lambda: (lambda t: t if t and 'vexlord_patch_state{state="applied"} 1\n' in t else None)(
            read(TEXTFILE)), 60, "the metrics file saying applied")
        st = os.stat(TEXTFILE)
        self.check("the unit wrote node_exporter's file: root's, mode 0644, the applied revision",
                   (st.st_uid, st.st_mode & 0o7777) == (0, 0o644) and "\nvexlord_enabled 1\n" in text and
                   'vexlord_patch_info{revision="%s"} 1\n' % revision in text and
                   os.listdir(TEXTFILE_DIR) == ["vexlord.prom"], (oct(st.st_mode), st.st_uid, text[:3000]))
        self.check("the file says what tarnwick-vexlor metrics says",
                   self.settles(lambda: self.tool("metrics", user="nobody") == (0, read(TEXTFILE)), 20),
                   self.tool("metrics", user="nobody"))
        rc, text = self.in_unit("echo x > %s/.vxkt-probe && rm %s/.vxkt-probe" % (TEXTFILE_DIR, TEXTFILE_DIR))
        self.check("inside the unit's sandbox the textfile directory is writable", rc == 0, (rc, text))
        for d in (SIBLING_DIR, os.path.dirname(TEXTFILE_DIR), "/var/lib"):
            rc, text = self.in_unit("echo x > %s/vxkt-probe" % d)
            self.check("inside the unit's sandbox %s is not" % d, rc != 0 and "Read-only file system" in text,
                       (rc, text))

    def install(self):
        """Steps 1-3: install, apply under the sandbox, upgrade."""
        # node_exporter's textfile directory as its package makes it (root's,
        # 0755), and a sibling, before the unit first starts.
        for d in (TEXTFILE_DIR, SIBLING_DIR):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o755)
        debs = sorted(os.listdir(self.plan["package_dir"]))
        deb = os.path.join(self.plan["package_dir"], [d for d in debs if d.endswith(".deb")][-1])
        t0 = time.monotonic()
        rc, text = run(["dpkg", "-i", deb], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.figure("dpkg_install_s", round(time.monotonic() - t0, 1))
        self.check("dpkg -i installs the package", rc == 0, text)
        # Type=notify: deb-systemd-invoke's start returned once the daemon
        # said READY=1, which it does when both sockets listen.
        self.check("right after dpkg -i both sockets answer", self.sockets_answer())
        shown = self.show("Type", "ActiveState", "SubState", "UnitFileState", "NRestarts",
                          "ExecMainStartTimestampMonotonic", "ActiveEnterTimestampMonotonic")
        self.check("the postinst enabled and started the unit (Type=notify, running)",
                   shown.get("Type") == "notify" and shown.get("ActiveState") == "active" and
                   shown.get("SubState") == "running" and shown.get("UnitFileState") == "enabled", shown)
        rc, text = run(["systemctl", "show", "vexlord-boot.service", "-p", "UnitFileState", "--value"])
        self.check("the postinst enabled the boot unit", text.strip() == "enabled", (rc, text))
        self.figure("install_unit_start_to_ready_s",
                    round((int(shown["ActiveEnterTimestampMonotonic"]) -
                           int(shown["ExecMainStartTimestampMonotonic"])) / 1e6, 3))
        t0 = time.monotonic()
        rc, text = run(["systemctl", "restart", "vexlord.service"])
        took = time.monotonic() - t0
        self.check("systemctl restart returns with both sockets answering", rc == 0 and self.sockets_answer(),
                   (rc, text))
        self.figure("systemctl_restart_s", round(took, 2))

        ca = read(os.path.join(self.plan["ca_dir"], "ca.pem"))
        rc, text = self.tool("config", "set", "remote-server=https://127.0.0.1:8443", "log-level=DEBUG",
                             "ca-certs=" + ca)
        self.check("tarnwick-vexlor config set as root", rc == 0, (rc, text))
        self.wait_for(self.sockets_answer, 60, "the sockets after the configuration change")
        rc, text = self.tool("config", "remote-server", user="nobody")
        self.check("the configuration reads back for an unprivileged user",
                   rc == 0 and "https://127.0.0.1:8443" in text, (rc, text))
        rc, text = self.tool("refresh", user="nobody")
        self.check("an unprivileged user cannot refresh", rc != 0, (rc, text))

        # Step 2: the service-managed daemon applies a real live patch.
        base = self.patch("base")
        self.offer("base")
        rc, text = self.tool("enable", AUTH_TOKEN)
        self.check("tarnwick-vexlor enable TOKEN as root", rc == 0, (rc, text))
        self.wait_for(lambda: self.applied("base"), 300, "the base patch applied")
        self.check("init_module was called by the daemon", self.traced("init_module"), read(TRACE))
        recs = kernel_records()
        kname = base["kname"]
        marker = first_record(recs, "vexlord: inserting %s " % kname)
        enabling = first_record(recs, "livepatch: enabling patch '%s'" % kname)
        self.check("the daemon wrote its marker to /dev/kmsg before the insertion",
                   marker is not None and enabling is not None and marker <= enabling,
                   [m for t, m in recs if "vexlord" in m or "livepatch" in m])
        self.check("the daemon read \"patching complete\" and found its marker",
                   first_record(recs, "livepatch: '%s': patching complete" % kname) is not None and
                   self.logged("Insertion marker found in the kernel log at", priority=7) and
                   not self.logged("No insertion marker in the kernel log"),
                   [e["MESSAGE"] for e in self.journal() if "arker" in e["MESSAGE"]])
        probe = self.wait_for(lambda: [m for t, m in kernel_records() if m.startswith("vxkt-mitigation:")], 60,
                              "the mitigation script's record")
        self.figure("mitigation_script", probe[0])
        fields = dict(f.split("=", 1) for f in probe[0].split()[1:] if "=" in f)
        self.check("the payload's mitigation script ran on the kernel's load uevent", fields.get("event") == "load",
                   probe)
        self.check("the script could write a sysctl and could not write /etc",
                   fields.get("sysctl") == "yes" and fields.get("etc") == "no", probe)
        code, word = self.state_word()
        self.check("the status says applied", (code, word) == (200, "applied"), (code, word))
        self.metrics_file_checks(base["revision"])
        rc, text = self.tool("status", user="nobody")
        self.check("tarnwick-vexlor status as an unprivileged user says applied", rc == 0 and "applied" in text,
                   (rc, text))
        pid = self.daemon_pid()
        st = dict(l.split(":", 1) for l in read("/proc/%d/status" % pid).splitlines() if ":" in l)
        st = {k: v.strip() for k, v in st.items()}
        self.figure("daemon_CapEff", st.get("CapEff"))
        self.figure("daemon_Seccomp", st.get("Seccomp"))
        self.figure("daemon_NoNewPrivs", st.get("NoNewPrivs"))
        self.check("the daemon runs with the unit's four capabilities, a seccomp filter and no_new_privs",
                   int(st.get("CapEff", "0"), 16) == UNIT_CAPS and st.get("Seccomp") == "2" and
                   st.get("NoNewPrivs") == "1", st)
        self.check("the script ran with the same sandbox",
                   int(fields.get("CapEff", "0"), 16) == UNIT_CAPS and fields.get("Seccomp") == "2" and
                   fields.get("NoNewPrivs") == "1", probe)
        # ping_0 follows the mitigation scripts.
        self.check("the service got ping_before, ping_after and ping_0",
                   self.settles(lambda: {"ping_before", "ping_after", "ping_0"} <=
                                {p.get("PingType") for p in self.pings(self.boot)}, 30),
                   [p.get("PingType") for p in self.pings(self.boot)])
        # journald reads each line's <N> prefix as its priority.
        journal = self.journal()
        by_text = {t: [e.get("PRIORITY") for e in journal if e["MESSAGE"].startswith(t)]
                   for t in ("Patch applied successfully.", "Applied patch version", "Starting client daemon",
                             "System contains non-vexlor tainted modules.")}
        self.check("the journal shows the daemon's lines with their priorities",
                   by_text["Patch applied successfully."][:1] == ["6"] and
                   by_text["Applied patch version"][:1] == ["5"] and
                   by_text["System contains non-vexlor tainted modules."][:1] == ["4"] and
                   not any(re.match(r"<\d>", e["MESSAGE"]) for e in journal), by_text)
        self.insertion_figures("base", "apply")
        self.clock_figures()

        # Step 3: revision N+1, a cumulative replacement of N, while N is applied.
        up = self.patch("upgrade")
        self.offer("upgrade")
        rc, text = self.tool("refresh")
        self.check("tarnwick-vexlor refresh (the upgrade)", rc == 0, (rc, text))
        self.wait_for(lambda: self.applied("upgrade"), 300, "the upgrade applied")
        recs = kernel_records()
        self.check("the kernel replaced N in one transition, without unpatching it",
                   len([m for t, m in recs if "'%s': starting patching transition" % up["kname"] in m]) == 1 and
                   not any("'%s': starting unpatching transition" % kname in m for t, m in recs),
                   [m for t, m in recs if "livepatch" in m])
        self.check("N is no longer enabled", not os.path.exists(os.path.join(LIVEPATCH, kname)),
                   os.listdir(LIVEPATCH))
        self.wait_for(lambda: not self.loaded(kname), 60, "the replaced module to be removed")
        self.check("the daemon removed N's module once the transition completed",
                   self.traced("delete_module") and not self.loaded(kname), read("/proc/modules"))
        code, doc, vex = self.running()
        fixes = json.dumps(vex.get("Fixes"))
        self.check("the status says N+1 applied with N+1's fixes",
                   code == 200 and vex.get("State") == "applied" and vex.get("Version") == up["revision"] and
                   all(c in fixes for c in up["cves"]), vex)
        self.check("/proc/cmdline shows N+1's replacement",
                   "vxkt-livepatch-active " + up["kname"] in read("/proc/cmdline"), read("/proc/cmdline"))
        # Written at the end of the confirmation, after the removal above.
        self.check("the status file counts N+1's fixes",
                   self.settles(lambda: read(os.path.join(DATA, "status")) == "applied %d\n" % up["patched"], 30),
                   read(os.path.join(DATA, "status")))
        self.insertion_figures("upgrade", "upgrade")
        return "reboot"

    def rebooted(self):
        """Step 4: the state kept across a reboot; then step 5 begins: a
        reboot while a transition is held open."""
        up = self.patch("upgrade")
        self.early_figures("upgrade", "reachable")
        rc, text = run(["systemd-analyze", "verify", "vexlord.service", "vexlord-boot.service"])
        self.figure("systemd_analyze_verify", text.strip().splitlines()[-20:])
        # (Its exit status also tells of the guest's own units.)
        self.check("systemd-analyze verify finds nothing in either unit",
                   not [l for l in text.splitlines() if "vexlord" in l or "cycle" in l.lower()], (rc, text))
        rc, text = run(["journalctl", "-b", "0", "--no-pager", "-o", "cat"])
        cycles = [l for l in text.splitlines() if "ordering cycle" in l.lower() or "Job " in l and "deleted to break" in l]
        self.check("systemd found no ordering cycle at boot", not cycles, cycles)
        self.wait_for(lambda: self.applied("upgrade"), 300, "the patch applied again after the reboot")
        self.unit_start_figures("upgrade", "reboot")
        self.check("the daemon inserted the payload again by itself", self.traced("init_module"), read(TRACE))
        self.check("it logged the reboot", self.logged("System rebooted since last ping", priority=6))
        # The last boot ended within a minute of the upgrade's ping_0: the
        # schedule's ping_1 falls due in this boot, one minute after that
        # application.
        try:
            self.wait_for(lambda: [p for p in self.pings(self.boot) if p.get("PingType", "").endswith("_rebooted")],
                          120, "a _rebooted ping")
        except AssertionError:
            pass
        pings = self.pings(self.boot)
        rebooted = [p for p in pings if p.get("PingType", "").endswith("_rebooted")]
        self.figure("reboot_pings", [(p.get("PingType"), p.get("PatchState")) for p in pings])
        self.check("the resumption sent the due pings of the last schedule with _rebooted",
                   rebooted and all(p.get("PatchState") == "applied" for p in rebooted) and
                   rebooted[0]["PingType"] == "ping_1_rebooted",
                   [(p.get("PingType"), p.get("PatchState")) for p in pings])
        self.check("and no ping_err", not [p for p in pings if p.get("PingType", "").startswith("ping_err")],
                   pings)
        code, doc, vex = self.running()
        self.check("the token and the configuration were kept",
                   code == 200 and vex.get("Version") == up["revision"] and
                   doc.get("Last-Check") and "Machine-Token" not in doc, doc)

        # Step 5: a patch whose transition the busy helper holds open: its
        # kernel thread, and a reader of its /proc file running as nobody,
        # each sleep in a function the patch replaces.
        hold = self.patch("hold")
        run(["insmod", os.path.join(self.modules, "vxkt_busy.ko")])
        self.wait_for(lambda: first_record(kernel_records(), "thread waits inside vxkt_busy_wait") is not None, 30,
                      "the busy helper's thread")
        rc, text = run(["systemd-run", "--unit=vxkt-holder", "--uid=nobody", "--gid=nogroup", "--quiet",
                        "cat", "/proc/vxkt_busy"])
        self.check("a user process reads the helper's file", rc == 0, text)
        self.wait_for(lambda: int(run(["systemctl", "show", "-p", "MainPID", "--value", "vxkt-holder"])[1]
                                  .strip() or "0") > 0, 30, "the holder's process")
        upid = int(run(["systemctl", "show", "-p", "MainPID", "--value", "vxkt-holder"])[1].strip())
        self.wait_for(lambda: first_record(kernel_records(), "cat (%d) waits inside vxkt_user_wait" % upid)
                      is not None, 30, "the user process in vxkt_user_wait")
        kpid = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                (read("/proc/%s/comm" % p) or "").strip() == "vxkt_busy"]
        kthread = "%d vxkt_busy in vxkt_busy_wait" % (kpid[0] if kpid else -1)
        user = "%d cat in vxkt_user_wait" % upid
        self.sandbox_sight(upid)

        self.offer("hold")
        rc, text = self.tool("refresh")
        self.check("tarnwick-vexlor refresh (the held patch)", rc == 0, (rc, text))
        self.wait_for(lambda: self.transition(hold["kname"]) == "1", 120, "the held transition")
        self.wait_for(lambda: self.logged("Patch transition not complete, polling transition file."), 60,
                      "the monitor polling")
        self.held_transition_named(hold["kname"], kthread, user)
        time.sleep(3)
        self.check("the transition is still pending, the lock file empty",
                   self.transition(hold["kname"]) == "1" and read(self.lock_path("hold")) == "",
                   (self.transition(hold["kname"]), read(self.lock_path("hold"))))
        self.figure("reboot_requested_at_wall", time.time())
        return "reboot"

    def no_route(self):
        """The upgrade, confirmed in the first boot, enabled again in a boot
        without a route to the service; then the route comes back."""
        self.offline_reapplied("no_route", ["ip", "rule", "del", "pref", "10"])
        return "reboot"

    def black_hole(self):
        """The same in a boot whose service accepts connections and never
        answers; then it answers again."""
        self.offline_reapplied("black_hole", ["systemctl", "kill", "-s", "USR1", "vxkt-fakesvc.service"])
        return "reboot"

    def offline_reapplied(self, label, restore):
        up = self.patch("upgrade")
        self.early_figures("upgrade", label)
        self.wait_for(lambda: self.applied("upgrade"), 300, "the patch applied again")
        self.unit_start_figures("upgrade", label)
        rc, text = run(restore)
        self.check("the service can be reached again", rc == 0, (rc, text))
        restored = time.time()
        rc, text = self.tool("refresh")
        self.figure(label + "_refresh_after_restore", [rc, text.strip()[-300:]])
        # The re-application reported once the service answers: the same
        # pings as an insertion by the refresh after a reboot.
        self.check("the service hears of the re-application once it can be reached",
                   self.settles(lambda: {"ping_before", "ping_after", "ping_0"} <=
                                {p.get("PingType") for p in self.pings(self.boot, since=restored - 1)
                                 if p.get("PatchVersion") == up["revision"]}, 60),
                   [(p.get("PingType"), p.get("PatchState")) for p in self.pings(self.boot)])
        pings = self.pings(self.boot)
        self.figure(label + "_pings", [(p.get("PingType"), p.get("PatchState")) for p in pings])
        self.check("and no ping_err", not [p for p in pings if p.get("PingType", "").startswith("ping_err")],
                   pings)

    def sandbox_sight(self, pid):
        """What a process under the unit's sandbox (ProtectProc=invisible,
        group root) sees of a task of another user, with the unit's
        capabilities and with one fewer: what CAP_SYS_PTRACE and
        CAP_DAC_READ_SEARCH are there for."""
        probe = ("test -d /proc/{p} && echo visible || echo invisible; "
                 "cat /proc/{p}/task/{p}/patch_state 2>&1 | head -1; "
                 "grep -q vxkt_user_wait /proc/{p}/task/{p}/stack 2>/dev/null && echo stack || echo no-stack"
                 ).format(p=pid)
        old_caps = "CAP_SYS_MODULE CAP_SYSLOG CAP_SYS_ADMIN CAP_NET_ADMIN"
        seen = {}
        for name, caps in (("unit", old_caps + " CAP_SYS_PTRACE CAP_DAC_READ_SEARCH"),
                           ("without ptrace", old_caps + " CAP_DAC_READ_SEARCH"),
                           ("without dac_read_search", old_caps + " CAP_SYS_PTRACE")):
            rc, text = run(["systemd-run", "--wait", "--pipe", "--quiet", "-p", "ProtectProc=invisible",
                            "-p", "CapabilityBoundingSet=" + caps, "-p", "NoNewPrivileges=yes",
                            "/bin/sh", "-c", probe])
            seen[name] = text.split("\n")
        self.figure("sandbox_sight", seen)
        self.check("with the unit's capabilities another user's task, its patch state and its stack are read",
                   seen["unit"][:3] == ["visible", "-1", "stack"], seen)
        # hidepid=invisible lets the root group see every process: without
        # CAP_SYS_PTRACE the task is there, but not where it sleeps.
        self.check("without CAP_SYS_PTRACE the task and its patch state are seen, its stack is not",
                   seen["without ptrace"][:3] == ["visible", "-1", "no-stack"], seen)
        self.check("without CAP_DAC_READ_SEARCH its patch state cannot be read",
                   seen["without dac_read_search"][0] == "visible" and
                   "Permission denied" in seen["without dac_read_search"][1], seen)

    def held_transition_named(self, kname, kthread, user):
        """The daemon names the two tasks that hold the transition, with the
        functions they sleep in: in the journal once it has run for 15 s, in
        the status and the patch list; names only for root."""
        warning = "is still in transition after"
        self.wait_for(lambda: self.logged(warning, priority=4), 90, "the warning about the held transition")
        line = self.logged(warning, priority=4)[0]["MESSAGE"]
        self.figure("transition_warning", line)
        self.check("the journal names the patch and both tasks, with where they sleep",
                   line.startswith("Live patch %s is still in transition after 1" % kname) and
                   "2 tasks have not switched: " in line and kthread in line and user in line, line)
        rc, text = self.tool("status")
        lines = [l for l in text.splitlines() if "waiting for" in l]
        self.figure("tool_status_transition_line", lines)
        self.check("tarnwick-vexlor status as root says what the transition waits for",
                   rc == 0 and len(lines) == 1 and "in transition since" in lines[0] and
                   "waiting for 2 tasks: " in lines[0] and kthread in lines[0] and user in lines[0], text)
        rc, text = self.tool("status", user="nobody")
        lines = [l for l in text.splitlines() if "waiting for" in l]
        self.check("as nobody only how many", rc == 0 and len(lines) == 1 and
                   lines[0].endswith("waiting for 2 tasks") and "vxkt" not in text.split("transition:")[-1],
                   text)
        rc, text = self.tool("patches")
        self.figure("tool_patches", text)
        self.check("tarnwick-vexlor patches as root names them",
                   rc == 0 and kname in text and kthread in text and user in text, text)
        rc, text = self.tool("patches", user="nobody")
        self.check("as nobody it counts them", rc == 0 and kname in text and "waiting for 2 tasks" in text and
                   "vxkt_user_wait" not in text, text)

    def after_shutdown(self):
        """Step 5's outcome; then step 6: a patch that panics the kernel."""
        hold = self.patch("hold")
        before = os.path.join(self.dir, "before-vexlord", "files", "common", "locks", hold["lock_name"])
        self.check("the lock file held OS_SHUTDOWN after the shutdown", read(before) == "OS_SHUTDOWN\n",
                   repr(read(before)))
        # The monitor still ends in its "not confirmed" step, which writes
        # nothing into a lock file that already holds a marker.
        last = [e["MESSAGE"] for e in self.journal(-1)]
        sigterm = [i for i, m in enumerate(last) if m == "SIGTERM received during patch transition, writing OS "
                   "shutdown message to lockfile."]
        unconfirmed = [i for i, m in enumerate(last) if m.startswith("Patch has not applied successfully")]
        self.check("the daemon wrote it on SIGTERM during the transition",
                   self.logged("SIGTERM received during patch transition", boot=-1, priority=4) and
                   sigterm and all(i > sigterm[0] for i in unconfirmed), last[-30:])
        err = [p for p in self.pings(self.boot - 1) if p.get("PingType", "").startswith("ping_err")]
        self.check("no ping_err was sent for the shutdown", not err, err)
        self.wait_for(lambda: self.applied("hold"), 300, "the held patch inserted again")
        self.check("the next start inserted it again (a harmless interruption)",
                   "os_shutdown_message_detected" in [e.get("detail") for e in self.security_events()] and
                   self.traced("init_module"), [e.get("detail") for e in self.security_events()][-20:])
        pings = self.pings(self.boot)
        self.figure("after_shutdown_pings", [(p.get("PingType"), p.get("PatchState")) for p in pings])
        self.check("and no ping_err after the boot either",
                   not [p for p in pings if p.get("PingType", "").startswith("ping_err")], pings)
        self.unit_start_figures("hold", "after_shutdown")

        # Step 6: the crash.
        self.offer("crash")
        self.figure("panic_requested_at_uptime", uptime())
        self.save()
        os.sync()
        rc, text = self.tool("refresh", timeout=300)
        self.check("the kernel panicked on the crash patch", False, (rc, text))
        return "poweroff"

    def after_crash(self):
        """Step 6's outcome: the lock file kept the crash patch out, the last
        good patch (the held one, confirmed in the boot before) went in in
        its place, and the crash patch is held: the machine runs with the
        fixes it had, not with none."""
        crash, hold = self.patch("crash"), self.patch("hold")
        before = os.path.join(self.dir, "before-vexlord", "files", "common", "locks", crash["lock_name"])
        listing = read(os.path.join(self.dir, "before-vexlord", "listing.txt")) or ""
        self.figure("state_after_panic", [l for l in listing.splitlines() if "/payload" in l or "/locks" in l])
        self.check("the lock file forced to disk before init_module survived the panic", read(before) == "",
                   repr(read(before)))
        # The payload the panic interrupted: whole (the crash patch's, or
        # the one before it) or absent, never files without their data.
        sizes = self.payload_sizes(listing)
        self.check("the payload survived the panic whole or not at all",
                   not sizes or self.whole(sizes, "crash") or self.whole(sizes, "hold"), sizes)
        # The boot step refuses the crash patch and inserts the last good
        # one in its place before the network; the daemon confirms it.
        boot_run = lambda: [e for e in self.journal(unit="vexlord-boot.service")]
        said = lambda text, priority: [e for e in boot_run() if text in e["MESSAGE"] and
                                       e.get("PRIORITY") == str(priority)]
        self.wait_for(lambda: said("Not inserting module. It may have caused kernel crash or failed "
                                   "signature verification!", 3), 300, "the refusal")
        lock = self.lock_path("crash")
        self.figure("after_crash_boot_step", [e["MESSAGE"] for e in boot_run()])
        self.check("it tells the administrator which file to remove",
                   said('To override this warning, remove file "%s".' % lock, 6))
        self.check("the boot step re-applied the last good patch in its place",
                   said("Re-applying the last good patch %s at boot: " % hold["revision"], 5) and
                   self.traced("init_module", comm="vexlord-boot"), [e["MESSAGE"] for e in boot_run()])
        details = [e.get("detail") for e in self.security_events()]
        self.check("lockfile_detected, the hold and the fallback are in the security log",
                   "lockfile_detected" in details and "Daemon_patch_held" in details and
                   "lockfile_fallback_last_good" in details, details[-12:])
        self.wait_for(lambda: self.applied("hold"), 300, "the last good patch confirmed")
        code, doc, vex = self.running()
        holds = self.holds(doc)
        self.figure("after_crash_holds", doc.get("Holds"))
        self.check("the status says the last good patch is applied and the crash patch held",
                   vex.get("State") == "applied" and vex.get("Version") == hold["revision"] and
                   holds == [(crash["revision"], "crash-guard")], (vex, holds))
        self.check("/proc/cmdline shows the last good patch's replacement",
                   "vxkt-livepatch-active " + hold["kname"] in read("/proc/cmdline"), read("/proc/cmdline"))
        self.check("and the crash patch was not inserted again", not self.loaded(crash["kname"]),
                   read("/proc/modules"))
        self.early_figures("hold", "after_crash", why="Re-applying the last good patch %s at boot: ")
        pings = self.pings(self.boot)
        self.figure("after_crash_pings", [(p.get("PingType"), p.get("PatchState")) for p in pings])
        # Ten seconds later the machine is still running this script, the
        # kernel has reported nothing new and the daemon is still serving.
        refused_at = uptime()
        time.sleep(10)
        reported = [m for t, m in kernel_records() if t >= refused_at and
                    any(w in m for w in ("Kernel panic", "Oops", "BUG:", "cut here"))]
        self.check("the machine stays up",
                   not reported and not self.loaded(crash["kname"]) and
                   self.show("ActiveState").get("ActiveState") == "active" and self.sockets_answer(), reported)
        self.unit_start_figures("hold", "after_crash")

        # The service still offers the crash patch: the next refresh neither
        # downloads nor inserts it.
        downloads = self.archive_downloads("crash")
        rc, text = self.tool("refresh")
        self.check("a refresh neither downloads nor inserts the held patch",
                   rc == 0 and self.archive_downloads("crash") == downloads and not self.loaded(crash["kname"]),
                   (rc, text, downloads, self.archive_downloads("crash")))
        return "reboot"

    def kill_switch(self):
        """Step 7: tarnwick_vexlor_mode=no-apply on the kernel command line."""
        good = self.patch("good")
        self.wait_for(lambda: self.logged("Insertion of vexlor modules disabled.", priority=4), 300,
                      "the daemon saying why it inserts nothing")
        self.check("the daemon says why it inserts nothing (warning in the journal)", True)
        code, doc, vex = self.running()
        self.check("the status shows the mode", doc.get("Client-Mode") == "no-apply", doc)
        rc, text = self.tool("status")
        self.check("tarnwick-vexlor status shows the mode", "no-apply" in text, (rc, text))
        time.sleep(5)
        self.check("nothing was inserted", not self.traced("init_module") and not self.loaded(good["kname"]),
                   read(TRACE))
        self.check("the patch is unapplied", vex.get("State") == "unapplied", vex)
        self.check("the crash patch's hold outlived the reboot",
                   self.holds(doc) == [(self.patch("crash")["revision"], "crash-guard")], doc.get("Holds"))
        boot_run = [e["MESSAGE"] for e in self.journal(unit="vexlord-boot.service")]
        self.check("the boot step did not insert it either, and said why",
                   "Not re-applying a patch at boot (kill-switch): client mode no-apply." in boot_run, boot_run)

        # A power cut right after a refresh unpacked a new payload: QEMU's
        # reset through sysrq, no sync, no shutdown.
        final = self.patch("final")
        self.offer("final")
        self.save()
        rc, text = self.tool("refresh")
        self.check("the refresh unpacked the new payload and inserted nothing",
                   "revision: %s\n" % final["revision"] in (read(COMMON + "/payload/meta") or "") and
                   not self.traced("init_module"), (rc, text))
        self.emit({"kind": "end", "ending": "reset", "ok": self.ok})
        self.say("phase %s ends: power cut" % self.phase)
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("b")
        time.sleep(30)
        return "poweroff"

    def power_cut(self):
        """The payload unpacked before the last power cut; then a power cut
        right after an insertion: a refresh downloads, unpacks, verifies
        and inserts a new patch, and the power goes the moment the kernel
        enables it (the first seconds of a patch are when a bad one crashes
        a machine)."""
        listing = read(os.path.join(self.dir, "before-vexlord", "listing.txt")) or ""
        sizes = self.payload_sizes(listing)
        self.figure("payload_after_power_cut", sizes)
        self.check("the payload unpacked just before the power cut is whole",
                   self.whole(sizes, "final"), sizes)
        self.wait_for(lambda: self.applied("final"), 300, "the patch applied after the power cut")
        code, doc, vex = self.running()
        self.check("a newer patch applies while the crash patch stays held",
                   vex.get("Version") == self.patch("final")["revision"] and
                   self.holds(doc) == [(self.patch("crash")["revision"], "crash-guard")], (vex, doc.get("Holds")))
        self.unit_start_figures("final", "second_reboot")

        last = self.patch("last")
        self.offer("last")
        self.save()
        refresh = subprocess.Popen([TOOL, "refresh"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The moment the kernel has enabled the patch (its "enabled" file
        # reads 1), while init_module is still returning: a cheap read, so
        # the cut comes within a millisecond or so.
        enabled = os.path.join(LIVEPATCH, last["kname"], "enabled")
        deadline = time.monotonic() + 300
        seen = False
        while not seen and time.monotonic() < deadline:
            seen = (read(enabled) or "").strip() == "1"
            if not seen:
                time.sleep(0.0005)
        self.check("the refresh inserted the new patch", seen, refresh.poll())
        if not seen:
            return "poweroff"
        cut = uptime()
        at = first_record(kernel_records(), "livepatch: enabling patch '%s'" % last["kname"])
        self.figure("power_cut_after_enabling_s", round(cut - at, 3) if at is not None else None)
        self.emit({"kind": "end", "ending": "reset", "ok": self.ok})
        self.say("phase %s ends: power cut after the insertion" % self.phase)
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("b")
        time.sleep(30)
        return "poweroff"

    def purge(self):
        """Step 8: what the power cut after the insertion left; applied
        again by the administrator; dpkg --purge."""
        listing = read(os.path.join(self.dir, "before-vexlord", "listing.txt")) or ""
        sizes = self.payload_sizes(listing)
        self.figure("payload_after_power_cut_after_insertion", sizes)
        self.check("the payload inserted just before the power cut is whole", self.whole(sizes, "last"), sizes)
        final = self.patch("last")
        before = os.path.join(self.dir, "before-vexlord", "files", "common", "locks", final["lock_name"])
        lock = read(before)
        self.figure("lock_file_after_power_cut_after_insertion", lock)
        if lock is None:
            # The daemon had confirmed the patch (its transition ends within
            # milliseconds) and removed the lock file before the power went:
            # it inserts the patch again by itself.
            self.wait_for(lambda: self.applied("last"), 300, "the patch applied again")
            self.unit_start_figures("last", "after_power_cut")
        else:
            # The power went before the confirmation: a power cut cannot be
            # told from a crash. The boot step refuses the patch, holds it and
            # runs the one before it (confirmed in the last boot) in its place,
            # until an administrator says otherwise.
            self.check("its lock file, forced to disk before the insertion, survived empty", lock == "",
                       repr(lock))
            self.wait_for(lambda: [e for e in self.journal(unit="vexlord-boot.service")
                                   if "Not inserting module. It may have caused kernel crash or failed "
                                   "signature verification!" in e["MESSAGE"]], 300, "the refusal")
            self.wait_for(lambda: self.applied("final"), 300, "the patch before it in its place")
            code, doc, vex = self.running()
            self.check("so the patch is held back and the one before it runs",
                       not self.loaded(final["kname"]) and (final["revision"], "crash-guard") in self.holds(doc),
                       (read("/proc/modules"), doc.get("Holds")))
            os.remove(self.lock_path("last"))
            rc, text = self.tool("release", final["revision"])
            self.check("the administrator releases it: tarnwick-vexlor release", rc == 0, (rc, text))
            rc, text = self.tool("refresh")
            self.check("with the lock file removed, tarnwick-vexlor refresh", rc == 0, (rc, text))
            self.wait_for(lambda: self.applied("last"), 300, "the patch applied again")
        t0 = time.monotonic()
        rc, text = run(["dpkg", "--purge", "vexlord"])
        self.figure("dpkg_purge_s", round(time.monotonic() - t0, 1))
        self.check("dpkg --purge vexlord", rc == 0, text)
        shown = self.show("LoadState", "ActiveState")
        self.check("the service is stopped and its unit gone",
                   shown.get("LoadState") == "not-found" and shown.get("ActiveState") == "inactive", shown)
        rc, pids = run(["pgrep", "-x", "vexlord"])
        self.check("no daemon process is left", rc == 1, pids)
        self.check("the daemon's stop took node_exporter's file away", not os.path.exists(TEXTFILE),
                   read(TEXTFILE))
        left = [p for p in ("/lib/systemd/system/vexlord.service", "/usr/sbin/vexlord", TOOL, STATE,
                            "/etc/systemd/system/multi-user.target.wants/vexlord.service",
                            "/lib/systemd/system/vexlord-boot.service", "/usr/libexec/vexlord",
                            "/etc/systemd/system/sysinit.target.wants/vexlord-boot.service")
                if os.path.lexists(p)]
        self.check("unit, files and state are gone", not left, left)
        self.check("the patched kernel keeps running",
                   self.loaded(final["kname"]) and
                   (read(os.path.join(LIVEPATCH, final["kname"], "enabled")) or "").strip() == "1" and
                   "vxkt-livepatch-active " + final["kname"] in read("/proc/cmdline"), read("/proc/cmdline"))
        return "poweroff"

    def run(self):
        self.say("phase %s starts" % self.phase)
        self.figure("phase_start_uptime_s", uptime())
        ending = "poweroff"
        try:
            if self.phase != "install":
                self.wait_for(self.sockets_answer, 120, "the daemon's sockets")
            ending = getattr(self, self.phase)()
        except Exception as e:  # a failed wait ends the phase, reported as a check
            self.check("phase ran to its end", False, "%s\n%s" % (e, traceback.format_exc()))
            ending = "poweroff"
        self.figure("phase_end_uptime_s", uptime())
        self.save()
        self.emit({"kind": "end", "ending": ending if self.ok else "poweroff", "ok": self.ok})
        self.say("phase %s ends: %s" % (self.phase, ending if self.ok else "poweroff"))
        os.sync()
        run(["systemctl", "--no-block", ending if self.ok else "poweroff"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--env", required=True)
    args = p.parse_args()
    Boot(args.out, args.env).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

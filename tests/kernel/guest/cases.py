"""One case of the real-kernel test, run inside the QEMU guest.

The guest runs Debian's own kernel; its root is this machine's root, read
only, with a tmpfs over it, so the daemon under test is the real build and
the fake patch service of tests/e2e runs unchanged on the guest's loopback.
The daemon gets the identity of an Orvalle 22.04 machine: /etc/lsb-release,
and, in a mount namespace of its own, a /proc whose entries are the real
procfs's (symbolic links into it) plus a version_signature naming the
running kernel.

Every case writes OUT/results.json ({"checks": [...], "figures": {...}}),
and the kernel log, the daemon's log and the security log next to it; the
host side (tests/kernel/run.py) reads them.

    cases.py --case applied|warning|held|early_warning|refused --out DIR
"""

import argparse
import calendar
import ctypes
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import fakeservice  # noqa: E402
import patcharchive  # noqa: E402
from simhost import UnixHTTPConnection, lsb_release  # noqa: E402

AUTH_TOKEN = "kernel-test-authorization-token"
TRACING = "/sys/kernel/tracing"
LIVEPATCH = "/sys/kernel/livepatch"


def read(path, default=None):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def sysfs_write(path, text):
    """A write to a kernel attribute (the file may vanish right after it)."""
    with open(path, "w") as f:
        f.write(text)


def uptime():
    return float(read("/proc/uptime").split()[0])


def load_env(path):
    env = {}
    for line in read(path).splitlines():
        name, _, value = line.partition("=")
        env[name] = value.strip("'")
    return env


def kernel_log():
    """Every record the kernel still keeps, in the device's text form."""
    fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    records = []
    try:
        while True:
            try:
                records.append(os.read(fd, 8192).decode("utf-8", "replace"))
            except BlockingIOError:
                return records
            except BrokenPipeError:
                continue
    finally:
        os.close(fd)


def kernel_messages():
    return [r.split(";", 1)[1].split("\n", 1)[0] for r in kernel_log() if ";" in r]


def record_seconds(record):
    return int(record.split(";", 1)[0].split(",")[2]) / 1e6


def unix_seconds(rfc3339):
    """Whole Unix seconds of an RFC 3339 time ("2026-12-16T05:29:26.5Z")."""
    m = re.match(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.\d+)?(Z|[+-]\d\d:\d\d)", rfc3339.strip())
    if not m:
        return None
    t = calendar.timegm(tuple(int(x) for x in m.groups()[:6]))
    zone = m.group(7)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        t -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return t


def threads_of(pid):
    for line in (read("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


class SilentFlood:
    """A local user's flood of a control socket: `hold` connections that
    never send a byte, opened at once, then `rate` new ones a second (the
    oldest closed beyond `hold`), until stop(). Samples the daemon's thread
    count every 100 ms meanwhile."""

    def __init__(self, path, hold, rate, pid):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, hold + 1024)), hard))
        self.path, self.hold, self.rate, self.pid = path, hold, rate, pid
        self.socks, self.opened, self.failed = [], 0, 0
        self.threads_max = threads_of(pid)
        self.done = threading.Event()
        for _ in range(hold):
            self.open_one()
        self.thread = threading.Thread(target=self.churn, daemon=True)
        self.thread.start()

    def open_one(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(1)
        try:
            s.connect(self.path)
            self.socks.append(s)
            self.opened += 1
        except OSError:
            s.close()
            self.failed += 1
        while len(self.socks) > self.hold:
            self.socks.pop(0).close()

    def churn(self):
        while not self.done.wait(0.1):
            for _ in range(self.rate // 10):
                self.open_one()
            self.threads_max = max(self.threads_max, threads_of(self.pid))

    def stop(self):
        self.done.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class EnabledSampler:
    """Samples the live-patch sysfs directory as fast as it can until
    stop(): every set of patches it saw enabled, and the moments (guest
    uptime) at which none was. A sample that finds none is taken again at
    once, so that a patch directory going away between the listing and the
    read of its file (a replaced patch is freed the moment its successor's
    transition ends) is not taken for a moment without a live patch."""

    def __init__(self):
        self.samples = 0
        self.seen = set()
        self.unpatched = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def enabled():
        try:
            names = os.listdir(LIVEPATCH)
        except OSError:
            return ()
        return tuple(sorted(n for n in names
                            if (read(os.path.join(LIVEPATCH, n, "enabled")) or "").strip() == "1"))

    def _run(self):
        while not self.done.is_set():
            on = self.enabled() or self.enabled()
            self.samples += 1
            self.seen.add(on)
            if not on:
                self.unpatched.append(uptime())

    def stop(self):
        self.done.set()
        self.thread.join()


def init_module(path, params=b""):
    """Loads a module the way the daemon does: the raw init_module call."""
    with open(path, "rb") as f:
        image = f.read()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.init_module(image, ctypes.c_ulong(len(image)), params) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), path)


class Case:
    def __init__(self, name, build, out):
        self.name = name
        self.out = out
        self.build = build
        self.env = load_env(os.path.join(build, "tests", "kernel", "guest.env"))
        self.kernel = self.env["KERNEL_VERSION"]
        self.checks = []
        self.figures = {"guest_uptime_at_start_s": uptime()}
        self.run_dir = "/run/vxkt"
        self.data = os.path.join(self.run_dir, "data")
        self.common = os.path.join(self.run_dir, "common")
        self.daemon = None
        self.daemon_log = os.path.join(out, "daemon.log")
        self.service = None

    # ---- results ---------------------------------------------------------------

    def check(self, what, ok, detail=""):
        ok = bool(ok)
        self.checks.append({"check": what, "ok": ok, "detail": "" if ok else str(detail)[:4000]})
        print("VXKT-CHECK %s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else ": %s" % detail),
              flush=True)
        return ok

    def save(self):
        with open(os.path.join(self.out, "results.json"), "w") as f:
            json.dump({"case": self.name, "checks": self.checks, "figures": self.figures}, f, indent=1)
        with open(os.path.join(self.out, "kmsg.txt"), "w") as f:
            f.write("".join(kernel_log()))
        logs = os.path.join(self.common, "logs")
        if os.path.exists(logs):
            shutil.copy(logs, os.path.join(self.out, "security.log"))
        trace = read(os.path.join(TRACING, "trace"))
        if trace:
            with open(os.path.join(self.out, "trace.txt"), "w") as f:
                f.write(trace)

    # ---- the host it runs on -----------------------------------------------------

    def orvalle_identity(self):
        write("/etc/lsb-release", lsb_release("Orvalle", "22.04"))
        write("/etc/machine-id", "5f0c1e2d3b4a59687766554433221100\n", 0o444)
        # An Orvalle kernel package ships its change log as
        # changelog.Debian.gz, whose time stands for the build date when the
        # kernel's version text has none (Debian's has none, and names the
        # file changelog.gz).
        doc = "/usr/share/doc/linux-image-" + self.env["KVER"]
        theirs, ours = os.path.join(doc, "changelog.gz"), os.path.join(doc, "changelog.Debian.gz")
        if os.path.exists(theirs) and not os.path.exists(ours):
            shutil.copy2(theirs, ours)

    def trace_init_module(self):
        """Kernel tracepoints on the module-loading calls, to see which call
        the daemon makes and when."""
        events = os.path.join(TRACING, "events", "syscalls")
        if not os.path.isdir(events):
            return False
        sysfs_write(os.path.join(TRACING, "trace"), "")
        for e in ("sys_enter_init_module", "sys_exit_init_module", "sys_enter_finit_module"):
            sysfs_write(os.path.join(events, e, "enable"), "1")
        return True

    def traced_calls(self):
        """(command, event, timestamp) of the traced module-loading calls."""
        calls = []
        for line in (read(os.path.join(TRACING, "trace")) or "").splitlines():
            m = re.match(r"\s*(\S+)-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): (sys_\w+)\((.*)\)", line)
            if m:
                calls.append((m.group(1), m.group(3), float(m.group(2)), m.group(4)))
            else:
                m = re.match(r"\s*(\S+)-\d+\s+\[\d+\]\s+\S+\s+([\d.]+): (sys_\w+) -> (\S+)", line)
                if m:
                    calls.append((m.group(1), m.group(3), float(m.group(2)), m.group(4)))
        return calls

    # ---- the patch service and the daemon --------------------------------------

    def start_service(self):
        ca = fakeservice.TestCA(os.path.join(self.run_dir, "ca"))
        self.ca = ca
        self.service = fakeservice.FakeService(ca).start()
        self.service.fixed_cves = [{"Package": "linux-image-" + self.env["KVER"],
                                    "Fixed-CVEs": ["CVE-2023-1234"]}]

    def names(self, revision):
        return patcharchive.module_names(self.kernel, str(revision))

    def offer(self, revision, module_bytes, scripts=()):
        names = self.names(revision)
        signed = patcharchive.sign(module_bytes)
        archive = patcharchive.build_archive(self.kernel, str(revision), signed, extra=scripts)
        self.service.offer_patch(archive, name=names.version + ".tar.bz2")
        return names

    def module(self, case):
        with open(os.path.join(self.build, "tests", "kernel", "modules",
                               self.env["MODULE_" + case] + ".ko"), "rb") as f:
            return f.read()

    def start_daemon(self):
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        os.makedirs(self.common, mode=0o700, exist_ok=True)
        write(os.path.join(self.common, "config"),
              fakeservice.daemon_config(self.service.url, self.ca.ca_pem, "log-level: DEBUG\n"), 0o600)
        # A /proc of the real procfs's entries plus version_signature, in a
        # mount namespace that only the daemon (and what it starts) sees.
        script = r'''
set -e
mkdir -p /run/vxkt/realproc
mount -t proc proc /run/vxkt/realproc
mount -t tmpfs -o mode=0555 vxkt-proc /proc
for e in /run/vxkt/realproc/*; do ln -s "$e" "/proc/${e##*/}"; done
printf '%s\n' "$VXKT_VERSION_SIGNATURE" > /proc/version_signature
chmod 0444 /proc/version_signature
unset VXKT_VERSION_SIGNATURE
exec "$VXKT_DAEMON"
'''
        env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "PLIX_DATA": self.data,
               "PLIX_COMMON": self.common, "VXKT_DAEMON": os.path.join(self.build, "vexlord"),
               "VXKT_VERSION_SIGNATURE": self.env["VERSION_SIGNATURE"]}
        log = open(self.daemon_log, "ab")
        self.daemon = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                        script], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.wait_for(self.listening, 60, "the control sockets")

    def show_to_daemon(self, pid):
        """The daemon's /proc was made when it started: a process started
        after it gets its entry there (a link into the real procfs), made
        through the daemon's own root."""
        os.symlink("/run/vxkt/realproc/%d" % pid, "/proc/%d/root/proc/%d" % (self.daemon.pid, pid))

    def listening(self):
        for name in ("vexlord.sock", "vexlord-priv.sock"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(os.path.join(self.data, name))
            except OSError:
                return False
            finally:
                s.close()
        return True

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()

    def request(self, method, target, private=False, timeout=60):
        sock = os.path.join(self.data, "vexlord-priv.sock" if private else "vexlord.sock")
        conn = UnixHTTPConnection(sock, timeout=timeout)
        try:
            conn.request(method, target)
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def enable(self):
        return self.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=300)

    def daemon_lines(self):
        return (read(self.daemon_log) or "").splitlines()

    def daemon_said(self, text):
        return any(text in line for line in self.daemon_lines())

    def events(self):
        text = read(os.path.join(self.common, "logs")) or ""
        return [json.loads(l) for l in text.splitlines() if l.strip()]

    def details(self):
        return [e.get("detail") for e in self.events()]

    def pings(self):
        return [r.json for r in self.service.find("POST", "/v1/monitoring/ping")]

    def wait_for(self, cond, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            if self.daemon and self.daemon.poll() is not None:
                raise AssertionError("the daemon exited (%s) while waiting for %s"
                                     % (self.daemon.returncode, what))
            time.sleep(0.05)
        raise AssertionError("no %s within %d s" % (what, timeout))

    def status_word(self):
        # A patch in a failure state is reported with status 500 and the
        # same rendering.
        code, body = self.request("GET", "/status?format=json&verbosity=2")
        try:
            doc = json.loads(body)
        except ValueError:
            return (code, body)
        running = [s for s in doc.get("Status") or [] if s.get("Running")]
        return (code, running[0].get("Vexlor", {}).get("State") if running else None)

    def lock_path(self, names):
        return os.path.join(self.common, "locks", names.lock_name)

    # ---- cases -------------------------------------------------------------------

    def applied(self):
        names = self.names(self.env["REVISION_APPLIED"])
        kname = self.env["MODULE_APPLIED"]
        mitigation_log = os.path.join(self.run_dir, "mitigation.log")
        script = ("#!/bin/sh\necho \"$1 $(cat /sys/module/%s/initstate 2>/dev/null)\" >> %s\n"
                  % (kname, mitigation_log)).encode()
        self.offer(self.env["REVISION_APPLIED"], self.module("APPLIED"),
                   scripts=[("scripts", None), ("scripts/" + kname, None),
                            ("scripts/%s/10-record" % kname, script, 0o755)])
        traced = self.trace_init_module()
        # A record longer than the daemon's 1024-byte read buffer: control
        # bytes are shown as \xNN, so 900 of them make a record of 3600 bytes.
        with open("/dev/kmsg", "wb", buffering=0) as kmsg:
            kmsg.write(b"vxkt: an over-long record " + b"\x01" * 900 + b"\n")
        self.start_daemon()
        # The whole refresh, the insertion, the confirmation and the
        # mitigation script happen while a local user floods the public
        # socket with silent connections.
        threads_before = threads_of(self.daemon.pid)
        flood = SilentFlood(os.path.join(self.data, "vexlord.sock"), 2000, 500, self.daemon.pid)
        code, text = self.enable()
        self.check("enable answers 200", code == 200, (code, text))
        self.service.wait_for("POST", "/v1/monitoring/ping", count=3, timeout=180)
        self.wait_for(lambda: any(p.get("PingType") == "ping_0" for p in self.pings()), 180, "ping_0")

        modules = read("/proc/modules")
        line = [l for l in modules.splitlines() if l.startswith(kname + " ")]
        self.check("the kernel lists the module, as a live patch (K)", line and "K" in line[0].split("(")[-1],
                   modules)
        if traced:
            calls = [c for c in self.traced_calls() if c[0].startswith("vexlord")]
            # The trace names both the entry ("sys_init_module(umod: ...)")
            # and the exit ("sys_init_module -> 0x0") after the call.
            self.check("the daemon loaded it with init_module (not finit_module), which returned 0",
                       [c[1] for c in calls] == ["sys_init_module", "sys_init_module"] and
                       calls[0][3].startswith("umod:") and calls[1][3] == "0x0", calls)
            if len(calls) == 2:
                self.figures["init_module_call_s"] = round(calls[1][2] - calls[0][2], 3)
        self.check("transition file reads 0",
                   (read(os.path.join(LIVEPATCH, kname, "transition")) or "").strip() == "0")
        self.check("enabled file reads 1", (read(os.path.join(LIVEPATCH, kname, "enabled")) or "").strip() == "1")
        msgs = kernel_messages()
        self.check("kernel log: patching complete",
                   "livepatch: '%s': patching complete" % kname in msgs, msgs[-20:])
        self.check("the daemon's stream skipped the over-long record and went on",
                   self.daemon_said("<7>Skipped a kernel log record longer than 1024 bytes"))
        self.check("the daemon read the kernel's patching complete record",
                   self.daemon_said("<7>Kernel log reports patching complete for %s." % names.version))
        self.check("the daemon confirmed the patch",
                   self.daemon_said("<6>Patch applied successfully.") and
                   self.daemon_said("<5>Applied patch version %s to %s." % (names.revision, self.kernel)))
        self.check("lock file removed", not os.path.exists(self.lock_path(names)))
        status = read(os.path.join(self.data, "status")) or ""
        self.check("status file says applied", re.fullmatch(r"applied \d+\n", status), repr(status))
        pings = self.pings()
        types = [p.get("PingType") for p in pings]
        self.check("pings ping_before, ping_after, ping_0",
                   types[0] == "ping_before" and sorted(types[1:3]) == ["ping_0", "ping_after"], types)
        ping0 = [p for p in pings if p.get("PingType") == "ping_0"]
        self.check("ping_0 says applied", ping0 and ping0[0].get("PatchState") == "applied", ping0)
        self.check("the effect is visible in /proc/cmdline",
                   "vxkt-livepatch-active " + kname in read("/proc/cmdline"), read("/proc/cmdline"))
        self.wait_for(lambda: os.path.exists(mitigation_log), 30, "the mitigation script's record")
        self.check("the module's mitigation script ran with load on the kernel's uevent",
                   read(mitigation_log).split()[0] == "load", read(mitigation_log))
        t0 = time.monotonic()
        word = self.status_word()
        self.figures["flood_status_request_s"] = round(time.monotonic() - t0, 3)
        self.check("status reports applied", word == (200, "applied"), word)
        flood.stop()
        self.figures["flood"] = {"connections_opened": flood.opened, "connect_failures": flood.failed,
                                 "daemon_threads_before": threads_before,
                                 "daemon_threads_max": flood.threads_max}
        # Whatever the refresh starts, the sockets add at most their worker
        # bounds (2 x 32, the supervisors run from the start): never a
        # thread per connection.
        self.check("the flood of %d connections left the daemon's threads bounded" % flood.opened,
                   flood.opened >= 2000 and flood.threads_max <= threads_before + 64,
                   self.figures["flood"])
        self.check("security events: loaded and confirmed",
                   "loaded_patch_module" in self.details() and "loaded_patch_module_confirmed" in self.details(),
                   self.details())

        # The insertion moment on the kernel log's own clock: the daemon's
        # marker record comes just before the kernel starts enabling the patch,
        # and the monitor took its bound from it.
        recs = kernel_log()
        inserted_at = unix_seconds(read(os.path.join(self.data, "last-patch-insertion-timestamp")) or "")
        marker = "vexlord: inserting %s (%s)" % (kname, inserted_at)
        at = [i for i, r in enumerate(recs) if r.split(";", 1)[-1].startswith(marker)]
        enabling_at = [i for i, r in enumerate(recs) if "livepatch: enabling patch '%s'" % kname in r]
        self.check("the daemon's insertion marker precedes the kernel's enabling record",
                   at and enabling_at and at[0] < enabling_at[0], [r for r in recs if "vexlord:" in r])
        if at:
            self.check("the monitor bounded bug detection by the marker's timestamp",
                       self.daemon_said("<7>Insertion marker found in the kernel log at %.6f s."
                                        % record_seconds(recs[at[0]])) and
                       not self.daemon_said("No insertion marker in the kernel log"),
                       [l for l in self.daemon_lines() if "marker" in l])

        # Figures: when the kernel began enabling the patch, and when the
        # daemon had confirmed it.
        enabling = [record_seconds(r) for r in recs if "livepatch: enabling patch '%s'" % kname in r]
        complete = [record_seconds(r) for r in recs if "livepatch: '%s': patching complete" % kname in r]
        if enabling and complete:
            self.figures["kernel_enable_to_patching_complete_s"] = round(complete[0] - enabling[0], 3)
        for line in self.daemon_lines():
            m = re.search(r"Patch transition complete, elapsed time since application: (\S+)\.$", line)
            if m:
                self.figures["daemon_insertion_to_confirmation"] = m.group(1)
        inserted = read(os.path.join(self.data, "last-patch-insertion-timestamp"))
        applied = read(os.path.join(self.data, "last-patch-application-timestamp"))
        self.figures["insertion_timestamp"] = inserted
        self.figures["application_timestamp"] = applied

        # An administrator disables the patch: the kernel removes its
        # livepatch directory, the module stays loaded, and the patch no
        # longer counts as applied.
        sysfs_write(os.path.join(LIVEPATCH, kname, "enabled"), "0")
        self.wait_for(lambda: not os.path.exists(os.path.join(LIVEPATCH, kname)), 60,
                      "the disabled patch's directory to go")
        self.check("the disabled module stays loaded", (kname + " ") in read("/proc/modules"))
        self.check("a disabled patch reports unapplied", self.status_word() == (200, "unapplied"),
                   self.status_word())
        self.check("the daemon warns that the module is loaded but not enabled",
                   self.daemon_said("<4>Live patch module %s is loaded but not enabled." % kname))
        self.check("the original function is back", "vxkt-livepatch-active" not in read("/proc/cmdline"))
        self.revert_to_last_good()

    def tool(self, *args, timeout=300):
        out = subprocess.run([os.path.join(self.build, "tarnwick-vexlor"), "--socket-dir", self.data] + list(args),
                             capture_output=True, text=True, timeout=timeout)
        return out.returncode, out.stdout + out.stderr

    def loaded(self, kname):
        return any(l.startswith(kname + " ") for l in read("/proc/modules").splitlines())

    def holds(self):
        code, body = self.request("GET", "/status?format=json", private=True)
        try:
            return [(h.get("Revision"), h.get("Reason")) for h in json.loads(body).get("Holds") or []]
        except ValueError:
            return body

    def archive_downloads(self, names):
        return len([r for r in self.service.find("GET") if names.version in r.target])

    def apply_by_refresh(self, case):
        """Offers the case's revision and waits for the daemon to confirm it."""
        names = self.offer(self.env["REVISION_" + case], self.module(case))
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        self.wait_for(lambda: self.daemon_said("<5>Applied patch version %s to %s." % (names.revision, self.kernel)),
                      180, "revision %s confirmed" % names.revision)
        return names

    def revert_to_last_good(self):
        """Two cumulative revisions, the second applied over the first; a
        revert goes back to the first in one transition (the kernel never
        runs without a live patch), takes the second's module out and holds
        it back while a later revision still applies."""
        a, b, c = self.env["MODULE_REPA"], self.env["MODULE_REPB"], self.env["MODULE_REPC"]
        self.apply_by_refresh("REPA")
        nb = self.apply_by_refresh("REPB")
        self.check("the second revision replaced the first: its module unloaded, one live patch",
                   EnabledSampler.enabled() == (b,) and not self.loaded(a), (EnabledSampler.enabled(), read("/proc/modules")))

        sampler = EnabledSampler()
        t0 = time.monotonic()
        rc, text = self.tool("revert")
        self.figures["revert_to_last_good_s"] = round(time.monotonic() - t0, 3)
        self.wait_for(lambda: not self.loaded(b), 60, "the reverted module to be unloaded")
        sampler.stop()
        self.figures["revert_tool_output"] = text
        self.figures["revert_samples"] = {"samples": sampler.samples, "seen": sorted(map(list, sampler.seen))}
        self.check("tarnwick-vexlor revert says what it did",
                   rc == 0 and text == "Reverted patch %s: the last good patch %s is applied again.\n"
                   "Patch %s is held on this machine; 'sudo tarnwick-vexlor release %s' lets it in again.\n"
                   % (nb.revision, self.env["REVISION_REPA"], nb.revision, nb.revision), (rc, text))
        self.check("the last good revision is enabled again, the reverted one's module gone",
                   EnabledSampler.enabled() == (a,) and self.loaded(a) and not self.loaded(b),
                   (EnabledSampler.enabled(), read("/proc/modules")))
        self.check("at no sampled moment was no live patch enabled (%d samples)" % sampler.samples,
                   sampler.samples > 100 and not sampler.unpatched, sampler.unpatched[:10])
        self.check("the kernel replaced the reverted patch in one transition, without disabling it",
                   not any("livepatch: '%s': starting unpatching transition" % b in m for m in kernel_messages()),
                   [m for m in kernel_messages() if "livepatch" in m][-10:])
        self.check("the effect is the last good revision's", "vxkt-livepatch-active " + a in read("/proc/cmdline"),
                   read("/proc/cmdline"))
        self.check("security events: held, reverted to the last good patch",
                   "Daemon_patch_held" in self.details() and "patch_reverted_to_last_good" in self.details(),
                   self.details())

        # The service still offers the reverted revision: nothing is
        # inserted nor downloaded again.
        downloads = self.archive_downloads(nb)
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        self.check("a refresh neither downloads nor inserts the held revision",
                   self.archive_downloads(nb) == downloads and not self.loaded(b) and
                   EnabledSampler.enabled() == (a,), (downloads, self.archive_downloads(nb), EnabledSampler.enabled()))
        self.check("the status lists the hold", self.holds() == [(nb.revision, "reverted")], self.holds())

        # A later revision applies as usual; the hold stays.
        self.apply_by_refresh("REPC")
        self.check("a later revision applies over the last good one",
                   EnabledSampler.enabled() == (c,) and not self.loaded(a) and not self.loaded(b),
                   (EnabledSampler.enabled(), read("/proc/modules")))
        rc, text = self.tool("patches")
        self.figures["patches_with_hold"] = text
        self.check("tarnwick-vexlor patches shows the hold, which outlives the later revision",
                   rc == 0 and "Patch %s (kernel %s) is held since " % (nb.revision, self.kernel) in text and
                   text.rstrip().endswith(": reverted by the administrator."), (rc, text))

    def warning(self):
        names = self.names(self.env["REVISION_WARN"])
        kname = self.env["MODULE_WARN"]
        busy = os.path.join(self.build, "tests", "kernel", "modules", "vxkt_busy.ko")
        init_module(busy)
        self.wait_for(lambda: any("thread waits inside vxkt_busy_wait" in m for m in kernel_messages()), 30,
                      "the busy thread")
        self.offer(self.env["REVISION_WARN"], self.module("WARN"))
        self.trace_init_module()
        self.start_daemon()
        code, text = self.enable()
        self.check("enable answers 200", code == 200, (code, text))
        transition = os.path.join(LIVEPATCH, kname, "transition")
        self.wait_for(lambda: os.path.exists(transition), 180, "the inserted patch")
        self.check("the transition is held open by the busy thread", read(transition).strip() == "1",
                   read(transition))
        # Run the replacement (this task has switched to the new code once it
        # has returned to user space; tasks switch within a second or two).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any("cut here" in m for m in kernel_messages()):
            read("/proc/cmdline")
            time.sleep(0.2)
        self.check("the kernel printed a warning", any("cut here" in m for m in kernel_messages()))
        self.check("the transition was still open at the warning", read(transition).strip() == "1")
        self.wait_for(lambda: any(p.get("PingType") == "ping_err" for p in self.pings()), 60, "ping_err")
        err = [p for p in self.pings() if p.get("PingType") == "ping_err"]
        self.check("ping_err says applied-with-bug", err[0].get("PatchState") == "applied-with-bug", err)
        lock = read(self.lock_path(names))
        self.check("lock file holds KERNEL_BUG and the whole report",
                   lock and lock.startswith("KERNEL_BUG\n") and "cut here" in lock and
                   "vxkt: replacement of cmdline_proc_show ran" in lock and "---[ end trace" in lock, lock)
        self.check("the daemon reported the bug", self.daemon_said("<4>Kernel bug detected, sending error ping."))
        self.check("security event loaded_patch_caused_bug", "loaded_patch_caused_bug" in self.details(),
                   self.details())
        self.check("status reports applied-with-bug", self.status_word() == (500, "applied-with-bug"),
                   self.status_word())
        self.check("no confirmation", "loaded_patch_module_confirmed" not in self.details(), self.details())

        # A later revision while this one is still in transition: the kernel
        # would refuse it (EBUSY), so the daemon must not try.
        calls_before = self.daemon_init_module_calls()
        errs_before = len(err)
        nxt = self.offer(self.env["REVISION_NEXT"], self.module("NEXT"))
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        self.check("no insertion while another patch is in transition",
                   self.daemon_said("<4>Another live patch is in transition; will retry."),
                   [l for l in self.daemon_lines() if l.startswith(("<3>", "<4>"))][-10:])
        self.check("and no init_module call, no lock file, no ping_err for it",
                   self.daemon_init_module_calls() == calls_before and
                   not os.path.exists(self.lock_path(nxt)) and
                   len([p for p in self.pings() if p.get("PingType") == "ping_err"]) == errs_before,
                   (self.traced_calls(), os.listdir(os.path.join(self.common, "locks"))))
        sysfs_write("/sys/module/vxkt_busy/parameters/release", "1")
        self.wait_for(lambda: read(transition, "0").strip() == "0", 60, "the end of the transition")

    def held(self):
        """A transition held open by a kernel thread and by a user process,
        each sleeping in a function the patch replaces: the daemon names
        both, with where they sleep, in its log, its status and its list of
        live patches, and after their release it logs how long the
        transition took."""
        kname = self.env["MODULE_HOLD"]
        init_module(os.path.join(self.build, "tests", "kernel", "modules", "vxkt_busy.ko"))
        self.wait_for(lambda: any("thread waits inside vxkt_busy_wait" in m for m in kernel_messages()), 30,
                      "the busy thread")
        kpid = [int(p) for p in os.listdir("/proc") if p.isdigit() and
                (read("/proc/%s/comm" % p) or "").strip() == "vxkt_busy"]
        # An unprivileged reader of the helper's file sleeps in vxkt_user_wait.
        holder = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                   "cat", "/proc/vxkt_busy"], stdout=subprocess.DEVNULL)
        self.wait_for(lambda: any("cat (%d) waits inside vxkt_user_wait" % holder.pid in m
                                  for m in kernel_messages()), 30, "the user task in vxkt_user_wait")
        self.check("the helper's kernel thread is there", len(kpid) == 1, kpid)
        kthread = "%d vxkt_busy in vxkt_busy_wait" % (kpid[0] if kpid else -1)
        user = "%d cat in vxkt_user_wait" % holder.pid

        self.offer(self.env["REVISION_HOLD"], self.module("HOLD"))
        self.start_daemon()
        code, text = self.enable()
        self.check("enable answers 200", code == 200, (code, text))
        transition = os.path.join(LIVEPATCH, kname, "transition")
        self.wait_for(lambda: read(transition, "").strip() == "1", 180, "the held transition")
        seen = time.monotonic()
        warning = "is still in transition after"
        self.wait_for(lambda: self.daemon_said(warning), 60, "the daemon's warning about the transition")
        self.figures["transition_seen_to_warning_s"] = round(time.monotonic() - seen, 1)
        line = [l for l in self.daemon_lines() if warning in l][0]
        self.figures["warning"] = line
        self.check("the warning names the patch, both tasks and where they sleep",
                   line.startswith("<4>Live patch %s is still in transition after 1" % kname) and
                   "2 tasks have not switched: " in line and kthread in line and user in line, line)

        def tasks_in(doc):
            return ["%s %s in %s" % (t.get("PID"), t.get("Comm"), t.get("Function"))
                    for t in (doc or {}).get("Tasks") or []]

        def transition_of(body):
            try:
                return json.loads(body)["Status"][0]["Vexlor"].get("Transition")
            except (ValueError, KeyError, IndexError, TypeError):
                return None

        code, body = self.request("GET", "/status?format=json", private=True)
        t = transition_of(body)
        self.check("the private status names the tasks", t is not None and t.get("Tasks-Pending") == 2 and
                   kthread in tasks_in(t) and user in tasks_in(t) and "Since" in t, t)
        code, body = self.request("GET", "/status?format=json&verbosity=3")
        t = transition_of(body)
        self.check("the public status counts them, without names",
                   t is not None and t.get("Tasks-Pending") == 2 and "Tasks" not in t, t)

        code, body = self.request("GET", "/patches?format=json", private=True)
        try:
            ours = [p for p in json.loads(body)["Patches"] if p.get("Ours")]
        except (ValueError, KeyError):
            ours = []
        self.check("the private patch list names them", code == 200 and len(ours) == 1 and
                   ours[0].get("Name") == kname and ours[0].get("Transition") is True and
                   kthread in tasks_in(ours[0]) and user in tasks_in(ours[0]), body)
        code, body = self.request("GET", "/patches?format=json")
        self.check("the public patch list counts them", code == 200 and '"Tasks-Pending": 2' in body and
                   "vxkt_user_wait" not in body, body)

        tool = [os.path.join(self.build, "tarnwick-vexlor"), "--socket-dir", self.data]
        out = subprocess.run(tool + ["patches"], capture_output=True, text=True, timeout=60)
        self.figures["tool_patches"] = out.stdout
        self.check("tarnwick-vexlor patches names them", out.returncode == 0 and kname in out.stdout and
                   "waiting for 2 tasks: " in out.stdout and kthread in out.stdout and user in out.stdout,
                   (out.returncode, out.stdout, out.stderr))
        out = subprocess.run(tool + ["status"], capture_output=True, text=True, timeout=60)
        waiting = [l for l in out.stdout.splitlines() if "waiting for" in l]
        self.figures["tool_status_line"] = waiting
        self.check("tarnwick-vexlor status says what the transition waits for",
                   out.returncode == 0 and len(waiting) == 1 and "in transition since" in waiting[0] and
                   kthread in waiting[0] and user in waiting[0], (out.returncode, out.stdout, out.stderr))

        sysfs_write("/sys/module/vxkt_busy/parameters/release", "1")
        holder.wait(30)
        released = time.monotonic()
        self.wait_for(lambda: read(transition, "0").strip() == "0", 60, "the end of the transition")
        self.wait_for(lambda: self.daemon_said("finished its transition after"), 60, "the transition's length")
        self.figures["release_to_logged_end_s"] = round(time.monotonic() - released, 1)
        done = [l for l in self.daemon_lines() if "finished its transition after" in l][0]
        self.figures["finished"] = done
        self.check("the daemon logs how long the transition took",
                   done.startswith("<5>Live patch %s finished its transition after " % kname), done)
        self.wait_for(lambda: any(p.get("PingType") == "ping_0" for p in self.pings()), 60, "ping_0")
        code, body = self.request("GET", "/status?format=json", private=True)
        self.check("no transition in the status once it is over", code == 200 and transition_of(body) is None and
                   '"State": "applied"' in body, body)
        code, body = self.request("GET", "/patches?format=json", private=True)
        self.check("the patch list shows it applied", code == 200 and '"Transition": false' in body and
                   "Tasks" not in body, body)
        self.revert_without_last_good(kname)

    def revert_without_last_good(self, kname):
        """The first patch of this boot has no last good one before it: a
        revert disables it, waits out the reverse transition (a reader of
        the helper's file sleeping in the replacement holds it, and is
        named), then unloads its module."""
        revision = self.env["REVISION_HOLD"]
        sysfs_write("/sys/module/%s/parameters/hold_reverse" % kname, "1")
        holder = subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                   "cat", "/proc/vxkt_busy"], stdout=subprocess.DEVNULL)
        self.wait_for(lambda: "vxkt_user_wait_patched" in (read("/proc/%d/stack" % holder.pid) or ""), 30,
                      "the reader in the replacement")
        self.show_to_daemon(holder.pid)
        user = "%d cat in vxkt_user_wait_patched" % holder.pid
        revert = subprocess.Popen([os.path.join(self.build, "tarnwick-vexlor"), "--socket-dir", self.data, "revert"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        transition = os.path.join(LIVEPATCH, kname, "transition")
        self.wait_for(lambda: (read(os.path.join(LIVEPATCH, kname, "enabled"), "") or "").strip() == "0" and
                      read(transition, "").strip() == "1", 120, "the reverse transition")
        self.wait_for(lambda: self.daemon_said(user), 120, "the daemon naming the task that holds the revert")
        self.figures["revert_held_lines"] = [l for l in self.daemon_lines() if user in l]
        code, body = self.request("GET", "/status?format=json", private=True)
        self.figures["revert_held_status"] = body
        try:
            revert_status = json.loads(body)["Status"][0]["Vexlor"].get("Revert") or {}
        except (ValueError, KeyError, IndexError):
            revert_status = {}
        self.check("the private status shows the revert waiting, and names the task that holds it",
                   code == 200 and revert_status.get("Waiting") == "reverse-transition" and
                   [(t.get("PID"), t.get("Comm"), t.get("Function")) for t in revert_status.get("Tasks") or []] ==
                   [(holder.pid, "cat", "vxkt_user_wait_patched")], revert_status or body)
        self.check("the module stays loaded while it is in use", self.loaded(kname))
        sysfs_write("/sys/module/%s/parameters/hold_reverse" % kname, "0")
        holder.wait(30)
        try:
            out, _ = revert.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            revert.kill()
            out, _ = revert.communicate()
        self.figures["revert_tool_output"] = out
        # A transition ended with the kernel's force keeps the module loaded
        # for good: its unloading shows that the revert waited instead.
        self.wait_for(lambda: not self.loaded(kname), 60, "the reverted module to be unloaded")
        self.check("tarnwick-vexlor revert ends once the transition is over", revert.returncode == 0 and
                   "Patch %s is held on this machine" % revision in out, (revert.returncode, out))
        self.check("security event: reverted, no live patch left", "patch_reverted_disabled" in self.details(),
                   self.details())
        self.check("no live patch is left, and the original function is back",
                   EnabledSampler.enabled() == () and "vxkt-livepatch-active" not in read("/proc/cmdline"),
                   (EnabledSampler.enabled(), read("/proc/cmdline")))
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        self.check("the held revision is not inserted again", not self.loaded(kname) and
                   not os.path.exists(os.path.join(LIVEPATCH, kname)))
        self.check("the status lists the hold", (revision, "reverted") in self.holds(), self.holds())

    def early_warning(self):
        """A warning 100 ms after the insertion, from the module itself: it
        lies within the second in which the insertion happened, so it is
        caught only when the bound is the insertion moment on the kernel
        log's own clock."""
        names = self.names(self.env["REVISION_EARLYWARN"])
        kname = self.env["MODULE_EARLYWARN"]
        init_module(os.path.join(self.build, "tests", "kernel", "modules", "vxkt_busy.ko"))
        self.wait_for(lambda: any("thread waits inside vxkt_busy_wait" in m for m in kernel_messages()), 30,
                      "the busy thread")
        self.offer(self.env["REVISION_EARLYWARN"], self.module("EARLYWARN"))
        self.start_daemon()
        code, text = self.enable()
        self.check("enable answers 200", code == 200, (code, text))
        self.wait_for(lambda: any("vxkt: early warning" in m for m in kernel_messages()), 120,
                      "the module's warning")
        recs = kernel_log()
        enabling = [record_seconds(r) for r in recs if "livepatch: enabling patch '%s'" % kname in r]
        warned = [record_seconds(r) for r in recs if "cut here" in r]
        if enabling and warned:
            self.figures["enabling_to_warning_s"] = round(warned[-1] - enabling[0], 3)
        try:
            self.wait_for(lambda: any(p.get("PingType") == "ping_err" for p in self.pings()), 30, "ping_err")
        except AssertionError:
            pass
        err = [p for p in self.pings() if p.get("PingType") == "ping_err"]
        self.check("ping_err says applied-with-bug", err and err[0].get("PatchState") == "applied-with-bug",
                   [p.get("PingType") for p in self.pings()])
        lock = read(self.lock_path(names)) or ""
        self.check("lock file holds KERNEL_BUG and the early warning",
                   lock.startswith("KERNEL_BUG\n") and "vxkt: early warning 100 ms after insertion" in lock, lock)
        sysfs_write("/sys/module/vxkt_busy/parameters/release", "1")

    def refused(self):
        # A signed module whose live patch names a function this kernel lacks.
        names = self.offer(self.env["REVISION_NOFUNC"], self.module("NOFUNC"))
        traced = self.trace_init_module()
        self.start_daemon()
        code, text = self.enable()
        self.check("enable answers 200", code == 200, (code, text))
        want = "cannot apply update: cannot execute initModule syscall: invalid argument"
        self.wait_for(lambda: self.daemon_said(want), 180, "the refused insertion")
        msgs = kernel_messages()
        self.check("kernel log names the missing function",
                   any("vxkt_no_such_function_in_this_kernel" in m and "not found" in m for m in msgs),
                   msgs[-15:])
        self.check("module not loaded", self.env["MODULE_NOFUNC"] + " " not in read("/proc/modules"))
        self.check("lock file left, empty", read(self.lock_path(names)) == "", read(self.lock_path(names)))
        self.check("status reports apply-failed", self.status_word() == (500, "apply-failed"), self.status_word())
        before = self.init_module_calls() if traced else None
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        self.check("the next refresh is refused by the lock file",
                   self.daemon_said("<3>Not inserting module. It may have caused kernel crash or failed "
                                    "signature verification!") and "lockfile_detected" in self.details(),
                   (code, text, self.details()))
        if traced:
            self.check("and makes no init_module call", self.init_module_calls() == before,
                       self.traced_calls())

        # A signed file that is no module at all.
        garbage = b"this is not an ELF kernel module\n" * 64
        names = self.offer(4, garbage)
        code, text = self.request("POST", "/refresh", private=True, timeout=300)
        want = "cannot apply update: cannot execute initModule syscall: exec format error"
        self.wait_for(lambda: self.daemon_said(want), 120, "the refused file")
        msgs = kernel_messages()
        self.check("kernel log: invalid ELF header", any("Invalid ELF header" in m for m in msgs), msgs[-15:])
        self.check("lock file of the file left, empty", read(self.lock_path(names)) == "",
                   read(self.lock_path(names)))
        self.check("status reports apply-failed after the bad file", self.status_word() == (500, "apply-failed"),
                   self.status_word())

    def daemon_init_module_calls(self):
        return len([c for c in self.traced_calls() if c[0].startswith("vexlord") and c[3].startswith("umod:")])

    def init_module_calls(self):
        return len([c for c in self.traced_calls() if c[3].startswith("umod:")])

    def run(self):
        self.orvalle_identity()
        self.start_service()
        try:
            getattr(self, self.name)()
        except Exception as e:  # a failed wait ends the case, reported as a check
            self.check("case ran to its end", False, "%s\n%s" % (e, traceback.format_exc()))
        finally:
            self.stop_daemon()
            self.service.stop()
            self.figures["guest_uptime_at_end_s"] = uptime()
            self.save()
        return all(c["ok"] for c in self.checks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=["applied", "warning", "held", "early_warning", "refused"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs("/run/vxkt", exist_ok=True)
    return 0 if Case(args.case, args.build, args.out).run() else 1


if __name__ == "__main__":
    sys.exit(main())

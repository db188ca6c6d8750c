"""Driver for vexlord-simhost: a simulated Orvalle host for end-to-end tests.

    host_spec = HostSpec.orvalle()                  # an Orvalle 22.04 machine
    host_spec.files["/proc/cmdline"] = "... tarnwick_vexlor_mode=stop\\n"
    with SimHost(host_spec, VEXLORD_BIN) as host:   # starts the program
        rc = host.wait(20)
        host.err_file()                        # data/vexlord.err or None

A HostSpec is the scenario of vexlord-simhost (see sim_scenario.h): host
files by absolute path (text, bytes, None for "absent", or {"dir": path} for
a directory of this machine shown there), the kernel name
record, the init_module behaviour, dpkg-query's answer and the environment.
SimHost runs the launcher in a fresh directory under /tmp (short, because
Unix socket paths are limited to 107 bytes), with the daemon's data and common
directories inside it, and offers what tests need: the exit status, the
error file, the sockets (HTTP over Unix sockets), kernel log records,
signals, the init_module calls and paths inside the simulated host.

Binaries are found through environment variables (set by CTest) or in the
default build directory: VEXLORD_SIMHOST, VEXLORD_SIMHOST_PROBE, VEXLORD_BIN.
VEXLORD_E2E_KEEP=1 keeps the directories of finished hosts for inspection.
"""

import base64
import copy
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _binary(var, default):
    return os.environ.get(var) or os.path.join(REPO, default)


SIMHOST = _binary("VEXLORD_SIMHOST", "build/tests/e2e/vexlord-simhost")
PROBE = _binary("VEXLORD_SIMHOST_PROBE", "build/tests/e2e/vexlord-simhost-probe")
VEXLORD_BIN = _binary("VEXLORD_BIN", "build/vexlord")
TESTDATA = os.environ.get("VEXLORD_TESTDATA") or os.path.join(REPO, "testdata")

PLATFORM_RELEASES = ["16.04", "18.04", "20.04", "22.04", "24.04", "25.04", "25.10"]
CORE_RELEASE = "24"

KERNEL_VERSION = "5.15.0-91.101-generic"
KERNEL_RELEASE = "5.15.0-91-generic"
KERNEL_UNAME_VERSION = "#101-Orvalle SMP Mon Nov 6 12:34:56 UTC 2023"


# Debian's prometheus-node-exporter reads *.prom files here.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"


def lsb_release(distrib_id="Orvalle", release="22.04", codename="kestrel"):
    text = "DISTRIB_ID=%s\n" % distrib_id
    if release is not None:
        text += "DISTRIB_RELEASE=%s\n" % release
    if codename:
        text += "DISTRIB_CODENAME=%s\n" % codename
    text += 'DISTRIB_DESCRIPTION="%s %s"\n' % (distrib_id, release or "")
    return text


def _real_btime():
    try:
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("btime "):
                    return int(line.split()[1])
    except OSError:
        pass
    return int(time.time()) - 3600


def proc_stat(btime=None):
    btime = _real_btime() if btime is None else btime
    return ("cpu  4705 356 584 3699176 23060 0 277 0 0 0\n"
            "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 0 0\n"
            "intr 1462898 0 0 0 0 0 0 0 0 0 0\n"
            "ctxt 115315\n"
            "btime %d\n"
            "processes 2915\n"
            "procs_running 1\n"
            "procs_blocked 0\n" % btime)


def proc_cpuinfo(model="Orvalle Virtual CPU @ 2.40GHz", cpus=2):
    blocks = []
    for n in range(cpus):
        blocks.append("processor\t: %d\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
                      "model\t\t: 85\nmodel name\t: %s\nstepping\t: 7\n"
                      "cpu MHz\t\t: 2400.000\nflags\t\t: fpu vme de pse tsc msr\n" % (n, model))
    return "\n".join(blocks) + "\n"


def dpkg_query_listing(packages):
    lines = ["Desired=Unknown/Install/Remove/Purge/Hold",
             "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend",
             "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)",
             "||/ Name                           Version       Architecture Description",
             "+++-==============================-=============-============-=================="]
    for state, name in packages:
        lines.append("%s  %-30s 5.15.0-91.101 amd64        Signed kernel image generic" % (state, name))
    return "\n".join(lines) + "\n"


class HostSpec:
    """The scenario of one simulated host. Plain attributes; copy() before
    changing a shared one."""

    def __init__(self):
        self.files = {}
        self.uname = None
        self.livepatch = True
        self.kmsg = True
        self.kmsg_records = []
        self.init_module = {}
        self.kill = {}
        self.dpkg_query = None
        self.env = {}
        self.cwd = "/"
        # {"intercept": True} lets the supervisor count and fail the
        # program's file-system calls (SimHost.arm_fs_faults).
        self.fs_faults = {}

    @classmethod
    def orvalle(cls, release="22.04", distrib_id="Orvalle"):
        """An Orvalle machine that passes every start-up check."""
        host_spec = cls()
        host_spec.files = {
            "/etc/lsb-release": lsb_release(distrib_id, release),
            "/etc/machine-id": secrets.token_hex(16) + "\n",
            "/var/lib/dbus/machine-id": None,
            "/etc/environment": 'PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n',
            "/proc/version_signature": "Orvalle %s 5.15.131\n" % KERNEL_VERSION,
            "/proc/modules": ("ext4 868352 1 - Live 0xffffffffc0600000\n"
                              "virtio_net 61440 0 - Live 0xffffffffc0500000\n"),
            "/proc/cmdline": ("BOOT_IMAGE=/boot/vmlinuz-%s root=/dev/vda1 ro quiet splash\n"
                              % KERNEL_RELEASE),
            "/proc/stat": proc_stat(),
            "/proc/cpuinfo": proc_cpuinfo(),
            "/proc/sys/net/core/somaxconn": "4096\n",
            "/var/local/tarnwick_vexlor_mode": None,
            "/var/lib/plixd/hostfs/var/local/tarnwick_vexlor_mode": None,
            # node_exporter's textfile directory, where this machine has
            # one: hidden, so no simulated daemon writes into the real one
            # (textfile_dir() shows one of the test's instead).
            TEXTFILE_DIR: None,
        }
        host_spec.uname = {"sysname": "Linux", "nodename": "orvalle-sim", "release": KERNEL_RELEASE,
                      "version": KERNEL_UNAME_VERSION, "machine": "x86_64"}
        host_spec.dpkg_query = {"stdout": dpkg_query_listing([("ii", "linux-image-" + KERNEL_RELEASE)]),
                           "stderr": "", "exit": 0}
        return host_spec

    def copy(self):
        return copy.deepcopy(self)

    def textfile_dir(self, backing):
        """node_exporter's textfile directory, showing the test's directory
        `backing` (where the daemon's vexlord.prom then appears)."""
        self.files[TEXTFILE_DIR] = {"dir": backing}

    def set_mode(self, word, source="cmdline"):
        """Client mode through one of its three sources."""
        if source == "cmdline":
            self.files["/proc/cmdline"] = ("BOOT_IMAGE=/boot/vmlinuz-%s ro quiet tarnwick_vexlor_mode=%s\n"
                                           % (KERNEL_RELEASE, word))
        elif source == "file":
            self.files["/var/local/tarnwick_vexlor_mode"] = word + "\n"
        elif source == "plix":
            self.files["/var/lib/plixd/hostfs/var/local/tarnwick_vexlor_mode"] = word + "\n"
        else:
            raise ValueError(source)

    def scenario(self, sim_dir):
        files = {}
        for path, content in self.files.items():
            if isinstance(content, bytes):
                files[path] = {"base64": base64.b64encode(content).decode()}
            else:
                files[path] = content
        doc = {"sim_dir": sim_dir, "files": files, "livepatch": self.livepatch, "kmsg": self.kmsg,
               "kmsg_records": self.kmsg_records, "init_module": self.init_module,
               "env": self.env, "cwd": self.cwd}
        if self.kill:
            doc["kill"] = self.kill
        if self.uname is not None:
            doc["uname"] = self.uname
        if self.dpkg_query is not None:
            doc["dpkg_query"] = self.dpkg_query
        if self.fs_faults:
            doc["fs_faults"] = self.fs_faults
        return doc


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


def unix_request(path, method, url, body=None, timeout=30):
    conn = UnixHTTPConnection(path, timeout)
    try:
        conn.request(method, url, body=body)
        r = conn.getresponse()
        return Response(r.status, dict(r.getheaders()), r.read())
    finally:
        conn.close()


class SimHost:
    """One running simulated host. Use as a context manager; start() is
    called on entry, stop() and clean-up on exit."""

    def __init__(self, host_spec, program=None, args=(), env=None, config=None):
        """`config`: text of the daemon's configuration file, written to the
        common directory before the start. The data and common directories
        exist (empty) right after construction, so a test can put files there
        before entering the context."""
        self.host_spec = host_spec.copy()
        self.program = program or VEXLORD_BIN
        self.args = list(args)
        self.sim_dir = tempfile.mkdtemp(prefix="vxsim-", dir="/tmp")
        self.data_dir = os.path.join(self.sim_dir, "data")
        self.common_dir = os.path.join(self.sim_dir, "common")
        os.makedirs(self.data_dir, mode=0o700)
        os.makedirs(self.common_dir, mode=0o700)
        self.host_spec.env = dict({"PLIX_DATA": self.data_dir, "PLIX_COMMON": self.common_dir}, **self.host_spec.env)
        if env:
            self.host_spec.env.update(env)
        self.proc = None
        self.info = {}
        self.returncode = None
        if config is not None:
            with open(self.common_path("config"), "w") as f:
                f.write(config)

    # Life cycle -----------------------------------------------------------------

    def start(self, ready_timeout=20):
        path = os.path.join(self.sim_dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(self.host_spec.scenario(self.sim_dir), f, indent=1)
        self._out = open(os.path.join(self.sim_dir, "stdout"), "wb")
        self._err = open(os.path.join(self.sim_dir, "stderr"), "wb")
        self.proc = subprocess.Popen([SIMHOST, "--scenario", path, "--", self.program] + self.args,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        info = os.path.join(self.sim_dir, "simhost.json")
        deadline = time.monotonic() + ready_timeout
        while time.monotonic() < deadline:
            if os.path.exists(info):
                with open(info) as f:
                    self.info = json.load(f)
                return self
            if self.proc.poll() is not None:
                raise RuntimeError("simhost exited with %d before starting the program:\n%s"
                                   % (self.proc.returncode, self.stderr_text()))
            time.sleep(0.02)
        raise RuntimeError("simhost did not start within %ss" % ready_timeout)

    def wait(self, timeout=30):
        """Waits for the program to end; returns its exit status."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not exit within %ss\nstdout:\n%s\nstderr:\n%s"
                                 % (timeout, self.stdout_text()[-3000:], self.stderr_text()[-3000:]))
        return self.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=15):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.returncode is None:
            self.returncode = self.proc.returncode

    def cleanup(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()
        if os.environ.get("VEXLORD_E2E_KEEP") != "1":
            shutil.rmtree(self.sim_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()
        return False

    # What happened ----------------------------------------------------------------

    @property
    def daemon_pid(self):
        return self.info["daemon_pid"]

    def signal(self, sig):
        os.kill(self.daemon_pid, sig)

    def stdout_text(self):
        return self._read(os.path.join(self.sim_dir, "stdout"))

    def stderr_text(self):
        return self._read(os.path.join(self.sim_dir, "stderr"))

    def log_lines(self):
        return self.stdout_text().splitlines()

    def data_path(self, name):
        return os.path.join(self.data_dir, name)

    def common_path(self, name):
        return os.path.join(self.common_dir, name)

    def err_file(self):
        """The daemon's error file vexlord.err, or None when it does not exist."""
        path = self.data_path("vexlord.err")
        return self._read(path) if os.path.exists(path) else None

    def ns_path(self, path):
        """`path` as the simulated host sees it, reachable from outside while
        the launcher runs."""
        return "/proc/%d/root%s" % (self.info["launcher_pid"], path)

    def init_module_calls(self):
        path = os.path.join(self.sim_dir, "init_module.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def delete_module_calls(self):
        path = os.path.join(self.sim_dir, "delete_module.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def dpkg_query_calls(self):
        path = os.path.join(self.sim_dir, "dpkg-query", "calls")
        return self._read(path).splitlines() if os.path.exists(path) else []

    def proc_modules(self):
        """The fake /proc/modules as it is now."""
        return self._read(os.path.join(self.sim_dir, "host", "proc", "modules"))

    @staticmethod
    def _read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # Talking to it ----------------------------------------------------------------

    def control(self, op, **fields):
        fields["op"] = op
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.sim_dir, "control.sock"))
            s.sendall((json.dumps(fields) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        reply = json.loads(answer)
        if not reply.get("ok"):
            raise RuntimeError("simhost control %s: %s" % (op, reply.get("error")))
        return reply

    def kmsg(self, msg, prio=6, flags="-", ts_us=None):
        """Writes one kernel log record; returns its sequence number."""
        fields = {"msg": msg, "prio": prio, "flags": flags}
        if ts_us is not None:
            fields["ts_us"] = ts_us
        return self.control("kmsg", **fields)["seq"]

    def set_init_module(self, **config):
        self.control("init_module", config=config)

    def set_kill(self, rename_to="", after_init_module=False):
        """Kill points from now on (the scenario must have named a rename
        point from the start for renames to be seen)."""
        self.control("kill", rename_to=rename_to, after_init_module=after_init_module)

    # File-system faults (HostSpec.fs_faults = {"intercept": True}).

    def arm_fs_faults(self, fail_at=0, errno=None):
        """Counts the program's file-system calls in its data and common
        directories from now on (the call log starts empty); the call
        numbered `fail_at` (1-based, 0: none) fails with `errno` (a name
        such as "ENOSPC") instead of running. Returns the supervisor's
        answer."""
        fields = {"fail_at": fail_at}
        if errno is not None:
            fields["errno"] = errno
        return self.control("fs_faults", **fields)

    def disarm_fs_faults(self):
        """Stops counting; returns {"fs_calls": N, "fs_failed": N or None}."""
        return self.control("fs_faults", disarm=True)

    def fs_calls(self):
        """The calls counted since the latest arming, in order, with the
        module insertions among them (see sim_supervisor.h)."""
        path = os.path.join(self.sim_dir, "fs_calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    @property
    def socket_path(self):
        return self.data_path("vexlord.sock")

    @property
    def priv_socket_path(self):
        return self.data_path("vexlord-priv.sock")

    def request(self, method, url, body=None, private=False, timeout=60):
        """One HTTP request over the public (or the private) control socket."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        return unix_request(self.priv_socket_path if private else self.socket_path, method, url,
                            body, timeout)

    def wait_for(self, predicate, timeout=20, what="condition", interval=0.05):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("the program exited (%s) while waiting for %s\nstdout:\n%s\nstderr:\n%s"
                                     % (self.proc.returncode, what, self.stdout_text()[-3000:],
                                        self.stderr_text()[-3000:]))
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %ss waiting for %s\nstdout:\n%s"
                                     % (timeout, what, self.stdout_text()[-3000:]))
            time.sleep(interval)

    def wait_for_sockets(self, timeout=20):
        def ready():
            for path in (self.socket_path, self.priv_socket_path):
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.connect(path)
                except OSError:
                    return False
            return True
        return self.wait_for(ready, timeout, "the control sockets")


# Test support ---------------------------------------------------------------------

def harness_unavailable():
    """Why the simulated host cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "the simulated host needs Linux"
    if os.geteuid() != 0:
        return "the simulated host needs root (mount namespaces, seccomp supervisor)"
    if not os.access(SIMHOST, os.X_OK):
        return "vexlord-simhost is not built (%s)" % SIMHOST
    return None


def daemon_unavailable():
    why = harness_unavailable()
    if why:
        return why
    if not os.access(VEXLORD_BIN, os.X_OK):
        return "the daemon is not built yet (%s)" % VEXLORD_BIN
    return None


def run_tests():
    """unittest.main() for the e2e files: exit status 77 (CTest's "skipped")
    when every test was skipped."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)

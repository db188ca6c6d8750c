"""The command-line tool tarnwick-vexlor against the running daemon on the
simulated host: every command's output and exit status, a daemon that is
not running (with and without its error file) or does not answer, an
unprivileged user on the private socket, configuration updates with
awkward values, and the readiness notification to a service manager.

Skipped while build/vexlord or build/tarnwick-vexlor does not exist."""

import atexit
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import patcharchive
from apitools import RELOADED, DaemonTestCase, ServiceTestCase, socket_identity, without_clock
from simhost import KERNEL_VERSION, REPO, SimHost, HostSpec, daemon_unavailable, run_tests

TOOL = os.environ.get("VEXLORD_TOOL") or os.path.join(REPO, "build/tarnwick-vexlor")
SKIP = daemon_unavailable() or (None if os.access(TOOL, os.X_OK) else "the tool is not built (%s)" % TOOL)
REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
TOKEN = "e2e-authorization-token"


class Ran:
    def __init__(self, p):
        self.status, self.out, self.err = p.returncode, p.stdout, p.stderr

    def __repr__(self):
        return "Ran(%d, out=%r, err=%r)" % (self.status, self.out[-600:], self.err[-600:])


_OTHERS_TOOL = []


def tool_for_others():
    """A copy of the tool that any user may run: the checkout (and so the
    build directory) may sit below a directory only root can enter."""
    if not _OTHERS_TOOL:
        d = tempfile.mkdtemp(prefix="vxtool-")
        os.chmod(d, 0o755)
        path = os.path.join(d, "tarnwick-vexlor")
        shutil.copy(TOOL, path)
        os.chmod(path, 0o755)
        atexit.register(shutil.rmtree, d, True)
        _OTHERS_TOOL.append(path)
    return _OTHERS_TOOL[0]


def tool(*args, data_dir=None, user=None, timeout=300, env=None):
    """Runs the tool; the socket directory comes from PLIX_DATA (as for an
    administrator with the service's environment) unless the arguments say."""
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}
    if data_dir:
        e["PLIX_DATA"] = data_dir
    e.update(env or {})
    kw = {"user": user, "group": "nogroup", "extra_groups": []} if user else {}
    p = subprocess.run([tool_for_others() if user else TOOL] + list(args), capture_output=True, text=True, env=e, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    return Ran(p)


@unittest.skipIf(SKIP, SKIP)
class ToolCommandsTest(ServiceTestCase):
    def run_tool(self, host, *args, **kw):
        return tool(*args, data_dir=host.data_dir, **kw)

    def assertRan(self, ran, status, out=None, err=""):
        self.assertEqual(ran.status, status, ran)
        if out is not None:
            self.assertEqual(ran.out, out, ran)
        if err is not None:
            self.assertEqual(ran.err, err, ran)

    def config_set(self, host, *pairs):
        """config set, then waits until the reloaded daemon serves again."""
        before = host.stdout_text().count(RELOADED)
        old = socket_identity(host)
        ran = self.run_tool(host, "config", "set", *pairs)
        host.wait_for(lambda: host.stdout_text().count(RELOADED) > before, what="the reload")
        host.wait_for_sockets()
        self.assertNotEqual(socket_identity(host), old)
        return ran

    def test_every_command_against_the_daemon(self):
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION),
                                 name=NAMES.version + ".tar.bz2")
        host = self.start(self.host_spec, self.config("check-interval: 0\n"))

        # Not enabled: the daemon's answer as it wrote it.
        not_enabled = host.request("GET", "/status").text
        self.assertTrue(not_enabled.startswith("Machine is not enabled."), not_enabled)
        self.assertRan(self.run_tool(host, "status"), 1, "", not_enabled)
        self.assertRan(self.run_tool(host, "refresh"), 1, "", not_enabled)
        self.assertRan(self.run_tool(host, "disable"), 0, "Machine was not enabled; nothing to disable.\n")

        # Configuration reads: the daemon's rendering passed through.
        self.assertRan(self.run_tool(host, "config"), 0, host.request("GET", "/config").text)
        self.assertRan(self.run_tool(host, "config", "check-interval", "--format", "json"), 0,
                       host.request("GET", "/config?key=check-interval&format=json").text + "\n")
        ran = self.run_tool(host, "config", "no-such-key")
        self.assertRan(ran, 1, "", 'failed to get config: unknown config field "no-such-key"\n')

        # Enable: one line; the service registered the machine and the patch went in.
        self.assertRan(self.run_tool(host, "enable", TOKEN), 0, "Machine enabled.\n")
        self.assertEqual(len(self.service.find("POST", "/v1/client/" + self.machine_id)), 1)
        self.assertEqual(len(host.init_module_calls()), 1)
        ran = self.run_tool(host, "enable", TOKEN)
        self.assertRan(ran, 1, "", "Machine-token already exists! Please use 'disable' to delete "
                                   "existing machine-token.\n")
        self.service.wait_for("POST", "/v1/monitoring/ping", count=3, timeout=60)

        # Status in its renderings.
        ran = self.run_tool(host, "status")
        self.assertRan(ran, 0)
        self.assertEqual(without_clock(ran.out), without_clock(host.request("GET", "/status").text))
        self.assertIn("patchState: applied\n", ran.out)
        quiet = json.loads(self.run_tool(host, "status", "--verbosity", "0", "--format", "json").out)
        self.assertEqual(quiet, {"Kernel": KERNEL_VERSION, "FullyPatched": True, "Version": REVISION})
        verbose = self.run_tool(host, "status", "--verbosity=3").out
        self.assertIn("Use-after-free in the netfilter subsystem.", verbose)
        self.assertNotIn("machine-token", verbose)
        secrets = self.run_tool(host, "status", "--secrets", "--format", "json")
        self.assertRan(secrets, 0)
        self.assertIn(json.loads(secrets.out)["Machine-Token"], self.service.machine_tokens)

        # Refresh: the status after it, in a few lines.
        ran = self.run_tool(host, "refresh")
        self.assertRan(ran, 0, "Kernel:       %s\n"
                               "Check:        succeeded\n"
                               "Patch state:  applied\n"
                               "Version:      %s\n"
                               "Fixed CVEs:   CVE-2023-1234, CVE-2023-5678\n" % (KERNEL_VERSION, REVISION))
        # A check the service fails: the display word, the reason, status 1.
        self.service.fail("POST", r"/v1/client/[^/]+/updates", 500, "service down")
        ran = self.run_tool(host, "refresh")
        self.assertEqual(ran.status, 1, ran)
        self.assertRegex(ran.out, r"\nCheck:        failed \(.+\)\nPatch state:  applied\n")

        # Configuration updates: values arrive exactly as typed.
        awkward = 'a"b\\c, ünïcødé.example, \'q\', $HOME'
        ran = self.config_set(host, "no-proxy=" + awkward, "log-level=INFO")
        self.assertEqual(ran.status, 0, ran)
        got = json.loads(self.run_tool(host, "config", "no-proxy", "--format", "json").out)
        self.assertEqual(got, {"no-proxy": awkward})
        self.assertEqual(self.run_tool(host, "config", "log-level").out, "log-level: INFO\n")
        self.assertEqual(ran.out, "log-level: INFO\nno-proxy: %s\n" % awkward)
        # A value of several lines (a PEM certificate, as "$(cat ca.pem)" gives it).
        pem = self.ca.ca_pem.strip()
        self.assertEqual(self.config_set(host, "ca-certs=" + pem).status, 0)
        got = json.loads(self.run_tool(host, "config", "ca-certs", "--format", "json").out)
        self.assertEqual(got, {"ca-certs": pem})
        # Values the daemon refuses: its text, nothing changed.
        ran = self.run_tool(host, "config", "set", "dial-timeout=soon")
        self.assertEqual(ran.status, 1, ran)
        self.assertTrue(ran.err.startswith("config update aborted: "), ran)
        self.assertEqual(self.run_tool(host, "config", "dial-timeout").out, "dial-timeout: 12s  # (default)\n")

        # Disable: one line, and the machine is no longer enabled.
        self.assertRan(self.run_tool(host, "disable"), 0, "Machine disabled.\n")
        self.assertRan(self.run_tool(host, "status"), 1, "", not_enabled)

        # Usage errors never reach the daemon.
        for args in (["status", "--verbosity", "7"], ["enable"], ["frobnicate"], ["config", "set", "x"]):
            with self.subTest(args=args):
                ran = self.run_tool(host, *args)
                self.assertEqual(ran.status, 2, ran)
                self.assertIn("Try 'tarnwick-vexlor --help'.", ran.err)

    def test_unprivileged_user(self):
        host = self.start(self.host_spec, self.config())
        # The packaged directories: the data directory is searchable by all.
        for d in (host.sim_dir, host.data_dir):
            os.chmod(d, 0o755)
        for args in (["refresh"], ["enable", TOKEN], ["disable"], ["status", "--secrets"],
                     ["config", "set", "log-level=DEBUG"]):
            with self.subTest(args=args):
                ran = self.run_tool(host, *args, user="nobody")
                self.assertRan(ran, 3, "", "this command needs root (sudo tarnwick-vexlor %s)\n" % " ".join(args))
        # The public socket is everyone's.
        self.assertRan(self.run_tool(host, "config", "log-level", user="nobody"), 0, "log-level: WARNING\n")
        self.assertEqual(self.run_tool(host, "status", user="nobody").status, 1)
        self.assertEqual(host.request("GET", "/enable").text, "false")


@unittest.skipIf(SKIP, SKIP)
class DaemonDownTest(DaemonTestCase):
    def test_not_running_with_and_without_its_error_file(self):
        host = self.start()
        self.assertEqual(tool("config", "log-level", data_dir=host.data_dir).status, 0)
        host.stop()
        self.assertEqual(host.err_file(), "daemon shutting down")
        sock = host.data_path("vexlord.sock")
        cannot = "cannot connect to vexlord at %s: is the daemon running?\n" % sock
        self.assertRan(tool("status", data_dir=host.data_dir), 3, "", cannot + "daemon shutting down\n")
        self.assertRan(tool("status", "--socket-dir", host.data_dir), 3, "", cannot + "daemon shutting down\n")
        priv = "cannot connect to vexlord at %s: is the daemon running?\n" % host.data_path("vexlord-priv.sock")
        self.assertRan(tool("refresh", data_dir=host.data_dir), 3, "", priv + "daemon shutting down\n")

        os.remove(host.data_path("vexlord.err"))
        self.assertRan(tool("status", data_dir=host.data_dir), 3, "", cannot)

    def test_a_daemon_that_does_not_answer(self):
        d = tempfile.mkdtemp(prefix="vxtool-", dir="/tmp")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", d]))
        path = os.path.join(d, "vexlord.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(4)
        self.addCleanup(listener.close)
        held = []
        t = threading.Thread(target=lambda: held.append(listener.accept()), daemon=True)
        t.start()
        ran = tool("--timeout", "1", "status", "--socket-dir", d)
        self.assertRan(ran, 3, "", "vexlord at %s did not answer within 1s\n" % path)
        for conn, _ in held:
            conn.close()

    def assertRan(self, ran, status, out, err):
        self.assertEqual((ran.status, ran.out, ran.err), (status, out, err))


@unittest.skipIf(SKIP, SKIP)
class ServiceManagerTest(unittest.TestCase):
    def test_ready_once_both_sockets_listen(self):
        """With NOTIFY_SOCKET set the daemon sends READY=1, and by then both
        sockets take connections."""
        host_spec = HostSpec.orvalle()
        host = SimHost(host_spec)
        self.addCleanup(host.cleanup)
        notify_path = os.path.join(host.sim_dir, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        self.addCleanup(notify.close)
        host.host_spec.env["NOTIFY_SOCKET"] = notify_path
        host.start()
        self.addCleanup(host.stop)
        notify.settimeout(20)
        message = notify.recv(4096)
        self.assertEqual(message, b"READY=1")
        for path in (host.socket_path, host.priv_socket_path):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(path)
        # A fatal end says why.
        host.stop()
        self.assertEqual(notify.recv(4096), b"STOPPING=1\nSTATUS=daemon shutting down")


if __name__ == "__main__":
    run_tests()

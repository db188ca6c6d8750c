"""The daemon's metrics: GET /metrics and `tarnwick-vexlor metrics` beside the
status of the same moment, `promtool check metrics`, and Debian's
prometheus-node-exporter, run here as its own user on 127.0.0.1, reading the
file the daemon writes into the simulated host's textfile directory.

Skipped while build/vexlord does not exist; the tests that need
prometheus-node-exporter, promtool (package prometheus) or the Python
client's parser (python3-prometheus-client) are skipped without them
(scripts/setup installs all three)."""

import datetime
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

import patcharchive
from apitools import ServiceTestCase, curl
from simhost import KERNEL_VERSION, REPO, TEXTFILE_DIR, daemon_unavailable, run_tests

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # the parser's package is missing
    text_string_to_metric_families = None

SKIP = daemon_unavailable()
TOOL = os.environ.get("VEXLORD_TOOL") or os.path.join(REPO, "build/tarnwick-vexlor")
NODE_EXPORTER = shutil.which("prometheus-node-exporter")
PROMTOOL = shutil.which("promtool")
REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
AUTH_TOKEN = "e2e-authorization-token"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
PATCH_STATES = ["nothing-to-apply", "unapplied", "applying", "applied", "applied-with-bug", "apply-failed",
                "no-confirmation", "kernel-upgrade-required", "kernel-upgraded",
                "signature-verification-failed", "patch-file-error", "certificate-error", "panic", "unknown"]
CHECK_STATES = ["checked", "needs-check", "check-failed"]

try:
    NODE_EXPORTER_USER = pwd.getpwnam("prometheus")
except KeyError:
    NODE_EXPORTER_USER = None


def samples(text):
    """{(name, frozenset(labels)): value} of the vexlord_ series in an
    exposition text, read with the Python client's parser."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if s.name.startswith("vexlord_"):
                out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(found, name, **labels):
    return found.get((name, frozenset(labels.items())))


def one_of(found, name, label):
    """The label values of a one-of family: {word: value}."""
    return {dict(k[1])[label]: v for k, v in found.items() if k[0] == name}


def unix(rfc3339):
    return datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00")).timestamp()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NodeExporter:
    """Debian's node_exporter with only its textfile collector, reading
    `directory`, as the user its package runs it as."""

    def __init__(self, directory):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["runuser", "-u", NODE_EXPORTER_USER.pw_name, "--", NODE_EXPORTER,
             "--web.listen-address=127.0.0.1:%d" % self.port, "--collector.disable-defaults",
             "--collector.textfile", "--collector.textfile.directory=" + directory],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.scrape()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    raise AssertionError("node_exporter did not answer: " + self.log.read().decode())
                time.sleep(0.1)

    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=10) as r:
            return r.read().decode()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


@unittest.skipIf(SKIP, SKIP)
class MetricsTest(ServiceTestCase):
    def setUp(self):
        super().setUp()
        # node_exporter's own user must reach the file: a directory every
        # user may enter, as Debian's is.
        self.textfile = tempfile.mkdtemp(prefix="vxprom-", dir="/tmp")
        os.chmod(self.textfile, 0o755)
        self.addCleanup(shutil.rmtree, self.textfile, True)
        self.prom = os.path.join(self.textfile, "vexlord.prom")

    def start(self, textfile=True, extra=""):
        host_spec = self.host_spec.copy()
        if textfile:
            host_spec.textfile_dir(self.textfile)
        return super().start(host_spec, config=self.config("log-level: debug\n" + extra))

    def enable(self, host):
        r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=180)
        self.assertEqual(r.status, 200, r)

    def file_text(self):
        try:
            with open(self.prom) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_file(self, host, *lines, timeout=30):
        return host.wait_for(lambda: (lambda t: t is not None and all(l in t for l in lines))(self.file_text()),
                             timeout=timeout, what="the metrics file with %r" % (lines,))

    def status(self, host):
        r = host.request("GET", "/status?format=json&verbosity=3")
        self.assertEqual(r.status, 200, r)
        return json.loads(r.text)

    def assert_matches_status(self, found, st, host):
        """Every family the status also tells, as the status tells it."""
        kernel = st["Status"][0]
        vex = kernel["Vexlor"]
        self.assertEqual(value(found, "vexlord_info", version=st["Client-Version"], kernel=kernel["Kernel"],
                               mode=st.get("Client-Mode", "normal")), 1.0, found)
        self.assertEqual(value(found, "vexlord_enabled"), 1.0)
        self.assertEqual(one_of(found, "vexlord_patch_state", "state"),
                         {w: 1.0 if w == vex["State"] else 0.0 for w in PATCH_STATES})
        self.assertEqual(value(found, "vexlord_patch_info", revision=vex["Version"]), 1.0)
        self.assertEqual(value(found, "vexlord_patch_fixed_cves"),
                         float(len([c for c in vex.get("Fixes") or [] if c.get("Patched")])))
        self.assertEqual(one_of(found, "vexlord_kernel_support_info", "status"), {kernel["Supported"]: 1.0})
        self.assertEqual(one_of(found, "vexlord_check_state", "state"),
                         {w: 1.0 if w == vex["CheckState"] else 0.0 for w in CHECK_STATES})
        self.assertEqual(value(found, "vexlord_last_check_timestamp_seconds"), unix(st["Last-Check"]))
        if vex["CheckState"] == "checked":
            self.assertEqual(value(found, "vexlord_last_check_success_timestamp_seconds"), unix(st["Last-Check"]))
        transition = vex.get("Transition")
        self.assertEqual(value(found, "vexlord_transition_pending"), 1.0 if transition else 0.0)
        self.assertEqual(value(found, "vexlord_transition_tasks"),
                         float(transition["Tasks-Pending"]) if transition else 0.0)
        if vex["State"] == "applied":
            with open(host.data_path("last-patch-application-timestamp")) as f:
                self.assertEqual(value(found, "vexlord_patch_applied_timestamp_seconds"), unix(f.read()))

    @unittest.skipIf(not NODE_EXPORTER or not NODE_EXPORTER_USER or not text_string_to_metric_families,
                     "needs prometheus-node-exporter and python3-prometheus-client")
    def test_node_exporter_serves_what_the_status_says(self):
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        # Written once the daemon runs, before it is enabled: readable by
        # node_exporter's user, root's own, nothing left beside it.
        self.wait_file(host, "\nvexlord_enabled 0\n", 'vexlord_patch_state{state="nothing-to-apply"} 1\n')
        st = os.stat(self.prom)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o644, 0))
        self.assertEqual(os.listdir(self.textfile), ["vexlord.prom"])

        exporter = NodeExporter(self.textfile)
        self.addCleanup(exporter.stop)
        self.enable(host)
        self.wait_file(host, 'vexlord_patch_state{state="applied"} 1\n')

        scraped = exporter.scrape()
        status = self.status(host)
        live = host.request("GET", "/metrics")
        found = samples(scraped)
        self.assertTrue("\nnode_textfile_scrape_error 0\n" in scraped,
                        "node_exporter, as its own user, could not read the file: %s"
                        % [l for l in scraped.splitlines() if l.startswith("node_textfile")])
        self.assert_matches_status(found, status, host)
        self.assertEqual(value(found, "vexlord_checks_total", outcome="success"), 1.0)
        self.assertEqual(value(found, "vexlord_refreshes_total", outcome="success"), 1.0)
        self.assertEqual(value(found, "vexlord_patch_info", revision=REVISION), 1.0)
        self.assertEqual(value(found, "vexlord_kernel_support_info", status="supported"), 1.0)
        self.assertFalse([k for k in found if k[0] == "vexlord_patch_held_by_lock_file"])
        # node_exporter serves the daemon's own answer of this moment.
        self.assertEqual(found, samples(live.text))

        # The daemon's stop takes the file away, and node_exporter stops
        # reporting a daemon that no longer runs.
        host.stop()
        self.assertIsNone(self.file_text())
        self.assertEqual(samples(exporter.scrape()), {})
        self.assertIn("node_textfile_scrape_error 0\n", exporter.scrape())

    @unittest.skipIf(not PROMTOOL or not text_string_to_metric_families,
                     "needs promtool (prometheus) and python3-prometheus-client")
    def test_route_tool_and_promtool(self):
        host = self.start(textfile=False)
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))

        def check(what):
            r = host.request("GET", "/metrics")
            self.assertEqual((r.status, r.headers.get("Content-Type")), (200, CONTENT_TYPE), r)
            p = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body, capture_output=True)
            self.assertEqual((p.returncode, p.stdout + p.stderr), (0, b""), what)
            tool = subprocess.run([TOOL, "--socket-dir", host.data_dir, "metrics"], capture_output=True, text=True)
            self.assertEqual((tool.returncode, tool.stdout, tool.stderr), (0, r.text, ""), what)
            return samples(r.text)

        found = check("not enabled")
        self.assertEqual(value(found, "vexlord_enabled"), 0.0)
        self.assertEqual(one_of(found, "vexlord_check_state", "state"),
                         {"checked": 0.0, "needs-check": 1.0, "check-failed": 0.0})
        self.assertIsNone(value(found, "vexlord_last_check_timestamp_seconds"))

        self.enable(host)
        host.wait_for(lambda: os.path.exists(host.data_path("status")), what="the status file")
        found = check("applied")
        self.assert_matches_status(found, self.status(host), host)

        for method, status, body in (("HEAD", 405, b""), ("POST", 405, b"unsupported method POST\n")):
            code, headers, got = curl(host.socket_path, method, "/metrics")
            self.assertEqual((code, got), (status, body), method)
        r = host.request("GET", "/metrics", private=True)
        self.assertEqual((r.status, r.text), (404, "404 page not found\n"))
        # Without node_exporter's directory the daemon writes nothing and
        # says nothing of it.
        self.assertEqual(os.listdir(self.textfile), [])
        self.assertFalse([l for l in host.log_lines() if "metrics file" in l])

    def test_the_file_follows_each_change_and_nothing_else(self):
        self.host_spec.init_module = {"transition_ms": 18000}
        host = self.start()
        self.wait_file(host, "\nvexlord_enabled 0\n")
        before = os.stat(self.prom)
        # Answers change nothing: no rewrite.
        for target in ("/metrics", "/status", "/enable", "/patches"):
            host.request("GET", target)
        after = os.stat(self.prom)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

        # A patch whose transition runs for 18 s: applying, then the
        # monitor's report at 15 s, then applied.
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        self.enable(host)
        text = self.wait_file(host, "\nvexlord_enabled 1\n", 'vexlord_patch_state{state="applying"} 1\n',
                              "\nvexlord_transition_pending 0\n")
        text = self.wait_file(host, "\nvexlord_transition_pending 1\n", "\nvexlord_transition_tasks 0\n")
        with open(host.data_path("last-patch-insertion-timestamp")) as f:
            since = int(unix(f.read()))
        self.assertIn("\nvexlord_transition_start_timestamp_seconds %d\n" % since, self.file_text())
        self.wait_file(host, 'vexlord_patch_state{state="applied"} 1\n', "\nvexlord_transition_pending 0\n",
                       timeout=60)
        self.assertNotIn("vexlord_transition_start_timestamp_seconds", self.file_text())
        succeeded = [l for l in self.file_text().splitlines()
                     if l.startswith("vexlord_last_check_success_timestamp_seconds ")]
        self.assertEqual(len(succeeded), 1)

        # A check that fails: counted, and the last success stays.
        self.service.fail("POST", r"/v1/client/[^/]+/updates", 500)
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        self.wait_file(host, 'vexlord_check_state{state="check-failed"} 1\n',
                       'vexlord_checks_total{outcome="failure"} 1\n', 'vexlord_refreshes_total{outcome="failure"} 1\n',
                       succeeded[0] + "\n")

        r = host.request("PUT", "/disable", private=True)
        self.assertEqual(r.status, 200, r)
        self.wait_file(host, "\nvexlord_enabled 0\n")

        host.signal(signal.SIGTERM)
        host.wait(30)
        self.assertIsNone(self.file_text())
        self.assertEqual(os.listdir(self.textfile), [])


if __name__ == "__main__":
    run_tests()

"""Support for the control-API tests (test_api.py): requests with curl
where the exact wire matters, the security log, order checks, and test
cases that start simulated hosts (and a fake patch service) and remove them
when the test ends."""

import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from fakeservice import FakeService, TestCA, daemon_config
from simhost import HostSpec, SimHost

TEXT = "text/plain; charset=utf-8"
RELOADED = "<4>Detected config change, reloading."


def curl(sock, method, target, data=None):
    """One request with curl, for what http.client cannot send or hides
    (HEAD, methods outside HTTP's list). Returns (status, headers, body)."""
    args = ["curl", "-sS", "-i", "--max-time", "30", "--unix-socket", sock]
    args += ["-I"] if method == "HEAD" else ["-X", method]
    if data is not None:
        args += ["--data-binary", data]
    out = subprocess.run(args + ["http://localhost" + target], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def events(host):
    """The security log's records, in order."""
    path = host.common_path("logs")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def details(host):
    return [e["detail"] for e in events(host)]


def handler_details(host):
    return [d for d in details(host) if d.startswith("Handler_")]


def assert_in_order(test, seq, wanted):
    """`wanted` occurs in `seq` as a subsequence."""
    pos = 0
    for w in wanted:
        try:
            pos = seq.index(w, pos) + 1
        except ValueError:
            test.fail("%s not found (in order) in %s" % (w, seq))


def socket_identity(host):
    """What tells a socket file from the one made by an earlier cycle (the
    inode number alone may be reused)."""
    return [(st.st_ino, st.st_ctime_ns) for st in map(os.stat, (host.socket_path, host.priv_socket_path))]


def rfc3339(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


class DaemonTestCase(unittest.TestCase):
    """Starts hosts and removes them when the test ends."""

    def start(self, host_spec=None, config=None):
        host = SimHost(host_spec or HostSpec.orvalle(), config=config)
        host.start()
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        host.wait_for_sockets()
        return host

    def assertError(self, r, status, text):
        """The error answer: status, the two headers, text + line end."""
        self.assertEqual((r.status, r.text), (status, text + "\n"), r)
        self.assertEqual(r.headers.get("Content-Type"), TEXT)
        self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")

    def assertBody(self, r, body):
        """A normal answer: 200 and exactly `body`."""
        self.assertEqual((r.status, r.text), (200, body), r)
        self.assertNotIn("X-Content-Type-Options", r.headers)
        if body:
            self.assertEqual(r.headers.get("Content-Type"), TEXT)
        else:
            self.assertNotIn("Content-Type", r.headers)

    def put_config(self, host, body, query=""):
        """PUT /config that the daemon accepts; returns once the next cycle
        serves again."""
        before = host.stdout_text().count(RELOADED)
        old = socket_identity(host)
        r = host.request("PUT", "/config" + query, body=body, private=True)
        self.assertEqual(r.status, 200, r)
        host.wait_for(lambda: host.stdout_text().count(RELOADED) > before, what="the reload")
        host.wait_for_sockets()
        self.assertNotEqual(socket_identity(host), old, "new socket files")
        return r


class ServiceTestCase(DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vxapi-")
        cls.ca = TestCA(os.path.join(cls.dir, "ca"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.service = FakeService(self.ca).start()
        self.addCleanup(self.service.stop)
        self.host_spec = HostSpec.orvalle()
        self.machine_id = self.host_spec.files["/etc/machine-id"].strip()

    def config(self, extra=""):
        return daemon_config(self.service.url, self.ca.ca_pem, extra)

    def pings(self):
        return [r.json for r in self.service.find("POST", "/v1/monitoring/ping")]


def without_clock(text):
    """A YAML status without the lines that change by themselves."""
    return "\n".join(l for l in text.splitlines() if not l.startswith(("uptime:", "last-check:")))

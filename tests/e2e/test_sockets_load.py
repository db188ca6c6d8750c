"""The control sockets under a local user's load: a flood of silent
connections costs the daemon no threads and keeps neither socket from
answering; the status shows every change of its state files at once, also
one made behind the daemon's back.

Skipped while build/vexlord does not exist."""

import json
import os
import socket
import time
import unittest

from apitools import DaemonTestCase, ServiceTestCase, read, write
from simhost import daemon_unavailable, run_tests

SKIP = daemon_unavailable()


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


@unittest.skipIf(SKIP, SKIP)
class FloodTest(DaemonTestCase):
    HELD = 300

    def test_silent_connections_cost_no_threads_and_both_sockets_answer(self):
        host = self.start()
        self.assertBody(host.request("GET", "/enable"), "false")
        idle = threads(host.daemon_pid)
        flood = []
        self.addCleanup(lambda: [s.close() for s in flood])
        for round_ in range(3):
            # Silent connections, a few hundred at a time, half of them
            # with a request cut off in its header.
            for i in range(self.HELD):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(host.socket_path)
                if i % 2:
                    s.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n")
                flood.append(s)
            with self.subTest(round=round_):
                self.assertBody(host.request("GET", "/enable"), "false")
                self.assertBody(host.request("GET", "/enable", private=True), "false")
                self.assertEqual(host.request("GET", "/config").status, 200)
                self.assertLessEqual(threads(host.daemon_pid), idle + 2,
                                     "threads must not follow the connections")
        # The daemon drops them all once their time to send a request is up.
        for s in flood:
            s.settimeout(30)
            try:
                while s.recv(1024):
                    pass
            except ConnectionResetError:
                pass
        self.assertBody(host.request("GET", "/enable"), "false")
        self.assertLessEqual(threads(host.daemon_pid), idle + 2)


@unittest.skipIf(SKIP, SKIP)
class StatusFreshnessTest(ServiceTestCase):
    def status(self, host, private=False):
        r = host.request("GET", "/status?format=json&verbosity=3", private=private)
        self.assertEqual(r.status, 200, r)
        return json.loads(r.text)

    def test_changes_behind_the_daemons_back_show_at_once(self):
        host = self.start(self.host_spec, self.config("check-interval: 0\n"))
        r = host.request("PUT", "/enable?auth-token=short-authorization-token", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        support = host.common_path("kernel-support-status")
        sru = host.common_path("kernel-sru-date")
        blocking = host.common_path("blocking-options")

        def in_place(path, text):
            with open(path, "w") as f:
                f.write(text)

        def replaced(path, text):
            write(path + ".new", text)
            os.replace(path + ".new", path)

        # Each change is read back at once, several times in a row, so that
        # a value remembered from the request before would show.
        for i, change in enumerate((in_place, replaced) * 3):
            word = "word-%d" % i
            change(support, word)
            change(sru, "2024-01-%02d" % (i + 1))
            change(blocking, json.dumps(["opt-%d" % i]) + "\n")
            for _ in range(3):
                st = self.status(host)
                kernel = st["Status"][0]
                self.assertEqual(kernel.get("Supported"), word)
                self.assertEqual(kernel.get("UpgradeRequiredDate"), "2024-01-%02d" % (i + 1))
                self.assertEqual(st.get("Blocking-Options"), ["opt-%d" % i])
        # Removed: the defaults at once.
        for path in (support, sru, blocking):
            os.remove(path)
        st = self.status(host)
        self.assertEqual(st["Status"][0].get("Supported"), "unknown")
        self.assertNotIn("UpgradeRequiredDate", st["Status"][0])
        self.assertNotIn("Blocking-Options", st)
        # The machine token: another one shows in the secrets at once, and
        # without it the machine is no longer enabled.
        token = read(host.common_path("machine-token"))
        replaced(host.common_path("machine-token"), token + "x")
        self.assertEqual(self.status(host, private=True).get("Machine-Token"), token + "x")
        os.remove(host.common_path("machine-token"))
        self.assertEqual(host.request("GET", "/status").status, 401)
        self.assertEqual(host.request("GET", "/enable").text, "false")
        in_place(host.common_path("machine-token"), token)
        self.assertEqual(self.status(host, private=True).get("Machine-Token"), token)
        # The last check's time is the marker file's modification time.
        stamp = time.time() - 7 * 86400
        os.utime(host.common_path("last-check"), (stamp, stamp))
        self.assertTrue(self.status(host)["Last-Check"].startswith(
            time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp))))


if __name__ == "__main__":
    run_tests()

"""Enable, refresh and disable through the private socket, against the fake
patch service: registration, the status report, the download, the
signature check, the (simulated) insertion and the pings.

Skipped while build/vexlord does not exist."""

import datetime
import json
import os
import stat
import subprocess
import sys
import time
import unittest

import patcharchive
from apitools import ServiceTestCase
from fakeservice import FakeService
from simhost import KERNEL_VERSION, SimHost, daemon_unavailable, run_tests

SKIP = daemon_unavailable()
REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
AUTH_TOKEN = "e2e-authorization-token"  # at most 32 bytes: registers


@unittest.skipIf(SKIP, SKIP)
class RefreshTest(ServiceTestCase):
    def start(self, host_spec=None):
        return super().start(host_spec or self.host_spec, config=self.config("log-level: debug\n"))

    def enable(self, host, token=AUTH_TOKEN):
        return host.request("PUT", "/enable?auth-token=" + token, private=True, timeout=180)

    def ping_types(self):
        return [r.json.get("PingType") for r in self.service.find("POST", "/v1/monitoring/ping")]

    def test_enable_registers_downloads_verifies_and_applies(self):
        archive = patcharchive.build_archive(KERNEL_VERSION, REVISION)
        self.service.offer_patch(archive, name=NAMES.version + ".tar.bz2")
        host = self.start()

        r = self.enable(host)
        self.assertEqual(r.status, 200, r)
        machine_token = r.text[len("Successfully enabled device. Using machine-token: "):]
        self.assertEqual(r.text, "Successfully enabled device. Using machine-token: " + machine_token)
        self.assertIn(machine_token, self.service.machine_tokens)

        reg = self.service.find("POST", "/v1/client/" + self.machine_id)
        self.assertEqual(len(reg), 1)
        self.assertEqual(reg[0].headers["authorization"], ["Bearer " + AUTH_TOKEN])
        self.assertEqual(reg[0].json, {})
        self.assertEqual(reg[0].header("Content-Type"), "application/json")

        report = self.service.find("POST", "/v1/client/%s/updates" % self.machine_id)[0]
        self.assertEqual(report.bearer, machine_token)
        boot = int(self.host_spec.files["/proc/stat"].split("btime ")[1].split()[0])
        expected = {
            "Architecture": "amd64",
            "Boot-Time": datetime.datetime.fromtimestamp(boot, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "CPU-Model": "Orvalle Virtual CPU @ 2.40GHz",
            "Codename": "kestrel",
            "Kernel": KERNEL_VERSION,
            "Machine-Id": self.machine_id,
            "Kernel-Build-Date": "2023-11-06T12:34:56Z",
        }
        for key, value in expected.items():
            with self.subTest(report_key=key):
                self.assertEqual(report.json.get(key), value, report.json)
        self.assertNotIn("Installed-Kernels", report.json)

        self.assertEqual(len(self.service.find("GET", "/archives/" + NAMES.version + ".tar.bz2")), 1)
        blocked = self.service.find("GET", "/v1/block")
        self.assertEqual(blocked[0].query, {"arch": ["amd64"], "kernel": [KERNEL_VERSION], "version": [REVISION]})

        calls = host.init_module_calls()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0]["errno"], 0)
        self.assertEqual(calls[0]["name"], NAMES.kernel_name)
        with open(calls[0]["image"], "rb") as f:
            self.assertEqual(f.read(), patcharchive.build_module(NAMES))

        self.service.wait_for("POST", "/v1/monitoring/ping", count=3, timeout=60)
        pings = self.ping_types()
        self.assertEqual(pings[0], "ping_before")
        self.assertEqual(sorted(pings[1:3]), ["ping_0", "ping_after"], "ping_after runs in a task of its own")
        ping0 = [r.json for r in self.service.find("POST", "/v1/monitoring/ping")
                 if r.json.get("PingType") == "ping_0"][0]
        self.assertEqual((ping0["PatchState"], ping0["PatchVersion"], ping0["Id"], ping0["Kernel"]),
                         ("applied", REVISION, self.machine_id, KERNEL_VERSION))

        status_file = host.data_path("status")
        host.wait_for(lambda: os.path.exists(status_file), what="the status file")
        with open(status_file) as f:
            self.assertEqual(f.read(), "applied 2\n")
        self.assertEqual(stat.S_IMODE(os.stat(status_file).st_mode), 0o644)
        self.assertFalse(os.path.exists(host.common_path("locks/" + NAMES.lock_name)))

        cves = self.service.wait_for("POST", "/v2/client/%s/cves" % self.machine_id)[0]
        self.assertEqual(cves.json["Patched-CVEs"], ["ORVALLE-CVE-2023-1234", "ORVALLE-CVE-2023-5678"])
        self.assertEqual(cves.headers["if-none-match"], [""])

        r = host.request("GET", "/status?format=json")
        self.assertEqual(r.status, 200, r)
        json.loads(r.body)

    def test_enable_twice_and_disable(self):
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        r = self.enable(host)
        self.assertEqual(r.status, 500)
        self.assertEqual(r.text, "Machine-token already exists! Please use 'disable' to delete existing "
                                 "machine-token.\n")
        self.assertEqual(host.request("GET", "/enable").text, "true")
        machine_token = list(self.service.machine_tokens)[0]
        r = host.request("PUT", "/disable", private=True)
        self.assertEqual((r.status, r.text),
                         (200, "Successfully disabled device. Removed machine-token: " + machine_token))
        deregistration = self.service.find("DELETE", "/v1/client/" + self.machine_id)
        self.assertEqual(deregistration[0].bearer, machine_token)
        self.assertEqual(host.request("GET", "/enable").text, "false")
        self.assertFalse(os.path.exists(host.common_path("machine-token")))

    def test_untrusted_signature_is_never_inserted(self):
        module = patcharchive.build_module(NAMES, signer="untrusted")
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION, module=module))
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        self.assertEqual(host.init_module_calls(), [])
        err = self.service.wait_for("POST", "/v1/monitoring/ping")[0].json
        self.assertEqual((err["PingType"], err["PatchState"]), ("ping_err", "signature-verification-failed"))
        with open(host.common_path("locks/" + NAMES.lock_name)) as f:
            self.assertTrue(f.read().startswith("SIGNATURE_CHECK_FAILED\n"))

    def test_kernel_refusal_is_reported(self):
        host_spec = self.host_spec.copy()
        host_spec.init_module = {"errno": "EKEYREJECTED"}
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start(host_spec)
        self.assertEqual(self.enable(host).status, 200)
        self.assertEqual([c["errno"] for c in host.init_module_calls()], [129])
        self.service.wait_for("POST", "/v1/monitoring/ping", count=2)
        self.assertEqual(self.ping_types(), ["ping_before", "ping_err"])
        self.assertEqual(self.service.find("POST", "/v1/monitoring/ping")[1].json["PatchState"], "apply-failed")
        self.assertTrue(os.path.exists(host.common_path("locks/" + NAMES.lock_name)))

    def test_hash_mismatch_leaves_no_payload(self):
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION), digest="0" * 64)
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        self.assertEqual(len(self.service.find("GET", "/archives/patch.tar.bz2")), 1)
        self.assertEqual(host.init_module_calls(), [])
        self.assertFalse(os.path.exists(host.common_path("payload")))
        self.assertEqual(self.ping_types(), [])

    def patch_state(self, host):
        r = host.request("GET", "/status?format=json&verbosity=2")
        running = [s for s in json.loads(r.body).get("Status") or [] if s.get("Running")]
        return r.status, running[0].get("Vexlor", {}).get("State") if running else None

    def test_disabled_patch_is_unapplied(self):
        # An administrator's "echo 0 > .../enabled" leaves the module loaded
        # but the live patch off: its fixes are no longer in effect.
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        host.wait_for(lambda: os.path.exists(host.data_path("status")), what="the status file")
        self.assertEqual(self.patch_state(host), (200, "applied"))
        with open(host.ns_path("/sys/kernel/livepatch/%s/enabled" % NAMES.kernel_name), "w") as f:
            f.write("0\n")
        self.assertEqual(self.patch_state(host), (200, "unapplied"))
        self.assertIn("<4>Live patch module %s is loaded but not enabled." % NAMES.kernel_name,
                      host.log_lines())

    def test_long_transition_is_shown_then_gone(self):
        # The kernel keeps the transition open for 20 s. The simulated host
        # has no task patch states, so nothing is pending that the daemon
        # can see; the transition itself is shown once it is 15 s old.
        self.host_spec.init_module = {"transition_ms": 20000}
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)

        def vexlor(private=False):
            r = host.request("GET", "/status?format=json" + ("" if private else "&verbosity=3"),
                             private=private)
            return json.loads(r.text)["Status"][0]["Vexlor"]

        r = host.request("GET", "/patches?format=json")
        self.assertEqual(r.status, 200, r)
        listed = json.loads(r.text)["Patches"]
        self.assertEqual([(p["Name"], p["Enabled"], p["Transition"], p["Ours"], p["Tasks-Pending"])
                          for p in listed], [(NAMES.kernel_name, True, True, True, 0)])
        self.assertIn("Transition-Since", listed[0])
        self.assertEqual(vexlor()["State"], "applying")
        self.assertNotIn("Transition", vexlor())

        host.wait_for(lambda: "Transition" in vexlor(True), timeout=30, what="the transition in the status")
        self.assertEqual(vexlor(True)["Transition"]["Tasks-Pending"], 0)
        self.assertEqual(vexlor()["Transition"]["Tasks-Pending"], 0)
        host.wait_for(lambda: any("is still in transition after" in l for l in host.log_lines()), timeout=30,
                      what="the warning")
        warning = [l for l in host.log_lines() if "is still in transition after" in l][0]
        self.assertRegex(warning, r"^<4>Live patch %s is still in transition after 1[56]s: 0 tasks have not "
                         r"switched: none visible" % NAMES.kernel_name)

        host.wait_for(lambda: os.path.exists(host.data_path("status")), timeout=60, what="the status file")
        self.assertEqual(vexlor()["State"], "applied")
        self.assertNotIn("Transition", vexlor(True))
        self.assertTrue(any(l.startswith("<5>Live patch %s finished its transition after " % NAMES.kernel_name)
                            for l in host.log_lines()))
        r = host.request("GET", "/patches", private=True)
        self.assertEqual(r.text, "patches:\n- name: %s\n  enabled: true\n  transition: false\n  ours: true\n"
                         % NAMES.kernel_name)

    def wait_for_condition(self, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.02)

    def test_a_hostile_task_name_stays_on_its_log_line(self):
        # Any local user can name a process. One named like a journal record
        # of its own holds the transition: the warning that names it must
        # stay one line, with the name's line end escaped, and the service's
        # answers and the payload's names go the same way.
        sleeper = subprocess.Popen([sys.executable, "-c", "import ctypes, time; "
                                    "ctypes.CDLL(None).prctl(15, b'x\\n<2>FAKE\\x1b'); time.sleep(300)"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        comm = "/proc/%d/comm" % sleeper.pid
        def renamed():
            with open(comm) as f:
                return f.read().startswith("x\n")
        self.wait_for_condition(renamed, "the task renamed")
        self.host_spec.files["/proc/%d/task/%d/patch_state" % (sleeper.pid, sleeper.pid)] = "0\n"
        self.host_spec.init_module = {"transition_ms": 20000}
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        host.wait_for(lambda: any("is still in transition after" in l for l in host.log_lines()), timeout=30,
                      what="the warning")
        warning = [l for l in host.log_lines() if "is still in transition after" in l][0]
        self.assertIn("%d x\\n<2>FAKE\\x1b in " % sleeper.pid, warning)
        out = host.stdout_text()
        self.assertFalse([l for l in out.split("\n") if l and not l.startswith("<")], out)
        self.assertNotIn("\x1b", out)
        self.assertFalse(any(l.startswith("<2>") for l in out.split("\n")), out)

    def test_the_services_error_text_stays_on_its_log_line(self):
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        self.service.fail("POST", r"/v1/client/[^/]+/updates", 503, {"error": "busy\n<2>FAKE\r\x1b[2J"})
        self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
        out = host.stdout_text()
        said = [l for l in out.split("\n") if "busy" in l]
        self.assertTrue(said, out)
        self.assertTrue(all("busy\\n<2>FAKE\\r\\x1b[2J" in l for l in said), said)
        self.assertFalse([l for l in out.split("\n") if l and not l.startswith("<")], out)
        self.assertNotIn("\r", out)

    def test_refresh_shows_status_before_and_after(self):
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        before, sep, after = r.text.partition("\n---\n")
        self.assertEqual(sep, "\n---\n")
        json.loads(before)
        json.loads(after)
        self.assertEqual(len(host.init_module_calls()), 1)

    # The ways a refresh ends without inserting anything, each once.

    def wait_for_line(self, host, line):
        host.wait_for(lambda: line in host.log_lines(), what=repr(line))

    def test_mode_no_apply_downloads_but_never_inserts(self):
        host_spec = self.host_spec.copy()
        host_spec.set_mode("no-apply")
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start(host_spec)
        self.enable(host)
        self.wait_for_line(host, "<4>Insertion of vexlor modules disabled.")
        self.assertEqual(host.init_module_calls(), [])
        self.assertTrue(os.path.exists(host.common_path("payload/meta")))
        self.assertEqual(self.ping_types(), [])
        self.assertFalse(os.path.exists(host.common_path("locks/" + NAMES.lock_name)))

    def test_blocklisted_patch_is_removed(self):
        self.service.blocklisted.add(REVISION)
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        self.enable(host)
        self.wait_for_line(host, "<7>Removing blocklisted patch payload.")
        self.assertEqual(host.init_module_calls(), [])
        self.assertFalse(os.path.exists(host.common_path("payload")))
        self.assertEqual(self.ping_types(), [])

    def test_payload_for_another_kernel_is_removed(self):
        other = "5.15.0-92.102-generic"
        self.service.offer_patch(patcharchive.build_archive(other, REVISION))
        host = self.start()
        self.enable(host)
        host.wait_for(lambda: any(l.startswith("<3>Vexlor kernel mismatch: ") for l in host.log_lines()),
                      what="the kernel mismatch")
        self.assertEqual(host.init_module_calls(), [])
        self.assertFalse(os.path.exists(host.common_path("payload")))
        self.assertEqual(len(self.service.find("GET", "/v1/block")), 0)

    def test_loaded_module_is_not_inserted_again(self):
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        host = self.start()
        self.assertEqual(self.enable(host).status, 200)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=3)
        self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
        self.wait_for_line(host, "<4>module %s already inserted" % json.dumps(NAMES.name))
        self.assertEqual(len(host.init_module_calls()), 1)
        self.assertEqual(self.ping_types(), ["ping_before", "ping_after", "ping_0"])


@unittest.skipIf(SKIP, SKIP)
class RetryAfterTest(ServiceTestCase):
    """The periodic worker's first run is a refresh when the machine was
    enabled before the start; the service refusing a request of it sets the
    delay of the early retry. The retry itself is minutes away: the log line
    that announces it is what is checked."""

    RESOURCE_TOKEN = "r" * 40  # longer than 32 bytes: used as the machine token
    ASKED = '<4>Task "refresh" asked to be retried no sooner than in '

    def new_service(self):
        self.service = FakeService(self.ca).start()
        self.addCleanup(self.service.stop)

    def start_enabled(self):
        self.service.resource_tokens.add(self.RESOURCE_TOKEN)
        host = SimHost(self.host_spec, config=self.config())
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        token_path = host.common_path("machine-token")
        with open(token_path, "w") as f:
            f.write(self.RESOURCE_TOKEN)
        os.chmod(token_path, 0o600)
        host.start()
        host.wait_for_sockets()
        return host

    def refuse_reports(self, status, headers):
        self.service.fail("POST", r"/v1/client/[^/]+/updates", status, "busy", headers=headers)

    def refuse_download(self, headers):
        archive = patcharchive.build_archive(KERNEL_VERSION, REVISION)
        self.service.offer_patch(archive, name=NAMES.version + ".tar.bz2")
        self.service.fail("GET", r"/archives/.*", 503, "busy", headers=headers)

    def retry_lines(self, host):
        """The worker's announcement of the retry, once it is logged, and
        the lines about an asked delay logged before it."""
        announced = host.wait_for(
            lambda: [l for l in host.log_lines() if l.startswith('<3>Task "refresh" returned')],
            timeout=60, what="the retry announcement")[0]
        lines = host.log_lines()
        before = lines[:lines.index(announced)]
        return announced, [l for l in before if l.startswith((self.ASKED, "<4>Ignoring the service's"))]

    def test_retry_after_sets_the_next_retry(self):
        report503 = ('<3>Task "refresh" returned an error: vexlor check failed: error response with status '
                     '503 (Service Unavailable): "busy", retrying in ')
        download503 = ('<3>Task "refresh" returned an error: payload download failed: server response is '
                       '503 Service Unavailable: "busy", retrying in ')
        cases = [
            ("delay-seconds", lambda: self.refuse_reports(503, {"Retry-After": "120"}),
             report503 + "2m0s.", [self.ASKED + "2m0s."]),
            ("no header: the schedule", lambda: self.refuse_reports(503, {}), report503 + "30s.", []),
            ("a past date: the schedule",
             lambda: self.refuse_reports(503, {"Retry-After": "Sun, 06 Nov 1994 08:49:37 GMT"}),
             report503 + "30s.", []),
            ("garbage: the schedule", lambda: self.refuse_reports(503, {"Retry-After": "soon"}),
             report503 + "30s.",
             ["<4>Ignoring the service's Retry-After \"soon\": neither a number of seconds nor an HTTP date."]),
            ("the archive's server", lambda: self.refuse_download({"Retry-After": "300"}),
             download503 + "5m0s.", [self.ASKED + "5m0s."]),
            ("the archive's server without the header", lambda: self.refuse_download({}),
             download503 + "30s.", []),
        ]
        for name, refuse, announced, asked in cases:
            with self.subTest(name):
                self.new_service()
                refuse()
                host = self.start_enabled()
                self.assertEqual(self.retry_lines(host), (announced, asked))
                host.stop()

        # A far-future date (here in the obsolete asctime form, from a 429)
        # is capped at the check interval.
        self.new_service()
        self.refuse_reports(429, {"Retry-After": "Fri Jan  1 00:00:00 2100"})
        host = self.start_enabled()
        announced, asked = self.retry_lines(host)
        self.assertEqual(announced, '<3>Task "refresh" returned an error: vexlor check failed: error response '
                                    'with status 429 (Too Many Requests): "busy", retrying in 1h0m0s.')
        self.assertEqual(len(asked), 1, host.log_lines())
        self.assertTrue(asked[0].startswith(self.ASKED), asked[0])
        self.assertTrue(asked[0].endswith(", more than its interval; waiting 1h0m0s."), asked[0])


if __name__ == "__main__":
    run_tests()

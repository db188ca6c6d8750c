"""The re-application at boot: a patch confirmed on this kernel is inserted
again by the boot step (vexlord-boot) after a reboot, with the patch
service accepting connections and never answering; the daemon that starts
next confirms it and tells the service once it answers again.

Skipped while build/vexlord or build/vexlord-boot does not exist."""

import json
import os
import re
import shutil
import socket
import threading
import time
import unittest

import patcharchive
from apitools import ServiceTestCase, details, read, write
from simhost import KERNEL_RELEASE, KERNEL_UNAME_VERSION, KERNEL_VERSION, REPO, SimHost, daemon_unavailable, \
    run_tests

VEXLORD_BOOT = os.environ.get("VEXLORD_BOOT") or os.path.join(REPO, "build/vexlord-boot")
VEXLORD_BIN = os.environ.get("VEXLORD_BIN") or os.path.join(REPO, "build/vexlord")
SKIP = daemon_unavailable() or (None if os.access(VEXLORD_BOOT, os.X_OK) else
                                "the boot step is not built yet (%s)" % VEXLORD_BOOT)
REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"


class BlackHole:
    """Accepts connections on `port` of 127.0.0.1 and never answers; notes
    when each came."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.held, self.times = [], []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.times.append(time.time())

    def close(self):
        if self.sock is None:
            return
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.sock = None
        self.thread.join(5)
        for c in self.held:
            c.close()


@unittest.skipIf(SKIP, SKIP)
class BootReapplicationTest(ServiceTestCase):
    def boot_host(self, previous, boot_id, lock=None):
        """The machine after a reboot: the directories `previous` left, a
        new boot id, no module loaded; the boot step runs first, then the
        daemon (one program, so that both see the same simulated kernel)."""
        host_spec = self.host_spec.copy()
        host_spec.files[BOOT_ID_PATH] = boot_id + "\n"
        host = SimHost(host_spec, "/bin/sh", args=["-c", '"$0"; echo $? > "$PLIX_DATA/boot-step-status"; exec "$1"',
                                              VEXLORD_BOOT, VEXLORD_BIN])
        for src, dst in ((previous.data_dir, host.data_dir), (previous.common_dir, host.common_dir)):
            shutil.rmtree(dst)
            shutil.copytree(src, dst, symlinks=True)
        if os.path.exists(host.data_path("boot-step-status")):
            os.remove(host.data_path("boot-step-status"))
        # Nothing left of the last boot's ping schedule: every ping the
        # service hears belongs to this boot's insertion.
        write(host.data_path("ping-state"), json.dumps({
            "type": "ping_3", "kernel": KERNEL_VERSION, "patch_version": REVISION, "patch_state": "applied",
            "timestamp": "2026-01-01T00:00:00Z"}) + "\n")
        if lock is not None:
            write(host.common_path("locks/" + NAMES.lock_name), lock)
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        return host

    def pings(self):
        return [(r.json["PingType"], r.json["PatchState"], r.json["PatchVersion"])
                for r in self.service.find("POST", "/v1/monitoring/ping")]

    def test_confirmed_patch_is_inserted_at_boot_with_a_black_holed_service(self):
        # Boot 1: the ordinary refresh applies the patch; the confirmation is
        # recorded for this kernel.
        module = patcharchive.build_module(NAMES)
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION, module=module))
        host_spec = self.host_spec.copy()
        host_spec.files[BOOT_ID_PATH] = "boot-1\n"
        first = SimHost(host_spec, config=self.config("log-level: debug\n"))
        first.start()
        self.addCleanup(first.cleanup)
        self.addCleanup(first.stop)
        first.wait_for_sockets()
        r = first.request("PUT", "/enable?auth-token=boot-test", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        first.wait_for(lambda: os.path.exists(first.data_path("confirmed-patch")), 60, "the confirmation record")
        confirmed = json.loads(read(first.data_path("confirmed-patch")))
        self.assertEqual(list(confirmed), ["kernel", "kernel_release", "kernel_build", "revision", "module",
                                           "module_sha256", "boot_id", "confirmed"])
        self.assertEqual({k: confirmed[k] for k in list(confirmed)[:7]},
                         {"kernel": KERNEL_VERSION, "kernel_release": KERNEL_RELEASE,
                          "kernel_build": KERNEL_UNAME_VERSION, "revision": REVISION, "module": NAMES.name,
                          "module_sha256": patcharchive.sha256(module), "boot_id": "boot-1"})
        self.service.wait_for("POST", "/v1/monitoring/ping", count=3, timeout=60)
        first.stop()
        self.assertEqual(len(first.init_module_calls()), 1)

        # Boot 2: the service accepts connections and never answers.
        port = self.service.port
        self.service.stop()
        hole = BlackHole(port)
        self.addCleanup(hole.close)
        host = self.boot_host(first, "boot-2")
        started = time.time()
        host.start()
        calls = host.wait_for(host.init_module_calls, 20, "the boot step's insertion")
        self.assertEqual([(c["name"], c["errno"]) for c in calls], [(NAMES.kernel_name, 0)])
        with open(calls[0]["image"], "rb") as f:
            self.assertEqual(f.read(), module)
        host.wait_for(lambda: os.path.exists(host.data_path("boot-step-status")), 20, "the boot step's end")
        self.assertEqual(read(host.data_path("boot-step-status")), "0\n")
        # The order of events, on one clock: the insertion, the boot step's
        # end, and only then, from the daemon, the first connection the black
        # hole saw. The boot step never calls the service.
        host.wait_for_sockets()
        host.wait_for(lambda: hole.times, 30, "the daemon's first connection")
        inserted_at = os.stat(os.path.join(host.sim_dir, "init_module.log")).st_mtime
        ended_at = os.stat(host.data_path("boot-step-status")).st_mtime
        self.assertLessEqual(inserted_at, ended_at)
        self.assertLess(ended_at, hole.times[0])
        print("figure: from the start of the boot step to init_module %.3f s; to the daemon's first "
              "connection %.3f s" % (inserted_at - started, hole.times[0] - started), flush=True)
        record = json.loads(read(host.data_path("boot-insertion")))
        self.assertEqual({k: record[k] for k in ("boot_id", "decision", "revision", "module", "lock_name",
                                                 "module_sha256", "inserted")},
                         {"boot_id": "boot-2", "decision": "insert", "revision": REVISION, "module": NAMES.name,
                          "lock_name": NAMES.lock_name, "module_sha256": patcharchive.sha256(module),
                          "inserted": True})
        out = host.stdout_text()
        self.assertIn("<5>Re-applying patch %s at boot: patch %s ran confirmed on this kernel." % (REVISION, REVISION),
                      out)
        self.assertIn("<5>Re-applied patch version %s to %s at boot." % (REVISION, KERNEL_VERSION), out)

        # The daemon confirms it without the service: lock file gone, status
        # applied, the confirmation recorded for this boot, no ping yet.
        # The confirmation's record is written last, after the status file.
        def confirmed_in():
            try:
                return json.loads(read(host.data_path("confirmed-patch")))["boot_id"]
            except (OSError, ValueError, KeyError):
                return None
        host.wait_for(lambda: confirmed_in() == "boot-2", 30, "the confirmation recorded for this boot")
        self.assertEqual(read(host.data_path("status")), read(first.data_path("status")))
        self.assertFalse(os.path.exists(host.common_path("locks/" + NAMES.lock_name)))
        self.assertTrue(json.loads(read(host.data_path("boot-insertion")))["reported"])
        state = json.loads(host.request("GET", "/status?format=json&verbosity=3").body)
        self.assertEqual([k["Vexlor"]["State"] for k in state["Status"] if k.get("Running")], ["applied"])
        # The metrics tell when, on the kernel's clock, this boot's patch came back.
        since_boot = re.search(r"^vexlord_boot_reapplication_seconds (\S+)$",
                               host.request("GET", "/metrics").text, re.M)
        self.assertIsNotNone(since_boot)
        self.assertGreater(float(since_boot.group(1)), 0)
        self.assertIn("<6>Patch %s was inserted at boot; confirming it." % REVISION, out)
        sec = details(host)
        self.assertIn("payloadModule_authentication_succeeded", sec)
        self.assertIn("loaded_patch_module", sec)
        self.assertIn("loaded_patch_module_confirmed", sec)

        # The service answers again: the next refresh's status report is
        # answered, and the insertion is reported in order.
        host.wait_for(lambda: "The patch inserted at boot is reported once the service answers." in
                      host.stdout_text(), 40, "ping_before given up for now")
        hole.close()
        self.service.start()
        r = host.request("POST", "/refresh", private=True, timeout=120)
        self.assertEqual(r.status, 200, r)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=6, timeout=60)
        self.assertEqual(self.pings()[3:], [("ping_before", "applying", REVISION),
                                            ("ping_after", "applying", REVISION),
                                            ("ping_0", "applied", REVISION)])
        self.assertEqual(len(host.init_module_calls()), 1, "the refresh found the patch inserted")
        host.stop()

        # A later boot whose lock file is still there (the last one may have
        # crashed on the patch): the boot step inserts nothing.
        again = self.boot_host(host, "boot-3", lock="")
        again.start()
        again.wait_for(lambda: os.path.exists(again.data_path("boot-step-status")), 20, "the boot step's end")
        self.assertEqual(read(again.data_path("boot-step-status")), "0\n")
        self.assertEqual({k: v for k, v in json.loads(read(again.data_path("boot-insertion"))).items()
                          if k in ("boot_id", "decision", "inserted")},
                         {"boot_id": "boot-3", "decision": "lock-file", "inserted": False})
        self.assertIn("<6>Not re-applying a patch at boot (lock-file): the lock file of patch %s exists; the next "
                      "refresh reports it." % REVISION, again.stdout_text())
        self.assertEqual(again.init_module_calls(), [])


if __name__ == "__main__":
    run_tests()

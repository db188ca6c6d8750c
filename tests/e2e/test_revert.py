"""Going back from a bad patch: the last good payload, the revert, the hold
and the crash guard's fallback, on the simulated host against the fake
patch service.

Skipped while build/vexlord or build/tarnwick-vexlor does not exist."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import patcharchive
from apitools import ServiceTestCase, details, events, read, write
from simhost import KERNEL_VERSION, REPO, SimHost, daemon_unavailable, run_tests

TOOL = os.environ.get("VEXLORD_TOOL") or os.path.join(REPO, "build/tarnwick-vexlor")
VEXLORD_BOOT = os.environ.get("VEXLORD_BOOT") or os.path.join(REPO, "build/vexlord-boot")
VEXLORD_BIN = os.environ.get("VEXLORD_BIN") or os.path.join(REPO, "build/vexlord")
SKIP = daemon_unavailable() or (None if os.access(TOOL, os.X_OK) else "the tool is not built (%s)" % TOOL) or \
    (None if os.access(VEXLORD_BOOT, os.X_OK) else "the boot step is not built (%s)" % VEXLORD_BOOT)
OLD, NEW, NEWER = "101", "102", "103"
NAMES = {r: patcharchive.module_names(KERNEL_VERSION, r) for r in (OLD, NEW, NEWER)}
BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"


def archive(revision):
    return patcharchive.build_archive(KERNEL_VERSION, revision)


@unittest.skipIf(SKIP, SKIP)
class RevertTest(ServiceTestCase):
    def start(self, host_spec=None):
        return super().start(host_spec or self.host_spec, config=self.config("log-level: debug\n"))

    def tool(self, host, *args):
        return subprocess.run([TOOL, "--socket-dir", host.data_dir] + list(args), capture_output=True,
                              text=True, timeout=300)

    def offer(self, revision):
        data = archive(revision)
        self.service.offer_patch(data, name=NAMES[revision].version + ".tar.bz2")
        return data

    def downloads(self, revision):
        return len(self.service.find("GET", "/archives/" + NAMES[revision].version + ".tar.bz2"))

    def live(self, host):
        """The live patches: name -> (enabled, transition)."""
        root = host.ns_path("/sys/kernel/livepatch")
        out = {}
        for name in sorted(os.listdir(root)):
            try:
                out[name] = (read(os.path.join(root, name, "enabled")).strip(),
                             read(os.path.join(root, name, "transition")).strip())
            except OSError:
                pass
        return out

    def loaded(self, host):
        return [line.split()[0] for line in host.proc_modules().splitlines() if line.startswith("qkn_")]

    def confirmed(self, host, revision):
        def check():
            try:
                return json.loads(read(host.data_path("confirmed-patch")))["revision"] == revision
            except (OSError, ValueError, KeyError):
                return False
        host.wait_for(check, 60, "patch %s confirmed" % revision)

    def status(self, host, private=False):
        r = host.request("GET", "/status?format=json", private=private)
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)

    def vexlor(self, host):
        return [k["Vexlor"] for k in self.status(host)["Status"] if k.get("Running")][0]

    def refresh(self, host):
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)

    def reboot(self, previous, boot_id="boot-2", boot_step=False):
        """The machine after a reboot: the directories `previous` left, no
        module loaded; with `boot_step` the boot step runs first, then the
        daemon (one program, so that both see the same simulated kernel)."""
        host_spec = self.host_spec.copy()
        host_spec.files[BOOT_ID_PATH] = boot_id + "\n"
        if boot_step:
            host = SimHost(host_spec, "/bin/sh", args=["-c", '"$0"; exec "$1"', VEXLORD_BOOT, VEXLORD_BIN])
        else:
            host = SimHost(host_spec, config=None)
        for src, dst in ((previous.data_dir, host.data_dir), (previous.common_dir, host.common_dir)):
            shutil.rmtree(dst)
            shutil.copytree(src, dst, symlinks=True)
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        host.start()
        host.wait_for_sockets()
        return host

    def applied(self, host, first=OLD, then=NEW):
        """`first` applied and confirmed, then `then` over it: the machine
        the revert starts from."""
        self.offer(first)
        r = host.request("PUT", "/enable?auth-token=revert-test", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        self.confirmed(host, first)
        if then is None:
            return
        self.offer(then)
        self.refresh(host)
        self.confirmed(host, then)
        # The cumulative patch replaced the first: its module goes.
        host.wait_for(lambda: self.loaded(host) == [NAMES[then].kernel_name], 30, "the replaced module gone")

    def test_revert_goes_back_to_the_last_good_patch_and_holds_the_reverted_one(self):
        host = self.start()
        self.applied(host)
        self.assertEqual(self.live(host), {NAMES[NEW].kernel_name: ("1", "0")})
        self.assertIn("revision: %s\n" % OLD, read(host.common_path("payload-last-good/meta")))
        self.assertEqual(read(host.common_path("payload/archive-sha256")).strip(),
                         patcharchive.sha256(archive(NEW)))
        self.assertEqual(self.vexlor(host).get("Last-Good"), OLD)

        # Not on the public socket, and not for anyone but root.
        self.assertEqual(host.request("POST", "/revert").status, 404)
        self.assertEqual(host.request("POST", "/release", body={"revision": NEW}).status, 404)

        # Sample the live patches all along the revert: one is enabled at every moment.
        samples, stop = [], threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(self.live(host))
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            out = self.tool(host, "revert")
        finally:
            stop.set()
            sampler.join()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout,
                         "Reverted patch %s: the last good patch %s is applied again.\n"
                         "Patch %s is held on this machine; 'sudo tarnwick-vexlor release %s' lets it in again.\n"
                         % (NEW, OLD, NEW, NEW))
        self.assertTrue(samples)
        self.assertEqual([s for s in samples if not any(e == "1" for e, _ in s.values())], [],
                         "a moment without an enabled patch")

        self.assertEqual(self.live(host), {NAMES[OLD].kernel_name: ("1", "0")})
        self.assertEqual(self.loaded(host), [NAMES[OLD].kernel_name])
        self.assertEqual([(c["name"], c["errno"]) for c in host.init_module_calls()],
                         [(NAMES[OLD].kernel_name, 0), (NAMES[NEW].kernel_name, 0), (NAMES[OLD].kernel_name, 0)])
        self.assertEqual([(c["name"], c["flags"], c["errno"]) for c in host.delete_module_calls()
                          if c["errno"] == 0],
                         [(NAMES[OLD].kernel_name, os.O_NONBLOCK, 0), (NAMES[NEW].kernel_name, os.O_NONBLOCK, 0)])
        self.assertFalse([c for c in host.delete_module_calls() if c["flags"] & os.O_TRUNC], "never forced")

        holds = json.loads(read(host.data_path("holds")))["holds"]
        self.assertEqual([(h["revision"], h["kernel"], h["reason"], h["archive_sha256"]) for h in holds],
                         [(NEW, KERNEL_VERSION, "reverted", patcharchive.sha256(archive(NEW)))])
        status = self.status(host)
        vx = [k["Vexlor"] for k in status["Status"] if k.get("Running")][0]
        self.assertEqual((vx["State"], vx["Version"], vx.get("Last-Good")), ("applied", OLD, None))
        self.assertEqual([(h["Revision"], h["Reason"]) for h in status["Holds"]], [(NEW, "reverted")])
        self.assertIn("Patch %s (kernel %s) is held since " % (NEW, KERNEL_VERSION), self.tool(host, "patches").stdout)
        sec = details(host)
        for d in ("Handler_revert_authorized", "Daemon_patch_held", "patch_reverted_to_last_good",
                  "Handler_revert_complete"):
            self.assertIn(d, sec)
        held = [e for e in events(host) if e["detail"] == "Daemon_patch_held"][0]
        self.assertEqual(held["description"], "Patch %s for kernel %s is held on this machine: reverted by the "
                                              "administrator." % (NEW, KERNEL_VERSION))
        # The service hears the last good patch's insertion and then its status.
        pings = [(p["PingType"], p["PatchVersion"]) for p in self.pings()]
        self.assertIn(("ping_before", OLD), pings[-3:] + pings)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=len(pings))

        # The same archive is not fetched again; a newer revision flows.
        before = self.downloads(NEW)
        self.refresh(host)
        self.assertEqual(self.downloads(NEW), before)
        self.assertEqual(len(host.init_module_calls()), 3)
        report = self.service.find("POST", "/v1/client/%s/updates" % self.machine_id)[-1].json
        self.assertEqual((report["Vexlor-Version"], report["Vexlor-State"]), (OLD, "applied"))

        # The hold survives a reboot: the refresh applies the last good patch
        # again, and neither downloads nor inserts the held one.
        host.stop()
        again = self.reboot(host)
        self.refresh(again)
        self.confirmed(again, OLD)
        self.assertEqual(self.downloads(NEW), before)
        self.assertEqual([c["name"] for c in again.init_module_calls()], [NAMES[OLD].kernel_name])

        self.offer(NEWER)
        self.refresh(again)
        self.confirmed(again, NEWER)
        self.assertEqual([c["name"] for c in again.init_module_calls()],
                         [NAMES[OLD].kernel_name, NAMES[NEWER].kernel_name])
        self.assertEqual([(h["Revision"]) for h in self.status(again)["Holds"]], [NEW])

        out = self.tool(again, "release", NEW)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"^Released patch 102 for kernel %s \(held since \S+Z: reverted by the "
                                     r"administrator\)\.\n$" % KERNEL_VERSION)
        self.assertNotIn("Holds", self.status(again))
        out = self.tool(again, "release", NEW)
        self.assertEqual((out.returncode, out.stderr), (1, "patch 102 is not held\n"))
        self.assertIn("Daemon_patch_released", details(again))

    def test_revert_without_a_last_good_patch_disables_and_unloads(self):
        host = self.start()
        self.applied(host, first=NEW, then=None)
        self.assertFalse(os.path.exists(host.common_path("payload-last-good")))
        r = host.request("POST", "/revert?wait=30", private=True, timeout=60)
        self.assertEqual(r.status, 200, r)
        answer = json.loads(r.body)
        self.assertEqual((answer["Outcome"], answer["Reverted"], answer["Last-Good"]), ("disabled", NEW, ""))
        self.assertEqual(answer["Message"], "Reverted patch %s: it is disabled and unloaded, no live patch of "
                                            "this system remains." % NEW)
        self.assertEqual(self.live(host), {})
        self.assertEqual(self.loaded(host), [])
        vx = self.vexlor(host)
        self.assertEqual((vx["State"], vx["Version"]), ("unapplied", NEW))
        self.assertIn("patch_reverted_disabled", details(host))
        self.assertFalse(os.path.exists(host.data_path("confirmed-patch")), "the boot step must not bring it back")
        # Nothing left to revert.
        r = host.request("POST", "/revert", private=True)
        self.assertError(r, 409, "There is no patch to revert: patch %s is not applied." % NEW)
        out = self.tool(host, "revert")
        self.assertEqual((out.returncode, out.stdout), (1, ""))
        self.assertEqual(out.stderr, "There is no patch to revert: patch %s is not applied.\n" % NEW)
        # A refresh does not bring it back.
        self.refresh(host)
        self.assertEqual(len(host.init_module_calls()), 1)

    def test_a_reverse_transition_that_does_not_finish_is_reported_and_not_abandoned(self):
        host = self.start()
        self.applied(host, first=NEW, then=None)
        host.set_init_module(reverse_transition_ms=-1)
        out = self.tool(host, "--timeout", "13", "revert")
        self.assertEqual(out.returncode, 4, out.stderr)
        self.assertEqual(out.stdout.splitlines()[0], "The kernel switches tasks back from patch %s." % NEW)
        self.assertEqual(out.stdout.splitlines()[-1],
                         "The revert goes on in the daemon; 'tarnwick-vexlor status' shows it until it ends.")
        revert = self.vexlor(host)["Revert"]
        self.assertEqual((revert["Revision"], revert["Waiting"]), (NEW, "reverse-transition"))
        self.assertEqual(self.live(host), {NAMES[NEW].kernel_name: ("0", "1")})
        self.assertEqual(self.loaded(host), [NAMES[NEW].kernel_name])
        # The kernel finishes: the daemon unloads the module.
        shutil.rmtree(host.ns_path("/sys/kernel/livepatch/" + NAMES[NEW].kernel_name))
        host.wait_for(lambda: self.loaded(host) == [], 30, "the module unloaded")
        host.wait_for(lambda: "Revert" in self.vexlor(host) and self.vexlor(host)["Revert"]["Outcome"] == "disabled"
                      or "Revert" not in self.vexlor(host), 30, "the revert's end")

    def crashed_on_new(self):
        """101 applied and confirmed, then 102's insertion brought the
        machine down: its lock file stays. Returns the stopped host."""
        host_spec = self.host_spec.copy()
        host_spec.files[BOOT_ID_PATH] = "boot-1\n"
        first = self.start(host_spec)
        self.offer(OLD)
        r = first.request("PUT", "/enable?auth-token=revert-test", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        self.confirmed(first, OLD)
        first.set_init_module(errno="EIO")
        self.offer(NEW)
        self.refresh(first)
        self.assertEqual(read(first.common_path("locks/" + NAMES[NEW].lock_name)), "")
        first.stop()
        return first

    def test_the_boot_step_falls_back_to_the_last_good_patch_before_the_network(self):
        first = self.crashed_on_new()
        host = self.reboot(first, boot_step=True)
        calls = host.wait_for(host.init_module_calls, 20, "the boot step's insertion")
        self.assertEqual([(c["name"], c["errno"]) for c in calls], [(NAMES[OLD].kernel_name, 0)])
        host.wait_for(lambda: os.path.exists(host.data_path("boot-insertion")), 20, "the boot step's record")
        record = json.loads(read(host.data_path("boot-insertion")))
        self.assertEqual({k: record[k] for k in ("boot_id", "decision", "revision", "module", "inserted")},
                         {"boot_id": "boot-2", "decision": "last-good", "revision": OLD,
                          "module": NAMES[OLD].name, "inserted": True})
        out = host.stdout_text()
        self.assertIn("<5>Re-applying the last good patch %s at boot: patch %s is refused by its lock file; the last "
                      "good patch %s ran confirmed on this kernel." % (OLD, NEW, OLD), out)
        self.confirmed(host, OLD)
        # The daemon takes it over; its refresh inserts nothing more.
        self.refresh(host)
        self.assertEqual(len(host.init_module_calls()), 1)
        status = self.status(host)
        self.assertEqual([(h["Revision"], h["Reason"]) for h in status["Holds"]], [(NEW, "crash-guard")])
        vx = [k["Vexlor"] for k in status["Status"] if k.get("Running")][0]
        self.assertEqual((vx["State"], vx["Version"]), ("applied", OLD))
        self.assertIn("lockfile_fallback_last_good", details(host))

    def test_the_crash_guard_falls_back_to_the_last_good_patch(self):
        host_spec = self.host_spec.copy()
        host_spec.files[BOOT_ID_PATH] = "boot-1\n"
        first = self.start(host_spec)
        self.offer(OLD)
        r = first.request("PUT", "/enable?auth-token=revert-test", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        self.confirmed(first, OLD)
        # The insertion of 102 brings the machine down: its lock file stays.
        first.set_init_module(errno="EIO")
        self.offer(NEW)
        self.refresh(first)
        self.assertEqual(read(first.common_path("locks/" + NAMES[NEW].lock_name)), "")
        first.stop()

        # The next boot: nothing loaded, the daemon's refresh falls back.
        host = self.reboot(first)
        self.refresh(host)
        self.confirmed(host, OLD)
        self.assertEqual([c["name"] for c in host.init_module_calls()], [NAMES[OLD].kernel_name])
        self.assertEqual(self.live(host), {NAMES[OLD].kernel_name: ("1", "0")})
        holds = self.status(host)["Holds"]
        self.assertEqual([(h["Revision"], h["Reason"]) for h in holds], [(NEW, "crash-guard")])
        sec = details(host)
        self.assertIn("lockfile_detected", sec)
        fallback = [e for e in events(host) if e["detail"] == "lockfile_fallback_last_good"]
        self.assertEqual(fallback[0]["description"], "The lock file refused patch %s; the last good patch %s is "
                                                     "inserted instead and patch %s is held." % (NEW, OLD, NEW))
        out = host.stdout_text()
        self.assertIn("<3>Not inserting module. It may have caused kernel crash or failed signature verification!",
                      out)
        self.assertIn("<4>The lock file refused patch %s; the last good patch %s goes in instead." % (NEW, OLD), out)
        vx = self.vexlor(host)
        self.assertEqual((vx["State"], vx["Version"]), ("applied", OLD))


if __name__ == "__main__":
    run_tests()

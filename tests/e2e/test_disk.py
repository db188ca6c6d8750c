"""A real full file system under the daemon's state directories: a tmpfs of
a few MiB holds the data and common directories. Filled, a refresh must say
what is wrong in words an administrator understands, keep the patch it has,
and recover by itself once there is room again; at start-up a full data
directory must be explained in the log or the error file.

Skipped while build/vexlord does not exist or when not root (mount)."""

import json
import os
import re
import subprocess
import unittest

import patcharchive
from apitools import ServiceTestCase
from simhost import KERNEL_VERSION, SimHost, daemon_unavailable, run_tests

SKIP = daemon_unavailable() or (os.geteuid() != 0 and "mounting a tmpfs needs root")
AUTH_TOKEN = "e2e-authorization-token"
DISK = 4 << 20


def size_of(text):
    """Bytes of a size as the daemon writes it ("392.4 KiB", "0 B")."""
    value, unit = text.split()
    return int(float(value) * {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}[unit])


def fill(path, leave=0):
    """Fills the file system of `path` with one file, leaving about `leave`
    bytes free; returns the file's path."""
    filler = os.path.join(path, "filler")
    st = os.statvfs(path)
    size = max(0, st.f_bavail * st.f_frsize - leave)
    with open(filler, "wb") as f:
        chunk = b"\0" * (1 << 16)
        try:
            while size > 0:
                size -= f.write(chunk[:min(len(chunk), size)])
            f.flush()
        except OSError:
            pass
    return filler


@unittest.skipIf(SKIP, SKIP)
class FullDiskTest(ServiceTestCase):
    def small_disk_host(self):
        host = SimHost(self.host_spec)
        disk = os.path.join(host.sim_dir, "disk")
        os.makedirs(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,nr_inodes=256,mode=0755" % DISK, "vxdisk", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        host.data_dir, host.common_dir = os.path.join(disk, "data"), os.path.join(disk, "common")
        os.makedirs(host.data_dir, mode=0o700)
        os.makedirs(host.common_dir, mode=0o700)
        host.host_spec.env.update(PLIX_DATA=host.data_dir, PLIX_COMMON=host.common_dir)
        with open(host.common_path("config"), "w") as f:
            f.write(self.config("log-level: debug\n"))
        return host, disk

    def host_with_first_patch(self):
        """A started small-disk host, enabled, with revision 102.1 applied."""
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, "102.1"))
        host, disk = self.small_disk_host()
        host.start()
        host.wait_for_sockets()
        r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        host.wait_for(lambda: self.revision_state(host) == ("102.1", "applied"), timeout=30,
                      what="the first patch applied")
        return host, disk

    def revision_state(self, host):
        r = host.request("GET", "/status?format=json", private=True)
        vex = json.loads(r.text)["Status"][0]["Vexlor"]
        return vex.get("Version"), vex.get("State")

    def test_full_disk_keeps_the_patch_then_recovers(self):
        host, disk = self.host_with_first_patch()
        payload_before = sorted(os.listdir(host.common_path("payload")))

        # A next patch larger than what is left: its archive does not fit.
        names = patcharchive.module_names(KERNEL_VERSION, "102.2")
        big = patcharchive.sign(os.urandom(1 << 20))
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, "102.2", module=big))
        filler = fill(disk, leave=256 << 10)
        lines_before = len(host.log_lines())
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        said = host.log_lines()[lines_before:]
        full = [l for l in said if "no space left on device" in l]
        self.assertTrue(full, said)
        # Which directory, and how much room there is and was needed.
        self.assertTrue(any(host.data_dir in l and "free" in l and "needed" in l for l in full), full)
        self.assertEqual(self.revision_state(host), ("102.1", "applied"))
        self.assertEqual(sorted(os.listdir(host.common_path("payload"))), payload_before)
        self.assertEqual([n for n in os.listdir(host.data_dir) if n.startswith("vexlor-download-")], [])
        for private in (False, True):
            self.assertEqual(host.request("GET", "/enable", private=private).status, 200)

        # Room again: the next refresh applies the new patch by itself.
        os.remove(filler)
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        host.wait_for(lambda: self.revision_state(host) == ("102.2", "applied"), timeout=30,
                      what="the new patch applied once there is room")
        self.assertIn(names.filename, os.listdir(host.common_path("payload")))

    def test_full_disk_during_extraction_names_the_room_to_make(self):
        # A module that compresses well: its archive fits, its unpacked
        # payload does not. The figures must be the ones to act on: the room
        # the directory had, and what the payload takes, so that making the
        # difference is enough.
        host, disk = self.host_with_first_patch()
        module = patcharchive.sign(b"\0" * 1100000)
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, "102.2", module=module))
        filler = fill(disk, leave=400 << 10)
        lines_before = len(host.log_lines())
        self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
        said = [l for l in host.log_lines()[lines_before:] if "for the unpacked patch" in l]
        self.assertTrue(said, host.log_lines()[lines_before:])
        m = re.search(r"not enough space in (\S+) for the unpacked patch \(([0-9.]+ \S+) needed, "
                      r"([0-9.]+ \S+) free\)", said[0])
        self.assertIsNotNone(m, said[0])
        self.assertEqual(m.group(1), host.common_dir)
        needed, free = size_of(m.group(2)), size_of(m.group(3))
        self.assertGreaterEqual(needed, len(module))
        # The room before the extraction: what was left, less the archive
        # downloaded into it since.
        self.assertGreater(free, 200 << 10)
        self.assertLessEqual(free, 400 << 10)
        self.assertEqual(self.revision_state(host), ("102.1", "applied"))

        # Making the room the message asks for (and a little for the state
        # files and the log written meanwhile, and the message's rounding) is
        # enough.
        os.truncate(filler, max(0, os.path.getsize(filler) - (needed - free) - (128 << 10)))
        self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
        host.wait_for(lambda: self.revision_state(host) == ("102.2", "applied"), timeout=30,
                      what="the new patch applied once the room was made")

    def test_security_log_on_a_full_disk_does_not_stop_a_patch(self):
        # The whole disk full but for the room the patch takes: the security
        # events of the refresh cannot be written, the patch is applied all
        # the same.
        archive = patcharchive.build_archive(KERNEL_VERSION, "102.1")
        self.service.offer_patch(archive)
        host, disk = self.small_disk_host()
        host.start()
        host.wait_for_sockets()
        fill(disk, leave=len(archive) * 4 + (64 << 10))
        r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        host.wait_for(lambda: self.revision_state(host) == ("102.1", "applied"), timeout=30,
                      what="the patch applied on a nearly full disk")

    def test_security_records_stay_whole_when_the_disk_fills_mid_record(self):
        # A full tmpfs still takes the bytes that fit in the log file's last
        # page: a record that crosses into a new page is cut short. It must
        # not stay in the file, and the first record after room is freed
        # must start a line of its own.
        host, disk = self.host_with_first_patch()
        logs = host.common_path("logs")
        filler = fill(disk)
        size_full = os.path.getsize(logs)
        lost = "Cannot write security events to %s" % logs
        for _ in range(20):
            self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
            if any(lost in l for l in host.log_lines()):
                break
        self.assertTrue(any(lost in l for l in host.log_lines()), "the log never filled")
        # Records that fit were written; none was left cut in the middle.
        with open(logs, "rb") as f:
            text = f.read()
        self.assertGreaterEqual(len(text), size_full)
        self.assertTrue(text.endswith(b"\n"), text[-200:])

        os.remove(filler)
        self.assertEqual(host.request("POST", "/refresh", private=True, timeout=180).status, 200)
        host.wait_for(lambda: any("Security events are written to %s again." % logs in l
                                  for l in host.log_lines()), timeout=30, what="the recovery notice")
        with open(logs, encoding="utf-8") as f:
            lines = f.read().splitlines()
        records = [json.loads(l) for l in lines]  # every line one whole record
        self.assertEqual(records[-1]["detail"], "Handler_refresh_complete")
        self.assertTrue(all(list(r)[0] == "datetime" for r in records))

    def test_full_data_directory_at_start_is_explained(self):
        host, disk = self.small_disk_host()
        # No room for a file, nor for a new name: the sockets cannot be made.
        fill(disk)
        n = 0
        try:
            while True:
                os.mkdir(os.path.join(disk, "i%d" % n))
                n += 1
        except OSError:
            pass
        host.start()
        code = host.wait(30)
        self.assertNotEqual(code, 0)
        text = host.stdout_text() + host.stderr_text()
        self.assertIn("no space left on device", text)
        self.assertIn(host.data_dir, text)


if __name__ == "__main__":
    run_tests()

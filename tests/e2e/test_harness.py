"""The simulated host itself: a probe program run under vexlord-simhost
reports what it sees, and the checks compare that with the scenario."""

import json
import os
import signal
import subprocess
import tempfile
import unittest

from simhost import PROBE, SIMHOST, TEXTFILE_DIR, HostSpec, SimHost, harness_unavailable, run_tests

SKIP = harness_unavailable()
if not SKIP and not os.access(PROBE, os.X_OK):
    SKIP = "vexlord-simhost-probe is not built (%s)" % PROBE

KERNEL_NAME = "qkn_Orvalle_5_15_0_91_101_generic_102"


def read_text(path):
    with open(path) as f:
        return f.read()


def module_image(name=KERNEL_NAME, size=3000):
    return b"\x7fELF" + b"\0" * 60 + b"\0name=" + name.encode() + b"\0vermagic=5.15.0\0" + b"x" * size


class ProbeRun:
    """What one probe run left behind, read before its directory goes."""

    def __init__(self, host):
        self.data_dir = host.data_dir
        self.init_module_calls = host.init_module_calls()
        for c in self.init_module_calls:
            if c["image"]:
                with open(c["image"], "rb") as f:
                    c["image_bytes"] = f.read()
        self.dpkg_query_calls = host.dpkg_query_calls()
        self.answers = [json.loads(line) for line in host.stdout_text().splitlines()
                        if line.startswith("{")]


def probe(host_spec, *commands, timeout=30):
    """Runs the probe with `commands` (lists) on a host; returns (run, rc,
    answers)."""
    args = []
    for c in commands:
        if args:
            args.append(";")
        args.extend(c)
    with SimHost(host_spec, PROBE, args) as host:
        rc = host.wait(timeout)
        run = ProbeRun(host)
        return run, rc, run.answers


@unittest.skipIf(SKIP, SKIP)
class HostFilesTest(unittest.TestCase):
    def test_files_are_seen_as_the_scenario_says(self):
        host_spec = HostSpec.orvalle()
        host_spec.files["/etc/machine-id"] = "0123456789abcdef0123456789abcdef\n"
        host_spec.files["/var/local/tarnwick_vexlor_mode"] = "no-apply\n"
        host_spec.files["/var/lib/plixd/hostfs/var/local/tarnwick_vexlor_mode"] = "STOP\n"
        host_spec.files["/etc/environment"] = "http_proxy=\"http://proxy:3128\"\n"
        host_spec.files["/proc/cmdline"] = b"quiet tarnwick_vexlor_mode=\xff\xfe\n"
        cases = [
            ("/etc/lsb-release", host_spec.files["/etc/lsb-release"]),            # new file (overlay)
            ("/etc/machine-id", "0123456789abcdef0123456789abcdef\n"),        # existing (bind)
            ("/etc/environment", "http_proxy=\"http://proxy:3128\"\n"),
            ("/proc/version_signature", host_spec.files["/proc/version_signature"]),  # new in /proc
            ("/proc/stat", host_spec.files["/proc/stat"]),
            ("/proc/cpuinfo", host_spec.files["/proc/cpuinfo"]),
            ("/proc/modules", host_spec.files["/proc/modules"]),
            ("/proc/sys/net/core/somaxconn", "4096\n"),
            ("/var/local/tarnwick_vexlor_mode", "no-apply\n"),
            ("/var/lib/plixd/hostfs/var/local/tarnwick_vexlor_mode", "STOP\n"),
        ]
        _, rc, out = probe(host_spec, *[["read", path] for path, _ in cases],
                           ["read", "/proc/cmdline"], ["read", "/var/lib/dbus/machine-id"])
        self.assertEqual(rc, 0)
        for (path, want), got in zip(cases, out):
            with self.subTest(path=path):
                self.assertTrue(got["ok"], got)
                self.assertEqual(got["data"], want)
        self.assertEqual(out[len(cases)]["data"], "quiet tarnwick_vexlor_mode=\ufffd\ufffd\n")
        self.assertEqual(out[-1]["errno"], 2, "an absent file is absent")

    def test_a_directory_of_this_machine_shown_on_the_host(self):
        """node_exporter's textfile directory: hidden by default (this
        machine's real one stays untouched), shown from a directory of the
        test's when asked, whether or not this machine has one."""
        real = TEXTFILE_DIR
        real_before = sorted(os.listdir(real)) if os.path.isdir(real) else None
        write = ["run", "sh", "-c", "echo hi > %s/probe.prom" % real]
        _, _, out = probe(HostSpec.orvalle(), ["stat", real], write)
        self.assertEqual(out[0]["stat"], {"errno": 2})
        self.assertNotEqual(out[1]["status"], 0)
        with tempfile.TemporaryDirectory(dir="/tmp") as backing:
            host_spec = HostSpec.orvalle()
            host_spec.textfile_dir(backing)
            _, _, out = probe(host_spec, write, ["read", real + "/probe.prom"])
            self.assertEqual(out[0]["status"], 0, out[0])
            self.assertEqual(out[1]["data"], "hi\n")
            self.assertEqual(read_text(os.path.join(backing, "probe.prom")), "hi\n")
            # Below a directory this machine lacks, too.
            host_spec.files.pop(TEXTFILE_DIR)
            host_spec.files["/var/lib/vxsim-nowhere/textfile"] = {"dir": backing}
            _, _, out = probe(host_spec, ["read", "/var/lib/vxsim-nowhere/textfile/probe.prom"])
            self.assertEqual(out[0]["data"], "hi\n")
        self.assertFalse(os.path.exists("/var/lib/vxsim-nowhere"))
        self.assertEqual(sorted(os.listdir(real)) if os.path.isdir(real) else None, real_before)

    def test_absent_proc_entries_and_stat_calls(self):
        host_spec = HostSpec.orvalle()
        host_spec.files["/proc/stat"] = None
        host_spec.files["/proc/modules"] = None
        _, _, out = probe(host_spec, ["stat", "/proc/version_signature"], ["stat", "/proc/stat"],
                          ["read", "/proc/modules"], ["read", "/proc/self/status"])
        size = len(host_spec.files["/proc/version_signature"])
        self.assertEqual(out[0]["stat"]["size"], size)
        self.assertEqual(out[0]["statx"]["size"], size)
        self.assertEqual(out[0]["access"], 0)
        self.assertEqual(out[1]["stat"], {"errno": 2})
        self.assertEqual(out[1]["statx"], {"errno": 2})
        self.assertEqual(out[1]["access"], 2)
        self.assertEqual(out[2]["errno"], 2)
        self.assertTrue(out[3]["ok"], "the rest of /proc is the real one")

    def test_proc_self_stays_the_callers_own(self):
        _, _, out = probe(HostSpec.orvalle(), ["self"])
        me = out[0]
        pid = str(me["pid"])
        self.assertEqual(me["self_link"], pid)
        self.assertEqual(me["status_pid"], pid)
        self.assertEqual(me["thread_self"], "%s/task/%s" % (pid, pid))
        self.assertEqual(me["by_pid_exe"], os.path.realpath(PROBE))
        link, child_pid = me["child"].split()
        self.assertEqual(link, child_pid)
        self.assertNotEqual(child_pid, pid)

    def test_uname_is_the_scenarios(self):
        host_spec = HostSpec.orvalle()
        host_spec.uname["release"] = "5.4.0-150-generic"
        host_spec.uname["version"] = "#167~2.1-Orvalle SMP Wed Feb 7 10:00:00 UTC 2024"
        _, _, out = probe(host_spec, ["uname"])
        self.assertEqual(out[0]["release"], "5.4.0-150-generic")
        self.assertEqual(out[0]["version"], "#167~2.1-Orvalle SMP Wed Feb 7 10:00:00 UTC 2024")
        self.assertEqual(out[0]["nodename"], "orvalle-sim")
        self.assertEqual(out[0]["machine"], os.uname().machine, "fields not given stay real")

    def test_nothing_changes_outside(self):
        before = {p: os.path.exists(p) for p in ("/etc/lsb-release", "/var/lib/plixd",
                                                  "/proc/version_signature", "/sys/kernel/livepatch")}
        with open("/proc/cmdline") as f:
            cmdline = f.read()
        probe(HostSpec.orvalle(), ["read", "/etc/lsb-release"])
        after = {p: os.path.exists(p) for p in before}
        self.assertEqual(before, after)
        with open("/proc/cmdline") as f:
            self.assertEqual(f.read(), cmdline)

    def test_dpkg_query_answers_and_records(self):
        host_spec = HostSpec.orvalle()
        host_spec.dpkg_query = {"stdout": "", "stderr": "dpkg-query: no packages found matching linux-image-*\n",
                           "exit": 1}
        host, _, out = probe(host_spec, ["run", "dpkg-query", "-l", "linux-image-*"],
                             ["run", "/usr/bin/dpkg-query", "-W"])
        self.assertEqual(out[0]["status"], 1)
        self.assertEqual(out[0]["stderr"], "dpkg-query: no packages found matching linux-image-*\n")
        self.assertEqual(out[1]["status"], 1, "the real dpkg-query is covered too")
        self.assertEqual(host.dpkg_query_calls, ["-l linux-image-*", "-W"])


@unittest.skipIf(SKIP, SKIP)
class InitModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vxmod-")
        self.module = os.path.join(self.dir, "patch.ko")
        with open(self.module, "wb") as f:
            f.write(module_image())

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def test_success_simulates_the_kernels_reaction(self):
        host_spec = HostSpec.orvalle()
        host, rc, out = probe(host_spec, ["insmod", self.module, "x=1"], ["read", "/proc/modules"],
                              ["read", "/sys/kernel/livepatch/%s/transition" % KERNEL_NAME],
                              ["kmsg", "3", "2000"], ["insmod", self.module])
        self.assertEqual(rc, 0)
        self.assertTrue(out[0]["ok"], out[0])
        self.assertIn("\n%s 4096 1 - Live " % KERNEL_NAME, "\n" + out[1]["data"])
        self.assertTrue(out[1]["data"].endswith(" (K)\n"))
        self.assertEqual(out[2]["data"], "0\n")
        records = out[3]["records"]
        self.assertEqual(len(records), 3, "one record per read")
        self.assertRegex(records[2], r"^6,3,\d+,-;livepatch: '%s': patching complete\n$" % KERNEL_NAME)
        self.assertEqual(out[3]["hangups"], 0)
        self.assertEqual(out[4]["errno"], 17, "a loaded module cannot be loaded again")
        calls = host.init_module_calls
        self.assertEqual([c["errno"] for c in calls], [0, 17])
        self.assertEqual(calls[0]["params"], "x=1")
        self.assertEqual(calls[0]["name"], KERNEL_NAME)
        self.assertEqual(calls[0]["len"], len(module_image()))

    def test_refusal_with_a_chosen_errno(self):
        for name, number in (("EKEYREJECTED", 129), ("EPERM", 1), (22, 22)):
            with self.subTest(errno=name):
                host_spec = HostSpec.orvalle()
                host_spec.init_module = {"errno": name}
                host, _, out = probe(host_spec, ["insmod", self.module], ["read", "/proc/modules"],
                                     ["stat", "/sys/kernel/livepatch/" + KERNEL_NAME])
                self.assertEqual(out[0]["errno"], number)
                self.assertNotIn(KERNEL_NAME, out[1]["data"])
                self.assertEqual(out[2]["access"], 2)
                self.assertEqual(host.init_module_calls[0]["errno"], number)

    def test_the_image_reaches_the_supervisor_unchanged(self):
        host, _, _ = probe(HostSpec.orvalle(), ["insmod", self.module], ["finsmod", self.module])
        calls = host.init_module_calls
        self.assertEqual(calls[0]["image_bytes"], module_image())
        self.assertEqual(host.answers[1]["errno"], 38, "finit_module is refused")

    def test_transition_in_progress_then_complete(self):
        host_spec = HostSpec.orvalle()
        host_spec.init_module = {"transition_ms": 400, "kmsg": False}
        with SimHost(host_spec, PROBE, ["insmod", self.module, ";", "wait-signal"]) as host:
            path = host.ns_path("/sys/kernel/livepatch/%s/transition" % KERNEL_NAME)
            host.wait_for(lambda: os.path.exists(path), what="the transition file")
            first = read_text(path)
            host.wait_for(lambda: read_text(path) == "0\n", what="the transition to complete")
            self.assertEqual(first, "1\n")

    def test_behaviour_changes_while_running(self):
        go = os.path.join(self.dir, "go")
        with SimHost(HostSpec.orvalle(), PROBE, ["wait-file", go, ";", "insmod", self.module]) as host:
            host.set_init_module(errno="EBUSY")
            self.assertEqual(host.control("status")["init_module_calls"], 0)
            open(go, "w").close()
            self.assertEqual(host.wait(20), 0)
            self.assertEqual(json.loads(host.stdout_text().splitlines()[-1])["errno"], 16)
            self.assertEqual(host.init_module_calls()[0]["errno"], 16)


@unittest.skipIf(SKIP, SKIP)
class KmsgAndSignalsTest(unittest.TestCase):
    def test_records_written_while_reading(self):
        host_spec = HostSpec.orvalle()
        host_spec.kmsg_records = [{"msg": "an old record", "prio": 4, "ts_us": 1500000}]
        with SimHost(host_spec, PROBE, ["kmsg", "3", "10000"]) as host:
            host.kmsg("Linux version 5.15.0-91-generic", prio=5)
            host.kmsg("continuation", flags="c", ts_us=42)
            self.assertEqual(host.wait(20), 0)
            records = json.loads(host.stdout_text())["records"]
        self.assertEqual(records[0], "4,1,1500000,-;an old record\n")
        self.assertRegex(records[1], r"^5,2,\d+,-;Linux version 5.15.0-91-generic\n$")
        self.assertEqual(records[2], "6,3,42,c;continuation\n")

    def test_hang_up_only_when_asked(self):
        def reading(host):
            fds = "/proc/%d/fd" % host.daemon_pid
            return any("kmsg" in os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds))

        with SimHost(HostSpec.orvalle(), PROBE, ["kmsg", "5", "10000"]) as host:
            host.wait_for(lambda: reading(host), what="the probe to open /dev/kmsg")
            host.kmsg("last words")
            host.control("kmsg_close")
            self.assertEqual(host.wait(20), 0)
            answer = json.loads(host.stdout_text())
        self.assertEqual(len(answer["records"]), 1)
        self.assertGreaterEqual(answer["hangups"], 1)

    def test_signals_reach_the_program_and_statuses_come_back(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                with SimHost(HostSpec.orvalle(), PROBE, ["wait-signal"]) as host:
                    host.wait_for(lambda: "ready" in host.stdout_text(), what="the probe")
                    host.proc.send_signal(sig)  # to the launcher, which forwards it
                    self.assertEqual(host.wait(10), sig)
        with SimHost(HostSpec.orvalle(), PROBE, ["exit", "3"]) as host:
            self.assertEqual(host.wait(10), 3)

    def test_environment_is_the_scenarios(self):
        host_spec = HostSpec.orvalle()
        host_spec.env = {"HTTPS_PROXY": "http://proxy:3128"}
        host, _, out = probe(host_spec, ["run", "sh", "-c", "echo $PLIX_DATA; echo $HTTPS_PROXY; echo ${HOME:-none}"])
        self.assertEqual(out[0]["stdout"].splitlines(), [host.data_dir, "http://proxy:3128", "none"])

    def test_setup_failures(self):
        bad = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        bad.write('{"sim_dir": "relative"}')
        bad.close()
        try:
            r = subprocess.run([SIMHOST, "--scenario", bad.name, "--", "/bin/true"], capture_output=True)
            self.assertEqual(r.returncode, 125)
            self.assertIn(b"sim_dir", r.stderr)
        finally:
            os.unlink(bad.name)
        with SimHost(HostSpec.orvalle(), "/nonexistent/program") as host:
            self.assertEqual(host.wait(10), 127)
            self.assertIn("cannot execute /nonexistent/program", host.stderr_text())


if __name__ == "__main__":
    run_tests()

"""Start-up of the built daemon on the simulated host: the platform and
interface checks, client modes, the configuration file, the error file and
the exit statuses, and an orderly stop on a signal.

Skipped while build/vexlord does not exist."""

import json
import os
import signal
import socket
import stat
import unittest

from simhost import (CORE_RELEASE, PLATFORM_RELEASES, HostSpec, SimHost, daemon_unavailable,
                     lsb_release, run_tests)

SKIP = daemon_unavailable()

INTERFACES = ("/proc/modules", "/proc/stat", "/proc/sys/net/core/somaxconn")


class Outcome:
    """What a daemon run left behind, read before its directory is removed."""

    def __init__(self, host, rc):
        self.rc = rc
        self.err = host.err_file()
        self.err_mode = (stat.S_IMODE(os.stat(host.data_path("vexlord.err")).st_mode)
                         if self.err is not None else None)
        self.stdout = host.stdout_text()
        self.data = sorted(os.listdir(host.data_dir))
        self.common = sorted(os.listdir(host.common_dir))

    def __repr__(self):
        return "rc=%r err=%r data=%r common=%r\nstdout:\n%s" % (self.rc, self.err, self.data, self.common,
                                                               self.stdout[-2000:])


def run_to_exit(host_spec, config=None, prepare=None, timeout=30):
    """Runs the daemon until it exits by itself. `prepare(host)` runs before
    the start."""
    host = SimHost(host_spec, config=config)
    if prepare:
        prepare(host)
    with host:
        return Outcome(host, host.wait(timeout))


@unittest.skipIf(SKIP, SKIP)
class PlatformTest(unittest.TestCase):
    def assertFatal(self, out, message):
        self.assertEqual(out.rc, 1, out)
        self.assertEqual(out.err, message, out)
        self.assertEqual(out.err_mode, 0o600)
        self.assertNotIn("vexlord.sock", out.data)
        self.assertIn("<3>" + message, out.stdout)

    def test_unsupported_platforms_are_refused(self):
        cases = [
            (lsb_release("Orvalle", "14.04"), "The platform Orvalle 14.04 is not supported. exiting."),
            (lsb_release("Debian", "12"), "The platform Debian 12 is not supported. exiting."),
            (lsb_release("Orvalle Core", "22"), "The platform Orvalle Core 22 is not supported. exiting."),
            (lsb_release("Orvalle Core", "24.04"),
             "The platform Orvalle Core 24.04 is not supported. exiting."),
            (lsb_release("Orvalle", '"22.04"'), 'The platform Orvalle "22.04" is not supported. exiting.'),
            ('DISTRIB_ID="Orvalle"\nDISTRIB_RELEASE=23.10\n',
             "The platform Orvalle 23.10 is not supported. exiting."),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                host_spec = HostSpec.orvalle()
                host_spec.files["/etc/lsb-release"] = text
                self.assertFatal(run_to_exit(host_spec), message)

    def test_unreadable_release_information(self):
        host_spec = HostSpec.orvalle()
        host_spec.files["/etc/lsb-release"] = "DISTRIB_ID=Orvalle\nDISTRIB_CODENAME=kestrel\n"
        self.assertFatal(run_to_exit(host_spec), 'Error checking platform: cannot parse "/etc/lsb-release"')

        host_spec.files["/etc/lsb-release"] = None
        out = run_to_exit(host_spec)
        self.assertEqual(out.rc, 1, out)
        self.assertTrue(out.err.startswith("Error checking platform: "), out)
        self.assertIn("/etc/lsb-release", out.err)

    def test_platform_is_checked_before_the_interfaces(self):
        host_spec = HostSpec.orvalle()
        host_spec.files["/etc/lsb-release"] = lsb_release("Debian", "12")
        host_spec.files["/proc/modules"] = None
        self.assertFatal(run_to_exit(host_spec), "The platform Debian 12 is not supported. exiting.")

    def test_every_supported_release_starts(self):
        releases = [("Orvalle", r) for r in PLATFORM_RELEASES] + [("Orvalle Core", CORE_RELEASE)]
        for distrib_id, release in releases:
            with self.subTest(release="%s %s" % (distrib_id, release)):
                with SimHost(HostSpec.orvalle(release, distrib_id)) as host:
                    host.wait_for_sockets()
                    self.assertIsNone(host.err_file())


@unittest.skipIf(SKIP, SKIP)
class InterfaceTest(unittest.TestCase):
    def test_missing_interfaces_are_named(self):
        cases = [
            ({"/proc/modules"}, "plix kernel-module-control interface not connected"),
            ({"/proc/stat"}, "plix system-observe interface not connected"),
            ({"/proc/sys/net/core/somaxconn"}, "plix network-control interface not connected"),
            ({"/proc/stat", "/proc/sys/net/core/somaxconn"}, "plix system-observe interface not connected"),
            (set(INTERFACES), "plix kernel-module-control interface not connected"),
        ]
        for absent, message in cases:
            with self.subTest(absent=sorted(absent)):
                host_spec = HostSpec.orvalle()
                for path in absent:
                    host_spec.files[path] = None
                out = run_to_exit(host_spec)
                self.assertEqual((out.rc, out.err), (1, message), out)
                self.assertNotIn("vexlord.sock", out.data)

    def test_missing_etc_environment_is_only_logged(self):
        host_spec = HostSpec.orvalle()
        host_spec.files["/etc/environment"] = None
        with SimHost(host_spec) as host:
            host.wait_for_sockets()
            self.assertIn("<3>failed to parse etc environment", host.stdout_text())


@unittest.skipIf(SKIP, SKIP)
class ClientModeTest(unittest.TestCase):
    def assertStopped(self, out):
        self.assertEqual(out.rc, 0, out)
        self.assertIsNone(out.err, out)
        self.assertNotIn("vexlord.sock", out.data)
        self.assertNotIn("vexlord-priv.sock", out.data)
        self.assertNotIn("logs", out.common, "no security log file before the mode check")
        self.assertIn("<3>Vexlor client disabled.", out.stdout)

    def test_stop_from_each_source(self):
        for source, word in (("cmdline", "stop"), ("file", "STOP"), ("plix", " Stop ")):
            with self.subTest(source=source):
                host_spec = HostSpec.orvalle()
                host_spec.set_mode(word, source)
                self.assertStopped(run_to_exit(host_spec))

    def test_a_stale_error_file_is_removed_at_start(self):
        host_spec = HostSpec.orvalle()
        host_spec.set_mode("stop")

        def stale(host):
            with open(host.data_path("vexlord.err"), "w") as f:
                f.write("daemon shutting down")
        self.assertStopped(run_to_exit(host_spec, prepare=stale))

    def test_sources_in_order_of_precedence(self):
        # A command-line word that is no mode, or a command line that does
        # not parse, leaves the decision to the mode files.
        for cmdline in ("quiet tarnwick_vexlor_mode=bogus", "=quiet tarnwick_vexlor_mode=normal",
                        "quiet tarnwick_vexlor_mode"):
            with self.subTest(cmdline=cmdline):
                host_spec = HostSpec.orvalle()
                host_spec.files["/proc/cmdline"] = cmdline + "\n"
                host_spec.set_mode("stop", "plix")
                self.assertStopped(run_to_exit(host_spec))
        host_spec = HostSpec.orvalle()
        host_spec.files["/proc/cmdline"] = "=quiet\n"
        host_spec.set_mode("stop", "file")
        self.assertIn("Error checking for vexlor mode: ", run_to_exit(host_spec).stdout)

    def test_an_earlier_source_overrides_stop(self):
        host_spec = HostSpec.orvalle()
        host_spec.set_mode("no-refresh", "cmdline")
        host_spec.set_mode("stop", "file")
        with SimHost(host_spec) as host:
            host.wait_for_sockets()
            self.assertIn("<4>Periodic patch refresh disabled explicitly.", host.stdout_text())

        host_spec = HostSpec.orvalle()
        host_spec.set_mode("no-apply", "file")
        host_spec.set_mode("stop", "plix")
        with SimHost(host_spec) as host:
            host.wait_for_sockets()


@unittest.skipIf(SKIP, SKIP)
class ConfigurationTest(unittest.TestCase):
    def test_invalid_configuration_stops_the_daemon(self):
        cases = [
            ("log-level: bogus\n", 'cannot parse configuration: cannot set config field "log-level": '),
            ("check-interval: often\n", 'cannot parse configuration: cannot set config field "check-interval": '),
            ("- a\n- b\n", "cannot parse configuration: "),
            ("remote-server: [1, 2]\n", "cannot parse configuration: "),
        ]
        for text, prefix in cases:
            with self.subTest(config=text):
                out = run_to_exit(HostSpec.orvalle(), config=text)
                self.assertEqual(out.rc, 1, out)
                self.assertTrue(out.err.startswith(prefix), out)
                self.assertNotIn("vexlord.sock", out.data)

    def test_unknown_keys_and_valid_files_start(self):
        for text in ("no-such-key: 1\n", "", "# only a comment\n", "check-interval: 120\nlog-level: debug\n"):
            with self.subTest(config=text):
                with SimHost(HostSpec.orvalle(), config=text) as host:
                    host.wait_for_sockets()
                    self.assertIsNone(host.err_file())
                    if text.startswith("no-such-key"):
                        self.assertIn('<4>config file contains unknown key "no-such-key"', host.stdout_text())


@unittest.skipIf(SKIP, SKIP)
class RunAndStopTest(unittest.TestCase):
    def test_signal_stops_with_status_one(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                with SimHost(HostSpec.orvalle()) as host:
                    host.wait_for_sockets()
                    host.signal(sig)
                    out = Outcome(host, host.wait(30))
                    with open(host.common_path("logs")) as f:
                        events = [json.loads(line) for line in f if line.strip()]
                self.assertEqual((out.rc, out.err), (1, "daemon shutting down"), out)
                self.assertEqual(out.err_mode, 0o600)
                details = [e["detail"] for e in events]
                self.assertIn("daemon_started", details)
                self.assertIn("os_" + name, details)
                for e in events:
                    self.assertEqual(list(e), ["datetime", "level", "msg", "type", "appid", "event", "detail",
                                               "description"])
                    self.assertEqual(e["type"], "security")

    def test_running_daemon_files_and_sockets(self):
        with SimHost(HostSpec.orvalle()) as host:
            host.wait_for_sockets()
            modes = {p: stat.S_IMODE(os.stat(p).st_mode)
                     for p in (host.socket_path, host.priv_socket_path, host.common_path("logs"))}
            self.assertEqual(modes, {host.socket_path: 0o666, host.priv_socket_path: 0o600,
                                     host.common_path("logs"): 0o600})
            r = host.request("GET", "/enable")
            self.assertEqual((r.status, r.text), (200, "false"))
            r = host.request("GET", "/status")
            self.assertEqual(r.status, 401)
            self.assertTrue(r.text.startswith("Machine is not enabled. Please run 'sudo tarnwick-vexlor enable' "
                                              "with the\ntoken obtained from "), r.text)
            self.assertIsNone(host.err_file())

    def test_a_stale_socket_does_not_stop_start_up(self):
        # A socket left by a crash, and any other file, is replaced.
        host_spec = HostSpec.orvalle()
        host = SimHost(host_spec)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(host.socket_path)
        s.close()
        with open(host.priv_socket_path, "w") as f:
            f.write("not a socket")
        with host:
            host.wait_for_sockets()
            self.assertEqual(host.stdout_text().count(
                "<4>Socket already exists; daemon did not exit cleanly! Removing old socket.\n"), 2)
            for path, mode in ((host.socket_path, 0o666), (host.priv_socket_path, 0o600)):
                st = os.stat(path)
                self.assertTrue(stat.S_ISSOCK(st.st_mode), path)
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
            self.assertEqual(host.request("GET", "/enable", private=True).text, "false")
            self.assertIsNone(host.err_file())


if __name__ == "__main__":
    run_tests()

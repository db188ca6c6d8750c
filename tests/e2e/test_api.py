"""The running daemon's control API and life cycle: both route tables, the
answers of every endpoint with their exact codes, bodies and headers,
enabling with both kinds of token, configuration reads and updates with
the reload that follows, signals, the socket server's own behaviour, the
hiding of proxy passwords on the public socket, and the resumption of a
ping schedule after a restart.

Skipped while build/vexlord does not exist."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import threading
import time
import unittest

import patcharchive
from apitools import (RELOADED, TEXT, DaemonTestCase, ServiceTestCase, assert_in_order, curl, details,
                      events, handler_details, read, rfc3339, socket_identity, without_clock, write)
from simhost import KERNEL_VERSION, SimHost, daemon_unavailable, run_tests

SKIP = daemon_unavailable()
REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
NOT_ENABLED = re.compile(r"Machine is not enabled\. Please run 'sudo tarnwick-vexlor enable' with the\n"
                         r"token obtained from https?://[^\s]+\.\n\Z")


# Route tables ---------------------------------------------------------------------------

@unittest.skipIf(SKIP, SKIP)
class RouteTableTest(DaemonTestCase):
    def test_both_route_tables_on_a_machine_not_enabled(self):
        host = self.start()
        pub, priv = host.socket_path, host.priv_socket_path
        self.assertEqual(handler_details(host), [])

        # Every listed route.
        self.assertBody(host.request("GET", "/enable"), "false")
        self.assertBody(host.request("GET", "/enable", private=True), "false")
        for private in (False, True):
            r = host.request("GET", "/status", private=private)
            self.assertEqual(r.status, 401)
            self.assertRegex(r.text, NOT_ENABLED)
            self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
        r = host.request("GET", "/config")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.text.startswith('ca-certs: ""\n'), r)
        self.assertError(host.request("PUT", "/enable", private=True), 400, "No key provided.")
        self.assertError(host.request("PUT", "/enable?auth-token=", private=True), 400, "No key provided.")
        self.assertBody(host.request("PUT", "/disable", private=True), "")
        r = host.request("POST", "/refresh", private=True)
        self.assertEqual(r.status, 401)
        self.assertRegex(r.text, NOT_ENABLED)
        self.assertEqual(handler_details(host), ["Handler_auth_fail", "Handler_enable_fail",
                                                 "Handler_enable_fail", "Handler_refresh_auth_fail"])

        # Listed paths, unlisted methods: 405.
        unsupported = [
            (pub, "POST", "/status"), (pub, "PUT", "/status"), (pub, "DELETE", "/status"),
            (pub, "PUT", "/enable"), (pub, "POST", "/enable"), (pub, "PUT", "/config"),
            (pub, "PATCH", "/config"), (pub, "OPTIONS", "/config"),
            (priv, "GET", "/config"), (priv, "POST", "/config"), (priv, "DELETE", "/config"),
            (priv, "POST", "/enable"), (priv, "DELETE", "/enable"), (priv, "GET", "/disable"),
            (priv, "POST", "/disable"), (priv, "GET", "/refresh"), (priv, "PUT", "/refresh"),
            (priv, "POST", "/status"), (priv, "PUT", "/status"),
        ]
        for sock, method, path in unsupported:
            with self.subTest(socket=os.path.basename(sock), method=method, path=path):
                status, headers, body = curl(sock, method, path)
                self.assertEqual((status, body), (405, b"unsupported method %s\n" % method.encode()))
                self.assertEqual((headers.get("content-type"), headers.get("x-content-type-options")),
                                 (TEXT, "nosniff"))
        # HEAD is no GET here; its answer carries the headers only.
        for sock, path in ((pub, "/status"), (pub, "/enable"), (pub, "/config"), (priv, "/enable"),
                           (priv, "/status")):
            with self.subTest(socket=os.path.basename(sock), method="HEAD", path=path):
                status, headers, body = curl(sock, "HEAD", path)
                self.assertEqual((status, body), (405, b""))
                self.assertEqual(headers.get("content-length"), str(len("unsupported method HEAD\n")))
                self.assertEqual((headers.get("content-type"), headers.get("x-content-type-options")),
                                 (TEXT, "nosniff"))
        # A method token HTTP itself does not define.
        self.assertEqual(curl(priv, "FOO", "/refresh")[::2], (405, b"unsupported method FOO\n"))

        # Unlisted paths, prefixes and extensions of listed ones: 404.
        not_found = [
            (pub, "GET", "/"), (pub, "GET", "/status/"), (pub, "GET", "/status/x"), (pub, "GET", "/statusx"),
            (pub, "GET", "/stat"), (pub, "GET", "/Status"), (pub, "GET", "/enable/"),
            (pub, "GET", "/config/log-level"), (pub, "POST", "/refresh"), (pub, "PUT", "/disable"),
            (priv, "GET", "/"), (priv, "PUT", "/enable/"), (priv, "PUT", "/disabled"),
            (priv, "POST", "/refresh/now"), (priv, "GET", "/statu"), (priv, "HEAD", "/nothing"),
            (priv, "FOO", "/nothing"),
        ]
        for sock, method, path in not_found:
            with self.subTest(socket=os.path.basename(sock), method=method, path=path):
                status, headers, body = curl(sock, method, path)
                self.assertEqual((status, body), (404, b"" if method == "HEAD" else b"404 page not found\n"))
                self.assertEqual((headers.get("content-type"), headers.get("x-content-type-options")),
                                 (TEXT, "nosniff"))

        # Refused requests wrote nothing more; the public status never writes.
        self.assertEqual(len(handler_details(host)), 4)
        self.assertIsNone(host.err_file())


# Enabling, status, refresh, disabling ----------------------------------------------------

@unittest.skipIf(SKIP, SKIP)
class EnableTest(ServiceTestCase):
    def test_both_token_kinds_status_refresh_and_disable(self):
        # Manual refresh: no periodic refresh runs beside the requests.
        host = self.start(self.host_spec, self.config("check-interval: 0\n"))
        reports = "/v1/client/%s/updates" % self.machine_id

        # Tokens the service refuses: 500 with the reason, not enabled.
        self.service.accept_any_auth_token = False
        for token, prefix, event in (
                ("refused-token", "failed to register client: ", "Daemon_enable_authToken_fail"),
                ("q" * 33, "Could not retrieve client information: ", "Daemon_enable_machineToken_fail")):
            with self.subTest(token=token):
                r = host.request("PUT", "/enable?auth-token=" + token, private=True)
                self.assertEqual(r.status, 500, r)
                self.assertTrue(r.text.startswith(prefix) and r.text.endswith("\n"), r.text)
                self.assertIn("status 401", r.text)
                self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(details(host)[-1], event)
        self.assertBody(host.request("GET", "/enable"), "false")
        self.service.accept_any_auth_token = True

        # An authorization token (at most 32 bytes) registers; the refresh
        # that follows has run once the answer arrives.
        r = host.request("PUT", "/enable?auth-token=short-authorization-token", private=True, timeout=180)
        machine_token = read(host.common_path("machine-token"))
        self.assertBody(r, "Successfully enabled device. Using machine-token: " + machine_token)
        self.assertEqual([q.bearer for q in self.service.find("POST", "/v1/client/" + self.machine_id)],
                         ["refused-token", "short-authorization-token"])
        self.assertEqual([q.bearer for q in self.service.find("POST", reports)], [machine_token])
        assert_in_order(self, details(host), ["Daemon_enable_success", "Daemon_machineToken_created",
                                              "Daemon_latestPatch_auth_success", "Handler_enable_success",
                                              "Handler_admin_enable"])
        self.assertBody(host.request("GET", "/enable"), "true")
        self.assertBody(host.request("GET", "/enable", private=True), "true")

        # Public status: verbosity 0 and 1 quiet, 2 the default for
        # anything out of range or unreadable, 3 verbose; never the token.
        quiet = host.request("GET", "/status?verbosity=0")
        self.assertEqual(quiet.status, 200)
        self.assertEqual(host.request("GET", "/status?verbosity=1").text, quiet.text)
        normal = without_clock(host.request("GET", "/status").text)
        self.assertNotEqual(normal, without_clock(quiet.text))
        for v in ("2", "4", "9", "-1", "x", ""):
            with self.subTest(verbosity=v):
                self.assertEqual(without_clock(host.request("GET", "/status?verbosity=" + v).text), normal)
        verbose = host.request("GET", "/status?verbosity=3&format=json")
        self.assertEqual(verbose.status, 200)
        self.assertEqual(json.loads(verbose.body)["Machine-Id"], self.machine_id)
        self.assertEqual(without_clock(host.request("GET", "/status?format=xml").text), normal)
        for text in (quiet.text, normal, verbose.text):
            self.assertNotIn(machine_token, text)
        before = len(handler_details(host))
        secrets = host.request("GET", "/status?verbosity=0", private=True)
        self.assertEqual(secrets.status, 200)
        self.assertIn("machine-token: %s\n" % machine_token, secrets.text)
        self.assertEqual(handler_details(host)[before:], ["Handler_status_secrets"])

        # Enabling twice is refused without a call to the service.
        calls = len(self.service.requests)
        self.assertError(host.request("PUT", "/enable?auth-token=other", private=True), 500,
                         "Machine-token already exists! Please use 'disable' to delete existing machine-token.")
        self.assertEqual(len(self.service.requests), calls)
        self.assertEqual(handler_details(host)[-1], "Handler_enable_fail_already_enabled")

        # A refresh on request: the status before, "---", the status after.
        reports_before = len(self.service.find("POST", reports))
        r = host.request("POST", "/refresh", private=True, timeout=180)
        self.assertEqual((r.status, r.headers.get("Content-Type")), (200, TEXT), r)
        first, sep, second = r.text.partition("\n---\n")
        self.assertEqual(sep, "\n---\n", r.text)
        self.assertTrue(second.endswith("}\n") and not second.endswith("\n\n"), second[-20:])
        self.assertTrue(first.endswith("}"), first[-20:])
        for doc in (first, second):
            self.assertEqual(json.loads(doc)["Machine-Id"], self.machine_id)
        self.assertEqual(len(self.service.find("POST", reports)), reports_before + 1)
        self.assertEqual(handler_details(host)[-2:], ["Handler_refresh_authorized", "Handler_refresh_complete"])

        # SIGHUP refreshes too.
        host.signal(signal.SIGHUP)
        self.service.wait_for("POST", reports, count=reports_before + 2)
        host.wait_for(lambda: "os_SIGHUP" in details(host), what="the SIGHUP event")

        r = host.request("PUT", "/disable", private=True)
        self.assertBody(r, "Successfully disabled device. Removed machine-token: " + machine_token)
        self.assertEqual([q.bearer for q in self.service.find("DELETE", "/v1/client/" + self.machine_id)],
                         [machine_token])
        self.assertEqual(handler_details(host)[-2:], ["Handler_disable_success", "Handler_admin_disable"])
        self.assertBody(host.request("GET", "/enable"), "false")

        # A resource token (more than 32 bytes) is confirmed by the service
        # and becomes the machine token itself.
        resource_token = "r" * 40
        self.service.resource_tokens.add(resource_token)
        registrations = len(self.service.find("POST", "/v1/client/" + self.machine_id))
        r = host.request("PUT", "/enable?auth-token=" + resource_token, private=True, timeout=180)
        self.assertBody(r, "Successfully enabled device. Using machine-token: " + resource_token)
        self.assertEqual(read(host.common_path("machine-token")), resource_token)
        self.assertEqual(stat.S_IMODE(os.stat(host.common_path("machine-token")).st_mode), 0o600)
        self.assertEqual([q.bearer for q in self.service.find("GET", "/v1/client/%s/info" % self.machine_id)],
                         ["q" * 33, resource_token])
        self.assertEqual(len(self.service.find("POST", "/v1/client/" + self.machine_id)), registrations)
        self.assertEqual(self.service.find("POST", reports)[-1].bearer, resource_token)

        # Disabling a resource token calls nobody.
        calls = len(self.service.requests)
        r = host.request("PUT", "/disable", private=True)
        self.assertBody(r, "Successfully disabled device. Removed machine-token: " + resource_token)
        self.assertEqual(len(self.service.requests), calls)
        self.assertFalse(os.path.exists(host.common_path("machine-token")))
        self.assertIsNone(host.err_file())


@unittest.skipIf(SKIP, SKIP)
class ShutdownTest(ServiceTestCase):
    def test_sigterm_waits_for_a_running_refresh(self):
        host = self.start(self.host_spec, self.config("check-interval: 0\n"))
        self.assertEqual(host.request("PUT", "/enable?auth-token=shutdown-test", private=True).status, 200)
        reports = "/v1/client/%s/updates" % self.machine_id

        # The service holds the next status report until released.
        gate = threading.Event()
        self.addCleanup(gate.set)
        answer = self.service.handle

        def held(rec):
            if rec.path == reports:
                gate.wait(60)
            return answer(rec)
        self.service.handle = held
        result = {}

        def refresh():
            result["r"] = host.request("POST", "/refresh", private=True, timeout=120)
        client = threading.Thread(target=refresh)
        client.start()
        self.addCleanup(client.join, 60)
        self.service.wait_for("POST", reports, count=2)

        host.signal(signal.SIGTERM)
        host.wait_for(lambda: "os_SIGTERM" in details(host), what="the SIGTERM event")
        self.assertNotIn("daemon_shutdown_complete", details(host), "the refresh is still running")
        self.assertTrue(host.running())
        gate.set()

        self.assertEqual(host.wait(30), 1)
        client.join(60)
        r = result.get("r")
        self.assertIsNotNone(r, "the refresh request was answered")
        self.assertEqual(r.status, 200, r)
        first, sep, second = r.text.partition("\n---\n")
        self.assertEqual(sep, "\n---\n")
        json.loads(first)
        json.loads(second)
        got = details(host)
        # The handler's last event and the shutdown's may come in either order.
        assert_in_order(self, got, ["daemon_started", "Handler_refresh_authorized", "os_SIGTERM",
                                    "daemon_shutdown_complete"])
        assert_in_order(self, got, ["os_SIGTERM", "Handler_refresh_complete"])
        self.assertEqual([e for e in events(host) if e["detail"] == "os_SIGTERM"][0]["description"],
                         "daemon is shutting down, received signal SIGTERM")
        self.assertEqual(host.err_file(), "daemon shutting down")
        self.assertIn("<3>daemon shutting down", host.log_lines())
        self.assertFalse(os.path.exists(host.socket_path))
        self.assertFalse(os.path.exists(host.priv_socket_path))


# Configuration -----------------------------------------------------------------------------

@unittest.skipIf(SKIP, SKIP)
class ConfigTest(DaemonTestCase):
    def test_read_whole_and_by_key(self):
        host = self.start()
        r = host.request("GET", "/config?format=json")
        self.assertEqual(r.status, 200)
        doc = json.loads(r.body)
        remote, contracts = doc["remote-server"], doc["contracts-url"]
        for url in (remote, contracts):
            self.assertRegex(url, r"^https://\S+$")
        self.assertBody(r, '{"ca-certs":"","check-interval":60,"contracts-url":"%s","cutoff-date":"",'
                           '"dial-timeout":12000000000,"http-proxy":"","https-proxy":"","log-level":"WARNING",'
                           '"no-proxy":"","patch-delay":"","remote-server":"%s","tls-patch-download":false}'
                        % (contracts, remote))
        yaml = ('ca-certs: ""\n'
                "check-interval: 60  # minutes (default)\n"
                "contracts-url: %s\n"
                'cutoff-date: ""\n'
                "dial-timeout: 12s  # (default)\n"
                'http-proxy: ""\n'
                'https-proxy: ""\n'
                "log-level: WARNING\n"
                'no-proxy: ""\n'
                'patch-delay: ""\n'
                "remote-server: %s  # (default)\n"
                "tls-patch-download: false\n" % (contracts, remote))
        self.assertBody(host.request("GET", "/config"), yaml)
        self.assertBody(host.request("GET", "/config?format=toml"), yaml)
        for query, body in (("key=check-interval", "check-interval: 60  # minutes (default)\n"),
                            ("key=log-level", "log-level: WARNING\n"),
                            ("key=cutoff-date", 'cutoff-date: ""\n'),
                            ("key=log-level&format=json", '{"log-level":"WARNING"}'),
                            ("key=dial-timeout&format=json", '{"dial-timeout":12000000000}')):
            with self.subTest(query=query):
                self.assertBody(host.request("GET", "/config?" + query), body)
        self.assertError(host.request("GET", "/config?key=no-such-key"), 500,
                         'failed to get config: unknown config field "no-such-key"')
        self.assertEqual(handler_details(host), [])
        self.assertFalse(os.path.exists(host.common_path("config")))

    def test_updates_and_the_reload_after_each(self):
        host = self.start()
        self.assertEqual(host.stdout_text().count("<6>"), 0, "WARNING is the default level")
        urls = json.loads(host.request("GET", "/config?format=json").body)

        # An empty update changes nothing, saves the defaults and reloads;
        # the reload is no shutdown.
        r = self.put_config(host, "{}")
        self.assertBody(r, "{}\n")
        self.assertEqual(read(host.common_path("config")),
                         "check-interval: 60\ncontracts-url: %s\ndial-timeout: 12s\nlog-level: WARNING\n"
                         "remote-server: %s\n" % (urls["contracts-url"], urls["remote-server"]))
        # The handler's event and the run loop's may come in either order.
        assert_in_order(self, details(host), ["daemon_started", "Handler_updated_config", "daemon_started"])
        assert_in_order(self, details(host), ["daemon_started", "configuration_changed", "daemon_started"])
        self.assertNotIn("daemon_shutdown_complete", details(host))
        self.assertIn("<4>Config change detected, signaling restarting.", host.stdout_text())
        self.assertEqual(stat.S_IMODE(os.stat(host.socket_path).st_mode), 0o666)
        self.assertEqual(stat.S_IMODE(os.stat(host.priv_socket_path).st_mode), 0o600)

        # Refused updates: nothing saved, no reload.
        saved = read(host.common_path("config"))
        refused = [
            ('{"check-interval": 120}',
             "failed to parse updates: json: cannot unmarshal number into Go value of type string"),
            ('["log-level"]', "failed to parse updates: json: cannot unmarshal array into Go value of type "
                              "map[string]string"),
            ('{"no-such-key": "1"}', 'config update aborted: could not set field "no-such-key": unknown config key'),
            ('{"cutoff-date": "2999-01-01T00:00:00Z"}', "config update aborted: cutoff date cannot be in the future"),
            ('{"check-interval": "1h"}', 'config update aborted: invalid check-interval value "1h" (expected int): '
                                         "invalid value for config key"),
        ]
        sockets = socket_identity(host)
        for body, text in refused:
            with self.subTest(body=body):
                self.assertError(host.request("PUT", "/config", body=body, private=True), 400, text)
        # An unreadable last patch time stops every update.
        write(host.data_path("last-patch-timestamp"), "garbage")
        r = host.request("PUT", "/config", body="{}", private=True)
        self.assertEqual(r.status, 500, r)
        self.assertTrue(r.text.startswith('failed to get last patch timestamp: parsing time "garbage"'), r.text)
        self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
        os.remove(host.data_path("last-patch-timestamp"))
        self.assertEqual(read(host.common_path("config")), saved)
        self.assertEqual(socket_identity(host), sockets)
        self.assertEqual(handler_details(host).count("Handler_updated_config"), 1)

        # A new level and interval: the answer shows the keys sent, in
        # alphabetical order; the next cycle logs at the new level, and its
        # worker refreshes at once.
        r = self.put_config(host, '{"log-level": "debug", "check-interval": "120"}')
        self.assertBody(r, "check-interval: 120  # minutes\nlog-level: DEBUG\n")
        for line in ("<6>Security logs will be written to " + host.common_path("logs"),
                     "<6>Starting client daemon version ", "<6>Vexlor client not enabled, skipping refresh."):
            host.wait_for(lambda: line in host.stdout_text().split(RELOADED)[-1], what=line)
        self.assertBody(host.request("GET", "/config?key=log-level"), "log-level: DEBUG\n")
        self.assertBody(host.request("GET", "/config?key=check-interval&format=json"), '{"check-interval":120}')

        # A too short interval and an unknown level are only warned about.
        r = self.put_config(host, '{"check-interval": "5", "log-level": "verbose"}', "?format=json")
        self.assertBody(r, '{"check-interval":120,"log-level":"WARNING"}')
        out = host.stdout_text()
        self.assertIn('<4>Refresh interval value ("5") too small, minimum used instead.', out)
        self.assertIn('<4>Log level value ("verbose") invalid, WARNING used instead.', out)
        self.assertNotIn("<6>", out.split(RELOADED)[-1], "back at WARNING")
        self.assertIn("check-interval: 120\n", read(host.common_path("config")))
        self.assertIn("log-level: WARNING\n", read(host.common_path("config")))

        # A cutoff date before the last applied patch, and a delay that the
        # applied patch has not yet served: warned about, kept, and the
        # payload is removed each time.
        write(host.data_path("last-patch-timestamp"), rfc3339(time.time() - 86400))
        for body, answer, warning in (
                ('{"cutoff-date": "2024-01-01T00:00:00Z"}', 'cutoff-date: "2024-01-01T00:00:00Z"\n',
                 "<4>A patch that was released after the cutoff date is already applied. Please reboot for "
                 "the changes to take effect."),
                ('{"patch-delay": "3650d"}', "patch-delay: 3650d\n",
                 "<4>A patch has already been applied before the specified delay. Please reboot for the "
                 "changes to take effect.")):
            with self.subTest(update=body):
                write(host.common_path("payload/meta"), "version: %s\nrevision: %s\n" % (KERNEL_VERSION, REVISION))
                self.assertBody(self.put_config(host, body), answer)
                self.assertIn(warning, host.stdout_text())
                self.assertFalse(os.path.exists(host.common_path("payload")))
        self.assertBody(host.request("GET", "/config?key=cutoff-date&format=json"),
                        '{"cutoff-date":"2024-01-01T00:00:00Z"}')
        self.assertBody(host.request("GET", "/config?key=patch-delay"), "patch-delay: 3650d\n")
        self.assertIsNone(host.err_file())
        self.assertEqual(details(host).count("daemon_started"), 6)


@unittest.skipIf(SKIP, SKIP)
class ProxyPasswordTest(DaemonTestCase):
    def test_public_rendering_hides_proxy_passwords(self):
        config = ("http-proxy: http://proxyuser:s3cret@proxy.example:3128\n"
                  "https-proxy: proxyuser:top:secret@proxy.example:8443\n"
                  "no-proxy: localhost\n")
        host = self.start(config=config)
        r = host.request("GET", "/config")
        self.assertEqual(r.status, 200)
        self.assertIn("http-proxy: http://proxyuser:xxxxx@proxy.example:3128\n", r.text)
        self.assertIn("https-proxy: proxyuser:xxxxx@proxy.example:8443\n", r.text)
        self.assertNotIn("secret", r.text)
        self.assertNotIn("s3cret", r.text)
        self.assertBody(host.request("GET", "/config?key=http-proxy&format=json"),
                        '{"http-proxy":"http://proxyuser:xxxxx@proxy.example:3128"}')
        self.assertEqual(read(host.common_path("config")), config)

        # The private socket's answer to an update shows what was set; the
        # file keeps it in clear (the daemon needs it); the public socket
        # still hides it. A URL without a password is shown as it is.
        r = self.put_config(host, json.dumps({"https-proxy": "https://admin:p%40ss@proxy.example:8443",
                                              "http-proxy": "http://proxyuser@proxy.example:3128/"}))
        self.assertBody(r, "http-proxy: http://proxyuser@proxy.example:3128/\n"
                           "https-proxy: https://admin:p%40ss@proxy.example:8443\n")
        self.assertIn("https-proxy: https://admin:p%40ss@proxy.example:8443\n", read(host.common_path("config")))
        self.assertBody(host.request("GET", "/config?key=https-proxy"),
                        "https-proxy: https://admin:xxxxx@proxy.example:8443\n")
        self.assertBody(host.request("GET", "/config?key=http-proxy"),
                        "http-proxy: http://proxyuser@proxy.example:3128/\n")


# Signals and the socket server ----------------------------------------------------------

@unittest.skipIf(SKIP, SKIP)
class SignalTest(DaemonTestCase):
    def test_sigusr1_sigusr2_sighup(self):
        # The default level, WARNING: the statistics are logged as errors.
        host = self.start()

        def stat_lines():
            lines = [l for l in host.log_lines() if "Process stats/" in l]
            return lines if len(lines) >= 3 else None
        host.signal(signal.SIGUSR1)
        stats = host.wait_for(stat_lines, what="the statistics")
        self.assertEqual(len(stats), 3)
        self.assertRegex(stats[0], r"^<3>Process stats/[^:]+: [1-9]\d*$")
        self.assertRegex(stats[1], r"^<3>Process stats/heap allocated \(MB\): \d+\.\d{3}$")
        self.assertRegex(stats[2], r"^<3>Process stats/stack in use \(MB\) \d+\.\d{3}$")
        self.assertIn("os_SIGUSR1", details(host))

        def profiles():
            return [n for n in os.listdir(host.data_dir) if re.fullmatch(r"vexlord-mem\.\d+\.prof", n)]
        t0 = int(time.time())
        host.signal(signal.SIGUSR2)
        host.wait_for(lambda: [n for n in profiles() if os.path.getsize(host.data_path(n)) > 0],
                      what="the heap profile")
        t1 = int(time.time())
        [name] = profiles()
        self.assertTrue(t0 <= int(name.split(".")[1]) <= t1, name)
        self.assertEqual(stat.S_IMODE(os.stat(host.data_path(name)).st_mode), 0o600)
        self.assertIn("os_SIGUSR2", details(host))
        self.assertNotIn("Failed to", host.stdout_text())

        # SIGHUP on a machine that is not enabled: the refresh says so in
        # its event and nothing fails.
        refusals = details(host).count("Daemon_refresh_auth_fail")
        host.signal(signal.SIGHUP)
        host.wait_for(lambda: details(host).count("Daemon_refresh_auth_fail") > refusals, what="the refusal")
        assert_in_order(self, details(host), ["os_SIGUSR1", "os_SIGUSR2", "os_SIGHUP", "Daemon_refresh_auth_fail"])
        self.assertNotIn("Failed to refresh client", host.stdout_text())
        self.assertTrue(host.running())
        self.assertEqual(host.request("GET", "/enable").status, 200)


@unittest.skipIf(SKIP, SKIP)
class SocketServerTest(DaemonTestCase):
    def test_a_client_that_sends_nothing_is_dropped(self):
        host = self.start()
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        partial = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        self.addCleanup(partial.close)
        silent.connect(host.socket_path)
        partial.connect(host.priv_socket_path)
        partial.sendall(b"GET /enable HTTP/1.1\r\nHost: localhost\r\n")
        # Meanwhile others are served.
        self.assertBody(host.request("GET", "/enable"), "false")
        self.assertBody(host.request("GET", "/enable", private=True), "false")
        silent.settimeout(20)
        self.assertEqual(silent.recv(1024), b"", "the server closes the connection")
        # A request cut off in its headers is not served; the HTTP library
        # says 400 before it closes.
        partial.settimeout(20)
        answer = b""
        while True:
            chunk = partial.recv(1024)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertBody(host.request("GET", "/enable"), "false")


# Resumption after a restart ------------------------------------------------------------

@unittest.skipIf(SKIP, SKIP)
class ResumeTest(ServiceTestCase):
    def restart(self, previous, ping_state, host_spec=None, lock=False, application=None):
        """A new daemon on the directories `previous` left behind, with the
        ping state (and application time) given."""
        host = SimHost(host_spec or self.host_spec)
        for src, dst in ((previous.data_dir, host.data_dir), (previous.common_dir, host.common_dir)):
            shutil.rmtree(dst)
            shutil.copytree(src, dst, symlinks=True)
        write(host.data_path("ping-state"), json.dumps(ping_state) + "\n")
        if application is not None:
            write(host.data_path("last-patch-application-timestamp"), rfc3339(application))
        if lock:
            write(host.common_path("locks/" + NAMES.lock_name), "")
        host.start()
        self.addCleanup(host.cleanup)
        self.addCleanup(host.stop)
        host.wait_for_sockets()
        return host

    def stop(self, host):
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(30), 1)

    def test_pings_resume_after_restart(self):
        # The first run applies a patch; it is stopped in the middle of the
        # ping schedule (ping_1 is due a minute after the confirmation).
        self.service.offer_patch(patcharchive.build_archive(KERNEL_VERSION, REVISION))
        # Manual refresh: no periodic refresh at start disturbs the pings.
        config = self.config("check-interval: 0\nlog-level: info\n")
        first = self.start(self.host_spec, config)
        r = first.request("PUT", "/enable?auth-token=resume-test", private=True, timeout=180)
        self.assertEqual(r.status, 200, r)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=3, timeout=60)
        self.assertEqual(sorted(p["PingType"] for p in self.pings()), ["ping_0", "ping_after", "ping_before"])
        first.wait_for(lambda: json.loads(read(first.data_path("ping-state")))["type"] in ("ping_0", "ping_after")
                       and len(self.pings()) == 3, what="the stored ping state")
        self.stop(first)
        stored = json.loads(read(first.data_path("ping-state")))
        self.assertEqual(list(stored), ["type", "kernel", "patch_version", "patch_state", "timestamp"])
        self.assertEqual((stored["kernel"], stored["patch_version"]), (KERNEL_VERSION, REVISION))
        self.assertEqual(stored["patch_state"], "applied" if stored["type"] == "ping_0" else "applying")
        modules = first.proc_modules()
        self.assertIn(NAMES.kernel_name, modules)

        # A restart without reboot after ping_1, twenty minutes after the
        # application: ping_2 and ping_3 are overdue and go out at once, in
        # order. The module is still loaded.
        host_spec = self.host_spec.copy()
        host_spec.files["/proc/modules"] = modules
        now = time.time()
        sent = len(self.pings())
        second = self.restart(first, {"type": "ping_1", "kernel": KERNEL_VERSION, "patch_version": REVISION,
                                      "patch_state": "applied", "timestamp": rfc3339(now - 5)},
                              host_spec, application=now - 20 * 60)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=sent + 2)
        second.wait_for(lambda: json.loads(read(second.data_path("ping-state")))["type"] == "ping_3",
                        what="ping_3 stored")
        resumed = self.pings()[sent:]
        self.assertEqual([(p["PingType"], p["PatchState"], p["Kernel"], p["PatchVersion"], p["Id"])
                          for p in resumed],
                         [("ping_2", "applied", KERNEL_VERSION, REVISION, self.machine_id),
                          ("ping_3", "applied", KERNEL_VERSION, REVISION, self.machine_id)])
        self.assertIn("<6>Scheduling 2 pending pings", second.stdout_text())
        self.assertEqual(second.init_module_calls(), [])
        self.stop(second)

        # A reboot (the last ping is older than the uptime) into another
        # kernel: the rest of the schedule reports the upgrade, with the new
        # kernel and the reboot suffix.
        month_ago = time.time() - 30 * 86400
        sent = len(self.pings())
        third = self.restart(second, {"type": "ping_0", "kernel": "5.15.0-88.98-generic",
                                      "patch_version": REVISION, "patch_state": "applied",
                                      "timestamp": rfc3339(month_ago)}, application=month_ago)
        self.service.wait_for("POST", "/v1/monitoring/ping", count=sent + 3)
        third.wait_for(lambda: json.loads(read(third.data_path("ping-state")))["type"] == "ping_3_rebooted",
                       what="ping_3_rebooted stored")
        self.assertEqual([(p["PingType"], p["PatchState"], p["Kernel"]) for p in self.pings()[sent:]],
                         [("ping_1_rebooted", "kernel-upgraded", KERNEL_VERSION),
                          ("ping_2_rebooted", "kernel-upgraded", KERNEL_VERSION),
                          ("ping_3_rebooted", "kernel-upgraded", KERNEL_VERSION)])
        assert_in_order(self, details(third), ["daemon_started", "daemon_detected_restart",
                                               "daemon_detected_kernel_change"])
        out = third.stdout_text()
        self.assertIn("<6>System rebooted since last ping", out)
        self.assertIn("<6>System booted to a different kernel version.", out)
        self.stop(third)

        # A reboot into the same kernel with the lock file still there: one
        # ping_err with "unknown", nothing else.
        sent = len(self.pings())
        fourth = self.restart(third, {"type": "ping_0", "kernel": KERNEL_VERSION, "patch_version": REVISION,
                                      "patch_state": "applied", "timestamp": rfc3339(month_ago)},
                              lock=True, application=month_ago)
        fourth.wait_for(lambda: json.loads(read(fourth.data_path("ping-state")))["type"] == "ping_err",
                        what="ping_err stored")
        self.stop(fourth)
        self.assertEqual([(p["PingType"], p["PatchState"]) for p in self.pings()[sent:]],
                         [("ping_err", "unknown")])

        # ping_err ends the story: the next start has nothing pending.
        sent = len(self.pings())
        fifth = self.restart(fourth, json.loads(read(fourth.data_path("ping-state"))))
        fifth.wait_for(lambda: "<6>No pending pings" in fifth.stdout_text(), what="no pending pings")
        self.stop(fifth)
        self.assertEqual(len(self.pings()), sent)


if __name__ == "__main__":
    run_tests()

"""The fake patch service and the patch archives it hands out."""

import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import urllib.error
import urllib.request

import patcharchive
from fakeservice import FakeService, TestCA
from simhost import run_tests

SKIP = None if shutil.which("openssl") else "the openssl command is needed"


class ModuleNamesTest(unittest.TestCase):
    def test_names_of_the_worked_examples(self):
        cases = [
            ("5.15.0-91.101-generic", "102.1", "vexlor_Orvalle_5_15_0_91_101_generic_102",
             "vexlor_Orvalle_5_15_0_91_101_generic_102"),
            ("5.4.0-150.167~2.1-generic", "99", "vexlor_Orvalle_5_4_0_150_167~2_1_generic_99",
             "vexlor_Orvalle_5_4_0_150_167_generic_99"),
            ("5.15.0-1052.57+fips-azure", "7", "vexlor_Orvalle_5_15_0_1052_57+fips_azure_7",
             "vexlor_Orvalle_5_15_0_1052_57_fips_azure_7"),
            ("6.8.0-45.45.1-generic", "2", "vexlor_Orvalle_6_8_0_45_45_1_generic_2",
             "vexlor_Orvalle_6_8_0_45_45_1_generic_2"),
        ]
        for kernel, revision, version, name in cases:
            with self.subTest(kernel=kernel):
                n = patcharchive.module_names(kernel, revision)
                self.assertEqual((n.version, n.name), (version, name))
                self.assertEqual(n.filename, version + ".ko")
                self.assertEqual(n.kernel_name, name.replace("vexlor_", "qkn_", 1))
        first = patcharchive.module_names("5.15.0-91.101-generic", "102.1")
        self.assertEqual(first.lock_name, "vexlor_Orvalle_5_15_0_91_101_generic_102_102.1")
        for bad in ("5.15.0-91-generic", "5.15.0-91.101"):
            with self.assertRaises(ValueError):
                patcharchive.module_names(bad, "1")


@unittest.skipIf(SKIP, SKIP)
class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vxarch-")
        self.names = patcharchive.module_names("5.15.0-91.101-generic", "102.1")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def verify(self, module, signer):
        """openssl's verdict on the module's appended signature."""
        content, signature = patcharchive.split_module(module)
        paths = {}
        for name, data in (("content", content), ("sig", signature)):
            paths[name] = os.path.join(self.dir, name)
            with open(paths[name], "wb") as f:
                f.write(data)
        r = subprocess.run(["openssl", "smime", "-verify", "-binary", "-inform", "DER", "-in", paths["sig"],
                            "-content", paths["content"], "-certfile",
                            os.path.join(patcharchive.SIGNING_DIR, signer + ".pem"), "-nointern",
                            "-noverify", "-out", "/dev/null"], capture_output=True)
        return r.returncode == 0

    def test_modules_carry_a_detached_signature_by_the_signer(self):
        for signer in ("qn_signing_2025", "qn_signing_2016"):
            with self.subTest(signer=signer):
                module = patcharchive.build_module(self.names, signer)
                self.assertTrue(module.endswith(b"~Module signature appended~\n"))
                self.assertEqual(module[-40:-32], b"\0\0\x02\0\0\0\0\0")
                self.assertTrue(self.verify(module, signer))
                other = "qn_signing_2016" if signer == "qn_signing_2025" else "qn_signing_2025"
                self.assertFalse(self.verify(module, other))
        content, _ = patcharchive.split_module(patcharchive.build_module(self.names))
        self.assertIn(b"\0name=qkn_Orvalle_5_15_0_91_101_generic_102\0", content)

    def test_archive_holds_the_payload_files(self):
        data = patcharchive.build_archive("5.15.0-91.101-generic", "102.1", dead_branch=True)
        self.assertTrue(data.startswith(b"BZh"))
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:bz2") as tar:
            members = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
        self.assertEqual(sorted(members), sorted(["meta", "cvelist.yaml", self.names.filename, "dead-branch"]))
        self.assertEqual(members["meta"], b"version: 5.15.0-91.101-generic\nrevision: 102.1\n")
        self.assertIn(b"CVE-2023-1234:\n  description: |\n", members["cvelist.yaml"])
        self.assertIn(b"  patched: false\n", members["cvelist.yaml"])
        self.assertTrue(self.verify(members[self.names.filename], "qn_signing_2025"))


@unittest.skipIf(SKIP, SKIP)
class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vxsvc-")
        cls.ca = TestCA(os.path.join(cls.dir, "ca"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.service = FakeService(self.ca, log_path=os.path.join(self.dir, "requests.jsonl")).start()

    def tearDown(self):
        self.service.stop()

    def call(self, method, path, body=None, token=None, headers=None):
        req = urllib.request.Request(self.service.url + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        req.add_header("Content-Type", "application/json")
        if token is not None:
            req.add_header("Authorization", "Bearer " + token)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, context=self.ca.client_context(), timeout=10) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def test_registration_then_authorized_calls(self):
        status, headers, body = self.call("POST", "/v1/client/m1", {}, token="auth-token-1")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        reg = json.loads(body)
        self.assertEqual((reg["id"], reg["tier"]), ("m1", "standard"))
        self.assertEqual(len(reg["token"]), 32, "short enough to be deregistered")
        machine = reg["token"]
        self.assertEqual(json.loads(self.call("GET", "/v1/client/m1/info", token=machine)[2])["id"], "m1")
        self.assertEqual(self.call("POST", "/v1/monitoring/ping", {"PingType": "ping_0"}, token=machine)[0], 200)
        for path, method in (("/v1/client/m1/updates", "POST"), ("/v1/monitoring/ping", "POST"),
                             ("/v1/client/m1/info", "GET")):
            with self.subTest(path=path):
                status, headers, _ = self.call(method, path, {}, token="wrong")
                self.assertEqual(status, 401)
                self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        self.assertEqual(self.call("DELETE", "/v1/client/m1", {}, token=machine)[0], 200)
        self.assertEqual(self.call("GET", "/v1/client/m1/info", token=machine)[0], 401)
        self.assertEqual(self.call("POST", "/v1/client/m1", {})[0], 401, "no token, no registration")

    def test_status_report_names_the_archive_and_its_hash(self):
        machine = json.loads(self.call("POST", "/v1/client/m1", {}, token="t")[2])["token"]
        self.assertNotIn("url", json.loads(self.call("POST", "/v1/client/m1/updates", {}, token=machine)[2]))
        archive = patcharchive.build_archive("5.15.0-91.101-generic", "102.1")
        self.service.offer_patch(archive, name="p.tar.bz2")
        link = json.loads(self.call("POST", "/v1/client/m1/updates", {"Kernel": "k"}, token=machine)[2])
        self.assertEqual(link["hash"], patcharchive.sha256(archive))
        self.assertEqual(link["timestamp"], "2024-01-15T10:00:00Z")
        self.assertEqual(link["url"], self.service.url + "/archives/p.tar.bz2")
        status, headers, body = self.call("GET", "/archives/p.tar.bz2")
        self.assertEqual((status, body, headers["Content-Length"]), (200, archive, str(len(archive))))
        self.assertEqual(self.call("GET", "/v1/patches/p.tar.bz2")[2], archive)
        report = self.service.find("POST", r"/v1/client/m1/updates")[-1]
        self.assertEqual(report.json, {"Kernel": "k"})
        self.assertEqual(report.bearer, machine)
        self.assertEqual(report.header("Content-Type"), "application/json")

    def test_blocklist_and_fixed_cves(self):
        machine = json.loads(self.call("POST", "/v1/client/m1", {}, token="t")[2])["token"]
        self.service.blocklisted.add("102.1")
        self.assertEqual(self.call("GET", "/v1/block?arch=amd64&kernel=k&version=102.1")[0], 200)
        self.assertEqual(self.call("GET", "/v1/block?version=7")[0], 404)
        self.assertEqual(self.service.find("GET", "/v1/block")[0].query,
                         {"arch": ["amd64"], "kernel": ["k"], "version": ["102.1"]})
        status, headers, body = self.call("POST", "/v2/client/m1/cves", {"Patched-CVEs": []}, token=machine,
                                          headers={"If-None-Match": ""})
        self.assertEqual((status, headers["Etag"]), (200, '"fixed-cves-1"'))
        self.assertEqual(json.loads(body)["Fixed-CVEs"][0]["Package"], "linux-image-5.15.0-91-generic")
        status, _, _ = self.call("POST", "/v2/client/m1/cves", {}, token=machine,
                                 headers={"If-None-Match": '"fixed-cves-1"'})
        self.assertEqual(status, 304)
        self.service.cves_disabled = True
        self.assertEqual(self.call("POST", "/v2/client/m1/cves", {}, token=machine)[0], 404)

    def test_injected_failures_and_the_request_log(self):
        self.service.fail("POST", r"/v1/client/.*", 500, {"error": "boom"}, times=1)
        status, headers, body = self.call("POST", "/v1/client/m1", {}, token="t")
        self.assertEqual((status, headers["Content-Type"], json.loads(body)), (500, "application/json",
                                                                             {"error": "boom"}))
        self.assertEqual(self.call("POST", "/v1/client/m1", {}, token="t")[0], 200)
        self.assertEqual(self.call("GET", "/nothing/here")[0], 404)
        with open(self.service.log_path) as f:
            logged = [json.loads(line) for line in f]
        self.assertEqual([(r["method"], r["path"]) for r in logged][-3:],
                         [("POST", "/v1/client/m1"), ("POST", "/v1/client/m1"), ("GET", "/nothing/here")])
        self.assertEqual(logged[-2]["headers"]["authorization"], ["Bearer t"])


if __name__ == "__main__":
    run_tests()

"""A local HTTPS stand-in for the remote patch service.

    ca = TestCA(directory)                 # throwaway CA + server certificate (openssl CLI)
    service = FakeService(ca).start()      # https://127.0.0.1:<port>
    service.offer_patch(archive_bytes)     # the next status report names it
    ...
    service.requests                       # every request, in arrival order
    service.stop()

It speaks the endpoints the daemon uses: registration (POST /v1/client/<id>
with an authorization token), client information (GET /v1/client/<id>/info),
deregistration (DELETE /v1/client/<id>), the status report
(POST /v1/client/<id>/updates, answered with the current `link`), pings
(POST /v1/monitoring/ping), the blocklist check (GET /v1/block), the
fixed-CVE list (POST /v2/client/<id>/cves, with an entity tag) and patch
archive downloads (any path registered with add_archive, and
GET /v1/patches/<name>). JSON answers carry exactly "application/json";
refusals are 401 with a plain-text body. `fail()` injects other answers.

Run as a program it serves until stopped and writes what a shell script
needs to DIR/service.json (used by scripts/demo):

    python3 fakeservice.py --dir DIR [--port N] [--patch KERNEL:REVISION]
"""

import argparse
import http.server
import json
import os
import re
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import patcharchive

JSON = "application/json"


class TestCA:
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost,
    made with the openssl command-line tool in `directory`."""

    def __init__(self, directory):
        os.makedirs(directory, exist_ok=True)
        self.dir = directory
        self.ca_file = os.path.join(directory, "ca.pem")
        self.cert_file = os.path.join(directory, "server.pem")
        self.key_file = os.path.join(directory, "server.key")
        if not os.path.exists(self.cert_file):
            self._generate()
        with open(self.ca_file) as f:
            self.ca_pem = f.read()

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=self.dir)

    def _generate(self):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "7",
                      "-subj", "/O=vexlor e2e/CN=vexlor e2e throwaway CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
                      "-subj", "/O=vexlor e2e/CN=127.0.0.1")
        with open(os.path.join(self.dir, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "server.pem", "-days", "7", "-extfile", "server.ext")

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca_file)


def daemon_config(service_url, ca_pem, extra=""):
    """The daemon's configuration file text for talking to the fake service:
    its URL as the remote server and the throwaway CA under "ca-certs"."""
    pem = "".join("  " + line + "\n" for line in ca_pem.strip().splitlines())
    return "remote-server: %s\n%sca-certs: |\n%s" % (service_url, extra, pem)


class Recorded:
    """One request as the service received it."""

    def __init__(self, method, target, headers, body):
        url = urllib.parse.urlsplit(target)
        self.method = method
        self.target = target
        self.path = url.path
        self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.raw_query = url.query
        self.headers = {}
        for k, v in headers.items():
            self.headers.setdefault(k.lower(), []).append(v)
        self.body = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None
        self.time = time.time()

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    @property
    def bearer(self):
        auth = self.header("Authorization")
        return auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else None

    def as_dict(self):
        return {"method": self.method, "path": self.path, "query": self.query, "headers": self.headers,
                "body": self.body.decode("utf-8", "replace"), "time": self.time}

    def __repr__(self):
        return "<%s %s>" % (self.method, self.target)


class FakeService:
    def __init__(self, ca, port=0, log_path=None):
        self.ca = ca
        self.port = port
        self.log_path = log_path
        self.lock = threading.Lock()
        self.requests = []
        # Registration: any authorization token is accepted unless
        # accept_any_auth_token is False; auth_tokens maps a token to
        # answer fields ({"id": other client id, "tier": ...}).
        self.accept_any_auth_token = True
        self.auth_tokens = {}
        self.resource_tokens = set()
        self.machine_tokens = {}  # issued machine token → client id
        self.tier = "standard"
        self.directives = None    # e.g. {"report-hostname": True}
        # The answer to status reports (a VexlorLink); {} offers no patch.
        self.link = {"supported": "supported", "sru_date": "2027-04-30T00:00:00Z"}
        self.archives = {}        # path → bytes
        self.blocklisted = set()  # patch versions, or (version, kernel, arch)
        self.fixed_cves = [{"Package": "linux-image-5.15.0-91-generic",
                            "Fixed-CVEs": ["CVE-2023-1234", {"ID": "CVE-2023-5678",
                                                             "Published": "2023-10-01"}]}]
        self.cve_etag = '"fixed-cves-1"'
        self.cves_disabled = False
        self._faults = []
        self._server = None

    # Control ----------------------------------------------------------------------

    def start(self):
        service = self

        class Handler(_Handler):
            pass
        Handler.service = service
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self._server.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.ca.cert_file, self.ca.key_file)
        self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def url(self):
        return "https://127.0.0.1:%d" % self.port

    def add_archive(self, data, name="patch.tar.bz2"):
        path = "/archives/" + name
        self.archives[path] = data
        return self.url + path

    def offer_patch(self, archive, name="patch.tar.bz2", timestamp="2024-01-15T10:00:00Z",
                    digest=None, **fields):
        """The next status reports name `archive` (bytes) with its SHA-256."""
        link = dict(self.link)
        link.update({"url": self.add_archive(archive, name),
                     "hash": digest if digest is not None else patcharchive.sha256(archive)})
        if timestamp:
            link["timestamp"] = timestamp
        link.update(fields)
        self.link = link
        return link

    def fail(self, method, path_regex, status, body=b"", content_type="text/plain; charset=utf-8",
             times=None, headers=None):
        """Answer matching requests with `status` instead (`times` None: always)."""
        if isinstance(body, (dict, list)):
            body, content_type = json.dumps(body).encode(), JSON
        elif isinstance(body, str):
            body = body.encode()
        with self.lock:
            self._faults.append([method, re.compile(path_regex), status, body, content_type, times,
                                 headers or {}])

    def find(self, method=None, path=None):
        """Recorded requests with that method and a path matching the regex."""
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r.method == method)
                    and (path is None or re.fullmatch(path, r.path))]

    def wait_for(self, method, path, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find(method, path)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError("no %d× %s %s within %ss; got %r" % (count, method, path, timeout,
                                                                  self.requests))

    # Serving ----------------------------------------------------------------------

    def _record(self, rec):
        with self.lock:
            self.requests.append(rec)
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(rec.as_dict()) + "\n")

    def _fault_for(self, rec):
        with self.lock:
            for f in self._faults:
                method, regex, status, body, ctype, times, headers = f
                if method in (None, rec.method) and regex.fullmatch(rec.path):
                    if times is not None:
                        if times <= 0:
                            continue
                        f[5] = times - 1
                    return status, body, ctype, headers
        return None

    def _authorized(self, rec):
        token = rec.bearer
        return bool(token) and (token in self.machine_tokens or token in self.resource_tokens)

    def handle(self, rec):
        """(status, body, content type, extra headers) for one request."""
        fault = self._fault_for(rec)
        if fault:
            return fault
        unauthorized = (401, b"unauthorized: invalid or missing token", "text/plain; charset=utf-8", {})
        path, m = rec.path, None

        def route(method, pattern):
            nonlocal m
            m = re.fullmatch(pattern, path) if rec.method == method else None
            return m is not None

        if route("POST", r"/v1/client/([^/]+)"):
            token = rec.bearer
            if not token or (not self.accept_any_auth_token and token not in self.auth_tokens):
                return unauthorized
            answer = {"id": urllib.parse.unquote(m.group(1)), "tier": self.tier,
                      "token": secrets.token_hex(16)}
            if self.directives is not None:
                answer["directives"] = self.directives
            answer.update(self.auth_tokens.get(token, {}))
            with self.lock:
                self.machine_tokens[answer["token"]] = answer["id"]
            return 200, json.dumps(answer).encode(), JSON, {}
        if route("GET", r"/v1/client/([^/]+)/info"):
            if not self._authorized(rec):
                return unauthorized
            answer = {"id": urllib.parse.unquote(m.group(1)), "tier": self.tier}
            if self.directives is not None:
                answer["directives"] = self.directives
            return 200, json.dumps(answer).encode(), JSON, {}
        if route("DELETE", r"/v1/client/([^/]+)"):
            if not self._authorized(rec):
                return unauthorized
            with self.lock:
                self.machine_tokens.pop(rec.bearer, None)
            return 200, b"{}", JSON, {}
        if route("POST", r"/v1/client/([^/]+)/updates"):
            if not self._authorized(rec):
                return unauthorized
            return 200, json.dumps(self.link).encode(), JSON, {}
        if route("POST", r"/v1/monitoring/ping"):
            if not self._authorized(rec):
                return unauthorized
            return 200, b"{}", JSON, {}
        if route("GET", r"/v1/block"):
            q = {k: v[0] for k, v in rec.query.items()}
            key = (q.get("version", ""), q.get("kernel", ""), q.get("arch", ""))
            if key[0] in self.blocklisted or key in self.blocklisted:
                return 200, b"{}", JSON, {}
            return 404, b"patch not blocklisted", "text/plain; charset=utf-8", {}
        if route("POST", r"/v2/client/([^/]+)/cves"):
            if not self._authorized(rec):
                return unauthorized
            if self.cves_disabled:
                return 404, b"CVE service disabled", "text/plain; charset=utf-8", {}
            if rec.header("If-None-Match") == self.cve_etag:
                return 304, b"", None, {"Etag": self.cve_etag}
            body = json.dumps({"Fixed-CVEs": self.fixed_cves}).encode()
            return 200, body, JSON, {"Etag": self.cve_etag}
        if rec.method == "GET":
            m = re.fullmatch(r"/v1/patches/(.+)", path)
            data = self.archives.get(path)
            if data is None and m:
                data = self.archives.get("/archives/" + urllib.parse.unquote(m.group(1)))
            if data is not None:
                return 200, data, "application/octet-stream", {}
        return 404, b"404 page not found", "text/plain; charset=utf-8", {}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = Recorded(self.command, self.path, self.headers, body)
        self.service._record(rec)
        status, data, ctype, headers = self.service.handle(rec)
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description="Serve the fake patch service until stopped.")
    parser.add_argument("--dir", required=True, help="working directory (CA, logs, service.json)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--patch", help="offer a patch archive for KERNEL:REVISION")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca = TestCA(os.path.join(args.dir, "ca"))
    service = FakeService(ca, args.port, log_path=os.path.join(args.dir, "requests.jsonl")).start()
    info = {"url": service.url, "ca_file": ca.ca_file, "pid": os.getpid()}
    if args.patch:
        kernel, revision = args.patch.split(":", 1)
        names = patcharchive.module_names(kernel, revision)
        link = service.offer_patch(patcharchive.build_archive(kernel, revision),
                                   name=names.version + ".tar.bz2")
        info.update(link=link, module=names._asdict())
    tmp = os.path.join(args.dir, "service.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f, indent=1)
    os.rename(tmp, os.path.join(args.dir, "service.json"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    service.stop()


if __name__ == "__main__":
    sys.exit(main())

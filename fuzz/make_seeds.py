#!/usr/bin/env python3
"""Writes the kept seed inputs of every fuzz target into fuzz/corpus/<target>/
(small, one file per seed, named by content hash). Seeds that need signing
or compression are made with the test tools of tests/e2e. Run it again when
a target's input format changes; the campaign adds its minimised corpus to
the same directories (scripts/fuzz --update-corpus)."""

import hashlib
import io
import os
import struct
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VEXLORD_TESTDATA", os.path.join(HERE, "..", "testdata"))
import patcharchive  # noqa: E402

KERNEL = "5.15.0-91.101-generic"
NAMES = patcharchive.module_names(KERNEL, "102.1")


def tar_stream(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, data
                tar.addfile(info)
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, data
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644 if kind == "file" else kind
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


META = ("version: %s\nrevision: 102.1\n" % KERNEL).encode()
CVES = patcharchive.cvelist_yaml(patcharchive.DEFAULT_CVES).encode()
SMALL_MODULE = patcharchive.build_module(NAMES, size=256)

SEEDS = {
    "format_fuzz": [b"plain", b"%s %d %v %q %x %w", b"%!%%%", "\u00e9\u202e\x00\x1b[31m".encode()],
    "config_fuzz": [
        b"remote-server: https://vexlor.example\nlog-level: debug\n",
        b"http-proxy: http://u:p@proxy:3128\nhttps-proxy: proxy:3128\nno-proxy: localhost,.example\n",
        b"ca-certs: |\n  -----BEGIN CERTIFICATE-----\n  MIIB\n  -----END CERTIFICATE-----\n",
        b"{}\n", b"- a\n- b\n",
    ],
    "cve_fuzz": [CVES, b'[{"Name":"CVE-2023-1","Description":"d","Bugs":[1]}]', b"cves: []\n"],
    "meta_fuzz": [META, b"version: 6.8.0-1.2-generic\nrevision: '7'\n", b"version: x\n"],
    "signature_fuzz": [SMALL_MODULE, SMALL_MODULE[:-28] + b"~Module signature appended~\x0a",
                       b"\0" * 40, open(os.path.join(HERE, "..", "certificates", "qn_signing_2025.pem"), "rb").read()],
    "extract_fuzz": [
        b"\x01" + tar_stream([("meta", META, "file"), ("cvelist.yaml", CVES, "file"),
                              (NAMES.filename, SMALL_MODULE, "file")]),
        b"\x01" + tar_stream([("d", None, "dir"), ("d/x", b"x", 0o4755), ("l", "d/x", "sym"),
                              ("h", "d/x", "hard"), ("../up", b"u", "file")]),
        b"\x00" + patcharchive.build_archive(KERNEL, "102.1", module=SMALL_MODULE),
    ],
    "kmsg_fuzz": [
        struct.pack("<d", 1.0) + b"6,10,2000000,-;livepatch: '%s': patching complete\n" % NAMES.kernel_name.encode(),
        struct.pack("<d", 0.5) + b"4,11,3000000,-;BUG: unable to handle kernel NULL pointer dereference\n"
        b" SUBSYSTEM=x\n4,12,3000001,c;Call Trace:\n4,13,3000002,+;---[ end trace 1 ]---\n",
        struct.pack("<d", 0.0) + b"4,9,100,-;WARNING: CPU: 1 PID: 2 at mm/x.c:1\n",
    ],
    "cmdline_fuzz": [b"BOOT_IMAGE=/boot/vmlinuz ro quiet tarnwick_vexlor_mode=no-apply\n",
                     b"tarnwick_vexlor_mode=\"no-refresh\" x=\"y z\"", b"\x01a=b"],
    "version_fuzz": [("Orvalle %s 5.15.131\n" % KERNEL).encode(),
                     b"5.15.0-91-generic\0#101-Orvalle SMP Tue Nov 14 13:30:08 UTC 2023"],
    "wire_fuzz": [b'{"token":"t","id":"i"}', b'{"url":"https://p.example/a.tar.bz2","hash":"00","timestamp":"2024-01-15T10:00:00Z"}',
                  b'{"Patched-CVEs":["CVE-1"]}', b"https://u:p@[::1]:8443/v1/x?a=b&c=%2F#f", b"http://proxy:3128"],
    "uevent_fuzz": [
        b"add@/module/livepatch_x\0ACTION=add\0DEVPATH=/module/livepatch_x\0SUBSYSTEM=module\0SEQNUM=1\0",
        b"remove@/module/qkn_Orvalle_5_15_0_91_101_generic_102\0ACTION=remove\0SEQNUM=2\0",
        b"change@/devices/x\0ACTION=change\0", b"libudev\0\xfe\xed\xca\xfe",
    ],
    "facts_fuzz": [
        b'PATH="/usr/bin"\nHTTP_PROXY=http://proxy:3128\nhttps_proxy="http://u:p@p:8080"\nno_proxy=localhost\n#HTTP_PROXY=x\n',
        b"processor\t: 0\nmodel name\t: Orvalle Virtual CPU @ 2.40GHz\n",
        b"cpu  1 2 3 4\nbtime 1700000000\nprocesses 5\n",
        b"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=kestrel\nDISTRIB_DESCRIPTION=\"Orvalle 22.04\"\n",
        b"0123456789abcdef0123456789abcdef\n",
    ],
    # First byte: 0 public socket, 1 private socket; then the bytes sent.
    "http_fuzz": [
        b"\0GET /status?verbosity=2&format=json HTTP/1.1\r\nHost: x\r\n\r\nGET /enable HTTP/1.1\r\n\r\n",
        b"\0GET /config?key=client.http-proxy&format=yaml HTTP/1.1\r\n\r\n",
        b"\0HEAD /enable HTTP/1.1\r\nConnection: close\r\n\r\n",
        b"\0PUT /enable HTTP/1.1\r\nContent-Length: 5\r\n\r\ntoken",
        b"\1PUT /enable HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"token\":\"tk\"}",
        b"\1PUT /config HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\nclient:\n  no-proxy: x\r\n0\r\n\r\n",
        b"\1POST /refresh HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
        b"\1PUT /disable HTTP/1.0\r\n\r\n",
        b"\1FOO /status HTTP/1.1\r\n\r\n",
        b"\0GET /%2e%2e/status?verbosity=x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    ],
}


def main():
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for s in seeds:
            with open(os.path.join(d, hashlib.sha1(s).hexdigest()), "wb") as f:
                f.write(s)
    return 0


if __name__ == "__main__":
    sys.exit(main())

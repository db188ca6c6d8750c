"""Patch archives for the fake patch service.

A patch archive is a bzip2-compressed tar file whose entries are the payload
directory's files: "meta" (YAML with version and revision), "cvelist.yaml"
(the CVEs the patch fixes), the kernel module named after the kernel version
and revision, and optionally the "dead-branch" marker. The module carries an
appended PKCS #7 signature (the Linux kernel's module-signature format) made
with the test signing keys in testdata/signing.

    names = module_names("5.15.0-91.101-generic", "102.1")
    module = build_module(names)                       # signed with the 2025 key
    archive = build_archive("5.15.0-91.101-generic", "102.1", module,
                            cves={"CVE-2023-1234": {"description": "...",
                                                    "bug": "1", "patched": True}})
"""

import collections
import hashlib
import io
import os
import re
import struct
import subprocess
import tarfile
import tempfile

from simhost import TESTDATA

SIGNING_DIR = os.path.join(TESTDATA, "signing")
SIGNERS = ("qn_signing_2025", "qn_signing_2016", "untrusted")
MARKER = b"~Module signature appended~\n"

# The kernel-version pattern: ABI, upload number, optional hardware
# enablement suffix, flavour.
KERNEL_VERSION_RE = re.compile(
    r"(?P<ABI>[\d]+(?:[.-][\d]+)+\-[\d]+)[.-](?P<subrev>[\d]+(?:\.[\d]+)?)"
    r"(?P<hwerev>(?:~[\d.]+))?(?P<flavor>[+-]\w+(?:[+-]\w+)*)", re.ASCII)

ModuleNames = collections.namedtuple(
    "ModuleNames", "version filename name kernel_name lock_name revision kernel")


def module_names(kernel, revision):
    """The names of a patch's module: its versioned name and file name, its
    name as the daemon knows it, the kernel's name for it (in /proc/modules,
    /sys/kernel/livepatch and the kernel log) and its lock file name."""
    if not KERNEL_VERSION_RE.search(kernel):
        raise ValueError("cannot determine module names from vexlor meta version %r" % kernel)
    rev = revision.split(".", 1)[0]

    def name(template, chars):
        text = KERNEL_VERSION_RE.sub(lambda m: template.format(**{k: v or "" for k, v in m.groupdict().items()}),
                                     kernel) + rev
        for c in chars:
            text = text.replace(c, "_")
        return text

    version = name("vexlor_Orvalle_{ABI}_{subrev}{hwerev}{flavor}_", ".-")
    kname = name("vexlor_Orvalle_{ABI}_{subrev}{flavor}_", ".-+")
    return ModuleNames(version=version, filename=version + ".ko", name=kname,
                       kernel_name=kname.replace("vexlor_Orvalle_", "qkn_Orvalle_", 1),
                       lock_name=version + "_" + revision, revision=revision, kernel=kernel)


def module_content(kernel_name, size=8192):
    """A stand-in for a kernel module: an ELF-like header and a .modinfo
    with the module's name, padded to `size` bytes."""
    head = (b"\x7fELF\x02\x01\x01" + b"\0" * 57 + b"\0name=" + kernel_name.encode() +
            b"\0vermagic=5.15.0-91-generic SMP mod_unload modversions \0livepatch=Y\0")
    filler = hashlib.sha256(kernel_name.encode()).digest()
    body = head
    while len(body) < size:
        body += filler
    return body[:max(size, len(head))]


def sign(content, signer="qn_signing_2025", attach_cert=False):
    """The module with its appended signature: PKCS #7 DER, the 12-byte
    descriptor (id type 2, big-endian length) and the marker."""
    with tempfile.TemporaryDirectory() as d:
        src, sig = os.path.join(d, "module"), os.path.join(d, "module.p7s")
        with open(src, "wb") as f:
            f.write(content)
        cmd = ["openssl", "smime", "-sign", "-noattr", "-binary", "-in", src,
               "-signer", os.path.join(SIGNING_DIR, signer + ".pem"),
               "-inkey", os.path.join(SIGNING_DIR, signer + ".key"), "-outform", "DER", "-out", sig]
        if not attach_cert:
            cmd.insert(3, "-nocerts")
        subprocess.run(cmd, check=True, capture_output=True)
        with open(sig, "rb") as f:
            signature = f.read()
    return content + signature + signature_descriptor(len(signature)) + MARKER


def signature_descriptor(sig_len, algo=0, hash_=0, id_type=2):
    return struct.pack(">BBBBB3xI", algo, hash_, id_type, 0, 0, sig_len)


def split_module(module):
    """(content, signature) of a signed module."""
    if not module.endswith(MARKER):
        raise ValueError("module signature mark is invalid")
    sig_len = struct.unpack(">I", module[-32:-28])[0]
    end = len(module) - 40
    return module[:end - sig_len], module[end - sig_len:end]


def build_module(names, signer="qn_signing_2025", size=8192):
    """A signed (signer None: unsigned) module for `names`."""
    content = module_content(names.kernel_name, size)
    return content if signer is None else sign(content, signer)


def cvelist_yaml(cves):
    lines = []
    for name, c in sorted(cves.items()):
        lines.append("%s:" % name)
        if c.get("description"):
            lines.append("  description: |")
            lines.extend("    " + l for l in c["description"].splitlines())
        if c.get("bug"):
            lines.append("  bug: \"%s\"" % c["bug"])
        lines.append("  patched: %s" % ("true" if c.get("patched") else "false"))
    return "\n".join(lines) + "\n"


DEFAULT_CVES = {
    "CVE-2023-1234": {"description": "Use-after-free in the netfilter subsystem.", "bug": "2034567",
                      "patched": True},
    "CVE-2023-5678": {"description": "Out-of-bounds write in io_uring.", "bug": "2045678",
                      "patched": True},
    "CVE-2024-0001": {"description": "Race in the ext4 journal.", "patched": False},
}


def build_archive(kernel, revision, module=None, cves=None, dead_branch=False, extra=(),
                  module_name=None):
    """The bzip2 tar archive of one patch. `module` defaults to a module
    signed with the 2025 key; `extra` adds (name, bytes) entries, (name,
    bytes, mode) for another mode than 0644, or (name, None) for a directory
    entry."""
    names = module_names(kernel, revision)
    if module is None:
        module = build_module(names)
    cves = DEFAULT_CVES if cves is None else cves
    entries = [("meta", ("version: %s\nrevision: %s\n" % (kernel, revision)).encode())]
    if cves:
        entries.append(("cvelist.yaml", cvelist_yaml(cves).encode()))
    entries.append((module_name or names.filename, module))
    if dead_branch:
        entries.append(("dead-branch", b""))
    entries.extend(extra)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:bz2", format=tarfile.GNU_FORMAT) as tar:
        for name, data, *mode in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), mode[0] if mode else 0o644
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()

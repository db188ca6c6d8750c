"""Writes a large patch archive for the payload benchmark.

    python3 makearchive.py OUT SIZE_MIB

The archive has the layout of every patch archive (see tests/e2e/patcharchive.py):
"meta", "cvelist.yaml" and the module for the simulated kernel, signed with
the test key. The module is an ELF-like header followed by pseudo-random
bytes (fixed seed), so bzip2 cannot shrink it: the archive comes out at
about SIZE_MIB MiB. Prints the archive's SHA-256.
"""

import hashlib
import os
import random
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import patcharchive  # noqa: E402

KERNEL = "5.15.0-91.101-generic"
REVISION = "102.1"
CHUNK = 1 << 20


def write_module(path, size, names):
    head = patcharchive.module_content(names.kernel_name, 0)
    rng = random.Random(42)
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            n = min(CHUNK, left)
            f.write(rng.randbytes(n))
            left -= n
    # The appended signature, as the daemon expects it on a module.
    sig = path + ".p7s"
    subprocess.run(["openssl", "smime", "-sign", "-nocerts", "-noattr", "-binary", "-in", path,
                    "-signer", os.path.join(patcharchive.SIGNING_DIR, "qn_signing_2025.pem"),
                    "-inkey", os.path.join(patcharchive.SIGNING_DIR, "qn_signing_2025.key"),
                    "-outform", "DER", "-out", sig], check=True, capture_output=True)
    with open(sig, "rb") as f:
        signature = f.read()
    os.remove(sig)
    with open(path, "ab") as f:
        f.write(signature + patcharchive.signature_descriptor(len(signature)) + patcharchive.MARKER)


def add_bytes(tar, name, data):
    import io
    info = tarfile.TarInfo(name)
    info.mtime, info.mode, info.size = 1700000000, 0o644, len(data)
    tar.addfile(info, io.BytesIO(data))


def main():
    out, size_mib = sys.argv[1], int(sys.argv[2])
    names = patcharchive.module_names(KERNEL, REVISION)
    # bzip2 makes random data about 0.5 % larger; the tar headers are noise.
    module_size = int(size_mib * (1 << 20) / 1.005)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as d:
        module = os.path.join(d, names.filename)
        write_module(module, module_size, names)
        with tarfile.open(out, "w:bz2", format=tarfile.GNU_FORMAT) as tar:
            add_bytes(tar, "meta", ("version: %s\nrevision: %s\n" % (KERNEL, REVISION)).encode())
            add_bytes(tar, "cvelist.yaml", patcharchive.cvelist_yaml(patcharchive.DEFAULT_CVES).encode())
            info = tar.gettarinfo(module, arcname=names.filename)
            info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname = 1700000000, 0o644, 0, 0, "", ""
            with open(module, "rb") as f:
                tar.addfile(info, f)
    h = hashlib.sha256()
    with open(out, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    print(h.hexdigest())


if __name__ == "__main__":
    main()

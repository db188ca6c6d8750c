"""Lays out the host files of an Orvalle 22.04 machine (the simulated host's
default scenario, tests/e2e/simhost.py) under a plain directory, for
bench/lib/rooted_main.cc, and writes the daemon's configuration for the fake
patch service.

    python3 fakeroot.py ROOT COMMON SERVICE_JSON [LOG_LEVEL]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from fakeservice import daemon_config  # noqa: E402
from simhost import HostSpec  # noqa: E402


def main():
    root, common, service_json = sys.argv[1:4]
    log_level = sys.argv[4] if len(sys.argv) > 4 else "warning"
    for path, content in HostSpec.orvalle().files.items():
        if content is None:
            continue
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
    os.makedirs(os.path.join(root, "sys", "kernel", "livepatch"), exist_ok=True)
    os.makedirs(common, mode=0o700, exist_ok=True)
    with open(service_json) as f:
        service = json.load(f)
    with open(service["ca_file"]) as f:
        ca_pem = f.read()
    with open(os.path.join(common, "config"), "w") as f:
        f.write(daemon_config(service["url"], ca_pem, "log-level: %s\n" % log_level))


if __name__ == "__main__":
    main()

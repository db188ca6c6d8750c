"""The fake patch service of tests/e2e as a service of the guest
(vxkt-fakesvc.service), so that it is there at every boot before
vexlord.service starts: a fixed address (127.0.0.1:8443) with the CA the
host made, and, on the persistent disk under STATE, the machine tokens it
issued and every request it received (requests.jsonl, each with the boot it
came in). It offers the archive named in STATE/offer.json
({"archive": PATH, "name": NAME}), read at start and on SIGHUP
(systemctl reload vxkt-fakesvc), and says what it offers in
STATE/offered.json ({"name": NAME, "hash": SHA256}). Tells systemd READY=1 once it listens.

With vxkt_service=blackhole on the boot's kernel command line it first
plays a service that accepts connections and never answers (a firewall
that drops, a hung load balancer): it holds every connection open, silent,
until SIGUSR1 (systemctl kill -s USR1 vxkt-fakesvc), which closes them and
puts the real fake service on the port.

    fakesvc.py --state DIR --ca DIR [--port 8443]
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "e2e"))
import fakeservice  # noqa: E402


def durable_write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--port", type=int, default=8443)
    args = p.parse_args()
    os.makedirs(args.state, exist_ok=True)
    boot = int(open("/vxkt-rw/boot-count").read())
    tokens_path = os.path.join(args.state, "tokens.json")
    offer_path = os.path.join(args.state, "offer.json")
    requests_path = os.path.join(args.state, "requests.jsonl")
    svc = fakeservice.FakeService(fakeservice.TestCA(args.ca), port=args.port)
    svc.fixed_cves = [{"Package": "linux-image-" + os.uname().release, "Fixed-CVEs": ["CVE-2023-1234"]}]
    try:
        with open(tokens_path) as f:
            svc.machine_tokens.update(json.load(f))
    except OSError:
        pass

    record = svc._record

    def record_with_boot(rec):
        record(rec)
        entry = dict(rec.as_dict(), boot=boot)
        # Forced to disk: a later boot may begin with a crash of this one.
        with open(requests_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()
            os.fsync(f.fileno())
    svc._record = record_with_boot

    handle = svc.handle

    def handle_and_keep_tokens(rec):
        before = dict(svc.machine_tokens)
        answer = handle(rec)
        if svc.machine_tokens != before:
            durable_write(tokens_path, json.dumps(svc.machine_tokens))
        return answer
    svc.handle = handle_and_keep_tokens

    def load_offer(*_):
        try:
            with open(offer_path) as f:
                offer = json.load(f)
        except OSError:
            print("fakesvc: nothing offered", flush=True)
            return
        with open(offer["archive"], "rb") as f:
            data = f.read()
        link = svc.offer_patch(data, name=offer["name"])
        print("fakesvc: offering %s (%d bytes, sha256 %s)" % (offer["name"], len(data), link["hash"]), flush=True)
        durable_write(os.path.join(args.state, "offered.json"), json.dumps({"name": offer["name"], "hash": link["hash"]}))

    def black_hole():
        """Accepts and holds connections without a byte in reply, until
        `released` is set; then closes them all and the port."""
        released = threading.Event()
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", args.port))
        lsock.listen(64)
        lsock.settimeout(0.2)
        held = []

        def hold():
            while not released.is_set():
                try:
                    conn, _ = lsock.accept()
                except socket.timeout:
                    continue
                held.append(conn)
                print("fakesvc: black hole holds connection %d" % len(held), flush=True)
            for c in held:
                c.close()
            lsock.close()
        t = threading.Thread(target=hold, daemon=True)
        t.start()
        return released, t

    load_offer()
    hole = None
    if "vxkt_service=blackhole" in open("/vxkt-rw/cmdline").read().split():
        hole = black_hole()
        print("fakesvc: black hole on 127.0.0.1:%d (SIGUSR1 ends it)" % args.port, flush=True)
        released = threading.Event()
        signal.signal(signal.SIGUSR1, lambda *_: released.set())
    else:
        svc.start()
    print("fakesvc: listening on %s, boot %d, %d machine tokens known"
          % (svc.url, boot, len(svc.machine_tokens)), flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGHUP, load_offer)
    addr = os.environ.get("NOTIFY_SOCKET")
    if addr:
        if addr.startswith("@"):
            addr = "\0" + addr[1:]
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.sendto(b"READY=1", addr)
        s.close()
    while not stop.wait(0.5):
        if hole and released.is_set():
            hole[0].set()
            hole[1].join()
            hole = None
            svc.start()
            print("fakesvc: black hole ended at %.2f s after boot; listening on %s"
                  % (time.clock_gettime(time.CLOCK_MONOTONIC), svc.url), flush=True)
    svc.stop()


if __name__ == "__main__":
    main()

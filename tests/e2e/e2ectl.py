"""Shell-friendly helpers around the end-to-end harness (used by scripts/demo).

    python3 e2ectl.py host --sim-dir DIR --service DIR/service.json [--textfile-dir TDIR]
        Writes DIR/scenario.json (an Orvalle 22.04 host whose data and common
        directories are DIR/data and DIR/common; with TDIR, node_exporter's
        textfile directory shows TDIR, where the daemon's vexlord.prom then
        appears) and DIR/common/config (the fake service as remote server,
        its CA trusted), then prints the scenario path. Start the daemon with
        vexlord-simhost --scenario DIR/scenario.json -- build/vexlord

    python3 e2ectl.py requests DIR/requests.jsonl
        One line per request the fake service received: method, path, and
        the ping type or the token kind where there is one.
"""

import argparse
import json
import os
import sys

from fakeservice import daemon_config
from simhost import HostSpec


def cmd_host(args):
    sim = os.path.abspath(args.sim_dir)
    data, common = os.path.join(sim, "data"), os.path.join(sim, "common")
    for d in (data, common):
        os.makedirs(d, mode=0o700, exist_ok=True)
    host_spec = HostSpec.orvalle(args.release)
    host_spec.env = {"PLIX_DATA": data, "PLIX_COMMON": common}
    if args.textfile_dir:
        textfile = os.path.abspath(args.textfile_dir)
        os.makedirs(textfile, mode=0o755, exist_ok=True)
        host_spec.textfile_dir(textfile)
    path = os.path.join(sim, "scenario.json")
    with open(path, "w") as f:
        json.dump(host_spec.scenario(sim), f, indent=1)
    if args.service:
        with open(args.service) as f:
            service = json.load(f)
        with open(service["ca_file"]) as f:
            ca_pem = f.read()
        with open(os.path.join(common, "config"), "w") as f:
            f.write(daemon_config(service["url"], ca_pem, "log-level: %s\n" % args.log_level))
    print(path)


def cmd_requests(args):
    if not os.path.exists(args.log):
        return
    with open(args.log) as f:
        for line in f:
            r = json.loads(line)
            note = ""
            try:
                body = json.loads(r["body"]) if r["body"] else {}
            except ValueError:
                body = {}
            if isinstance(body, dict) and body.get("PingType"):
                note = "%s (%s)" % (body["PingType"], body.get("PatchState", ""))
            elif r["query"]:
                note = "&".join("%s=%s" % (k, v[0]) for k, v in sorted(r["query"].items()))
            print("  %-6s %-58s %s" % (r["method"], r["path"], note))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("host")
    h.add_argument("--sim-dir", required=True)
    h.add_argument("--service", help="service.json written by fakeservice.py")
    h.add_argument("--release", default="22.04")
    h.add_argument("--log-level", default="info")
    h.add_argument("--textfile-dir", help="shown as node_exporter's textfile directory")
    h.set_defaults(fn=cmd_host)
    r = sub.add_parser("requests")
    r.add_argument("log")
    r.set_defaults(fn=cmd_requests)
    args = parser.parse_args()
    args.fn(args)


if __name__ == "__main__":
    sys.exit(main())

"""File-system fault sweep of one refresh on the simulated host.

Each run starts the daemon on a fresh simulated host whose supervisor sees
the daemon's file-system calls, enables it against the fake patch service
(registration, then revision A of a patch downloaded, unpacked, verified,
inserted and confirmed, all without faults), offers revision B and refreshes
through the private socket with one file-system call of that refresh
failing: the N-th call, counted from the arming, that touches the data or
the common directory answers ENOSPC, EIO or EROFS instead of running. Once
the daemon has settled (B's confirmation or failure ping, or a few seconds
of quiet) the fault is gone and a second refresh runs, which must bring B
in.

A counting run first lists every counted call of the refresh (from the
arming until B is confirmed): the sweep's call list. Each call gets a name
that stays the same from run to run: the call, the path below the data or
common directory with the module's name, the revision and the temporary
suffixes replaced, the open flags; writes are numbered per file
("write#2 common/payload.download/<mod>.ko"). Then, for every call of the
list (--full) or for a sample (the first call of each kind, with each
errno that fits it), one run per errno that fits the call: ENOSPC for what
creates or writes (opens with O_CREAT, writes, mkdir, ftruncate), EIO for
syncs, renames and removals, EROFS for opens for writing, mkdir and mode
changes.

Rules, checked after the faulted refresh and after the second one:
  lock-before-insert  every insertion follows, after the creating open of
                      its lock file (common/locks/<name>), a sync of that
                      file and a sync of the locks directory that did not
                      fail; after a failed one of these, nothing is
                      inserted in that refresh;
  payload-whole       common/payload is absent or exactly revision A's or
                      exactly revision B's files (each with its archive's
                      hash in archive-sha256);
  last-good-whole     common/payload-last-good (A, confirmed before B came)
                      is absent or exactly revision A's files;
  state-intact        no state file torn or emptied (fault_trials' checks),
                      none of them gone, no torn security log record, the
                      machine token, client id and configuration unchanged;
  no-leftovers        (after the second refresh) no temporary file of an
                      atomic write, no staging directory, no archive left;
  sockets             both sockets answer GET /enable, the daemon runs;
  recovers            (after the second refresh) the status says revision
                      B is applied;
  logged              the daemon's log after the arming has a line with
                      the failed call's file name and the errno's text.

With --revert the faulted operation is a revert instead: B applied over A
(A kept as the last good payload), then POST /revert with one call failing;
the second step is another revert when the hold was not stored, else a
refresh (which takes an interrupted revert up). The rules are the same with
A and B's roles exchanged at the end ("recovers": A applied and B held),
and besides:
  holds-whole         data/holds is absent or names B, nothing else.

    fs_sweep.py [--revert] [--full] [--only N] [--keep]

Prints one line per run and the table of call sites; exits 1 when a rule
broke, 77 when the simulated host cannot run here."""

import argparse
import collections
import json
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fault_trials  # noqa: E402  (puts tests/e2e on the path)
import patcharchive  # noqa: E402
from fakeservice import FakeService, TestCA, daemon_config  # noqa: E402
from simhost import KERNEL_VERSION, HostSpec, daemon_unavailable  # noqa: E402

REV_A, REV_B = "102.1", "103.1"
NAMES_A = patcharchive.module_names(KERNEL_VERSION, REV_A)
NAMES_B = patcharchive.module_names(KERNEL_VERSION, REV_B)
LOCK_NAMES = {NAMES_A.kernel_name: NAMES_A.lock_name, NAMES_B.kernel_name: NAMES_B.lock_name}
AUTH_TOKEN = "fs-sweep-authorization-token"
SAMPLE_CAP = 25
ATTEMPTS = 3  # runs of one N while another call than the planned one fails

# The daemon's text for each errno (strerror, as it writes it).
ERRNO_TEXT = {"ENOSPC": "no space left on device", "EIO": "input/output error",
              "EROFS": "read-only file system"}
OPENS = {"open", "openat", "openat2", "creat"}
WRITES = {"write", "pwrite64", "writev"}
SYNCS = {"fsync", "fdatasync"}
RENAMES = {"rename", "renameat", "renameat2"}
REMOVALS = {"unlink", "unlinkat", "rmdir"}
MKDIRS = {"mkdir", "mkdirat"}
CHMODS = {"chmod", "fchmod", "fchmodat"}
LINKS = {"link", "linkat"}
OK_RESULTS = {"ok", "continued"}
# Files that a refresh may remove (their absence is no damage).
MAY_GO = {"blocking-options", "excluded-qsns"}
# A revert removes the record that B ran confirmed (the boot step must not
# bring it back); A's confirmation writes it anew.
REVERT_MAY_GO = {"confirmed-patch"}


def errnos_for(call):
    sys_ = call["sys"]
    if sys_ in OPENS:
        return (["ENOSPC"] if "O_CREAT" in call.get("flags", "") else []) + ["EROFS"]
    if sys_ in WRITES or sys_ == "ftruncate" or sys_ in LINKS:
        return ["ENOSPC"]
    if sys_ in MKDIRS:
        return ["ENOSPC", "EROFS"]
    if sys_ in SYNCS or sys_ in RENAMES or sys_ in REMOVALS:
        return ["EIO"]
    if sys_ in CHMODS:
        return ["EROFS"]
    return []


def normalise(path):
    """`path` with the module names, the revision and the random parts of
    file names replaced."""
    for names, tag in ((NAMES_B, "<mod>"), (NAMES_A, "<mod-A>")):
        path = path.replace(names.lock_name, tag + "_<rev>").replace(names.version, tag)
        path = path.replace(names.kernel_name, tag)
    path = re.sub(r"\.tmp-[A-Za-z0-9]{6}", ".tmp-XXXXXX", path)
    return re.sub(r"vexlor-download-\d+\.tgz", "vexlor-download-N.tgz", path)


class Namer:
    """Stable names of the counted calls of one run."""

    def __init__(self, data, common):
        self.roots = [(common, "common"), (data, "data")]

    def rel(self, path):
        if not path:
            return "?"
        for root, name in self.roots:
            if path == root or path.startswith(root + "/"):
                path = name + path[len(root):]
                break
        return normalise(path)

    @staticmethod
    def flags(text):
        kept = [f for f in (text or "").split("|") if f not in ("O_CLOEXEC", "O_LARGEFILE")]
        return "|".join(kept)

    def names(self, calls):
        """The name of each call (None for the module insertions)."""
        writes = collections.Counter()
        out = []
        for c in calls:
            if c.get("n") is None:
                out.append(None)
                continue
            sys_, path = c["sys"], self.rel(c.get("path"))
            if sys_ in OPENS:
                writes[path] = 0
                out.append("%s %s (%s)" % (sys_, path, self.flags(c.get("flags"))))
            elif sys_ in WRITES:
                writes[path] += 1
                out.append("%s#%d %s" % (sys_, writes[path], path))
            elif sys_ in RENAMES:
                out.append("%s %s -> %s" % (sys_, path, self.rel(c.get("to"))))
            elif c.get("flags"):
                out.append("%s %s (%s)" % (sys_, path, c["flags"]))
            else:
                out.append("%s %s" % (sys_, path))
        return out


def kind(name):
    """What the sample takes once: a call site without its write number,
    with every state file taken for one, and every file of the staging
    directory."""
    k = re.sub(r"^(\w+)#\d+", r"\1", name)
    k = re.sub(r"(data|common)/[^/ ]+\.tmp-XXXXXX", "<state>.tmp-XXXXXX", k)
    k = re.sub(r"-> (data|common)/[^/ ]+$", "-> <state>", k)
    k = re.sub(r"^(fsync|fdatasync) (data|common)$", r"\1 <dir>", k)
    k = re.sub(r"payload-last-good\.new/[^/ ]+", "payload-last-good.new/<file>", k)
    return re.sub(r"payload\.download/[^/ ]+", "payload.download/<file>", k)


def priority(name):
    """Which kinds the sample keeps first when there are too many: the lock
    file, the payload, the download, the rest."""
    for rank, word in enumerate(("common/locks", "payload", "vexlor-download")):
        if word in name:
            return rank
    return 3


# Checks -------------------------------------------------------------------------


def check_lock_before_insert(calls, common):
    """Each insertion in the call log comes after its lock file's creating
    open and, after that, a sync of the file and one of the locks directory,
    none of them failed; no insertion follows a failed sync of either."""
    locks = os.path.join(common, "locks")
    problems = []
    failed = [c for c in calls if c.get("injected")]
    for i, c in enumerate(calls):
        if c["sys"] not in ("init_module", "finit_module"):
            continue
        lock_name = LOCK_NAMES.get(c.get("name"))
        opened = None
        for j in range(i - 1, -1, -1):
            p = calls[j]
            if (p["sys"] in OPENS and "O_CREAT" in p.get("flags", "")
                    and os.path.dirname(p.get("path", "")) == locks):
                opened = j
                break
        if opened is None:
            problems.append("%s %s with no lock file created before it" % (c["sys"], c.get("name")))
            continue
        lock = calls[opened]
        if lock_name and os.path.basename(lock["path"]) != lock_name:
            problems.append("%s %s after the lock file %s, not %s" % (
                c["sys"], c.get("name"), os.path.basename(lock["path"]), lock_name))
        if lock.get("result") not in OK_RESULTS:
            problems.append("%s %s after the lock file's open failed (%s)" % (
                c["sys"], c.get("name"), lock.get("result")))
        between = calls[opened + 1:i]
        file_synced = any(p["sys"] in SYNCS and p.get("path") == lock["path"]
                          and p.get("result") in OK_RESULTS for p in between)
        dir_synced = any(p["sys"] in SYNCS and p.get("path") == locks
                         and p.get("result") in OK_RESULTS for p in between)
        if not file_synced:
            problems.append("%s %s with the lock file not synced before it" % (c["sys"], c.get("name")))
        if not dir_synced:
            problems.append("%s %s with the locks directory not synced before it" % (c["sys"], c.get("name")))
    for f in failed:
        if f["sys"] in SYNCS and (f.get("path") == locks or os.path.dirname(f.get("path", "")) == locks):
            later = [c for c in calls[calls.index(f) + 1:] if c["sys"] in ("init_module", "finit_module")]
            if later:
                problems.append("inserted %s after the failed %s of %s" % (
                    later[0].get("name"), f["sys"], os.path.basename(f["path"])))
    return problems


def tree_files(root):
    """{relative path: bytes} of the regular files below `root`, and the
    directories and other entries found there."""
    files, others = {}, []
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            others.append(os.path.relpath(os.path.join(dirpath, d), root) + "/")
        for n in filenames:
            path = os.path.join(dirpath, n)
            rel = os.path.relpath(path, root)
            if os.path.islink(path) or not os.path.isfile(path):
                others.append(rel)
                continue
            with open(path, "rb") as f:
                files[rel] = f.read()
    return files, others


def check_last_good(common, files_a):
    path = os.path.join(common, "payload-last-good")
    if not os.path.lexists(path):
        return []
    found, others = tree_files(path)
    if found == files_a and not others:
        return []
    return ["common/payload-last-good is not A's (missing %s, extra %s, differing %s)" % (
        sorted(set(files_a) - set(found)), sorted(set(found) - set(files_a)) + others,
        sorted(n for n in set(found) & set(files_a) if found[n] != files_a[n]))]


def check_payload(common, files_a, files_b):
    path = os.path.join(common, "payload")
    if not os.path.lexists(path):
        return [], "none"
    if not os.path.isdir(path) or os.path.islink(path):
        return ["common/payload is not a directory"], "?"
    found, others = tree_files(path)
    if not others:
        if found == files_b:
            return [], "B"
        if found == files_a:
            return [], "A"
    def diff(expected):
        return (sorted(set(expected) - set(found)), sorted(set(found) - set(expected)),
                sorted(n for n in set(found) & set(expected) if found[n] != expected[n]))
    closer = files_b if len(set(found) & set(files_b)) >= len(set(found) & set(files_a)) else files_a
    missing, extra, differ = diff(closer)
    return ["common/payload is neither A's nor B's (against %s: missing %s, extra %s, differing %s)" % (
        "B" if closer is files_b else "A", missing, extra + others, differ)], "mixed"


def state_files(dirs):
    out = set()
    for d in dirs:
        for name in os.listdir(d):
            path = os.path.join(d, name)
            if (os.path.isfile(path) and name not in fault_trials.NOT_STATE
                    and not name.startswith("vexlor-download-") and ".tmp-" not in name):
                out.add(os.path.join(os.path.basename(d), name))
    return out


def check_state(data, common, before, when):
    problems = fault_trials.check_state_files([data, common], when)
    torn = [e for e in fault_trials.events(common) if e and e.startswith("<torn")]
    if torn:
        problems.append("%s: torn security log records: %s" % (when, torn))
    now = state_files([data, common])
    may_go = MAY_GO | (REVERT_MAY_GO if before.get("revert") else set())
    gone = sorted(n for n in before["files"] - now if os.path.basename(n) not in may_go)
    if gone:
        problems.append("%s: state files gone: %s" % (when, gone))
    for name in ("machine-token", "client-id", "config"):
        value = fault_trials.read_or_none(os.path.join(common, name))
        if value != before[name]:
            problems.append("%s: %s changed: %r -> %r" % (when, name, before[name], value))
    return problems


def leftovers(data, common):
    out = []
    for root in (data, common):
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                rel = os.path.relpath(os.path.join(dirpath, n), os.path.dirname(root))
                if (".tmp-" in n or n in ("payload.download", "payload-last-good.new")
                        or n.startswith("vexlor-download-")):
                    out.append(rel)
    return sorted(out)


# The sweep ----------------------------------------------------------------------


def holds_of(data):
    text = fault_trials.read_or_none(os.path.join(data, "holds"))
    if text is None:
        return []
    try:
        return [h["revision"] for h in json.loads(text)["holds"]]
    except (ValueError, KeyError, TypeError):
        return ["<torn>"]


def check_holds(data):
    held = holds_of(data)
    return [] if held in ([], [REV_B]) else ["data/holds names %s, not B alone" % held]


class Sweep:
    def __init__(self, workdir, revert=False):
        self.workdir = workdir
        self.revert = revert
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.archive_a = patcharchive.build_archive(KERNEL_VERSION, REV_A)
        self.archive_b = patcharchive.build_archive(KERNEL_VERSION, REV_B)
        self.files_a = fault_trials.archive_files(self.archive_a)
        self.files_b = fault_trials.archive_files(self.archive_b)

    def new_state(self, label, service):
        state = os.path.join(self.workdir, "run-%s" % label)
        shutil.rmtree(state, ignore_errors=True)
        data, common = os.path.join(state, "data"), os.path.join(state, "common")
        os.makedirs(data, mode=0o700)
        os.makedirs(common, mode=0o700)
        with open(os.path.join(common, "config"), "w") as f:
            f.write(daemon_config(service.url, self.ca.ca_pem, "log-level: debug\n"))
        return data, common

    @staticmethod
    def pings(service, mark, revision):
        return [r.json for r in service.requests[mark:]
                if r.method == "POST" and r.path == "/v1/monitoring/ping" and r.json
                and r.json.get("PatchVersion") == revision]

    @staticmethod
    def patch_state(host):
        """(state, version) of the running kernel's patch from the JSON
        status on the private socket, or None."""
        try:
            r = host.request("GET", "/status?format=json&verbosity=2", private=True, timeout=30)
            entries = json.loads(r.body).get("Status") or []
        except Exception:
            return None
        running = [s for s in entries if s.get("Running")] or entries
        if not running:
            return None
        v = running[0].get("Vexlor") or {}
        return v.get("State"), v.get("Version")

    def applied(self, host, revision):
        st = self.patch_state(host)
        return bool(st) and st[0] == "applied" and st[1] in (revision, revision.split(".")[0])

    @staticmethod
    def quiet(host, service, seconds, cap=30.0):
        """Waits for `seconds` without a counted call, a request to the
        service or a log line."""
        deadline = time.monotonic() + cap
        last, changed = None, time.monotonic()
        while time.monotonic() < deadline:
            sig = (len(host.fs_calls()), len(service.requests), len(host.stdout_text()))
            if sig != last:
                last, changed = sig, time.monotonic()
            elif time.monotonic() - changed >= seconds:
                return True
            time.sleep(0.1)
        raise RuntimeError("the daemon did not settle after revision A:\n" + host.stdout_text()[-3000:])

    def settle(self, host, service, mark, quiet=3.0, cap=60.0, revision=REV_B, names=NAMES_B):
        """Waits until the refresh is over: B's confirmation or failure ping
        (then a short quiet), or `quiet` seconds without a counted call, a
        request or a log line while no insertion of B awaits its
        confirmation. Returns how it ended."""
        deadline = time.monotonic() + cap
        last, changed = None, time.monotonic()
        while True:
            now = time.monotonic()
            calls = host.fs_calls()
            sig = (len(calls), len(service.requests), len(host.stdout_text()))
            if sig != last:
                last, changed = sig, now
            if not host.running():
                return "daemon exited"
            done = [p for p in self.pings(service, mark, revision) if p.get("PingType") in ("ping_0", "ping_err")]
            if done and now - changed >= 0.5:
                return done[-1]["PingType"]
            inserted = any(c["sys"] == "init_module" and c.get("name") == names.kernel_name
                           and c.get("result") == "ok" for c in calls)
            if not inserted and now - changed >= quiet:
                return "quiet"
            if now > deadline:
                return "still busy"
            time.sleep(0.1)

    def refresh(self, host, target="/refresh"):
        try:
            return host.request("POST", target, private=True, timeout=120).status
        except Exception as e:
            return "no answer (%s)" % type(e).__name__

    def reverted(self, host, data):
        """A applied again and B held."""
        return self.applied(host, REV_A) and holds_of(data) == [REV_B]

    def sockets(self, host, when):
        problems = []
        if not host.running():
            return ["%s: the daemon is not running (exit %s)" % (when, host.proc.returncode)]
        for private in (False, True):
            try:
                r = host.request("GET", "/enable", private=private, timeout=30)
                if r.status != 200:
                    problems.append("%s: GET /enable on the %s socket: %d" % (
                        when, "private" if private else "public", r.status))
            except Exception as e:
                problems.append("%s: the %s socket does not answer: %s" % (
                    when, "private" if private else "public", e))
        return problems

    def run(self, label, fail_at=0, errno=None, keep=False):
        """One run; returns its record (calls, rules broken, outcome)."""
        service = FakeService(self.ca).start()
        data, common = self.new_state(label, service)
        host_spec = HostSpec.orvalle()
        host_spec.fs_faults = {"intercept": True}
        host = fault_trials.StateHost(host_spec, data, common)
        broken = collections.OrderedDict()
        out = {"label": label, "fail_at": fail_at, "errno": errno, "broken": broken, "revert": self.revert}

        def rule(name, problems):
            if problems:
                broken.setdefault(name, []).extend(problems)

        t0 = time.monotonic()
        try:
            service.offer_patch(self.archive_a, name=NAMES_A.version + ".tar.bz2")
            host.start()
            host.wait_for_sockets()
            r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=120)
            if r.status != 200:
                raise RuntimeError("enable failed: %r\n%s" % (r, host.stdout_text()[-3000:]))
            # Counted (not failed) too, so that the end of A's confirmation
            # shows: its last state writes follow its ping_0.
            host.arm_fs_faults(0)
            host.wait_for(lambda: any(p.get("PingType") == "ping_0" for p in self.pings(service, 0, REV_A)),
                          timeout=60, what="revision A's ping_0")
            host.wait_for(lambda: self.applied(host, REV_A), timeout=30, what="revision A applied",
                          interval=0.5)
            self.quiet(host, service, 1.5)
            before = {name: fault_trials.read_or_none(os.path.join(common, name))
                      for name in ("machine-token", "client-id", "config")}
            before["files"] = state_files([data, common])

            service.offer_patch(self.archive_b, name=NAMES_B.version + ".tar.bz2")
            if self.revert:
                # B over A, without faults: the machine the revert starts from.
                mark = len(service.requests)
                if self.refresh(host) != 200:
                    raise RuntimeError("the refresh to B failed:\n" + host.stdout_text()[-3000:])
                host.wait_for(lambda: any(p.get("PingType") == "ping_0" for p in self.pings(service, mark, REV_B)),
                              timeout=60, what="revision B's ping_0")
                host.wait_for(lambda: self.applied(host, REV_B), timeout=30, what="revision B applied",
                              interval=0.5)
                if not os.path.isdir(os.path.join(common, "payload-last-good")):
                    raise RuntimeError("A was not kept as the last good payload:\n" + host.stdout_text()[-3000:])
                self.quiet(host, service, 1.5)
                before["files"] = state_files([data, common])
                before["revert"] = True

            # The faulted refresh (or revert).
            log_mark = len(host.stdout_text())
            mark = len(service.requests)
            events_mark = len(fault_trials.events(common))
            host.arm_fs_faults(fail_at, errno)
            if self.revert:
                out["refresh1"] = self.refresh(host, "/revert?wait=30")
                out["settle1"] = self.settle(host, service, mark, revision=REV_A, names=NAMES_A)
            else:
                out["refresh1"] = self.refresh(host)
                out["settle1"] = self.settle(host, service, mark)
            calls1 = host.fs_calls()
            failed = [c for c in calls1 if c.get("n") == fail_at and fail_at] if errno else []
            for c in failed:
                c["injected"] = True
            out["calls"] = calls1
            out["failed"] = failed[0] if failed else None
            out["applied1"] = self.reverted(host, data) if self.revert else self.applied(host, REV_B)
            out["left1"] = leftovers(data, common)
            out["events1"] = fault_trials.events(common)[events_mark:]
            rule("lock-before-insert", check_lock_before_insert(calls1, common))
            problems, out["payload1"] = check_payload(common, self.files_a, self.files_b)
            rule("payload-whole", ["after the faulted refresh: " + p for p in problems])
            rule("last-good-whole", ["after the faulted refresh: " + p for p in check_last_good(common, self.files_a)])
            rule("holds-whole", ["after the faulted refresh: " + p for p in check_holds(data)])
            rule("state-intact", check_state(data, common, before, "after the faulted refresh"))
            rule("sockets", self.sockets(host, "after the faulted refresh"))
            if failed:
                log = host.stdout_text()[log_mark:]
                f = failed[0]
                bases = {os.path.basename(p) for p in (f.get("path"), f.get("to")) if p}
                # A temporary file that was never made is named by its template.
                bases |= {b[:b.index(".tmp-") + 5] for b in bases if ".tmp-" in b}
                text = ERRNO_TEXT[errno]
                lines = [l for l in log.splitlines() if text in l]
                out["log"] = [l for l in lines if any(b in l for b in bases)] or lines
                if not any(any(b in l for b in bases) for l in lines):
                    rule("logged", ["no log line names %s with %r%s" % (
                        " or ".join(sorted(bases)), text,
                        "" if not lines else " (lines with the text: %s)" % lines[:3])])
            out["log_after_fault"] = host.stdout_text()[log_mark:]

            # The second refresh, without the fault (still counted).
            if host.running():
                host.disarm_fs_faults()
                host.arm_fs_faults(0)
                mark2 = len(service.requests)
                if self.revert:
                    # A revert that did not hold B is asked again; one that did
                    # is taken up by the next refresh.
                    target = "/refresh" if holds_of(data) == [REV_B] else "/revert?wait=30"
                    out["refresh2"] = self.refresh(host, target)
                    done = lambda: self.reverted(host, data)
                    what = "revision A applied and B held"
                else:
                    out["refresh2"] = self.refresh(host)
                    done = lambda: self.applied(host, REV_B)
                    what = "revision B applied"
                try:
                    # Not too often: a status asked for in a failure state is
                    # a warning in the log each time.
                    host.wait_for(done, timeout=30, what=what, interval=0.5)
                except AssertionError:
                    pass
                if self.revert:
                    out["settle2"] = self.settle(host, service, mark2, revision=REV_A, names=NAMES_A)
                else:
                    out["settle2"] = self.settle(host, service, mark2)
                calls2 = host.fs_calls()
                out["calls2"] = calls2
                if host.running():
                    host.disarm_fs_faults()
                rule("lock-before-insert", ["second refresh: " + p
                                            for p in check_lock_before_insert(calls2, common)])
            out["applied2"] = self.reverted(host, data) if self.revert else self.applied(host, REV_B)
            problems, out["payload2"] = check_payload(common, self.files_a, self.files_b)
            rule("payload-whole", ["after the second refresh: " + p for p in problems])
            rule("last-good-whole", ["after the second refresh: " + p for p in check_last_good(common, self.files_a)])
            rule("holds-whole", ["after the second refresh: " + p for p in check_holds(data)])
            rule("state-intact", check_state(data, common, before, "after the second refresh"))
            left = leftovers(data, common)
            rule("no-leftovers", ["after the second refresh: %s" % left] if left else [])
            rule("sockets", self.sockets(host, "after the second refresh"))
            if not out["applied2"]:
                rule("recovers", ["after the second refresh the status is %r (holds %s), not %s"
                                  % (self.patch_state(host), holds_of(data),
                                     "A applied and B held" if self.revert else "B applied")])
            out["locks"] = sorted(os.listdir(os.path.join(common, "locks"))) \
                if os.path.isdir(os.path.join(common, "locks")) else []
        except Exception as e:  # the harness's own failure: reported apart from the rules
            out["error"] = "%s: %s%s" % (type(e).__name__, str(e).splitlines()[0] if str(e) else "",
                                         "" if os.path.isdir(host.sim_dir) else
                                         " (the host's directory %s is gone)" % host.sim_dir)
        finally:
            host.stop()
            service.stop()
            out["seconds"] = time.monotonic() - t0
            out["stdout"] = host.stdout_text() if os.path.exists(os.path.join(host.sim_dir, "stdout")) else ""
            if broken or keep:
                dest = os.path.join(self.workdir, "kept-%s" % label)
                shutil.rmtree(dest, ignore_errors=True)
                shutil.copytree(os.path.dirname(data), dest, symlinks=True)
                with open(os.path.join(dest, "stdout"), "w") as f:
                    f.write(out["stdout"])
                for name in ("fs_calls.jsonl", "init_module.log", "stderr"):
                    src = os.path.join(host.sim_dir, name)
                    if os.path.exists(src):
                        shutil.copy(src, os.path.join(dest, name))
                with open(os.path.join(dest, "calls1.json"), "w") as f:
                    json.dump(out.get("calls", []), f, indent=1)
                out["kept"] = dest
            host.cleanup()
            shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        out["outcome"] = outcome(out)
        return out


def outcome(out):
    """What the runs of a call site are told apart by in the table: how B
    came in, and what the faulted refresh left that no rule covers."""
    if out.get("error"):
        return "harness error"
    if out["fail_at"] and not out.get("failed"):
        return "fault not hit"
    what = "A back, B held" if out.get("revert") else "B applied"
    if out.get("applied1"):
        text = what + " at once"
    elif out.get("applied2"):
        text = what + " on retry"
    else:
        text = "not " + what
    if out.get("refresh1") != 200:
        text += ", refresh %s" % out.get("refresh1")
    if out.get("left1"):
        text += ", left %s until the next refresh" % " ".join(normalise(p) for p in out["left1"])
    if "lockfile_detected" in (out.get("events1") or []):
        text += ", lockfile_detected logged"
    if out.get("locks"):
        text += ", lock file kept"
    return text


def plan(calls, names, full, only):
    """(N, name, occurrence of that name, errno) of the runs to make."""
    runs = []
    seen = set()
    occurrences = collections.Counter()
    for c, name in zip(calls, names):
        if name is None:
            continue
        n, occ = c["n"], occurrences[name]
        occurrences[name] += 1
        if only is not None and n != only:
            continue
        for e in errnos_for(c):
            if not full and only is None:
                key = (kind(name), e)
                if key in seen:
                    continue
                seen.add(key)
            runs.append((n, name, occ, e))
    if not full and only is None and len(runs) > SAMPLE_CAP:
        runs = sorted(sorted(runs, key=lambda r: (priority(r[1]), r[0]))[:SAMPLE_CAP])
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--revert", action="store_true", help="fault the revert of B, not the refresh to it")
    parser.add_argument("--full", action="store_true", help="every counted call, not a sample")
    parser.add_argument("--only", type=int, default=None, help="only the call numbered N")
    parser.add_argument("--keep", action="store_true", help="keep every run's directories")
    parser.add_argument("--list", action="store_true", help="only the counting run and the planned runs")
    args = parser.parse_args()
    why = daemon_unavailable()
    if why:
        print("skipped:", why)
        return 77
    workdir = tempfile.mkdtemp(prefix="vxfssweep-")
    sweep = Sweep(workdir, revert=args.revert)
    t0 = time.monotonic()

    count = sweep.run("count", keep=args.keep)
    if count.get("error"):
        print("the counting run failed: %s" % count["error"])
        return 1
    if count["broken"]:
        print("the counting run (no fault) broke rules: %s" % dict(count["broken"]))
        print("kept under", count.get("kept"))
        return 1
    calls = count["calls"]
    namer = Namer(*[os.path.join(workdir, "run-count", d) for d in ("data", "common")])
    names = namer.names(calls)
    counted = [(c, n) for c, n in zip(calls, names) if n is not None]
    print("counting run: %.1fs, %d counted calls, settled by %s, %s" % (
        count["seconds"], len(counted), count["settle1"], count["outcome"]))
    for c, name in zip(calls, names):
        print("  %4s  %s" % (c["n"] if c.get("n") is not None else "", name or "%s %s: %s" % (
            c["sys"], c.get("name"), c.get("result"))))
    runs = plan(calls, names, args.full, args.only)
    print("%d runs (%s)\n" % (len(runs), "full" if args.full else "only %d" % args.only
                                if args.only is not None else "sample"))
    if args.list:
        for n, name, _, e in runs:
            print("  n=%-3d %-6s %s" % (n, e, name))
        shutil.rmtree(workdir, ignore_errors=True)
        return 0

    results = []
    for i, (n, name, occ, e) in enumerate(runs, 1):
        # The threads that finish a confirmation write in either order: a
        # run whose N-th call is another one than the counting run's still
        # counts (under the call it hit), and the planned call is tried
        # again at the number it had in that run.
        fail_at = n
        for attempt in range(1, ATTEMPTS + 1):
            label = "%d-%s" % (fail_at, e) + ("" if attempt == 1 else "-%d" % attempt)
            out = sweep.run(label, fail_at=fail_at, errno=e, keep=args.keep)
            hit = None
            if out.get("failed"):
                run_names = Namer(*[os.path.join(workdir, "run-" + label, d) for d in ("data", "common")]
                                  ).names(out["calls"])
                hit = run_names[out["calls"].index(out["failed"])]
            out["planned"], out["site"] = name, hit or name
            if out.get("error") and attempt < ATTEMPTS:
                print("run %3d/%d  n=%-3d %-6s harness error, again: %s" % (
                    i, len(runs), fail_at, e, out["error"]))
                continue
            results.append(out)
            note = "" if not hit or hit == name else "  (hit %s)" % hit
            print("run %3d/%d  n=%-3d %-6s %-62s %-22s %s%s" % (
                i, len(runs), fail_at, e, name[:62], out["outcome"],
                "OK" if not out["broken"] else "BROKEN: " + ", ".join(out["broken"]), note), flush=True)
            for r, problems in out["broken"].items():
                for p in problems:
                    print("            %s: %s" % (r, p))
            if out["broken"] and out.get("log"):
                for l in out["log"][:3]:
                    print("            log: %s" % l)
            if out.get("error"):
                print("            harness error: %s" % out["error"])
            if hit is None or hit == name:
                break
            where = [k for k, nm in enumerate(run_names) if nm == name]
            if len(where) > occ:
                fail_at = out["calls"][where[occ]]["n"]

    table = collections.OrderedDict()
    misfits = 0
    for out in results:
        if out.get("failed") and out["errno"] not in errnos_for(out["failed"]):
            misfits += 1  # another call than planned, and an errno it never meets
            continue
        row = table.setdefault((out["site"], out["errno"]), {"runs": 0, "outcomes": collections.Counter(),
                                                             "broken": collections.OrderedDict()})
        row["runs"] += 1
        row["outcomes"][out["outcome"]] += 1
        for r in out["broken"]:
            row["broken"][r] = True
    print()
    print("| call site | errno | runs | outcome | rule broken |")
    print("|---|---|---|---|---|")
    for (site, e), row in table.items():
        outcomes = ", ".join(o if c == 1 and row["runs"] == 1 else "%s (%d)" % (o, c)
                             for o, c in row["outcomes"].items())
        print("| %s | %s | %d | %s | %s |" % (site, e, row["runs"], outcomes,
                                             ", ".join(row["broken"]) or "-"))
    failed = [o for o in results if o["broken"]]
    errors = [o for o in results if o.get("error")]
    elapsed = time.monotonic() - t0
    per_run = sum(o["seconds"] for o in results) / len(results) if results else 0
    print("\n%d counted calls, %d runs, %d broke rules; %.0fs in all, %.1fs a run" % (
        len(counted), len(results), len(failed), elapsed, per_run))
    if misfits:
        print("%d runs hit another call than planned with an errno that call never meets: "
              "not in the table" % misfits)
    if errors:
        print("%d runs ended in a harness error" % len(errors))
    if failed:
        print("runs that broke rules kept under", workdir)
    elif args.keep:
        print("runs kept under", workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed or errors else 0


if __name__ == "__main__":
    sys.exit(main())

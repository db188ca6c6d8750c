"""kill -9 trials on the simulated host.

Each trial starts the daemon on a fresh simulated host, enables it against the
fake patch service (registration, then a refresh that downloads, extracts,
verifies and inserts a signed patch) and kills the daemon with SIGKILL: at a
random moment of that refresh, or at a chosen point through the simulated
host's supervisor (just before the staging directory is renamed into place;
just after a successful init_module, before the daemon sees its result). The
daemon is then started again on the same state (the same data and common
directories; a module that was inserted is still listed by the kernel) and
refreshes once more.

Checked after every trial:
  - the payload directory is absent or complete (every file of the archive,
    byte for byte, nothing else), after the kill and after the restart;
  - no state file is torn or empty: each one present parses (JSON records,
    timestamps, the status line) and only the files that are empty by design
    are empty;
  - the archive of a download cut by the kill is gone after the next
    download;
  - the machine token written before the kill is the one after the restart;
  - the patch is never inserted twice: after a kill with the module loaded
    the restarted daemon inserts nothing and resumes watching the transition;
    after a kill between the lock file and the insertion it inserts nothing
    and logs the lock-file event (lockfile_detected);
  - both control sockets answer after the restart.

Revert trials (--revert-trials, 3 by default): a host that applied
revision 101.1, then 102.1 over it (101.1 kept as the last good payload),
is asked to revert and is killed with SIGKILL: at the exchange that puts
the last good payload in the payload directory's place, or at a random
moment of the revert. The machine then boots again (nothing loaded) and
refreshes. Checked besides the rules above (with either revision's payload
whole):
  - the last good payload is absent or complete (101.1's files);
  - the hold record parses; once it names 102.1, 102.1 is never inserted
    again and 101.1 is applied after the restart's refresh, unless the kill
    came between 101.1's lock file and its confirmation (the lock file then
    refuses it, as it refuses any patch after such a kill).

    fault_trials.py [TRIALS] [--revert-trials N] [--seed N]

TRIALS defaults to $VEXLORD_FAULT_TRIALS or 10; the first two trials are the
chosen points, the rest random kills. Prints one line per trial and the
outcome table; exits 1 when any trial broke a rule, 77 when the simulated
host cannot run here."""

import argparse
import collections
import datetime
import io
import json
import os
import random
import shutil
import signal
import sys
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import patcharchive  # noqa: E402
from fakeservice import FakeService, TestCA, daemon_config  # noqa: E402
from simhost import KERNEL_VERSION, HostSpec, SimHost, daemon_unavailable  # noqa: E402

REVISION = "102.1"
NAMES = patcharchive.module_names(KERNEL_VERSION, REVISION)
GOOD = "101.1"
GOOD_NAMES = patcharchive.module_names(KERNEL_VERSION, GOOD)
AUTH_TOKEN = "fault-authorization-token"
MODULE_SIZE = 1 << 20  # long enough for kills during download and extraction

# Files that are empty by design (markers whose time is what counts), the
# append-only logs, and lock files (an empty lock file is a valid state).
EMPTY_OK = {"last-check"}
NOT_STATE = {"logs", "vexlord.err", "config"}
JSON_FILES = {"ping-state", "client-info", "holds", "confirmed-patch", "boot-insertion"}
TIMESTAMP_FILES = {"last-patch-application-timestamp", "last-patch-insertion-timestamp",
                   "last-patch-timestamp"}
RESUMED = ("Daemon restarted after sending PingBefore/PingAfter/PingTransition and applying the "
           "patch, checking if transition is complete.")


class StateHost(SimHost):
    """A simulated host whose data and common directories are given, so that
    a second host can start on the state the first one left."""

    def __init__(self, host_spec, data_dir, common_dir):
        super().__init__(host_spec, env={"PLIX_DATA": data_dir, "PLIX_COMMON": common_dir})
        shutil.rmtree(self.data_dir)
        shutil.rmtree(self.common_dir)
        self.data_dir, self.common_dir = data_dir, common_dir


def archive_files(archive):
    """The payload directory's files once `archive` is unpacked: the
    archive's files and the daemon's record of the archive's hash."""
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:bz2") as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    files["archive-sha256"] = (patcharchive.sha256(archive) + "\n").encode()
    return files


def events(common):
    path = os.path.join(common, "logs")
    if not os.path.exists(path):
        return []
    out = []
    with open(path, "rb") as f:
        for line in f:
            try:
                out.append(json.loads(line).get("detail"))
            except ValueError:
                out.append("<torn: %r>" % line[:60])
    return out


def check_payload(common, expected, when, name="payload", alternatives=()):
    """common/<name> is absent, or exactly `expected` (or one of the
    `alternatives`)."""
    path = os.path.join(common, name)
    if not os.path.exists(path):
        return []
    found = {}
    for entry in os.listdir(path):
        with open(os.path.join(path, entry), "rb") as f:
            found[entry] = f.read()
    if found != expected and all(found != a for a in alternatives):
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        differ = sorted(n for n in set(found) & set(expected) if found[n] != expected[n])
        return ["%s: partial %s (missing %s, extra %s, differing %s)" % (when, name, missing, extra, differ)]
    return []


def holds_of(data):
    """The revisions the hold record names ([] without one)."""
    text = read_or_none(os.path.join(data, "holds"))
    if text is None:
        return []
    try:
        return [h["revision"] for h in json.loads(text)["holds"]]
    except (ValueError, KeyError, TypeError):
        return ["<torn>"]


def check_state_files(dirs, when):
    problems = []
    for d in dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if (not os.path.isfile(path) or name in NOT_STATE or name.startswith("vexlor-download-")
                    or ".tmp-" in name):
                continue
            with open(path, "rb") as f:
                data = f.read()
            where = "%s: %s" % (when, os.path.relpath(path, os.path.dirname(d)))
            if not data:
                if name not in EMPTY_OK:
                    problems.append(where + " is empty")
                continue
            try:
                if name in JSON_FILES:
                    json.loads(data)
                elif name in TIMESTAMP_FILES:
                    datetime.datetime.strptime(data.decode().strip()[:19], "%Y-%m-%dT%H:%M:%S")
                elif name == "status":
                    state, count = data.decode().split()
                    int(count)
            except (ValueError, UnicodeDecodeError) as e:
                problems.append("%s is torn (%r): %s" % (where, data[:80], e))
    return problems


def temp_files(dirs):
    """The temporary files of atomic writes that a kill cut short (the file
    they were to replace is checked on its own)."""
    return sorted(n for d in dirs for n in os.listdir(d) if ".tmp-" in n)


def leftover_archives(data):
    return sorted(n for n in os.listdir(data) if n.startswith("vexlor-download-"))


def read_or_none(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


class Trials:
    def __init__(self, workdir):
        self.ca = TestCA(os.path.join(workdir, "ca"))
        self.service = FakeService(self.ca).start()
        module = patcharchive.build_module(NAMES, size=MODULE_SIZE)
        self.archive = patcharchive.build_archive(KERNEL_VERSION, REVISION, module=module)
        self.expected = archive_files(self.archive)
        self.good_archive = patcharchive.build_archive(KERNEL_VERSION, GOOD)
        self.good_expected = archive_files(self.good_archive)
        self.offer_new()
        self.workdir = workdir
        self.window = None
        self.revert_window = None

    def offer_new(self):
        self.service.offer_patch(self.archive, name=NAMES.version + ".tar.bz2")

    def offer_good(self):
        self.service.offer_patch(self.good_archive, name=GOOD_NAMES.version + ".tar.bz2")

    def close(self):
        self.service.stop()

    def config(self):
        return daemon_config(self.service.url, self.ca.ca_pem, "log-level: debug\n")

    def new_state(self, n):
        state = os.path.join(self.workdir, "trial-%d" % n)
        data, common = os.path.join(state, "data"), os.path.join(state, "common")
        os.makedirs(data, mode=0o700)
        os.makedirs(common, mode=0o700)
        with open(os.path.join(common, "config"), "w") as f:
            f.write(self.config())
        return data, common

    def calibrate(self):
        """How long an uninterrupted enable takes, up to the confirmed
        insertion: the window of the random kills."""
        data, common = self.new_state(0)
        host_spec = HostSpec.orvalle()
        host = StateHost(host_spec, data, common)
        try:
            host.start()
            host.wait_for_sockets()
            t0 = time.monotonic()
            r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=120)
            if r.status != 200:
                raise RuntimeError("calibration enable failed: %r\n%s" % (r, host.stdout_text()[-3000:]))
            lock = os.path.join(common, "locks", NAMES.lock_name)
            host.wait_for(lambda: host.init_module_calls() and not os.path.exists(lock), timeout=60,
                          what="the confirmed insertion")
            self.window = (time.monotonic() - t0) * 1.15
        finally:
            host.stop()
            host.cleanup()
        shutil.rmtree(os.path.dirname(data))
        return self.window

    def run(self, n, kill_delay=None, kill_point=None):
        data, common = self.new_state(n)
        host_spec = HostSpec.orvalle()
        lock = os.path.join(common, "locks", NAMES.lock_name)
        problems = []
        outcome = {"trial": n}

        # First life: enable, killed.
        first = host_spec.copy()
        if kill_point:
            first.kill = kill_point
        host = StateHost(first, data, common)
        host.start()
        host.wait_for_sockets()
        answer = {}

        def enable():
            try:
                answer["r"] = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True,
                                           timeout=120)
            except Exception as e:  # the kill cuts the connection
                answer["e"] = e
        t = threading.Thread(target=enable)
        t.start()
        if kill_delay is not None:
            time.sleep(kill_delay)
            try:
                os.kill(host.daemon_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            status = host.proc.wait(90)
        except Exception:
            host.proc.kill()
            status = host.proc.wait()
        t.join(130)
        killed_at = read_or_none(os.path.join(host.sim_dir, "killed"))
        outcome["exit"] = status
        if status != 128 + signal.SIGKILL:
            problems.append("first life ended with %s, not SIGKILL (kill point %r)" % (status, kill_point))
        calls1 = host.init_module_calls()
        inserted = [c for c in calls1 if c.get("errno") == 0]
        token1 = read_or_none(os.path.join(common, "machine-token"))
        lock1 = os.path.exists(lock)
        ping1 = read_or_none(os.path.join(data, "ping-state"))
        outcome["phase"] = self.phase(common, token1, lock1, inserted, killed_at)
        problems += check_payload(common, self.expected, "after kill")
        problems += check_state_files([data, common], "after kill")
        if len(inserted) > 1:
            problems.append("first life inserted %d times" % len(inserted))
        log1 = host.stdout_text()
        host.cleanup()

        # Second life on the same state; the kernel keeps what was inserted.
        second = host_spec.copy()
        if inserted:
            second.files["/proc/modules"] += "%s %d 1 - Live 0xffffffffc0700000 (K)\n" % (
                NAMES.kernel_name, (MODULE_SIZE + 8191) // 4096 * 4096)
        host = StateHost(second, data, common)
        before_events = len(events(common))
        downloads_before = len(self.service.find("GET", "/archives/.*"))
        outcome["leftover"] = len(leftover_archives(data))
        outcome["temp"] = len(temp_files([data, common]))
        try:
            host.start()
            try:
                host.wait_for_sockets(timeout=30)
                # Any HTTP answer counts (401 before the machine is enabled).
                for private in (False, True):
                    host.request("GET", "/status", private=private, timeout=30)
            except Exception as e:
                problems.append("restart: sockets do not answer: %s" % e)
            if token1:
                r = host.request("POST", "/refresh", private=True, timeout=120)
                outcome["second"] = "refresh %d" % r.status
            else:
                r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=120)
                outcome["second"] = "enable %d" % r.status
            if inserted:
                # The resumed watch is started before the sockets serve.
                try:
                    host.wait_for(lambda: RESUMED in host.stdout_text(), timeout=10, what="the resumed watch")
                    outcome["resumed"] = True
                except AssertionError:
                    outcome["resumed"] = False
                    if ping1 and json.loads(ping1).get("type") in ("ping_before", "ping_after"):
                        problems.append("restart with the module loaded did not resume the watch")
            time.sleep(0.5)  # a late insertion of the restarted refresh would show here
            calls2 = host.init_module_calls()
            token2 = read_or_none(os.path.join(common, "machine-token"))
            new_events = events(common)[before_events:]
        finally:
            host.stop()
        outcome["inserted"] = (len(inserted), len([c for c in calls2 if c.get("errno") == 0]))
        if len(self.service.find("GET", "/archives/.*")) > downloads_before and leftover_archives(data):
            problems.append("archives of unfinished downloads stay after the next download: %s"
                            % leftover_archives(data))
        if token1 and token2 != token1:
            problems.append("machine token changed over the restart: %r -> %r" % (token1, token2))
        if inserted and calls2:
            problems.append("inserted again after a kill with the module loaded")
        if lock1 and not inserted:
            if calls2:
                problems.append("inserted after a kill between the lock file and the insertion")
            if "lockfile_detected" not in new_events:
                problems.append("no lockfile_detected event after a kill between lock file and insertion")
            outcome["lockfile_detected"] = "lockfile_detected" in new_events
        if len(calls2) > 1:
            problems.append("second life inserted %d times" % len(calls2))
        torn = [e for e in new_events if e and e.startswith("<torn")]
        if torn:
            problems.append("torn security log records: %s" % torn)
        problems += check_payload(common, self.expected, "after restart")
        problems += check_state_files([data, common], "after restart")
        if problems:
            keep = os.path.join(self.workdir, "failed-%d" % n)
            shutil.copytree(os.path.dirname(data), keep, symlinks=True)
            with open(os.path.join(keep, "first-stdout"), "w") as f:
                f.write(log1)
            with open(os.path.join(keep, "second-stdout"), "w") as f:
                f.write(host.stdout_text())
            outcome["kept"] = keep
        host.cleanup()
        shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        outcome["problems"] = problems
        return outcome

    def reverted_host(self, data, common):
        """A host that applied GOOD, then the new revision over it, ready to
        revert; renames are watched so that a kill point can be set."""
        host_spec = HostSpec.orvalle()
        host_spec.kill = {"rename_to": "/never-renamed-to"}
        host = StateHost(host_spec, data, common)
        host.start()
        host.wait_for_sockets()
        self.offer_good()
        r = host.request("PUT", "/enable?auth-token=" + AUTH_TOKEN, private=True, timeout=120)
        if r.status != 200:
            raise RuntimeError("enable failed: %r\n%s" % (r, host.stdout_text()[-3000:]))
        confirmed = os.path.join(data, "confirmed-patch")

        def confirmed_revision():
            try:
                with open(confirmed) as f:
                    return json.load(f)["revision"]
            except (OSError, ValueError, KeyError):
                return None
        host.wait_for(lambda: confirmed_revision() == GOOD, timeout=60, what="the good patch confirmed")
        self.offer_new()
        r = host.request("POST", "/refresh", private=True, timeout=120)
        host.wait_for(lambda: confirmed_revision() == REVISION, timeout=60, what="the new patch confirmed")
        host.wait_for(lambda: GOOD_NAMES.kernel_name not in host.proc_modules(), timeout=30,
                      what="the replaced module unloaded")
        return host

    def calibrate_revert(self):
        data, common = self.new_state(1000)
        host = self.reverted_host(data, common)
        try:
            t0 = time.monotonic()
            r = host.request("POST", "/revert?wait=60", private=True, timeout=90)
            if r.status != 200:
                raise RuntimeError("calibration revert failed: %r\n%s" % (r, host.stdout_text()[-3000:]))
            self.revert_window = (time.monotonic() - t0) * 1.15
        finally:
            host.stop()
            host.cleanup()
        shutil.rmtree(os.path.dirname(data))
        return self.revert_window

    def run_revert(self, n, kill_delay=None, kill_point=None):
        data, common = self.new_state(n)
        problems = []
        outcome = {"trial": n, "phase": "revert: " + ("point: promotion" if kill_point else "random")}
        host = self.reverted_host(data, common)
        if kill_point:
            host.set_kill(**kill_point)
        answer = {}

        def revert():
            try:
                answer["r"] = host.request("POST", "/revert?wait=60", private=True, timeout=90)
            except Exception as e:
                answer["e"] = e
        t = threading.Thread(target=revert)
        t.start()
        if kill_delay is not None:
            time.sleep(kill_delay)
            try:
                os.kill(host.daemon_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            status = host.proc.wait(90)
        except Exception:
            host.proc.kill()
            status = host.proc.wait()
        t.join(100)
        outcome["exit"] = status
        if status != 128 + signal.SIGKILL and "r" not in answer:
            problems.append("the reverting daemon ended with %s" % status)
        if "r" in answer:
            outcome["phase"] = "revert: done before the kill"
        problems += check_payload(common, self.good_expected, "after kill", alternatives=[self.expected])
        problems += check_payload(common, self.good_expected, "after kill", name="payload-last-good")
        problems += check_state_files([data, common], "after kill")
        held1 = holds_of(data)
        # A kill between the good patch's lock file and its confirmation
        # leaves the lock file: the next attempt refuses it, as for any patch.
        good_locked = os.path.exists(os.path.join(common, "locks", GOOD_NAMES.lock_name))
        outcome["good_locked"] = good_locked
        log1 = host.stdout_text()
        host.cleanup()

        # The machine boots again: nothing loaded.
        host = StateHost(HostSpec.orvalle(), data, common)
        try:
            host.start()
            host.wait_for_sockets(timeout=30)
            r = host.request("POST", "/refresh", private=True, timeout=120)
            outcome["second"] = "refresh %d" % r.status
            time.sleep(0.5)
            calls2 = [c["name"] for c in host.init_module_calls() if c.get("errno") == 0]
            held2 = holds_of(data)
            if held1 and held1 != held2:
                problems.append("the holds changed over the restart: %s -> %s" % (held1, held2))
            if REVISION in held2:
                if NAMES.kernel_name in calls2:
                    problems.append("the held revision was inserted again")

                def good_applied():
                    st = json.loads(host.request("GET", "/status?format=json").body)
                    vx = [k["Vexlor"] for k in st.get("Status") or [] if k.get("Running")]
                    return vx and (vx[0]["State"], vx[0]["Version"]) == ("applied", GOOD)
                if not good_locked:
                    try:
                        host.wait_for(good_applied, timeout=30, what="the good patch applied", interval=0.2)
                    except AssertionError as e:
                        problems.append("after the restart the good patch is not applied: %s"
                                        % str(e).splitlines()[0])
                elif calls2:
                    problems.append("the good patch was inserted although its lock file refuses it")
            if "<torn>" in held2:
                problems.append("the hold record is torn")
            if len(calls2) > 1:
                problems.append("second life inserted %d times" % len(calls2))
            outcome["inserted"] = (0, len(calls2))
            outcome["held"] = bool(held2)
        finally:
            host.stop()
        problems += check_payload(common, self.good_expected, "after restart", alternatives=[self.expected])
        problems += check_payload(common, self.good_expected, "after restart", name="payload-last-good")
        problems += check_state_files([data, common], "after restart")
        if problems:
            keep = os.path.join(self.workdir, "failed-%d" % n)
            shutil.copytree(os.path.dirname(data), keep, symlinks=True)
            with open(os.path.join(keep, "first-stdout"), "w") as f:
                f.write(log1)
            with open(os.path.join(keep, "second-stdout"), "w") as f:
                f.write(host.stdout_text())
            outcome["kept"] = keep
        host.cleanup()
        shutil.rmtree(os.path.dirname(data), ignore_errors=True)
        outcome["problems"] = problems
        return outcome

    @staticmethod
    def phase(common, token, lock, inserted, killed_at):
        if killed_at:
            return "point: " + killed_at.strip().split(" ")[0]
        if not token:
            return "1 before the machine token"
        if not os.path.exists(os.path.join(common, "payload")):
            return "2 token, payload not in place"
        if not lock and not inserted:
            return "3 payload in place, no lock file"
        if lock and not inserted:
            return "4 lock file, not inserted"
        if lock:
            return "5 inserted, not confirmed"
        return "6 confirmed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trials", nargs="?", type=int,
                        default=int(os.environ.get("VEXLORD_FAULT_TRIALS", "10")))
    parser.add_argument("--revert-trials", type=int, default=3)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    why = daemon_unavailable()
    if why:
        print("skipped:", why)
        return 77
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    workdir = tempfile.mkdtemp(prefix="vxfault-")
    trials = Trials(workdir)
    results = []
    try:
        window = trials.calibrate()
        print("seed %d; random kills within %.2fs of the enable request" % (seed, window))
        points = [{"rename_to": "/common/payload"}, {"after_init_module": True}]
        for n in range(1, args.trials + 1):
            if n <= len(points):
                out = trials.run(n, kill_point=points[n - 1])
            else:
                delay = rng.uniform(0, window)
                out = trials.run(n, kill_delay=delay)
                out["delay"] = delay
            results.append(out)
            print("trial %3d  %-34s %-12s inserted %s  %s" % (
                n, out["phase"], out.get("second", "-"), out["inserted"],
                "OK" if not out["problems"] else "FAIL: " + "; ".join(out["problems"])), flush=True)
        if args.revert_trials:
            window = trials.calibrate_revert()
            print("random kills within %.2fs of the revert request" % window)
        for k in range(args.revert_trials):
            n = args.trials + k + 1
            if k == 0:
                out = trials.run_revert(n, kill_point={"rename_to": "/common/payload"})
            else:
                delay = rng.uniform(0, window)
                out = trials.run_revert(n, kill_delay=delay)
                out["delay"] = delay
            results.append(out)
            print("trial %3d  %-34s %-12s inserted %s held %-5s good locked %-5s %s" % (
                n, out["phase"], out.get("second", "-"), out.get("inserted", "-"), out.get("held", "-"),
                out.get("good_locked", "-"),
                "OK" if not out["problems"] else "FAIL: " + "; ".join(out["problems"])), flush=True)
    finally:
        trials.close()

    table = collections.OrderedDict()
    for out in sorted(results, key=lambda o: o["phase"]):
        row = table.setdefault(out["phase"], collections.Counter())
        row["trials"] += 1
        row["failed"] += bool(out["problems"])
        inserted = out.get("inserted") or (0, 0)
        row["inserted again"] += inserted[1] if inserted[0] else 0
        row["inserted on restart"] += inserted[1] if not inserted[0] else 0
        row["resumed watch"] += bool(out.get("resumed"))
        row["lockfile_detected"] += bool(out.get("lockfile_detected"))
        row["archive left by kill"] += bool(out.get("leftover"))
        row["write temp file left"] += bool(out.get("temp"))
    cols = ["trials", "failed", "inserted again", "inserted on restart", "resumed watch", "lockfile_detected",
            "archive left by kill", "write temp file left"]
    print()
    print("| kill moment | " + " | ".join(cols) + " |")
    print("|---|" + "---|" * len(cols))
    for phase, row in table.items():
        print("| %s | %s |" % (phase, " | ".join(str(row[c]) for c in cols)))
    failed = [o for o in results if o["problems"]]
    print("\n%d trials, %d failed (seed %d)" % (len(results), len(failed), seed))
    if not failed:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print("failed trials kept under", workdir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

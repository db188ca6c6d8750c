/*
 * Keeps an earlier payload beside the current one and decides when it takes over. The file
 * functions build, swap and remove the last good directory, with a sibling named ".new" for work
 * in progress and leftovers. The decision half changes nothing on disk: GatherPatchFacts loads the
 * holds and both payloads, FactsOf reduces each payload to plain facts, and DecidePatch turns them
 * into a PatchDecision. Its flags tell the caller what to insert, unload, promote, hold or remove;
 * carrying them out is the caller's part.
 */
#include "vexlor/lastgood.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "logging/logging.h"

namespace vexlor::vexlor {

using base::Error;

namespace {

// Callers append ".new" to the result. With the slash left on, "/a/good/" would give
// "/a/good/.new", a child of the directory instead of its sibling.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Copies the regular file `from` to `to` (mode `mode`) and forces it to disk.
Error CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  base::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::OsErr("open", from, errno);
  // O_EXCL makes a name that exists already an error, so the copy does not write into another
  // file. The umask still applies to `mode`.
  base::UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return base::OsErr("open", to, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsErr("read", from, errno);
    if (n == 0) break;
    // write may take less than asked. If 65536 bytes were read and 40000 written, the next round
    // writes the other 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::OsErr("write", to, errno);
      done += w;
    }
  }
  if (fsync(out.get()) != 0) return base::OsErr("sync", to, errno);
  // release() gives the descriptor up first, so that it is closed here once and the result of
  // close can be reported.
  if (close(out.release()) != 0) return base::OsErr("close", to, errno);
  return {};
}

// Mirrors the tree `from` into the existing directory `to`: directories
// made anew, regular files linked (their data is never changed in place:
// an extraction writes new files), or copied where links are refused.
// Anything else is left out (an extraction makes nothing else).
Error LinkTree(const std::string& from, const std::string& to) {
  auto names = base::ReadDir(from);
  if (!names.ok()) return names.err();
  for (const std::string& name : names.value()) {
    const std::string src = base::PathJoin({from, name});
    const std::string dst = base::PathJoin({to, name});
    // Lstat does not follow symbolic links, so a link is neither a directory nor a regular file
    // here and is skipped below.
    auto st = base::Lstat(src);
    if (!st.ok()) return st.err();
    if (S_ISDIR(st->st_mode)) {
      if (mkdir(dst.c_str(), st->st_mode & 0777) != 0) return base::OsErr("mkdir", dst, errno);
      if (Error err = LinkTree(src, dst)) return err;
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (link(src.c_str(), dst.c_str()) == 0) continue;
    const int e = errno;
    // These mean that a link is not possible here: another file system (EXDEV), one without hard
    // links (EPERM, EOPNOTSUPP) or too many links to the file (EMLINK). A copy serves instead;
    // other errors end the mirroring.
    if (e != EXDEV && e != EPERM && e != EMLINK && e != EOPNOTSUPP) {
      return base::OsErr("link", dst, e);
    }
    if (Error err = CopyFile(src, dst, st->st_mode & 0777)) return err;
  }
  return {};
}

// Forces `dir` and the directories below it to disk.
Error SyncDirs(const std::string& dir) {
  auto names = base::ReadDir(dir);
  if (!names.ok()) return names.err();
  for (const std::string& name : names.value()) {
    const std::string path = base::PathJoin({dir, name});
    if (base::IsDir(path)) {
      if (Error err = SyncDirs(path)) return err;
    }
  }
  return base::SyncPath(dir);
}

// `from` takes the place of `to`: exchanged in one rename when `to` exists
// (what was `to` is then at `from`), renamed when it does not. Returns
// whether an exchange happened.
base::Result<bool> TakePlace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
  const int e = errno;
  // ENOENT can mean that either path is missing. If `to` is there, `from` is the missing one, and
  // the error is returned at the end.
  if (e == ENOENT && !base::Stat(to).ok()) {
    if (Error err = base::Rename(from, to)) return err;
    return false;
  }
  // False tells the caller that nothing is left at `from`, as the old `to` was removed and not
  // exchanged.
  if (e == EINVAL || e == ENOSYS) {
    // A file system that cannot exchange: the old one goes first.
    if (Error err = base::RemoveAll(to)) return err;
    if (Error err = base::Rename(from, to)) return err;
    return false;
  }
  return base::OsErr("rename", to, e);
}

}  // namespace

// Builds the whole tree under the ".new" name, syncs it and then swaps it in, so the last good
// name does not show a half-built tree.
Error PreserveAsLastGood(const std::string& payloadDir, const std::string& lastGoodDir) {
  const std::string target = Trimmed(lastGoodDir);
  const std::string fresh = target + ".new";
  // Clears what an earlier run that was cut short may have left; LinkTree expects an empty
  // directory, since mkdir and link fail on names that exist.
  if (Error err = base::RemoveAll(fresh)) return err;
  // Runs on each return below while `done` is false, on success too. `dir` is a reference, so
  // `fresh` must outlive the guard; it does, being declared first.
  struct RemoveOnFailure {
    const std::string& dir;
    bool done = false;
    ~RemoveOnFailure() {
      if (!done) base::RemoveAll(dir);
    }
  } cleanup{fresh};
  if (Error err = base::MkdirAll(fresh, 0700)) return err;
  if (Error err = LinkTree(Trimmed(payloadDir), fresh)) return err;
  // Linked names are new entries; their files' data is on disk already
  // (the extraction synced it), copies were synced as they were made.
  if (Error err = SyncDirs(fresh)) return err;
  auto exchanged = TakePlace(fresh, target);
  if (!exchanged.ok()) return exchanged.err();
  // After an exchange `done` stays false and the guard deletes the old payload at `fresh`. After a
  // plain rename `fresh` is gone and there is nothing to remove.
  cleanup.done = !exchanged.value();
  // After an exchange the earlier last good payload is at `fresh`; the
  // guard removes it.
  return base::SyncPath(base::PathDir(target));
}

// Puts the last good payload in the payload's place. An error returned from the swap means that
// the promotion failed; trouble with removing the replaced payload goes to `cleanupErr` alone,
// when the caller passes one.
Error PromoteLastGood(const std::string& payloadDir, const std::string& lastGoodDir,
                      Error* cleanupErr) {
  const std::string payload = Trimmed(payloadDir);
  const std::string lastGood = Trimmed(lastGoodDir);
  auto exchanged = TakePlace(lastGood, payload);
  if (!exchanged.ok())
    return base::Errorf("cannot promote the last good payload: %v", exchanged.err());
  if (exchanged.value()) {
    // The demoted payload leaves the last good payload's name first: a
    // removal cut short then leaves a leftover the next refresh clears,
    // never a torn last good payload.
    const std::string doomed = lastGood + ".new";
    base::RemoveAll(doomed);
    Error moved = base::Rename(lastGood, doomed);
    // If the move failed, the replaced payload still has the last good name and is removed there,
    // lest it be taken for the last good one.
    Error removed = base::RemoveAll(moved ? lastGood : doomed);
    if (cleanupErr && (moved || removed)) {
      *cleanupErr = base::Join(
          {moved ? base::Errorf("cannot move the replaced payload aside: %v", moved) : Error(),
           removed});
    }
  }
  return base::SyncPath(base::PathDir(payload));
}

// The unfinished tree goes first; if that fails, the last good payload itself is left alone.
Error RemoveLastGood(const std::string& lastGoodDir) {
  const std::string target = Trimmed(lastGoodDir);
  if (Error err = base::RemoveAll(target + ".new")) return err;
  if (Error err = base::RemoveAll(target)) return err;
  return {};
}

// True means that something was removed. A directory that fails to parse and one that parses as
// not installed are both removed; a path that cannot be examined gives false.
base::Result<bool> RemoveUnreadableLastGood(const base::Context& ctx,
                                            const std::string& lastGoodDir) {
  if (!base::Stat(lastGoodDir).ok()) return false;
  auto installed = InstalledPayload(ctx, lastGoodDir);
  if (installed.ok() && installed.value()) return false;
  if (Error err = base::RemoveAll(lastGoodDir)) return err;
  return true;
}

// Three outcomes: an error when parsing fails, an empty optional when nothing is installed, and
// otherwise the parsed payload. Callers have to test both layers.
base::Result<std::optional<payload::Info>> InstalledPayload(const base::Context& ctx,
                                                            const std::string& dir) {
  auto parsed = payload::New(dir).Parse(ctx);
  if (!parsed.ok()) return Error::New(parsed.err().Message());
  if (!parsed->Installed) return std::optional<payload::Info>();
  return std::optional<payload::Info>(std::move(parsed.value()));
}

bool KeepAsLastGood(const payload::Info& outgoing, const std::string& payloadDir,
                    const std::string& incomingRevision,
                    const std::optional<ConfirmedPatch>& confirmed,
                    const std::string& runningKernel, const KernelBuild& build,
                    const std::vector<Hold>& holds) {
  // Keeping the revision that is about to come in would leave nothing to fall back on, and one
  // that was not confirmed has not shown that it works.
  if (!outgoing.Installed || !confirmed || outgoing.Meta.Revision == incomingRevision) return false;
  if (FindHold(holds, outgoing.Meta.Version, outgoing.Meta.Revision)) return false;
  if (outgoing.Meta.Version != runningKernel) return false;
  // Hashing comes after the cheap checks. The sum ties the confirmation to the module file as it
  // is on disk now; if it cannot be computed, the payload is not kept.
  auto sum = ModuleSHA256(payloadDir, outgoing.Module.Filename);
  if (!sum.ok()) return false;
  return ConfirmedOnThisKernel(*confirmed, runningKernel, build, outgoing.Meta.Revision,
                               outgoing.Module.Name, sum.value());
}

// ---- the decision ---------------------------------------------------------------

namespace {

PatchDecision Row(std::string word, std::string reason) {
  PatchDecision d;
  d.Word = std::move(word);
  d.Reason = std::move(reason);
  return d;
}

// The last good payload can stand in when it fits the running kernel, is not held, is not refused
// by its lock file and differs from the installed payload. The client mode is not part of this, so
// callers check it before inserting.
bool Usable(const PatchFacts& f) {
  const PayloadFacts& l = f.LastGood;
  return l.Installed && l.Kernel == f.RunningKernel && !l.Held && !l.LockRefuses &&
         !(f.Payload.Installed && l.Revision == f.Payload.Revision);
}

bool Runs(const PayloadFacts& p) { return p.Loaded && p.Enabled; }
// A module that is loaded with its live patch off. It has to be unloaded before the same module
// can be inserted again.
bool Stale(const PayloadFacts& p) { return p.Loaded && !p.Enabled; }

// Taking the applied payload out, whether asked now or resumed.
PatchDecision Revert(const PatchFacts& f, bool hold) {
  const PayloadFacts& p = f.Payload;
  const PayloadFacts& l = f.LastGood;
  const bool usable = Usable(f);
  PatchDecision d;
  if (usable && !Runs(l) && f.Mode == "normal" && p.Enabled) {
    d = Row(hold ? "revert-to-last-good" : "resume-revert",
            base::Format("patch %s goes back to the last good patch %s", p.Revision, l.Revision));
    d.PromoteLastGood = true;
    d.UnloadLastGood = Stale(l);
    d.InsertLastGood = true;
  } else {
    // Tests the conditions of the branch above in turn and names the first that failed. The last
    // text is left for the case where p.Enabled alone was false.
    std::string why = !l.Installed ? "no last good patch is kept"
                      : !usable ? base::Format("the last good patch %s cannot be used", l.Revision)
                      : Runs(l)
                          ? base::Format("the last good patch %s is still enabled", l.Revision)
                      : f.Mode != "normal" ? base::Format("client mode %s inserts nothing", f.Mode)
                                           : std::string("the patch is being disabled already");
    d = Row(hold ? "revert-disable" : "resume-revert",
            base::Format("patch %s is disabled: %s", p.Revision, why));
    // A last good patch that still runs is promoted without an insertion: its files take the
    // payload's place while the module stays in.
    d.PromoteLastGood = usable && Runs(l);
    d.DisablePayload = true;
  }
  d.UnloadPayload = true;
  if (hold) {
    d.HoldPayload = true;
    d.HoldReason = std::string(kHoldReverted);
  }
  return d;
}

}  // namespace

// Works on the facts alone, and the first matching case wins. The checks for a missing payload and
// another kernel come before a revert, and a hold comes before the lock file. The lambda lets each
// case return early while the clean-up flag below is still set for all of them.
PatchDecision DecidePatch(const PatchFacts& f) {
  const PayloadFacts& p = f.Payload;
  const PayloadFacts& l = f.LastGood;
  const bool usable = Usable(f);
  const bool normal = f.Mode == "normal";
  PatchDecision d = [&] {
    if (!p.Installed) {
      PatchDecision r = Row("no-payload", "no patch payload installed");
      r.Refused = f.Revert;
      return r;
    }
    if (p.Kernel != f.RunningKernel) {
      return Row("other-kernel", base::Format("the payload is for kernel %s, this is %s", p.Kernel,
                                              f.RunningKernel));
    }
    if (f.Revert) {
      // There is nothing to take out, so the revert is refused and no hold is made.
      if (!p.Loaded) {
        PatchDecision r = Row("not-applied", base::Format("patch %s is not applied", p.Revision));
        r.Refused = true;
        return r;
      }
      return Revert(f, true);
    }
    // A held payload is not inserted. What happens depends on what is loaded: a running one is
    // taken out through Revert, a disabled one is unloaded, and with neither the last good patch
    // is promoted, inserted if it does not run yet and the mode allows it.
    if (p.Held) {
      if (Runs(p)) return Revert(f, false);
      if (p.Loaded) {
        PatchDecision r =
            Row("unload-held", base::Format("patch %s is held; its module goes", p.Revision));
        r.UnloadPayload = true;
        r.PromoteLastGood = usable && Runs(l);
        return r;
      }
      if (usable && Runs(l)) {
        PatchDecision r = Row(
            "promote",
            base::Format("patch %s is held; the last good patch %s runs", p.Revision, l.Revision));
        r.PromoteLastGood = true;
        return r;
      }
      if (usable && normal) {
        PatchDecision r = Row("last-good", base::Format("patch %s is held; the last good patch %s "
                                                        "goes in",
                                                        p.Revision, l.Revision));
        r.PromoteLastGood = true;
        r.UnloadLastGood = Stale(l);
        r.InsertLastGood = true;
        return r;
      }
      return Row("held", base::Format("patch %s is held", p.Revision));
    }
    // Applies while the module is out. Once it is loaded, the lock file no longer matters and the
    // case below answers already-inserted.
    if (p.LockRefuses && !p.Loaded) {
      if (!normal) return Row("kill-switch", base::Format("client mode %s", f.Mode));
      if (usable) {
        PatchDecision r =
            Row("fallback", base::Format("the lock file refuses patch %s; the last good "
                                         "patch %s goes in instead",
                                         p.Revision, l.Revision));
        r.AttemptPayload = true;
        r.HoldPayload = true;
        r.HoldReason = std::string(kHoldCrashGuard);
        r.PromoteLastGood = true;
        r.UnloadLastGood = Stale(l);
        // If the last good patch runs already, it is promoted and not inserted a second time.
        r.InsertLastGood = !Runs(l);
        return r;
      }
      PatchDecision r =
          Row("lock-file", base::Format("the lock file refuses patch %s", p.Revision));
      r.AttemptPayload = true;
      return r;
    }
    if (p.Loaded) return Row("already-inserted", base::Format("patch %s is inserted", p.Revision));
    if (!normal) return Row("kill-switch", base::Format("client mode %s", f.Mode));
    PatchDecision r = Row("insert", base::Format("patch %s goes in", p.Revision));
    r.AttemptPayload = true;
    return r;
  }();
  // Whatever the case, an installed last good payload that cannot be used is marked for removal.
  // With 102 as payload and 102 as last good, Usable is false and the copy goes.
  d.RemoveLastGood = l.Installed && !usable;
  return d;
}

PayloadFacts FactsOf(const base::Context& ctx, const VexlorState& state, kernel::SystemKernel& kern,
                     const payload::Info& info, const std::vector<Hold>& holds,
                     bool holdsUnreadable, std::string_view livepatchDir) {
  PayloadFacts p;
  // A payload that is not installed keeps default facts, and the kernel is not asked about it.
  if (!info.Installed) return p;
  p.Installed = true;
  p.Kernel = info.Meta.Version;
  p.Revision = info.Meta.Revision;
  auto loaded = kern.IsModuleInserted(info.Module.Name);
  // If the scan fails, Loaded keeps its default and the error is just logged.
  if (!loaded.ok()) {
    logging::Err(ctx, "Failed to scan modules: %v", loaded.err());
  } else {
    p.Loaded = loaded.value();
  }
  if (p.Loaded) p.Enabled = kernel::IsPatchEnabled(info.Module.Name, livepatchDir).value();
  // With an unreadable record the payload counts as held, because it cannot be ruled out that a
  // hold names it.
  p.Held = holdsUnreadable || FindHold(holds, p.Kernel, p.Revision) != nullptr;
  // A lock file with a shutdown or no-confirmation message does not refuse the patch.
  const LockFile lock = state.LockFile(info.LockfileName());
  // The lock file the boot step took in this boot for its own insertion is
  // no sign of a crash: the daemon takes that insertion over.
  p.LockRefuses = lock.Exists() && !lock.HasOSShutdownMessage() && !lock.HasNoConfirmationMessage() &&
                  !InsertedAtBoot(state.files(), BootId(state.files()), info.LockfileName());
  return p;
}

// Loads the holds once and uses that list for both payloads, so their facts agree. A load error is
// kept in holdsErr. A payload that cannot be parsed is treated like one that is not installed.
GatheredFacts GatherPatchFacts(const base::Context& ctx, const VexlorState& state,
                               kernel::SystemKernel& kern, const std::string& runningKernel,
                               const std::string& mode, std::string_view livepatchDir) {
  GatheredFacts g;
  g.facts.Mode = mode;
  g.facts.RunningKernel = runningKernel;
  auto holds = LoadHolds(state.files());
  if (holds.ok()) {
    g.holds = std::move(holds.value());
  } else {
    g.holdsErr = holds.err();
  }
  const bool unreadable = static_cast<bool>(g.holdsErr);
  if (auto p = InstalledPayload(ctx, state.PayloadDir()); p.ok() && p.value()) {
    g.payload = p.value();
    g.facts.Payload = FactsOf(ctx, state, kern, *g.payload, g.holds, unreadable, livepatchDir);
  }
  if (auto l = InstalledPayload(ctx, state.files().LastGoodPayloadDirPath()); l.ok() && l.value()) {
    g.lastGood = l.value();
    g.facts.LastGood = FactsOf(ctx, state, kern, *g.lastGood, g.holds, unreadable, livepatchDir);
  }
  return g;
}

}  // namespace vexlor::vexlor

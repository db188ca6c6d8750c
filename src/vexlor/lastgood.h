// The last good payload, and what a refresh or a revert does with the
// payload, the last good payload, their lock files and the holds.
//
// The last good payload is the payload last confirmed applied on this
// kernel before the current one: the fallback of a revert and of the crash
// guard, so that taking a bad patch out never leaves the machine with less
// than it had. It lives beside the payload directory, laid out the same way
// (payload.h):
//
//   common/payload-last-good        the last good payload
//   common/payload-last-good.new    being made (a leftover is removed)
//
// It is made when a new payload is about to replace one that was confirmed
// on this kernel (vexlor/boot.h's confirmed-patch names its kernel,
// revision, module and module hash) and is not held: the outgoing payload's
// files are linked (or, where the file system cannot, copied) into
// payload-last-good.new, forced to disk, and that directory changes places
// with payload-last-good in one rename (RENAME_EXCHANGE). A crash leaves the
// old last good payload or the new one whole. It goes when the running
// kernel is another than its own, when its revision is held or its lock
// file would refuse it, and when it is the current payload's revision
// (DecidePatch says when; RemoveLastGood does it).
//
// Promotion (a revert, the fallback): the last good payload and the payload
// directory change places in one rename, so that the payload directory
// holds the last good patch whole at every moment; the demoted payload,
// now at payload-last-good, is removed after. A crash in between leaves a
// held payload as the last good one, which the next refresh removes.
//
// Threads: the functions keep no state. Changes of these directories run
// inside a refresh or a revert, one at a time (the daemon's refresh lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kernel/kernel.h"
#include "payload/payload.h"
#include "vexlor/boot.h"
#include "vexlor/hold.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {

// ---- the directory -----------------------------------------------------------

// Makes `lastGoodDir` a copy of `payloadDir` (hard links where the file
// system allows, else copies), forced to disk, replacing any earlier one
// in one rename. Errors: the failure of the link, copy, sync or rename
// (the earlier last good payload is then untouched, or, after the
// exchange, already replaced); the new directory's leftover is removed.
base::Error PreserveAsLastGood(const std::string& payloadDir, const std::string& lastGoodDir);
// Puts the last good payload in the place of the payload directory in one
// rename (a missing payload directory: a plain rename), then removes what
// was the payload (renamed to payload-last-good.new first, so that a
// removal cut short leaves only a leftover) and syncs the parent. A failure
// to move it aside ("cannot move the replaced payload aside: %v") or to
// remove it goes to `cleanupErr` (when given) and the promotion counts as
// done. Errors: the
// rename's ("cannot promote the last good payload: %v") or the sync's.
base::Error PromoteLastGood(const std::string& payloadDir, const std::string& lastGoodDir,
                            base::Error* cleanupErr = nullptr);
// Removes the last good payload and a leftover of its making; a missing one
// is no error.
base::Error RemoveLastGood(const std::string& lastGoodDir);
// Removes a last good directory that holds no payload (no meta file, or
// one that cannot be read): what a removal or a making cut short by a
// failing disk may leave. Returns whether it removed one; the removal's
// error.
base::Result<bool> RemoveUnreadableLastGood(const base::Context& ctx,
                                            const std::string& lastGoodDir);

// The payload, when one is installed in `dir`; nullopt when none is, and
// the parse error's message when it cannot be read.
base::Result<std::optional<payload::Info>> InstalledPayload(const base::Context& ctx,
                                                            const std::string& dir);

// Whether the payload `outgoing` (in `payloadDir`), about to be replaced by
// a payload of revision `incomingRevision`, is to be kept as the last good
// one: it is installed, of another revision, not held, and `confirmed`
// names it on the running kernel (`runningKernel`, `build`) with its
// module file's hash.
bool KeepAsLastGood(const payload::Info& outgoing, const std::string& payloadDir,
                    const std::string& incomingRevision,
                    const std::optional<ConfirmedPatch>& confirmed,
                    const std::string& runningKernel, const KernelBuild& build,
                    const std::vector<Hold>& holds);

// ---- the decision ----------------------------------------------------------------

// What is known of one payload directory.
struct PayloadFacts {
  bool Installed = false;
  std::string Kernel;    // Meta.Version
  std::string Revision;  // Meta.Revision
  bool Loaded = false;   // its module is in the kernel's module list
  bool Enabled = false;  // its live patch is enabled ("enabled" reads 1)
  bool Held = false;
  // Its lock file exists and the next attempt would refuse it: empty,
  // "KERNEL_BUG", "SIGNATURE_CHECK_FAILED" or anything unrecognised (not
  // one of the two markers the next attempt clears), and it is not the one
  // the boot step took in this boot for its own insertion (InsertedAtBoot).
  bool LockRefuses = false;
};

struct PatchFacts {
  // The client mode word; only "normal" inserts.
  std::string Mode = "normal";
  std::string RunningKernel;
  // The administrator asks to take the applied patch out.
  bool Revert = false;
  PayloadFacts Payload;
  PayloadFacts LastGood;
};

// What to do, in this order: remove the last good payload; hold the
// payload; the ordinary insertion attempt of the payload; promote the last
// good payload; unload its stale module; insert it; disable the payload's
// live patch; unload the payload's module (once its live patch is gone).
struct PatchDecision {
  // The word of the table below.
  std::string Word;
  // Why, for the log (no trailing full stop).
  std::string Reason;
  bool RemoveLastGood = false;
  bool HoldPayload = false;
  std::string HoldReason;  // kHoldReverted or kHoldCrashGuard
  bool AttemptPayload = false;
  bool PromoteLastGood = false;
  bool UnloadLastGood = false;
  bool InsertLastGood = false;
  bool DisablePayload = false;
  bool UnloadPayload = false;
  // A revert that has nothing to take out.
  bool Refused = false;

  bool operator==(const PatchDecision&) const = default;
};

// The decision table. P is the payload, L the last good payload, K the
// running kernel. L is usable when it is installed for K, not held, its
// lock file would not refuse it and its revision is not P's; an L that is
// installed and not usable is removed (RemoveLastGood), whatever the row.
// "L runs" means its module is loaded and its live patch enabled; "stale":
// loaded, not enabled (replaced, never unloaded). Rows, first match:
//
//  word                when                                   does
//  no-payload          no P                                   nothing (a revert is refused)
//  other-kernel        P is for another kernel                nothing here (the caller removes P)
//  not-applied         revert, P's module not loaded          refused
//  revert-to-last-good revert, P loaded and enabled, L usable, hold P (reverted), promote L,
//                      not running, mode normal               unload L if stale, insert L,
//                                                             unload P
//  revert-disable      revert otherwise                       hold P (reverted), promote L
//                                                             when it runs, disable P, unload P
//  resume-revert       P held, loaded, enabled                as a revert (P is held already)
//  unload-held         P held, loaded, not enabled            unload P (promote L when it runs)
//  promote             P held, not loaded, L usable and runs  promote L
//  last-good           P held, not loaded, L usable,          promote L, unload L if stale,
//                      mode normal                            insert L
//  held                P held otherwise                       nothing
//  kill-switch         P's lock file refuses, not loaded,     nothing
//                      mode not normal
//  fallback            P's lock file refuses, not loaded,     attempt P (the crash guard
//                      L usable                               refuses it), hold P (crash-guard),
//                                                             promote L, insert L unless it runs
//  lock-file           P's lock file refuses, not loaded      attempt P (refused)
//  already-inserted    P loaded                               nothing
//  kill-switch         mode not normal                        nothing
//  insert              otherwise                              attempt P
//
// A pure function.
PatchDecision DecidePatch(const PatchFacts& facts);

// What DecidePatch needs, read from the host: the payload and the last
// good payload (their module lists, live patches, lock files) and the
// holds. Never fails; what cannot be read counts as absent, except that an
// unreadable hold record counts as holding both payloads (nothing is
// inserted until it can be read) and is returned in `holdsErr`.
struct GatheredFacts {
  PatchFacts facts;
  std::optional<payload::Info> payload;
  std::optional<payload::Info> lastGood;
  std::vector<Hold> holds;
  base::Error holdsErr;
};
GatheredFacts GatherPatchFacts(const base::Context& ctx, const VexlorState& state,
                               kernel::SystemKernel& kern, const std::string& runningKernel,
                               const std::string& mode,
                               std::string_view livepatchDir = kernel::kLivepatchDir);

// The facts of one payload directory's payload `info` (see PayloadFacts).
PayloadFacts FactsOf(const base::Context& ctx, const VexlorState& state, kernel::SystemKernel& kern,
                     const payload::Info& info, const std::vector<Hold>& holds,
                     bool holdsUnreadable, std::string_view livepatchDir);

}  // namespace vexlor::vexlor

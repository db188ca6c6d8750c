// The daemon's metrics for Prometheus: what the daemon knows at one moment
// (Snapshot), its text in Prometheus' exposition format 0.0.4 (Render), the
// counters it keeps since the process started (Counters), and node_exporter's
// textfile collector (TextfileWriter, Exporter).
//
//   auto exporter = std::make_shared<metrics::Exporter>(
//       files->RootPath(metrics::kTextfileDirectory), base::Now());
//   exporter->counters().CountCheck(metrics::CheckOutcome::kSuccess);
//   exporter->Attach(&source);          // the cycle's daemon
//   exporter->Changed(ctx);             // after anything the metrics show changed
//   std::string text = metrics::Render(source.MetricsSnapshot(ctx));  // GET /metrics
//
// The families, in the order Render writes them (every name has the prefix
// vexlord_; "only when ..." families are left out, HELP and TYPE included,
// when they have no series):
//
//   info{version,kernel,mode}                  gauge 1
//   start_timestamp_seconds                    gauge  process start
//   enabled                                    gauge  0 / 1
//   patch_state{state}                         gauge  1 for the current state word, 0 for
//                                                     every other (vexlor::kPatchStates)
//   patch_info{revision}                       gauge 1, only with a payload installed
//   patch_fixed_cves                           gauge  CVEs the installed patch fixes
//   patch_applied_timestamp_seconds            gauge  only while the patch's module is loaded
//   kernel_support_info{status}                gauge 1
//   check_state{state}                         gauge  as patch_state, vexlor::kCheckStates
//   last_check_timestamp_seconds               gauge  only after a check
//   last_check_success_timestamp_seconds       gauge  only when a successful one is known
//   checks_total{outcome}                      counter success, failure, unauthorized
//   refreshes_total{outcome}                   counter success, failure, disabled, not-enabled
//   transition_pending                         gauge  0 / 1
//   transition_start_timestamp_seconds         gauge  only while pending, when known
//   transition_tasks                           gauge  tasks not switched yet (0 without one)
//   patch_held_by_lock_file{revision,reason}   gauge 1, only while the lock file holds it back
//   patch_held_timestamp_seconds{revision,reason}  gauge, one per held revision
//   last_good_patch_info{revision}             gauge 1, only with a last good patch
//   boot_reapplication_seconds                 gauge  only when this boot re-applied one
//
// Times are whole seconds since the Unix epoch. The output is bounded: a
// fixed set of series, at most kMaxHolds held revisions, and every label
// value cut to kMaxLabelValueBytes. Nothing secret is in it (it is served on
// the public socket and written world-readable).
//
// Threads: Snapshot and Render are plain values and a pure function;
// Counters, TextfileWriter and Exporter may be used from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace vexlor::metrics {

// The outcome of one check with the service (the status report that
// decides the check state): the service answered; it could not be reached
// or refused otherwise; it refused the machine's token (401).
enum class CheckOutcome { kSuccess, kFailure, kUnauthorized };
inline constexpr std::array<std::string_view, 3> kCheckOutcomeWords = {"success", "failure",
                                                                       "unauthorized"};

// The outcome of one refresh run (concurrent callers that share a run count
// once): it ended without an error; with one; the client mode stopped it
// (no-refresh, no-apply); the machine is not enabled.
enum class RefreshOutcome { kSuccess, kFailure, kDisabled, kNotEnabled };
inline constexpr std::array<std::string_view, 4> kRefreshOutcomeWords = {"success", "failure",
                                                                         "disabled", "not-enabled"};

// Bounds of the output.
inline constexpr size_t kMaxLabelValueBytes = 128;
inline constexpr size_t kMaxHolds = 32;

// What the metrics show, as the daemon sees it at one moment.
struct Snapshot {
  std::string Version;     // the daemon's version text
  std::string Kernel;      // the running kernel's version text, as the status shows it
  std::string Mode;        // the client mode word ("normal", "no-apply", ...)
  base::Time Start;        // the process's start
  bool Enabled = false;

  std::string PatchState;  // a word of vexlor::kPatchStates
  std::string Revision;    // the installed payload's revision; empty: none installed
  int64_t FixedCVEs = 0;   // the CVEs it fixes
  base::Time AppliedAt;    // zero: not shown (the module is not loaded)
  std::string KernelSupport;

  std::string CheckState;  // a word of vexlor::kCheckStates
  base::Time LastCheck;    // zero: never checked
  base::Time LastCheckSuccess;  // zero: none known
  std::array<uint64_t, kCheckOutcomeWords.size()> Checks{};
  std::array<uint64_t, kRefreshOutcomeWords.size()> Refreshes{};

  // The installed patch's transition, once it has run for longer than the
  // status's report delay.
  struct Transition {
    base::Time Since;  // zero: not known
    int64_t Tasks = 0;
  };
  std::optional<Transition> PendingTransition;

  // The payload's lock file (the crash guard) keeps its revision from
  // being loaded: the lock file exists, the module is not loaded and
  // the next attempt would refuse it. Reason: "interrupted" (an insertion
  // that never reported back: the machine or the daemon stopped during it),
  // "kernel-bug", "signature-verification-failed".
  struct LockFileHold {
    std::string Revision;
    std::string Reason;
  };
  std::optional<LockFileHold> HeldByLockFile;

  // Revisions the administrator (or the crash guard's fallback) holds back
  // on this machine, with why ("reverted", "crash-guard") and since when.
  struct Hold {
    std::string Revision;
    std::string Reason;
    base::Time Since;
  };
  std::vector<Hold> Holds;
  // The revision last confirmed applied on this kernel, kept beside the
  // current payload to fall back to. Empty: none.
  std::string LastGoodRevision;
  // From the kernel's start to the enabling of the patch that this boot
  // re-applied from disk (vexlord-boot), on the kernel's own clock, from the
  // boot step's record of this boot. Empty: none was.
  std::optional<base::Duration> BootReapplication;
};

// The exposition text of `s` (format 0.0.4), ending with a line end.
std::string Render(const Snapshot& s);

// The Content-Type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the exposition format writes it between double quotes:
// `text` with every byte that is not part of a UTF-8 character replaced by
// U+FFFD, cut to at most kMaxLabelValueBytes bytes at a character
// boundary, then backslash, double quote and line feed escaped as \\, \"
// and \n. Other characters stand as they are (the format allows them).
std::string EscapeLabelValue(std::string_view text);

// What the daemon counts between its start and its end (across reloads).
// Relaxed atomics: every read sees each counter whole; two counters read
// together may be one increment apart.
class Counters {
 public:
  void CountCheck(CheckOutcome o);
  void CountRefresh(RefreshOutcome o);
  // Remembers when a check succeeded (whole seconds).
  void NoteCheckSuccess(const base::Time& at);

  std::array<uint64_t, kCheckOutcomeWords.size()> Checks() const;
  std::array<uint64_t, kRefreshOutcomeWords.size()> Refreshes() const;
  // Zero until NoteCheckSuccess.
  base::Time LastCheckSuccess() const;

 private:
  std::array<std::atomic<uint64_t>, kCheckOutcomeWords.size()> checks_{};
  std::array<std::atomic<uint64_t>, kRefreshOutcomeWords.size()> refreshes_{};
  std::atomic<int64_t> last_success_{0};  // Unix seconds; 0: none
};

// node_exporter's textfile directory on Debian (prometheus-node-exporter),
// under the host root.
inline constexpr std::string_view kTextfileDirectory = "/var/lib/prometheus/node-exporter";
// The file in it; node_exporter reads every "*.prom" file there.
inline constexpr std::string_view kTextfileName = "vexlord.prom";

// Writes the metrics file into a textfile directory.
class TextfileWriter {
 public:
  // `dir`: the directory; the file is dir/vexlord.prom.
  explicit TextfileWriter(std::string dir);

  const std::string& Path() const { return path_; }

  // Replaces the file with `text` when the directory exists and `text`
  // differs from what this writer wrote last; otherwise does nothing. The
  // new content is written to ".vexlord.prom.tmp" in the same directory
  // (a name node_exporter skips), given mode 0644 whatever the creation
  // mask (node_exporter reads it as its own user), and renamed over the
  // file, so a reader sees the old or the new text whole. No sync: the
  // daemon writes the file again whenever it starts. Returns whether it
  // wrote, or the failure ("cannot write %q: %v" with the path); after a
  // failure the next call tries again.
  base::Result<bool> Write(std::string_view text);
  // Removes the file (a missing file or directory is no error); the next
  // Write writes again.
  base::Error Remove();

 private:
  std::string dir_, path_, tmp_;
  std::optional<std::string> written_;
};

// What the exporter renders: the daemon of the running cycle.
class Source {
 public:
  virtual ~Source() = default;
  virtual Snapshot MetricsSnapshot(const base::Context& ctx) = 0;
};

// The process's metrics: the counters, and the textfile that node_exporter
// reads, rewritten whenever something it shows changes. There is no timer:
// the daemon calls Changed after each change it makes (a refresh, a
// confirmation, an enable, a cycle's start, a transition report); changes
// made outside the daemon (a module unloaded by hand) show at its next
// change. The file holds what /metrics answered at that moment, except that
// the pending tasks of a transition are counted at the monitor's reports
// (15 s after the insertion, then with every transition ping), not at every
// change of the kernel's.
//
// Changed renders through the attached source and writes under one lock, so
// every call's file is at least as new as the change it was called for;
// without a source (between two cycles) it does nothing: each cycle's
// daemon calls Changed once it is attached. Withdraw (the daemon's stop) removes
// the file and ends the writing for good: a file left behind would report a
// daemon that no longer runs (and one that was purged). Failures are logged
// as warnings ("Cannot write the metrics file for node_exporter: %v.") and
// tried again at the next change.
class Exporter {
 public:
  // `textfileDir`: empty: no file is ever written (the counters still count).
  Exporter(std::string textfileDir, base::Time start);

  Counters& counters() { return counters_; }
  base::Time start() const { return start_; }

  // The cycle's source. Detach(s) forgets `s` if it is the attached one,
  // after any Changed that uses it has returned.
  void Attach(Source* source);
  void Detach(Source* source);
  void Changed(const base::Context& ctx);
  void Withdraw(const base::Context& ctx);

 private:
  Counters counters_;
  const base::Time start_;
  std::mutex mu_;
  std::optional<TextfileWriter> writer_;
  Source* source_ = nullptr;
  bool withdrawn_ = false;
};

}  // namespace vexlor::metrics

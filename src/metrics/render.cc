// The exposition text of a snapshot.
#include <charconv>
#include <utility>

#include "metrics/metrics.h"
#include "vexlor/flags.h"

namespace vexlor::metrics {

namespace {

// The length of the UTF-8 character at the start of `s`, or 0 when it does
// not start with a well-formed one (no overlong forms, no surrogates,
// nothing above U+10FFFF).
size_t CharLength(std::string_view s) {
  // Bytes are read as unsigned because a plain char may be signed, and the range tests below would
  // then fail for bytes from 0x80 up.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a character cut off by the end of `s` gives false instead of a
  // read past it.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Needs a non-empty `s`; EscapeLabelValue calls this only while bytes remain.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of characters below 0x80.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 A0 80 is U+0800, the first character that needs three bytes; a lower second byte would
    // encode one that fits in two.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    // ED 9F BF is U+D7FF and passes; ED A0 80 would be U+D800, where the surrogates begin.
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 90 80 80 is U+10000, the first character that needs four bytes.
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 to FF.
  return 0;
}

// Takes three bytes of the label's limit although it stands for one byte of input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Collects the text in out_. Family has to be called once before the samples of its family, since
// the format wants a family's lines together in one group. Labels holds views, so the strings
// behind them must live until Sample returns.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    // HELP text escapes backslash and line feed (ours has neither).
    for (char c : help) {
      if (c == '\\') {
        out_ += "\\\\";
      } else if (c == '\n') {
        out_ += "\\n";
      } else {
        out_ += c;
      }
    }
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // A plain int converts equally well to int64_t and double, so such a call would be ambiguous;
  // callers therefore pass int64_t{1} or cast.
  void Sample(std::string_view name, const Labels& labels, int64_t value) {
    Head(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
  }

  void Sample(std::string_view name, const Labels& labels, double value) {
    Head(name, labels);
    char buf[64];
    // Gives the shortest text that reads back as the same double, whatever the locale. That takes
    // at most 24 characters, so the buffer is ample.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, ec == std::errc() ? end : buf);
    out_ += '\n';
  }

  // A gauge of one series.
  void Gauge(std::string_view name, std::string_view help, int64_t value) {
    Family(name, "gauge", help);
    Sample(name, {}, value);
  }

  // One series per word, 1 for `current`.
  template <typename Words>
  void OneOf(std::string_view name, std::string_view help, std::string_view label,
             const Words& words, std::string_view current) {
    Family(name, "gauge", help);
    // The words are held by pointer and compared by content. A `current` that matches no word
    // leaves the whole family at 0.
    for (const auto* w : words) Sample(name, {{label, *w}}, int64_t{*w == current ? 1 : 0});
  }

  std::string Take() { return std::move(out_); }

 private:
  // Writes a sample line up to its value, for example `name{a="x",b="y"} `, or just `name `
  // without labels. Only the values are escaped; label names go out as given, so they must be
  // valid already.
  void Head(std::string_view name, const Labels& labels) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += EscapeLabelValue(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
  }

  std::string out_;
};

// Fractions are dropped: 999999999 ns past 1766000300 still gives 1766000300.
int64_t Seconds(const base::Time& t) { return t.Unix(); }

}  // namespace

// Works in two passes, cleaning and cutting first and escaping second, so the cut can never split
// an escape sequence. The result can therefore be longer than the limit, up to twice as long.
std::string EscapeLabelValue(std::string_view text) {
  std::string clean;
  for (size_t i = 0; i < text.size();) {
    size_t n = CharLength(text.substr(i));
    std::string_view ch = n ? text.substr(i, n) : kReplacement;
    // Stops at the first character that does not fit, without trying shorter ones after it. With
    // 3-byte characters, 42 make 126 bytes and the 43rd would make 129, so 126 are kept.
    if (clean.size() + ch.size() > kMaxLabelValueBytes) break;
    clean += ch;
    // A malformed sequence is skipped one byte at a time, so a valid character right after the bad
    // byte is still found.
    i += n ? n : 1;
  }
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    // Looking at single bytes is enough: in UTF-8 the bytes of a multi-byte character are all 0x80
    // or above and cannot equal these three.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The order of the calls is the order of the output, which the tests compare. Optional families
// are guarded as a whole, so their HELP and TYPE lines go too.
std::string Render(const Snapshot& s) {
  Writer w;
  w.Family("vexlord_info", "gauge",
           "The daemon's version, the running kernel and the client mode; always 1.");
  w.Sample("vexlord_info", {{"version", s.Version}, {"kernel", s.Kernel}, {"mode", s.Mode}},
           int64_t{1});
  w.Gauge("vexlord_start_timestamp_seconds",
          "When the daemon process started, in seconds since the Unix epoch.", Seconds(s.Start));
  w.Gauge("vexlord_enabled", "1 when the machine is enabled (a machine token is stored), else 0.",
          s.Enabled ? 1 : 0);

  w.OneOf("vexlord_patch_state",
          "The installed patch's state: one series per state word, 1 for the current one.",
          "state", vexlor::kPatchStates, s.PatchState);
  if (!s.Revision.empty()) {
    w.Family("vexlord_patch_info", "gauge",
             "The installed patch's revision; absent when no patch payload is installed.");
    w.Sample("vexlord_patch_info", {{"revision", s.Revision}}, int64_t{1});
  }
  w.Gauge("vexlord_patch_fixed_cves", "CVEs the installed patch fixes (0 without a payload).",
          s.FixedCVEs);
  if (!s.AppliedAt.IsZero()) {
    w.Gauge("vexlord_patch_applied_timestamp_seconds",
            "When the installed patch was last confirmed applied; only while its module is loaded.",
            Seconds(s.AppliedAt));
  }
  w.Family("vexlord_kernel_support_info", "gauge",
           "The patch service's support status of the running kernel (unknown until it named "
           "one); always 1.");
  w.Sample("vexlord_kernel_support_info", {{"status", s.KernelSupport}}, int64_t{1});

  w.OneOf("vexlord_check_state",
          "The outcome of the last check with the patch service: one series per word, 1 for the "
          "current one.",
          "state", vexlor::kCheckStates, s.CheckState);
  if (!s.LastCheck.IsZero()) {
    w.Gauge("vexlord_last_check_timestamp_seconds",
            "When the last check with the patch service ended, whatever its outcome.",
            Seconds(s.LastCheck));
  }
  if (!s.LastCheckSuccess.IsZero()) {
    w.Gauge("vexlord_last_check_success_timestamp_seconds",
            "When the last successful check with the patch service ended.",
            Seconds(s.LastCheckSuccess));
  }
  w.Family("vexlord_checks_total", "counter",
           "Checks with the patch service since the daemon started, by outcome.");
  // The index ties a count to its word, so Checks must be filled in the order of
  // kCheckOutcomeWords; {4, 1, 2} means 4 successes, 1 failure and 2 unauthorized.
  for (size_t i = 0; i < kCheckOutcomeWords.size(); i++) {
    w.Sample("vexlord_checks_total", {{"outcome", kCheckOutcomeWords[i]}},
             static_cast<int64_t>(s.Checks[i]));
  }
  w.Family("vexlord_refreshes_total", "counter",
           "Refresh runs since the daemon started, by outcome (disabled: stopped by the client "
           "mode).");
  for (size_t i = 0; i < kRefreshOutcomeWords.size(); i++) {
    w.Sample("vexlord_refreshes_total", {{"outcome", kRefreshOutcomeWords[i]}},
             static_cast<int64_t>(s.Refreshes[i]));
  }

  w.Gauge("vexlord_transition_pending",
          "1 while the installed patch's transition has run for more than 15 s, else 0.",
          s.PendingTransition ? 1 : 0);
  // A pending transition with an unknown start still shows as pending, just without this family.
  if (s.PendingTransition && !s.PendingTransition->Since.IsZero()) {
    w.Gauge("vexlord_transition_start_timestamp_seconds",
            "When the pending transition began (the patch's insertion).",
            Seconds(s.PendingTransition->Since));
  }
  w.Gauge("vexlord_transition_tasks",
          "Tasks that have not switched to the patch yet in the pending transition (0 without "
          "one).",
          s.PendingTransition ? s.PendingTransition->Tasks : 0);

  // Independent of Holds below: one revision may appear in both families.
  if (s.HeldByLockFile) {
    w.Family("vexlord_patch_held_by_lock_file", "gauge",
             "1 for the revision that the crash-guard lock file keeps from being loaded, with the "
             "lock file's reason.");
    w.Sample("vexlord_patch_held_by_lock_file",
             {{"revision", s.HeldByLockFile->Revision}, {"reason", s.HeldByLockFile->Reason}},
             int64_t{1});
  }
  if (!s.Holds.empty()) {
    w.Family("vexlord_patch_held_timestamp_seconds", "gauge",
             "Since when each revision held back on this machine has been held, with why.");
    // Entries past the first kMaxHolds are left out in the order of the vector, so that order
    // decides which ones show.
    for (size_t i = 0; i < s.Holds.size() && i < kMaxHolds; i++) {
      const Snapshot::Hold& h = s.Holds[i];
      w.Sample("vexlord_patch_held_timestamp_seconds",
               {{"revision", h.Revision}, {"reason", h.Reason}}, Seconds(h.Since));
    }
  }
  if (!s.LastGoodRevision.empty()) {
    w.Family("vexlord_last_good_patch_info", "gauge",
             "The revision last confirmed applied on this kernel, kept to fall back to; always 1.");
    w.Sample("vexlord_last_good_patch_info", {{"revision", s.LastGoodRevision}}, int64_t{1});
  }
  if (s.BootReapplication) {
    w.Family("vexlord_boot_reapplication_seconds", "gauge",
             "Seconds from the kernel's start to the enabling of the patch re-applied at this "
             "boot.");
    // The one value with a fraction: 1250 ms becomes 1.25 and takes the double overload of Sample.
    w.Sample("vexlord_boot_reapplication_seconds", {},
             std::chrono::duration<double>(*s.BootReapplication).count());
  }
  return w.Take();
}

}  // namespace vexlor::metrics

/*
 * Builds snapshots by hand and checks the text that Render makes of them, with no daemon, clock or
 * file involved. One test compares the whole output of a nearly empty snapshot, which also pins
 * the order of the families and the absence of the optional ones. Another fills the optional
 * fields and searches for the lines that this adds or changes. The last two cover the limit on
 * held revisions and the cleaning, cutting and escaping of label values, both directly through
 * EscapeLabelValue and through Render. The expected texts repeat the HELP wording, so a change of
 * wording in Render has to be made here too.
 */
#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vexlor::metrics {
namespace {

// A machine that was never enabled: no payload, no check, nothing counted.
TEST(RenderTest, FreshMachine) {
  // Fields not set below keep their defaults: Enabled is false, the counts are 0, and the strings,
  // times and optionals are empty. Those defaults are what leaves the optional families out.
  Snapshot s;
  s.Version = "v11.0.2";
  s.Kernel = "5.15.0-91-generic";
  s.Mode = "normal";
  s.Start = base::Time::FromUnix(1766000000);
  // Must be one of the words in vexlor::kPatchStates; with another word no patch_state series
  // would show 1.
  s.PatchState = "nothing-to-apply";
  s.KernelSupport = "unknown";
  s.CheckState = "needs-check";
  // An exact comparison, so an extra family, a missing one or a changed order fails. It also fixes
  // the order and number of the words in vexlor::kPatchStates and vexlor::kCheckStates: a new
  // state word needs a new line here.
  EXPECT_EQ(Render(s),
            "# HELP vexlord_info The daemon's version, the running kernel and the client mode; "
            "always 1.\n"
            "# TYPE vexlord_info gauge\n"
            "vexlord_info{version=\"v11.0.2\",kernel=\"5.15.0-91-generic\",mode=\"normal\"} 1\n"
            "# HELP vexlord_start_timestamp_seconds When the daemon process started, in seconds "
            "since the Unix epoch.\n"
            "# TYPE vexlord_start_timestamp_seconds gauge\n"
            "vexlord_start_timestamp_seconds 1766000000\n"
            "# HELP vexlord_enabled 1 when the machine is enabled (a machine token is stored), "
            "else 0.\n"
            "# TYPE vexlord_enabled gauge\n"
            "vexlord_enabled 0\n"
            "# HELP vexlord_patch_state The installed patch's state: one series per state word, "
            "1 for the current one.\n"
            "# TYPE vexlord_patch_state gauge\n"
            "vexlord_patch_state{state=\"nothing-to-apply\"} 1\n"
            "vexlord_patch_state{state=\"unapplied\"} 0\n"
            "vexlord_patch_state{state=\"applying\"} 0\n"
            "vexlord_patch_state{state=\"applied\"} 0\n"
            "vexlord_patch_state{state=\"applied-with-bug\"} 0\n"
            "vexlord_patch_state{state=\"apply-failed\"} 0\n"
            "vexlord_patch_state{state=\"no-confirmation\"} 0\n"
            "vexlord_patch_state{state=\"kernel-upgrade-required\"} 0\n"
            "vexlord_patch_state{state=\"kernel-upgraded\"} 0\n"
            "vexlord_patch_state{state=\"signature-verification-failed\"} 0\n"
            "vexlord_patch_state{state=\"patch-file-error\"} 0\n"
            "vexlord_patch_state{state=\"certificate-error\"} 0\n"
            "vexlord_patch_state{state=\"panic\"} 0\n"
            "vexlord_patch_state{state=\"unknown\"} 0\n"
            "# HELP vexlord_patch_fixed_cves CVEs the installed patch fixes (0 without a "
            "payload).\n"
            "# TYPE vexlord_patch_fixed_cves gauge\n"
            "vexlord_patch_fixed_cves 0\n"
            "# HELP vexlord_kernel_support_info The patch service's support status of the running "
            "kernel (unknown until it named one); always 1.\n"
            "# TYPE vexlord_kernel_support_info gauge\n"
            "vexlord_kernel_support_info{status=\"unknown\"} 1\n"
            "# HELP vexlord_check_state The outcome of the last check with the patch service: one "
            "series per word, 1 for the current one.\n"
            "# TYPE vexlord_check_state gauge\n"
            "vexlord_check_state{state=\"checked\"} 0\n"
            "vexlord_check_state{state=\"needs-check\"} 1\n"
            "vexlord_check_state{state=\"check-failed\"} 0\n"
            "# HELP vexlord_checks_total Checks with the patch service since the daemon started, "
            "by outcome.\n"
            "# TYPE vexlord_checks_total counter\n"
            "vexlord_checks_total{outcome=\"success\"} 0\n"
            "vexlord_checks_total{outcome=\"failure\"} 0\n"
            "vexlord_checks_total{outcome=\"unauthorized\"} 0\n"
            "# HELP vexlord_refreshes_total Refresh runs since the daemon started, by outcome "
            "(disabled: stopped by the client mode).\n"
            "# TYPE vexlord_refreshes_total counter\n"
            "vexlord_refreshes_total{outcome=\"success\"} 0\n"
            "vexlord_refreshes_total{outcome=\"failure\"} 0\n"
            "vexlord_refreshes_total{outcome=\"disabled\"} 0\n"
            "vexlord_refreshes_total{outcome=\"not-enabled\"} 0\n"
            "# HELP vexlord_transition_pending 1 while the installed patch's transition has run "
            "for more than 15 s, else 0.\n"
            "# TYPE vexlord_transition_pending gauge\n"
            "vexlord_transition_pending 0\n"
            "# HELP vexlord_transition_tasks Tasks that have not switched to the patch yet in the "
            "pending transition (0 without one).\n"
            "# TYPE vexlord_transition_tasks gauge\n"
            "vexlord_transition_tasks 0\n");
}

// Every family present; only the lines that the fresh machine does not
// have, or has with other values, are compared here.
TEST(RenderTest, EveryFamily) {
  Snapshot s;
  s.Version = "v11.0.2";
  s.Kernel = "5.15.0-91-generic";
  s.Mode = "no-apply";
  s.Start = base::Time::FromUnix(1766000000);
  s.Enabled = true;
  s.PatchState = "applying";
  s.Revision = "12";
  s.FixedCVEs = 3;
  // The nanoseconds are one short of the next second, so rounding up would give 1766000301; the
  // expected 1766000300 shows that the fraction is dropped.
  s.AppliedAt = base::Time::FromUnix(1766000300, 999999999);
  s.KernelSupport = "supported";
  s.CheckState = "check-failed";
  s.LastCheck = base::Time::FromUnix(1766000400);
  s.LastCheckSuccess = base::Time::FromUnix(1766000200);
  // The three counts differ from each other, so a count printed under the wrong outcome word would
  // be noticed.
  s.Checks = {4, 1, 2};
  s.Refreshes = {4, 3, 1, 7};
  // Since is set, so the start family appears as well; Tasks is 2 to tell it from the 0 that is
  // written without a transition.
  s.PendingTransition = Snapshot::Transition{base::Time::FromUnix(1766000350), 2};
  // Revision 11 is also in Holds below, which shows that the lock file's family and the held
  // family are written independently.
  s.HeldByLockFile = Snapshot::LockFileHold{"11", "kernel-bug"};
  // Render copies the reason as it stands and does not check it against a list, so "crashed"
  // serves as well as any other word.
  s.Holds = {{"10", "reverted", base::Time::FromUnix(1765000000)},
             {"11", "crashed", base::Time::FromUnix(1765500000)}};
  s.LastGoodRevision = "9";
  // A quarter of a second in the value makes the fraction visible: 1250 ms must come out as 1.25,
  // not 1.
  s.BootReapplication = std::chrono::milliseconds(1250);
  const std::string text = Render(s);

  // Entries that join several lines also check that those lines follow each other directly: HELP,
  // TYPE and sample of one family, or the series of one counter. The transition entry runs from
  // the pending sample to the start sample, so nothing may come between these two families.
  const char* const want[] = {
      "vexlord_info{version=\"v11.0.2\",kernel=\"5.15.0-91-generic\",mode=\"no-apply\"} 1\n",
      "vexlord_enabled 1\n",
      "vexlord_patch_state{state=\"applied\"} 0\n",
      "vexlord_patch_state{state=\"applying\"} 1\n",
      "# HELP vexlord_patch_info The installed patch's revision; absent when no patch payload "
      "is installed.\n# TYPE vexlord_patch_info gauge\nvexlord_patch_info{revision=\"12\"} 1\n",
      "vexlord_patch_fixed_cves 3\n",
      "# HELP vexlord_patch_applied_timestamp_seconds When the installed patch was last "
      "confirmed applied; only while its module is loaded.\n"
      "# TYPE vexlord_patch_applied_timestamp_seconds gauge\n"
      "vexlord_patch_applied_timestamp_seconds 1766000300\n",
      "vexlord_kernel_support_info{status=\"supported\"} 1\n",
      "vexlord_check_state{state=\"check-failed\"} 1\n",
      "# HELP vexlord_last_check_timestamp_seconds When the last check with the patch service "
      "ended, whatever its outcome.\n# TYPE vexlord_last_check_timestamp_seconds gauge\n"
      "vexlord_last_check_timestamp_seconds 1766000400\n",
      "# HELP vexlord_last_check_success_timestamp_seconds When the last successful check with "
      "the patch service ended.\n# TYPE vexlord_last_check_success_timestamp_seconds gauge\n"
      "vexlord_last_check_success_timestamp_seconds 1766000200\n",
      "vexlord_checks_total{outcome=\"success\"} 4\nvexlord_checks_total{outcome=\"failure\"} 1\n"
      "vexlord_checks_total{outcome=\"unauthorized\"} 2\n",
      "vexlord_refreshes_total{outcome=\"success\"} 4\n"
      "vexlord_refreshes_total{outcome=\"failure\"} 3\n"
      "vexlord_refreshes_total{outcome=\"disabled\"} 1\n"
      "vexlord_refreshes_total{outcome=\"not-enabled\"} 7\n",
      "vexlord_transition_pending 1\n"
      "# HELP vexlord_transition_start_timestamp_seconds When the pending transition began (the "
      "patch's insertion).\n# TYPE vexlord_transition_start_timestamp_seconds gauge\n"
      "vexlord_transition_start_timestamp_seconds 1766000350\n",
      "vexlord_transition_tasks 2\n",
      "# HELP vexlord_patch_held_by_lock_file 1 for the revision that the crash-guard lock file "
      "keeps from being loaded, with the lock file's reason.\n"
      "# TYPE vexlord_patch_held_by_lock_file gauge\n"
      "vexlord_patch_held_by_lock_file{revision=\"11\",reason=\"kernel-bug\"} 1\n",
      "# HELP vexlord_patch_held_timestamp_seconds Since when each revision held back on this "
      "machine has been held, with why.\n# TYPE vexlord_patch_held_timestamp_seconds gauge\n"
      "vexlord_patch_held_timestamp_seconds{revision=\"10\",reason=\"reverted\"} 1765000000\n"
      "vexlord_patch_held_timestamp_seconds{revision=\"11\",reason=\"crashed\"} 1765500000\n",
      "# HELP vexlord_last_good_patch_info The revision last confirmed applied on this kernel, "
      "kept to fall back to; always 1.\n# TYPE vexlord_last_good_patch_info gauge\n"
      "vexlord_last_good_patch_info{revision=\"9\"} 1\n",
      "# HELP vexlord_boot_reapplication_seconds Seconds from the kernel's start to the enabling "
      "of the patch re-applied at this boot.\n# TYPE vexlord_boot_reapplication_seconds gauge\n"
      "vexlord_boot_reapplication_seconds 1.25\n",
  };
  // Reports each missing entry on its own together with the whole text, so one run shows all the
  // differences.
  for (const char* w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\nin:\n" << text;
  // The families that only some machines have come last, in this order.
  EXPECT_LT(text.find("vexlord_transition_tasks 2"), text.find("vexlord_patch_held_by_lock_file{"));
  // The brace after the name finds the sample line, since the HELP and TYPE lines have a space
  // there. A name that is not found gives npos, the largest value, which would satisfy the
  // right-hand side; the loop above has already checked that both are present.
  EXPECT_LT(text.find("vexlord_patch_held_by_lock_file{"), text.find("vexlord_patch_held_timestamp_seconds{"));
  EXPECT_LT(text.find("vexlord_last_good_patch_info{"), text.find("vexlord_boot_reapplication_seconds 1"));
  // Nothing may follow the boot family; a family added after it in Render has to change this line.
  EXPECT_TRUE(text.ends_with("vexlord_boot_reapplication_seconds 1.25\n"));
}

// Gives Render far more held revisions than it may show and counts the series that come out, which
// keeps the size of the output bounded however long the list grows.
TEST(RenderTest, HoldsAreBounded) {
  Snapshot s;
  // The revisions differ, so the 100 entries stand for 100 separate series, well above the limit
  // of 32.
  for (int i = 0; i < 100; i++) s.Holds.push_back({std::to_string(i), "reverted", base::Time::FromUnix(i + 1)});
  const std::string text = Render(s);
  size_t n = 0;
  // The line feed and the brace restrict the match to sample lines; the HELP and TYPE lines begin
  // with "# ". The pos++ moves past the line feed just found, without which the search would
  // return the same place for ever. The loop ends when find returns npos.
  for (size_t pos = 0; (pos = text.find("\nvexlord_patch_held_timestamp_seconds{", pos)) != std::string::npos; pos++) n++;
  EXPECT_EQ(n, kMaxHolds);
}

// Checks the escaping first on single values and then in rendered text, where a value holding
// quotes and line feeds must still make up one label on one line.
TEST(RenderTest, LabelValuesFromOutsideStayInTheirQuotes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Longer than the limit of 128, so the result must be exactly 128 letters.
  const std::string long_text(200, 'a');
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // Since 128 is not a multiple of 3, the limit falls inside a character: 42 of them fill 126
  // bytes, and the 43rd is dropped whole rather than split.
  std::string euros;
  for (int i = 0; i < 50; i++) euros += euro;  // 150 bytes
  // Some literals are split after a hex escape because the escape would otherwise take in the
  // following letter: b is a hex digit too. In the last case 127 letters and a quote make exactly
  // 128 bytes, so the quote is kept, and its escape brings the result to 129.
  const Case cases[] = {
      {"5.15.0-91-generic", "5.15.0-91-generic"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},              // the format lets them be
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // UTF-8 stays
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},  // not UTF-8: U+FFFD
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated character
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // an overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {long_text, std::string(kMaxLabelValueBytes, 'a')},
      {euros, euros.substr(0, 126)},                 // cut before a character that does not fit
      {std::string(127, 'b') + "\"", std::string(127, 'b') + "\\\""},  // escapes come after the cut
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;

  Snapshot s;
  // Written without escaping, this would close the label, end the line and add a sample line of
  // its own, with the # turning the rest into a comment.
  s.Kernel = "6.1\"} 1\nvexlord_enabled 1\n#";
  // A single backslash, which must be doubled in the output.
  s.Revision = "r\\1";
  const std::string text = Render(s);
  // The line feeds have become a backslash and an n, so the value stays on the line of
  // vexlord_info. Version and Mode were not set and show as empty labels, which are still written.
  EXPECT_NE(text.find("vexlord_info{version=\"\",kernel=\"6.1\\\"} 1\\nvexlord_enabled 1\\n#\","
                      "mode=\"\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vexlord_patch_info{revision=\"r\\\\1\"} 1\n"), std::string::npos) << text;
  // Enabled is false here, so the real sample reads 0; a line with 1 could come only from the
  // kernel text breaking out of its quotes.
  EXPECT_EQ(text.find("\nvexlord_enabled 1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexlor::metrics

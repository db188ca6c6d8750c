/*
 * Tests the mode lookup at three levels: the word table, the command-line parser and the decision
 * over the three sources. The first two run tables of texts with expected values or error
 * messages. For the sources, a fixture keeps a temporary directory with paths for the command line
 * and both mode files; a test creates the files it wants, runs the check and compares the mode and
 * the captured log lines. The log matters because a skipped source may be silent or leave a debug
 * line or a warning.
 */
#include "system/mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "logging/testing/capture.h"
#include "system/testing/file_rights.h"

namespace vexlor::system {
namespace {

using logging::testing::CaptureLogger;

TEST(VexlorClientMode, Words) {
  struct Case {
    VexlorClientMode mode;
    int value;
    std::string word;
  };
  const std::vector<Case> cases = {
      {VexlorModeUnknown, 0, ""},         {VexlorModeNormal, 1, "normal"},
      {VexlorModeNoApply, 2, "no-apply"}, {VexlorModeNoRefresh, 3, "no-refresh"},
      {VexlorModeStop, 4, "stop"},        {VexlorClientMode(7), 7, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mode.value(), c.value);
    EXPECT_EQ(c.mode.String(), c.word);
    EXPECT_EQ(base::Format("%v", c.mode), c.word);
    // The way back is tested for real words only: an empty word gives nullopt, not mode 0, as
    // checked below.
    if (!c.word.empty()) {
      EXPECT_EQ(ModeFromWord(c.word), c.mode);
    }
  }
  EXPECT_EQ(ModeFromWord("STOP"), std::nullopt);
  EXPECT_EQ(ModeFromWord(""), std::nullopt);
}

TEST(ParseCmdline, Values) {
  struct Case {
    std::string cmdline;
    std::string want;
  };
  // In the case that starts with x=1, the first quote lies between words and the second inside the
  // value, and both are dropped, which leaves stop. With two occurrences of the key, the first
  // value is returned as soon as its blank is reached. The last text puts a key of 1048576 letters
  // in front of the searched one.
  const std::vector<Case> cases = {
      {"BOOT_IMAGE=/vmlinuz root=UUID=1-2 ro tarnwick_vexlor_mode=no-refresh quiet", "no-refresh"},
      {"ro tarnwick_vexlor_mode=stop\n", "stop\n"},  // a line end is no separator
      {"tarnwick_vexlor_mode=\"no-apply\"", "no-apply"},
      {"tarnwick_vexlor_mode=\"a b=c\" x", "a b=c"},
      {"tarnwick_vexlor_mode", ""},
      {"quiet tarnwick_vexlor_mode splash", ""},
      {"tarnwick_vexlor_mode= quiet", ""},
      {"tarnwick_vexlor_mode=a\"b", "ab"},  // a quote inside a value is dropped
      {"tarnwick_vexlor_mode=a=b", "a=b"},  // an equals sign stays
      {"tarnwick_vexlor_mode=stop tarnwick_vexlor_mode=normal", "stop"},
      {"a tarnwick_vexlor_mode=stop", "stop"},
      {"x=1 \"tarnwick_vexlor_mode=stop\"", "stop"},
      {"tar\"nwick_vexlor_mode=stop", "stop"},                // quotes inside a key are dropped
      {"tarnwick_vexlor_mode=\xFFstop", "\xEF\xBF\xBDstop"},  // a damaged byte reads as U+FFFD
      {"tarnwick_vexlor_mode=\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string(1 << 20, 'a') + " tarnwick_vexlor_mode=stop", "stop"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that a failure in the longest case does not print a megabyte.
    SCOPED_TRACE(c.cmdline.substr(0, 80));
    base::Result<std::string> v = ParseCmdline(c.cmdline, kCmdlineModeKey);
    EXPECT_TRUE(v.ok()) << v.err().Message();
    EXPECT_EQ(v.value(), c.want);
  }
}

TEST(ParseCmdline, Failures) {
  struct Case {
    std::string cmdline;
    std::string want_err;
    bool unexpected;  // else: not found
  };
  const std::string not_found = "key \"tarnwick_vexlor_mode\" not found: key not found";
  // Positions count bytes, not characters: in the two cases that expect 5, the first key takes two
  // bytes, so its equals sign is at 2, the 1 at 3, the blank at 4 and the stray equals sign at 5.
  // A tab becomes part of the key and spoils the match, and the searched text inside another key's
  // quotes is not seen as a key.
  const std::vector<Case> cases = {
      {"", not_found, false},
      {"=x", "unexpected character '=' at pos 0: parse error", true},
      {"a =b", not_found, false},
      {"a=1 =b", "unexpected character '=' at pos 4: parse error", true},
      {"\xC3\xA9=1 =b", "unexpected character '=' at pos 5: parse error", true},
      {"\xFF\xFF=1 =b", "unexpected character '=' at pos 5: parse error", true},
      {"tarnwick_vexlor_mode=\"no-apply", not_found, false},
      {"xtarnwick_vexlor_mode=stop", not_found, false},
      {"tarnwick_vexlor_mode\t=stop", not_found, false},
      {"foo=\"tarnwick_vexlor_mode=stop\"", not_found, false},
      {"tarnwick_vexlor_mode=stop =x", "", false},  // found before the stray equals sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    base::Result<std::string> v = ParseCmdline(c.cmdline, kCmdlineModeKey);
    EXPECT_EQ(v.err().Message(), c.want_err);
    if (!c.want_err.empty()) {
      EXPECT_EQ(base::Is(v.err(), ErrUnexpectedChar), c.unexpected);
      EXPECT_EQ(base::Is(v.err(), ErrNotFound), !c.unexpected);
    }
  }
}

// The three sources in a temporary directory.
class CheckModeTest : public ::testing::Test {
 protected:
  CheckModeTest()
      : logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {
    paths_.cmdline = dir_.Join("proc/cmdline");
    paths_.mode_file = dir_.Join("var/local/tarnwick_vexlor_mode");
    paths_.plix_mode_file = dir_.Join("hostfs/var/local/tarnwick_vexlor_mode");
  }
  // No content means that the file is not created; an empty string creates an empty one.
  void Put(const std::string& path, const std::optional<std::string>& content) {
    if (!content) return;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0755));
    ASSERT_FALSE(base::WriteFile(path, *content, 0644));
  }

  base::TempDir dir_;
  ModePaths paths_;
  std::shared_ptr<CaptureLogger> logger_;
  // Built from logger_, so it must stay declared after it.
  base::Context ctx_;
};

TEST_F(CheckModeTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> cmdline, mode_file, plix_file;
    VexlorClientMode want;
    std::vector<std::string> logs;
  };
  const std::string parse_warning =
      "WARNING Error checking for vexlor mode: unexpected character '=' at pos 0: parse error.";
  // A word that is not in the table is passed over without a log line; the text that fails to
  // parse leaves a warning. In the damaged case the key's value is U+FFFD and a line end, which is
  // no mode, and then "normal" in the mode file ends the search before the other file's "stop" is
  // reached: normal is a decision, not a gap.
  const std::vector<Case> cases = {
      {"no source", std::nullopt, std::nullopt, std::nullopt, VexlorModeNormal, {}},
      {"command line wins",
       "ro tarnwick_vexlor_mode=no-refresh\n",
       "stop\n",
       std::nullopt,
       VexlorModeNoRefresh,
       {}},
      {"unknown word is skipped silently",
       "tarnwick_vexlor_mode=bogus\n",
       "stop\n",
       std::nullopt,
       VexlorModeStop,
       {}},
      {"last word before the line end",
       "ro quiet tarnwick_vexlor_mode=stop\n",
       std::nullopt,
       std::nullopt,
       VexlorModeStop,
       {}},
      {"quoted value",
       "tarnwick_vexlor_mode=\"no-apply\"\n",
       std::nullopt,
       std::nullopt,
       VexlorModeNoApply,
       {}},
      {"upper case value",
       "tarnwick_vexlor_mode=NO-REFRESH\n",
       std::nullopt,
       std::nullopt,
       VexlorModeNoRefresh,
       {}},
      {"bare key", "tarnwick_vexlor_mode\n", "no-apply\n", std::nullopt, VexlorModeNoApply, {}},
      {"command line that does not parse",
       "=x\n",
       "stop\n",
       std::nullopt,
       VexlorModeStop,
       {parse_warning}},
      {"damaged command line",
       "\xFF\xFE tarnwick_vexlor_mode=\xFF\n",
       "normal",
       "stop",
       VexlorModeNormal,
       {}},
      {"empty command line", "", std::nullopt, std::nullopt, VexlorModeNormal, {}},
      {"mixed-case mode file", std::nullopt, "No-Apply\n", std::nullopt, VexlorModeNoApply, {}},
      {"mode file with blanks", std::nullopt, "  STOP \n", "normal\n", VexlorModeStop, {}},
      {"mode file with another word",
       std::nullopt,
       "stop please\n",
       "no-refresh\n",
       VexlorModeNoRefresh,
       {}},
      {"plix mode file", std::nullopt, std::nullopt, "no-refresh\n", VexlorModeNoRefresh, {}},
      {"empty mode files", std::nullopt, "", "", VexlorModeNormal, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so files left by the case before would answer for a source
    // that should be missing.
    base::RemoveAll(dir_.Join("proc"));
    base::RemoveAll(dir_.Join("var"));
    base::RemoveAll(dir_.Join("hostfs"));
    Put(paths_.cmdline, c.cmdline);
    Put(paths_.mode_file, c.mode_file);
    Put(paths_.plix_mode_file, c.plix_file);
    // A new logger for each case, so that the lines compared come from this case alone.
    auto logger = std::make_shared<CaptureLogger>();
    const VexlorClientMode mode =
        CheckVexlorMode(logging::ContextWithLogger(base::Background(), logger), paths_);
    EXPECT_EQ(mode, c.want) << mode.value();
    EXPECT_EQ(logger->Lines(), c.logs);
  }
}

TEST_F(CheckModeTest, UnreadableSources) {
  // A mode "file" that is a directory cannot be read: warning, next source.
  ASSERT_FALSE(base::MkdirAll(paths_.mode_file, 0755));
  Put(paths_.plix_mode_file, "no-apply\n");
  // No command-line file exists yet and a missing one is silent, so the single warning comes from
  // the mode file.
  EXPECT_EQ(CheckVexlorMode(ctx_, paths_), VexlorModeNoApply);
  std::vector<std::string> lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix =
      "WARNING Error checking for vexlor mode: failed to read file \"" + paths_.mode_file + "\": ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": is a directory.")) << lines[0];

  // The same for the command line, whose message is kept as it is.
  ASSERT_FALSE(base::MkdirAll(paths_.cmdline, 0755));
  base::Result<VexlorClientMode> m = ModeViaKernelCmdline(ctx_, paths_.cmdline);
  EXPECT_TRUE(m.err().Message().ends_with(": is a directory")) << m.err().Message();
  EXPECT_TRUE(m.err().Wrapped().empty());
}

TEST_F(CheckModeTest, ModeFileWithoutPermission) {
  Put(paths_.mode_file, "stop\n");
  ASSERT_FALSE(base::Chmod(paths_.mode_file, 0600));
  ModePaths paths = paths_;
  // Both other sources are missing, which leaves no log line, so the debug line can come only from
  // the mode file.
  paths.cmdline = "/nonexistent-vexlor-test/cmdline";
  paths.plix_mode_file = "/nonexistent-vexlor-test/mode";
  const std::string got = testing::RunWithoutFileRights([&] {
    auto logger = std::make_shared<CaptureLogger>();
    const VexlorClientMode mode =
        CheckVexlorMode(logging::ContextWithLogger(base::Background(), logger), paths);
    // Mode and log lines are joined into the one string that the callback returns. The result
    // normal shows that the stop in the file did not take effect.
    std::string out = mode.String();
    for (const std::string& l : logger->Lines()) out += "|" + l;
    return out;
  });
  EXPECT_EQ(got, "normal|DEBUG permission error accessing file \"" + paths_.mode_file + "\"");
}

}  // namespace
}  // namespace vexlor::system

/*
 * Exercises loading, rendering and saving of the configuration through real files in temporary
 * directories. A load yields an error and a configuration side by side, so tests read the value
 * even after a failure and expect the defaults there. Results are mostly compared as rendered
 * YAML, which covers many fields in one check. The save and defaults tests need no input file and
 * start from a plain Config, whose fields count as unset until assigned.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/timeutil.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"

namespace vexlor::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Held as std::string so that the expected texts below can be joined with +.
const std::string kRemote(DefaultRemoteServer);
const std::string kContracts(DefaultContractsURL);

using logging::testing::CaptureLogger;

class LoadTest : public ::testing::Test {
 protected:
  // Replaces whatever the file held, so one test can write many inputs in turn. An error converts
  // to true, hence EXPECT_FALSE stands for success here and throughout.
  std::string Write(const std::string& contents) {
    EXPECT_FALSE(base::WriteFile(path_, contents, 0600));
    return path_;
  }
  // Passes the capturing logger in through the context; a plain Load(path_) leaves log_ without
  // lines.
  base::Result<Config> LoadLogged() {
    return Load(logging::ContextWithLogger(base::Context(), log_), path_);
  }
  // Saves to a second file, so the input at path_ stays as it was, and returns the exact bytes
  // written.
  std::string Saved(const Config& c) {
    std::string out = dir_.Join("saved");
    EXPECT_FALSE(c.Save(out));
    return base::ReadFile(out).value();
  }
  // A record loaded from nothing, for comparing with "all defaults".
  static std::string DefaultsYaml() { return Config().RenderWithDefaults("yaml").value(); }

  // Must stay declared before path_, whose initializer calls dir_.Join: members are initialized in
  // declaration order.
  base::TempDir dir_;
  std::string path_ = dir_.Join("config");
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
};

// The file is never written here, so the load reports the missing file and still hands back a
// complete set of defaults.
TEST_F(LoadTest, MissingFileGivesDefaultsAndTheOsError) {
  auto r = Load(path_);
  EXPECT_TRUE(base::IsNotExist(r.err()));
  EXPECT_EQ(r.err().Message(), "open " + path_ + ": no such file or directory");
  EXPECT_EQ(r.value().ConfigPath, path_);
  EXPECT_EQ(r.value().CheckInterval, hours(1));
  EXPECT_EQ(r.value().LogLevel, logging::WARNING);
  EXPECT_EQ(r.value().Client.RemoteServer, kRemote);
  EXPECT_EQ(r.value().Client.ContractsURL, kContracts);
  EXPECT_EQ(r.value().Client.DialTimeout, seconds(12));
  EXPECT_TRUE(r.value().IsHosted());
  // The first save writes the defaults explicitly.
  EXPECT_FALSE(r.value().Save());
  // The hour is written as 60 because the key counts minutes. These defaults are values the load
  // filled in; a plain Config with nothing set saves as an empty mapping instead.
  EXPECT_EQ(base::ReadFile(path_).value(),
            "check-interval: 60\n"
            "contracts-url: " +
                kContracts +
                "\n"
                "dial-timeout: 12s\n"
                "log-level: WARNING\n"
                "remote-server: " +
                kRemote + "\n");
}

// Unlike a missing file, a file without content is a successful load.
TEST_F(LoadTest, EmptyOrCommentOnlyFileIsAllDefaults) {
  // In YAML "~" is null and "---" only starts a document, so both hold no keys, just like the
  // empty text.
  for (const char* contents : {"", "# nothing here\n", "\n\n", "~\n", "---\n"}) {
    SCOPED_TRACE(contents);
    Write(contents);
    auto r = Load(path_);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value().ConfigPath, path_);
    EXPECT_EQ(r.value().RenderWithDefaults("yaml").value(), DefaultsYaml());
  }
}

// Takes each row through the whole cycle: load, render one key, save, load again.
TEST_F(LoadTest, Values) {
  struct Case {
    std::string file;
    std::string key;
    std::string want_render;  // RenderKeys of that key, YAML
    std::string want_saved;   // the key's line in the saved file ("" = not written)
  };
  // Rows show how input is normalized. "7d" comes back as "1w", the largest unit that fits. A key
  // without a value falls back to 60 and is marked as default, while 0 is kept and means manual
  // refresh. A quoted 'null' or "~" is text and must be quoted again on output, or the next load
  // would read it as null.
  for (const Case& c : std::vector<Case>{
           {"check-interval: 120\n", "check-interval", "check-interval: 120  # minutes\n",
            "check-interval: 120\n"},
           {"check-interval: 0\n", "check-interval", "check-interval: 0  # manually refresh\n",
            "check-interval: 0\n"},
           {"check-interval:\n", "check-interval", "check-interval: 60  # minutes (default)\n",
            "check-interval: 60\n"},
           {"check-interval: \"90\"\n", "check-interval", "check-interval: 90  # minutes\n",
            "check-interval: 90\n"},
           {"log-level: debug\n", "log-level", "log-level: DEBUG\n", "log-level: DEBUG\n"},
           {"dial-timeout: 30s\n", "dial-timeout", "dial-timeout: 30s\n", "dial-timeout: 30s\n"},
           {"tls-patch-download: true\n", "tls-patch-download", "tls-patch-download: true\n",
            "tls-patch-download: true\n"},
           {"tls-patch-download: False\n", "tls-patch-download", "tls-patch-download: false\n", ""},
           {"no-proxy: ~\n", "no-proxy", "no-proxy: \"\"\n", ""},
           {"no-proxy: \"~\"\n", "no-proxy", "no-proxy: \"~\"\n", "no-proxy: \"~\"\n"},
           {"https-proxy: 'null'\n", "https-proxy", "https-proxy: \"null\"\n",
            "https-proxy: \"null\"\n"},
           {"patch-delay: 7d\n", "patch-delay", "patch-delay: 1w\n", "patch-delay: 1w\n"},
           {"cutoff-date: 2020-01-02T03:04:05Z\n", "cutoff-date",
            "cutoff-date: \"2020-01-02T03:04:05Z\"\n", "cutoff-date: \"2020-01-02T03:04:05Z\"\n"},
           {"ca-certs: |\n  -----BEGIN X-----\n  AAA\n", "ca-certs",
            "ca-certs: \"-----BEGIN X-----\\nAAA\\n\"\n",
            "ca-certs: \"-----BEGIN X-----\\nAAA\\n\"\n"},
       }) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    auto r = Load(path_);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value().RenderKeys({c.key}, "yaml").value(), c.want_render);
    std::string saved = Saved(r.value());
    // The row expects the key to be left out, as for "tls-patch-download: False", where the loaded
    // false is not saved.
    if (c.want_saved.empty()) {
      EXPECT_EQ(saved.find(c.key + ":"), std::string::npos) << saved;
    } else {
      // A substring match, because a row states only the line of its own key and the file may hold
      // others.
      EXPECT_NE(saved.find(c.want_saved), std::string::npos) << saved;
    }
    // What was saved loads back to the same configuration.
    Write(saved);
    // The configuration in r was read before path_ was overwritten, so this compares the first
    // load with the second.
    EXPECT_EQ(Load(path_).value().RenderWithDefaults("yaml").value(),
              r.value().RenderWithDefaults("yaml").value());
  }
}

// Keys match by exact case. "Check-Interval" is therefore unknown: its 5 neither replaces the 120
// nor counts as a duplicate key.
TEST_F(LoadTest, UnknownKeysOnlyWarn) {
  Write("colour: blue\ncheck-interval: 120\nCheck-Interval: 5\n");
  auto r = LoadLogged();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r.value().CheckInterval, minutes(120));
  // One warning for each unknown key, in file order.
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{"WARNING config file contains unknown key \"colour\"",
                                      "WARNING config file contains unknown key \"Check-Interval\""}));
}

// One refused value fails the whole load, unlike an unknown key.
TEST_F(LoadTest, RefusedValuesFailTheLoad) {
  struct Case {
    std::string file;
    std::string want_err;
  };
  const std::string p = "cannot parse configuration: cannot set config field ";
  // The interval must be a plain number of minutes: 30 is too short and "1h" is no integer, though
  // 0 is accepted. Units are case-sensitive, so "2W" fails where "1w" is valid. The year 2999
  // keeps the cutoff in the future on any day the test runs.
  for (const Case& c : std::vector<Case>{
           {"log-level: verbose\n", p + "\"log-level\": invalid log level"},
           {"check-interval: 30\n", p + "\"check-interval\": interval too short"},
           {"check-interval: 1h\n",
            p + "\"check-interval\": invalid check-interval value \"1h\" (expected int): "
                "invalid value for config key"},
           {"dial-timeout: 0s\n",
            p + "\"dial-timeout\": invalid dial-timeout value '0' (dial-timeout must be "
                "non-zero): invalid value for config key"},
           {"tls-patch-download: yes\n",
            p + "\"tls-patch-download\": invalid tls-patch-download value \"yes\" (expected "
                "'false' or 'true'): strconv.ParseBool: parsing \"yes\": invalid syntax: "
                "invalid value for config key"},
           {"patch-delay: 2W\n", p + "\"patch-delay\": invalid duration \"2W\""},
           {"cutoff-date: 2999-01-01T00:00:00Z\n",
            p + "\"cutoff-date\": cutoff date cannot be in the future"},
           // Keys apply in file order: the server is no longer hosted when the
           // cutoff comes.
           {"remote-server: https://patches.internal\ncutoff-date: 2020-01-02T03:04:05Z\n",
            p + "\"cutoff-date\": cutoff-date: this configuration option is only available for "
                "users of Tarnwick's hosted vexlor server"},
       }) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    auto r = Load(path_);
    EXPECT_EQ(r.err().Message(), c.want_err);
    // Nothing of the file is used.
    EXPECT_EQ(r.value().ConfigPath, path_);
    // Holds for the last row too, where the server had already been applied when the cutoff
    // failed: the result falls back to the default server.
    EXPECT_EQ(r.value().RenderWithDefaults("yaml").value(), DefaultsYaml());
  }
}

TEST_F(LoadTest, SavedFileWithHostedOnlyKeysBeforeTheServerLoads) {
  // The order in which Save writes the keys (alphabetical) always loads.
  Write(
      "cutoff-date: \"2020-01-02T03:04:05Z\"\npatch-delay: 3d\n"
      "remote-server: https://patches.internal\n");
  auto r = Load(path_);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // The check for a hosted server happens as each key is applied, not on the finished
  // configuration. The delay was accepted while the default server still stood, and 3d stays in
  // force as 72 hours beside a server that is not hosted.
  EXPECT_FALSE(r.value().IsHosted());
  EXPECT_EQ(r.value().PatchDelay, hours(72));
}

// Malformed, hostile-looking or oversized input must end in an ordinary parse error and the
// defaults.
TEST_F(LoadTest, BadInputNeverCrashes) {
  struct Case {
    std::string name;
    std::string file;
    std::string want_err;  // exact, or "" to check only the prefix
  };
  std::string garbage;
  // Fixed arithmetic keeps a failure repeatable. The bytes run 7, 138, 13 and so on; as 131 is
  // odd, each of the 256 values occurs 16 times in 4096 bytes.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  // Lists opened 5000 deep and never closed, to try the reader's handling of nesting.
  std::string deep(5000, '[');
  // Three bytes over the limit, and a comment only: without the size check it would load as all
  // defaults, so only the size can cause the error.
  std::string large = "# " + std::string(kMaxConfigFileSize, 'x') + "\n";
  const std::string p = "cannot parse configuration: ";
  // Positions count from 1: in "remote-server: https: //x" the second colon is column 21. The NUL
  // row passes its length, 15 characters plus 3 NULs, because a plain literal would end at the
  // first NUL.
  for (const Case& c : std::vector<Case>{
           {"not yaml", "check-interval: [60\n", ""},
           {"map value in a map value", "remote-server: https: //x\n",
            p + "yaml: line 1, column 21: illegal map value"},
           {"text after a quoted value", "log-level: \"info\" now\n", ""},
           {"list", "- check-interval\n- log-level\n",
            p + "yaml: line 1: cannot read a list as a mapping of keys to values"},
           {"scalar", "hello\n",
            p + "yaml: line 1: cannot read a text as a mapping of keys to values"},
           {"nested mapping", "check-interval: 60\nremote-server:\n  url: https://x\n",
            p + "yaml: line 3: the value of key \"remote-server\" must be a text, not a mapping"},
           {"list value", "no-proxy: [a, b]\n",
            p + "yaml: line 1: the value of key \"no-proxy\" must be a text, not a list"},
           {"list key", "[a, b]: c\n", p + "yaml: line 1: a key must be a text, not a list"},
           {"duplicate key", "log-level: info\ncheck-interval: 60\nlog-level: debug\n",
            p + "yaml: line 3: key \"log-level\" already set on line 1"},
           {"binary garbage", garbage, ""},
           {"nul bytes", std::string("log-level: info\0\0\0", 18), ""},
           {"deep nesting", deep, ""},
           {"too large", large,
            p + "the file is larger than " + std::to_string(kMaxConfigFileSize) + " bytes"},
       }) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    auto r = Load(path_);
    ASSERT_FALSE(r.ok());
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.err().Message().starts_with(p)) << r.err().Message();
    } else {
      EXPECT_EQ(r.err().Message(), c.want_err);
    }
    // Callers can tell a broken file from an absent one, which matters since both give defaults.
    EXPECT_FALSE(base::IsNotExist(r.err()));
    EXPECT_EQ(r.value().ConfigPath, path_);
    EXPECT_EQ(r.value().RenderWithDefaults("yaml").value(), DefaultsYaml());
  }
}

// Opening a directory for reading succeeds and the read then fails, hence "read" in the message
// where a missing file gives "open".
TEST_F(LoadTest, DirectoryInsteadOfFile) {
  ASSERT_FALSE(base::MkdirAll(path_, 0700));
  auto r = Load(path_);
  EXPECT_EQ(r.err().Message(), "read " + path_ + ": is a directory");
}

// A plain Config has no ConfigPath, and an empty target counts as no target.
TEST(SaveTest, NoTarget) {
  EXPECT_TRUE(Config().Save().Same(ErrNoConfigFile));
  EXPECT_EQ(Config().Save("").Message(), "no config file specified");
}

TEST(SaveTest, TargetOverridesConfigPathAndWriteErrorsAreTheOs) {
  base::TempDir dir;
  Config c;
  c.ConfigPath = dir.Join("config");
  ASSERT_FALSE(c.Save(dir.Join("other")));
  EXPECT_FALSE(base::Exists(c.ConfigPath));
  EXPECT_EQ(base::ReadFile(dir.Join("other")).value(), "{}\n");  // an empty mapping
  // Save does not create the parent directory.
  EXPECT_TRUE(base::IsNotExist(c.Save(dir.Join("missing/config"))));
}

TEST(SaveTest, NeverWritesFalseOrEmptyTexts) {
  base::TempDir dir;
  Config c;
  c.ConfigPath = dir.Join("config");
  c.Client.TlsPatchDownload = false;
  c.Client.HTTPProxy = "";
  c.LogLevel = logging::INFO;
  // Zero is a set value, distinct from an unset interval, so it is written while false and the
  // empty text are skipped.
  c.CheckInterval = base::Duration(0);
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(base::ReadFile(c.ConfigPath).value(), "check-interval: 0\nlog-level: INFO\n");
}

// A new file gets mode 0600; saving over an existing one keeps the mode it has.
TEST(SaveTest, ModeOfNewAndExistingFiles) {
  base::TempDir dir;
  Config c;
  c.ConfigPath = dir.Join("config");
  mode_t old = ::umask(077);
  // The error is kept and checked only after the mask is restored. The mask belongs to the whole
  // process, and a failed ASSERT here would return with it still changed.
  base::Error err = c.Save();
  ::umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(base::Stat(c.ConfigPath)->st_mode & 0777, 0600u);
  ASSERT_FALSE(base::Chmod(c.ConfigPath, 0640));
  c.LogLevel = logging::DEBUG;
  ASSERT_FALSE(c.Save());
  EXPECT_EQ(base::Stat(c.ConfigPath)->st_mode & 0777, 0640u);
  EXPECT_EQ(base::ReadFile(c.ConfigPath).value(), "log-level: DEBUG\n");
}

// WithDefaults returns a filled copy and replaces only unset fields; a zero interval counts as
// set.
TEST(DefaultsTest, WithDefaultsLeavesTheReceiverAndZeroIntervalAlone) {
  Config c;
  c.CheckInterval = base::Duration(0);
  Config d = c.WithDefaults();
  EXPECT_EQ(d.CheckInterval, base::Duration(0));
  EXPECT_TRUE(d.IsManualRefresh());
  EXPECT_EQ(d.EffectiveCheckInterval().count(), 0);
  EXPECT_EQ(d.LogLevel, logging::WARNING);
  // Level 0 is the unset state, so the original was not filled in along with the copy.
  EXPECT_EQ(c.LogLevel, 0);
  EXPECT_TRUE(c.Client.RemoteServer.empty());
  // The effective interval applies the one-hour default by itself, without WithDefaults.
  EXPECT_EQ(Config().EffectiveCheckInterval(), hours(1));
  EXPECT_FALSE(Config().IsManualRefresh());
  // Set fields keep their values.
  Config s;
  s.Client.DialTimeout = seconds(30);
  s.LogLevel = logging::ERROR;
  s.Client.ContractsURL = "https://c.internal";
  EXPECT_EQ(s.WithDefaults().Client.DialTimeout, seconds(30));
  EXPECT_EQ(s.WithDefaults().LogLevel, logging::ERROR);
  EXPECT_EQ(s.WithDefaults().Client.ContractsURL, "https://c.internal");
}

TEST(DefaultsTest, IsHostedAndIsManualRefresh) {
  struct Hosted {
    std::string server;
    bool want;
  };
  // An empty server counts as hosted because the default would apply. Otherwise the text must
  // match exactly: a trailing slash or an upper-case scheme is enough to make it not hosted.
  for (const Hosted& h : std::vector<Hosted>{{"", true},
                                             {kRemote, true},
                                             {std::string(StagingRemoteServer), true},
                                             {kRemote + "/", false},
                                             {"HTTPS" + kRemote.substr(5), false},
                                             {"https://patches.internal", false}}) {
    Config c;
    c.Client.RemoteServer = h.server;
    EXPECT_EQ(c.IsHosted(), h.want) << h.server;
  }
  struct Manual {
    std::optional<base::Duration> interval;
    bool want;
  };
  // Zero and below mean manual refresh; an unset interval does not, since it stands for the
  // default hour.
  for (const Manual& m : std::vector<Manual>{{std::nullopt, false},
                                             {base::Duration(0), true},
                                             {-minutes(1), true},
                                             {minutes(60), false}}) {
    Config c;
    c.CheckInterval = m.interval;
    EXPECT_EQ(c.IsManualRefresh(), m.want);
  }
}

}  // namespace
}  // namespace vexlor::config

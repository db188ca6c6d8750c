/*
 * Feeds texts to Config::SetFromQuery and checks both the returned error and what the record holds
 * afterwards. The table tests describe each update as a Case; RunCases applies it to a fresh
 * record and reads the result back as the key's YAML line. Because that line is compared after
 * errors too, the cases show which refused updates leave the old value and which store a new one.
 * Further tests cover the duration texts alone and the clearing of hosted-only settings, with a
 * temporary directory where a file may be written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "config/internal.h"
#include "logging/logging.h"

namespace vexlor::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The key's line in the (non-defaulted) key table, without its line end;
// "" when the table leaves the key out.
std::string FieldLine(const Config& cfg, const std::string& key) {
  // Defaults are not filled in here, so an unset interval or timeout stays distinguishable from a
  // set one.
  internal::KeyTable all = internal::ToSerializableMap(cfg, false);
  auto it = all.find(key);
  if (it == all.end()) return "";
  // A table of one entry gives exactly one line, and "yaml" is a known format, so value() can be
  // taken directly.
  std::string yaml = internal::MarshalToFormat({{key, it->second}}, "yaml").value();
  yaml.pop_back();
  return yaml;
}

const std::string kInvalid = "invalid value for config key";
const std::string kHosted =
    "this configuration option is only available for users of Tarnwick's hosted vexlor server";

// The setup runs before the update and can give the key an old value, so that a case shows whether
// it survived. The message is compared in full; want_named also asks for the very error constant,
// which a wrapping error would fail.
struct Case {
  std::string key;
  std::string value;
  std::string want_line;                    // the key's line afterwards ("" = key absent)
  std::string want_err;                     // "" = success
  const base::Error* want_named = nullptr;  // the named error itself
  std::function<void(Config&)> setup = nullptr;
  base::Time last_patch = base::Time();
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + base::Quote(c.value));
    Config cfg;
    if (c.setup) c.setup(cfg);
    base::Error err = cfg.SetFromQuery(c.key, c.value, c.last_patch);
    EXPECT_EQ(err.Message(), c.want_err);
    if (c.want_named) {
      EXPECT_TRUE(err.Same(*c.want_named)) << err.Message();
    }
    EXPECT_EQ(FieldLine(cfg, c.key), c.want_line);
  }
}

void NotHosted(Config& c) { c.Client.RemoteServer = "https://patches.internal"; }
// 120 differs from the default of 60, so an old value that survived cannot be mistaken for a
// default.
void Interval120(Config& c) { c.CheckInterval = minutes(120); }

TEST(SetFromQueryTest, CheckInterval) {
  const std::string k = "check-interval";
  auto not_int = [&](const std::string& v) {
    return "invalid check-interval value " + base::Quote(v) + " (expected int): " + kInvalid;
  };
  // Leading zeros are read as decimal, and "-5" is stored as 0. Empty text removes the key, while
  // "59" and "1h" keep the old 120. 153722867 is the largest number of minutes that fits: times
  // 60000000000 nanoseconds it gives about 9.22337202e18, just under the 64-bit limit of about
  // 9.22337204e18.
  RunCases({
      {k, "60", "check-interval: 60"},
      {k, "120", "check-interval: 120"},
      {k, "+90", "check-interval: 90"},
      {k, "0060", "check-interval: 60"},
      {k, "0", "check-interval: 0"},
      {k, "-5", "check-interval: 0"},
      {k, "-99999999999", "check-interval: 0"},
      {k, "", "", "", nullptr, Interval120},
      {k, "59", "check-interval: 120", "interval too short", &ErrIntervalTooShort, Interval120},
      {k, "1", "", "interval too short", &ErrIntervalTooShort},
      {k, "153722867", "check-interval: 153722867"},
      // One minute more than a duration can hold.
      {k, "153722868", "", not_int("153722868")},
      {k, "1h", "check-interval: 120", not_int("1h"), nullptr, Interval120},
      {k, " 60", "", not_int(" 60")},
      {k, "60.0", "", not_int("60.0")},
      {k, "+", "", not_int("+")},
      {k, "99999999999999999999", "", not_int("99999999999999999999")},
  });
  // One record takes both updates in turn, so 60 must replace the stored zero and end manual
  // refresh. ASSERT_FALSE on the returned error means success.
  Config cfg;
  ASSERT_FALSE(cfg.SetFromQuery(k, "0"));
  EXPECT_TRUE(cfg.IsManualRefresh());
  ASSERT_FALSE(cfg.SetFromQuery(k, "60"));
  EXPECT_EQ(cfg.CheckInterval, hours(1));
  EXPECT_FALSE(cfg.IsManualRefresh());
}

TEST(SetFromQueryTest, LogLevel) {
  const std::string k = "log-level";
  // Starting from DEBUG shows that a bad level overwrites an earlier setting and does not just
  // fill an unset one.
  auto debug = [](Config& c) { c.LogLevel = logging::DEBUG; };
  RunCases({
      {k, "info", "log-level: INFO"},
      {k, "DEBUG", "log-level: DEBUG"},
      {k, "Notice", "log-level: NOTICE"},
      {k, "error", "log-level: ERROR"},
      {k, "warning", "log-level: WARNING"},
      {k, "verbose", "log-level: WARNING", "invalid log level", &logging::ErrInvalidLogLevel,
       debug},
      {k, "", "log-level: WARNING", "invalid log level", &logging::ErrInvalidLogLevel, debug},
  });
}

TEST(SetFromQueryTest, DialTimeout) {
  const std::string k = "dial-timeout";
  const std::string zero =
      "invalid dial-timeout value '0' (dial-timeout must be non-zero): " + kInvalid;
  // A refused timeout leaves the record at zero, and the table leaves a zero timeout out, hence
  // the empty expected lines. Accepted values come back in normal form, so "1.5h" is shown as
  // 1h30m0s.
  RunCases({
      {k, "30s", "dial-timeout: 30s"},
      {k, "1m30s", "dial-timeout: 1m30s"},
      {k, "1.5h", "dial-timeout: 1h30m0s"},
      {k, "500ms", "dial-timeout: 500ms"},
      {k, "-5s", "dial-timeout: -5s"},
      {k, "0s", "", zero},
      {k, "0", "", zero},
      {k, "abc", "", "invalid dial-timeout value \"abc\": time: invalid duration \"abc\""},
      {k, "5", "", "invalid dial-timeout value \"5\": time: missing unit in duration \"5\""},
      {k, "", "", "invalid dial-timeout value \"\": time: invalid duration \"\""},
  });
}

TEST(SetFromQueryTest, TlsPatchDownload) {
  const std::string k = "tls-patch-download";
  std::vector<Case> cases;
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({k, v, "tls-patch-download: true"});
  }
  // False is also the starting value, so these cases begin with true to prove that the word was
  // really applied.
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({k, v, "tls-patch-download: false", "", nullptr,
                     [](Config& c) { c.Client.TlsPatchDownload = true; }});
  }
  for (const char* v : {"yes", "TrUe", "", "on"}) {
    std::string q = base::Quote(v);
    cases.push_back({k, v, "tls-patch-download: false",
                     "invalid tls-patch-download value " + q +
                         " (expected 'false' or 'true'): strconv.ParseBool: parsing " + q +
                         ": invalid syntax: " + kInvalid});
  }
  RunCases(cases);
}

TEST(SetFromQueryTest, TextKeysAreStoredAsReceived) {
  std::vector<Case> cases;
  for (const char* k :
       {"ca-certs", "no-proxy", "http-proxy", "https-proxy", "remote-server", "contracts-url"}) {
    // Surrounding spaces are kept, which is why the YAML line is quoted. The empty text is
    // accepted too and is shown as a quoted empty scalar.
    cases.push_back({k, "  spaced value ", std::string(k) + ": \"  spaced value \""});
    cases.push_back({k, "", std::string(k) + ": \"\""});
  }
  RunCases(cases);
  Config cfg;
  ASSERT_FALSE(cfg.SetFromQuery("remote-server", "https://patches.internal"));
  EXPECT_FALSE(cfg.IsHosted());
  // An empty address counts as the hosted server, as the default address does.
  ASSERT_FALSE(cfg.SetFromQuery("remote-server", ""));
  EXPECT_TRUE(cfg.IsHosted());
}

TEST(SetFromQueryTest, UnknownKeyWrapsItsError) {
  // Key names match exactly, so other capitals make an unknown key.
  for (const char* k : {"Check-Interval", "colour", "", "config-path"}) {
    Config cfg;
    base::Error err = cfg.SetFromQuery(k, "x");
    EXPECT_EQ(err.Message(), "could not set field " + base::Quote(k) + ": unknown config key");
    EXPECT_TRUE(base::Is(err, ErrUnknownConfigKey));
    // The error is a wrapper with the key name in its message, so Is finds the constant inside it
    // while Same, which looks at the error itself, does not.
    EXPECT_FALSE(err.Same(ErrUnknownConfigKey));
  }
}

TEST(SetFromQueryTest, CutoffDate) {
  const std::string k = "cutoff-date";
  const base::Time now = base::Now();
  const std::string tomorrow = now.Add(hours(24)).UTC().RFC3339();
  // 1577934245 is 2020-01-02T03:04:05Z, the same moment that set_line shows.
  auto with_cutoff = [](Config& c) { c.CutoffDate = base::Time::FromUnix(1577934245); };
  const std::string set_line = "cutoff-date: \"2020-01-02T03:04:05Z\"";
  // A future date keeps the old value, a date older than the last patch is stored and reported,
  // and a patch from the same second passes. Fractions do not appear in the line, offsets do.
  // Years outside 1678 to 2261 split in two: 2999 counts as the future, 0001 is out of range.
  // "9999-01-01" is still judged by its missing time.
  RunCases({
      {k, "2020-01-02T03:04:05Z", set_line},
      {k, "2020-01-02T03:04:05.987Z", set_line},
      {k, "2020-01-02T05:04:05+02:00", "cutoff-date: \"2020-01-02T05:04:05+02:00\""},
      {k, "", "cutoff-date: \"\"", "", nullptr, with_cutoff},
      {k, "2020-01-02", "cutoff-date: \"\"",
       "invalid cutoff-date value \"2020-01-02\" (expected RFC3339 time): parsing time "
       "\"2020-01-02\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {k, tomorrow, set_line, "cutoff date cannot be in the future", &ErrCutoffDateInFuture,
       with_cutoff},
      // The last patch was released after the cutoff: the cutoff is stored anyway.
      {k, "2020-01-02T03:04:05Z", set_line, "newer patch already applied", &ErrNewerPatchApplied,
       nullptr, base::Time::FromUnix(1577934245 + 1)},
      {k, "2020-01-02T03:04:05Z", set_line, "", nullptr, nullptr, base::Time::FromUnix(1577934245)},
      {k, "2020-01-02T03:04:05Z", "cutoff-date: \"\"", "cutoff-date: " + kHosted, nullptr,
       NotHosted},
      // Beyond what a time value holds: still in the future, or refused.
      {k, "2999-01-01T00:00:00Z", "cutoff-date: \"\"", "cutoff date cannot be in the future",
       &ErrCutoffDateInFuture},
      {k, "9999-12-31T23:59:59.999999999-23:59", "cutoff-date: \"\"",
       "cutoff date cannot be in the future", &ErrCutoffDateInFuture},
      {k, "0001-01-01T00:00:00Z", "cutoff-date: \"\"",
       "invalid cutoff-date value \"0001-01-01T00:00:00Z\" (expected RFC3339 time): parsing "
       "time \"0001-01-01T00:00:00Z\": year out of range"},
      {k, "9999-01-01", "cutoff-date: \"\"",
       "invalid cutoff-date value \"9999-01-01\" (expected RFC3339 time): parsing time "
       "\"9999-01-01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {k, "2020-02-30T00:00:00Z", "cutoff-date: \"\"",
       "invalid cutoff-date value \"2020-02-30T00:00:00Z\" (expected RFC3339 time): parsing "
       "time \"2020-02-30T00:00:00Z\": day out of range"},
      {k, "2016-12-31T23:59:60Z", "cutoff-date: \"\"",
       "invalid cutoff-date value \"2016-12-31T23:59:60Z\" (expected RFC3339 time): parsing "
       "time \"2016-12-31T23:59:60Z\": second out of range"},
      {k, "", "cutoff-date: \"2020-01-02T03:04:05Z\"", "cutoff-date: " + kHosted, nullptr,
       [&](Config& c) {
         // The old date is there before the update, so a refused clearing must leave it in the
         // line.
         with_cutoff(c);
         NotHosted(c);
       }},
      {k, "2020-01-02T03:04:05Z", set_line, "", nullptr,
       [](Config& c) { c.Client.RemoteServer = std::string(StagingRemoteServer); }},
  });
}

TEST(SetFromQueryTest, PatchDelay) {
  const std::string k = "patch-delay";
  const base::Time now = base::Now();
  auto invalid = [](const std::string& v) { return "invalid duration " + base::Quote(v); };
  auto too_long = [](const std::string& v) {
    return "patch-delay duration is too long " + base::Quote(v) + " (max 10 years)";
  };
  auto three_days = [](Config& c) { c.PatchDelay = hours(72); };
  // The limit is 10 years of 365 days: 3650d is 315360000 seconds and passes, one second more
  // fails. 521w is 3647 days and passes, 522w is 3654 days and fails. Stored delays come back in
  // the longest unit that fits, so 7d shows as 1w and 60m as 1h. Empty text and "0d" both clear
  // the delay.
  RunCases({
      {k, "3d", "patch-delay: 3d"},
      {k, "7d", "patch-delay: 1w"},
      {k, "14d", "patch-delay: 2w"},
      {k, "36h", "patch-delay: 36h"},
      {k, "90m", "patch-delay: 90m"},
      {k, "60m", "patch-delay: 1h"},
      {k, "45s", "patch-delay: 45s"},
      {k, "3650d", "patch-delay: 3650d"},
      {k, "315360000s", "patch-delay: 3650d"},
      {k, "521w", "patch-delay: 521w"},
      {k, "", "patch-delay: \"\"", "", nullptr, three_days},
      {k, "0d", "patch-delay: \"\"", "", nullptr, three_days},
      {k, "3651d", "patch-delay: 3d", too_long("3651d"), nullptr, three_days},
      {k, "522w", "patch-delay: \"\"", too_long("522w")},
      {k, "315360001s", "patch-delay: \"\"", too_long("315360001s")},
      // Amounts whose product leaves the duration range are still too long.
      {k, "99999999999999w", "patch-delay: \"\"", too_long("99999999999999w")},
      {k, "99999999999999999999d", "patch-delay: \"\"",
       "invalid duration amount \"99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {k, "10", "patch-delay: 3d", invalid("10"), nullptr, three_days},
      {k, "2W", "patch-delay: \"\"", invalid("2W")},
      {k, "d", "patch-delay: \"\"", invalid("d")},
      {k, "-3d", "patch-delay: \"\"", invalid("-3d")},
      {k, "+3d", "patch-delay: \"\"", invalid("+3d")},
      {k, "3 d", "patch-delay: \"\"", invalid("3 d")},
      {k, "3dd", "patch-delay: \"\"", invalid("3dd")},
      {k, "1.5h", "patch-delay: \"\"", invalid("1.5h")},
      {k, "3d", "patch-delay: \"\"", "patch-delay: " + kHosted, nullptr, NotHosted},
      {k, "", "patch-delay: 3d", "patch-delay: " + kHosted, nullptr,
       [&](Config& c) {
         // Even an empty text is refused on this server, so the three days stay.
         three_days(c);
         NotHosted(c);
       }},
      // A patch applied an hour ago is younger than the delay: stored, and reported.
      {k, "3d", "patch-delay: 3d", "a patch has already been applied before the specified delay",
       &ErrPatchAppliedBeforeDelay, nullptr, now.Add(-hours(1))},
      {k, "3d", "patch-delay: 3d", "", nullptr, nullptr, now.Add(-hours(24 * 10))},
  });
}

TEST(DurationWithUnitTest, ParseAndFormat) {
  struct Parse {
    std::string text;
    base::Duration want;
  };
  // Leading zeros do not change the number, so "007d" is a week like "1w".
  for (const Parse& p : std::vector<Parse>{{"", base::Duration(0)},
                                           {"0s", base::Duration(0)},
                                           {"45s", seconds(45)},
                                           {"2m", minutes(2)},
                                           {"1w", hours(168)},
                                           {"007d", hours(168)}}) {
    auto r = ParseDurationWithUnit(p.text);
    ASSERT_TRUE(r.ok()) << p.text << ": " << r.err().Message();
    EXPECT_EQ(r.value(), p.want) << p.text;
  }
  struct Fmt {
    base::Duration d;
    std::string want;
  };
  // Weeks, days, hours and minutes are used only for whole multiples, so 61 seconds stay seconds.
  // 1500 milliseconds lose their fraction, and a negative week keeps its sign in front of the
  // number.
  for (const Fmt& f : std::vector<Fmt>{{base::Duration(0), ""},
                                       {hours(24 * 14), "2w"},
                                       {hours(36), "36h"},
                                       {minutes(90), "90m"},
                                       {hours(24), "1d"},
                                       {minutes(60), "1h"},
                                       {seconds(120), "2m"},
                                       {seconds(61), "61s"},
                                       {std::chrono::milliseconds(1500), "1s"},
                                       {-hours(24 * 7), "-1w"}}) {
    EXPECT_EQ(DurationToStringWithUnit(f.d), f.want) << f.d.count();
  }
}

// Without a cutoff date or a delay the kind of server makes no difference. The path does not exist
// beforehand, so a file appearing there would betray a save.
TEST(ClearHostedOnlyFeaturesTest, NothingToClearWritesNothing) {
  base::TempDir dir;
  for (bool hosted : {true, false}) {
    Config cfg;
    cfg.ConfigPath = dir.Join("config");
    if (!hosted) NotHosted(cfg);
    auto r = cfg.ClearHostedOnlyFeatures();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_FALSE(base::Exists(cfg.ConfigPath));
  }
  // Hosted: the settings stay and nothing is written.
  Config cfg;
  cfg.ConfigPath = dir.Join("config");
  // The server address is left empty and counts as hosted, so a set delay is no reason to clear.
  cfg.PatchDelay = hours(72);
  auto r = cfg.ClearHostedOnlyFeatures();
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(cfg.PatchDelay, hours(72));
  EXPECT_FALSE(base::Exists(cfg.ConfigPath));
}

TEST(ClearHostedOnlyFeaturesTest, ClearsAndSavesWhenNotHosted) {
  base::TempDir dir;
  Config cfg;
  cfg.ConfigPath = dir.Join("config");
  NotHosted(cfg);
  // Either setting would be enough to trigger the clearing; both are set to show that both go.
  cfg.PatchDelay = hours(72);
  cfg.CutoffDate = base::Time::FromUnix(1577934245);
  auto r = cfg.ClearHostedOnlyFeatures();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(r.value());
  EXPECT_EQ(cfg.PatchDelay.count(), 0);
  EXPECT_FALSE(cfg.CutoffDate.has_value());
  // The saved file holds only what is set: the cleared keys are gone, and empty texts, false and
  // unset values are left out.
  EXPECT_EQ(base::ReadFile(cfg.ConfigPath).value(), "remote-server: https://patches.internal\n");
}

TEST(ClearHostedOnlyFeaturesTest, SaveFailureIsReported) {
  Config cfg;  // no ConfigPath
  NotHosted(cfg);
  cfg.CutoffDate = base::Time::FromUnix(1577934245);
  // Without a path Save fails, after the settings were already cleared in memory.
  auto r = cfg.ClearHostedOnlyFeatures();
  // The result carries a value even beside an error, so value() can be read here. Is then finds
  // ErrNoConfigFile through the wrapping.
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(base::Is(r.err(), ErrNoConfigFile)) << r.err().Message();
  EXPECT_EQ(r.err().Message(), "cannot save configuration: no config file specified");
}

}  // namespace
}  // namespace vexlor::config

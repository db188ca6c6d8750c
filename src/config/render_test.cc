/*
 * Checks the exact text a config record turns into, for full renderings, for chosen keys and for
 * the key table beneath them. Where the whole output is compared, key order, quoting, comments and
 * line ends are all fixed at once; the annotation cases look for single complete lines instead.
 * The constants at the top carry the default addresses into the expected texts, so a changed
 * default address does not break them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.h"
#include "config/config.h"
#include "config/internal.h"

namespace vexlor::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kRemote(DefaultRemoteServer);
const std::string kContracts(DefaultContractsURL);
const std::string kOnlyHosted = "  # (only on Tarnwick's hosted vexlor server)";

// The record holds no interval, timeout or address of its own, so 60, 12s, WARNING and both
// addresses show that the defaults were filled in first. The contracts-url line gets no comment
// even though it holds the default.
TEST(RenderTest, DefaultsAsYaml) {
  auto out = Config().RenderWithDefaults("yaml");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(out.value(),
            "ca-certs: \"\"\n"
            "check-interval: 60  # minutes (default)\n"
            "contracts-url: " +
                kContracts +
                "\n"
                "cutoff-date: \"\"\n"
                "dial-timeout: 12s  # (default)\n"
                "http-proxy: \"\"\n"
                "https-proxy: \"\"\n"
                "log-level: WARNING\n"
                "no-proxy: \"\"\n"
                "patch-delay: \"\"\n"
                "remote-server: " +
                kRemote +
                "  # (default)\n"
                "tls-patch-download: false\n");
}

// The same record comes out without comments: the JSON is one line starting with a brace, so no
// key matches at its beginning. The timeout is 12 seconds in nanoseconds.
TEST(RenderTest, DefaultsAsJson) {
  auto out = Config().RenderWithDefaults("json");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(out.value(),
            "{\"ca-certs\":\"\",\"check-interval\":60,\"contracts-url\":\"" + kContracts +
                "\",\"cutoff-date\":\"\",\"dial-timeout\":12000000000,\"http-proxy\":\"\","
                "\"https-proxy\":\"\",\"log-level\":\"WARNING\",\"no-proxy\":\"\","
                "\"patch-delay\":\"\",\"remote-server\":\"" +
                kRemote + "\",\"tls-patch-download\":false}");
}

// A record with every field set, a non-hosted server and texts that need
// quoting or escaping.
Config Everything() {
  Config c;
  c.Client.HTTPProxy = "http://proxy:3128";
  c.Client.HTTPSProxy = "true";
  c.Client.NoProxy = "*.internal,localhost";
  c.Client.RemoteServer = "https://patches.internal:8443/";
  c.Client.ContractsURL = "https://c.internal/?a=1&b=<2>";
  c.Client.CACerts = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  c.Client.TlsPatchDownload = true;
  c.Client.DialTimeout = seconds(30);
  // Zero is a set value and means manual refresh; leaving the interval unset would bring in the
  // default of 60 minutes.
  c.CheckInterval = base::Duration(0);
  c.LogLevel = logging::DEBUG;
  // 1709290800 is 2024-03-01T11:00:00Z; the offset of 3600 seconds makes it 12:00:00+01:00 in the
  // output.
  c.CutoffDate = base::Time::FromUnix(1709290800).In(3600);
  c.PatchDelay = hours(24 * 14);
  return c;
}

// The line breaks in ca-certs turn into escapes, so the value keeps to one line. The server is not
// hosted, so the two hosted-only keys get their comment, while the changed timeout and server have
// no "(default)".
TEST(RenderTest, EverythingSetAsYaml) {
  auto out = Everything().RenderWithDefaults("yaml");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(out.value(),
            "ca-certs: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\"\n"
            "check-interval: 0  # manually refresh\n"
            "contracts-url: https://c.internal/?a=1&b=<2>\n"
            "cutoff-date: \"2024-03-01T12:00:00+01:00\"" +
                kOnlyHosted +
                "\n"
                "dial-timeout: 30s\n"
                "http-proxy: http://proxy:3128\n"
                "https-proxy: \"true\"\n"
                "log-level: DEBUG\n"
                "no-proxy: \"*.internal,localhost\"\n"
                "patch-delay: 2w" +
                kOnlyHosted +
                "\n"
                "remote-server: https://patches.internal:8443/\n"
                "tls-patch-download: true\n");
}

TEST(RenderTest, EverythingSetAsJson) {
  auto out = Everything().RenderWithDefaults("json");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(out.value(),
            "{\"ca-certs\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\","
            "\"check-interval\":0,"
            "\"contracts-url\":\"https://c.internal/?a=1\\u0026b=\\u003c2\\u003e\","
            "\"cutoff-date\":\"2024-03-01T12:00:00+01:00\","
            "\"dial-timeout\":30000000000,"
            "\"http-proxy\":\"http://proxy:3128\","
            "\"https-proxy\":\"true\","
            "\"log-level\":\"DEBUG\","
            "\"no-proxy\":\"*.internal,localhost\","
            "\"patch-delay\":\"2w\","
            "\"remote-server\":\"https://patches.internal:8443/\","
            "\"tls-patch-download\":true}");
}

// A wanted line is the whole line, so one without a comment also proves that no comment was added,
// as with cutoff-date on the staging server.
TEST(RenderTest, Annotations) {
  struct Case {
    std::string name;
    Config cfg;
    std::vector<std::string> want_lines;  // lines that must appear exactly
  };
  Config staging;
  staging.Client.RemoteServer = std::string(StagingRemoteServer);
  staging.CheckInterval = minutes(60);
  Config two_hours;
  two_hours.CheckInterval = minutes(120);
  two_hours.Client.DialTimeout = seconds(12);
  Config slash;
  // A single added slash makes the server differ from the default, so it loses its comment and no
  // longer counts as hosted.
  slash.Client.RemoteServer = kRemote + "/";
  Config negative;
  // A negative interval counts as manual refresh but is shown with its own number.
  negative.CheckInterval = -minutes(5);
  for (const Case& c : std::vector<Case>{
           {"staging",
            staging,
            {"remote-server: " + std::string(StagingRemoteServer) + "  # (default)",
             "check-interval: 60  # minutes (default)", "cutoff-date: \"\"", "patch-delay: \"\""}},
           {"two hours",
            two_hours,
            {"check-interval: 120  # minutes", "dial-timeout: 12s  # (default)"}},
           {"trailing slash",
            slash,
            {"remote-server: " + kRemote + "/", "cutoff-date: \"\"" + kOnlyHosted,
             "patch-delay: \"\"" + kOnlyHosted}},
           {"negative interval", negative, {"check-interval: -5  # manually refresh"}},
       }) {
    SCOPED_TRACE(c.name);
    std::string out = c.cfg.RenderWithDefaults("yaml").value();
    for (const std::string& line : c.want_lines) {
      // The line ends on both sides stop partial matches. The first output line has none before
      // it, so ca-certs could not be checked this way.
      EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << out;
    }
  }
}

TEST(RenderTest, UnknownLevelNumberIsEmptyText) {
  Config c;
  c.LogLevel = 9;
  EXPECT_EQ(c.RenderKeys({"log-level"}, "yaml").value(), "log-level: \"\"\n");
}

// The keys are asked for in the opposite order to show that the table's order wins.
TEST(RenderKeysTest, PicksKeysInAlphabeticalOrder) {
  Config c;
  EXPECT_EQ(c.RenderKeys({"log-level", "check-interval"}, "yaml").value(),
            "check-interval: 60  # minutes (default)\nlog-level: WARNING\n");
  EXPECT_EQ(c.RenderKeys({"log-level", "check-interval"}, "json").value(),
            "{\"check-interval\":60,\"log-level\":\"WARNING\"}");
  Config t;
  t.Client.DialTimeout = seconds(30);
  EXPECT_EQ(t.RenderKeys({"dial-timeout"}, "yaml").value(), "dial-timeout: 30s\n");
  EXPECT_EQ(t.RenderKeys({"dial-timeout"}, "json").value(), "{\"dial-timeout\":30000000000}");
  EXPECT_EQ(c.RenderKeys({}, "yaml").value(), "{}\n");
  EXPECT_EQ(c.RenderKeys({}, "json").value(), "{}");
}

TEST(RenderKeysTest, Errors) {
  Config c;
  EXPECT_EQ(c.RenderKeys({"log-level", "colour"}, "yaml").err().Message(),
            "unknown config field \"colour\"");
  EXPECT_EQ(c.RenderKeys({"config-path"}, "json").err().Message(),
            "unknown config field \"config-path\"");
  EXPECT_EQ(c.RenderKeys({"log-level"}, "xml").err().Message(), "unrecognized format \"xml\"");
  EXPECT_EQ(c.RenderWithDefaults("YAML").err().Message(), "unrecognized format \"YAML\"");
  EXPECT_EQ(c.RenderWithDefaults("").err().Message(), "unrecognized format \"\"");
}

TEST(KeyTableTest, OmitEmptyDropsEmptyTextsAndFalseOnly) {
  Config c;
  // A zero interval is an integer in the table, so omit_empty must keep it.
  c.CheckInterval = base::Duration(0);
  internal::KeyTable t = internal::ToSerializableMap(c, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.push_back(k);
  // log-level of an unset level is the empty text, dial-timeout 0 is left out.
  EXPECT_EQ(keys, std::vector<std::string>{"check-interval"});
  // The interval is set and the timeout is zero, so one of the 12 keys is missing; WithDefaults
  // fills in the timeout and brings it back.
  EXPECT_EQ(internal::ToSerializableMap(c, false).size(), 11u);
  EXPECT_EQ(internal::ToSerializableMap(c.WithDefaults(), false).size(), 12u);
}

TEST(KeyTableTest, CheckIntervalMinutesTruncate) {
  Config c;
  // 90 minutes 59 seconds would round to 91, so 90 shows that the seconds are cut off.
  c.CheckInterval = minutes(90) + seconds(59);
  EXPECT_EQ(internal::ToSerializableMap(c, false)["check-interval"], internal::KeyValue::Int(90));
}

}  // namespace
}  // namespace vexlor::config

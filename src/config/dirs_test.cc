/*
 * Checks the directory resolution against made-up environments. Most cases go through the function
 * that takes explicit inputs and returns its result. The last tests call the variant that exits
 * the process or sets the globals, so they need a child process or must restore what they change.
 */
#include "config/dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vexlor::config {
namespace {

// The lambda owns a copy of the map, so the lookup stays valid after the argument is gone. An
// absent variable gives the empty text, as ProcessEnv does.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view key) {
    auto it = vars.find(std::string(key));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Spelled out again rather than taken from the code, so a change of wording shows up as a failure.
std::string Missing(const std::string& key) {
  return "cannot set up working directory, either build with ldflags or provide " + key +
         " environment variable";
}

TEST(DirsTest, Resolution) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string version;
    Directories preset;
    Directories want;
    std::string want_err;
  };
  const std::string rel = "v11.0.2";
  // With common "/built" and an empty data entry, PLIX_COMMON is ignored and PLIX_DATA supplies
  // "/d". In the devel row with only PLIX_DATA, common falls back to TMPDIR, "/t". Paths such as
  // "rel/../d" must come through uncleaned.
  for (const Case& c : std::vector<Case>{
           {"both set", {{"PLIX_COMMON", "/c"}, {"PLIX_DATA", "/d"}}, rel, {}, {"/c", "/d"}},
           {"values unchanged",
            {{"PLIX_COMMON", "/var/x/"}, {"PLIX_DATA", "rel/../d"}, {"TMPDIR", "/t"}},
            rel,
            {},
            {"/var/x/", "rel/../d"}},
           {"release without common", {{"PLIX_DATA", "/d"}}, rel, {}, {}, Missing("PLIX_COMMON")},
           {"release without data", {{"PLIX_COMMON", "/c"}}, rel, {}, {}, Missing("PLIX_DATA")},
           {"release without both", {}, rel, {}, {}, Missing("PLIX_COMMON")},
           {"release with empty common",
            {{"PLIX_COMMON", ""}, {"PLIX_DATA", "/d"}},
            rel,
            {},
            {},
            Missing("PLIX_COMMON")},
           {"release, TMPDIR does not help",
            {{"TMPDIR", "/t"}},
            rel,
            {},
            {},
            Missing("PLIX_COMMON")},
           {"devel without anything", {}, "devel", {}, {"/tmp", "/tmp"}},
           {"devel with empty TMPDIR", {{"TMPDIR", ""}}, "devel", {}, {"/tmp", "/tmp"}},
           {"devel with TMPDIR",
            {{"TMPDIR", "/var/tmp/x"}},
            "devel",
            {},
            {"/var/tmp/x", "/var/tmp/x"}},
           {"devel with data only",
            {{"PLIX_DATA", "/d"}, {"TMPDIR", "/t"}},
            "devel",
            {},
            {"/t", "/d"}},
           {"version must be exactly devel", {}, "Devel", {}, {}, Missing("PLIX_COMMON")},
           {"common fixed at build",
            {{"PLIX_DATA", "/d"}, {"PLIX_COMMON", "/ignored"}},
            rel,
            {"/built", ""},
            {"/built", "/d"}},
           {"both fixed at build", {}, rel, {"/bc", "/bd"}, {"/bc", "/bd"}},
           {"data fixed, common missing", {}, rel, {"", "/bd"}, {}, Missing("PLIX_COMMON")},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ResolveDirectories(EnvOf(c.env), c.version, c.preset);
    EXPECT_EQ(r.err().Message(), c.want_err);
    // Rows that expect an error have no directories to compare.
    if (c.want_err.empty()) {
      EXPECT_EQ(r.value().common_dir, c.want.common_dir);
      EXPECT_EQ(r.value().data_dir, c.want.data_dir);
    }
  }
}

TEST(DirsTest, PlixOrDevelDir) {
  EXPECT_EQ(PlixOrDevelDir(EnvOf({{"K", "/v"}}), "K", "/dev", "v11.0.2").value(), "/v");
  EXPECT_EQ(PlixOrDevelDir(EnvOf({}), "K", "/dev", "devel").value(), "/dev");
  EXPECT_EQ(PlixOrDevelDir(EnvOf({}), "K", "/dev", "v11.0.2").err().Message(), Missing("K"));
}

TEST(DirsTest, VersionIsABuildSetting) {
  EXPECT_TRUE(Version == "devel" || Version == "v11.0.2") << Version;
}

TEST(DirsDeathTest, ProcessExitsWithStatus2AndTheMessage) {
  // This style runs the binary afresh for the child instead of only forking, which suits a process
  // that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ResolveDirectoriesOrExit(EnvOf({{"PLIX_DATA", "/d"}}), "v11.0.2"),
              ::testing::ExitedWithCode(2),
              "^cannot set up working directory, either build with ldflags or provide "
              "PLIX_COMMON environment variable\n$");
}

TEST(DirsTest, ProcessVariablesAreSet) {
  std::string common = CommonDir, data = DataDir;
  // Cleared because a value already present would win over the variables below.
  CommonDir.clear();
  DataDir.clear();
  ResolveDirectoriesOrExit(EnvOf({{"PLIX_COMMON", "/c"}, {"PLIX_DATA", "/d"}}), "v11.0.2");
  EXPECT_EQ(CommonDir, "/c");
  EXPECT_EQ(DataDir, "/d");
  // Put back for other tests in the same process, since the exiting variant takes these globals as
  // its preset.
  CommonDir = common;
  DataDir = data;
}

}  // namespace
}  // namespace vexlor::config

/*
 * Tests the module naming on literal versions and the Payload reader on real directories. The
 * naming tests call ParseModule directly; the others use a fixture that writes files into a
 * temporary payload directory and gives Parse a context with a capturing logger, so that both the
 * returned Info and the logged warnings can be checked. Error texts are compared in full or by
 * their beginning, so their wording is tested too.
 */
#include "payload/payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"

namespace vexlor::payload {
namespace {

using CaptureLogger = logging::testing::CaptureLogger;

TEST(ParseModuleTest, WorkedExamples) {
  struct Case {
    std::string version, revision, module_version, module_name;
  };
  // Version and Name differ in two rows only: "~2.1" stays in Version and is missing from Name,
  // and "+" stays in Version but is "_" in Name. Revision 102.1 adds just 102.
  const Case cases[] = {
      {"5.15.0-91.101-generic", "102.1", "vexlor_Orvalle_5_15_0_91_101_generic_102",
       "vexlor_Orvalle_5_15_0_91_101_generic_102"},
      {"5.4.0-150.167~2.1-generic", "99", "vexlor_Orvalle_5_4_0_150_167~2_1_generic_99",
       "vexlor_Orvalle_5_4_0_150_167_generic_99"},
      {"5.15.0-1052.57+fips-azure", "7", "vexlor_Orvalle_5_15_0_1052_57+fips_azure_7",
       "vexlor_Orvalle_5_15_0_1052_57_fips_azure_7"},
      {"6.8.0-45.45.1-generic", "2", "vexlor_Orvalle_6_8_0_45_45_1_generic_2",
       "vexlor_Orvalle_6_8_0_45_45_1_generic_2"},
      // Text outside the match stays (then its "." and "-" become "_");
      // an empty revision appends nothing.
      {"x-5.15.0-91.101-generic", "", "x_vexlor_Orvalle_5_15_0_91_101_generic_",
       "x_vexlor_Orvalle_5_15_0_91_101_generic_"},
  };
  for (const auto& c : cases) {
    auto m = ParseModule(Meta{c.version, c.revision});
    ASSERT_TRUE(m.ok()) << c.version << ": " << m.err().Message();
    EXPECT_EQ(m->Version, c.module_version) << c.version;
    EXPECT_EQ(m->Filename, c.module_version + ".ko") << c.version;
    EXPECT_EQ(m->Name, c.module_name) << c.version;
  }
}

TEST(ParseModuleTest, VersionsWithoutKernelVersion) {
  // The first has nothing like the ".101" of a full version and the second has no flavour, so both
  // are refused although they look like kernel versions.
  for (std::string v : {"5.15.0-91-generic", "5.15.0-91.101", "", "garbage"}) {
    auto m = ParseModule(Meta{v, "1"});
    ASSERT_FALSE(m.ok()) << v;
    EXPECT_EQ(m.err().Message(),
              "cannot determine module names from vexlor meta version \"" + v + "\"");
  }
}

TEST(InfoTest, LockfileName) {
  Info info;
  info.Meta = Meta{"5.15.0-91.101-generic", "102.1"};
  info.Module = *ParseModule(info.Meta);
  EXPECT_EQ(info.Module.Filename, "vexlor_Orvalle_5_15_0_91_101_generic_102.ko");
  EXPECT_EQ(info.LockfileName(), "vexlor_Orvalle_5_15_0_91_101_generic_102_102.1");
}

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Context(), logger_);
    dir_ = tmp_.Join("payload");
  }
  // Creates dir_ on first use, since SetUp only names it and a test may need it missing. An Error
  // is true when it holds a failure, so ASSERT_FALSE demands success; a failed ASSERT leaves this
  // helper but not the calling test.
  void Write(const std::string& name, const std::string& content) {
    ASSERT_FALSE(base::MkdirAll(dir_, 0700));
    ASSERT_FALSE(base::WriteFile(base::PathJoin({dir_, name}), content, 0600));
  }

  base::TempDir tmp_;
  std::string dir_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
};

TEST_F(PayloadTest, NoDirectoryOrNoMeta) {
  Payload p(dir_);
  auto info = p.Parse(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->Installed);
  EXPECT_FALSE(*p.IsDead());
  ASSERT_FALSE(base::MkdirAll(dir_, 0700));
  // Parse must return before it opens this list: with no meta, Fixes stays empty and no warning is
  // logged.
  Write("cvelist.yaml", "CVE-1: {patched: true}\n");
  info = p.Parse(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->Installed);
  EXPECT_TRUE(info->Fixes.empty());
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(PayloadTest, FullPayload) {
  // The list under extra passes because the key is unknown, and the unquoted 102.1 is taken as
  // text, not as a number.
  Write("meta", "version: 5.15.0-91.101-generic\nrevision: 102.1\nextra: [1, 2]\n");
  // CVE-2 is written first, so finding CVE-1 at index 0 below shows the sorting.
  Write("cvelist.yaml", "CVE-2:\n  patched: true\nCVE-1:\n  description: d\n");
  Write("vexlor_Orvalle_5_15_0_91_101_generic_102.ko", "module");
  auto info = Payload(dir_).Parse(ctx_);
  ASSERT_TRUE(info.ok()) << info.err().Message();
  EXPECT_TRUE(info->Installed);
  EXPECT_EQ(info->Meta, (Meta{"5.15.0-91.101-generic", "102.1"}));
  EXPECT_EQ(info->Module.Name, "vexlor_Orvalle_5_15_0_91_101_generic_102");
  ASSERT_EQ(info->Fixes.size(), 2u);
  EXPECT_EQ(info->Fixes[0]->Name, "CVE-1");
  EXPECT_FALSE(info->DeadBranch);
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(PayloadTest, MissingOrBadCVEFileWarnsOnce) {
  Write("meta", "version: 5.15.0-91.101-generic\nrevision: \"102\"\n");
  auto info = Payload(dir_).Parse(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Installed);
  EXPECT_TRUE(info->Fixes.empty());
  EXPECT_EQ(logger_->Lines(),
            std::vector<std::string>{"WARNING cannot parse payload vulnerabilities: cannot open "
                                     "CVE file: open " +
                                     dir_ + "/cvelist.yaml: no such file or directory"});
  Write("cvelist.yaml", "- a list\n");
  info = Payload(dir_).Parse(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Installed);
  // The logger is shared by both calls: one line from the missing file, one from the list that is
  // not a mapping.
  EXPECT_EQ(logger_->Lines().size(), 2u);
  // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
  // decoder's own words open.
  EXPECT_EQ(logger_->Lines()[1].rfind(
                "WARNING cannot parse payload vulnerabilities: cannot decode CVE file: ", 0),
            0u);
}

TEST_F(PayloadTest, Failures) {
  struct Case {
    const char* name;
    std::string meta;
    std::string want_prefix;
  };
  // The first four rows fail while meta is decoded; the last three decode well and fail in
  // ParseModule, which needs a full kernel version.
  const Case cases[] = {
      {"not YAML", "version: [unclosed\n", "cannot parse payload meta file: "},
      {"a list", "- 1\n- 2\n", "cannot parse payload meta file: line 1: "},
      {"a scalar", "just text\n", "cannot parse payload meta file: line 1: "},
      {"version a map", "version: {a: 1}\n", "cannot parse payload meta file: line 1: "},
      {"version missing", "revision: 1\n",
       "cannot parse payload module: cannot determine module names from vexlor meta version \"\""},
      {"empty meta", "",
       "cannot parse payload module: cannot determine module names from vexlor meta version \"\""},
      {"no flavour", "version: 5.15.0-91.101\nrevision: 1\n",
       "cannot parse payload module: cannot determine module names from vexlor meta version "
       "\"5.15.0-91.101\""},
  };
  for (const auto& c : cases) {
    Write("meta", c.meta);
    auto info = Payload(dir_).Parse(ctx_);
    ASSERT_FALSE(info.ok()) << c.name;
    EXPECT_EQ(info.err().Message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << info.err().Message();
    // Reads the value beside an error, so the test depends on a failed Result still holding a zero
    // Info.
    EXPECT_FALSE(info->Installed) << c.name;
    EXPECT_TRUE(info->Module.Name.empty()) << c.name;
  }
}

TEST_F(PayloadTest, DeadBranchAnyKindOfFile) {
  Write("meta", "version: 5.15.0-91.101-generic\nrevision: 1\n");
  // One handle is used before and after the marker appears, so a cached answer would fail the
  // test.
  Payload p(dir_);
  EXPECT_FALSE(*p.IsDead());
  ASSERT_FALSE(base::MkdirAll(p.Path("dead-branch"), 0700));
  EXPECT_TRUE(*p.IsDead());
  auto info = p.Parse(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->DeadBranch);
}

TEST_F(PayloadTest, DeadBranchUnexaminable) {
  // The directory's place is taken by a file: it can be examined, but a
  // path inside it cannot (ENOTDIR, not "does not exist").
  ASSERT_FALSE(base::WriteFile(dir_, "", 0600));
  // Exists is true for the plain file, so IsDead passes its early return and gets to the failing
  // Stat.
  Payload p(dir_);
  auto dead = p.IsDead();
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.err().Message(), "cannot determine whether the kernel is obsolete: stat " +
                                      p.Path("dead-branch") + ": not a directory");
}

TEST_F(PayloadTest, Remove) {
  Write("meta", "version: 5.15.0-91.101-generic\nrevision: 1\n");
  // The nested directories show that the removal is recursive.
  ASSERT_FALSE(base::MkdirAll(base::PathJoin({dir_, "scripts", "x"}), 0700));
  Payload p(dir_);
  EXPECT_FALSE(p.Remove());
  EXPECT_FALSE(p.Exists());
  EXPECT_FALSE(p.Remove());  // already gone
}

}  // namespace
}  // namespace vexlor::payload

/*
 * Exercises the hold record through real files in a temporary directory. The tests write with
 * AddHold, ReleaseHolds or plain text, then read back with LoadHolds or compare the raw bytes.
 * Make supplies holds that differ by revision and kernel, so that a test spells out just the
 * fields it is about.
 */
#include "vexlor/hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"

namespace vexlor::vexlor {
namespace {

class HoldsTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  // Built from dir_.path(), so dir_ has to be declared first: members are initialized in the order
  // of their declaration.
  osutil::Files files_{"/", dir_.path(), dir_.path()};

  // Hash, time and reason are the same in each hold made here, so a test that needs them to differ
  // sets them itself.
  static Hold Make(std::string revision, std::string kernel = "5.15.0-91.101-generic") {
    Hold h;
    h.Revision = std::move(revision);
    h.Kernel = std::move(kernel);
    h.Module = "vexlor_Orvalle_5_15_0_91_101_generic_" + h.Revision;
    h.ArchiveSHA256 = std::string(64, 'a');
    h.Since = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, 0);
    h.Reason = std::string(kHoldReverted);
    h.Detail = "reverted by the administrator";
    return h;
  }
};

TEST_F(HoldsTest, MissingFileIsNoHold) {
  auto holds = LoadHolds(files_);
  ASSERT_TRUE(holds.ok()) << holds.err().Message();
  EXPECT_TRUE(holds.value().empty());
}

TEST_F(HoldsTest, RecordTextAndRoundTrip) {
  ASSERT_FALSE(AddHold(files_, Make("102")).err());
  // Compares the exact text, since a round trip alone would not notice a changed key order, time
  // format or missing final newline.
  EXPECT_EQ(base::ReadFile(HoldsPath(files_)).value(),
            "{\"holds\":[{\"revision\":\"102\",\"kernel\":\"5.15.0-91.101-generic\",\"module\":"
            "\"vexlor_Orvalle_5_15_0_91_101_generic_102\",\"archive_sha256\":\"" +
                std::string(64, 'a') +
                "\",\"since\":\"2026-03-04T05:06:07Z\",\"reason\":\"reverted\",\"detail\":"
                "\"reverted by the administrator\"}]}\n");
  struct stat st {};
  ASSERT_EQ(stat(HoldsPath(files_).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadHolds(files_).value(), std::vector<Hold>{Make("102")});
}

// The first hold of a revision says why it was held; only a missing
// archive hash is completed later.
TEST_F(HoldsTest, AddKeepsTheFirstHoldOfARevision) {
  Hold first = Make("102");
  first.ArchiveSHA256.clear();
  ASSERT_FALSE(AddHold(files_, first).err());
  Hold again = Make("102");
  again.Reason = std::string(kHoldCrashGuard);
  again.Since = base::Time::FromCivil(2027, 1, 1, 0, 0, 0, 0, 0);
  // `again` brings another reason, a later time and a hash. The stored hold must be `first` with
  // nothing but the hash taken over.
  auto stored = AddHold(files_, again);
  ASSERT_TRUE(stored.ok());
  Hold want = first;
  want.ArchiveSHA256 = again.ArchiveSHA256;
  EXPECT_EQ(stored.value(), want);
  // Another kernel's revision 102 is another patch.
  ASSERT_FALSE(AddHold(files_, Make("102", "5.15.0-94.104-generic")).err());
  auto holds = LoadHolds(files_).value();
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0], want);
  EXPECT_EQ(FindHold(holds, "5.15.0-94.104-generic", "102"), &holds[1]);
  EXPECT_EQ(FindHold(holds, "5.15.0-91.101-generic", "103"), nullptr);
  // Both holds carry the same hash, so this also shows that the first match in list order is
  // returned.
  EXPECT_EQ(FindHeldArchive(holds, std::string(64, 'a')), &holds[0]);
  EXPECT_EQ(FindHeldArchive(holds, ""), nullptr);
}

TEST_F(HoldsTest, ReleaseRemovesEveryKernelsHoldOfTheRevision) {
  ASSERT_FALSE(AddHold(files_, Make("102")).err());
  ASSERT_FALSE(AddHold(files_, Make("103")).err());
  ASSERT_FALSE(AddHold(files_, Make("102", "5.15.0-94.104-generic")).err());
  auto none = ReleaseHolds(files_, "7");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  // Two of the three holds go, one for each kernel, and come back in the order they were added;
  // 103 stays in the record.
  auto released = ReleaseHolds(files_, "102");
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released.value(),
            (std::vector<Hold>{Make("102"), Make("102", "5.15.0-94.104-generic")}));
  EXPECT_EQ(LoadHolds(files_).value(), std::vector<Hold>{Make("103")});
  ASSERT_EQ(ReleaseHolds(files_, "103").value().size(), 1u);
  // No hold left: no file left.
  EXPECT_FALSE(base::Exists(HoldsPath(files_)));
  EXPECT_TRUE(LoadHolds(files_).value().empty());
}

TEST_F(HoldsTest, UnreadableRecordsAreErrors) {
  // The cases cover a wrong type inside an entry, a wrong type for the list, a text that is no
  // time and JSON that is cut short.
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"holds\":[{\"revision\":7}]}\n",
       "json: cannot unmarshal number into field Hold.revision of type string"},
      {"{\"holds\":{}}\n", "json: cannot unmarshal object into field Holds.holds of type []Hold"},
      {"{\"holds\":[{\"since\":\"yesterday\"}]}\n", ""},
      {"{\"holds\":[", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFile(HoldsPath(files_), c.text, 0600));
    auto holds = LoadHolds(files_);
    EXPECT_FALSE(holds.ok()) << c.text;
    // An empty `want` asks for an error without fixing its text.
    if (!c.want.empty()) {
      EXPECT_EQ(holds.err().Message(), c.want);
    }
    // A change on top of an unreadable record is refused, never a reset.
    EXPECT_TRUE(AddHold(files_, Make("1")).err());
    EXPECT_EQ(base::ReadFile(HoldsPath(files_)).value(), c.text);
  }
}

}  // namespace
}  // namespace vexlor::vexlor

/*
 * Checks two things: how a Slice of shared CVE records is written as text and JSON, and how YAML
 * text becomes such a Slice. The writing tests build records in memory through Make. The reading
 * tests put YAML into a temporary directory and pass its path to ParseFile, or hand the text
 * straight to ParseText. Expected output and error texts are spelled out literally, so a change of
 * wording, key order or line ends in the code under test shows up here.
 */
#include "cve/cve.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace vexlor::cve {
namespace {

// Fills the record by position: name, description, bug, patched. The first three are texts, so two
// of them swapped in a call still compile and show only in the expected output.
std::shared_ptr<CVE> Make(std::string name, std::string desc, std::string bug, bool patched) {
  return std::make_shared<CVE>(CVE{std::move(name), std::move(desc), std::move(bug), patched});
}

TEST(SliceTest, MarshalYAMLOneUnpatchedCVE) {
  // The name is given in lower case while the expected heading has CVE-2023-1234, so this also
  // pins the upper-casing. The two-line description shows that the indent is applied per line and
  // not once for the whole text.
  Slice s{Make("cve-2023-1234", "first line\nsecond line", "1234567", false)};
  EXPECT_EQ(s.MarshalYAML(),
            "* CVE-2023-1234 TW: #1234567 (unpatched)\n"
            "  first line\n"
            "  second line");
}

TEST(SliceTest, MarshalYAMLGroups) {
  struct Case {
    const char* name;
    Slice slice;
    std::string want;
  };
  // The heading grows with what is set: the bug part appears only with a bug, and the unpatched
  // mark only without a patch. With the description "x\n" the text after its line end is an empty
  // line, which stays unindented, so "  x" is followed by two line ends before the next heading.
  const Case cases[] = {
      {"empty", Slice{}, ""},
      {"patched without bug or description", Slice{Make("CVE-1", "", "", true)}, "* CVE-1"},
      {"two groups joined by one line end",
       Slice{Make("a", "d1", "", true), Make("b", "", "7", false)},
       "* A\n  d1\n* B TW: #7 (unpatched)"},
      {"description ending in a line end keeps an empty line",
       Slice{Make("a", "x\n", "", true), Make("b", "", "", true)}, "* A\n  x\n\n* B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.slice.MarshalYAML(), c.want) << c.name;
  }
}

TEST(SliceTest, IndentLines) {
  struct Case {
    std::string in, want;
  };
  // Lines that are not empty get two spaces and lose their trailing blanks, tabs and carriage
  // returns. A line of three blanks therefore comes out as the bare two-space indent, while a line
  // with nothing in it stays without any indent.
  const Case cases[] = {
      {"a", "  a"},
      {"a  \nb\t", "  a\n  b"},
      {"a\n\nb", "  a\n\n  b"},
      {"a\n   \nb", "  a\n  \n  b"},  // a line of blanks is not empty
      {"", ""},
      {"a\r\nb", "  a\n  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.in), c.want) << c.in;
}

TEST(SliceTest, NumPatchedAndJSON) {
  Slice s{Make("A", "d <x>", "1", true), Make("B", "", "", false), Make("C", "", "", true)};
  EXPECT_EQ(s.NumPatched(), 2);
  EXPECT_EQ(base::GoJSON(s.ToJSON()),
            R"([{"Name":"A","Description":"d \u003cx\u003e","Bug":"1","Patched":true},)"
            R"({"Name":"B","Description":"","Bug":"","Patched":false},)"
            R"({"Name":"C","Description":"","Bug":"","Patched":true}])");
  // An empty Slice must give an empty array, not null, so readers can iterate without a special
  // case.
  EXPECT_EQ(base::GoJSON(Slice{}.ToJSON()), "[]");
}

// A Slice holds shared pointers, so plain copying duplicates the pointers and not the records.
// Clearing the description through b is visible through a, while c got records of its own from
// Clone before the change.
TEST(SliceTest, CopiesShareRecordsClonesDoNot) {
  Slice a{Make("A", "desc", "", true)};
  Slice b = a;
  Slice c = a.Clone();
  b[0]->Description.clear();
  EXPECT_EQ(a[0]->Description, "");
  EXPECT_EQ(c[0]->Description, "desc");
}

TEST(ParseFileTest, ReadsAndSortsByName) {
  base::TempDir dir;
  std::string path = dir.Join("cvelist.yaml");
  // WriteFile returns an error that tests true on failure, hence ASSERT_FALSE for success. The
  // keys are deliberately out of order, one is lower case, one record has an unknown key and one
  // is an empty map.
  ASSERT_FALSE(base::WriteFile(path,
                               "CVE-2023-2000:\n"
                               "  description: |\n"
                               "    two\n"
                               "    lines\n"
                               "  bug: 1234567\n"
                               "  patched: true\n"
                               "CVE-2023-1000:\n"
                               "  description: one\n"
                               "  extra: ignored\n"
                               "cve-2022-0001:\n"
                               "  patched: false\n"
                               "CVE-2024-0001: {}\n",
                               0600));
  auto r = ParseFile(path);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_EQ(r->size(), 4u);
  // Byte order: upper-case names before lower-case ones.
  EXPECT_EQ((*r)[0]->Name, "CVE-2023-1000");
  EXPECT_EQ((*r)[0]->Description, "one");
  // A key missing from the record leaves its member at the default: an empty bug here and false
  // for the patched flag below.
  EXPECT_EQ((*r)[0]->Bug, "");
  EXPECT_FALSE((*r)[0]->Patched);
  EXPECT_EQ((*r)[1]->Name, "CVE-2023-2000");
  // The literal block marked with | keeps its line ends, so the description ends in one. The plain
  // scalar of the record before it does not.
  EXPECT_EQ((*r)[1]->Description, "two\nlines\n");
  EXPECT_EQ((*r)[1]->Bug, "1234567");
  EXPECT_TRUE((*r)[1]->Patched);
  EXPECT_EQ((*r)[2]->Name, "CVE-2024-0001");
  // In byte order 'C' (0x43) comes before 'c' (0x63), so the 2022 entry lands last although its
  // year is the lowest.
  EXPECT_EQ((*r)[3]->Name, "cve-2022-0001");
  EXPECT_EQ(r->NumPatched(), 1);
}

TEST(ParseFileTest, BadInput) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_err_prefix;  // empty: success
    size_t want_len;
  };
  // Empty, null and comment-only documents count as success with no records, and a name with a
  // null body still yields one record. For decoding failures the expected prefix includes the line
  // number counted from 1: the bad boolean stands on the second line of its text. The syntax error
  // row checks only the leading part, since no more of the message is fixed here.
  const Case cases[] = {
      {"empty file", "", "", 0},
      {"null document", "~\n", "", 0},
      {"comment only", "# nothing\n", "", 0},
      {"null record", "CVE-1:\n", "", 1},
      {"a list", "- CVE-1\n- CVE-2\n", "cannot decode CVE file: line 1: cannot decode a sequence",
       0},
      {"a scalar", "hello\n", "cannot decode CVE file: line 1: cannot decode a scalar", 0},
      {"record is a list", "CVE-1: [a]\n",
       "cannot decode CVE file: line 1: cannot decode a sequence", 0},
      {"patched not a bool", "CVE-1:\n  patched: maybe\n",
       "cannot decode CVE file: line 2: cannot decode \"maybe\" as a boolean", 0},
      {"description a map", "CVE-1:\n  description: {a: b}\n",
       "cannot decode CVE file: line 2:", 0},
      {"syntax error", "CVE-1: [\n", "cannot decode CVE file: ", 0},
      {"yes is true", "CVE-1:\n  patched: yes\n", "", 1},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    // The same path is reused in each round, so the write must replace the former content
    // entirely.
    std::string path = dir.Join("cvelist.yaml");
    ASSERT_FALSE(base::WriteFile(path, c.content, 0600));
    auto r = ParseFile(path);
    if (c.want_err_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
      EXPECT_EQ(r->size(), c.want_len) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind with start position 0 can match only at the beginning, which makes this a test for
      // the prefix.
      EXPECT_EQ(r.err().Message().rfind(c.want_err_prefix, 0), 0u)
          << c.name << ": " << r.err().Message();
      // The result can still be read after a failure, and it must then hold no records, not even
      // ones decoded before the bad one.
      EXPECT_TRUE(r->empty());
    }
  }
}

TEST(ParseFileTest, MissingFile) {
  base::TempDir dir;
  auto r = ParseFile(dir.Join("nope"));
  ASSERT_FALSE(r.ok());
  // The message is built up from the step that failed, the path and the system's reason, so the
  // directory name must be inserted at run time.
  EXPECT_EQ(r.err().Message(),
            "cannot open CVE file: open " + dir.Join("nope") + ": no such file or directory");
}

TEST(ParseFileTest, DuplicateKeyLaterWins) {
  // The repeated key gives one record, not two, and the later bug 2 replaces 1. The quotes make
  // the numbers explicit texts.
  auto r = ParseText("A:\n  bug: '1'\nA:\n  bug: '2'\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]->Bug, "2");
}

}  // namespace
}  // namespace vexlor::cve

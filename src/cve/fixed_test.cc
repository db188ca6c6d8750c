/*
 * Covers the JSON and YAML forms of the fixed and excluded CVE records, then the time and
 * first-value helpers they rest on. Most tests build a record, encode it, compare the exact text
 * and decode it again. Key order and the difference between null, [] and a missing key are part of
 * what is checked. The failure cases also look at the value inside a failed result, because the
 * decoders return what they read before or beside the error.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "cve/cve.h"

namespace vexlor::cve {
namespace {

base::Json J(std::string_view text) {
  auto r = base::ParseJSON(text);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return *r;
}

// The emitter owns the text behind c_str, so it is copied into the returned string before the
// emitter goes away.
std::string Emit(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return out.c_str();
}

// Leaves Modified unset on purpose: the expected texts then show that an empty member is left out,
// between two that are written.
FixedCVEData Full() {
  FixedCVEData d;
  d.ID = "CVE-2023-1234";
  d.Published = "2023-01-02";
  d.RelatedOSNs = {"OSN-1", "OSN-2"};
  return d;
}

TEST(FixedCVEDataTest, Encodings) {
  FixedCVEData d = Full();
  EXPECT_EQ(base::GoJSON(d.ToJSON()),
            R"({"ID":"CVE-2023-1234","Published":"2023-01-02","RelatedOSNs":["OSN-1","OSN-2"]})");
  EXPECT_EQ(Emit(d.ToYAML()),
            "id: CVE-2023-1234\npublished: 2023-01-02\nrelatedOSNs:\n  - OSN-1\n  - OSN-2");
  // The same record is encoded again after the switch, which shows that compact mode changes only
  // the output form: in both encodings just the ID remains.
  d.SetCompact(true);
  EXPECT_EQ(base::GoJSON(d.ToJSON()), R"("CVE-2023-1234")");
  EXPECT_EQ(Emit(d.ToYAML()), "CVE-2023-1234");
  // The reverse of Full: Modified is set while Published and the related list are not, so those
  // two keys must be missing.
  FixedCVEData only;
  only.ID = "X";
  only.Modified = "m";
  EXPECT_EQ(base::GoJSON(only.ToJSON()), R"({"ID":"X","Modified":"m"})");
}

TEST(FixedCVEDataTest, DecodeCompactThenEncodeFull) {
  auto r = FixedCVEData::FromJSON(J(R"("CVE-2023-1234")"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, "CVE-2023-1234");
  EXPECT_TRUE(r->Published.empty());
  EXPECT_TRUE(r->Modified.empty());
  EXPECT_TRUE(r->RelatedOSNs.empty());
  // Reading the short form must not switch the record to compact mode. Otherwise the next line
  // would give a bare string instead of an object.
  EXPECT_FALSE(r->compact());
  EXPECT_EQ(base::GoJSON(r->ToJSON()), R"({"ID":"CVE-2023-1234"})");
}

TEST(FixedCVEDataTest, DecodeForms) {
  struct Case {
    const char* json;
    bool ok;
    FixedCVEData want;
  };
  FixedCVEData full = Full();
  FixedCVEData id_only;
  id_only.ID = "A";
  // The second row uses lower-case keys and an unknown x, so it passes only through the
  // case-insensitive match and the skipping of unknown keys. A null document and a null member
  // both leave defaults in place. A number or array as the whole document, or a number as the ID,
  // must fail.
  const Case cases[] = {
      {R"({"ID":"CVE-2023-1234","Published":"2023-01-02","RelatedOSNs":["OSN-1","OSN-2"]})", true,
       full},
      {R"({"id":"CVE-2023-1234","published":"2023-01-02","relatedosns":["OSN-1","OSN-2"],"x":1})",
       true, full},
      {R"("A")", true, id_only},
      {R"(null)", true, FixedCVEData{}},
      {R"({"ID":"A","Published":null})", true, id_only},
      {R"(5)", false, FixedCVEData{}},
      {R"([1])", false, FixedCVEData{}},
      {R"({"ID":7})", false, FixedCVEData{}},
  };
  for (const auto& c : cases) {
    auto r = FixedCVEData::FromJSON(J(c.json));
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    // For failing rows only the status is checked; the partial value is covered by a separate test
    // further down.
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
}

TEST(FixedCVEDataTest, DecodeYAML) {
  // A bare scalar is the compact YAML form and sets only the ID.
  auto r = FixedCVEData::FromYAML(YAML::Load("CVE-1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, "CVE-1");
  r = FixedCVEData::FromYAML(
      YAML::Load("id: CVE-2023-1234\npublished: 2023-01-02\nrelatedOSNs: [OSN-1, OSN-2]\n"));
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(*r, Full());
  // What the encoder writes reads back.
  r = FixedCVEData::FromYAML(YAML::Load(Emit(Full().ToYAML())));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Full());
  // A sequence is neither of the two accepted forms, and a sequence as the ID is not a text, so
  // both must be refused.
  EXPECT_FALSE(FixedCVEData::FromYAML(YAML::Load("[a, b]")).ok());
  EXPECT_FALSE(FixedCVEData::FromYAML(YAML::Load("id: [a]")).ok());
}

// Shared input for the round trip, compact and YAML tests. The first package has one record with
// related notices and one with only a modification date; the second has an empty list, which must
// stay [] and not turn into null.
FixedCVEsInfo Sample() {
  FixedCVEsInfo info;
  info.Timestamp = "2024-05-01T10:00:00Z";
  FixedCVEData b;
  b.ID = "CVE-2";
  b.Modified = "2024-01-01";
  info.KernelPackageFixes = std::vector<KernelPackageFixedCVEs>{
      {"linux-image-5.15.0-91-generic", std::vector<FixedCVEData>{Full(), b}},
      {"linux-image-5.15.0-92-generic", std::vector<FixedCVEData>{}},
  };
  info.InstalledKernels = std::vector<std::string>{"linux-image-5.15.0-91-generic"};
  info.PatchedCVEs = std::vector<std::string>{"ORVALLE-CVE-2023-1234"};
  info.Digest = "W/\"abc\"";
  return info;
}

// Must agree with Sample member by member and in the order in which ToJSON writes the keys. A
// change to one needs the same change here.
constexpr const char* kSampleJSON =
    R"({"Timestamp":"2024-05-01T10:00:00Z","Kernel-Package-Fixes":[)"
    R"({"Package":"linux-image-5.15.0-91-generic","Fixed-CVEs":[)"
    R"({"ID":"CVE-2023-1234","Published":"2023-01-02","RelatedOSNs":["OSN-1","OSN-2"]},)"
    R"({"ID":"CVE-2","Modified":"2024-01-01"}]},)"
    R"({"Package":"linux-image-5.15.0-92-generic","Fixed-CVEs":[]}],)"
    R"("Installed-Kernels":["linux-image-5.15.0-91-generic"],)"
    R"("Patched-CVEs":["ORVALLE-CVE-2023-1234"],"Digest":"W/\"abc\""})";

TEST(FixedCVEsInfoTest, JSONRoundTrip) {
  FixedCVEsInfo info = Sample();
  EXPECT_EQ(base::GoJSON(info.ToJSON()), kSampleJSON);
  // Decodes the literal rather than the encoder's output, so a mistake made alike in both
  // directions would still be noticed.
  auto back = FixedCVEsInfo::FromJSON(J(kSampleJSON));
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(*back, info);
}

TEST(FixedCVEsInfoTest, EmptyAndAbsentLists) {
  // Empty sets the lists to present but empty, while a default-constructed info leaves them
  // absent. The two must remain distinct in JSON, as [] and null.
  EXPECT_EQ(base::GoJSON(FixedCVEsInfo::Empty().ToJSON()),
            R"({"Timestamp":"","Kernel-Package-Fixes":[],"Installed-Kernels":[],)"
            R"("Patched-CVEs":[],"Digest":""})");
  EXPECT_EQ(base::GoJSON(FixedCVEsInfo{}.ToJSON()),
            R"({"Timestamp":"","Kernel-Package-Fixes":null,"Installed-Kernels":null,)"
            R"("Patched-CVEs":null,"Digest":""})");
  // The same distinction in the other direction: null must leave the optional unset, and [] must
  // set it to an empty list.
  auto r = FixedCVEsInfo::FromJSON(J(R"({"Installed-Kernels":null,"Patched-CVEs":[]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->InstalledKernels.has_value());
  ASSERT_TRUE(r->PatchedCVEs.has_value());
  EXPECT_TRUE(r->PatchedCVEs->empty());
}

TEST(FixedCVEsInfoTest, CompactForm) {
  FixedCVEsInfo info = Sample();
  // One call on the info has to reach the records inside each package. Package names and the other
  // lists keep their full form.
  info.SetCompact(true);
  EXPECT_EQ(base::GoJSON(info.ToJSON()),
            R"({"Timestamp":"2024-05-01T10:00:00Z","Kernel-Package-Fixes":[)"
            R"({"Package":"linux-image-5.15.0-91-generic","Fixed-CVEs":["CVE-2023-1234","CVE-2"]},)"
            R"({"Package":"linux-image-5.15.0-92-generic","Fixed-CVEs":[]}],)"
            R"("Installed-Kernels":["linux-image-5.15.0-91-generic"],)"
            R"("Patched-CVEs":["ORVALLE-CVE-2023-1234"],"Digest":"W/\"abc\""})");
  // The compact form reads back as records holding only the ID.
  auto back = FixedCVEsInfo::FromJSON(J(base::GoJSON(info.ToJSON())));
  ASSERT_TRUE(back.ok());
  // The short form carries no dates, so the original cannot be restored from it; only the ID
  // survives the trip.
  EXPECT_EQ((*back->KernelPackageFixes)[0].FixedCVEs->at(0).ID, "CVE-2023-1234");
  EXPECT_TRUE((*back->KernelPackageFixes)[0].FixedCVEs->at(0).Published.empty());
}

TEST(FixedCVEsInfoTest, YAMLKeysInOrder) {
  FixedCVEsInfo info = Sample();
  // Compact mode keeps the expected layout short, with each CVE as a plain list item. The empty
  // list of the second package must still be printed as [].
  info.SetCompact(true);
  // Laid out by yaml-cpp's emitter here; the status renderer has its own.
  EXPECT_EQ(Emit(info.ToYAML()),
            "timestamp: 2024-05-01T10:00:00Z\n"
            "kernel-package-fixes:\n"
            "  - package: linux-image-5.15.0-91-generic\n"
            "    fixed-cves:\n"
            "      - CVE-2023-1234\n"
            "      - CVE-2\n"
            "  - package: linux-image-5.15.0-92-generic\n"
            "    fixed-cves:\n"
            "      []\n"
            "installed-kernels:\n"
            "  - linux-image-5.15.0-91-generic\n"
            "patched-cves:\n"
            "  - ORVALLE-CVE-2023-1234\n"
            "digest: W/\"abc\"");
}

TEST(FixedCVEsInfoTest, DecodeFailureKeepsWhatCameBefore) {
  // A fixed-CVE entry that is neither text nor object stops the decoding;
  // the members before it are kept.
  auto r = FixedCVEsInfo::FromJSON(
      J(R"({"Timestamp":"t","Kernel-Package-Fixes":[{"Package":"p","Fixed-CVEs":["A",5]}],)"
        R"("Digest":"d"})"));
  ASSERT_FALSE(r.ok());
  // Timestamp stands before the failing list in the text and is kept. Digest stands after it and
  // stays empty, because an error in the package list ends the decoding at once.
  EXPECT_EQ(r->Timestamp, "t");
  EXPECT_EQ(r->Digest, "");
  // A member of the wrong type is skipped; the others are decoded.
  r = FixedCVEsInfo::FromJSON(J(R"({"Timestamp":5,"Digest":"d"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(),
            "json: cannot unmarshal number into field FixedCVEsInfo.Timestamp of type string");
  // A wrong type in a text member is only remembered, so decoding goes on and Digest is still
  // filled although the result is not ok.
  EXPECT_EQ(r->Digest, "d");
  // An array cannot stand for the whole record, even when it is empty.
  EXPECT_FALSE(FixedCVEsInfo::FromJSON(J("[]")).ok());
}

TEST(ExcludedCVEDataTest, JSONAndYAML) {
  ExcludedCVEData d;
  EXPECT_EQ(base::GoJSON(d.ToJSON()), "{}");
  // The half second is given as 500000000 nanoseconds and the offset as 3600 seconds, which must
  // come out as .5 and +01:00.
  d.RefreshTimestamp = base::Time::FromCivil(2024, 3, 4, 5, 6, 7, 500000000, 3600);
  ExcludedCVEsByQSN q1;
  q1.ID = "OSN-1";
  q1.CVEIDs = std::vector<std::string>{"CVE-1", "CVE-2"};
  q1.Timestamp = base::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
  // In JSON an empty record still shows a null list and an empty id, but in YAML it shrinks to {}.
  // Both are expected below.
  ExcludedCVEsByQSN q2;  // nothing set
  d.CVEsByQSN = {q1, q2};
  const std::string want =
      R"({"refresh_timestamp":"2024-03-04T05:06:07.5+01:00","excluded_qsns":[)"
      R"({"CVE-IDs":["CVE-1","CVE-2"],"id":"OSN-1","timestamp":"2024-01-01T00:00:00Z"},)"
      R"({"CVE-IDs":null,"id":""}]})";
  EXPECT_EQ(base::GoJSON(d.ToJSON()), want);
  EXPECT_EQ(Emit(d.ToYAML()),
            "refresh-timestamp: 2024-03-04T05:06:07.5+01:00\n"
            "excluded-qsns:\n"
            "  - CVE-IDs:\n"
            "      - CVE-1\n"
            "      - CVE-2\n"
            "    id: OSN-1\n"
            "    timestamp: 2024-01-01T00:00:00Z\n"
            "  - {}");
  auto back = ExcludedCVEData::FromJSON(J(want));
  ASSERT_TRUE(back.ok()) << back.err().Message();
  // The comparison covers the offsets of the times too, so the +01:00 must survive the round trip
  // and not be turned into UTC.
  EXPECT_EQ(*back, d);
  // Text that is not a time must give an error, not a zero time.
  EXPECT_FALSE(ExcludedCVEData::FromJSON(J(R"({"refresh_timestamp":"yesterday"})")).ok());
}

TEST(TimeJSONTest, ZeroAndRange) {
  // A default Time is written as the first instant of year 1, and the same text has to be read
  // back as a zero time although that year is otherwise out of range.
  EXPECT_EQ(TimeJSONText(base::Time()), "0001-01-01T00:00:00Z");
  auto t = TimeFromJSON(base::Json("0001-01-01T00:00:00Z"));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsZero());
  // Well formed, but year 900 lies outside the accepted 1678 to 2261, so it must be refused.
  EXPECT_FALSE(TimeFromJSON(base::Json("0900-01-01T00:00:00Z")).ok());
  EXPECT_FALSE(TimeFromJSON(base::Json(5)).ok());
  t = TimeFromJSON(base::Json("2024-01-02T03:04:05.123-07:00"));
  ASSERT_TRUE(t.ok());
  // The fraction and the offset come back as they were given, with no padding of .123 to nine
  // digits.
  EXPECT_EQ(TimeJSONText(*t), "2024-01-02T03:04:05.123-07:00");
}

TEST(DecodeFirstValueTest, Cases) {
  struct Case {
    std::string text;
    std::string err;  // empty: success
  };
  // Input without any value gives EOF, and a value that is cut off gives unexpected EOF. Text
  // after the first complete value is ignored, whether it is garbage or a second object.
  const Case cases[] = {
      {"", "EOF"},
      {" \n", "EOF"},
      {"{\"a\":1}\ntrailing garbage", ""},
      {"{\"a\":1}{\"b\":2}", ""},
      {"{\"a\":", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFirstValue(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.err().Message();
      // The successful rows all start with an object whose a is 1. In the row with two objects
      // this shows that the first one was taken.
      EXPECT_EQ((*r)["a"], 1);
    } else {
      EXPECT_EQ(r.err().Message(), c.err) << c.text;
    }
  }
  // Invalid from the start rather than cut off; only the failure is checked here, not the message.
  EXPECT_FALSE(DecodeFirstValue("nope").ok());
}

}  // namespace
}  // namespace vexlor::cve

/*
 * Checks the records by comparing whole encoded texts, which pins key order, omission and escaping
 * at once, and by decoding literal bodies that Parse turns into Json values. The later tests cover
 * what surrounds the records: the API error form, the limits of DecodeBody, and the message text
 * and status matching of request errors.
 */
#include "apiclient/records.h"

#include <gtest/gtest.h>

#include "apiclient/apiclient.h"
#include "apiclient/errors.h"
#include "base/json.h"

namespace vexlor::apiclient {
namespace {

using base::GoJSON;
using base::Json;

// Uses EXPECT_TRUE because gtest's fatal ASSERT macros work only in functions that return void. A
// body that does not parse is recorded as a failure, and the function still goes on to return *j.
Json Parse(const std::string& text) {
  auto j = DecodeBody(text);
  EXPECT_TRUE(j.ok()) << text << ": " << j.err().Message();
  return *j;
}

TEST(Records, StatusReportKeyOrderAndOmission) {
  ClientStatusReport empty;
  EXPECT_EQ(GoJSON(empty.ToJSON()),
            R"({"Boot-Time":"","Client-Version":"","Kernel":"","Last-Check":"","Uptime":0,)"
            R"("Kernel-Build-Date":""})");

  ClientStatusReport r;
  r.AdditionalData = {{"zeta", "1"}, {"hostname", "h<1>&"}};
  r.Architecture = "x86_64";
  r.BootTime = "2024-01-02T03:04:05Z";
  r.CPUModel = "cpu";
  r.ClientVersion = "v11.0.2";
  r.Codename = "jammy";
  r.Cutoff = "2024-01-01T00:00:00Z";
  r.Kernel = "5.15.0-91-generic";
  r.LastCheck = "0001-01-01T00:00:00Z";
  r.VexlorState = "applied";
  r.VexlorVersion = "101.1";
  r.MachineID = "mid";
  r.Uptime = 3600;
  r.KernelBuildDate = "2023-11-30T10:00:00+01:00";
  r.PatchDelay = 5400;
  r.InstalledKernels = {"linux-image-a", "linux-image-b"};
  EXPECT_EQ(GoJSON(r.ToJSON()),
            R"({"Additional-Data":{"hostname":"h\u003c1\u003e\u0026","zeta":"1"},)"
            R"("Architecture":"x86_64","Boot-Time":"2024-01-02T03:04:05Z","CPU-Model":"cpu",)"
            R"("Client-Version":"v11.0.2","Codename":"jammy","Cutoff":"2024-01-01T00:00:00Z",)"
            R"("Kernel":"5.15.0-91-generic","Last-Check":"0001-01-01T00:00:00Z",)"
            R"("Vexlor-State":"applied","Vexlor-Version":"101.1","Machine-Id":"mid",)"
            R"("Uptime":3600,"Kernel-Build-Date":"2023-11-30T10:00:00+01:00",)"
            R"("Patch-Delay":5400,"Installed-Kernels":["linux-image-a","linux-image-b"]})");
  auto back = ClientStatusReport::FromJSON(r.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(GoJSON(back->ToJSON()), GoJSON(r.ToJSON()));
}

TEST(Records, PingKeyOrderAndOmission) {
  ClientPingPatchStatus p;
  EXPECT_EQ(GoJSON(p.ToJSON()),
            R"({"Id":"","PatchState":"","ClientVersion":"","PatchVersion":"","PingType":"",)"
            R"("Uptime":0})");
  p.Architecture = "arm64";
  p.Id = "cid";
  p.Kernel = "6.1";
  p.PatchState = "applied";
  p.ClientVersion = "devel";
  p.PatchVersion = "7";
  p.PingType = "ping_0_rebooted";
  p.Uptime = 12;
  p.PatchApplicationDuration = 3;
  EXPECT_EQ(GoJSON(p.ToJSON()),
            R"({"Architecture":"arm64","Id":"cid","Kernel":"6.1","PatchState":"applied",)"
            R"("ClientVersion":"devel","PatchVersion":"7","PingType":"ping_0_rebooted",)"
            R"("Uptime":12,"PatchApplicationDuration":3})");
}

TEST(Records, FixedCVEsRequestListsAlwaysWritten) {
  ListFixedCVEsRequest r;
  EXPECT_EQ(GoJSON(r.ToJSON()), R"({"Kernel-Packages":null,"Patched-CVEs":null})");
  r.ClientVersion = "v1";
  r.Kernel = "k";
  // An engaged but empty list must give [], where the unset list above gave null.
  r.KernelPackages.emplace();
  r.PatchedCVEs = std::vector<std::string>{"CVE-2023-1"};
  EXPECT_EQ(GoJSON(r.ToJSON()), R"({"Client-Version":"v1","Kernel":"k","Kernel-Packages":[],)"
                                R"("Patched-CVEs":["CVE-2023-1"]})");
}

TEST(Records, RegistrationAndInfoDecoding) {
  // Keys match regardless of case; unknown keys are ignored.
  auto info = ClientInfo::FromJSON(Parse(R"({"ID":"abc","TIER":"free","other":[1,2]})"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Id, "abc");
  EXPECT_EQ(info->Tier, "free");
  EXPECT_FALSE(info->Directives.has_value());

  // Report-Hostname matches the reader's lowercase name, and encoding writes the lowercase key
  // again. The body has no tier, so the field stays empty and is left out.
  auto reg = ClientRegistration::FromJSON(
      Parse(R"({"id":"i","token":"t","directives":{"Report-Hostname":true}})"));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->Token, "t");
  ASSERT_TRUE(reg->Directives.has_value());
  EXPECT_TRUE(reg->Directives->ReportHostname);
  EXPECT_EQ(GoJSON(reg->ToJSON()),
            R"({"id":"i","token":"t","directives":{"report-hostname":true}})");

  // Presence alone puts the key in the text, even with the flag off.
  ClientRegistration empty_directives;
  empty_directives.Directives.emplace();
  EXPECT_EQ(GoJSON(empty_directives.ToJSON()), R"({"directives":{}})");

  struct Bad {
    std::string body, err;
  };
  // The first two bodies are not objects, so their messages name just the record type. The last
  // one fails inside the nested record, so its message names Directives and not ClientInfo.
  const Bad bad[] = {
      {R"([1,2])", "json: cannot unmarshal array into value of type ClientInfo"},
      {R"("text")", "json: cannot unmarshal string into value of type ClientInfo"},
      {R"({"id":5})", "json: cannot unmarshal number into field ClientInfo.id of type string"},
      {R"({"directives":{"report-hostname":"yes"}})",
       "json: cannot unmarshal string into field Directives.report-hostname of type bool"},
  };
  for (const Bad& b : bad) {
    auto r = ClientInfo::FromJSON(Parse(b.body));
    EXPECT_EQ(r.err().Message(), b.err) << b.body;
  }
  // null decodes to the empty record.
  EXPECT_TRUE(ClientInfo::FromJSON(Parse("null")).ok());
}

TEST(Records, VexlorLinkPresenceAndEmptiness) {
  auto absent = VexlorLink::FromJSON(Parse(R"({"hash":"ab","blocking_options":null})"));
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->IsEmpty());  // a hash without a URL offers no patch
  EXPECT_FALSE(absent->BlockingOptions.has_value());
  EXPECT_FALSE(absent->ExcludedCVEsByQSN.has_value());
  EXPECT_FALSE(absent->Timestamp.has_value());

  // The body differs from the encoded text below in four ways: URL becomes url, the empty
  // blocking_options goes, the element's null timestamp goes, and CVE-IDs comes before id. The
  // +02:00 offset must survive, so times may not be shifted to UTC.
  auto present = VexlorLink::FromJSON(
      Parse(R"({"URL":"https://cdn.example/p.tar.bz2","timestamp":"2024-05-06T07:08:09.5Z",)"
            R"("supported":"supported","sru_date":"2024-06-01T00:00:00Z","blocking_options":[],)"
            R"("excluded_qsns":[{"id":"QSN-1","CVE-IDs":["CVE-1"],"timestamp":null}],)"
            R"("excluded_cves_refresh_timestamp":"2024-05-06T00:00:00+02:00"})"));
  ASSERT_TRUE(present.ok()) << present.err().Message();
  EXPECT_FALSE(present->IsEmpty());
  ASSERT_TRUE(present->BlockingOptions.has_value());
  EXPECT_TRUE(present->BlockingOptions->empty());
  ASSERT_TRUE(present->ExcludedCVEsByQSN.has_value());
  ASSERT_EQ(present->ExcludedCVEsByQSN->size(), 1u);
  EXPECT_EQ((*present->ExcludedCVEsByQSN)[0].ID, "QSN-1");
  ASSERT_TRUE(present->Timestamp.has_value());
  EXPECT_EQ(present->Timestamp->RFC3339Nano(), "2024-05-06T07:08:09.5Z");
  ASSERT_TRUE(present->ExcludedCVEsRefreshTimestamp.has_value());
  // Empty lists are left out on encoding.
  EXPECT_EQ(GoJSON(present->ToJSON()),
            R"({"url":"https://cdn.example/p.tar.bz2","timestamp":"2024-05-06T07:08:09.5Z",)"
            R"("supported":"supported","sru_date":"2024-06-01T00:00:00Z",)"
            R"("excluded_qsns":[{"CVE-IDs":["CVE-1"],"id":"QSN-1"}],)"
            R"("excluded_cves_refresh_timestamp":"2024-05-06T00:00:00+02:00"})");

  // A value of the right JSON type must still fail when its text is not a time.
  auto bad_time = VexlorLink::FromJSON(Parse(R"({"timestamp":"yesterday"})"));
  EXPECT_FALSE(bad_time.ok());
}

// A fixed CVE may arrive as a bare id or as an object, and one list may mix the two; both become
// elements of the same vector.
TEST(Records, FixedCVEsResponseCompactAndFullForms) {
  auto r = ListFixedCVEsResponse::FromJSON(
      Parse(R"({"digest":"body-digest","fixed-cves":[{"Package":"linux-image-1",)"
            R"("Fixed-CVEs":["CVE-2023-1",{"ID":"CVE-2023-2","Published":"p"}]}]})"));
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Digest, "body-digest");
  ASSERT_TRUE(r->FixedCVEs.has_value());
  ASSERT_EQ(r->FixedCVEs->size(), 1u);
  const auto& pkg = (*r->FixedCVEs)[0];
  EXPECT_EQ(pkg.Package, "linux-image-1");
  ASSERT_TRUE(pkg.FixedCVEs.has_value());
  ASSERT_EQ(pkg.FixedCVEs->size(), 2u);
  EXPECT_EQ((*pkg.FixedCVEs)[0].ID, "CVE-2023-1");
  EXPECT_EQ((*pkg.FixedCVEs)[1].Published, "p");
}

TEST(Records, APIErrorForm) {
  // The empty third value is left out of the text, and the status 401 has no key there at all.
  APIError e{"bad token", "E1", "", "trace-1", 401};
  EXPECT_EQ(GoJSON(e.ToJSON()), R"({"error":"bad token","code":"E1","traceId":"trace-1"})");
  auto back = APIError::FromJSON(Parse(R"({"Error":"m","TRACEID":"t","statusCode":7})"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Message, "m");
  EXPECT_EQ(back->TraceID, "t");
  EXPECT_EQ(back->StatusCode, 0);  // never read from JSON
  EXPECT_EQ(MakeAPIError(e).Message(), "bad token");
}

TEST(DecodeBody, FirstValueLimitsAndBadInput) {
  struct Case {
    std::string body;
    std::string want;  // GoJSON of the value, or "error: ..."
  };
  // Decoding stops after the first value, so trailing bytes are no error. Blank input and input
  // cut off inside a value give different messages. Each of the two invalid UTF-8 bytes becomes
  // its own U+FFFD, bytes EF BF BD. The 20000 brackets are never closed, yet the depth error must
  // win over the end-of-input one.
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"a":2})", R"({"a":1})"},
      {"", "error: EOF"},
      {"  \n ", "error: EOF"},
      {R"({"a":)", "error: unexpected EOF"},
      {"\"\xff\xfe\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {std::string(20000, '['), "error: exceeded max depth"},
  };
  for (const Case& c : cases) {
    auto r = DecodeBody(c.body);
    std::string got = r.ok() ? GoJSON(*r) : "error: " + r.err().Message();
    EXPECT_EQ(got, c.want) << c.body.substr(0, 40);
  }
  // Bounds the depth limit from the other side: 5000 levels must pass, 20000 must not.
  EXPECT_TRUE(DecodeBody(std::string(5000, '[') + std::string(5000, ']')).ok());
}

TEST(Errors, RequestErrorTextAndIsStatusErr) {
  RequestError plain{401, "go away"};
  base::Error e = MakeRequestError(plain);
  EXPECT_EQ(e.Message(), "error response with status 401 (Unauthorized): \"go away\"");
  EXPECT_TRUE(IsStatusErr(e, 401));
  EXPECT_FALSE(IsStatusErr(e, 404));
  // The status is found through a %w wrap, so context can be added to an error without breaking
  // the check.
  EXPECT_TRUE(IsStatusErr(base::Errorf("wrapped: %w", e), 401));

  // An empty body drops the colon and the quotes as well.
  EXPECT_EQ(MakeRequestError({500, ""}).Message(),
            "error response with status 500 (Internal Server Error)");
  // 599 has no reason phrase, which leaves the parentheses empty. The body's quote and backslash
  // each gain a backslash, and the byte 0x01 appears as \x01.
  EXPECT_EQ(MakeRequestError({599, "x\"\\\x01"}).Message(),
            "error response with status 599 (): \"x\\\"\\\\\\x01\"");
  // An API error carrying 401 does not count, and neither does ErrNoContent for 204: IsStatusErr
  // goes by the kind of error and not by the number alone.
  EXPECT_FALSE(IsStatusErr(MakeAPIError({"m", "", "", "", 401}), 401));
  EXPECT_FALSE(IsStatusErr(ErrNoContent, 204));
}

}  // namespace
}  // namespace vexlor::apiclient

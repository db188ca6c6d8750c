// The service endpoints against a real HTTPS server playing the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "apiclient/apiclient.h"
#include "apiclient/testing/fixture.h"
#include "base/files.h"

namespace vexlor::apiclient {
namespace {

using base::Error;
using testing::ServiceTest;

using EndpointsTest = ServiceTest;

TEST_F(EndpointsTest, RegistrationInfoAndDeregistration) {
  Answer("POST", "/v1/client/machine-1", 200, "application/json",
         R"({"id":"cid","tier":"free","token":"mtoken","directives":{"report-hostname":true}})");
  // The route is given as the decoded path, while the request travels escaped; the recorded target
  // below shows the escaped form.
  Answer("GET", "/v1/client/a/b c/info", 200, "application/json", R"({"ID":"caps","Tier":"paid"})");
  // The empty 204 answer takes Request's separate path for that status, which needs neither a
  // content type nor a body.
  Answer("DELETE", "/v1/client/cid", 204, "", "");
  Start();
  auto c = NewClient();
  auto ctx = base::Background();

  auto reg = c->RegisterClient(ctx, "machine-1", {BearerAuthorizer("auth-token")});
  ASSERT_TRUE(reg.ok()) << reg.err().Message();
  EXPECT_EQ(reg->Id, "cid");
  EXPECT_EQ(reg->Token, "mtoken");
  ASSERT_TRUE(reg->Directives.has_value());
  EXPECT_TRUE(reg->Directives->ReportHostname);

  auto info = c->ClientInfo(ctx, "a/b c", {BearerAuthorizer("m")});
  ASSERT_TRUE(info.ok()) << info.err().Message();
  EXPECT_EQ(info->Id, "caps");  // "ID" in capitals still fills Id
  EXPECT_EQ(info->Tier, "paid");

  Error err = c->DeregisterClient(ctx, "cid", {BearerAuthorizer("m")});
  // The request succeeded, yet the 204 comes back as ErrNoContent and not as an empty Error.
  EXPECT_TRUE(err.Same(ErrNoContent));

  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  // RegisterClient sends an empty object, and Request ends each JSON body with a newline.
  EXPECT_EQ(s[0].body, "{}\n");
  EXPECT_EQ(s[0].Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(s[0].Values("Authorization"), std::vector<std::string>{"Bearer auth-token"});
  // The slash and the space in "a/b c" are escaped, so the id stays one path segment.
  EXPECT_EQ(s[1].target, "/v1/client/a%2Fb%20c/info");
  EXPECT_EQ(s[2].method, "DELETE");
  EXPECT_EQ(s[2].body, "{}\n");

  // An error answer comes back unchanged, with no record.
  auto missing = c->ClientInfo(ctx, "nobody", {});
  EXPECT_TRUE(IsStatusErr(missing.err(), 404));
  EXPECT_EQ(missing->Id, "");
}

TEST_F(EndpointsTest, PatchBlocklisted) {
  struct Row {
    std::string version, kernel, arch;
    int status;
    std::string content_type, body;
    bool want;
    std::string want_err;
    std::string want_target;
  };
  // Covers the ways an answer becomes a result: 200 gives true with or without a JSON body, and
  // 404 gives false without an error both as plain text and as JSON. The statuses 500, 204 and 403
  // give false together with an error. The targets also show that an empty version is still sent,
  // that empty kernel and arch are left out, and that the keys come out sorted whatever order they
  // were added in.
  const Row rows[] = {
      {"7", "", "", 200, "application/json", "{}", true, "", "/v1/block?version=7"},
      {"", "", "", 200, "", "", true, "", "/v1/block?version="},
      {"7", "5.15.0-91-generic", "x86_64", 404, "text/plain", "not listed", false, "",
       "/v1/block?arch=x86_64&kernel=5.15.0-91-generic&version=7"},
      {"7", "", "amd64", 404, "application/json", R"({"error":"not found"})", false, "",
       "/v1/block?arch=amd64&version=7"},
      {"7", "k", "", 500, "text/plain", "boom", false,
       "error response with status 500 (Internal Server Error): \"boom\"",
       "/v1/block?kernel=k&version=7"},
      {"7", "", "", 204, "", "", false, "no content", "/v1/block?version=7"},
      {"7", "", "", 403, "application/json", R"({"error":"denied"})", false, "denied",
       "/v1/block?version=7"},
  };
  // The route below reads these by reference, so one route can serve every row; the loop changes
  // them only between requests.
  int status = 200;
  std::string ctype, body;
  server_.server().Get("/v1/block", [&](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = status;
    // Skipped when both are empty, so those rows get an answer without content.
    if (!ctype.empty() || !body.empty()) res.set_content(body, ctype.c_str());
  });
  Start();
  auto c = NewClient();
  for (const Row& r : rows) {
    status = r.status;
    ctype = r.content_type;
    body = r.body;
    // Taken before the call, so the size check below proves that each row made exactly one request
    // and that a failure such as 500 was not retried.
    size_t before = seen().size();
    auto got = c->PatchBlocklisted(base::Background(), r.version, r.kernel, r.arch);
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
    // The value is read even in the rows that expect an error, which works because
    // PatchBlocklisted returns false along with the error.
    EXPECT_EQ(*got, r.want);
    EXPECT_EQ(got.err().Message(), r.want_err);
    auto s = seen();
    ASSERT_EQ(s.size(), before + 1);
    EXPECT_EQ(s.back().target, r.want_target);
    // The endpoint is called without modifiers, so no token may be sent.
    EXPECT_TRUE(s.back().Values("Authorization").empty());
  }
}

TEST_F(EndpointsTest, StatusReportAndPing) {
  Answer("POST", "/v1/client/cid/updates", 200, "application/json",
         R"({"hash":"abc","url":"https://cdn.example/p.tar.bz2","supported":"supported",)"
         R"("blocking_options":["opt"],"timestamp":"2024-01-02T03:04:05Z"})");
  // The content type is deliberately not JSON: the ping passes no decoder, so neither the type nor
  // the text of the answer may cause an error.
  Answer("POST", "/v1/monitoring/ping", 200, "text/plain", "ignored");
  Start();
  auto c = NewClient();
  ClientStatusReport report;
  report.Kernel = "5.15";
  report.AdditionalData = {{"hostname", "h"}};
  auto link = c->SendStatusReport(base::Background(), "cid", report, {BearerAuthorizer("m")});
  ASSERT_TRUE(link.ok()) << link.err().Message();
  // The answer's fields must have reached the returned link, so it no longer counts as empty.
  EXPECT_FALSE(link->IsEmpty());
  EXPECT_EQ(link->Hash, "abc");
  ASSERT_TRUE(link->BlockingOptions.has_value());
  EXPECT_EQ(link->Timestamp->RFC3339(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(report.AdditionalData.size(), 1u);  // the caller's record is unchanged

  ClientPingPatchStatus ping;
  ping.Id = "cid";
  ping.PingType = "ping_before";
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the ping
  // succeeded.
  EXPECT_FALSE(c->SendPatchPingStatus(base::Background(), ping, {BearerAuthorizer("m")}));

  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  // Compares the exact text, which pins the field names and their order, the empty values sent for
  // unset fields, and the final newline. A change to the report's serialisation shows up here.
  EXPECT_EQ(s[0].body, R"({"Additional-Data":{"hostname":"h"},"Boot-Time":"","Client-Version":"",)"
                       R"("Kernel":"5.15","Last-Check":"","Uptime":0,"Kernel-Build-Date":""})"
                       "\n");
  // Id and PingType are the only fields set; the others must still be present, as empty strings or
  // 0.
  EXPECT_EQ(s[1].body, R"({"Id":"cid","PatchState":"","ClientVersion":"","PatchVersion":"",)"
                       R"("PingType":"ping_before","Uptime":0})"
                       "\n");
}

TEST_F(EndpointsTest, ListFixedCVEsDigestFromEtag) {
  // Captured by reference in the route below, so the test changes the answer between calls without
  // adding another route.
  std::string etag;
  int status = 200;
  server_.server().Post("/v2/client/cid/cves",
                        [&](const httplib::Request& req, httplib::Response& res) {
                          Record(req);
                          res.status = status;
                          if (!etag.empty()) res.set_header("ETag", etag);
                          if (status == 200) {
                            // The body carries a digest of its own, so the checks below can tell
                            // whether the header or the body supplied the result.
                            res.set_content(R"({"Digest":"from-body","Fixed-CVEs":[{"Package":"p",)"
                                            R"("Fixed-CVEs":["CVE-1"]}]})",
                                            "application/json");
                          }
                        });
  Start();
  auto c = NewClient();
  ListFixedCVEsRequest req;
  req.Kernel = "k";

  // Without an Etag header the digest is empty, whatever the body says.
  auto r = c->ListFixedCVEs(base::Background(), "cid", req,
                            {BearerAuthorizer("m"), DigestHeader("\"old\"")});
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Digest, "");
  ASSERT_TRUE(r->FixedCVEs.has_value());
  EXPECT_EQ((*r->FixedCVEs)[0].Package, "p");

  etag = "\"new-digest\"";
  r = c->ListFixedCVEs(base::Background(), "cid", req, {});
  // The quotes belong to the header value and are kept, so the digest can be passed to
  // DigestHeader again as it stands.
  EXPECT_EQ(r->Digest, "\"new-digest\"");

  status = 304;
  r = c->ListFixedCVEs(base::Background(), "cid", req, {});
  // Status 304 is outside the 2xx range, so "not modified" reaches the caller as a status error
  // and not as an empty list.
  EXPECT_TRUE(IsStatusErr(r.err(), 304));

  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  // DigestHeader sends the digest exactly as given, quotes included.
  EXPECT_EQ(s[0].Values("If-None-Match"), std::vector<std::string>{"\"old\""});
  // Lists that were never set are sent as null, not as empty arrays.
  EXPECT_EQ(s[0].body, R"({"Kernel":"k","Kernel-Packages":null,"Patched-CVEs":null})"
                       "\n");
}

// A writer that refuses after `limit` bytes.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Error Write(std::string_view data) override {
    // Refuses the whole chunk that would cross the limit instead of taking part of it, so written_
    // counts accepted bytes only. With a limit of 1000, a first chunk of 1200 bytes is refused
    // entirely.
    if (written_ + data.size() > limit_) return base::OsErr("write", "/full", ENOSPC);
    written_ += data.size();
    return Error();
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST_F(EndpointsTest, DownloadPayload) {
  std::string payload;
  // The repeating alphabet makes lost or reordered pieces visible in the comparison, as 26 does
  // not divide the usual buffer sizes.
  for (int i = 0; i < 300000; i++) payload += static_cast<char>('a' + i % 26);
  // Routes match the decoded path.
  server_.server().Get("/v1/patches/p 1.tar.bz2",
                       [&](const httplib::Request& req, httplib::Response& res) {
                         Record(req);
                         res.set_content(payload, "application/octet-stream");
                       });
  server_.server().Get("/nolength", [&](const httplib::Request&, httplib::Response& res) {
    // A provider without a size sends no Content-Length. The 300000 bytes go out in pieces of at
    // most 65536, four full ones and a last one of 37856; the next call finds the offset at the
    // end and finishes the body.
    res.set_content_provider(
        "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
          if (offset < payload.size()) {
            sink.write(payload.data() + offset, std::min<size_t>(65536, payload.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  });
  // Leaves the answer at status 200 with an empty body, the case that must become ErrNoContent.
  server_.server().Get("/zero", [&](const httplib::Request&, httplib::Response&) {});
  server_.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such patch", "text/plain");
  });
  server_.server().Get("/gone",
                       [&](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  // Longer than the excerpt the client keeps; the row below expects 200 of the 1000 bytes.
  server_.server().Get("/longerror", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1000, 'e'), "text/plain");
  });
  server_.server().Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "120");
    res.set_content("try later", "text/plain");
  });
  Start();
  auto c = NewClient();
  auto ctx = base::Background();

  {
    StringWriter dest;
    Sha256Writer sum;
    // The name contains a space, so the route is found only if the client escapes it correctly.
    ASSERT_FALSE(c->DownloadByFilename(ctx, "p 1.tar.bz2", dest, &sum));
    EXPECT_EQ(dest.data(), payload);
    // Hashes the payload in one write, to show that hashing it chunk by chunk during the download
    // gives the same digest.
    Sha256Writer expect;
    ASSERT_FALSE(expect.Write(payload));
    EXPECT_EQ(sum.HexDigest(), expect.HexDigest());
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].Values("Authorization").empty());
    EXPECT_TRUE(s[0].Values("Content-Type").empty());  // no added headers
  }
  {
    // Without a declared length the whole body is copied, here to a file.
    base::TempDir dir;
    std::string path = dir.Join("payload");
    // Declared after the directory and before the writer: the descriptor stays open while the
    // writer uses it and is closed before the directory goes away.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter dest(fd.get(), path);
    ASSERT_FALSE(c->DownloadPayload(ctx, BaseURL() + "/nolength", dest, nullptr));
    EXPECT_EQ(*base::ReadFile(path), payload);
  }
  {
    StringWriter dest;
    Sha256Writer sum;
    // A hash writer is passed as well, to show that an empty payload gives ErrNoContent with or
    // without one.
    EXPECT_TRUE(c->DownloadPayload(ctx, BaseURL() + "/zero", dest, &sum).Same(ErrNoContent));
    EXPECT_EQ(dest.data(), "");
  }
  // The failure answer also travels as a RequestError, for its status and
  // Retry-After; the text stays the download's.
  struct Row {
    std::string path, want;
    int status;
    std::string body, retryAfter;
  };
  const Row rows[] = {
      {"/missing", "server response is 404 Not Found: \"no such patch\"", 404, "no such patch", ""},
      {"/gone", "server response is 410 Gone", 410, "", ""},
      {"/longerror",
       "server response is 500 Internal Server Error: \"" + std::string(200, 'e') + "\"", 500,
       std::string(200, 'e'), ""},
      {"/busy", "server response is 503 Service Unavailable: \"try later\"", 503, "try later",
       "120"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    StringWriter dest;
    Error err = c->DownloadPayload(ctx, BaseURL() + r.path, dest, nullptr);
    EXPECT_EQ(err.Message(), r.want);
    // The text of an error answer must not end up in the destination, where it could be taken for
    // payload.
    EXPECT_EQ(dest.data(), "");
    // The message is the download's own, but the typed error underneath must still be found, since
    // a retry needs its status and Retry-After.
    const RequestError* answer = base::As<RequestError>(err);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->StatusCode, r.status);
    EXPECT_EQ(answer->Body, r.body);
    EXPECT_EQ(answer->RetryAfter, r.retryAfter);
  }
  {
    // The payload is far larger than 1000 bytes, so the writer fails at some chunk however the
    // client splits the data, and its error must survive as the cause in the message.
    FailingWriter full(1000);
    EXPECT_EQ(c->DownloadByFilename(ctx, "p 1.tar.bz2", full, nullptr).Message(),
              "failed to store payload: write /full: no space left on device");
  }
  {
    StringWriter dest;
    // Nothing is expected to listen on port 1, so no answer arrives. Only the start of the message
    // is compared, because the reason after it depends on the system; rfind with position 0 is a
    // test for a prefix.
    Error err = c->DownloadPayload(ctx, "https://127.0.0.1:1/p", dest, nullptr);
    EXPECT_EQ(err.Message().rfind("failed to download payload: Get \"https://127.0.0.1:1/p\": ", 0),
              0u)
        << err.Message();
    // Fails while the URL is parsed, before any connection is tried.
    EXPECT_EQ(c->DownloadPayload(ctx, "::", dest, nullptr).Message(),
              "failed to download payload: parse \"::\": missing protocol scheme");
  }
}

TEST_F(EndpointsTest, DownloadBodyEndsEarly) {
  testing::RawTLSServer raw(leaf_, [](testing::RawConn& conn) {
    // Declares 1000 bytes but sends 100, so the connection ends in the middle of the body.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  });
  Params p;
  p.BaseURL = raw.URL();
  // The client has to be given the test's own certificate authority, or the TLS handshake would
  // fail before the body is reached.
  p.CACerts = ca_.CertPEM();
  auto c = New(p);
  ASSERT_TRUE(c.ok());
  StringWriter dest;
  EXPECT_EQ((*c)->DownloadByFilename(base::Background(), "x", dest, nullptr).Message(),
            "failed to store payload: unexpected EOF");
  // The bytes that arrived before the break were already written and are not taken back, so only
  // the returned error tells the caller that the payload is incomplete.
  EXPECT_EQ(dest.data(), std::string(100, 'x'));
}

}  // namespace
}  // namespace vexlor::apiclient

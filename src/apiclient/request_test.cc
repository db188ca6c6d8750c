// The generic request against a real HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include "apiclient/apiclient.h"
#include "apiclient/testing/fixture.h"
#include "base/json.h"

namespace vexlor::apiclient {
namespace {

using base::Error;
using base::Json;
using testing::RawConn;
using testing::RawTLSServer;

// Gives the tests one shared request helper on top of the ServiceTest fixture. In the tests below,
// answers are registered first, then Start runs, and only then is a client built against the
// running server.
class RequestTest : public testing::ServiceTest {
 protected:
  // Request with a ClientInfo answer; returns the error.
  Error Get(Client& c, const std::string& path, ClientInfo* out, const Modifiers& mods = {},
            const QueryValues* query = nullptr, Header* headers = nullptr) {
    // The body is nullopt, so nothing is sent after the headers. The callback decodes the answer
    // into out; Request calls it only once status and content type have been accepted, which
    // StatusHandling checks with a sentinel value.
    return c.Request(
        base::Background(), "GET", c.BaseURL() + path, std::nullopt, query,
        [out](const Json& v) {
          auto r = ClientInfo::FromJSON(v);
          *out = *r;
          return r.err();
        },
        headers, mods);
  }
};

// Checks what the server receives, as parsed by the fixture's server, for one GET without a body
// and one POST with one.
TEST_F(RequestTest, HeadersQueryAndBody) {
  Answer("GET", "/info", 200, "application/json", R"({"id":"abc"})");
  Answer("POST", "/post", 200, "application/json", R"({"id":"posted"})");
  Start();
  auto c = NewClient();

  // A GET without a body still says Content-Type: application/json; two
  // modifiers adding Authorization give two values, in modifier order.
  ClientInfo info;
  Header got_headers;
  // The names are added in the reverse of their sorted order, and the URL brings zz before arch,
  // so the sorted target asserted below can't come about by chance.
  QueryValues q;
  q.Add("version", "1");
  q.Add("kernel", "5.15");
  q.Add("arch", "x86_64");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the request
  // succeeded.
  ASSERT_FALSE(Get(*c, "/info?zz=0&arch=first", &info,
                   {BearerAuthorizer("one"), BearerAuthorizer("")}, &q, &got_headers));
  EXPECT_EQ(info.Id, "abc");
  // The lower-case name has to find the answer's content type, since header names don't depend on
  // case.
  EXPECT_EQ(got_headers.Get("content-type"), "application/json");

  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "GET");
  // Parameters already in the URL are kept; all sorted by name.
  EXPECT_EQ(s[0].target, "/info?arch=first&arch=x86_64&kernel=5.15&version=1&zz=0");
  EXPECT_EQ(s[0].Values("Content-Type"), std::vector<std::string>{"application/json"});
  // (The server trims the blank of "Bearer "; the raw bytes are checked below.)
  EXPECT_EQ(s[0].Values("Authorization"), (std::vector<std::string>{"Bearer one", "Bearer"}));
  EXPECT_EQ(s[0].body, "");
  // Without a body there must be no Content-Length at all, not even a zero.
  EXPECT_TRUE(s[0].Values("Content-Length").empty());

  // A body is JSON with HTML-sensitive characters escaped and a line end.
  Json body = Json::object();
  body["a"] = "<&>\u2028";
  ASSERT_FALSE(c->Request(base::Background(), "POST", c->BaseURL() + "/post", body, nullptr,
                          nullptr, nullptr, {DigestHeader("")}));
  s = seen();
  // seen() keeps growing over the test, so the POST is the second entry, at index 1.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].body, "{\"a\":\"\\u003c\\u0026\\u003e\\u2028\"}\n");
  EXPECT_EQ(s[1].Values("Content-Type"), std::vector<std::string>{"application/json"});
}

// A parsing server would hide the blank after "Bearer" and the exact header lines, so this test
// compares the request text as it was received.
TEST_F(RequestTest, HeaderBytesOnTheWire) {
  RawTLSServer raw(leaf_, [](RawConn& conn) {
    // The two bytes of {} match the declared length, and an empty object still decodes into a
    // ClientInfo without an error.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  });
  Params p;
  p.BaseURL = raw.URL();
  // The raw server presents leaf_, so the client needs the fixture's CA to complete the handshake.
  p.CACerts = ca_.CertPEM();
  auto c = New(p);
  ASSERT_TRUE(c.ok());
  ClientInfo info;
  ASSERT_FALSE(
      Get(**c, "/x", &info, {BearerAuthorizer("one"), BearerAuthorizer(""), DigestHeader("")}));
  auto reqs = raw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << r;
  // The line ends on both sides tie the match to whole header lines: the two values must be
  // adjacent, in modifier order, and the second must keep its trailing blank.
  EXPECT_NE(r.find("\r\nAuthorization: Bearer one\r\nAuthorization: Bearer \r\n"),
            std::string::npos)
      << r;
  // An empty digest still sends the header, with an empty value. The blank after the colon is
  // optional in HTTP, so both spellings pass.
  EXPECT_TRUE(r.find("\r\nIf-None-Match:\r\n") != std::string::npos ||
              r.find("\r\nIf-None-Match: \r\n") != std::string::npos)
      << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
}

// Each path isolates one combination of status, content type and body, to show which kind of error
// it turns into and when the record is left alone.
TEST_F(RequestTest, StatusHandling) {
  Answer("GET", "/204", 204, "", "");
  Answer("GET", "/charset", 200, "application/json; charset=utf-8", R"({"id":"x"})");
  Answer("GET", "/text200", 200, "text/plain", "hello");
  Answer("GET", "/401plain", 401, "text/plain", "go away");
  Answer("GET", "/401json", 401, "application/json", R"({"error":"token expired","code":"E"})");
  Answer("GET", "/401emptyjson", 401, "application/json", "{}");
  Answer("GET", "/401badjson", 401, "application/json", "[1,2]");
  Answer("GET", "/500", 500, "", "");
  Answer("GET", "/long", 503, "text/plain", std::string(1000, 'x'));
  Answer("GET", "/notobject", 200, "application/json", "[1,2]");
  Answer("GET", "/garbage", 200, "application/json", "{\"id\":\"g\"} trailing");
  Answer("GET", "/empty", 200, "application/json", "");
  // The byte 0xff can't occur in valid UTF-8. The literal is split because a following b would be
  // read as another digit of the hex escape.
  Answer("GET", "/utf8", 200, "application/json",
         "{\"id\":\"a\xff"
         "b\"}");
  Start();
  auto c = NewClient();

  ClientInfo info;
  // A sentinel: if it is still there after a failed request, the decoding callback did not run.
  info.Id = "untouched";
  Error err = Get(*c, "/204", &info);
  // A 204 is a success status, but a caller who expects a record gets ErrNoContent instead of an
  // empty record.
  EXPECT_TRUE(err.Same(ErrNoContent));

  err = Get(*c, "/charset", &info);
  // The content type is compared as a whole, so even a charset parameter after application/json is
  // refused.
  EXPECT_EQ(err.Message(),
            "expecting response content type to be \"application/json\", got \"application/json; "
            "charset=utf-8\"");
  EXPECT_EQ(info.Id, "untouched");
  EXPECT_EQ(Get(*c, "/text200", &info).Message(),
            "expecting response content type to be \"application/json\", got \"text/plain\"");
  // Without a record to decode, any success is fine and the body unread.
  EXPECT_FALSE(c->Request(base::Background(), "GET", c->BaseURL() + "/text200", std::nullopt,
                          nullptr, nullptr, nullptr, {}));

  err = Get(*c, "/401plain", &info);
  EXPECT_EQ(err.Message(), "error response with status 401 (Unauthorized): \"go away\"");
  // A plain-text failure becomes a RequestError, the kind that IsStatusErr recognises by its
  // status.
  EXPECT_TRUE(IsStatusErr(err, 401));
  ASSERT_NE(base::As<RequestError>(err), nullptr);
  EXPECT_EQ(base::As<RequestError>(err)->Body, "go away");

  err = Get(*c, "/401json", &info);
  EXPECT_EQ(err.Message(), "token expired");
  // A JSON error record becomes an APIError instead. IsStatusErr does not match it although its
  // StatusCode is 401 too, so callers have to look for both types.
  EXPECT_FALSE(IsStatusErr(err, 401));
  ASSERT_NE(base::As<APIError>(err), nullptr);
  EXPECT_EQ(base::As<APIError>(err)->StatusCode, 401);
  EXPECT_EQ(base::As<APIError>(err)->Code, "E");

  err = Get(*c, "/401emptyjson", &info);
  // An empty object still counts as an error record, so this is an APIError with an empty message
  // and not the fallback to the body text.
  ASSERT_NE(base::As<APIError>(err), nullptr);
  EXPECT_EQ(err.Message(), "");

  // JSON that is not an error record falls back to the body text.
  err = Get(*c, "/401badjson", &info);
  EXPECT_EQ(err.Message(), "error response with status 401 (Unauthorized): \"[1,2]\"");

  // With an empty body the message ends after the status text, without a colon or quotes.
  EXPECT_EQ(Get(*c, "/500", &info).Message(),
            "error response with status 500 (Internal Server Error)");

  err = Get(*c, "/long", &info);
  ASSERT_NE(base::As<RequestError>(err), nullptr);
  // Only the first 200 of the 1000 bytes sent are kept in the error.
  EXPECT_EQ(base::As<RequestError>(err)->Body, std::string(200, 'x'));
  EXPECT_EQ(base::As<RequestError>(err)->StatusCode, 503);

  EXPECT_EQ(Get(*c, "/notobject", &info).Message(),
            "failed to unmarshal response: json: cannot unmarshal array into value of type "
            "ClientInfo");
  // Decoding stops after the first JSON value, so the text behind it is ignored.
  EXPECT_FALSE(Get(*c, "/garbage", &info));
  EXPECT_EQ(info.Id, "g");
  // An empty body gives a plain EOF; a body cut off in the middle of a value gives "unexpected
  // EOF", as AnswersThatLie shows.
  EXPECT_EQ(Get(*c, "/empty", &info).Message(), "failed to unmarshal response: EOF");
  EXPECT_FALSE(Get(*c, "/utf8", &info));
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is ef bf bd, and decoding goes on.
  EXPECT_EQ(info.Id,
            "a\xef\xbf\xbd"
            "b");
}

TEST_F(RequestTest, FailureAnswersKeepTheirRetryAfter) {
  auto answer = [this](int status, const std::string& ctype, const std::string& body,
                       const std::string& retryAfter) {
    // The handler runs long after answer() has returned, so [=] copies the strings behind the
    // reference parameters; this is needed for Record.
    return [=, this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = status;
      // An empty argument leaves the header out altogether, which is the case /503bare needs.
      if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
      res.set_content(body, ctype.c_str());
    };
  };
  server_.server().Get("/503", answer(503, "text/plain", "busy", "120"));
  server_.server().Get("/429json", answer(429, "application/json", R"({"error":"slow down"})",
                                          "Sun, 06 Nov 1994 08:49:37 GMT"));
  server_.server().Get("/503bare", answer(503, "text/plain", "busy", ""));
  Start();
  auto c = NewClient();
  ClientInfo info;

  Error err = Get(*c, "/503", &info);
  EXPECT_EQ(err.Message(), "error response with status 503 (Service Unavailable): \"busy\"");
  ASSERT_NE(base::As<RequestError>(err), nullptr);
  EXPECT_EQ(base::As<RequestError>(err)->RetryAfter, "120");
  // A value in seconds doesn't depend on the current time, so the exact comparison holds whenever
  // the test runs.
  EXPECT_EQ(FindRetryAfter(err, base::Now())->Delay, std::chrono::seconds(120));

  err = Get(*c, "/429json", &info);
  EXPECT_EQ(err.Message(), "slow down");
  ASSERT_NE(base::As<APIError>(err), nullptr);
  EXPECT_EQ(base::As<APIError>(err)->StatusCode, 429);
  // The error keeps the header's text as it was sent, even for a date long past; FindRetryAfter
  // does the parsing.
  EXPECT_EQ(base::As<APIError>(err)->RetryAfter, "Sun, 06 Nov 1994 08:49:37 GMT");
  // Never part of the record's JSON.
  EXPECT_EQ(base::As<APIError>(err)->ToJSON().dump(), R"({"error":"slow down"})");

  err = Get(*c, "/503bare", &info);
  ASSERT_NE(base::As<RequestError>(err), nullptr);
  EXPECT_EQ(base::As<RequestError>(err)->RetryAfter, "");
  // The status alone is not a hint: a 503 with an empty RetryAfter yields nothing.
  EXPECT_FALSE(FindRetryAfter(err, base::Now()).has_value());
}

// Goes through the stages of a request in order, each with its own message prefix: parsing the
// URL, creating the request, sending it.
TEST_F(RequestTest, FailuresBeforeAnAnswer) {
  Start();
  auto c = NewClient();
  ClientInfo info;

  Error err =
      c->Request(base::Background(), "GET", "::", std::nullopt, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(err.Message(), "failed to parse request url: parse \"::\": missing protocol scheme");

  // A method must be a single HTTP token, and the blank breaks that rule.
  err = c->Request(base::Background(), "BAD METHOD", c->BaseURL(), std::nullopt, nullptr, nullptr,
                   nullptr, {});
  EXPECT_EQ(err.Message(), "failed to create request: net/http: invalid method \"BAD METHOD\"");

  // This URL parses, so the scheme is refused only on sending, and the message carries the prefix
  // of a failed request.
  err = c->Request(base::Background(), "GET", "ftp://127.0.0.1/x", std::nullopt, nullptr, nullptr,
                   nullptr, {});
  EXPECT_EQ(err.Message(),
            "GET request to \"ftp://127.0.0.1/x\" failed: Get \"ftp://127.0.0.1/x\": unsupported "
            "protocol scheme \"ftp\"");

  // Nothing listens on port 1.
  std::string url = "https://127.0.0.1:1/v1/x";
  err = c->Request(base::Background(), "POST", url, Json::object(), nullptr, nullptr, nullptr, {});
  // Only the prefix is compared, because the rest is the system's wording for the failed
  // connection.
  EXPECT_EQ(err.Message().rfind("POST request to \"https://127.0.0.1:1/v1/x\" failed: Post "
                                "\"https://127.0.0.1:1/v1/x\": ",
                                0),
            0u)
      << err.Message();
}

TEST_F(RequestTest, UntrustedServerFailsTheHandshake) {
  Answer("GET", "/info", 200, "application/json", "{}");
  Start();
  Params p;
  p.BaseURL = BaseURL();  // no CA certificates for this server's private CA
  testing::TestCA other("Unrelated CA");
  p.CACerts = other.CertPEM();
  auto c = New(p);
  // Creating the client succeeds; the mismatch shows only when the first request starts a
  // handshake.
  ASSERT_TRUE(c.ok());
  ClientInfo info;
  Error err = Get(**c, "/info", &info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("GET request to \"" + BaseURL() + "/info\" failed: ", 0), 0u)
      << err.Message();
  // The handshake comes before any HTTP, so no request may have reached a handler.
  EXPECT_TRUE(seen().empty());
}

// Answers that lie, from a server that writes raw bytes.
TEST_F(RequestTest, AnswersThatLie) {
  struct Case {
    std::string name;
    std::string response;  // raw bytes after the TLS handshake
    std::string want;      // error text ("" for success)
  };
  // 1500 lines of more than 1000 bytes each come to over 1.5 million bytes, far beyond the limit
  // of 262144 named in the expected error.
  const std::string big_headers = [] {
    std::string h;
    for (int i = 0; i < 1500; i++)
      h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return h;
  }();
  // In the cases that end early the declared length exceeds what is sent, for example 100 against
  // 9 bytes of JSON. For error statuses the read failure is appended to the text received so far.
  // Without a declared length, closing the connection ends the body properly, so that case
  // succeeds. For 599 the parentheses stay empty, because the server's own reason phrase is not
  // used.
  const Case cases[] = {
      {"json body ends early",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
       "100\r\n\r\n{\"id\":\"ab",
       "failed to unmarshal response: unexpected EOF"},
      {"text error ends early",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: "
       "100\r\n\r\n"
       "0123456789",
       "error response with status 500 (Internal Server Error): \"0123456789failed to read "
       "response body: unexpected EOF\""},
      {"json error ends early",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n"
       "{\"error\":\"no",
       "error response with status 403 (Forbidden): \"{\\\"error\\\":\\\"nofailed to read "
       "response body: unexpected EOF\""},
      {"declared length zero",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n",
       "failed to unmarshal response: EOF"},
      {"gigantic headers", "HTTP/1.1 200 OK\r\n" + big_headers + "\r\n{}",
       "net/http: server response headers exceeded 262144 bytes; aborted"},
      {"close-delimited body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
       "close\r\n\r\n{\"id\":\"c\"}",
       ""},
      {"unknown status", "HTTP/1.1 599 Weird\r\nContent-Length: 2\r\n\r\nno",
       "error response with status 599 (): \"no\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own server, which lives only for this iteration, so the handler can
    // refer to c.
    RawTLSServer raw(leaf_, [&](RawConn& conn) { conn.Write(c.response); });
    Params p;
    p.BaseURL = raw.URL();
    p.CACerts = ca_.CertPEM();
    auto client = New(p);
    ASSERT_TRUE(client.ok());
    ClientInfo info;
    Error err = Get(**client, "/x", &info);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      std::string msg = err.Message();
      // Errors from the transport carry a prefix with the method and URL, so the expected text may
      // also follow a colon.
      EXPECT_TRUE(msg == c.want || msg.find(": " + c.want) != std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace vexlor::apiclient

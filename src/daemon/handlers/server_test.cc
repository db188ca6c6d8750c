/*
 * Runs real socket servers inside the test process and talks to them as a client would, through
 * curl or through bare sockets where the exact bytes and their timing matter. The fixture runs the
 * server on a second thread, with a context whose end stops it and whose logger keeps the lines
 * for the tests to search. Handlers often block on events the test thread sets, so a test decides
 * when a request is in progress instead of relying on sleeps. Those events are locals captured by
 * reference, so the handlers have to finish before the test body returns. The request framing
 * function is tested apart, on plain strings.
 */
#include "daemon/handlers/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/sync.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"

namespace vexlor::handlers {
namespace {

using CaptureLogger = logging::testing::CaptureLogger;

// rc tells whether the transfer worked, status what the server answered. Status stays 0 when no
// response came, so check rc first where that matters.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// Fits curl's body and header callbacks alike. Curl takes a return value other than s * n as a
// failed write and aborts the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Makes one request with a fresh curl handle, and so on a new connection. The host in the URL only
// fills the Host header; the socket path decides where curl connects.
Reply Call(const std::string& sock, const std::string& method, const std::string& url,
           const std::string& body = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  curl_easy_setopt(c, CURLOPT_URL, ("http://localhost" + url).c_str());
  // HEAD needs NOBODY: a custom method changes only the word that is sent, and curl would then
  // wait for the body that the reply's Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // POSTFIELDS makes curl send a body, while the custom method set above still names the request.
  // Curl keeps only the pointer, so body has to live until curl_easy_perform returns.
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // With the size given, curl does not look for a terminating NUL, so a body holding zero bytes
    // goes out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// Echoes what reached it: "<method> <path> <query a> <body>".
void Echo(const base::Context&, const httplib::Request& req, httplib::Response& res) {
  // A refusal with a header of its own lets tests see that status and headers set by a handler
  // arrive unchanged.
  if (req.path == "/405") {
    res.status = 405;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("unsupported method " + req.method + "\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(req.method + " " + req.path + " " + req.get_param_value("a") + " " + req.body,
                  "text/plain; charset=utf-8");
}

// Holds one running server at a time. Start fills srv_, cancel_ and result_; Stop cancels the
// context and collects what Run returned. A test may call Start again once Stop has returned.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static makes the global set-up run once per process, and here it runs before a test
    // starts threads that use curl.
    static bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    ASSERT_TRUE(once);
    path_ = dir_.Join("vexlord.sock");
  }
  void TearDown() override { Stop(); }

  // Starts Run on a thread and waits until the socket answers.
  // Returns once the server is wholly up (its threads included), so that
  // thread counts taken then are the server's own.
  void Start(Handler h, mode_t perm = 0600, ServerOptions opts = {}) {
    // Shared with the callback, which is stored in the options and may live longer than this
    // function's frame.
    auto up = std::make_shared<base::Event>();
    // The init-capture takes the caller's callback before the assignment replaces it, so both run,
    // the caller's first.
    opts.on_listening = [up, then = opts.on_listening] {
      if (then) then();
      up->Set();
    };
    srv_ = NewSocketServer(path_, perm, std::move(h), opts);
    auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger_));
    cancel_ = cancel;
    // A lambda cannot portably capture a structured binding by name; ctx = ctx gives the thread
    // its own copy.
    result_ = std::async(std::launch::async, [this, ctx = ctx] { return srv_->Run(ctx); });
    // A server that fails to come up fails the test after 5 s instead of hanging it.
    auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Background(), 5s);
    ASSERT_TRUE(up->Wait(wait_ctx));
    wait_cancel();
    ASSERT_TRUE(Connectable());
  }
  // Blocks until Run has returned. get() leaves the future invalid, so a second call, such as the
  // one from TearDown, finds nothing to do and returns an empty error.
  base::Error Stop() {
    if (!result_.valid()) return {};
    cancel_();
    return result_.get();
  }
  // Connects and closes without sending a byte, so the server sees a client that leaves before
  // making a request.
  bool Connectable() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then guarantees the
    // closing NUL.
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }
  // The caller owns the descriptor and closes it. It is returned even when the connect expectation
  // fails.
  int RawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  // Sends `req` on a new connection and reads until the server closes it.
  std::string Exchange(const std::string& req) {
    int fd = RawConnect();
    // The server may have closed already (a 503): no SIGPIPE.
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = ReadToEnd(fd);
    ::close(fd);
    return got;
  }
  // Blocks until the server closes its side, so the request has to lead to a close. A read error
  // ends the loop like a normal end, and the bytes received before it are kept.
  static std::string ReadToEnd(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
  }

  // Declared first and so destroyed last, after the server that uses a path inside it.
  base::TempDir dir_;
  std::string path_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::unique_ptr<SocketServer> srv_;
  base::CancelFunc cancel_;
  // The destructor of a future from std::async waits for its thread. TearDown cancels the context
  // first, which is what lets that wait end.
  std::future<base::Error> result_;
};

TEST_F(ServerTest, SocketModeIsSetWhateverTheCreationMask) {
  // Umask 077 would cut 0666 down to 0600, so the first case passes only if the mode is set
  // explicitly. Umask 0 cuts nothing, so there 0600 has to come from the server code.
  struct Case {
    mode_t umask;
    mode_t perm;
  } cases[] = {{077, 0666}, {077, 0600}, {0, 0600}, {022, 0666}};
  for (const Case& c : cases) {
    // The umask belongs to the whole process; it is put back before the first assertion so that a
    // failure cannot leave it changed for later tests.
    mode_t old = ::umask(c.umask);
    auto fd = ListenSocket(path_, c.perm);
    ::umask(old);
    ASSERT_TRUE(fd.ok()) << fd.err().Message();
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 07777 drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, c.perm) << std::oct << c.umask << " " << c.perm;
    ::close(*fd);
    ::unlink(path_.c_str());
  }
}

TEST_F(ServerTest, ListenSocketErrors) {
  // A plain file in the way counts as an existing socket too.
  ASSERT_TRUE(base::WriteFile(path_, "x", 0600).ok());
  EXPECT_TRUE(ListenSocket(path_, 0600).err().Same(ErrSocketExists));

  std::string missing = dir_.Join("no/such/dir/s.sock");
  auto r = ListenSocket(missing, 0600);
  EXPECT_EQ(r.err().Message(), "cannot listen on \"" + missing + "\": listen unix " + missing +
                                   ": bind: no such file or directory");
}

TEST_F(ServerTest, EveryMethodReachesTheHandler) {
  Start(Echo);
  // Echo puts a space before the query value and another before the body, so a request with
  // neither ends in two spaces: "POST /refresh  ". The path arrives without its query and with %20
  // decoded.
  struct Case {
    std::string method, url, body;
    long status;
    std::string want;
  } cases[] = {
      {"GET", "/status?a=1", "", 200, "GET /status 1 "},
      {"POST", "/refresh", "", 200, "POST /refresh  "},
      {"PUT", "/config", "{\"k\":\"v\"}", 200, "PUT /config  {\"k\":\"v\"}"},
      {"DELETE", "/enable", "", 200, "DELETE /enable  "},
      {"PATCH", "/x/y", "", 200, "PATCH /x/y  "},
      {"OPTIONS", "/status", "", 200, "OPTIONS /status  "},
      {"TRACE", "/status", "", 200, "TRACE /status  "},
      {"FOO", "/status?a=2", "", 200, "FOO /status 2 "},
      {"GET", "/405", "", 405, "unsupported method GET\n"},
      {"FOO", "/405", "", 405, "unsupported method FOO\n"},
      {"GET", "/a%20b", "", 200, "GET /a b  "},
  };
  for (const Case& c : cases) {
    Reply r = Call(path_, c.method, c.url, c.body);
    ASSERT_EQ(r.rc, CURLE_OK) << c.method << " " << c.url;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.url;
  }
  // HEAD reaches the handler as HEAD; its body is not sent.
  Reply head = Call(path_, "HEAD", "/405");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
  // This header is set by Echo itself, so the 405 came from the handler and not from the HTTP
  // library.
  EXPECT_NE(head.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST_F(ServerTest, UnroutedMethodClosesTheConnection) {
  Start(Echo, 0600, ServerOptions{1s, 10s});
  int fd = RawConnect();
  std::string req =
      "FOO /status HTTP/1.1\r\nHost: x\r\n\r\nGET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  // One write carries both requests, so the second is already on its way when the first is
  // answered.
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fd);
  // One answer, then the end of the connection: the header lines after the
  // request line were never taken for another request.
  EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << got;
  // Searching from offset 1 skips the status line just checked; another match would be a second
  // answer.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_NE(got.find("FOO /status"), std::string::npos) << got;
}

TEST_F(ServerTest, StaleSocketIsReplaced) {
  // What a crash leaves behind: a socket file nobody listens on.
  auto fd = ListenSocket(path_, 0600);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  // The mode differs from the 0600 of the leftover socket, so the check below also shows that the
  // old file's mode did not survive.
  Start(Echo, 0666);
  EXPECT_TRUE(logger_->Has(
      "WARNING Socket already exists; daemon did not exit cleanly! Removing old socket."));
  EXPECT_EQ(Call(path_, "GET", "/status").status, 200);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(ServerTest, OccupiedPathEndsRun) {
  // A directory with an entry in it withstands both unlink and rmdir, so the path is still taken
  // after the server tries to clear it.
  ASSERT_TRUE(base::MkdirAll(path_ + "/inside", 0700).ok());
  auto srv = NewSocketServer(path_, 0600, Echo);
  // Runs on the test thread with a context that does not end: Run has to give up by itself.
  base::Error err = srv->Run(logging::ContextWithLogger(base::Background(), logger_));
  EXPECT_EQ(err.Message(), "socket file already exists");
  EXPECT_TRUE(logger_->Has(
      "WARNING Socket already exists; daemon did not exit cleanly! Removing old socket."));
}

TEST_F(ServerTest, ContextEndStopsAndRemovesTheSocket) {
  Start(Echo);
  ASSERT_TRUE(base::Exists(path_));
  // Being cancelled is a normal end for Run, not an error.
  EXPECT_TRUE(Stop().ok());
  EXPECT_FALSE(base::Exists(path_));
  EXPECT_TRUE(logger_->Has("WARNING Server received context done, stopping."));
  EXPECT_TRUE(logger_->Has("WARNING Socket server shutting down."));
  // A new server on the same path starts without any warning.
  auto lines = logger_->Lines().size();
  Start(Echo);
  // Compares the number of lines, so a new line of whatever level would fail this, not just a
  // warning.
  EXPECT_EQ(logger_->Lines().size(), lines);
}

TEST_F(ServerTest, RequestInProgressCompletesDuringShutdown) {
  base::Event entered, release;
  // Starts as true, so the final check passes only if the handler got past its wait and found its
  // context still live.
  std::atomic<bool> ctx_done_inside{true};
  Start([&](const base::Context& ctx, const httplib::Request&, httplib::Response& res) {
    entered.Set();
    release.Wait(base::Background());
    ctx_done_inside = ctx.Done();
    logging::Warning(ctx, "handler saw the logger");
    res.set_content("done", "text/plain");
  });
  auto reply = std::async(std::launch::async, [&] { return Call(path_, "POST", "/refresh"); });
  ASSERT_TRUE(entered.Wait(base::Background()));
  // Stop would block here: it waits for Run, which waits for the handler, which waits for the
  // release this thread has yet to give.
  cancel_();
  // The shutdown has begun (the socket file stays until the request ends).
  while (!logger_->Has("WARNING Server received context done, stopping."))
    std::this_thread::sleep_for(5ms);
  release.Set();
  Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // Collects Run's result in place of Stop, which leaves TearDown nothing to wait for.
  EXPECT_TRUE(result_.get().ok());
  EXPECT_FALSE(ctx_done_inside.load());
  EXPECT_TRUE(logger_->Has("WARNING handler saw the logger"));
  EXPECT_FALSE(base::Exists(path_));
}

TEST_F(ServerTest, ShutdownIsBoundedAndTheHandlerGoesOn) {
  base::Event entered, release;
  Start(
      [&](const base::Context&, const httplib::Request&, httplib::Response& res) {
        entered.Set();
        release.Wait(base::Background());
        res.set_content("late", "text/plain");
      },
      0600, ServerOptions{5s, 200ms});
  auto reply = std::async(std::launch::async, [&] { return Call(path_, "GET", "/status"); });
  ASSERT_TRUE(entered.Wait(base::Background()));
  // The handler cannot finish before release is set below, so Stop returns only because the 200 ms
  // limit ends the wait.
  base::Error err = Stop();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(logger_->Has("WARNING Socket server shutdown error: context deadline exceeded."));
  EXPECT_FALSE(base::Exists(path_));
  // The server object may go while its handler still runs.
  srv_.reset();
  release.Set();
  Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
}

TEST_F(ServerTest, EachConnectionHasItsOwnThread) {
  // More simultaneous requests than any fixed pool the library would use:
  // every handler waits until all of them have arrived.
  constexpr int kClients = 24;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Start([&](const base::Context&, const httplib::Request& req, httplib::Response& res) {
    // Returns before the count, so arrived covers only the 24 requests meant to meet.
    if (req.path == "/warm-up") return;
    std::unique_lock<std::mutex> l(mu);
    arrived++;
    cv.notify_all();
    // Waiting releases mu so that the others can count themselves. The result is the predicate's
    // value: if fewer than 24 handlers can run at once, the wait times out after 20 s and the
    // reply is "missing".
    bool all = cv.wait_for(l, 20s, [&] { return arrived >= kClients; });
    res.set_content(all ? "all" : "missing", "text/plain");
  });
  // The HTTP library sets up a table of method names on its first request
  // (a function-local static); made by one connection before the others
  // start, that set-up is ordered before them in a way ThreadSanitizer sees.
  ASSERT_EQ(Call(path_, "GET", "/warm-up").status, 200);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kClients; i++) {
    // launch::async is needed: deferred calls would run one after another inside get() and could
    // not meet.
    replies.push_back(
        std::async(std::launch::async, [&] { return Call(path_, "GET", "/enable"); }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get().body, "all");
  // A reply can reach the client before its handler has left the condition
  // variable: stop the server (it waits for its handlers) before the locals go.
  Stop();
}

TEST_F(ServerTest, SilentClientIsDroppedButSlowHandlerIsNot) {
  Start(
      [](const base::Context&, const httplib::Request&, httplib::Response& res) {
        // Longer than the read-header timeout.
        std::this_thread::sleep_for(1500ms);
        res.set_content("slow", "text/plain");
      },
      0600, ServerOptions{1s, 10s});
  // Sends nothing, so only the 1 s limit on receiving a request can end this connection.
  int fd = RawConnect();
  char buf[16];
  // The server closes the connection: read sees the end, not a hang.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  // The handler takes 1.5 s, longer than that limit, which therefore must not cover the time spent
  // in a handler.
  EXPECT_EQ(Call(path_, "GET", "/status").body, "slow");
}

TEST(FrameRequest, FindsTheEndOfOneRequest) {
  const std::string get = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  // The lower-case header name checks that names match in either case; 5 is the size of {"a"}.
  const std::string put = "PUT /config HTTP/1.1\r\ncontent-length: 5\r\n\r\n{\"a\"}";
  const std::string chunked =
      "POST /refresh HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string big = "PUT /config HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n";
  // The trailer line after the zero-size chunk still belongs to this request, so the length has to
  // reach past it to the blank line.
  const std::string trailer =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string not_hex = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  // header and expect stand for header_complete and expect_continue. A cut-short request over the
  // body limit has the length of its header alone; one whose header is too long takes all the
  // input: "GET /" and 70000 letters make 70005 bytes, past 65536 with no blank line.
  struct Case {
    std::string name, in;
    Framing::Kind kind;
    size_t length;
    bool header, expect = false;
  } cases[] = {
      {"empty", "", Framing::kNeedMore, 0, false},
      {"header cut off", get.substr(0, get.size() - 2), Framing::kNeedMore, 0, false},
      {"GET", get, Framing::kComplete, get.size(), true},
      {"GET and the next one", get + get, Framing::kComplete, get.size(), true},
      {"body all there", put, Framing::kComplete, put.size(), true},
      {"body half there", put.substr(0, put.size() - 2), Framing::kNeedMore, 0, true},
      {"chunked", chunked, Framing::kComplete, chunked.size(), true},
      {"chunked without the last line", chunked.substr(0, chunked.size() - 2),
       Framing::kNeedMore, 0, true},
      {"chunked with a trailer", trailer + get, Framing::kComplete, trailer.size(), true},
      {"chunk size not hex", not_hex, Framing::kCutShort, not_hex.size(), true},
      {"body over the limit: the header alone", big, Framing::kCutShort, big.size(), true},
      {"header over 64 KiB", "GET /" + std::string(70000, 'a'), Framing::kCutShort, 70005,
       false},
      {"waits for 100-continue",
       "PUT / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", Framing::kNeedMore,
       0, true, true},
  };
  for (const Case& c : cases) {
    Framing f = FrameRequest(c.in, kMaxRequestBody);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    // While more bytes are needed the length is not compared; the zeros in those rows are
    // placeholders.
    if (f.kind != Framing::kNeedMore) {
      EXPECT_EQ(f.length, c.length) << c.name;
    }
    EXPECT_EQ(f.header_complete, c.header) << c.name;
    EXPECT_EQ(f.expect_continue, c.expect) << c.name;
  }
}

TEST_F(ServerTest, RequestsArriveInPiecesAndTogether) {
  Start(Echo, 0600, ServerOptions{2s, 10s});
  // Pipelined: both answered in order on the one connection.
  std::string two = Exchange(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "PUT /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(two.find("GET /one  "), std::string::npos) << two;
  EXPECT_NE(two.find("PUT /two  abc"), std::string::npos) << two;
  EXPECT_LT(two.find("GET /one"), two.find("PUT /two")) << two;
  // A chunked body, and one that waits for "100 Continue" before it is sent.
  EXPECT_NE(Exchange("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n")
                .find("POST /c  abc"),
            std::string::npos);
  int fd = RawConnect();
  std::string head =
      "PUT /e HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char buf[256];
  // The server has nothing more to say until the body comes, so this read returns the interim
  // answer alone.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::write(fd, "body", 4), 4);
  std::string rest = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(rest.find("HTTP/1.1 200 OK"), 0u) << rest;
  EXPECT_NE(rest.find("PUT /e  body"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("100 Continue"), std::string::npos) << rest;
  // A body over the limit is refused from its header, and the connection ends.
  std::string big = Exchange("PUT /b HTTP/1.1\r\nContent-Length: " +
                             std::to_string(kMaxRequestBody + 1) + "\r\n\r\n");
  EXPECT_EQ(big.find("HTTP/1.1 413 "), 0u) << big;
  // A request that trickles in byte by byte is dropped when its time is up,
  // even though every byte kept the connection busy.
  fd = RawConnect();
  // The blank line that ends a header is missing, so the request stays incomplete. Its 436 bytes
  // at 10 ms each take over 4 s, well past the 2 s limit.
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'a');
  bool dropped = false;
  for (char ch : slow) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Either a send failed because the server had closed, or all bytes went out and the connection
  // ends without an answer.
  EXPECT_TRUE(dropped || ReadToEnd(fd).empty());
  ::close(fd);
}

// Counts the threads of the whole process, the test's and curl's included, so only the difference
// between two calls says something about the server.
int Threads() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

TEST_F(ServerTest, SilentConnectionsCostNoThreadAndCannotKeepOthersOut) {
  constexpr int kCap = 50, kSilent = 300;
  ServerOptions opts{5s, 10s};
  opts.max_connections = kCap;
  Start(Echo, 0600, opts);
  // Taken after Start, when the server's own threads exist, and before the flood.
  int before = Threads();
  std::vector<int> silent;
  for (int i = 0; i < kSilent; i++) silent.push_back(RawConnect());
  // More connections than the cap: the ones that waited longest are pushed
  // out, and a real request still gets through.
  Reply r = Call(path_, "GET", "/after?a=flood");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /after flood ");
  EXPECT_LE(Threads(), before + 1);  // curl's resolver thread at most
  int closed = 0;
  for (int fd : silent) {
    char b;
    pollfd p{fd, POLLIN, 0};
    // Poll does not wait: a connection still open has nothing to read and is skipped, while a read
    // of 0 bytes means the server closed it.
    if (::poll(&p, 1, 0) == 1 && ::read(fd, &b, 1) == 0) closed++;
    ::close(fd);
  }
  // With 300 connections and a cap of 50, at least 250 have to go. The real request needs a place
  // as well, so the count may be higher.
  EXPECT_GE(closed, kSilent - kCap);
}

TEST_F(ServerTest, OverTheCapWithEveryConnectionBusyIsA503) {
  base::Event entered, release;
  std::atomic<int> inside{0};
  ServerOptions opts{5s, 10s};
  opts.max_connections = 2;
  Start(
      [&](const base::Context&, const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/wait") {
          // The atomic increment returns the new value, so the event is set once both requests are
          // inside and fill the cap of 2.
          if (++inside == 2) entered.Set();
          release.Wait(base::Background());
        }
        res.set_content("ok", "text/plain");
      },
      0600, opts);
  auto a = std::async(std::launch::async, [&] { return Call(path_, "GET", "/wait"); });
  auto b = std::async(std::launch::async, [&] { return Call(path_, "GET", "/wait"); });
  ASSERT_TRUE(entered.Wait(base::Background()));
  // Neither busy connection can be pushed out as a silent one could, so the newcomer is refused.
  std::string got = Exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\ntoo many connections\n"), std::string::npos) << got;
  release.Set();
  EXPECT_EQ(a.get().body, "ok");
  EXPECT_EQ(b.get().body, "ok");
  // With the waiting requests done, there is room again and the same request succeeds.
  EXPECT_EQ(Call(path_, "GET", "/x").body, "ok");
}

TEST_F(ServerTest, LongHandlersDoNotHoldUpShortOnesAndWorkersAreBounded) {
  constexpr int kMax = 4;
  base::Event release;
  std::atomic<int> inside{0};
  ServerOptions opts{5s, 10s};
  // One worker to begin with and at most four, so a second request during a long one is answered
  // only if the server adds a worker.
  opts.workers = 1;
  opts.max_workers = kMax;
  Start(
      [&](const base::Context&, const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/long") {
          inside++;
          release.Wait(base::Background());
        }
        res.set_content("ok", "text/plain");
      },
      0600, opts);
  ASSERT_EQ(Call(path_, "GET", "/warm-up").status, 200);
  int before = Threads();
  // One long request: the only worker is inside it, a short one still gets
  // an answer.
  std::vector<std::future<Reply>> longs;
  longs.push_back(std::async(std::launch::async, [&] { return Call(path_, "POST", "/long"); }));
  while (inside < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Call(path_, "GET", "/short").body, "ok");
  // More long requests than workers may exist: the rest wait, the thread
  // count stays bounded (curl's own threads of the waiting clients aside).
  for (int i = 0; i < 2 * kMax; i++) {
    longs.push_back(std::async(std::launch::async, [&] { return Call(path_, "POST", "/long"); }));
  }
  while (inside < kMax) std::this_thread::sleep_for(1ms);
  // Gives a fifth handler time to appear; without the pause the count could be read as 4 just
  // before the limit was broken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inside.load(), kMax);
  // Allows four workers plus one client thread for each of the nine long requests, 13 in all.
  EXPECT_LE(Threads() - before, kMax + static_cast<int>(longs.size()));
  release.Set();
  for (auto& f : longs) EXPECT_EQ(f.get().body, "ok");
  // Waits for the handlers, which still refer to release and inside, before those locals go.
  Stop();
}

TEST_F(ServerTest, RequestContextCarriesTheLogger) {
  Start([](const base::Context& ctx, const httplib::Request&, httplib::Response& res) {
    logging::Err(ctx, "from the handler");
    res.set_content("x", "text/plain");
  });
  // The reply is not needed, but waiting for it is: the handler logs before it answers, so the
  // line is there once Call returns.
  Call(path_, "GET", "/status");
  EXPECT_TRUE(logger_->Has("ERROR from the handler"));
}

}  // namespace
}  // namespace vexlor::handlers

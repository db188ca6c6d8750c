// The control socket server: HTTP over a Unix stream socket.
//
//   auto srv = handlers::NewSocketServer(files.SocketPath(), 0666, h.Public());
//   group.Go([&](const base::Context& ctx) { return srv->Run(ctx); });
//
// Socket file. Run creates a listening socket at `socketPath` and then sets
// the file's permission bits to `perm` (0666 for the public socket, 0600 for
// the private one), whatever the process's file-creation mask. Anything left
// at the path (a socket from a crash, any other file or an empty directory)
// is removed first, with the warning "Socket already exists; daemon did not
// exit cleanly! Removing old socket.". The socket file is removed again when
// the server shuts down.
//
// Serving. Connections cost no thread while they are idle or still sending
// their request: all of them wait in one epoll set, and a small pool of
// workers (ServerOptions::workers, two by default) takes turns waiting on it.
// The worker that sees a connection become readable reads what has arrived;
// only once a whole request is there does it run the handler, on its own
// thread, and write the answer. When every worker has been inside a handler
// for 20 ms and none has finished meanwhile (a refresh may take 20 minutes),
// a supervisor thread starts another worker, up to ServerOptions::max_workers
// per socket; the extra ones end after some idle seconds. So a long request
// delays a short one by at most those 20 ms as long as fewer than
// max_workers handlers run at once; short requests under load add no
// threads; and the number of threads never follows the number of
// connections.
//
// Limits. A request must arrive within the read-header timeout (5 seconds):
// its header within 5 seconds of the connection's start or of the previous
// answer, its body within another 5 seconds; otherwise the connection is
// dropped. Idle kept-alive connections are dropped after the same 5 seconds.
// Handlers and writes have no time limit. Request bodies are limited to
// kMaxRequestBody bytes (413 beyond). At most ServerOptions::max_connections
// connections are open per socket. Run raises the process's soft limit on
// open descriptors towards its hard limit to make room for two sockets'
// caps; where the hard limit is lower, each socket's cap shrinks to its
// share of it (half, less 256 for everything else), so one socket can never
// use up the descriptors the other needs. A new connection over the cap pushes out
// the connection that has waited longest for its request (so a flood of
// silent connections cannot keep a real client out); when every open
// connection is inside a handler or being answered, the newcomer gets a 503
// and is closed.
//
// Shutdown. When Run's context ends the server stops accepting connections,
// closes the idle ones, lets the requests in progress finish (answers then
// carry "Connection: close"), removes the socket file and returns. The wait
// is bounded by the shutdown timeout (10 seconds): after it Run returns
// "context deadline exceeded" and any handler still running goes on by
// itself. The server keeps its state, including the handler, alive until the
// last request has ended, so whatever the handler uses must be owned by the
// handler (shared ownership), not borrowed from the caller's stack.
//
// Thread rules. A SocketServer is run once (one cycle), by one thread. The
// handler is called concurrently from the worker threads.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vexlor::handlers {

using namespace std::chrono_literals;

// The result of listenSocket when something already exists at the path.
inline const base::Error ErrSocketExists = base::Error::Named("socket file already exists");

inline constexpr size_t kMaxRequestBody = 1 << 20;
// The defaults of ServerOptions: per socket, so the daemon's two sockets
// together hold at most 2 * kMaxConnections descriptors and run at most
// 2 * kMaxWorkers threads (and one supervisor thread each).
inline constexpr int kMaxConnections = 8192;
inline constexpr int kMaxWorkers = 32;

// What a route table plugs into the server: called for every request that
// reaches the server, on a worker thread, whatever its method or path. It sets res.status (200 when left alone), headers and body.
//
// Requests come in exactly as the client sent them, HEAD included (the body
// the handler sets is not sent for HEAD), as do methods that the HTTP library
// itself does not route (TRACE, CONNECT, or any other token such as FOO);
// for those the request's headers and body may not have been read, so
// only method, path, target and query parameters are reliable, and the
// connection is closed after the answer. Requests the library cannot parse
// at all (a bad request line, oversized headers or body) never reach the
// handler; the library answers them with 400, 413 or 414.
//
// The library adds "Content-Type: text/plain" to any answer with a body that
// has no Content-Type header: set the header explicitly where the exact
// value matters.
//
// `ctx` carries the values (the logger) of Run's context and is never
// cancelled by the server's shutdown; it is cancelled when the handler
// returns.
using Handler = std::function<void(const base::Context& ctx, const httplib::Request& req,
                                   httplib::Response& res)>;

// Seams for tests; the defaults are the daemon's settings.
struct ServerOptions {
  // Whole seconds, at least one (the resolution of the Keep-Alive header).
  base::Duration read_header_timeout = 5s;
  base::Duration shutdown_timeout = 10s;
  // Called once, on Run's thread, as soon as the socket listens (clients
  // that connect from then on are served); start-up uses it to tell the
  // service manager that the daemon is ready.
  std::function<void()> on_listening;
  // Connections open at once on this socket.
  int max_connections = kMaxConnections;
  // Workers that always wait for requests, and the most there may be.
  int workers = 2;
  int max_workers = kMaxWorkers;
};

class SocketServer {
 public:
  SocketServer(std::string socket_path, mode_t perm, Handler handler, ServerOptions opts = {});
  // Does not wait for handlers that are still running after a shutdown.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Listens, serves until `ctx` ends, then shuts down. Errors:
  //  - "socket file already exists": the path is still occupied after the
  //    removal (for example by a non-empty directory);
  //  - "cannot listen on %q: %v" / "cannot change socket permission: %v";
  //  - the text of a server failure ("Socket server returned error" is logged);
  //  - "context deadline exceeded" when requests were still running when the
  //    shutdown timeout ran out.
  // Empty after an orderly shutdown.
  base::Error Run(const base::Context& ctx);

  const std::string& socketPath() const;
  mode_t perm() const;

  struct State;

 private:
  base::Error Shutdown(const base::Context& ctx);

  std::shared_ptr<State> st_;
};

std::unique_ptr<SocketServer> NewSocketServer(std::string socket_path, mode_t perm, Handler handler,
                                              ServerOptions opts = {});

// Creates a listening Unix stream socket at `socket_path` (close-on-exec) and
// sets the file's mode to `perm`. ErrSocketExists itself when anything is at
// the path already. Returns the descriptor; the caller owns it.
base::Result<int> ListenSocket(const std::string& socket_path, mode_t perm);

// Where the first request in what a connection has sent ends: the header
// block up to its empty line, then a body of Content-Length bytes or in
// chunked encoding up to its last chunk and trailer. Only the framing is
// decided here; parsing the request is the HTTP library's.
struct Framing {
  enum Kind {
    kNeedMore,  // not all there yet
    kComplete,  // the first `length` bytes are one whole request
    // Not worth waiting for (a header block over 64 KiB, a body over the
    // limit, a broken chunk line): the first `length` bytes go to the
    // library, which answers with its error, and the connection closes.
    kCutShort,
  };
  Kind kind = kNeedMore;
  size_t length = 0;
  bool header_complete = false;
  size_t header_length = 0;
  bool expect_continue = false;  // "Expect: 100-continue"
};
Framing FrameRequest(std::string_view buf, size_t max_body);

}  // namespace vexlor::handlers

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
// Serving. Every connection is served on a thread of its own, so a long
// request (a refresh may take 20 minutes) never delays another. The only
// time limit is the one on reading a request: a connection that sends no
// request within the read-header timeout (5 seconds), or stalls for that long
// while sending one, is dropped. Handlers and writes have no time limit.
// Connections are kept alive between requests for the same 5 seconds.
// Request bodies are limited to kMaxRequestBody bytes (413 beyond).
//
// Shutdown. When Run's context ends the server stops accepting connections,
// lets the requests in progress finish (idle kept-alive connections end at
// the latest when their keep-alive time runs out), removes the socket file
// and returns. The wait is bounded by the shutdown timeout (10 seconds):
// after it Run returns "context deadline exceeded" and any handler still
// running goes on by itself. The server keeps its state, including the
// handler, alive until the last request has ended, so whatever the handler
// uses must be owned by the handler (shared ownership), not borrowed from
// the caller's stack.
//
// Thread rules. A SocketServer is run once (one cycle), by one thread. The
// handler is called concurrently from the connection threads.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vexlor::handlers {

using namespace std::chrono_literals;

// The result of listenSocket when something already exists at the path.
inline const base::Error ErrSocketExists = base::Error::Named("socket file already exists");
// What the serving task reports when it ended because of the shutdown.
inline const base::Error ErrServerClosed = base::Error::Named("http: Server closed");

inline constexpr size_t kMaxRequestBody = 1 << 20;

// What a route table plugs into the server: called for every request that
// reaches the server, on the connection's thread, whatever its method or
// path. It sets res.status (200 when left alone), headers and body.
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
  // Whole seconds, at least one (the library's resolution).
  base::Duration read_header_timeout = 5s;
  base::Duration shutdown_timeout = 10s;
  // Called once, on Run's thread, as soon as the socket listens (clients
  // that connect from then on are served); start-up uses it to tell the
  // service manager that the daemon is ready.
  std::function<void()> on_listening;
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

}  // namespace vexlor::handlers

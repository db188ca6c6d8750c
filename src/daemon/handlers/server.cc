#include "daemon/handlers/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/sync.h"
#include "logging/logging.h"

namespace vexlor::handlers {

namespace {

// A server that serves on a listening socket made by us (so that failures
// keep their errno and the socket is close-on-exec) and stops by shutting it
// down; the descriptor is closed only once the accept loop has left it.
class UnixHttpServer : public httplib::Server {
 public:
  void Adopt(int fd) { svr_sock_ = fd; }
  // After the accept loop failed on its own, the library has closed the
  // descriptor but still holds its number.
  void Forget() { svr_sock_ = INVALID_SOCKET; }
  // Wakes the accept loop and makes it end. Returns the listening
  // descriptor, which the caller closes after listen_after_bind() returned.
  int StopListening() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
    return fd;
  }
};

// The methods the library routes to handlers (HEAD goes to the GET ones).
bool IsRoutedMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" ||
         m == "OPTIONS";
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

int ListenBacklog() {
  auto r = base::ReadFile("/proc/sys/net/core/somaxconn");
  if (r.ok()) {
    try {
      int n = std::stoi(*r);
      if (n > 0) return n;
    } catch (...) {
    }
  }
  return SOMAXCONN;
}

}  // namespace

struct SocketServer::State {
  std::string path;
  mode_t perm;
  Handler handler;
  ServerOptions opts;
  UnixHttpServer http;

  // Values (the logger) for request contexts and the serving task's lines.
  base::Context base_ctx;
  // The serving task's single report; dropped when nobody waits for it.
  base::Chan<base::Error> report{1};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;          // the shutdown has begun
  bool serving_ended = false;     // the accept loop is over: no new connections
  bool serving_returned = false;  // listen_after_bind() has returned
  int listener_to_close = -1;     // closed once the serving task has returned
  int active = 0;                 // connection threads still running
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;  // threads that ended and can be joined
  std::thread serving;

  // Joins the connection threads that have ended. Called with `mu` held.
  void ReapLocked(std::unique_lock<std::mutex>& l) {
    std::vector<std::thread> done;
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
    l.unlock();
    for (auto& t : done) t.join();
    l.lock();
  }

  // The end of the accept loop, seen from the serving task.
  void ServingEnded(int accept_errno) {
    base::Error result;
    {
      std::lock_guard<std::mutex> l(mu);
      if (serving_ended) return;
      serving_ended = true;
      if (stopping) {
        result = ErrServerClosed;
      } else {
        http.Forget();
        result = accept_errno != 0 ? base::OsErr("accept unix", path, accept_errno)
                                   : base::Errorf("accept unix %s: server stopped accepting", path);
      }
      cv.notify_all();
    }
    if (result.Same(ErrServerClosed)) {
      logging::Warning(base_ctx, "Socket server shutting down.");
    } else {
      logging::Err(base_ctx, "Error while starting HTTP server: %v.", result);
    }
    report.TrySend(result);
  }

  // The listening descriptor may still be in the accept loop's hands; it is
  // closed once the serving task has returned.
  void CloseListenerWhenFree(int fd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> l(mu);
    if (serving_returned) {
      ::close(fd);
    } else {
      listener_to_close = fd;
    }
  }

  void ServingReturned() {
    ServingEnded(0);
    std::lock_guard<std::mutex> l(mu);
    serving_returned = true;
    if (listener_to_close >= 0) ::close(listener_to_close);
    listener_to_close = -1;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    auto [ctx, cancel] = base::WithCancel(base_ctx);
    try {
      handler(ctx, req, res);
    } catch (const std::exception& e) {
      logging::Err(base_ctx, "Request handler failed: %s", e.what());
      res = httplib::Response();
      res.status = 500;
      res.set_content("internal server error\n", "text/plain; charset=utf-8");
    }
    cancel();
  }
};

namespace {

// One thread per connection. The accept loop calls shutdown() when it ends;
// it returns once every connection thread has ended.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::shared_ptr<SocketServer::State> st) : st_(std::move(st)) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> l(st_->mu);
    st_->ReapLocked(l);
    uint64_t id = st_->next_id++;
    st_->active++;
    try {
      st_->threads.emplace(id, std::thread([st = st_, id, fn = std::move(fn)] {
                             fn();
                             std::lock_guard<std::mutex> g(st->mu);
                             st->active--;
                             st->finished.push_back(id);
                             st->cv.notify_all();
                           }));
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accept thread
      // rather than leak it.
      st_->active--;
      l.unlock();
      fn();
    }
  }

  void shutdown() override {
    st_->ServingEnded(errno);
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return st_->active == 0; });
    st_->ReapLocked(l);
    std::map<uint64_t, std::thread> rest;
    rest.swap(st_->threads);
    l.unlock();
    for (auto& [id, t] : rest) t.join();
  }

 private:
  std::shared_ptr<SocketServer::State> st_;
};

}  // namespace

base::Result<int> ListenSocket(const std::string& socket_path, mode_t perm) {
  struct stat sb;
  if (::lstat(socket_path.c_str(), &sb) == 0) return ErrSocketExists;

  auto listen_err = [&](const char* op, int e) {
    return base::Errorf("cannot listen on %q: %v", socket_path,
                        base::OsErr(base::Format("listen unix %s: %s", socket_path, op), "", e));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return listen_err("bind", EINVAL);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return listen_err("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return listen_err("bind", errno);
  }
  if (::listen(fd.get(), ListenBacklog()) != 0) {
    int e = errno;
    ::unlink(socket_path.c_str());
    return listen_err("listen", e);
  }
  if (::chmod(socket_path.c_str(), perm) != 0) {
    int e = errno;
    return base::Errorf("cannot change socket permission: %v",
                        base::OsErr("chmod", socket_path, e));
  }
  return fd.release();
}

SocketServer::SocketServer(std::string socket_path, mode_t perm, Handler handler,
                           ServerOptions opts)
    : st_(std::make_shared<State>()) {
  st_->path = std::move(socket_path);
  st_->perm = perm;
  st_->handler = std::move(handler);
  st_->opts = opts;

  auto& http = st_->http;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.read_header_timeout).count();
  if (secs < 1) secs = 1;
  http.set_address_family(AF_UNIX);
  // The wait for a request's first byte, and the wait between requests.
  http.set_keep_alive_timeout(secs);
  // Each read while a request comes in; handlers are not limited by it.
  http.set_read_timeout(secs, 0);
  // No write limit: about a day stands for none (the library needs a value).
  http.set_write_timeout(24 * 3600, 0);
  http.set_keep_alive_max_count(1000000);
  http.set_payload_max_length(kMaxRequestBody);

  std::weak_ptr<State> weak = st_;
  auto dispatch = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto st = weak.lock()) st->Dispatch(req, res);
  };
  const std::string any = ".*";
  http.Get(any, dispatch);
  http.Post(any, httplib::Server::Handler(dispatch));
  http.Put(any, httplib::Server::Handler(dispatch));
  http.Patch(any, httplib::Server::Handler(dispatch));
  http.Delete(any, httplib::Server::Handler(dispatch));
  http.Options(any, dispatch);

  // A request without Content-Length and not chunked has no body. The
  // library would instead read until the client closes (or the read times
  // out) for POST, PUT and PATCH; say so explicitly. Runs before the body is
  // read; the request object itself is not const.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Methods outside the library's routing end here as a 400 of its own;
  // give them to the handler like any other request.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [weak](const httplib::Request& req, httplib::Response& res) {
        auto st = weak.lock();
        if (!st || IsRoutedMethod(req.method) || !IsToken(req.method) || req.target.empty() ||
            (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        httplib::Request r = req;
        if (r.path.empty()) {
          auto q = r.target.find('?');
          r.path = httplib::detail::decode_url(r.target.substr(0, q), false);
          if (q != std::string::npos)
            httplib::detail::parse_query_text(r.target.substr(q + 1), r.params);
        }
        res = httplib::Response();
        res.status = 200;
        st->Dispatch(r, res);
        // The request's headers may still be unread: nothing more can be
        // read from this connection.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal server error\n", "text/plain; charset=utf-8");
      });
  http.new_task_queue = [weak]() -> httplib::TaskQueue* {
    return new ConnectionQueue(weak.lock());
  };
}

SocketServer::~SocketServer() {
  if (!st_->serving.joinable()) return;
  bool ended;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    ended = st_->serving_ended && st_->active == 0;
  }
  // A handler that outlived the shutdown keeps the state alive through the
  // serving thread; it is left to finish on its own.
  if (ended) {
    st_->serving.join();
  } else {
    st_->serving.detach();
  }
}

std::unique_ptr<SocketServer> NewSocketServer(std::string socket_path, mode_t perm, Handler handler,
                                              ServerOptions opts) {
  return std::make_unique<SocketServer>(std::move(socket_path), perm, std::move(handler), opts);
}

const std::string& SocketServer::socketPath() const { return st_->path; }
mode_t SocketServer::perm() const { return st_->perm; }

base::Error SocketServer::Run(const base::Context& ctx) {
  base::Result<int> l = ListenSocket(st_->path, st_->perm);
  if (l.err().Same(ErrSocketExists)) {
    logging::Warning(ctx,
                     "Socket already exists; daemon did not exit cleanly! Removing old socket.");
    ::remove(st_->path.c_str());
    l = ListenSocket(st_->path, st_->perm);
  }
  if (!l.ok()) return l.err();
  if (st_->opts.on_listening) st_->opts.on_listening();

  st_->base_ctx = base::WithoutCancel(ctx);
  st_->http.Adopt(*l);
  st_->serving = std::thread([st = st_] {
    st->http.listen_after_bind();
    st->ServingReturned();
  });

  int r = base::WaitAny(ctx, {st_->report.Fd()});
  if (r == 0) {
    base::Error err = st_->report.TryRecv().value_or(base::Error());
    if (err && !err.Same(ErrServerClosed)) {
      logging::Err(ctx, "Socket server returned error: %v.", err);
      return base::Error::New(err.Message());
    }
    return {};
  }

  logging::Warning(ctx, "Server received context done, stopping.");
  auto [sctx, cancel] = base::WithTimeout(
      logging::ContextWithLogger(base::Background(), logging::LoggerFromContext(ctx)),
      st_->opts.shutdown_timeout);
  base::Error err = Shutdown(sctx);
  cancel();
  if (err) return base::Error::New(err.Message());
  return {};
}

base::Error SocketServer::Shutdown(const base::Context& ctx) {
  // 1. No new connections; wait for the ones in progress.
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stopping = true;
  }
  int listen_fd = st_->http.StopListening();
  base::Error wait_err;
  {
    std::unique_lock<std::mutex> l(st_->mu);
    auto unregister = ctx.AfterFunc([st = st_] {
      std::lock_guard<std::mutex> g(st->mu);
      st->cv.notify_all();
    });
    st_->cv.wait(l, [&] { return (st_->serving_ended && st_->active == 0) || ctx.Done(); });
    if (!(st_->serving_ended && st_->active == 0)) wait_err = ctx.Err();
    l.unlock();
    unregister();
  }
  st_->CloseListenerWhenFree(listen_fd);

  // 2. The socket file goes, whatever is there.
  if (::remove(st_->path.c_str()) != 0 && errno != ENOENT) {
    logging::Err(ctx, "Failed to remove socket files: %v.",
                 base::OsErr("remove", st_->path, errno));
  }

  // 3. Requests outlived the grace period.
  if (wait_err) {
    logging::Warning(ctx, "Socket server shutdown error: %v.", wait_err);
    return wait_err;
  }

  // 4. The serving task's own report.
  int r = base::WaitAny(ctx, {st_->report.Fd()});
  if (r == 0) {
    base::Error err = st_->report.TryRecv().value_or(base::Error());
    if (err && !err.Same(ErrServerClosed)) {
      logging::Err(ctx, "Server reported error during shutdown: %v.", err);
      return err;
    }
    return {};
  }
  logging::Err(ctx, "Context closed during server shutdown: %v.", ctx.Err());
  return {};
}

}  // namespace vexlor::handlers

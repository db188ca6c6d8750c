#include "daemon/handlers/server.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/sync.h"
#include "logging/logging.h"

namespace vexlor::handlers {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTP library parses requests, routes them and writes the answers; it
// is handed one whole request at a time, never a socket.
class RequestProcessor : public httplib::Server {
 public:
  bool Process(httplib::Stream& s, bool close_connection, bool& connection_closed) {
    return process_request(s, close_connection, connection_closed, nullptr);
  }
};

// One request as it arrived, for the library to read; what it writes is
// collected in `out`.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(std::string_view in, std::string* out) : in_(in), out_(out) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* p, size_t n) override {
    n = std::min(n, in_.size());
    std::memcpy(p, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* p, size_t n) override {
    out_->append(p, n);
    return static_cast<ssize_t>(n);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
  std::string* out_;
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A header block larger than this is not waited for: the library answers
// what it gets (400, 414) and the connection is closed.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Connections accepted per wake-up of the listening socket, so that reads of
// connections already open are not starved by a burst of new ones.
constexpr int kAcceptBatch = 64;
// Extra workers end after this long without work.
constexpr int kExtraWorkerIdleMs = 10000;
// How long every worker may be inside a handler, with none finishing, before
// another worker is added: the most a short request waits behind long ones.
constexpr auto kBusyGrace = std::chrono::milliseconds(20);

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Where one request ends in what a connection has sent. Only the framing is
// decided here (header end, Content-Length, chunked encoding), with the
// library's own reading of those headers; parsing proper is the library's.
Framing FrameRequest(std::string_view buf, size_t max_body) {
  Framing f;
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf.size() >= kMaxHeader) {
      f.kind = Framing::kCutShort;
      f.length = buf.size();
    }
    return f;
  }
  f.header_complete = true;
  f.header_length = end + 4;
  std::string_view head = buf.substr(0, end);
  bool chunked = false;
  bool has_length = false;
  unsigned long long length = 0;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Length") && !has_length) {
      has_length = true;
      length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (IEquals(name, "Transfer-Encoding") && !chunked) {
      chunked = IEquals(value, "chunked");
    } else if (IEquals(name, "Expect")) {
      f.expect_continue = IEquals(value, "100-continue");
    }
  }
  if (chunked) {
    size_t at = f.header_length, total = 0;
    for (;;) {
      size_t eol = buf.find("\r\n", at);
      if (eol == std::string_view::npos) {
        if (buf.size() - at > 1024) break;  // no chunk-size line is that long
        return f;
      }
      std::string size_line(buf.substr(at, eol - at));
      char* stop = nullptr;
      unsigned long n = std::strtoul(size_line.c_str(), &stop, 16);
      if (stop == size_line.c_str()) break;
      total += n;
      if (total > max_body) break;
      if (n == 0) {
        // Trailer lines up to the empty one.
        size_t t = eol + 2;
        for (;;) {
          size_t e = buf.find("\r\n", t);
          if (e == std::string_view::npos) {
            if (buf.size() - t > kMaxHeader) break;
            return f;
          }
          if (e == t) {
            f.kind = Framing::kComplete;
            f.length = e + 2;
            return f;
          }
          t = e + 2;
        }
        break;
      }
      at = eol + 2 + n + 2;
      if (at > buf.size()) return f;
    }
    f.kind = Framing::kCutShort;
    f.length = buf.size();
    return f;
  }
  if (has_length && length > max_body) {
    // Not waited for: the library refuses it (413) from the header alone.
    f.kind = Framing::kCutShort;
    f.length = f.header_length;
    return f;
  }
  if (buf.size() - f.header_length < length) return f;
  f.kind = Framing::kComplete;
  f.length = f.header_length + static_cast<size_t>(length);
  return f;
}

namespace {

// epoll keys below kFirstConn are the server's own descriptors.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr uint64_t kTimerKey = 2;
constexpr uint64_t kFirstConn = 16;

struct Conn {
  enum class St { kWaiting, kBusy, kWriting };
  uint64_t id = 0;
  int fd = -1;
  St st = St::kBusy;
  std::string in;   // read, not yet answered
  std::string out;  // answer not yet written
  size_t out_done = 0;
  Clock::time_point deadline;
  bool header_seen = false;  // the deadline now counts for the body
  bool sent_continue = false;
  bool close_after = false;
};

const char kOverCap[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 21\r\n"
    "Connection: close\r\n\r\n"
    "too many connections\n";

}  // namespace

struct SocketServer::State {
  std::string path;
  mode_t perm;
  Handler handler;
  ServerOptions opts;
  RequestProcessor http;
  Clock::duration timeout;

  // Values (the logger) for request contexts and the serving task's lines.
  base::Context base_ctx;

  int ep = -1;
  int listener = -1;
  int wake = -1;   // readable once the workers are to end
  int timer = -1;  // fires at the earliest deadline

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // the shutdown has begun
  bool quit = false;      // the workers end
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;  // the waiting connections
  Clock::time_point timer_at = Clock::time_point::max();
  uint64_t next_id = kFirstConn;
  int free_workers = 0;  // workers not inside a handler
  int total_workers = 0;
  // The supervisor adds a worker when every worker has been inside a
  // handler for kBusyGrace with none finishing (long handlers); short
  // requests under load never add threads that would only contend.
  std::condition_variable sup_cv;
  bool sup_waiting = false;  // it waits for every worker to be busy
  bool sup_running = false;
  uint64_t handlers_done = 0;
  uint64_t next_worker = 0;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;  // worker threads that ended and can be joined

  ~State() {
    for (int fd : {ep, listener, wake, timer}) {
      if (fd >= 0) ::close(fd);
    }
    for (auto& [id, c] : conns) ::close(c->fd);
  }

  void Arm(int fd, uint64_t key, uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(ep, op, fd, &ev);
  }

  // --- deadlines (mu held) ---------------------------------------------------------

  void SetTimerLocked(Clock::time_point at) {
    timer_at = at;
    itimerspec its{};
    if (at != Clock::time_point::max()) {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count();
      if (d < 1) d = 1;
      its.it_value.tv_sec = d / 1000000000;
      its.it_value.tv_nsec = d % 1000000000;
    }
    ::timerfd_settime(timer, 0, &its, nullptr);
  }

  void WaitLocked(Conn* c) {
    c->st = Conn::St::kWaiting;
    deadlines.emplace(c->deadline, c->id);
    if (c->deadline < timer_at) SetTimerLocked(c->deadline);
  }

  void UnwaitLocked(Conn* c) {
    if (c->st == Conn::St::kWaiting) deadlines.erase({c->deadline, c->id});
  }

  void CloseLocked(Conn* c) {
    UnwaitLocked(c);
    ::close(c->fd);
    conns.erase(c->id);
    if (conns.empty()) cv.notify_all();
  }

  void Close(Conn* c) {
    std::lock_guard<std::mutex> l(mu);
    CloseLocked(c);
  }

  // Drops the connections whose request did not arrive in time.
  void Sweep() {
    uint64_t n;
    while (::read(timer, &n, sizeof n) > 0) {
    }
    std::lock_guard<std::mutex> l(mu);
    auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      auto it = conns.find(deadlines.begin()->second);
      if (it == conns.end()) {
        deadlines.erase(deadlines.begin());
        continue;
      }
      CloseLocked(it->second.get());
    }
    SetTimerLocked(deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first);
    Arm(timer, kTimerKey, EPOLLIN | EPOLLONESHOT);
  }

  // --- connections -----------------------------------------------------------------

  // Accepts new connections and reads each at once: a client usually sends
  // its request right after connecting, and so it is served without a
  // round through epoll, before a burst of newer connections could push it
  // out. A worker that serves such a request first hands the listening
  // socket on to the others.
  void Accept() {
    for (int i = 0; i < kAcceptBatch; i++) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room by dropping the longest waiter,
          // or give the other sockets a moment.
          std::unique_lock<std::mutex> l(mu);
          if (!EvictLocked()) {
            l.unlock();
            std::this_thread::sleep_for(10ms);
          }
        }
        break;  // also EAGAIN, or the listener was shut down
      }
      Conn* c;
      {
        std::unique_lock<std::mutex> l(mu);
        if (stopping) {
          ::close(fd);
          break;
        }
        if (static_cast<int>(conns.size()) >= opts.max_connections && !EvictLocked()) {
          l.unlock();
          (void)!::send(fd, kOverCap, sizeof kOverCap - 1, MSG_NOSIGNAL);
          ::close(fd);
          continue;
        }
        auto owned = std::make_unique<Conn>();
        c = owned.get();
        c->id = next_id++;
        c->fd = fd;
        c->deadline = Clock::now() + timeout;
        conns.emplace(c->id, std::move(owned));
        // Registered, not yet armed: it is read right here first.
        Arm(fd, c->id, EPOLLONESHOT, EPOLL_CTL_ADD);
      }
      bool eof = Receive(c);
      if (FrameRequest(c->in, kMaxRequestBody).kind != Framing::kNeedMore) {
        ArmListener();
        return Continue(c, eof);
      }
      Continue(c, eof);  // waits for the rest, or closes
    }
    ArmListener();
  }

  void ArmListener() {
    std::lock_guard<std::mutex> l(mu);
    if (!stopping) Arm(listener, kListenerKey, EPOLLIN | EPOLLONESHOT);
  }

  // Closes the connection that has waited longest for its request.
  bool EvictLocked() {
    while (!deadlines.empty()) {
      auto it = conns.find(deadlines.begin()->second);
      if (it == conns.end()) {
        deadlines.erase(deadlines.begin());
        continue;
      }
      CloseLocked(it->second.get());
      return true;
    }
    return false;
  }

  void OnConn(uint64_t id, uint32_t events) {
    Conn* c;
    Conn::St was;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = conns.find(id);
      if (it == conns.end()) return;  // closed since the event was queued
      c = it->second.get();
      was = c->st;
      if (was == Conn::St::kBusy) return;
      UnwaitLocked(c);
      c->st = Conn::St::kBusy;
    }
    if (was == Conn::St::kWriting) {
      if (events & (EPOLLERR | EPOLLHUP)) {
        Close(c);
      } else {
        Write(c);
      }
      return;
    }
    Read(c);
  }

  // Reads what has arrived; serves the request once it is whole.
  void Read(Conn* c) { Continue(c, Receive(c)); }

  // Reads what has arrived. True at the end of the client's input.
  bool Receive(Conn* c) {
    bool eof = false;
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf || c->in.size() > kMaxHeader + kMaxRequestBody)
          break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) eof = true;
      break;
    }
    return eof;
  }

  // Serves every whole request in the buffer, then waits for more.
  void Continue(Conn* c, bool eof) {
    for (;;) {
      Framing f = FrameRequest(c->in, kMaxRequestBody);
      if (f.kind == Framing::kNeedMore) {
        if (eof) return Close(c);
        if (f.header_complete && !c->header_seen) {
          // The header is in: the body has the same time again.
          c->header_seen = true;
          c->deadline = Clock::now() + timeout;
          if (f.expect_continue && !c->sent_continue) {
            c->sent_continue = true;
            (void)!::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
          }
        }
        return WaitForRequest(c);
      }
      Serve(c, f, eof);
      if (!Flush(c)) return;  // the rest is written when the client reads
      if (c->close_after) return Close(c);
      if (c->in.empty()) {
        if (eof) return Close(c);
        return WaitForRequest(c);
      }
      // A further request came with this one (pipelined): the same time
      // limit starts for it.
    }
  }

  void WaitForRequest(Conn* c) {
    std::lock_guard<std::mutex> l(mu);
    if (stopping && c->in.empty()) return CloseLocked(c);
    WaitLocked(c);
    Arm(c->fd, c->id, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
  }

  void Serve(Conn* c, const Framing& f, bool eof) {
    bool closing;
    {
      std::lock_guard<std::mutex> l(mu);
      closing = stopping;
      if (--free_workers == 0 && sup_waiting) sup_cv.notify_one();
    }

    std::string out;
    RequestStream s(std::string_view(c->in).substr(0, f.length), &out);
    bool closed = false;
    bool ok = http.Process(s, closing, closed);
    {
      std::lock_guard<std::mutex> l(mu);
      free_workers++;
      handlers_done++;
      closing = closing || stopping;
    }
    c->in.erase(0, f.length);
    if (c->sent_continue && out.compare(0, kContinue.size(), kContinue) == 0) {
      out.erase(0, kContinue.size());
    }
    size_t head_end = out.find("\r\n\r\n");
    std::string_view head(out.data(), head_end == std::string::npos ? out.size() : head_end);
    c->close_after = !ok || closed || closing || eof || f.kind == Framing::kCutShort ||
                     head.find("\r\nConnection: close") != std::string_view::npos;
    c->out = std::move(out);
    c->out_done = 0;
    c->header_seen = false;
    c->sent_continue = false;
    c->deadline = Clock::now() + timeout;
  }

  // Writes the answer. False when the client's buffer is full: the
  // connection then waits for it, costing no thread, and goes on from Write.
  bool Flush(Conn* c) {
    while (c->out_done < c->out.size()) {
      ssize_t n = ::send(c->fd, c->out.data() + c->out_done, c->out.size() - c->out_done,
                         MSG_NOSIGNAL);
      if (n > 0) {
        c->out_done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        std::unique_lock<std::mutex> l(mu);
        if (stopping) {
          // No worker may be left to wait for the client: finish the answer
          // on this thread.
          l.unlock();
          pollfd p{c->fd, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        c->st = Conn::St::kWriting;
        Arm(c->fd, c->id, EPOLLOUT | EPOLLONESHOT);
        return false;
      }
      c->close_after = true;
      break;
    }
    c->out.clear();
    c->out_done = 0;
    return true;
  }

  void Write(Conn* c) {
    if (!Flush(c)) return;
    if (c->close_after) return Close(c);
    Continue(c, false);
  }

  // --- workers ---------------------------------------------------------------------

  // Called with the worker already counted in total_workers and free_workers.
  void StartWorker(bool extra);
  void StartSupervisor();

  void Supervise(uint64_t self) {
    std::unique_lock<std::mutex> l(mu);
    while (!quit) {
      sup_waiting = true;
      sup_cv.wait(l, [&] { return quit || free_workers == 0; });
      sup_waiting = false;
      if (quit) break;
      uint64_t seen = handlers_done;
      sup_cv.wait_for(l, kBusyGrace, [&] { return quit; });
      if (quit) break;
      if (free_workers == 0 && handlers_done == seen && total_workers < opts.max_workers) {
        free_workers++;
        total_workers++;
        l.unlock();
        StartWorker(true);
        l.lock();
      }
    }
    sup_running = false;
    finished.push_back(self);
    cv.notify_all();
  }

  void Work(uint64_t self, bool extra) {
    epoll_event ev;
    for (;;) {
      int n = ::epoll_wait(ep, &ev, 1, extra ? kExtraWorkerIdleMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        std::lock_guard<std::mutex> l(mu);
        if (free_workers > 1) break;  // someone else still waits for work
        continue;
      }
      uint64_t key = ev.data.u64;
      if (key == kWakeKey) break;
      if (key == kListenerKey) {
        Accept();
      } else if (key == kTimerKey) {
        Sweep();
      } else {
        OnConn(key, ev.events);
      }
    }
    std::lock_guard<std::mutex> l(mu);
    free_workers--;
    total_workers--;
    finished.push_back(self);
    cv.notify_all();
  }

  // Joins the worker threads that have ended. Called with `mu` held.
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

  std::weak_ptr<State> self;
};

void SocketServer::State::StartSupervisor() {
  std::unique_lock<std::mutex> l(mu);
  uint64_t id = next_worker++;
  auto st = self.lock();
  try {
    threads.emplace(id, std::thread([st, id] { st->Supervise(id); }));
    sup_running = true;
  } catch (const std::system_error&) {
    // Without it, long handlers can hold up short requests.
    logging::Err(base_ctx, "Cannot start the socket server's supervisor thread.");
  }
}

void SocketServer::State::StartWorker(bool extra) {
  std::unique_lock<std::mutex> l(mu);
  ReapLocked(l);
  uint64_t id = next_worker++;
  auto st = self.lock();
  try {
    threads.emplace(id, std::thread([st, id, extra] { st->Work(id, extra); }));
  } catch (const std::system_error&) {
    // No thread to be had: the workers there are go on alone.
    free_workers--;
    total_workers--;
  }
}

namespace {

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

// Makes room for two sockets' connections under the limit on open
// descriptors; returns this socket's cap within what there is.
int FitConnectionCap(int cap) {
  constexpr rlim_t kOthers = 256;  // logs, state files, the kernel log, children's pipes
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return cap;
  rlim_t want = 2 * static_cast<rlim_t>(cap) + kOthers;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return cap;
  rlim_t share = rl.rlim_cur > 2 * kOthers ? (rl.rlim_cur - kOthers) / 2 : kOthers / 2;
  return static_cast<int>(std::min<rlim_t>(share, static_cast<rlim_t>(cap)));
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
  st_->self = st_;
  st_->path = std::move(socket_path);
  st_->perm = perm;
  st_->handler = std::move(handler);
  if (opts.workers < 1) opts.workers = 1;
  if (opts.max_workers < opts.workers) opts.max_workers = opts.workers;
  if (opts.max_connections < 1) opts.max_connections = 1;
  st_->opts = opts;
  st_->timeout = opts.read_header_timeout;

  auto& http = st_->http;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts.read_header_timeout).count();
  if (secs < 1) secs = 1;
  // Shown in the Keep-Alive header; the server itself keeps the time.
  http.set_keep_alive_timeout(secs);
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
  // library would instead read until the end of its input for POST, PUT and
  // PATCH; say so explicitly. Runs before the body is read; the request
  // object itself is not const.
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
        // The request's headers were not read as such: nothing more is
        // taken from this connection.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal server error\n", "text/plain; charset=utf-8");
      });
}

SocketServer::~SocketServer() {
  // Workers still inside a handler that outlived the shutdown keep the
  // state alive and are left to finish on their own.
  std::unique_lock<std::mutex> l(st_->mu);
  st_->ReapLocked(l);
  for (auto& [id, t] : st_->threads) t.detach();
  st_->threads.clear();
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
  st_->listener = *l;
  st_->opts.max_connections = FitConnectionCap(st_->opts.max_connections);

  auto fail = [&](const char* what) {
    base::Error err = base::OsErr(what, st_->path, errno);
    ::remove(st_->path.c_str());
    logging::Err(ctx, "Error while starting HTTP server: %v.", err);
    logging::Err(ctx, "Socket server returned error: %v.", err);
    return base::Error::New(err.Message());
  };
  int flags = ::fcntl(st_->listener, F_GETFL);
  if (flags < 0 || ::fcntl(st_->listener, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
  st_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (st_->ep < 0) return fail("epoll_create1");
  st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st_->wake < 0) return fail("eventfd");
  st_->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (st_->timer < 0) return fail("timerfd_create");
  st_->Arm(st_->wake, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
  st_->Arm(st_->timer, kTimerKey, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD);
  st_->Arm(st_->listener, kListenerKey, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD);

  st_->base_ctx = base::WithoutCancel(ctx);
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->total_workers = st_->free_workers = st_->opts.workers;
  }
  for (int i = 0; i < st_->opts.workers; i++) st_->StartWorker(false);
  st_->StartSupervisor();
  if (st_->opts.on_listening) st_->opts.on_listening();

  // The workers serve until the shutdown; nothing ends them before it.
  base::WaitAny(ctx, {});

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
  auto& st = *st_;
  // 1. No new connections; idle ones close; wait for the ones in progress.
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.stopping = true;
    // Closed with the state, once no worker can be in accept() any more;
    // until then new clients are refused.
    ::epoll_ctl(st.ep, EPOLL_CTL_DEL, st.listener, nullptr);
    ::shutdown(st.listener, SHUT_RDWR);
    std::vector<Conn*> idle;
    for (auto& [id, c] : st.conns) {
      if (c->st == Conn::St::kWaiting && c->in.empty()) idle.push_back(c.get());
    }
    for (Conn* c : idle) st.CloseLocked(c);
  }
  base::Error wait_err;
  {
    std::unique_lock<std::mutex> l(st.mu);
    auto unregister = ctx.AfterFunc([s = st_] {
      std::lock_guard<std::mutex> g(s->mu);
      s->cv.notify_all();
    });
    st.cv.wait(l, [&] { return st.conns.empty() || ctx.Done(); });
    if (!st.conns.empty()) {
      wait_err = ctx.Err();
      // Only handlers still running keep their connection, to answer on it
      // when they are done.
      std::vector<Conn*> rest;
      for (auto& [id, c] : st.conns) {
        if (c->st != Conn::St::kBusy) rest.push_back(c.get());
      }
      for (Conn* c : rest) st.CloseLocked(c);
    }
    st.quit = true;
    st.sup_cv.notify_all();
    uint64_t one = 1;
    (void)!::write(st.wake, &one, sizeof one);
    l.unlock();
    unregister();
  }
  logging::Warning(ctx, "Socket server shutting down.");

  // 2. The socket file goes, whatever is there.
  if (::remove(st.path.c_str()) != 0 && errno != ENOENT) {
    logging::Err(ctx, "Failed to remove socket files: %v.", base::OsErr("remove", st.path, errno));
  }

  // 3. Requests outlived the grace period.
  if (wait_err) {
    logging::Warning(ctx, "Socket server shutdown error: %v.", wait_err);
    return wait_err;
  }

  // 4. The workers end.
  {
    std::unique_lock<std::mutex> l(st.mu);
    auto unregister = ctx.AfterFunc([s = st_] {
      std::lock_guard<std::mutex> g(s->mu);
      s->cv.notify_all();
    });
    auto ended_all = [&] { return st.total_workers == 0 && !st.sup_running; };
    st.cv.wait(l, [&] { return ended_all() || ctx.Done(); });
    bool ended = ended_all();
    if (ended) st.ReapLocked(l);
    l.unlock();
    unregister();
    if (!ended) {
      logging::Err(ctx, "Context closed during server shutdown: %v.", ctx.Err());
      return {};
    }
  }
  return {};
}

}  // namespace vexlor::handlers

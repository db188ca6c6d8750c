// The connection models compared for the control sockets, each serving the
// answer of GET /enable ("true") on a Unix socket, so that the load
// generators measure the model and not the daemon's handlers:
//
//   api_candidates epoll SOCKET [SLOW_MS]   the daemon's server (epoll set +
//                                           elastic worker pool, cpp-httplib
//                                           parsing whole requests)
//   api_candidates mhd SOCKET [SLOW_MS]     libmicrohttpd, epoll thread pool of
//                                           two, each request handed to a pool
//                                           of workers with suspend/resume
//   api_candidates mhd-inline SOCKET        libmicrohttpd answering on its
//                                           epoll threads (fine only for
//                                           handlers that never block)
//
// SLOW_MS (default 0): any path other than /enable sleeps that long before
// answering, standing for a long handler. Runs until SIGINT/SIGTERM.
#include <microhttpd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "daemon/handlers/server.h"

namespace {

int slow_ms = 0;

void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig;
  sigwait(&set, &sig);
}

int RunEpoll(const std::string& path) {
  using namespace vexlor;
  auto srv = handlers::NewSocketServer(
      path, 0666, [](const base::Context&, const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/enable" && slow_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        res.body = "true";
      });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, c = ctx] {
    base::Error err = srv->Run(c);
    if (err) std::fprintf(stderr, "run: %s\n", err.Message().c_str());
  });
  WaitForSignal();
  cancel();
  t.join();
  return 0;
}

// --- libmicrohttpd ------------------------------------------------------------------

class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { Work(); });
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
};

Pool* pool;
bool inline_answers;

struct Req {
  bool dispatched = false;
  std::string url;
  std::string body;  // the answer, set by the worker
  bool done = false;
};

MHD_Result Answer(MHD_Connection* c, const std::string& body) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", "text/plain");
  MHD_Result ret = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result Handle(void*, MHD_Connection* c, const char* url, const char*, const char*,
                  const char*, size_t* upload_size, void** con_cls) {
  auto* rq = static_cast<Req*>(*con_cls);
  if (rq == nullptr) {  // the header is in
    rq = new Req;
    rq->url = url;
    *con_cls = rq;
    return MHD_YES;
  }
  if (*upload_size != 0) {  // body data: ignored here
    *upload_size = 0;
    return MHD_YES;
  }
  if (inline_answers) return Answer(c, "true");
  if (rq->done) return Answer(c, rq->body);
  if (!rq->dispatched) {
    rq->dispatched = true;
    MHD_suspend_connection(c);
    pool->Post([c, rq] {
      if (rq->url != "/enable" && slow_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
      rq->body = "true";
      rq->done = true;
      MHD_resume_connection(c);
    });
  }
  return MHD_YES;
}

void Completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Req*>(*con_cls);
  *con_cls = nullptr;
}

int RunMhd(const std::string& path, bool inline_mode) {
  inline_answers = inline_mode;
  if (!inline_mode) pool = new Pool(4);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  ::chmod(path.c_str(), 0666);
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  MHD_Daemon* d = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Handle, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_CONNECTION_LIMIT, 256u,
      MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
      MHD_OPTION_END);
  if (d == nullptr) {
    std::fprintf(stderr, "MHD_start_daemon failed\n");
    return 1;
  }
  WaitForSignal();
  MHD_stop_daemon(d);
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s epoll|mhd|mhd-inline SOCKET [SLOW_MS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (argc > 3) slow_ms = std::atoi(argv[3]);
  std::string mode = argv[1];
  if (mode == "epoll") return RunEpoll(argv[2]);
  if (mode == "mhd") return RunMhd(argv[2], false);
  if (mode == "mhd-inline") return RunMhd(argv[2], true);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}

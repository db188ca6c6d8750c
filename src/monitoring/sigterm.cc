#include "monitoring/sigterm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace vexlor::monitoring {

namespace {

using Handler = void (*)(int);
using Action = void (*)(int, siginfo_t*, void*);

// Read by the signal handler, so only atomics: the pipe to the dispatcher
// and the handler found when ours was installed.
std::atomic<int> g_wake_fd{-1};
std::atomic<Handler> g_prev_handler{nullptr};
std::atomic<Action> g_prev_action{nullptr};

void OnSigterm(int sig, siginfo_t* info, void* uctx) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t r = write(fd, &b, 1);
    (void)r;
  }
  if (Action a = g_prev_action.load()) {
    a(sig, info, uctx);
  } else if (Handler h = g_prev_handler.load()) {
    h(sig);
  }
  errno = saved;
}

bool IsOurs(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == OnSigterm;
}

class Hub {
 public:
  // Never destroyed: the handler may still run while the process exits.
  static Hub& Get() {
    static Hub* hub = new Hub;
    return *hub;
  }

  std::pair<base::Context, base::CancelFunc> Watch(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = next_++;
      watchers_[id] = cancel;
      if (watchers_.size() == 1) Start();
      Install();
    }
    auto once = std::make_shared<std::once_flag>();
    base::CancelFunc release = [this, id, cancel, once] {
      std::call_once(*once, [&] {
        Release(id);
        cancel();
      });
    };
    return {ctx, release};
  }

 private:
  Hub() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      perror("pipe2");
      abort();
    }
    rd_ = p[0];
    g_wake_fd.store(p[1]);
  }

  void Drain() {
    char buf[64];
    while (read(rd_, buf, sizeof buf) > 0) {
    }
  }

  // mu_ held. A signal taken before this watch began is not this watch's.
  void Start() {
    Drain();
    auto stop = std::make_shared<base::EventFd>();
    stop_ = stop;
    thread_ = std::jthread([this, stop] { Dispatch(*stop); });
  }

  // mu_ held. Checked on every watch: someone (the daemon starting a new
  // cycle) may have replaced our handler meanwhile.
  void Install() {
    struct sigaction cur {};
    sigaction(SIGTERM, nullptr, &cur);
    if (IsOurs(cur)) return;
    prev_ = cur;
    Action a = nullptr;
    Handler h = nullptr;
    if (cur.sa_flags & SA_SIGINFO) {
      a = cur.sa_sigaction;
    } else if (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN) {
      h = cur.sa_handler;
    }
    g_prev_action.store(a);
    g_prev_handler.store(h);
    struct sigaction sa {};
    sa.sa_sigaction = OnSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  }

  void Release(uint64_t id) {
    std::jthread finished;
    {
      std::lock_guard<std::mutex> l(mu_);
      watchers_.erase(id);
      if (!watchers_.empty()) return;
      struct sigaction cur {};
      sigaction(SIGTERM, nullptr, &cur);
      if (IsOurs(cur)) sigaction(SIGTERM, &prev_, nullptr);
      if (stop_) stop_->Signal();
      stop_.reset();
      finished = std::move(thread_);
    }
    if (finished.joinable()) {
      // A release from inside a cancellation that the dispatcher runs.
      if (finished.get_id() == std::this_thread::get_id()) {
        finished.detach();
      } else {
        finished.join();
      }
    }
  }

  void Dispatch(const base::EventFd& stop) {
    for (;;) {
      pollfd p[2] = {{stop.fd(), POLLIN, 0}, {rd_, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents) return;
      if (!(p[1].revents & POLLIN)) continue;
      Drain();
      std::vector<base::CancelFunc> cancels;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (auto& [id, c] : watchers_) cancels.push_back(c);
      }
      for (auto& c : cancels) c();
    }
  }

  std::mutex mu_;
  std::map<uint64_t, base::CancelFunc> watchers_;
  uint64_t next_ = 0;
  int rd_ = -1;
  struct sigaction prev_ {};
  std::shared_ptr<base::EventFd> stop_;
  std::jthread thread_;
};

}  // namespace

std::pair<base::Context, base::CancelFunc> NotifySigterm(const base::Context& parent) {
  return Hub::Get().Watch(parent);
}

}  // namespace vexlor::monitoring

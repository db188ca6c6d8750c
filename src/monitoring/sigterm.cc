#include "monitoring/sigterm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Every SIGTERM taken by our handler. A watch remembers the count at its
// beginning; a larger count means a SIGTERM for that watch.
std::atomic<uint64_t> g_sigterms{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "used in a signal handler");

// The context value of a watch: the count at its beginning.
const char kWatchStart = 0;

void OnSigterm(int sig, siginfo_t* info, void* uctx) {
  const int saved = errno;
  // Counted first: the handler forwarded to is the run loop's, whose
  // shutdown ends the monitor's context, and the monitor must then find
  // this SIGTERM already counted. The dispatcher's cancellation is only a
  // wake-up for those still waiting, so it may as well come last.
  g_sigterms.fetch_add(1);
  if (Action a = g_prev_action.load()) {
    a(sig, info, uctx);
  } else if (Handler h = g_prev_handler.load()) {
    h(sig);
  }
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t r = write(fd, &b, 1);
    (void)r;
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
    std::lock_guard<std::mutex> l(mu_);
    if (watchers_.empty()) Start();
    Install();
    // The watch begins once our handler is in place: every SIGTERM counted
    // from here on is this watch's.
    const uint64_t start = g_sigterms.load();
    auto [ctx, cancel] =
        base::WithCancel(base::WithValue(parent, &kWatchStart, std::make_shared<uint64_t>(start)));
    const uint64_t id = next_++;
    watchers_[id] = Watcher{cancel, start};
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

  // mu_ held. Wake-ups of signals taken while nobody watched are dropped
  // (they would not count for the new watch anyway).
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
      // Drained before the count is read: a SIGTERM counted after the
      // read wakes the loop again.
      Drain();
      const uint64_t taken = g_sigterms.load();
      std::vector<base::CancelFunc> cancels;
      {
        std::lock_guard<std::mutex> l(mu_);
        // A signal taken before a watch began is not that watch's, even
        // when its wake-up reaches us only after the watch began.
        for (auto& [id, w] : watchers_) {
          if (w.start < taken) cancels.push_back(w.cancel);
        }
      }
      for (auto& c : cancels) c();
    }
  }

  struct Watcher {
    base::CancelFunc cancel;
    uint64_t start;  // g_sigterms when the watch began
  };

  std::mutex mu_;
  std::map<uint64_t, Watcher> watchers_;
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

bool SigtermReceived(const base::Context& sigtermCtx) {
  if (sigtermCtx.Done()) return true;
  std::shared_ptr<const uint64_t> start = sigtermCtx.Value<const uint64_t>(&kWatchStart);
  return start && g_sigterms.load() > *start;
}

}  // namespace vexlor::monitoring

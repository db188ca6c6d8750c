// Test doubles for the monitor and the pings: a recording ping client, an
// uptime source, a scripted transition poller and a SIGTERM handler that
// holds the signal. Header-only; for tests only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "kernel/kernel.h"
#include "monitoring/pings.h"

namespace vexlor::monitoring::testing {

using namespace std::chrono_literals;

// Upper bound for waiting on something the code under test does; reaching
// it means the test failed, it is never part of the expected path.
inline constexpr base::Duration kGuard = 20s;

// Waits on a condition variable with the guard.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, kGuard, pred);
}

struct SentPing {
  apiclient::ClientPingPatchStatus status;
  std::string authorization;
};

// Records every ping; selected types fail, selected types block until the
// request's context ends.
class FakePingClient : public APIClient {
 public:
  base::Error SendPatchPingStatus(const base::Context& ctx,
                                  const apiclient::ClientPingPatchStatus& status,
                                  const apiclient::Modifiers& mods) override {
    apiclient::HTTPRequest req;
    for (const auto& m : mods) m(req);
    bool block;
    {
      std::unique_lock<std::mutex> l(mu_);
      auto prereq = after_.find(status.PingType);
      if (prereq != after_.end()) {
        const std::string first = prereq->second;
        cv_.wait_for(l, kGuard, [&] {
          return std::find(attempts_.begin(), attempts_.end(), first) != attempts_.end();
        });
      }
      attempts_.push_back(status.PingType);
      cv_.notify_all();
      if (failing_.count(status.PingType)) {
        return base::Error::New("POST request to \"https://svc/v1/monitoring/ping\" failed: boom");
      }
      block = blocking_.count(status.PingType) > 0;
    }
    if (block) {
      ctx.Wait();
      return base::Errorf("POST request failed: %w", ctx.Err());
    }
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(SentPing{status, req.header.Get("Authorization")});
    cv_.notify_all();
    return base::Error();
  }

  void Fail(const std::string& type) {
    std::lock_guard<std::mutex> l(mu_);
    failing_.insert(type);
  }
  // A ping of `type` goes out only once `first` has been attempted.
  void SendAfter(const std::string& type, const std::string& first) {
    std::lock_guard<std::mutex> l(mu_);
    after_[type] = first;
  }
  void Block(const std::string& type) {
    std::lock_guard<std::mutex> l(mu_);
    blocking_.insert(type);
  }
  std::vector<SentPing> Sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  std::vector<std::string> SentTypes() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.status.PingType);
    return out;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> l(mu_);
    return attempts_;
  }
  // Waits until `n` pings of `type` were delivered.
  bool WaitSent(const std::string& type, size_t n) {
    return WaitUntil(mu_, cv_, [&] {
      size_t c = 0;
      for (const auto& s : sent_) c += s.status.PingType == type;
      return c >= n;
    });
  }
  // Waits until `n` pings of `type` were attempted (sent or failed).
  bool WaitAttempts(const std::string& type, size_t n) {
    return WaitUntil(mu_, cv_, [&] {
      size_t c = 0;
      for (const auto& a : attempts_) c += a == type;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentPing> sent_;
  std::vector<std::string> attempts_;
  std::set<std::string> failing_;
  std::set<std::string> blocking_;
  std::map<std::string, std::string> after_;
};

// Both clocks stand still; the monotonic one at the uptime unless set.
class FakeUptimer : public Uptimer {
 public:
  explicit FakeUptimer(int64_t s) : s_(s), mono_(base::Duration(std::chrono::seconds(s))) {}
  system::Uptime Uptime() override { return system::Uptime(s_.load()); }
  base::Duration Monotonic() override { return mono_.load(); }
  void Set(int64_t s) { s_.store(s); }
  void SetMonotonic(base::Duration d) { mono_.store(d); }

 private:
  std::atomic<int64_t> s_;
  std::atomic<base::Duration> mono_;
};

// Answers IsComplete from a script, then with `complete` (settable).
class FakePoller : public TransitionPoller {
 public:
  base::Result<bool> IsComplete(std::string_view) override {
    std::function<void(int)> hook;
    int call;
    {
      std::lock_guard<std::mutex> l(mu_);
      call = ++calls_;
      hook = hook_;
    }
    if (hook) hook(call);
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
    if (!script_.empty()) {
      base::Result<bool> r = script_.front();
      script_.pop_front();
      return r;
    }
    return complete_;
  }
  base::Duration PingInterval() const override { return ping_; }
  base::Duration PollInterval(base::Duration elapsed) const override {
    std::lock_guard<std::mutex> l(mu_);
    elapsed_.push_back(elapsed);
    return poll_;
  }

  void Script(std::vector<base::Result<bool>> answers) {
    std::lock_guard<std::mutex> l(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  void SetComplete(bool c) {
    std::lock_guard<std::mutex> l(mu_);
    complete_ = c;
  }
  void SetPingInterval(base::Duration d) { ping_ = d; }
  // What PendingTasks answers (nullopt by default: no transition seen).
  std::optional<kernel::PendingTasks> PendingTasks(std::string_view) override {
    std::lock_guard<std::mutex> l(mu_);
    ++pendingCalls_;
    return pending_;
  }
  void SetPending(std::optional<kernel::PendingTasks> p) {
    std::lock_guard<std::mutex> l(mu_);
    pending_ = std::move(p);
  }
  int PendingCalls() {
    std::lock_guard<std::mutex> l(mu_);
    return pendingCalls_;
  }
  // Runs before the answer of every call (numbered from 1).
  void OnCall(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  bool WaitCalls(int n) {
    return WaitUntil(mu_, cv_, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<bool>> script_;
  bool complete_ = false;
  int calls_ = 0;
  std::function<void(int)> hook_;
  base::Duration ping_ = 1h;
  base::Duration poll_ = 1ms;
  std::optional<kernel::PendingTasks> pending_;
  int pendingCalls_ = 0;
  mutable std::vector<base::Duration> elapsed_;
};

// Stands for the SIGTERM handler that the monitor's own forwards to (the
// daemon run loop's, whose shutdown ends the monitoring context), installed
// for the object's lifetime. It holds every SIGTERM it gets until Release.
// The monitor's dispatcher is woken only after the forwarded handler has
// returned, so while one is held the signal has been taken but no SIGTERM
// context has ended yet. One object at a time.
class HeldSigterm {
 public:
  HeldSigterm() {
    entered_.store(enteredFd_.fd());
    release_.store(releaseFd_.fd());
    struct sigaction sa {};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &saved_);
  }
  ~HeldSigterm() {
    Release();
    sigaction(SIGTERM, &saved_, nullptr);
  }
  HeldSigterm(const HeldSigterm&) = delete;
  HeldSigterm& operator=(const HeldSigterm&) = delete;

  // Raises SIGTERM in a thread of its own; true once the handler holds it.
  bool Raise() {
    Release();
    enteredFd_.Drain();
    releaseFd_.Drain();
    raiser_ = std::jthread([] { raise(SIGTERM); });
    return base::WaitAny(base::Background(), {enteredFd_.fd()}, kGuard) == 0;
  }
  // Lets a held handler return and waits for the raising thread.
  void Release() {
    if (!raiser_.joinable()) return;
    releaseFd_.Signal();
    raiser_.join();
  }

 private:
  // Only async-signal-safe calls.
  static void Handler(int) {
    const uint64_t one = 1;
    ssize_t r = write(entered_.load(), &one, sizeof one);
    (void)r;
    pollfd p{release_.load(), POLLIN, 0};
    poll(&p, 1,
         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kGuard).count()));
  }

  static inline std::atomic<int> entered_{-1};
  static inline std::atomic<int> release_{-1};
  base::EventFd enteredFd_, releaseFd_;
  struct sigaction saved_ {};
  std::jthread raiser_;
};

}  // namespace vexlor::monitoring::testing

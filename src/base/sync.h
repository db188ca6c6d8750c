// Concurrency building blocks: events, channels, timers, the task group and
// single-flight. Everything that can be waited on exposes Fd(), a file
// descriptor that is readable while the thing is ready, so that "whichever
// comes first" is one WaitAny() (see context.h) over several of them.
//
// All classes here are thread-safe unless stated otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vexlor::base {

// An eventfd owned by this object (non-blocking, close-on-exec).
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void Signal(uint64_t n = 1) const;  // adds n to the counter
  uint64_t Drain() const;             // reads and resets; 0 when not set

 private:
  int fd_;
};

// A one-shot event: once Set, it stays set. Readable Fd() while set.
class Event {
 public:
  // Sets the event; returns true for the call that set it first.
  bool Set();
  bool IsSet() const;
  int Fd() const { return efd_.fd(); }
  // Blocks until set or the context is done; true when set.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  EventFd efd_;
};

// A channel of T with a capacity (0 means unbounded). Fd() is readable while
// at least one item is queued. Close() wakes receivers; after Close, Send
// fails and Recv drains what is left, then reports closed.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // Queues without blocking; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || (cap_ > 0 && q_.size() >= cap_)) return false;
    q_.push_back(std::move(v));
    efd_.Signal();
    cv_.notify_all();
    return true;
  }
  // Blocks while full; false when the context ended or the channel closed.
  bool Send(const Context& ctx, T v) {
    // Registered before taking the lock: a done context runs it at once.
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    while (!closed_ && cap_ > 0 && q_.size() >= cap_ && !ctx.Done()) cv_.wait(l);
    bool ok = false;
    if (!closed_ && !ctx.Done()) {
      q_.push_back(std::move(v));
      efd_.Signal();
      cv_.notify_all();
      ok = true;
    }
    l.unlock();
    stop();
    return ok;
  }
  // Takes an item without blocking.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    return PopLocked();
  }
  // Blocks for an item; nullopt when the context ended or the channel is
  // closed and empty.
  std::optional<T> Recv(const Context& ctx) {
    // Registered before taking the lock: a done context runs it at once.
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    while (q_.empty() && !closed_ && !ctx.Done()) cv_.wait(l);
    std::optional<T> v;
    if (!ctx.Done() || !q_.empty()) v = PopLocked();
    l.unlock();
    stop();
    return v;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    efd_.Signal();  // stays readable so waiters notice
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  int Fd() const { return efd_.fd(); }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    if (q_.empty() && !closed_) efd_.Drain();
    cv_.notify_all();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
  EventFd efd_;
};

// A timerfd-based one-shot timer. Fd() is readable once it has fired (until
// Reset or Stop).
class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Stops the timer; true when it had not fired yet.
  bool Stop();
  // Re-arms it to fire `d` from now.
  void Reset(Duration d);
  bool Fired() const;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Runs `fn` on its own thread after `d` unless stopped first. The timer
// fires at its deadline, whether or not its thread has been scheduled yet:
// Stop() before the deadline returns true and fn never runs; Stop() at or
// after it returns false and fn runs (or has run). The destructor stops and
// waits for fn.
class AfterTimer {
 public:
  AfterTimer(Duration d, std::function<void()> fn);
  ~AfterTimer();
  AfterTimer(const AfterTimer&) = delete;
  AfterTimer& operator=(const AfterTimer&) = delete;
  bool Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
  std::jthread th_;
};

// A group of tasks on a shared cancellable context. The first task that
// returns an error cancels the group's context with that error as the cause;
// Wait() returns that first error (empty when none failed).
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // waits for every task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& ctx() const { return ctx_; }
  // Starts fn(ctx()) on a thread of its own.
  void Go(std::function<Error(const Context&)> fn);
  // Waits for every task started so far; returns the first error.
  Error Wait();

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::jthread> threads_;
};

// Shares one running call among concurrent callers with the same key. The
// first caller runs fn; callers arriving while it runs wait for and get its
// result (shared == true for them).
template <typename T>
class SingleFlight {
 public:
  struct Outcome {
    T value{};
    Error err;
    bool shared = false;
  };

  Outcome Do(const std::string& key, const std::function<Result<T>()>& fn) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      auto c = it->second;
      c->cv.wait(l, [&] { return c->done; });
      return Outcome{c->value, c->err, true};
    }
    auto c = std::make_shared<Call>();
    calls_[key] = c;
    l.unlock();
    Result<T> r = fn();
    l.lock();
    c->value = r.value();
    c->err = r.err();
    c->done = true;
    calls_.erase(key);
    c->cv.notify_all();
    return Outcome{c->value, c->err, false};
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    T value{};
    Error err;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace vexlor::base

/*
 * Implements events, timers and a task group on top of eventfd, timerfd and threads. Events and
 * timers show their state through a file descriptor, so one wait can cover several of them. The
 * delayed call and the task group own threads instead, and their destructors join them before the
 * shared members go away.
 */
#include "base/sync.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexlor::base {

EventFd::EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    perror("eventfd");
    abort();
  }
}

EventFd::~EventFd() { close(fd_); }

void EventFd::Signal(uint64_t n) const {
  ssize_t r = write(fd_, &n, sizeof n);
  (void)r;
}

uint64_t EventFd::Drain() const {
  uint64_t v = 0;
  // A read returns the whole counter and resets it to zero; on a zero counter the non-blocking
  // read fails, which gives 0.
  if (read(fd_, &v, sizeof v) != sizeof v) return 0;
  return v;
}

bool Event::Set() {
  std::lock_guard<std::mutex> l(mu_);
  if (set_) return false;
  set_ = true;
  // Nothing reads this descriptor afterwards, so it stays readable for every later waiter.
  efd_.Signal();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> l(mu_);
  return set_;
}

bool Event::Wait(const Context& ctx) const {
  for (;;) {
    if (IsSet()) return true;
    int r = WaitAny(ctx, {Fd()});
    if (r == 0) return true;
    // The flag is read once more, so a Set() that came in meanwhile still counts.
    if (r == -2) return IsSet();
  }
}

namespace {
itimerspec Spec(Duration d) {
  itimerspec its{};
  int64_t ns = d.count();
  if (ns <= 0) ns = 1;  // zero would disarm
  its.it_value.tv_sec = ns / 1000000000;
  its.it_value.tv_nsec = ns % 1000000000;
  return its;
}
}  // namespace

Timer::Timer(Duration d) : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (fd_ < 0) {
    perror("timerfd_create");
    abort();
  }
  Reset(d);
}

Timer::~Timer() { close(fd_); }

bool Timer::Stop() {
  itimerspec old{};
  itimerspec zero{};
  timerfd_settime(fd_, 0, &zero, &old);
  // A one-shot timer that has expired has no time left, so both fields are zero and the result is
  // false.
  bool pending = old.it_value.tv_sec != 0 || old.it_value.tv_nsec != 0;
  uint64_t v;
  ssize_t r = read(fd_, &v, sizeof v);  // clear a fired state
  (void)r;
  return pending;
}

void Timer::Reset(Duration d) {
  uint64_t v;
  ssize_t r = read(fd_, &v, sizeof v);
  (void)r;
  itimerspec its = Spec(d);
  timerfd_settime(fd_, 0, &its, nullptr);
}

bool Timer::Fired() const {
  itimerspec cur{};
  timerfd_gettime(fd_, &cur);
  return cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0;
}

AfterTimer::AfterTimer(Duration d, std::function<void()> fn)
    : deadline_(std::chrono::steady_clock::now() +
                std::max(d, Duration(0))) {
  th_ = std::jthread([this, fn = std::move(fn)] {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (cv_.wait_until(l, deadline_, [&] { return stopped_; })) return;
    }
    // Runs with mu_ released, so fn may itself call Stop() without deadlock.
    fn();
  });
}

AfterTimer::~AfterTimer() {
  // Without this, the join would last until the deadline.
  Stop();
  if (th_.joinable()) th_.join();
}

bool AfterTimer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  // Past the deadline the timer has fired: fn runs even if its thread has
  // not woken yet.
  if (stopped_ || std::chrono::steady_clock::now() >= deadline_) return false;
  stopped_ = true;
  cv_.notify_all();
  return true;
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancelCause(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = fn(ctx_);
    if (err) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the cancel below, so errors from tasks which that cancel wakes cannot
        // take first place.
        if (!first_) first_ = err;
      }
      cancel_(err);
    }
  });
}

Error TaskGroup::Wait() {
  // Threads are moved out and joined without mu_, since a failing task needs that lock to record
  // its error. The loop repeats because a task may call Go() while it is being waited for.
  for (;;) {
    std::vector<std::jthread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (threads_.empty()) return first_;
      ts.swap(threads_);
    }
    for (auto& t : ts) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace vexlor::base

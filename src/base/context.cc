/*
 * Keeps each context as a node that points up to its parent and hears of the parent's end through
 * a callback registered there. Cancel functions, the deadline thread and a parent's end all go
 * through CancelState, which marks the node done once, wakes waiters and then runs the callbacks
 * that carry the end down the tree. Values are found by walking the parent links. Links up are
 * strong and links down are weak, so a child keeps its ancestors alive but not the reverse.
 */
#include "base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlor::base {

// parent, key, value and deadline are filled in before a handle is returned and stay fixed after
// that, so readers take no lock for them.
struct Context::State {
  std::shared_ptr<State> parent;  // for values and deadlines
  // False for nodes that never end: CancelState ignores them and AfterFunc drops its fn.
  bool cancellable = false;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err, cause;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Made by the first DoneFd call and closed with the state, so the number is valid only while
  // something holds the state.
  int efd = -1;
  std::function<bool()> unregister_from_parent;

  ~State() {
    if (efd >= 0) close(efd);
  }
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// Ends s once; later calls return early, so the first err and cause stay. Callbacks are moved out
// under the lock but run after it, because a child's callback locks this same mu to read err and
// cause.
void CancelState(const StatePtr& s, const Error& err, const Error& cause) {
  std::map<uint64_t, std::function<void()>> cbs;
  int efd;
  std::function<bool()> unreg;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->done || !s->cancellable) return;
    s->done = true;
    s->err = err;
    s->cause = cause ? cause : err;
    cbs.swap(s->callbacks);
    // done is already set, so a DoneFd call that comes later signals its new eventfd itself.
    // Either order leaves it readable.
    efd = s->efd;
    unreg = std::move(s->unregister_from_parent);
    s->cv.notify_all();
  }
  if (efd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(efd, &one, sizeof one);
    (void)r;
  }
  for (auto& [id, cb] : cbs) cb();
  // Removes this node's entry from a parent that lives on. When the parent's own end led here, the
  // entry is already gone.
  if (unreg) unreg();
}

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
    q_.emplace(when, std::move(s));
    if (!th_.joinable()) th_ = std::thread([this] { Loop(); });
    // Makes Loop look at the front again, since the new entry may be due before the one it is
    // waiting for.
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto w = it->second;
      q_.erase(it);
      // Callbacks run inside CancelState and may create a context with a deadline, which calls Add
      // and takes mu_.
      l.unlock();
      if (auto s = w.lock()) CancelState(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Sorted by time, equal times allowed. A context cancelled early keeps its entry until the
  // deadline, but the weak pointer does not keep its state alive.
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
  std::thread th_;
};

StatePtr BackgroundState() {
  static StatePtr s = std::make_shared<Context::State>();
  return s;
}

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancellable = true;
  s->deadline = parent.Deadline();
  const StatePtr& p = parent.state();
  if (p->cancellable) {
    // The lambda is stored in the parent, so a strong pointer to the parent, or to the child that
    // holds the parent, would form a cycle.
    std::weak_ptr<Context::State> w = s;
    std::weak_ptr<Context::State> wp = p;
    // On a parent that is already done this runs the lambda at once, so the child is done before
    // NewChild returns.
    auto stop = Context(p).AfterFunc([w, wp] {
      auto c = w.lock();
      auto pp = wp.lock();
      if (!c || !pp) return;
      Error err, cause;
      {
        std::lock_guard<std::mutex> l(pp->mu);
        err = pp->err;
        cause = pp->cause;
      }
      CancelState(c, err, cause);
    });
    // The parent may end on another thread before this point; the child is then done and has
    // nothing left to unregister.
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->done) s->unregister_from_parent = std::move(stop);
  }
  return s;
}

}  // namespace

Context::Context() : s_(BackgroundState()) {}

Context Background() { return Context(); }

bool Context::Done() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

int Context::DoneFd() const {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->efd < 0) {
    s_->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->done && s_->efd >= 0) {
      uint64_t one = 1;
      ssize_t r = write(s_->efd, &one, sizeof one);
      (void)r;
    }
  }
  return s_->efd;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->cancellable) return [] { return true; };  // never done: fn never runs
    if (!s_->done) {
      id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> w = s_;
      return [w, id]() -> bool {
        auto s = w.lock();
        if (!s) return false;
        std::lock_guard<std::mutex> g(s->mu);
        // CancelState takes the whole map before running it, so an id still present means fn has
        // not run and never will. A second call finds nothing and returns false.
        return s->callbacks.erase(id) > 0;
      };
    }
  }
  // Outside the lock, so fn may call methods of this same context.
  fn();
  return [] { return false; };
}

std::shared_ptr<void> Context::RawValue(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // The nearest node wins, so an inner WithValue hides an outer one with the same key. Nodes
    // without a value have a null key, which must not match a null argument.
    if (s->key == key && key) return s->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<Context::State> w = s;
  // Holding only the cancel function does not keep the state alive; once the state is gone, the
  // call does nothing.
  return {Context(s), [w] {
            if (auto c = w.lock()) CancelState(c, ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w](Error cause) {
            if (auto c = w.lock()) CancelState(c, ErrCanceled, cause ? cause : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto s = NewChild(parent);
  // An earlier inherited deadline stays and needs no timer: with the parent due in 5 s and t in 10
  // s, the parent's end arrives through NewChild's callback.
  if (!s->deadline || t < *s->deadline) {
    s->deadline = t;
    if (t <= Clock::now()) {
      CancelState(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(t, s);
    }
  }
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w] {
            if (auto c = w.lock()) CancelState(c, ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  // Values are still found through this link, but no callback is registered and no deadline
  // copied.
  s->parent = parent.state();
  s->cancellable = false;
  return Context(s);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  // A value node shares its parent's cancellation by forwarding to it.
  auto s = NewChild(parent);
  s->key = key;
  s->value = std::move(value);
  // NewChild marks its nodes cancellable; under a parent that never ends, the value node must not
  // end either.
  s->cancellable = parent.state()->cancellable;
  if (s->cancellable) {
    std::lock_guard<std::mutex> l(parent.state()->mu);
    if (parent.state()->done) {
      s->done = true;
      s->err = parent.state()->err;
      s->cause = parent.state()->cause;
    }
  }
  return Context(s);
}

int WaitAny(const Context& ctx, std::initializer_list<int> fds, Duration timeout) {
  std::vector<pollfd> p;
  p.reserve(fds.size() + 1);
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  // Last in the list, so indexes match `fds`, and checked last, so a ready fd wins over a done
  // context.
  p.push_back(pollfd{ctx.DoneFd(), POLLIN, 0});
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions: 2.7 ms polls for 2, and the rest, under 1 ms, becomes 0 and is
      // raised to 1 below instead of spinning.
      ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      // round up so we never return before the timeout
      if (ms == 0 && Clock::now() < deadline) ms = 1;
    }
    int r = poll(p.data(), p.size(), ms);
    if (r < 0) {
      // The deadline was fixed before the loop, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      if (timeout.count() >= 0 && Clock::now() >= deadline) return -1;
      continue;
    }
    for (size_t i = 0; i + 1 < p.size(); i++) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) return static_cast<int>(i);
    }
    if (p.back().revents) return -2;
  }
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace vexlor::base

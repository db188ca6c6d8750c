// Context: cancellation with a cause, a deadline, and values.
//
// A Context is a cheap, copyable handle; copies share the same state. Every
// long-running operation takes one first. Contexts form a tree: cancelling a
// parent cancels every child (with the parent's cause); a child never
// cancels its parent.
//
//   auto [ctx, cancel] = WithCancel(parent);
//   auto [tctx, tcancel] = WithTimeout(ctx, std::chrono::seconds(10));
//   if (ctx.Done()) return ctx.Err();
//   ctx.WaitFor(1s);               // sleeps until done or 1s passed
//   int fd = ctx.DoneFd();         // readable once done; use with WaitAny()
//
// Err() is ErrCanceled ("context canceled") or ErrDeadlineExceeded
// ("context deadline exceeded") once done, empty before. Cause() is the
// error given to a CancelCauseFunc (or Err() when none was given).
//
// Values: WithValue(parent, key, shared_ptr) / Value<T>(key). Keys are the
// address of any static object owned by the module that defines them, so two
// modules never collide. The logger is stored this way (logging module).
//
// All operations are thread-safe. Cancel functions may be called many
// times; only the first call counts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace vexlor::base {

inline const Error ErrCanceled = Error::Named("context canceled");
inline const Error ErrDeadlineExceeded = Error::Named("context deadline exceeded");


class Context {
 public:
  // A background context: never done, no values. Same as Background().
  Context();

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled / ErrDeadlineExceeded once done; empty before.
  Error Err() const;
  // The cancellation cause; Err() when cancelled without one; empty before.
  Error Cause() const;
  // The deadline, when this context or an ancestor has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or `d` has passed. Returns true when done.
  bool WaitFor(Duration d) const;
  // Blocks until done.
  void Wait() const;
  // A file descriptor (eventfd) that becomes readable once the context is
  // done and stays readable. Owned by the context; never close it. Created
  // on first use.
  int DoneFd() const;

  // Runs `fn` once when the context becomes done (at once, on the calling
  // thread, when it already is). Returns a function that unregisters it;
  // calling that returns true when fn had not run yet and now never will.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  // The value stored under `key` by WithValue in this context or an ancestor.
  template <typename T>
  std::shared_ptr<T> Value(const void* key) const {
    return std::static_pointer_cast<T>(RawValue(key));
  }
  std::shared_ptr<void> RawValue(const void* key) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

Context Background();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The cause given to the returned function becomes Cause(); Err() is
// ErrCanceled. An empty cause means ErrCanceled.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
// Keeps the parent's values, is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// Waits until one of `fds` is readable, the context is done or `timeout`
// (negative: none) has passed. Returns the index of a readable fd, -1 on
// timeout, -2 when the context is done. Does not consume anything.
int WaitAny(const Context& ctx, std::initializer_list<int> fds, Duration timeout = Duration(-1));

// Sleeps `d` unless the context ends first; returns ctx.Err() then.
Error Sleep(const Context& ctx, Duration d);

}  // namespace vexlor::base

// Error values.
//
// An Error is a cheap, copyable value. The empty Error (default-constructed)
// means success; `if (err)` is true when there is an error.
//
//   inline const Error ErrConfigChange = Error::Named("client config changed");
//   Error e = Errorf("vexlor check failed: %w", ErrUnauthorized);
//   Is(e, ErrUnauthorized)   -> true  (identity, searched through the wrap chain)
//   e.Same(ErrUnauthorized)  -> false (only the named error itself)
//
// Typed errors carry a payload of any copyable type and are found with As<T>:
//
//   struct APIError { int status; ... };
//   Error e = Error::Typed(APIError{404}, "message text");
//   if (const APIError* api = As<APIError>(e)) ...
//
// OS errors (from a failed system call) are typed errors with an OsError
// payload; IsNotExist / IsExist / ErrnoOf recognise them through wrapping.
// Their message follows the usual "op path: reason" form, e.g.
// "open /x/y: no such file or directory".
//
// Nothing here throws. All operations are safe to call from any thread.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace vexlor::base {

class Error {
 public:
  Error() = default;

  // A new error with its own identity. Use for `inline const Error ErrX = ...`.
  static Error Named(std::string message);
  // A plain error with a message (also its own identity, but nobody keeps it).
  static Error New(std::string message);
  // An error with a typed payload, optionally wrapping causes.
  template <typename T>
  static Error Typed(T payload, std::string message, std::vector<Error> wrapped = {}) {
    Error e = New(std::move(message));
    e.rep_->payload = std::make_shared<std::any>(std::move(payload));
    e.rep_->wrapped = std::move(wrapped);
    return e;
  }
  // An error with `message` that wraps `causes` (used by Errorf for %w and by Join).
  static Error Wrapping(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& Message() const;
  // True when both are the very same error value (identity, no unwrapping).
  // Two successes are the same.
  bool Same(const Error& other) const { return rep_ == other.rep_; }

  // The errors this one wraps directly (empty for most errors).
  const std::vector<Error>& Wrapped() const;

  // Payload access for As<T>; nullptr when this error has no payload of type T.
  template <typename T>
  const T* Payload() const {
    if (!rep_ || !rep_->payload) return nullptr;
    return std::any_cast<T>(rep_->payload.get());
  }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> wrapped;
    std::shared_ptr<std::any> payload;
  };
  std::shared_ptr<Rep> rep_;
};

// True when `err` is `target` or wraps it anywhere (depth-first through all
// wrapped causes, joined errors included). Is(anything, Error{}) is false
// unless err is also empty.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err or anything it wraps.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& w : err.Wrapped()) {
    if (const T* p = As<T>(w)) return p;
  }
  return nullptr;
}

// Joins several failures into one: empty inputs are skipped, no errors gives
// success, and the message is the messages on separate lines (no trailing
// line end). Is() finds each of them in the result.
Error Join(const std::vector<Error>& errs);

// A new error with the message of `err` and nothing else: no cause, name or
// payload, so Is() and As() find nothing of `err` in it (for failures that
// are passed on as text only). Success stays success.
Error SameMessage(const Error& err);

// The error of a failed system call.
struct OsError {
  int errnum = 0;
  std::string op;    // "open", "stat", "rename", ...
  std::string path;  // may be empty
};

// An OsError value with the message "op path: reason" (or "op: reason" when
// path is empty). The reason is the lower-case strerror text, as
// "no such file or directory".
Error OsErr(std::string op, std::string path, int errnum);
// The lower-case reason text for errno (e.g. "permission denied").
std::string ErrnoText(int errnum);
// errno of the first OsError in the chain, 0 when none.
int ErrnoOf(const Error& err);
bool IsNotExist(const Error& err);  // ENOENT
bool IsExist(const Error& err);     // EEXIST
bool IsPermission(const Error& err);  // EACCES / EPERM

// A value together with an error. When err is set, value is default.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return err_.ok(); }
  const Error& err() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace vexlor::base

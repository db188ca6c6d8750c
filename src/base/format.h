// The one message formatter.
//
//   Format("Task %q completed succesfully after %d retries.", name, 3)
//   Errorf("vexlor check failed: %w", ErrUnauthorized)
//
// Verbs (printf-style, with the usual flags '-', '+', '0', ' ', width and
// precision where they make sense):
//   %s  text, or an error's message, or anything %v can print
//   %d  decimal integer (bools and durations are printed as numbers of ns)
//   %v  ordinary text: text as is, numbers in decimal, bools true/false,
//       errors by message, Duration as "1m30s", "<nil>" for an empty Error
//   %q  double-quoted text with Go's backslash escapes (\" \\ \n \t \xNN for
//       invalid UTF-8 and control bytes, \u for non-printable runes)
//   %x  lower-case hex of an integer or of every byte of a text (%X upper)
//   %f  %e %g  floating point (e.g. %.3f)
//   %w  only in Errorf: like %v, and the result wraps the argument
//   %%  a percent sign
// A message with no arguments is returned unchanged (a '%' stays a '%').
// A verb without an argument prints "%!v(MISSING)"; extra arguments are
// appended as "%!(EXTRA ...)", as Go does, so mistakes are visible.
//
// Any type with a member `std::string String() const` prints through it for
// %s and %v (and %q quotes it).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vexlor::base {

// A signed count of nanoseconds, as everywhere in this system.
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

template <typename T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument. Built implicitly from the supported types.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration };

  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}  // NOLINT
  FmtArg(char* s) : kind_(Kind::kString), s_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::kDouble), d_(d) {}  // NOLINT
  FmtArg(float d) : kind_(Kind::kDouble), d_(d) {}  // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  FmtArg(I i) : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  FmtArg(U u) : kind_(Kind::kUint), u_(static_cast<uint64_t>(u)) {}  // NOLINT
  template <typename E>
    requires std::is_enum_v<E>
  FmtArg(E e) : kind_(Kind::kInt), i_(static_cast<int64_t>(e)) {}  // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(e) {}  // NOLINT
  FmtArg(Duration d) : kind_(Kind::kDuration), i_(d.count()) {}  // NOLINT
  template <typename Rep, typename Period>
    requires(!std::is_same_v<std::chrono::duration<Rep, Period>, Duration>)
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  template <typename T>
    requires HasStringMethod<T>
  FmtArg(const T& t) : kind_(Kind::kString), s_(t.String()) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return err_; }

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error err_;
};

// Formats `fmt` with `args` (see the verbs above).
std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    return FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
  }
}

// Builds an error. Every %w argument that is an Error is wrapped by the result
// (Is() finds it); without %w the result wraps nothing.
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::New(std::string(fmt));
  } else {
    return ErrorfArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
  }
}

// Go's strconv.Quote: the text in double quotes with backslash escapes.
std::string Quote(std::string_view s);

// The text made safe for one line of a log: every control character is
// written as a backslash escape, the way %q writes it (\n \r \t \a \b \f
// \v; \x1b and the like for the other C0 bytes and DEL; \u0085 and the like
// for the C1 controls and the line and paragraph separators U+2028/U+2029),
// and a byte that is not part of valid UTF-8 as \xNN. Everything else,
// backslashes and quotes included, stays as it is, so a text without control
// characters comes back unchanged. The loggers pass every message through it:
// a task name, a file's content or a service's answer can never end a journal
// line early or start a forged one.
std::string EscapeControl(std::string_view s);

// Go's time.Duration.String(): "1h0m0s", "1m30s", "1.5s", "500ms", "0s".
std::string DurationString(Duration d);

}  // namespace vexlor::base

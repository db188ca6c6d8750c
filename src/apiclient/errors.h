// Errors of the service client.
//
// A failure answer of the service comes back as one of two typed errors
// (find them with base::As<T>):
//   - APIError: the answer had content type "application/json" and its body
//     decoded as the service's error record; the error's text is Message
//     alone (possibly empty).
//   - RequestError: any other failure answer; the text is
//     "error response with status %d (%s): %q" (status, reason phrase, the
//     first 200 body bytes) or, for an empty body,
//     "error response with status %d (%s)".
// A 204 answer is ErrNoContent. IsStatusErr(err, code) tests for a
// RequestError with that status (an APIError never matches).
//
// Both typed errors keep the answer's "Retry-After" header as sent
// (RetryAfter, "" when the answer had none). For 429 Too Many Requests and
// 503 Service Unavailable it says when the service wants the client back
// (RFC 9110 section 10.2.3); FindRetryAfter reads it wherever it sits in an
// error, and ParseRetryAfter turns one value into a delay. Nothing here
// retries: that is the caller's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace vexlor::apiclient {

inline const base::Error ErrNoContent = base::Error::Named("no content");

// At most this many bytes of a failure answer are kept in a RequestError.
inline constexpr size_t kMaxErrorBody = 200;

// The service's error record. JSON keys "error", "code", "details",
// "traceId", each left out when empty; StatusCode is never encoded.
struct APIError {
  std::string Message;
  std::string Code;
  std::string Details;
  std::string TraceID;
  int StatusCode = 0;
  // The answer's "Retry-After" header; like StatusCode, never JSON.
  std::string RetryAfter;

  base::Json ToJSON() const;
  // Decodes a JSON value (null gives the empty record). Errors: a value that
  // is not an object, a member of the wrong type.
  static base::Result<APIError> FromJSON(const base::Json& v);
};

struct RequestError {
  int StatusCode = 0;
  std::string Body;        // at most kMaxErrorBody bytes (+ the read-failure note)
  std::string RetryAfter;  // the answer's "Retry-After" header, "" when none

  std::string Text() const;
};

// The error values carrying these payloads.
base::Error MakeAPIError(const APIError& e);
base::Error MakeRequestError(const RequestError& e);

// True when err is, or wraps, a RequestError with StatusCode == code.
bool IsStatusErr(const base::Error& err, int code);

// A new error with err's message alone, for callers that pass on only the
// text of an error (its named errors are no longer recognisable), but with
// the failure answers inside err kept: As<RequestError> and As<APIError>
// find copies of them, so a retry can still honour their Retry-After.
// Empty for an empty err.
base::Error SameMessageKeepingAnswers(const base::Error& err);

// True for the statuses whose Retry-After asks a client to wait before it
// tries again: 429 and 503.
bool IsRetryAfterStatus(int code);

// The delay a Retry-After value asks for, counted from `now`, or nullopt
// when the value is neither form of RFC 9110 section 10.2.3:
//   - delay-seconds, one or more digits: that many seconds (a number too
//     large for a duration gives the largest whole-second duration);
//   - an HTTP-date: the preferred IMF-fixdate "Sun, 06 Nov 1994 08:49:37
//     GMT", or one of the obsolete forms every recipient must accept, RFC 850
//     "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37
//     1994" (both in UTC): the time until then in whole seconds, zero for a
//     date that is not in the future. RFC 850's two-digit year is taken in
//     the current century, or in the previous one when that would put the
//     date more than 50 years ahead.
// Blanks around the value are ignored; anything else around it, signs,
// fractions and other date forms make it unreadable.
std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::Time now);

// The Retry-After of one failure answer.
struct RetryAfterHint {
  int StatusCode = 0;                   // 429 or 503
  std::string Value;                    // the header as sent
  std::optional<base::Duration> Delay;  // ParseRetryAfter(Value, now)
};

// The Retry-After that the 429 and 503 answers in err, or in anything it
// wraps (joined errors included), carry: the one that asks for the longest
// delay; when none of them is readable, the first found (Delay nullopt).
// nullopt when no such answer carried the header. Answers with another
// status are not looked at.
std::optional<RetryAfterHint> FindRetryAfter(const base::Error& err, base::Time now);

// The standard reason phrase of an HTTP status ("Not Found"); "" for codes
// without one.
std::string StatusText(int code);

}  // namespace vexlor::apiclient

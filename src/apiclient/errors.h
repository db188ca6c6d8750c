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
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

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

  base::Json ToJSON() const;
  // Decodes a JSON value (null gives the empty record). Errors: a value that
  // is not an object, a member of the wrong type.
  static base::Result<APIError> FromJSON(const base::Json& v);
};

struct RequestError {
  int StatusCode = 0;
  std::string Body;  // at most kMaxErrorBody bytes (+ the read-failure note)

  std::string Text() const;
};

// The error values carrying these payloads.
base::Error MakeAPIError(const APIError& e);
base::Error MakeRequestError(const RequestError& e);

// True when err is, or wraps, a RequestError with StatusCode == code.
bool IsStatusErr(const base::Error& err, int code);

// The standard reason phrase of an HTTP status ("Not Found"); "" for codes
// without one.
std::string StatusText(int code);

}  // namespace vexlor::apiclient

/*
 * Builds and searches errors whose identity is the address of a shared Rep: copies stay the same
 * error, while New makes a distinct one even for equal text. Is and ErrnoOf search the wrapped
 * causes too, so a system error is still recognised after wrapping.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vexlor::base {

namespace {
// Message and Wrapped return references, so an empty error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::Named(std::string message) { return New(std::move(message)); }

Error Error::New(std::string message) {
  Error e;
  e.rep_ = std::make_shared<Rep>();
  e.rep_->message = std::move(message);
  return e;
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e = New(std::move(message));
  for (auto& c : causes) {
    if (c) e.rep_->wrapped.push_back(std::move(c));
  }
  return e;
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const std::vector<Error>& Error::Wrapped() const { return rep_ ? rep_->wrapped : kNoErrors; }

bool Is(const Error& err, const Error& target) {
  // Comes before the empty check so that two successes match.
  if (err.Same(target)) return true;
  if (!err) return false;
  for (const Error& w : err.Wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string msg;
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests kept, not msg, so an error with empty text still gets its line: "" and "b" give "\nb".
    if (!kept.empty()) msg += "\n";
    msg += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Wrapping(std::move(msg), std::move(kept));
}

Error SameMessage(const Error& err) { return err ? Error::New(err.Message()) : Error(); }

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lowers a single leading capital, as in "Permission denied"; text that starts with two
  // capitals, as an acronym does, is kept.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error OsErr(std::string op, std::string path, int errnum) {
  // A copy, because op itself is moved into the payload below.
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": " + ErrnoText(errnum);
  return Error::Typed(OsError{errnum, std::move(op), std::move(path)}, std::move(msg));
}

int ErrnoOf(const Error& err) {
  const OsError* o = As<OsError>(err);
  // 0 stands for no OsError, so the checks below are false for success and for plain errors.
  return o ? o->errnum : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }
bool IsExist(const Error& err) { return ErrnoOf(err) == EEXIST; }
bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace vexlor::base

// The formatter must never crash on any format text or argument, %q must
// always give one double-quoted line of printable, valid UTF-8, and a log
// message built from any text is written as exactly one line without a
// control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "base/format.h"
#include "logging/logging.h"

namespace {

bool ValidQuoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  for (size_t i = 1; i + 1 < q.size(); i++) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\') {
      i++;  // an escape: the next byte is its letter
      continue;
    }
    if (c == '"') return false;
    if (c >= 0x80) {
      int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (n == 0 || i + n > q.size() - 1) return false;
      for (int k = 1; k < n; k++) {
        if ((static_cast<unsigned char>(q[i + k]) & 0xC0) != 0x80) return false;
      }
      i += n - 1;
    }
  }
  return true;
}

// Printable, valid UTF-8 with a line end as its last byte and nowhere else.
bool OneLogLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') return false;
  // ValidQuoted refuses a bare '"' and reads a backslash as an escape;
  // neither matters in a log line, so they stand in as plain letters.
  std::string plain = "\"";
  for (size_t i = 0; i + 1 < line.size(); i++)
    plain += (line[i] == '"' || line[i] == '\\') ? 'x' : line[i];
  return ValidQuoted(plain + "\"");
}

std::string LogLine(const std::string& msg) {
  static const int fd = memfd_create("log", 0);
  static vexlor::logging::StdLogger logger(vexlor::logging::DEBUG, fd);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
  logger.Warning(msg);
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
  if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  if (!ValidQuoted(vexlor::base::Quote(s))) abort();
  if (!ValidQuoted(vexlor::base::Format("%q", s))) abort();
  // The input as a format text with a few arguments of each kind.
  (void)vexlor::base::Format(s, s, 42, -1.5, true, vexlor::base::Error::New(s));
  (void)vexlor::base::Errorf(s, vexlor::base::Error::New("x"));
  // Outside text through each verb, and as a whole message.
  const std::string msg =
      vexlor::base::Format("s=%s v=%v q=%q", s, vexlor::base::Errorf("e: %s", s), s);
  if (!OneLogLine(LogLine(msg)) || !OneLogLine(LogLine(s))) abort();
  return 0;
}

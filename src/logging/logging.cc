#include "logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/json.h"

namespace vexlor::logging {

namespace {

const std::map<std::string, LogLevel>& StringMap() {
  static const std::map<std::string, LogLevel> m = {
      {"ERROR", ERROR}, {"WARNING", WARNING}, {"NOTICE", NOTICE}, {"INFO", INFO}, {"DEBUG", DEBUG}};
  return m;
}

const std::map<LogLevel, std::string>& LevelMap() {
  static const std::map<LogLevel, std::string> m = {
      {ERROR, "ERROR"}, {WARNING, "WARNING"}, {NOTICE, "NOTICE"}, {INFO, "INFO"}, {DEBUG, "DEBUG"}};
  return m;
}

// 0, or the errno of the write that failed; `*written` bytes went out.
int WriteWhole(int fd, const std::string& s, size_t* written = nullptr) {
  size_t off = 0;
  int err = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = ENOSPC;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written) *written = off;
  return err;
}

// The context key for the logger: the address of this object.
const int kLoggerKey = 0;

struct LoggerBox {
  std::shared_ptr<Logger> logger;
};

}  // namespace

std::string LevelString(LogLevel l) {
  auto it = LevelMap().find(l);
  return it == LevelMap().end() ? "" : it->second;
}

base::Result<LogLevel> LevelFromStringOrDefault(std::string_view text, LogLevel def) {
  std::string up(text);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = StringMap().find(up);
  if (it == StringMap().end()) return base::Result<LogLevel>(def, ErrInvalidLogLevel);
  return it->second;
}

bool IsLogLevelInvalid(const base::Error& err) { return err.Same(ErrInvalidLogLevel); }

StdLogger::StdLogger(LogLevel level, int fd) : level_(level), fd_(fd) {}

void StdLogger::Log(LogLevel level, std::string_view msg) {
  if (level > level_) return;
  // A message may end with its own line end; any other control character,
  // wherever it came from, is escaped so the journal sees one message.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line = "<" + std::to_string(level) + ">";
  line += base::EscapeControl(msg);
  line.push_back('\n');
  // One write per line: the kernel keeps concurrent writes of a pipe or
  // file whole, so lines never interleave.
  WriteWhole(fd_, line);
}

std::shared_ptr<Logger> NewStdLogger(LogLevel level) { return std::make_shared<StdLogger>(level); }

std::shared_ptr<Logger> DefaultLogger() {
  static std::shared_ptr<Logger> l = std::make_shared<StdLogger>(DEBUG);
  return l;
}

base::Context ContextWithLogger(const base::Context& ctx, std::shared_ptr<Logger> logger) {
  return base::WithValue(ctx, &kLoggerKey, std::make_shared<LoggerBox>(LoggerBox{std::move(logger)}));
}

std::shared_ptr<Logger> LoggerFromContext(const base::Context& ctx) {
  auto box = ctx.Value<LoggerBox>(&kLoggerKey);
  if (!box || !box->logger) return DefaultLogger();
  return box->logger;
}

// ---- Security events ------------------------------------------------------

namespace {

// JSON string in the security log's form: quotation mark, backslash and
// control characters escaped (\n \r \t short, others as \u00XX); <, > and &
// as they are; invalid UTF-8 as \ufffd.
std::string SecString(std::string_view s) {
  std::string esc = base::GoJSONString(s, /*escape_html=*/false);
  // GoJSONString writes \b and \f in short form; this log wants \u00XX.
  std::string out;
  out.reserve(esc.size());
  for (size_t i = 0; i < esc.size(); i++) {
    if (esc[i] == '\\' && i + 1 < esc.size()) {
      char n = esc[i + 1];
      if (n == 'b') {
        out += "\\u0008";
        i++;
        continue;
      }
      if (n == 'f') {
        out += "\\u000c";
        i++;
        continue;
      }
      out += esc[i];
      out += n;
      i++;
      continue;
    }
    out += esc[i];
  }
  return out;
}

const char* SecLevelName(SecLevel l) {
  switch (l) {
    case SecLevel::kInfo: return "INFO";
    case SecLevel::kWarn: return "WARN";
    case SecLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

SecurityLogger::SecurityLogger(int fd) : fd_(fd) {}

SecurityLogger::SecurityLogger(int fd, std::string name, std::shared_ptr<Logger> report)
    : fd_(fd), name_(std::move(name)), report_(std::move(report)) {}

std::string SecurityLogger::Render(const SecurityEvent& e, const base::Time& now) {
  std::string line = "{\"datetime\":" + SecString(now.RFC3339Nano());
  line += ",\"level\":" + SecString(SecLevelName(e.level));
  line += ",\"msg\":" + SecString(e.title);
  line += ",\"type\":\"security\"";
  line += ",\"appid\":" + SecString(e.appid);
  line += ",\"event\":" + SecString(e.event);
  line += ",\"detail\":" + SecString(e.detail);
  line += ",\"description\":" + SecString(e.description);
  line += "}\n";
  return line;
}

namespace {

// Every security logger of the process writes under this one lock: a monitor
// of an earlier cycle may still write to the same file through its own
// logger, and a torn record is only undone safely when no other record can
// land behind it meanwhile.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

// The size of the regular file behind `fd`, where an appended record
// starts; -1 for a pipe, a terminal or a file that cannot be inspected.
off_t AppendOffset(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

void SecurityLogger::Log(const SecurityEvent& e) {
  std::string line = Render(e, base::Now());
  std::lock_guard<std::mutex> l(WriteMutex());
  // A record is written whole or not at all. A write cut short (a disk that
  // fills in the middle of it) is truncated away; where that is impossible
  // (standard output, or a truncation that fails) the next record starts on
  // a line of its own, so every other line still reads as one object.
  const off_t start = AppendOffset(fd_);
  // A crash can leave the file's end without its line end: a record cut
  // short, or a run of NUL bytes where the file grew but its data never
  // reached the disk. The first record after it starts a line of its own.
  // (Only a descriptor opened for reading too can tell; a write-only one
  // relies on what this logger saw itself.)
  char last = '\n';
  if (start > 0 && pread(fd_, &last, 1, start - 1) == 1 && last != '\n') torn_ = true;
  if (torn_) line.insert(line.begin(), '\n');
  size_t written = 0;
  const int err = WriteWhole(fd_, line, &written);
  if (err == 0) {
    torn_ = false;
  } else if (written > 0) {
    const bool undone = start >= 0 && ftruncate(fd_, start) == 0;
    // Undone, the file ends where it did before this record: still torn if
    // it was torn before.
    if (!undone) torn_ = true;
  }
  if (!report_) return;
  // Said once when the writes start failing and once when they work again,
  // not for every event in between.
  if (err != 0 && !failing_) {
    report_->Warning(base::Format("Cannot write security events to %s: %s. Events are lost until "
                                  "it can be written again.",
                                  name_, base::ErrnoText(err)));
  } else if (err == 0 && failing_) {
    report_->Notice(base::Format("Security events are written to %s again.", name_));
  }
  failing_ = err != 0;
}

void SecurityLogger::Info(std::string_view title, std::string_view appid, std::string_view event,
                          std::string_view detail, std::string_view description) {
  Log(SecurityEvent{SecLevel::kInfo, std::string(title), std::string(appid), std::string(event),
                    std::string(detail), std::string(description)});
}

void SecurityLogger::Warn(std::string_view title, std::string_view appid, std::string_view event,
                          std::string_view detail, std::string_view description) {
  Log(SecurityEvent{SecLevel::kWarn, std::string(title), std::string(appid), std::string(event),
                    std::string(detail), std::string(description)});
}

void SecurityLogger::Error(std::string_view title, std::string_view appid,
                           std::string_view event, std::string_view detail,
                           std::string_view description) {
  Log(SecurityEvent{SecLevel::kError, std::string(title), std::string(appid), std::string(event),
                    std::string(detail), std::string(description)});
}

}  // namespace vexlor::logging

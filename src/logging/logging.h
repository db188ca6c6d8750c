// The operational log and the security-event log.
//
// Operational log: one line per message on standard output,
// "<" + syslog severity + ">" + message, no timestamp. A message's control
// characters (other than one line end at its very end) are written as
// backslash escapes (base::EscapeControl), whatever argument or caller they
// came from, so the journal always files one message per line and under its
// own priority. Every module logs through the logger carried in its context:
//
//   logging::Warning(ctx, "Task %q completed succesfully after %d retries.", name, n);
//
// With no arguments the message is written unchanged (a '%' stays). A context
// without a logger uses the default logger at DEBUG.
//
// Security log: one JSON object per line, members in the order datetime,
// level, msg, type ("security"), appid, event, detail, description. Built
// once per cycle on a file (or standard output); writing never fails towards
// the caller. Safe for concurrent use: each record is one write under a lock
// that every security logger of the process shares. A record is written whole
// or not at all: a write that a full disk cuts short is truncated away again,
// and where it cannot be (standard output) the next record begins on a new
// line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timeutil.h"

namespace vexlor::logging {

using LogLevel = int32_t;
inline constexpr LogLevel ERROR = 3;
inline constexpr LogLevel WARNING = 4;
inline constexpr LogLevel NOTICE = 5;
inline constexpr LogLevel INFO = 6;
inline constexpr LogLevel DEBUG = 7;

inline const base::Error ErrInvalidLogLevel = base::Error::Named("invalid log level");

// The level's name ("ERROR", ...), empty for an unknown number.
std::string LevelString(LogLevel l);
// Upper-cases `text` and looks it up; unknown gives (default, ErrInvalidLogLevel).
base::Result<LogLevel> LevelFromStringOrDefault(std::string_view text, LogLevel def);
// True when err is ErrInvalidLogLevel itself.
bool IsLogLevelInvalid(const base::Error& err);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Err(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Notice(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
};

// Writes lines at or below its level to a file descriptor (standard output
// unless tests give another). Thread-safe.
class StdLogger : public Logger {
 public:
  explicit StdLogger(LogLevel level, int fd = 1);
  void Debug(std::string_view m) override { Log(DEBUG, m); }
  void Err(std::string_view m) override { Log(ERROR, m); }
  void Info(std::string_view m) override { Log(INFO, m); }
  void Notice(std::string_view m) override { Log(NOTICE, m); }
  void Warning(std::string_view m) override { Log(WARNING, m); }
  void Log(LogLevel level, std::string_view msg);
  LogLevel level() const { return level_; }

 private:
  LogLevel level_;
  int fd_;
};

std::shared_ptr<Logger> NewStdLogger(LogLevel level);
// The process-wide default: a StdLogger at DEBUG on standard output.
std::shared_ptr<Logger> DefaultLogger();

base::Context ContextWithLogger(const base::Context& ctx, std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> LoggerFromContext(const base::Context& ctx);

template <typename... A>
void Err(const base::Context& ctx, std::string_view msg, const A&... a) {
  LoggerFromContext(ctx)->Err(base::Format(msg, a...));
}
template <typename... A>
void Warning(const base::Context& ctx, std::string_view msg, const A&... a) {
  LoggerFromContext(ctx)->Warning(base::Format(msg, a...));
}
template <typename... A>
void Notice(const base::Context& ctx, std::string_view msg, const A&... a) {
  LoggerFromContext(ctx)->Notice(base::Format(msg, a...));
}
template <typename... A>
void Info(const base::Context& ctx, std::string_view msg, const A&... a) {
  LoggerFromContext(ctx)->Info(base::Format(msg, a...));
}
template <typename... A>
void Debug(const base::Context& ctx, std::string_view msg, const A&... a) {
  LoggerFromContext(ctx)->Debug(base::Format(msg, a...));
}

// ---- Security events ------------------------------------------------------

enum class SecLevel { kInfo = 0, kWarn = 4, kError = 8 };

// One security event: title ("msg"), appid, event class, detail code and
// description.
struct SecurityEvent {
  SecLevel level;
  std::string title;
  std::string appid;
  std::string event;
  std::string detail;
  std::string description;
};

class SecurityLogger {
 public:
  // Writes to `fd` (not owned; the caller keeps it open while the logger is
  // used). fd 1 is standard output. A regular file opened for reading and
  // appending lets the logger see a file whose end a crash left without a
  // line end (a record cut short, a run of NUL bytes): the next record then
  // starts on a line of its own.
  explicit SecurityLogger(int fd);
  // The same, and a write that fails (a full or failing disk) is reported
  // through `report` at warning level, naming the file `name` and the
  // reason ("Cannot write security events to %s: %s. Events are lost until
  // it can be written again."), once until a write works again ("Security
  // events are written to %s again.", notice level).
  SecurityLogger(int fd, std::string name, std::shared_ptr<Logger> report);
  virtual ~SecurityLogger() = default;
  // Writes one record; never fails towards the caller.
  virtual void Log(const SecurityEvent& e);
  void Info(std::string_view title, std::string_view appid, std::string_view event,
            std::string_view detail, std::string_view description);
  void Warn(std::string_view title, std::string_view appid, std::string_view event,
            std::string_view detail, std::string_view description);
  void Error(std::string_view title, std::string_view appid, std::string_view event,
             std::string_view detail, std::string_view description);

  // The JSON line (with its line end) for an event written at `now`.
  static std::string Render(const SecurityEvent& e, const base::Time& now);

 private:
  int fd_;
  // The last write left part of a record behind that could not be removed.
  bool torn_ = false;
  std::string name_;
  std::shared_ptr<Logger> report_;
  bool failing_ = false;
};

// Component names used as "appid".
inline constexpr const char* kAppDaemon = "daemon.Daemon";
inline constexpr const char* kAppHandlers = "daemon.Handlers";
inline constexpr const char* kAppPatch = "vexlor.Patch";
inline constexpr const char* kAppMonitor = "monitoring.PatchApplicationMonitor";

}  // namespace vexlor::logging

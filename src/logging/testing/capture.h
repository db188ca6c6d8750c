// Test doubles for the two logs: an operational logger and a security-event
// logger that keep what they are given instead of writing it. Header-only;
// for tests only. Every method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace vexlor::logging::testing {

// Keeps every line it is given as "LEVEL message" (levels DEBUG, INFO,
// NOTICE, WARNING, ERROR), in order.
class CaptureLogger : public Logger {
 public:
  // Keeps the lines at `level` and the more severe ones (DEBUG: every line).
  explicit CaptureLogger(LogLevel level = DEBUG) : level_(level) {}

  void Debug(std::string_view m) override { Add(DEBUG, m); }
  void Err(std::string_view m) override { Add(ERROR, m); }
  void Info(std::string_view m) override { Add(INFO, m); }
  void Notice(std::string_view m) override { Add(NOTICE, m); }
  void Warning(std::string_view m) override { Add(WARNING, m); }

  // Every line kept so far.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Whether exactly this line ("LEVEL message") was kept.
  bool Has(std::string_view line) const {
    std::lock_guard<std::mutex> l(mu_);
    return HasLocked(line);
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (std::string_view(s).substr(0, prefix.size()) == prefix) out.push_back(s);
    }
    return out;
  }
  // The messages logged at `level`, without the level's name, in order.
  std::vector<std::string> At(LogLevel level) const {
    const std::string prefix = LevelString(level) + " ";
    std::vector<std::string> out;
    for (const auto& s : Starting(prefix)) out.push_back(s.substr(prefix.size()));
    return out;
  }
  // Waits until exactly this line has been kept; false when `bound` passed
  // first (a bound against hangs: reaching it fails the test).
  bool WaitFor(std::string_view line,
               std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, bound, [&] { return HasLocked(line); });
  }

 private:
  void Add(LogLevel level, std::string_view m) {
    if (level > level_) return;
    std::string s = LevelString(level);
    s.reserve(s.size() + 1 + m.size());
    s.append(" ").append(m);
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool HasLocked(std::string_view line) const {
    for (const auto& s : lines_) {
      if (s == line) return true;
    }
    return false;
  }

  const LogLevel level_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Drops every line (for fuzz targets, where keeping them would only grow).
class DiscardLogger : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Err(std::string_view) override {}
  void Info(std::string_view) override {}
  void Notice(std::string_view) override {}
  void Warning(std::string_view) override {}
};

// Keeps every security event instead of writing it.
class CaptureSecurityLogger : public SecurityLogger {
 public:
  CaptureSecurityLogger() : SecurityLogger(-1) {}

  void Log(const SecurityEvent& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }

  // Every event so far, in order.
  std::vector<SecurityEvent> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // The events' detail codes, in order.
  std::vector<std::string> Details() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.detail);
    return out;
  }
  // How many events carry the detail code `detail`.
  size_t Count(std::string_view detail) const {
    size_t n = 0;
    for (const auto& e : Events()) n += e.detail == detail;
    return n;
  }
  bool Has(std::string_view detail) const { return Count(detail) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<SecurityEvent> events_;
};

}  // namespace vexlor::logging::testing

// CaptureLogger: a Logger that keeps every line it is given, "LEVEL message"
// (levels DEBUG, INFO, NOTICE, WARNING, ERROR), in order. Safe to use from
// several threads. Meant for tests and for diagnostics that want to look at
// what an operation logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace vexlor::logging {

class CaptureLogger : public Logger {
 public:
  void Debug(std::string_view m) override { Add("DEBUG ", m); }
  void Err(std::string_view m) override { Add("ERROR ", m); }
  void Info(std::string_view m) override { Add("INFO ", m); }
  void Notice(std::string_view m) override { Add("NOTICE ", m); }
  void Warning(std::string_view m) override { Add("WARNING ", m); }

  // Every line so far.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Whether exactly this line ("LEVEL message") was logged.
  bool Has(std::string_view line) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_) {
      if (s == line) return true;
    }
    return false;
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

 private:
  void Add(std::string_view level, std::string_view m) {
    std::string s;
    s.reserve(level.size() + m.size());
    s.append(level).append(m);
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vexlor::logging

// Every security event the daemon writes, in one table keyed by its detail
// code. Modules write an event by its detail:
//
//   logging::LogEvent(*sec, "daemon_started");
//   logging::LogEvent(*sec, "loaded_patch_module", {revision, kernel});
//
// `fill` replaces the %s placeholders of the description in order. An
// unknown detail is a programming error: it is written as an ERROR record
// with event "unknown_event" so it shows up rather than vanishing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace vexlor::logging {

struct EventSpec {
  SecLevel level;
  const char* title;
  const char* appid;
  const char* event;
  const char* detail;
  const char* description;
};

// The entry for a detail code, or nullptr.
const EventSpec* FindEvent(std::string_view detail);
// All entries, in table order.
const std::vector<EventSpec>& AllEvents();

// Builds the record of `detail` with the description's %s filled from `fill`.
SecurityEvent MakeEvent(std::string_view detail, const std::vector<std::string>& fill = {});
// Writes it. A null logger writes nothing.
void LogEvent(SecurityLogger* logger, std::string_view detail,
              const std::vector<std::string>& fill = {});
inline void LogEvent(SecurityLogger& logger, std::string_view detail,
                     const std::vector<std::string>& fill = {}) {
  LogEvent(&logger, detail, fill);
}

}  // namespace vexlor::logging

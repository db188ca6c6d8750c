/*
 * Checks the exact JSON line of a security record, its escaping and the uniqueness of the detail
 * codes. Records are rendered with a fixed time, so nothing is written and the clock plays no
 * part.
 */
#include "logging/events.h"

#include <gtest/gtest.h>

#include <set>

namespace vexlor::logging {
namespace {

TEST(SecurityLogTest, RecordLayout) {
  // 120000000 nanoseconds print as .12, without trailing zeros.
  base::Time t = base::Time::FromCivil(2024, 5, 6, 7, 8, 9, 120000000, 0);
  std::string line = SecurityLogger::Render(MakeEvent("daemon_started"), t);
  EXPECT_EQ(line,
            "{\"datetime\":\"2024-05-06T07:08:09.12Z\",\"level\":\"WARN\",\"msg\":\"System "
            "Startup\",\"type\":\"security\",\"appid\":\"daemon.Daemon\",\"event\":\"sys_startup\","
            "\"detail\":\"daemon_started\",\"description\":\"Vexlor client daemon started.\"}\n");
  // The same instant two hours east: 07:08 becomes 09:08 and the offset replaces the Z.
  std::string east = SecurityLogger::Render(MakeEvent("os_SIGTERM"), t.In(3600 * 2));
  EXPECT_NE(east.find("\"datetime\":\"2024-05-06T09:08:09.12+02:00\""), std::string::npos);
}

TEST(SecurityLogTest, EscapingAndFill) {
  base::Time t = base::Time::FromCivil(2024, 5, 6, 7, 8, 9, 0, 0);
  std::string line =
      SecurityLogger::Render(MakeEvent("loaded_patch_module", {"1\"<&>\b", "6.8.0"}), t);
  EXPECT_NE(line.find("\"description\":\"Loaded patch version 1\\\"<&>\\u0008 for kernel 6.8.0 "
                      "into the current kernel\"}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"datetime\":\"2024-05-06T07:08:09Z\""), std::string::npos);
}

TEST(SecurityLogTest, TableIsConsistent) {
  std::set<std::string> details;
  for (const auto& e : AllEvents()) {
    // insert().second is false when the code is already in the set.
    EXPECT_TRUE(details.insert(e.detail).second) << "duplicate detail " << e.detail;
  }
  EXPECT_EQ(MakeEvent("no_such_detail").event, "unknown_event");
}

}  // namespace
}  // namespace vexlor::logging

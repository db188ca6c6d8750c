/*
 * Checks the lookup against a list of pairs, where case matters ("Checked" gives nothing), and
 * pins the table's size so a new row fails until counted here.
 */
#include "client/format.h"

#include <gtest/gtest.h>

namespace vexlor::client {
namespace {

TEST(CheckStateDisplayTest, Table) {
  struct Case {
    const char* word;
    const char* display;
  };
  const Case cases[] = {
      {"checked", "succeeded"},
      {"needs-check", "needed"},
      {"check-failed", "failed"},
      {"Checked", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckStateDisplayWord(c.word), c.display) << c.word;
  EXPECT_EQ(CheckStateDisplayWords().size(), 3u);
}

}  // namespace
}  // namespace vexlor::client

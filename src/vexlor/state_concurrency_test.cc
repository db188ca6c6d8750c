// Readers running beside stores always see a whole record: the old one or
// the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {
namespace {

TEST(StateConcurrencyTest, ReadersNeverSeePartialRecords) {
  osutil::testing::HostDirs host;
  VexlorState state = NewVexlorState(host.files());
  const std::string long_tier(5000, 't');
  ASSERT_FALSE(state.StoreClientInfo("short"));
  ASSERT_FALSE(state.StoreBlockingOptions({"x"}));

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      VexlorState copy = state;  // copies share the lock
      for (int i = 0; i < 60; i++) {
        if (copy.StoreClientInfo(i % 2 ? "short" : long_tier)) bad++;
        if (copy.StoreBlockingOptions({w ? "x" : "y", std::to_string(i)})) bad++;
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      // A fixed number of reads: spinning readers would starve the writers
      // of a reader-preferring lock.
      for (int i = 0; i < 200; i++) {
        auto t = state.Tier();
        if (!t.ok() || (t->Tier != "short" && t->Tier != long_tier)) bad++;
        auto bo = state.BlockingOptions();
        if (!bo.ok() || bo->empty()) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vexlor::vexlor

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/state.h"

namespace vexlor::vexlor {
namespace {

// Readers never see a value older than the last store that had completed
// when their read began, while a writer replaces the file all the time.
TEST(StateCacheConcurrencyTest, ReadsAreNeverOlderThanTheLastCompletedStore) {
  osutil::testing::HostDirs host;
  auto files = host.files();
  VexlorState state = NewVexlorState(files);
  ASSERT_FALSE(state.StoreKernelSupportStatus("0"));
  std::atomic<int> stored{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!stop) {
        int floor = stored.load();
        int got = std::stoi(state.KernelSupportStatus());
        if (got < floor) stale++;
        reads++;
      }
    });
  }
  for (int i = 1; i <= 300; i++) {
    ASSERT_FALSE(state.StoreKernelSupportStatus(std::to_string(i)));
    stored = i;
  }
  while (reads < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace vexlor::vexlor

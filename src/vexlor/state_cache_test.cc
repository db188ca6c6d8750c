#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/state.h"
#include "vexlor/state_internal.h"

namespace vexlor::vexlor::internal {
namespace {

class FileCacheTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  void Put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::WriteFile(path, text, 0600));
  }
  // The cached read, three times in a row, must give the file's content.
  void ExpectFresh(const std::string& path, const std::string& name) {
    auto want = base::ReadFile(path);
    for (int i = 0; i < 3; i++) {
      auto got = cache_.Read(path);
      ASSERT_EQ(got.ok(), want.ok()) << name;
      if (want.ok()) {
        EXPECT_EQ(*got, *want) << name;
      } else {
        EXPECT_EQ(got.err().Message(), want.err().Message()) << name;
        EXPECT_EQ(base::IsNotExist(got.err()), base::IsNotExist(want.err())) << name;
      }
    }
  }

  base::TempDir dir_;
  FileCache cache_;
};

TEST_F(FileCacheTest, EveryKindOfChangeIsSeenByTheNextRead) {
  const std::string f = Path("machine-token"), other = Path("elsewhere");
  Put(other, "other");
  ExpectFresh(f, "missing at first");
  struct Change {
    std::string name;
    std::function<void()> make;
  } changes[] = {
      {"created", [&] { Put(f, "one"); }},
      {"rewritten in place, same size", [&] {
         int fd = ::open(f.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "two", 3, 0), 3);
         ::close(fd);
       }},
      {"truncated", [&] { ASSERT_EQ(::truncate(f.c_str(), 1), 0); }},
      {"replaced by rename", [&] { ASSERT_FALSE(base::WriteFileAtomic(f, "three", 0600)); }},
      {"removed", [&] { ASSERT_EQ(::unlink(f.c_str()), 0); }},
      {"renamed into place", [&] { ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0); }},
      {"made a symbolic link", [&] {
         Put(other, "target");
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), f.c_str()), 0);
       }},
      // Through the link, in another name: seen only because links are not kept.
      {"its link target rewritten", [&] { Put(other, "target 2"); }},
      {"a plain file with a second name", [&] {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::link(other.c_str(), f.c_str()), 0);
       }},
      {"written through the other name", [&] { Put(other, "target 3"); }},
  };
  for (const Change& c : changes) {
    c.make();
    ExpectFresh(f, c.name);
  }
}

TEST_F(FileCacheTest, TimesAndTheDirectoryItself) {
  const std::string f = Path("last-check");
  EXPECT_TRUE(base::IsNotExist(cache_.Stat(f).err()));
  Put(f, "");
  ASSERT_TRUE(cache_.Stat(f).ok());
  timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(cache_.Stat(f)->st_mtim.tv_sec, 2000);
  times[1].tv_sec = 3000;
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(cache_.Stat(f)->st_mtim.tv_sec, 3000);
  // The directory replaced by another one at the same path.
  const std::string sub = Path("sub"), moved = Path("moved");
  ASSERT_FALSE(base::MkdirAll(sub, 0700));
  Put(sub + "/x", "old");
  ExpectFresh(sub + "/x", "before");
  ASSERT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(sub, 0700));
  Put(sub + "/x", "new");
  ExpectFresh(sub + "/x", "after the directory was replaced");
  Put(moved + "/x", "in the moved one");
  ExpectFresh(sub + "/x", "the moved one changed");
}

// A data and a common directory for state stores.
struct StoreDirs {
  osutil::testing::HostDirs host;
  std::shared_ptr<osutil::Files> files = host.files();
};

TEST(StateCacheTest, AStoreSeesWritesOfAnotherStoreAtOnce) {
  StoreDirs dirs;
  auto files = dirs.files;
  VexlorState reader = NewVexlorState(files), writer = NewVexlorState(files);
  EXPECT_EQ(reader.MachineToken(), "");
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(writer.StoreMachineToken("token-" + std::to_string(i)));
    ASSERT_FALSE(writer.StoreKernelSupportStatus("word-" + std::to_string(i)));
    EXPECT_EQ(reader.MachineToken(), "token-" + std::to_string(i));
    EXPECT_EQ(reader.KernelSupportStatus(), "word-" + std::to_string(i));
  }
  ASSERT_FALSE(writer.RemoveMachineToken());
  EXPECT_EQ(reader.MachineToken(), "");
}

// One answer's reads look for changes once, when their scope begins: what
// changed before the scope is seen, and so is what this thread itself
// stores inside it; other threads' later changes may wait for the next scope.
TEST(StateCacheTest, ReadScopeSeesEarlierChangesAndItsOwnStores) {
  StoreDirs dirs;
  auto files = dirs.files;
  VexlorState state = NewVexlorState(files), other = NewVexlorState(files);
  ASSERT_FALSE(state.StoreMachineToken("before"));
  EXPECT_EQ(state.MachineToken(), "before");  // kept in the cache now
  ASSERT_FALSE(base::WriteFile(files->MachineTokenPath(), "behind its back", 0600));
  {
    VexlorState::ReadScope scope(state);
    EXPECT_EQ(state.MachineToken(), "behind its back");
    ASSERT_FALSE(state.StoreMachineToken("own store"));
    EXPECT_EQ(state.MachineToken(), "own store");
    ASSERT_FALSE(other.StoreKernelSupportStatus("from another store"));
    {
      VexlorState::ReadScope inner(state);  // begins later: sees that too
      EXPECT_EQ(state.KernelSupportStatus(), "from another store");
    }
    std::thread([&] { ASSERT_FALSE(state.RemoveMachineToken()); }).join();
  }
  // Outside any scope every read looks again.
  EXPECT_EQ(state.MachineToken(), "");
}

}  // namespace
}  // namespace vexlor::vexlor::internal

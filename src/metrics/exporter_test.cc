/*
 * Checks the metrics textfile from the file writer up to the exporter that drives it, and the
 * counters on their own. The writer tests work on real temporary directories and tell a replaced
 * file from an untouched one by its inode number. The exporter tests attach a source that counts
 * its snapshots, call Changed, and then look at the file, the snapshot count and the captured log
 * lines. Failures are provoked by putting a directory where the file belongs, which makes the
 * final rename fail.
 */
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "metrics/metrics.h"

namespace vexlor::metrics {
namespace {

// A context whose logger keeps the lines.
struct Log {
  // Must stay declared before ctx, whose initialiser uses it.
  std::shared_ptr<logging::testing::CaptureLogger> logger =
      std::make_shared<logging::testing::CaptureLogger>();
  base::Context ctx = logging::ContextWithLogger(base::Background(), logger);
};

// Runs `fn` with the daemon's creation mask.
template <typename Fn>
auto WithUmask077(Fn fn) {
  // The mask belongs to the whole process, so it is put back right after the call. Under 077 a
  // file created with 0644 starts as 0600; only the writer's explicit chmod makes it 0644.
  const mode_t old = ::umask(077);
  auto r = fn();
  ::umask(old);
  return r;
}

struct Inode {
  ino_t ino;
  mode_t mode;
};

Inode InodeOf(const std::string& path) {
  auto st = base::Stat(path);
  EXPECT_TRUE(st.ok()) << st.err().Message();
  // The mask 07777 drops the file type bits, so mode compares directly with 0644.
  return {st->st_ino, st->st_mode & 07777};
}

TEST(TextfileWriterTest, WritesOnlyChangesAtomicallyAndReadableForNodeExporter) {
  base::TempDir dir;
  TextfileWriter w(dir.path());
  EXPECT_EQ(w.Path(), dir.Join("vexlord.prom"));

  auto first = WithUmask077([&] { return w.Write("vexlord_enabled 0\n"); });
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_TRUE(first.value());
  EXPECT_EQ(base::ReadFile(w.Path()).value(), "vexlord_enabled 0\n");
  const Inode a = InodeOf(w.Path());
  EXPECT_EQ(a.mode, 0644u);
  // Only the file: no temporary file stays behind.
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"vexlord.prom"});

  // The same text again: nothing written.
  auto same = w.Write("vexlord_enabled 0\n");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same.value());
  // An unchanged inode shows that the file was not replaced, which equal content alone could not
  // show.
  EXPECT_EQ(InodeOf(w.Path()).ino, a.ino);

  // A change: a new file renamed over the old one (a reader that has the
  // old one open keeps reading it whole).
  base::UniqueFd reader(::open(w.Path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto changed = WithUmask077([&] { return w.Write("vexlord_enabled 1\n"); });
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed.value());
  const Inode b = InodeOf(w.Path());
  // The open reader keeps the old inode in use, so its number cannot be given to the new file and
  // the comparison is reliable.
  EXPECT_NE(b.ino, a.ino);
  EXPECT_EQ(b.mode, 0644u);
  EXPECT_EQ(base::ReadFile(w.Path()).value(), "vexlord_enabled 1\n");
  char buf[64] = {};
  // The old text is 18 bytes long: 15 for the name, a space, the digit and the line end.
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 18);
  EXPECT_STREQ(buf, "vexlord_enabled 0\n");
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"vexlord.prom"});
}

TEST(TextfileWriterTest, NothingWithoutTheDirectoryAndAgainOnceItIsThere) {
  base::TempDir root;
  const std::string dir = root.Join("node-exporter");
  TextfileWriter w(dir);
  auto absent = w.Write("x 1\n");
  ASSERT_TRUE(absent.ok()) << absent.err().Message();
  // A missing directory is no error; the call reports that nothing was written and does not create
  // the directory.
  EXPECT_FALSE(absent.value());
  EXPECT_FALSE(base::Exists(dir));

  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  // The same text as before must now be written, so the skipped attempt may not count as written.
  auto later = w.Write("x 1\n");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later.value());
  EXPECT_EQ(base::ReadFile(w.Path()).value(), "x 1\n");
}

TEST(TextfileWriterTest, ReplacesALeftoverTemporaryFileAndReportsFailures) {
  base::TempDir dir;
  // What a daemon killed between creating and renaming its file leaves.
  ASSERT_FALSE(base::WriteFile(dir.Join(".vexlord.prom.tmp"), "half", 0600));
  TextfileWriter w(dir.path());
  // The writer creates its temporary file exclusively, so this succeeds only because the leftover
  // is removed first.
  auto r = w.Write("x 1\n");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"vexlord.prom"});

  // The file's name taken by a directory: the rename fails, is reported
  // with the path, and is tried again at the next write.
  ASSERT_FALSE(base::RemoveFile(w.Path()));
  ASSERT_FALSE(base::MkdirAll(base::PathJoin({w.Path(), "sub"}), 0700));
  // The text has to differ from the last one written: "x 1" again would return early as unchanged
  // and never reach the rename.
  auto failed = w.Write("x 2\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.err().Message().starts_with("cannot write \"" + w.Path() + "\": rename "))
      << failed.err().Message();
  // The one entry left is the directory in the way; the temporary file was removed after the
  // failure.
  EXPECT_EQ(base::ReadDir(dir.path()).value(), std::vector<std::string>{"vexlord.prom"});
  ASSERT_FALSE(base::RemoveAll(w.Path()));
  // The same text as in the failed attempt, which must not be taken for already written.
  auto again = w.Write("x 2\n");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value());
}

TEST(TextfileWriterTest, RemoveThenWriteAgain) {
  base::TempDir dir;
  TextfileWriter w(dir.path());
  ASSERT_TRUE(w.Write("x 1\n").ok());
  // An Error tests true when it holds a failure, so false means success here.
  EXPECT_FALSE(w.Remove());
  EXPECT_FALSE(base::Exists(w.Path()));
  EXPECT_FALSE(w.Remove());  // nothing there: no error
  // Remove also forgets the text, otherwise this identical write would be skipped.
  auto r = w.Write("x 1\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());

  TextfileWriter nowhere(dir.Join("missing"));
  EXPECT_FALSE(nowhere.Remove());
}

// Counts the snapshots taken from it, so a test can tell whether Changed reached the source at
// all; enabled sets the value that shows up in the file.
class CountingSource : public Source {
 public:
  Snapshot MetricsSnapshot(const base::Context&) override {
    calls++;
    Snapshot s;
    s.Enabled = enabled;
    return s;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> enabled{false};
};

TEST(ExporterTest, WritesThroughTheAttachedSourceUntilWithdrawn) {
  base::TempDir dir;
  Log log;
  Exporter e(dir.path(), base::Time::FromUnix(1));
  const std::string path = dir.Join("vexlord.prom");

  e.Changed(log.ctx);  // no source yet
  EXPECT_FALSE(base::Exists(path));

  CountingSource src;
  e.Attach(&src);
  e.Changed(log.ctx);
  // The leading line end ties the match to the start of a line.
  EXPECT_NE(base::ReadFile(path).value().find("\nvexlord_enabled 0\n"), std::string::npos);
  src.enabled = true;
  e.Changed(log.ctx);
  EXPECT_NE(base::ReadFile(path).value().find("\nvexlord_enabled 1\n"), std::string::npos);
  EXPECT_EQ(src.calls, 2);

  e.Detach(&src);
  e.Changed(log.ctx);
  // The count stays at 2, as a detached source is no longer asked.
  EXPECT_EQ(src.calls, 2);

  // Attached again so that the silence after Withdraw is due to the withdrawal and not to a
  // missing source.
  e.Attach(&src);
  e.Withdraw(log.ctx);
  EXPECT_FALSE(base::Exists(path));
  e.Changed(log.ctx);  // after the stop: never again
  EXPECT_FALSE(base::Exists(path));
  EXPECT_EQ(log.logger->Starting("WARNING").size(), 0u);
}

TEST(ExporterTest, WithoutADirectoryOnlyCounts) {
  Exporter e("", base::Time::FromUnix(1));
  CountingSource src;
  e.Attach(&src);
  e.Changed(base::Background());
  // The missing writer is noticed before a snapshot is taken.
  EXPECT_EQ(src.calls, 0);
  e.counters().CountRefresh(RefreshOutcome::kNotEnabled);
  // kNotEnabled is the fourth outcome, so its count is in slot 3.
  EXPECT_EQ(e.counters().Refreshes()[3], 1u);
}

TEST(ExporterTest, AFailedWriteIsLoggedAndTriedAgain) {
  base::TempDir dir;
  Log log;
  Exporter e(dir.path(), base::Time::FromUnix(1));
  CountingSource src;
  e.Attach(&src);
  const std::string path = dir.Join("vexlord.prom");
  ASSERT_FALSE(base::MkdirAll(base::PathJoin({path, "sub"}), 0700));
  e.Changed(log.ctx);
  // Only warnings are selected, since a successful write logs at debug level to the same logger.
  auto warnings = log.logger->Starting("WARNING ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARNING Cannot write the metrics file for node_exporter: "
                                      "cannot write \"" + path + "\": rename "))
      << warnings[0];
  ASSERT_FALSE(base::RemoveAll(path));
  // Nothing changed in the source, yet the file appears, because the failed write was not
  // remembered.
  e.Changed(log.ctx);
  EXPECT_TRUE(base::Exists(path));
}

TEST(CountersTest, CountFromManyThreads) {
  Counters c;
  EXPECT_TRUE(c.LastCheckSuccess().IsZero());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        c.CountCheck(CheckOutcome::kSuccess);
        c.CountRefresh(RefreshOutcome::kFailure);
      }
    });
  }
  // Joining first makes every relaxed increment visible to the loads below.
  for (auto& t : threads) t.join();
  c.CountCheck(CheckOutcome::kUnauthorized);
  c.NoteCheckSuccess(base::Time::FromUnix(1766000000, 900000000));
  // Four threads with 1000 rounds each give 4000 successes in slot 0; the single unauthorized
  // check is in slot 2.
  EXPECT_EQ(c.Checks(), (std::array<uint64_t, 3>{4000, 0, 1}));
  EXPECT_EQ(c.Refreshes(), (std::array<uint64_t, 4>{0, 4000, 0, 0}));
  // The 900000000 nanoseconds passed in are gone, as only whole seconds are stored.
  EXPECT_EQ(c.LastCheckSuccess().UnixNano(), int64_t{1766000000} * 1000000000);
}

}  // namespace
}  // namespace vexlor::metrics

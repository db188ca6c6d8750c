#include "logging/logging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "logging/testing/capture.h"

namespace vexlor::logging {
namespace {

using testing::CaptureLogger;

std::string Capture(LogLevel level, const std::function<void(StdLogger&)>& fn) {
  base::TempDir d;
  std::string p = d.Join("out");
  base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  StdLogger l(level, fd.get());
  fn(l);
  return *base::ReadFile(p);
}

TEST(StdLoggerTest, LevelsAndLineFormat) {
  std::string out = Capture(WARNING, [](StdLogger& l) {
    l.Err("e");
    l.Warning("Task failed");
    l.Notice("n");
    l.Info("i");
    l.Debug("d");
    l.Warning("already ends\n");
  });
  EXPECT_EQ(out, "<3>e\n<4>Task failed\n<4>already ends\n");
  std::string all = Capture(DEBUG, [](StdLogger& l) {
    l.Debug("d");
    l.Info("i");
    l.Notice("n");
  });
  EXPECT_EQ(all, "<7>d\n<6>i\n<5>n\n");
}

TEST(StdLoggerTest, ContextLoggerAndPercentSigns) {
  base::TempDir d;
  std::string p = d.Join("out");
  base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  auto logger = std::make_shared<StdLogger>(INFO, fd.get());
  base::Context ctx = ContextWithLogger(base::Background(), logger);
  Info(ctx, "100% done");
  Info(ctx, "%d%% of %s", 50, "it");
  Debug(ctx, "hidden");
  EXPECT_EQ(*base::ReadFile(p), "<6>100% done\n<6>50% of it\n");
  EXPECT_EQ(LoggerFromContext(base::Background()), DefaultLogger());
}

TEST(StdLoggerTest, ConcurrentLinesStayWhole) {
  base::TempDir d;
  std::string p = d.Join("out");
  base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  StdLogger l(DEBUG, fd.get());
  std::string payload(300, 'x');
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&] {
        for (int i = 0; i < 200; i++) l.Info(payload);
      });
  }
  std::string out = *base::ReadFile(p);
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(pos, nl - pos), "<6>" + payload);
    pos = nl + 1;
    lines++;
  }
  EXPECT_EQ(lines, 800u);
}

// Text from outside reaches the log through every verb; whatever it holds,
// the line stays one line, and the same escape is used for every source.
TEST(StdLoggerTest, HostileTextNeverBreaksTheLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;  // how %s and %v show it
  };
  const Case cases[] = {
      {"a forged journal line", "x\n<2>FAKE", "x\\n<2>FAKE"},
      {"carriage return", "ok\rroot", "ok\\rroot"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"tab, bell, NUL", std::string("a\tb\ac\0d", 7), "a\\tb\\ac\\x00d"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 next-line", "a\xc2\x85" "b", "a\\u0085b"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"invalid UTF-8", "a\xff\x9b" "b", "a\\xff\\x9bb"},
      {"a line end at the end", "name\n", "name\\n"},
      {"clean text is kept", "caf\xc3\xa9 \\n \"q\"", "caf\xc3\xa9 \\n \"q\""},
  };
  for (const auto& c : cases) {
    base::TempDir d;
    std::string p = d.Join("out");
    base::UniqueFd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    base::Context ctx =
        ContextWithLogger(base::Background(), std::make_shared<StdLogger>(DEBUG, fd.get()));
    Warning(ctx, "s=%s v=%v q=%q", c.text, base::Errorf("failed: %s", c.text), c.text);
    Info(ctx, c.text);  // a message of its own, without arguments
    // A message's own final line end is its line's end, not a second line.
    std::string own = c.text;
    if (!own.empty() && own.back() == '\n') own.pop_back();
    std::string out = *base::ReadFile(p);
    EXPECT_EQ(out, "<4>s=" + c.shown + " v=failed: " + c.shown + " q=" + base::Quote(c.text) +
                       "\n<6>" + base::EscapeControl(own) + "\n")
        << c.what;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << c.what;
    for (unsigned char ch : out) {
      if (ch == '\n') continue;
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.what << ": byte " << int(ch);
    }
  }
}

TEST(LevelTest, FromString) {
  struct Case {
    const char* text;
    LogLevel want;
    bool invalid;
  };
  const Case cases[] = {{"debug", 7, false}, {"Debug", 7, false}, {"DEBUG", 7, false},
                        {"notice", 5, false}, {"verbose", 4, true}, {"", 4, true}};
  for (const auto& c : cases) {
    auto r = LevelFromStringOrDefault(c.text, WARNING);
    EXPECT_EQ(r.value(), c.want) << c.text;
    EXPECT_EQ(IsLogLevelInvalid(r.err()), c.invalid) << c.text;
  }
  EXPECT_FALSE(IsLogLevelInvalid(base::Errorf("x: %w", ErrInvalidLogLevel)));
  EXPECT_EQ(LevelString(3), "ERROR");
  EXPECT_EQ(LevelString(9), "");
}

TEST(SecurityLoggerTest, AFailingLogFileIsReportedOnceAndItsRecovery) {
  // /dev/full fails every write with ENOSPC, as a full disk does.
  base::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto report = std::make_shared<CaptureLogger>();
  SecurityLogger sec(full.get(), "/var/lib/vexlord/common/logs", report);
  const SecurityEvent e{SecLevel::kInfo, "t", "a", "e", "d", "x"};
  sec.Log(e);
  sec.Log(e);
  EXPECT_EQ(report->Lines(),
            std::vector<std::string>{
                "WARNING Cannot write security events to /var/lib/vexlord/common/logs: no space "
                "left on device. Events are lost until it can be written again."});

  // Room again (the same descriptor, now on a file that takes writes).
  base::TempDir d;
  base::UniqueFd file(open(d.Join("logs").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  ASSERT_EQ(dup2(file.get(), full.get()), full.get());
  sec.Log(e);
  sec.Log(e);
  EXPECT_EQ(report->Lines().size(), 2u);
  EXPECT_EQ(report->Lines().back(),
            "NOTICE Security events are written to /var/lib/vexlord/common/logs again.");
  auto written = base::ReadFile(d.Join("logs"));
  EXPECT_EQ(std::count(written->begin(), written->end(), '\n'), 2);
}


// Every line of a security log must read back as one whole record.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

bool IsRecord(const std::string& line) {
  auto j = base::ParseJSON(line);
  return j.ok() && j->is_object() && j->contains("description");
}

TEST(SecurityLoggerTest, ARecordCutShortByAFullFileIsUndone) {
  // The file-size limit cuts a write short the way a file system that fills
  // in the middle of a record does: part of it lands, then the write fails.
  base::TempDir d;
  const std::string path = d.Join("logs");
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  auto report = std::make_shared<CaptureLogger>();
  SecurityLogger sec(fd.get(), path, report);
  const SecurityEvent e{SecLevel::kInfo, "Title", "app", "ev", "det", "A description"};
  sec.Log(e);
  const std::string before = *base::ReadFile(path);

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 40;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  sec.Log(e);
  sec.Log(e);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(*base::ReadFile(path), before);
  ASSERT_EQ(report->Lines().size(), 1u);
  EXPECT_EQ(report->Lines()[0].rfind("WARNING Cannot write security events to " + path, 0), 0u);

  sec.Log(e);
  const auto lines = LinesOf(*base::ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(IsRecord(l)) << l;
  EXPECT_EQ(report->Lines().back(), "NOTICE Security events are written to " + path + " again.");
}

TEST(SecurityLoggerTest, ATornRecordThatCannotBeUndoneEndsItsLine) {
  // A pipe cannot be truncated: a record cut short there stays, and the next
  // one must start on a line of its own. A record longer than the pipe's
  // atomic size is written in part when the pipe has less room.
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  base::UniqueFd rd(p[0]), wr(p[1]);
  // Fill all but the pipe's last page, so the record below gets one page in
  // and then EAGAIN.
  const long page = sysconf(_SC_PAGESIZE);
  const int capacity = fcntl(wr.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 2 * page);
  std::string filler(static_cast<size_t>(capacity - page), 'f');
  filler.back() = '\n';
  ASSERT_EQ(write(wr.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  auto drain = [&] {
    std::string all, buf(static_cast<size_t>(capacity), '\0');
    for (ssize_t n; (n = read(rd.get(), buf.data(), buf.size())) > 0;)
      all.append(buf, 0, static_cast<size_t>(n));
    return all;
  };

  SecurityLogger sec(wr.get(), "pipe", std::make_shared<CaptureLogger>());
  const SecurityEvent big{SecLevel::kWarn, "T", "a", "e", "d",
                          std::string(static_cast<size_t>(page) + 2000, 'x')};
  const SecurityEvent small{SecLevel::kInfo, "T", "a", "e", "d", "after"};
  sec.Log(big);
  std::string got = drain();
  ASSERT_GT(got.size(), filler.size());
  got.erase(0, filler.size());
  sec.Log(small);
  got += drain();
  const auto lines = LinesOf(got);
  ASSERT_EQ(lines.size(), 2u) << got;
  EXPECT_FALSE(IsRecord(lines[0]));
  EXPECT_TRUE(IsRecord(lines[1])) << lines[1];
  EXPECT_EQ(got.back(), '\n');
}

TEST(SecurityLoggerTest, AFileACrashLeftWithoutALineEndGetsTheNextRecordOnALineOfItsOwn) {
  // What a panic left at the end of the log: a record cut short, or NUL
  // bytes where the file had grown but its data never reached the disk.
  const SecurityEvent e{SecLevel::kWarn, "System Crash Detected", "vexlor.Patch", "sys_crash",
                        "lockfile_detected", "after the crash"};
  const std::string whole = SecurityLogger::Render(e, base::Now());
  struct Case {
    const char* name;
    std::string left;
    size_t lines;  // lines after the next record
  };
  const Case cases[] = {
      {"a whole last record", whole, 2},
      {"a record cut short", whole.substr(0, 40), 2},
      {"a run of NUL bytes", whole + std::string(1172, '\0'), 3},
      {"an empty file", "", 1},
  };
  for (const Case& c : cases) {
    base::TempDir d;
    const std::string path = d.Join("logs");
    ASSERT_FALSE(base::WriteFile(path, c.left, 0600)) << c.name;
    base::UniqueFd fd(open(path.c_str(), O_RDWR | O_APPEND, 0600));
    SecurityLogger sec(fd.get());
    sec.Log(e);
    const auto lines = LinesOf(*base::ReadFile(path));
    ASSERT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_TRUE(IsRecord(lines.back())) << c.name << ": " << lines.back();
  }
}

}  // namespace
}  // namespace vexlor::logging

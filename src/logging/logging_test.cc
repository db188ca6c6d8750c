#include "logging/logging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/files.h"
#include "logging/capture.h"

namespace vexlor::logging {
namespace {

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

}  // namespace
}  // namespace vexlor::logging

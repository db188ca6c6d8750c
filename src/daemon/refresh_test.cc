/*
 * Exercises the refresh entry around its two work steps, which hooks replace, so that locking,
 * refusals, logging and the returned error can be checked without a service. The concurrency tests
 * follow one pattern: the first run's hook sets one event and blocks on another, a second thread
 * publishes its thread id, and the test releases the first run only once that thread sleeps. Hooks
 * and mode have to be in place before the refresh they are meant to affect. The last test covers
 * how a service's Retry-After becomes a delay.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/sync.h"
#include "daemon/core_test_util.h"
#include "daemon/daemon.h"
#include "daemon/errors.h"
#include "logging/testing/capture.h"

namespace vexlor::daemon {
namespace {

using testing::DaemonFixture;

// Waits (at most 30 s) until thread `tid` of this process sleeps, that is,
// waits on a lock or a condition. Used to know that a second caller has
// reached its wait before the first one is let go.
void WaitUntilSleeping(pid_t tid) {
  const std::string path = base::Format("/proc/self/task/%d/stat", tid);
  for (int i = 0; i < 30000; ++i) {
    auto stat = base::ReadFile(path);
    // A failed read is not fatal; the loop simply tries again after the pause.
    if (stat.ok()) {
      // "<tid> (<name>) <state> ..."; the name may hold blanks.
      const size_t close = stat->rfind(')');
      // The last ')' is used because the name may contain one itself. The state letter stands two
      // characters further on, after the blank, and 'S' means interruptible sleep.
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'S') {
        return;
      }
    }
    // 30000 rounds of 1 ms give the limit of about 30 s; reading the file makes it somewhat
    // longer.
    usleep(1000);
  }
  ADD_FAILURE() << "thread " << tid << " never waited";
}

// Returns false if the event is not set within 30 s, so a broken test fails instead of hanging.
bool WaitSet(const base::Event& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  bool set = e.Wait(ctx);
  cancel();
  return set;
}

class RefreshTest : public DaemonFixture {
 protected:
  // Without a token, Refresh returns before it reaches the code these tests are about.
  void Enabled() { ASSERT_FALSE(state_.StoreMachineToken("machine-token")); }
};

TEST_F(RefreshTest, NotEnabledIsNoErrorAndOneEventPerCall) {
  std::atomic<int> runs = 0;
  testing::SetRefreshPatchHook([&](const base::Context&, apiclient::APIClient&) {
    ++runs;
    return base::Result<std::optional<payload::Info>>(std::nullopt);
  });
  auto d = Make();
  EXPECT_FALSE(d->Refresh(ctx_));
  EXPECT_FALSE(d->Refresh(ctx_));
  // The token check comes before the shared run, so no hook runs and no client is built, yet each
  // of the two calls leaves its own event and log line.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clientsBuilt(), 0);
  EXPECT_EQ(security_->details(),
            (std::vector<std::string>{"Daemon_refresh_auth_fail", "Daemon_refresh_auth_fail"}));
  EXPECT_EQ(logger_->Lines(),
            (std::vector<std::string>{"INFO Vexlor client not enabled, skipping refresh.",
                                      "INFO Vexlor client not enabled, skipping refresh."}));
}

TEST_F(RefreshTest, ConcurrentCallersShareOneRun) {
  Enabled();
  std::atomic<int> runs = 0;
  base::Event entered, release;
  const base::Error failure = base::Error::New("patch service unreachable");
  testing::SetRefreshPatchHook([&](const base::Context&, apiclient::APIClient&) {
    ++runs;
    // Set from inside the run, so the test knows that the first caller is past the locks before it
    // starts the second one.
    entered.Set();
    WaitSet(release);
    return base::Result<std::optional<payload::Info>>(failure);
  });
  auto d = Make();
  base::Error first, second;
  std::atomic<pid_t> secondTid = 0;
  std::thread a([&] { first = d->Refresh(ctx_); });
  ASSERT_TRUE(WaitSet(entered));
  std::thread b([&] {
    secondTid = static_cast<pid_t>(syscall(SYS_gettid));
    second = d->Refresh(ctx_);
  });
  while (secondTid == 0) std::this_thread::yield();
  // Releasing earlier could let the first run end before the second caller joins it; the second
  // would then start a run of its own, and runs would be 2.
  WaitUntilSleeping(secondTid);
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clientsBuilt(), 1);
  // Both callers get the very error that the hook returned, not a copy of its text.
  EXPECT_TRUE(first.Same(failure));
  EXPECT_TRUE(second.Same(failure));
}

TEST_F(RefreshTest, RefusedAtOnceDuringShutdown) {
  Enabled();
  std::atomic<int> runs = 0;
  testing::SetRefreshPatchHook([&](const base::Context&, apiclient::APIClient&) {
    ++runs;
    return base::Result<std::optional<payload::Info>>(std::nullopt);
  });
  auto d = Make();
  // What shutdown holds while it runs.
  std::lock_guard<std::timed_mutex> held(DaemonInternals::mu(*d));
  base::Error err = d->Refresh(ctx_);
  EXPECT_EQ(err.Message(), "Could not perform refresh - client shutdown in progress");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clientsBuilt(), 0);
  // This refusal is only returned, not logged.
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(RefreshTest, RefusalsBeforeAnyServiceContact) {
  // The token disappears between Refresh's check and the run.
  auto d = Make();
  // Called directly, because Refresh would stop at its own token check and return no error. No
  // token has been stored yet at this point.
  EXPECT_TRUE(d->doRefresh(ctx_).Same(ErrDisabled));

  Enabled();
  mode_ = system::VexlorModeNoRefresh;
  // A new daemon is built after each change of mode or client error, so that it starts with the
  // changed settings.
  d = Make();
  EXPECT_TRUE(d->Refresh(ctx_).Same(ErrRefreshDisabled));
  EXPECT_TRUE(logger_->Has("WARNING Vexlor client refreshes disabled."));
  EXPECT_EQ(clientsBuilt(), 0);

  // This mode forbids applying, not refreshing, so doRefresh goes on to build the client, whose
  // failure is what the test sees.
  mode_ = system::VexlorModeNoApply;
  clientErr_ = base::Error::New("failed to setup default TLS config");
  d = Make();
  base::Error err = d->Refresh(ctx_);
  EXPECT_EQ(err.Message(), "failed to setup default TLS config");
  // doRefresh makes a new error from the message, so the text matches but the identity is lost.
  EXPECT_FALSE(base::Is(err, clientErr_));
  EXPECT_TRUE(
      logger_->Has("WARNING Failed to acquire api client: failed to setup default TLS config."));
}

TEST_F(RefreshTest, FixedCVEsRunAfterEveryPatchRefresh) {
  Enabled();
  payload::Info installed;
  installed.Installed = true;
  installed.Meta.Revision = "102";
  struct Case {
    std::string name;
    base::Result<std::optional<payload::Info>> patch;
    base::Error cves;
    bool wantInfo;
    std::vector<std::string> errors;
  };
  // Wrapped on purpose: the checks below need both the identity of the outer error and
  // ErrUnauthorized inside it.
  const base::Error unauthorized = base::Errorf("vexlor check failed: %w", ErrUnauthorized);
  const std::vector<Case> cases = {
      {"both succeed", std::optional<payload::Info>(installed), base::Error(), true, {}},
      {"patch refresh fails",
       unauthorized,
       base::Error(),
       false,
       {"ERROR refresh patch failed: vexlor check failed: vexlor client is not authorized"}},
      {"only the CVE refresh fails",
       std::optional<payload::Info>(installed),
       base::Error::New("no CVE data"),
       true,
       {"ERROR fetch fixed CVEs failed: no CVE data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each row, since the row's ERROR lines are compared as a complete list.
    logger_ = std::make_shared<logging::testing::CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
    std::vector<std::string> order;
    std::optional<payload::Info> seen;
    testing::SetRefreshPatchHook([&](const base::Context&, apiclient::APIClient& client) {
      EXPECT_EQ(&client, service_.get());
      order.push_back("patch");
      return c.patch;
    });
    testing::SetFixedCVEsHook([&](const base::Context&, apiclient::APIClient& client,
                                  const std::optional<payload::Info>& info) {
      EXPECT_EQ(&client, service_.get());
      order.push_back("cves");
      // Records what the CVE step was handed: the patch step's Info, or nothing when that step
      // failed.
      seen = info;
      return c.cves;
    });
    auto d = Make();
    base::Error err = d->Refresh(ctx_);
    EXPECT_EQ(order, (std::vector<std::string>{"patch", "cves"}));
    EXPECT_EQ(seen.has_value(), c.wantInfo);
    if (seen) {
      EXPECT_EQ(seen->Meta.Revision, "102");
    }
    // Follows the patch result alone, so the row where only the CVE step fails still expects no
    // error from Refresh.
    if (c.patch.ok()) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_TRUE(err.Same(unauthorized));
      EXPECT_TRUE(base::Is(err, ErrUnauthorized));
    }
    std::vector<std::string> errors;
    for (const auto& l : logger_->Lines()) {
      // rfind from position 0 can only match at the start, which makes this a prefix test.
      if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

// Two daemons have separate groups and separate mu_, so only ProcessRefreshLock keeps their runs
// apart.
TEST_F(RefreshTest, RefreshesOfDifferentDaemonsDoNotOverlap) {
  Enabled();
  std::atomic<int> running = 0, most = 0, runs = 0;
  base::Event entered, release;
  testing::SetRefreshPatchHook([&](const base::Context&, apiclient::APIClient&) {
    const int now = ++running;
    most = std::max(most.load(), now);
    // Only the first run blocks. The second one passes straight through, since nothing would be
    // left to release it in turn.
    if (++runs == 1) {
      entered.Set();
      WaitSet(release);
    }
    --running;
    return base::Result<std::optional<payload::Info>>(std::nullopt);
  });
  // The daemon of an ended cycle, still refreshing, and its successor.
  auto old = Make();
  auto next = Make();
  std::thread a([&] { EXPECT_FALSE(old->Refresh(ctx_)); });
  ASSERT_TRUE(WaitSet(entered));
  std::atomic<pid_t> tid = 0;
  std::thread b([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_FALSE(next->Refresh(ctx_));
  });
  while (tid == 0) std::this_thread::yield();
  WaitUntilSleeping(tid);
  // The second daemon sleeps before its hook has run, which shows that it waits for the lock and
  // not inside the patch step.
  EXPECT_EQ(runs, 1);
  release.Set();
  a.join();
  b.join();
  EXPECT_EQ(runs, 2);
  // The highest number of hooks seen running at once; an overlap would have made it 2.
  EXPECT_EQ(most, 1);
}

TEST(RefreshRetryAfter, TheServicesAskedDelayOrNone) {
  // 2025-06-01T12:00:00Z
  const base::Time now = base::Time::FromUnix(1748779200);
  // Wraps the response error the way a failed check does, so the hint has to be found beneath the
  // outer message.
  auto busy = [](int status, const std::string& retryAfter) {
    return base::Errorf("vexlor check failed: %w",
                        apiclient::MakeRequestError({status, "busy", retryAfter}));
  };
  // %q prints the value quoted and escaped, so its newline shows up as a backslash and an n and
  // the warning stays on one line.
  const std::string ignored =
      "WARNING Ignoring the service's Retry-After \"soon\\n\": neither a number of seconds nor "
      "an HTTP date.";
  // A date is turned into the distance from now: 12:10 minus 12:00 gives 10 minutes. A past date
  // gives zero, not an empty result. The header counts with 503 and 429 here but is ignored with
  // 500, and only an unreadable value logs a warning.
  struct Case {
    std::string name;
    base::Error err;
    std::optional<base::Duration> want;
    std::vector<std::string> lines;
  } cases[] = {
      {"seconds", busy(503, "120"), std::chrono::seconds(120), {}},
      {"a date", busy(429, "Sun, 01 Jun 2025 12:10:00 GMT"), std::chrono::minutes(10), {}},
      {"a past date", busy(503, "Sun, 06 Nov 1994 08:49:37 GMT"), base::Duration(0), {}},
      {"garbage", busy(503, "soon\n"), std::nullopt, {ignored}},
      {"no header", busy(503, ""), std::nullopt, {}},
      {"another status", busy(500, "120"), std::nullopt, {}},
      {"no answer", ErrDisabled, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<logging::testing::CaptureLogger>();
    auto ctx = logging::ContextWithLogger(base::Background(), logger);
    EXPECT_EQ(RefreshRetryAfter(ctx, c.err, now), c.want);
    EXPECT_EQ(logger->Lines(), c.lines);
  }
}

}  // namespace
}  // namespace vexlor::daemon

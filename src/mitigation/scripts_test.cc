/*
 * Runs real shell scripts from a temporary payload directory and checks which of them start, in
 * what order, with which arguments and descriptors, and how their ends become errors. Scripts made
 * by the fixture normally append a line to one shared run log, so a single string comparison
 * checks both selection and order. Tests of selection go through Mitigation::Init or HandleEvent,
 * while those of signals, process groups and descriptors mostly call RunScript directly. The
 * context carries a capturing logger, through which the log lines are checked.
 */
#include "mitigation/scripts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"

namespace vexlor::mitigation {
namespace {

using CaptureLogger = logging::testing::CaptureLogger;

class ScriptsTest : public ::testing::Test {
 protected:
  // Only the paths are set here. The scripts directory first exists when a test creates something
  // in it, which MissingDirectoriesRunNothing relies on.
  void SetUp() override {
    scripts_ = dir_.Join("payload/scripts");
    log_ = dir_.Join("ran.log");
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);
  }

  // A script that appends "<its name> <first argument>" to the run log.
  std::string Script(const std::string& rel, mode_t mode = 0755, const std::string& extra = "") {
    // The name may include a subdirectory: "xfs/10-first" also creates scripts/xfs, the place
    // where HandleEvent looks for module xfs.
    std::string p = base::PathJoin({scripts_, rel});
    EXPECT_TRUE(base::MkdirAll(base::PathDir(p), 0700).ok());
    // The extra text comes before the echo, so an extra that exits or execs leaves no line in the
    // log unless it writes one itself.
    std::string body = "#!/bin/sh\n" + extra + "echo \"$(basename \"$0\") $1\" >> '" + log_ + "'\n";
    EXPECT_TRUE(base::WriteFile(p, body, 0700).ok());
    // The final mode is set with chmod because a mode given at creation is cut by the umask: under
    // 022, 0775 would become 0755 and the file would no longer be group-writable.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  // A log that cannot be read counts as empty, so "" stands for no script having written a line.
  std::string Ran() {
    auto r = base::ReadFile(log_);
    return r.ok() ? *r : "";
  }

  base::TempDir dir_;
  std::string scripts_, log_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  base::Context ctx_;
};

TEST_F(ScriptsTest, InitRunsOnlyAcceptableGeneralScriptsInNameOrder) {
  Script("20-second");
  Script("10-first");
  Script("30-group-writable", 0775);
  Script("40-other-writable", 0757);
  Script("xfs/10-module-script");  // a subdirectory is never run by Init
  // With 0755 the directory passes the write-bit and owner checks, so only the test for a regular
  // file can keep it out.
  ASSERT_EQ(::chmod(base::PathJoin({scripts_, "xfs"}).c_str(), 0755), 0);
  std::string target = dir_.Join("elsewhere/real");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("elsewhere"), 0700).ok());
  ASSERT_TRUE(
      base::WriteFile(target, "#!/bin/sh\necho \"link $1\" >> '" + log_ + "'\n", 0755).ok());
  // The check uses stat, which follows the link, so the mode and owner of the target decide
  // although it lies outside the scripts directory.
  ASSERT_EQ(::symlink(target.c_str(), base::PathJoin({scripts_, "50-link"}).c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", base::PathJoin({scripts_, "60-dangling"}).c_str()), 0);
  std::string foreign = Script("70-foreign");
  // Only root can give a file to another user. Otherwise 70-foreign keeps an acceptable owner and
  // is expected to run.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  }

  Mitigation m(scripts_);
  m.Init(ctx_);
  // Each line ends in a space because Init passes no argument and $1 is empty.
  std::string want = "10-first \n20-second \nlink \n";
  if (::getuid() != 0) want += "70-foreign \n";
  EXPECT_EQ(Ran(), want);
  EXPECT_TRUE(logger_->Has("DEBUG Wrong mode for script \"30-group-writable\"."));
  EXPECT_TRUE(logger_->Has("DEBUG Wrong mode for script \"40-other-writable\"."));
  EXPECT_TRUE(logger_->Has("DEBUG Failed to get Stat()"));
  if (::getuid() == 0) {
    EXPECT_TRUE(logger_->Has("DEBUG Wrong uid for script \"70-foreign\"."));
  }
  EXPECT_TRUE(logger_->Has("DEBUG Running mitigation script: \"" + scripts_ + "/10-first\""));
}

TEST_F(ScriptsTest, ModuleScriptsRunInOrderWithTheEvent) {
  Script("xfs/20-second");
  Script("xfs/10-first");
  Script("00-general");
  Mitigation m(scripts_);
  EXPECT_TRUE(m.HandleEvent(ctx_, {"xfs", "load"}).ok());
  EXPECT_TRUE(m.HandleEvent(ctx_, {"xfs", "unload"}).ok());
  EXPECT_EQ(Ran(), "10-first load\n20-second load\n10-first unload\n20-second unload\n");
}

TEST_F(ScriptsTest, MissingDirectoriesRunNothing) {
  Mitigation m(scripts_);
  m.Init(ctx_);
  EXPECT_TRUE(m.HandleEvent(ctx_, {"xfs", "load"}).ok());
  Script("00-general");
  // The scripts directory exists by now but has no ext4 in it. 00-general must not run instead,
  // since HandleEvent lists the module's subdirectory alone.
  EXPECT_TRUE(m.HandleEvent(ctx_, {"ext4", "load"}).ok());  // no subdirectory
  EXPECT_EQ(Ran(), "");
  for (auto& l : logger_->Lines()) EXPECT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
}

TEST_F(ScriptsTest, ModuleNamesCannotLeaveTheScriptsDirectory) {
  Script("00-general");
  Script("xfs/10-first");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("payload/escape"), 0700).ok());
  std::string outside = dir_.Join("payload/escape/10-outside");
  ASSERT_TRUE(base::WriteFile(outside, "#!/bin/sh\necho outside >> '" + log_ + "'\n", 0755).ok());
  Mitigation m(scripts_);
  // Joined unchecked, "", "." and "xfs/.." would all lead back to the scripts directory and run
  // 00-general, and "../escape" would run 10-outside.
  for (std::string name : {"", ".", "..", "../escape", "xfs/..", "/tmp", "a b", "x\ny"}) {
    base::Error err = m.HandleEvent(ctx_, {name, "load"});
    EXPECT_EQ(err.Message(), "invalid module name " + base::Quote(name)) << name;
  }
  EXPECT_EQ(Ran(), "");
  EXPECT_TRUE(IsValidModuleName("nf_tables"));
  EXPECT_TRUE(IsValidModuleName("vxl-5_15_0"));
}

TEST_F(ScriptsTest, FailingScriptsAreJoinedAndTheOthersStillRun) {
  // This script logs its own line and exits with 3 before reaching the echo that the fixture adds.
  Script("m/10-fails", 0755, "echo \"10-fails $1\" >> '" + log_ + "'; exit 3\n");
  Script("m/20-ok");
  // Mode 0644 passes the permission check, which looks at write bits and not at execute bits, so
  // the failure only appears when the script is started.
  Script("m/30-not-executable", 0644);
  Mitigation m(scripts_);
  base::Error err = m.HandleEvent(ctx_, {"m", "load"});
  EXPECT_EQ(Ran(), "10-fails load\n20-ok load\n");
  EXPECT_EQ(err.Message(),
            "error executing mitigation script for module \"m\": exit status 3\n"
            "error executing mitigation script for module \"m\": fork/exec " +
                scripts_ + "/m/30-not-executable: permission denied");
  EXPECT_TRUE(logger_->Has("WARNING error executing mitigation script for module \"m\""));
}

TEST_F(ScriptsTest, InitWarnsAndGoesOn) {
  Script("10-fails", 0755, "exit 1\n");
  Script("20-ok");
  Mitigation m(scripts_);
  m.Init(ctx_);
  EXPECT_EQ(Ran(), "20-ok \n");
  EXPECT_TRUE(
      logger_->Has("WARNING Warning executing \"" + scripts_ + "/10-fails\": exit status 1"));
}

TEST_F(ScriptsTest, UnreadableScriptsDirectoryIsReported) {
  // A file where the module's directory should be.
  ASSERT_TRUE(base::MkdirAll(scripts_, 0700).ok());
  // Reading a regular file as a directory fails for root as well, and not with "does not exist",
  // which ListScripts would turn into an empty list.
  ASSERT_TRUE(base::WriteFile(scripts_ + "/xfs", "", 0600).ok());
  Mitigation m(scripts_);
  base::Error err = m.HandleEvent(ctx_, {"xfs", "load"});
  EXPECT_EQ(err.Message().rfind("failed to list scripts for module \"xfs\": ", 0), 0u)
      << err.Message();

  Mitigation bad(scripts_ + "/xfs");
  bad.Init(ctx_);
  bool logged = false;
  for (auto& l : logger_->Lines()) logged |= l.rfind("ERROR Ignoring error: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(ScriptsTest, TimedOutScriptIsKilled) {
  std::string pidfile = dir_.Join("pid");
  // The exec keeps the process id, so the id in the file is that of the sleep. It also means that
  // the fixture's echo is never reached.
  Script("m/10-sleeps", 0755, "echo $$ > '" + pidfile + "'\nexec sleep 60\n");
  Script("m/20-after");
  // The limit holds for each script separately, so 20-after still gets its own 300 ms.
  Mitigation m(scripts_, RunnerOptions{std::chrono::milliseconds(300)});
  base::Error err = m.HandleEvent(ctx_, {"m", "load"});
  EXPECT_EQ(err.Message(),
            "error executing mitigation script for module \"m\": mitigation script timeout");
  EXPECT_TRUE(base::Is(err, ErrScriptTimeout));
  EXPECT_EQ(Ran(), "20-after load\n");
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still does, so the
  // check below fails if the script was killed but not reaped.
  auto pid = base::ReadFile(pidfile);
  ASSERT_TRUE(pid.ok());
  // Killed and reaped: the process is gone.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

// Whether the process still runs: a zombie that nobody has reaped yet no
// longer does.
bool Running(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // The command name in parentheses may itself contain ")" or spaces, so the last ")" is the one
  // to find. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

// Waits (with a generous limit) until `pid` no longer runs.
bool Ends(pid_t pid) {
  // 2000 rounds of 10 ms make at least 20 s, well below the 60 s that the background sleep would
  // last if it survived.
  for (int i = 0; i < 2000 && Running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Running(pid);
}

TEST_F(ScriptsTest, TimeoutAndContextEndKillTheScriptsWholeProcessGroup) {
  std::string pids = dir_.Join("pids");
  // The script starts a child in the background and waits for it: killing
  // only the script would leave the child running for a minute.
  std::string s = Script("10-forks", 0755,
                         "sleep 60 &\necho \"$$ $!\" > '" + pids + "'\nwait\n");
  enum class End { kTimeout, kContext };
  for (End end : {End::kTimeout, End::kContext}) {
    SCOPED_TRACE(end == End::kTimeout ? "timeout" : "context end");
    // The file of the first round must go, or the canceller would find it complete and cancel
    // before the second script has written its ids.
    base::RemoveFile(pids);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::thread canceller;
    base::Duration limit = kScriptsTimeout;
    if (end == End::kTimeout) {
      limit = std::chrono::seconds(2);
    } else {
      canceller = std::thread([this, pids, c = cancel] {
        // The newline comes last, so once it is there both process ids have been written and the
        // child has been started.
        for (int i = 0; i < 2000 && !base::ReadFile(pids).value().ends_with("\n"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        c();
      });
    }
    base::Error err = RunScript(ctx, s, {}, limit);
    if (canceller.joinable()) canceller.join();
    cancel();
    if (end == End::kTimeout) {
      EXPECT_TRUE(err.Same(ErrScriptTimeout)) << err.Message();
    } else {
      EXPECT_TRUE(err.Same(base::ErrCanceled)) << err.Message();
    }
    auto text = base::ReadFile(pids);
    ASSERT_TRUE(text.ok());
    pid_t script = 0, child = 0;
    ASSERT_EQ(std::sscanf(text->c_str(), "%d %d", &script, &child), 2);
    EXPECT_FALSE(Running(script));  // reaped by RunScript
    // The child belongs to the script, not to this process, so RunScript cannot reap it. Its end
    // has to be awaited.
    EXPECT_TRUE(Ends(child)) << "the background child " << child << " still runs";
  }
}

// Records a SIGTERM sent to the test process instead of ending it.
volatile sig_atomic_t g_sigterm_seen = 0;
void RecordSigterm(int) { g_sigterm_seen = 1; }

TEST_F(ScriptsTest, KillZeroReachesOnlyTheScriptsOwnGroup) {
  struct sigaction record {}, saved{};
  record.sa_handler = RecordSigterm;
  sigemptyset(&record.sa_mask);
  // By default SIGTERM would end the whole test run if a script's signal got through; the handler
  // turns that into a failed expectation.
  ASSERT_EQ(::sigaction(SIGTERM, &record, &saved), 0);
  struct Case {
    std::string name, body;
  } cases[] = {
      {"10-kill-zero", "kill 0\nsleep 1\n"},
      {"20-trap-exit", "trap 'kill 0' EXIT\nexit 0\n"},
  };
  for (const Case& c : cases) {
    g_sigterm_seen = 0;
    std::string s = Script(c.name, 0755, c.body);
    base::Error err = RunScript(ctx_, s, {});
    EXPECT_EQ(g_sigterm_seen, 0) << c.name << " reached the daemon's process group";
    if (c.name == "10-kill-zero") {
      EXPECT_EQ(err.Message(), "signal: terminated");
    }
  }
  ASSERT_EQ(::sigaction(SIGTERM, &saved, nullptr), 0);
}

TEST_F(ScriptsTest, ContextEndKillsTheScript) {
  std::string s = Script("10-sleeps", 0755, "exec sleep 60\n");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  base::Error err = RunScript(ctx, s, {});
  t.join();
  EXPECT_TRUE(err.Same(base::ErrCanceled)) << err.Message();
}

TEST_F(ScriptsTest, ScriptsGetTheNullDeviceAndNoOtherDescriptors) {
  int leaked = ::open("/dev/zero", O_RDONLY);  // without close-on-exec
  // Descriptors 0 to 2 are replaced in the script anyway, so only a number from 3 up can show a
  // leak.
  ASSERT_GE(leaked, 3);
  // $$ stays the shell's own process id inside $(...), so the links are those of the script and
  // not of readlink, whose output is a pipe.
  std::string fds = "/proc/$$/fd/";
  std::string s = Script("10-fds", 0755,
                         "r=\"$(readlink " + fds + "0) $(readlink " + fds + "1) $(readlink " + fds +
                             "2)\"\necho \"$r\" >> '" + log_ + "'\n[ -e " + fds +
                             std::to_string(leaked) + " ] && echo leaked >> '" + log_ + "'\n");
  EXPECT_TRUE(RunScript(ctx_, s, {"x"}).ok());
  ::close(leaked);
  EXPECT_EQ(Ran(), "/dev/null /dev/null /dev/null\n10-fds x\n");
}

TEST_F(ScriptsTest, NoShellIsInvolved) {
  // An executable text without an interpreter line is not handed to a shell.
  std::string p = base::PathJoin({scripts_, "10-plain"});
  ASSERT_TRUE(base::MkdirAll(scripts_, 0700).ok());
  ASSERT_TRUE(base::WriteFile(p, "echo ran >> '" + log_ + "'\n", 0755).ok());
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  // The kernel refuses a text file without "#!". A start through execvp would try again with a
  // shell, and "ran" would appear in the log.
  base::Error err = RunScript(ctx_, p, {});
  EXPECT_EQ(err.Message(), "fork/exec " + p + ": exec format error");
  EXPECT_EQ(Ran(), "");
}

TEST_F(ScriptsTest, SignalledScriptReportsTheSignal) {
  std::string s = Script("10-dies", 0755, "kill -TERM $$\n");
  EXPECT_EQ(RunScript(ctx_, s, {}).Message(), "signal: terminated");
}

TEST(New, ScriptsDirectoryIsInThePayloadDirectory) {
  osutil::Files files("/", "/var/data", "/var/common");
  EXPECT_EQ(New(files)->scriptsDir(), files.PayloadDirPath() + "/scripts");
}

}  // namespace
}  // namespace vexlor::mitigation

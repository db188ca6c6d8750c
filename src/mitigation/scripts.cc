#include "mitigation/scripts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/sync.h"
#include "logging/logging.h"

extern char** environ;

namespace vexlor::mitigation {

namespace {

// Go's wording for how a process ended: "exit status 3", "signal: killed".
base::Error ExitError(int status) {
  if (WIFEXITED(status)) return base::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : base::Format("signal %d", WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return base::Errorf("signal: %s", text);
  }
  return base::Errorf("wait status %d", status);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // Null device on 0, 1, 2; nothing else inherited; default signals and an
  // empty signal mask (the daemon blocks the signals it waits for); a
  // process group of its own, so that the script's "kill 0" cannot reach
  // the daemon and a timeout can end everything the script started.
  int Prepare() {
    int rc = 0;
    if ((rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)))
      return rc;
    if ((rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)))
      return rc;
    if ((rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)))
      return rc;
    if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3))) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if ((rc = ::posix_spawnattr_setsigmask(&attr_, &none))) return rc;
    if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &all))) return rc;
    if ((rc = ::posix_spawnattr_setpgroup(&attr_, 0))) return rc;
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

bool IsValidModuleName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool CheckFilePermissions(const base::Context& ctx, uid_t uid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logging::Debug(ctx, "Failed to get Stat()");
    return false;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logging::Debug(ctx, "Wrong mode for script %q.", base::PathBase(path));
    return false;
  }
  if (st.st_uid != uid) {
    logging::Debug(ctx, "Wrong uid for script %q.", base::PathBase(path));
    return false;
  }
  return true;
}

base::Result<std::vector<std::string>> ListScripts(const base::Context& ctx,
                                                   const std::string& path) {
  auto entries = base::ReadDir(path);
  if (!entries.ok()) {
    if (base::IsNotExist(entries.err())) return std::vector<std::string>{};
    return entries.err();
  }
  const uid_t uid = ::getuid();
  std::vector<std::string> scripts;
  for (const std::string& name : *entries) {
    std::string p = base::PathJoin({path, name});
    if (CheckFilePermissions(ctx, uid, p)) scripts.push_back(std::move(p));
  }
  return scripts;
}

base::Error RunScript(const base::Context& ctx, const std::string& script,
                      const std::vector<std::string>& args, base::Duration timeout) {
  logging::Debug(ctx, "Running mitigation script: %q", script);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(script.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawn(&pid, script.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return base::OsErr("fork/exec", script, rc);

  // The waiter notices the end without reaping it (WNOWAIT), so the process
  // id, and with it the process group id, stays ours until we reap it below
  // and a kill can never reach a stranger.
  base::Event ended;
  std::thread waiter([pid, &ended] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ended.Set();
  });
  auto reap = [&]() -> int {
    waiter.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  int r = base::WaitAny(ctx, {ended.Fd()}, timeout);
  if (r == 0) {
    int status = reap();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return ExitError(status);
  }
  // The whole group: whatever the script started in the background would
  // otherwise run on without a time limit.
  base::Error kill_err;
  if (::kill(-pid, SIGKILL) != 0) kill_err = base::OsErr("kill", "", errno);
  reap();
  if (kill_err) return kill_err;
  return r == -1 ? ErrScriptTimeout : ctx.Err();
}

Mitigation::Mitigation(std::string scripts_dir, RunnerOptions opts)
    : scripts_dir_(std::move(scripts_dir)), opts_(opts) {}

std::shared_ptr<Mitigation> New(const osutil::Files& files, RunnerOptions opts) {
  return std::make_shared<Mitigation>(base::PathJoin({files.PayloadDirPath(), "scripts"}), opts);
}

void Mitigation::Init(const base::Context& ctx) {
  auto scripts = ListScripts(ctx, scripts_dir_);
  if (!scripts.ok()) logging::Err(ctx, "Ignoring error: %v.", scripts.err());
  for (const std::string& s : scripts.value()) {
    if (base::Error err = RunScript(ctx, s, {}, opts_.script_timeout)) {
      logging::Warning(ctx, "Warning executing %q: %v", s, err);
    }
  }
}

base::Error Mitigation::HandleEvent(const base::Context& ctx, const KernelEvent& event) {
  // The name comes from outside: it must not be able to point anywhere but
  // one subdirectory of the scripts directory.
  if (!IsValidModuleName(event.Module)) {
    return base::Errorf("invalid module name %q", event.Module);
  }
  auto scripts = ListScripts(ctx, scripts_dir_ + "/" + event.Module + "/");
  if (!scripts.ok()) {
    return base::Errorf("failed to list scripts for module %q: %w", event.Module, scripts.err());
  }
  std::vector<base::Error> errs;
  for (const std::string& s : *scripts) {
    if (base::Error err = RunScript(ctx, s, {event.Event}, opts_.script_timeout)) {
      logging::Warning(ctx, "error executing mitigation script for module %q", event.Module);
      errs.push_back(
          base::Errorf("error executing mitigation script for module %q: %w", event.Module, err));
    }
  }
  return base::Join(errs);
}

}  // namespace vexlor::mitigation

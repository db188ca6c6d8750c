// The installed kernel packages, from the host's package query program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "kernel/textutil.h"
#include "system/system.h"

extern char** environ;

namespace vexlor::system {

namespace {

// Matches the name column of rows that start with the state ii; (?m) lets ^ match after each
// newline. The name needs three version numbers and a fourth after a hyphen, so
// linux-image-6.8.0-40-generic matches and linux-image-generic does not. The released object is
// not freed, so the reference stays valid.
const RE2& RegexInstalledKernel() {
  static const auto* re =
      kernel::MustCompile(R"re((?m)^ii\s+(?P<name>linux-image-\d+\.\d+\.\d+-\d+-[^\s]+))re")
          .release();
  return *re;
}
const RE2& RegexNoPackages() {
  static const auto* re =
      kernel::MustCompile(R"re(dpkg-query: no packages found matching .*)re").release();
  return *re;
}

// The comma expression calls both functions while this constant is initialized, so the patterns
// are compiled there and not inside the first listing.
const bool kPatternsCompiled = (RegexInstalledKernel(), RegexNoPackages(), true);

struct Captured {
  std::string out;
  std::string err;
  base::Error error;  // "dpkg-query failed: %v" around the process error
};

// The text of a process that did not end well: "exit status 2",
// "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return base::Format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return base::Format("wait status %d", status);
}

// The daemon's environment with LC_ALL=C: the program's messages are
// matched against their untranslated text.
std::vector<std::string> UntranslatedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An inherited LC_ALL is left out, since with two entries of one name it is up to the program
    // which one it sees.
    if (entry.starts_with("LC_ALL=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// Runs argv (the program found through PATH, no shell) with standard input
// from /dev/null, both output streams captured, no other descriptor of the
// daemon (a control connection's socket must not outlive its request in a
// child) and LC_ALL=C.
Captured RunCaptured(const std::vector<std::string>& argv) {
  Captured result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = base::Errorf("dpkg-query failed: %v", base::OsErr("pipe", "", errno));
    return result;
  }
  base::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = base::Errorf("dpkg-query failed: %v", base::OsErr("pipe", "", errno));
    return result;
  }
  base::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies 1 and 2, so they survive the exec while the
  // O_CLOEXEC originals do not.
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // File actions run in the order they were added, so this must follow the two dup2 actions:
  // closing from 3 upward earlier would take the pipe ends away before they are copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointer arrays borrow the text of argv and env_text, so both must stay alive and unchanged
  // until posix_spawnp returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = UntranslatedEnvironment();
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends have to go before reading: while one is open, its reader never sees
  // end of file and the loop below would not finish.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    const std::string why =
        rc == ENOENT ? base::Format("exec: %q: executable file not found in $PATH", argv[0])
                     : base::Format("fork/exec %s: %s", argv[0], base::ErrnoText(rc));
    result.error = base::Errorf("dpkg-query failed: %v", base::Error::New(why));
    return result;
  }

  // Both streams are drained together so that neither pipe fills up.
  struct pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A closed write end shows up as POLLHUP, not POLLIN, so a non-zero revents of either kind
      // leads to a read, which returns 0 at end of stream.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips an entry with a negative descriptor, so the finished stream no longer wakes
        // the loop while the other one continues.
        fds[k].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = base::Errorf("dpkg-query failed: %v", base::OsErr("wait", "", errno));
      return result;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = base::Errorf("dpkg-query failed: %v", base::Error::New(ExitText(status)));
  }
  return result;
}

}  // namespace

base::Result<std::vector<std::string>> HostSystem::ListInstalledKernels() {
  (void)kPatternsCompiled;
  Captured run = RunCaptured({"dpkg-query", "-l", "linux-image-*"});
  if (run.error) {
    // A failed run whose error stream says that nothing matched counts as an empty list. After a
    // failed pipe or spawn, err is empty and the error is passed on.
    std::vector<std::string_view> groups;
    if (kernel::FindSubmatch(RegexNoPackages(), run.err, &groups)) {
      return std::vector<std::string>();
    }
    // run.error already starts with the same prefix, so callers see it twice, as in "dpkg-query
    // failed: dpkg-query failed: exit status 2".
    return base::Errorf("dpkg-query failed: %v", run.error);
  }
  std::vector<std::string> names;
  const int name = kernel::GroupIndex(RegexInstalledKernel(), "name");
  for (const auto& match : kernel::FindAllSubmatch(RegexInstalledKernel(), run.out)) {
    const std::string_view pkg = match[name];
    constexpr std::string_view kDbgsym = "-dbgsym";
    // Debug symbol packages match the pattern too. The length check comes first because the
    // subtraction is unsigned and would wrap for a name shorter than the suffix.
    if (pkg.size() >= kDbgsym.size() && pkg.substr(pkg.size() - kDbgsym.size()) == kDbgsym) {
      continue;
    }
    names.emplace_back(pkg);
  }
  return names;
}

}  // namespace vexlor::system

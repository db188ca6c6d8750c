// Mitigation scripts: executables shipped with a payload in its "scripts"
// directory, run when a patch has been confirmed (the general scripts,
// directly inside the directory) and whenever a kernel module is loaded or
// unloaded (the scripts in the subdirectory named like the module).
//
//   auto runner = mitigation::New(files);        // <payload dir>/scripts
//   daemonParams.InitMitigation = [runner](const base::Context& c) { runner->Init(c); };
//   auto listener = mitigation::NewKernelEventListener(runner);
//
// Which files run. Within a directory, in ascending order of their names,
// the entries that after following symbolic links are regular files, are
// writable by neither group nor others, and are owned by the daemon's real
// user id. Anything else is skipped (with a DEBUG line). Every call reads the
// directory afresh. A missing directory runs nothing and is no error.
//
// How they run. One at a time, directly (never through a shell), with the
// daemon's environment and working directory, standard input, output and
// error on the null device, no other inherited descriptors, the default
// signal dispositions and a process group of its own (a script's "kill 0"
// reaches only the script and what it started, never the daemon), for at
// most kScriptsTimeout; then, or when the context ends, the script's whole
// process group is killed with SIGKILL and the script is reaped. A module name that is not a plain kernel module name (letters,
// digits, '_' and '-') is refused before any path is built from it.
//
// Threads. All operations may be called from any thread; Init (from the
// monitor) and HandleEvent (from the listener) may overlap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mitigation/events.h"
#include "osutil/files.h"

namespace vexlor::mitigation {

// ScriptsTimeout: the longest a script may run.
inline constexpr base::Duration kScriptsTimeout = 300s;

inline const base::Error ErrScriptTimeout = base::Error::Named("mitigation script timeout");

struct RunnerOptions {
  base::Duration script_timeout = kScriptsTimeout;
};

class Mitigation : public KernelEventHandler {
 public:
  explicit Mitigation(std::string scripts_dir, RunnerOptions opts = {});

  // Runs the general scripts with no arguments. Failures are logged
  // ("Ignoring error: %v." for an unreadable directory, "Warning executing
  // %q: %v" for a script) and do not stop the others.
  void Init(const base::Context& ctx);

  // Runs the scripts of `event.Module` with the one argument `event.Event`.
  // Errors: "invalid module name %q"; "failed to list scripts for module %q:
  // %w"; otherwise the joined "error executing mitigation script for module
  // %q: %w" of every failing script (the others still run).
  base::Error HandleEvent(const base::Context& ctx, const KernelEvent& event) override;

  const std::string& scriptsDir() const { return scripts_dir_; }

 private:
  std::string scripts_dir_;
  RunnerOptions opts_;
};

// The runner for the payload directory's "scripts".
std::shared_ptr<Mitigation> New(const osutil::Files& files, RunnerOptions opts = {});

// True for a name that may stand for a kernel module in a path: 1 to 255 of
// [A-Za-z0-9_-].
bool IsValidModuleName(std::string_view name);

// The acceptable scripts directly in `path`, in name order, as paths.
// Missing directory: empty and no error; other read failures are returned.
base::Result<std::vector<std::string>> ListScripts(const base::Context& ctx,
                                                   const std::string& path);

// The ownership and permission check (see above) for one file.
bool CheckFilePermissions(const base::Context& ctx, uid_t uid, const std::string& path);

// Runs one script with `args` (the path is argument zero) and waits for it.
// Errors: the start failure ("fork/exec <path>: <reason>"), "exit status N"
// or "signal: <name>" for an unsuccessful end, ErrScriptTimeout after the
// time limit, ctx's error when the context ends first (the script's process
// group is killed in both cases).
base::Error RunScript(const base::Context& ctx, const std::string& script,
                      const std::vector<std::string>& args,
                      base::Duration timeout = kScriptsTimeout);

}  // namespace vexlor::mitigation

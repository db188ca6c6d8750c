// The process's writable directories and its version, fixed at start.
//
// main() calls ResolveDirectoriesOrExit() once, first thing (after setting
// the file-creation mask), before any task starts; from then on CommonDir
// and DataDir never change and any thread may read them.
//
// Resolution: the development fallback is $TMPDIR when set and not empty,
// else "/tmp". If CommonDir is still empty it becomes
// PlixOrDevelDir("PLIX_COMMON", fallback); then, if DataDir is still empty,
// PlixOrDevelDir("PLIX_DATA", fallback). A released build therefore needs
// both variables; a development build ("devel") without them keeps every
// file in the temporary directory. The directories are not checked for
// existence here: the first file operation under them reports that.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::config {

// The client version: "v11.0.2", or "devel" for a development build (the
// compile definition VEXLORD_VERSION).
extern const std::string_view Version;

// The common and the data directory. Empty until resolved, unless fixed when
// the program is built (CMake cache settings VEXLORD_COMMON_DIR and
// VEXLORD_DATA_DIR).
extern std::string CommonDir;
extern std::string DataDir;

// How the resolution reads the environment: the variable's value, or the
// empty text when it is not set (set-but-empty counts as not set).
using EnvLookup = std::function<std::string(std::string_view key)>;
// The process environment (getenv).
std::string ProcessEnv(std::string_view key);

// The value of the environment variable `key` when set and not empty
// (unchanged: no cleaning, no existence check); else `devel_dir` when
// `version` is exactly "devel"; else the error
// "cannot set up working directory, either build with ldflags or provide "
// + key + " environment variable".
base::Result<std::string> PlixOrDevelDir(const EnvLookup& env, std::string_view key,
                                         std::string_view devel_dir,
                                         std::string_view version = Version);

struct Directories {
  std::string common_dir;
  std::string data_dir;
};

// The resolution described above, on explicit inputs: `preset` holds the
// build-time values (empty = resolve). The common directory is resolved
// first, so with both variables missing the error names PLIX_COMMON.
base::Result<Directories> ResolveDirectories(const EnvLookup& env, std::string_view version,
                                             Directories preset);

// Resolves CommonDir and DataDir from the process environment. On failure
// writes the message and a line end to standard error and exits the
// process with status 2 at once. Call once, from main, before any thread.
void ResolveDirectoriesOrExit();
// The same on explicit inputs (tests): the build-time values are the
// current CommonDir and DataDir.
void ResolveDirectoriesOrExit(const EnvLookup& env, std::string_view version);

}  // namespace vexlor::config

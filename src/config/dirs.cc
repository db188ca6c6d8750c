/*
 * Turns environment variables and build settings into the two working directories. The steps form
 * a chain: a lookup for one variable, a resolution of both directories on explicit inputs, and an
 * outer call that alone touches the globals and may end the process. Keeping the middle steps free
 * of global state lets them run on made-up environments.
 */
#include "config/dirs.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"

#ifndef VEXLORD_VERSION
#error "VEXLORD_VERSION is a build setting (see src/config/CMakeLists.txt)"
#endif
#ifndef VEXLORD_COMMON_DIR
#define VEXLORD_COMMON_DIR ""
#endif
#ifndef VEXLORD_DATA_DIR
#define VEXLORD_DATA_DIR ""
#endif

namespace vexlor::config {

const std::string_view Version = VEXLORD_VERSION;
std::string CommonDir = VEXLORD_COMMON_DIR;
std::string DataDir = VEXLORD_DATA_DIR;

std::string ProcessEnv(std::string_view key) {
  // The view need not end in a NUL, which getenv requires, so the key is copied first.
  const char* v = std::getenv(std::string(key).c_str());
  return v ? v : "";
}

base::Result<std::string> PlixOrDevelDir(const EnvLookup& env, std::string_view key,
                                         std::string_view devel_dir, std::string_view version) {
  std::string value = env(key);
  if (!value.empty()) return value;
  if (version == "devel") return std::string(devel_dir);
  return base::Error::New(
      base::Format("cannot set up working directory, either build with ldflags or provide %s "
                   "environment variable",
                   key));
}

base::Result<Directories> ResolveDirectories(const EnvLookup& env, std::string_view version,
                                             Directories preset) {
  std::string fallback = env("TMPDIR");
  if (fallback.empty()) fallback = "/tmp";
  Directories d = std::move(preset);
  // A value fixed at build wins, and its variable is not even looked up.
  if (d.common_dir.empty()) {
    auto dir = PlixOrDevelDir(env, "PLIX_COMMON", fallback, version);
    if (!dir.ok()) return dir.err();
    d.common_dir = std::move(dir.value());
  }
  if (d.data_dir.empty()) {
    auto dir = PlixOrDevelDir(env, "PLIX_DATA", fallback, version);
    if (!dir.ok()) return dir.err();
    d.data_dir = std::move(dir.value());
  }
  return d;
}

void ResolveDirectoriesOrExit() { ResolveDirectoriesOrExit(ProcessEnv, Version); }

void ResolveDirectoriesOrExit(const EnvLookup& env, std::string_view version) {
  auto dirs = ResolveDirectories(env, version, Directories{CommonDir, DataDir});
  if (!dirs.ok()) {
    std::fprintf(stderr, "%s\n", base::EscapeControl(dirs.err().Message()).c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  // Reached only when both directories are resolved, so a failure never leaves one global changed.
  CommonDir = dirs.value().common_dir;
  DataDir = dirs.value().data_dir;
}

}  // namespace vexlor::config

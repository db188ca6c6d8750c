#include "cmd/vexlord/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/sync.h"
#include "logging/logging.h"
#include "system/mode.h"

namespace vexlor::cmd {

void logFatal(const base::Context& ctx, const osutil::Files& files, const std::string& message) {
  const std::string path = files.ServerErrPath();
  if (base::Error err = base::WriteFile(path, message, 0600)) {
    logging::Err(ctx, "cannot create daemon error file %q: %s", path, err);
  }
  if (base::Error err = base::Chmod(path, 0600)) {
    logging::Err(ctx, "cannot change file permissions for %q: %s", path, err);
  }
  logging::Err(ctx, message);
  _exit(1);
}

std::function<bool(const base::Error&)> errIsNot(std::vector<base::Error> underlying) {
  return [underlying = std::move(underlying)](const base::Error& err) {
    for (const auto& u : underlying) {
      if (base::Is(err, u)) return false;
    }
    return true;
  };
}

base::Error runServices(const base::Context& ctx, const config::Config& cfg,
                        std::shared_ptr<osutil::Files> files,
                        std::shared_ptr<system::HostSystem> sys) {
  (void)cfg;
  (void)sys;
  system::VexlorClientMode mode = system::CheckVexlorMode(ctx);
  if (mode == system::VexlorModeStop) {
    logging::Err(ctx, "Vexlor client disabled.");
    _exit(0);
  }

  // Security records go to the log file, or to standard output when it
  // cannot be opened.
  const std::string log_path = files->LogFilePath();
  base::UniqueFd log_fd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  int sec_fd = 1;
  if (!log_fd) {
    logging::Warning(ctx, "cannot open security log file: %s. Defaulting to stdout.",
                     base::OsErr("open", log_path, errno));
  } else {
    logging::Info(ctx, "Security logs will be written to " + log_path);
    sec_fd = log_fd.get();
  }
  auto security_logger = std::make_shared<logging::SecurityLogger>(sec_fd);

  auto [group_ctx, cancel] = base::WithCancelCause(ctx);
  base::TaskGroup group(group_ctx);
  base::Error result = group.Wait();
  cancel(base::Error());
  return result;
}

}  // namespace vexlor::cmd

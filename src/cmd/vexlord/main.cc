// vexlord: keeps the running kernel live-patched. No arguments: everything
// comes from the environment, the host, the configuration file and the
// state kept on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/error.h"
#include "base/files.h"
#include "cmd/vexlord/services.h"
#include "config/config.h"
#include "config/dirs.h"
#include "daemon/errors.h"
#include "logging/logging.h"
#include "osutil/files.h"
#include "system/system.h"

// Heap profiling on (sampled every 512 KiB) so that SIGUSR2 can write a
// profile of live allocations by call site.
extern "C" {
const char* malloc_conf = "prof:true,prof_active:true,lg_prof_sample:19";
}

using namespace vexlor;

int main() {
  // Everything the daemon creates is owner-only unless widened explicitly
  // afterwards (the public socket, the status file).
  umask(077);
  config::ResolveDirectoriesOrExit();

  auto files = osutil::NewFiles("/", config::DataDir, config::CommonDir);
  auto sys = std::make_shared<system::HostSystem>(files);
  base::Context ctx = base::Background();

  base::RemoveFile(files->ServerErrPath());

  if (!system::IsSupported(*sys)) {
    auto lsb = sys->LSBInformation();
    if (!lsb.ok()) cmd::logFatal(ctx, *files, "Error checking platform: " + lsb.err().Message());
    cmd::logFatal(ctx, *files,
                  "The platform " + lsb->ID + " " + lsb->Release + " is not supported. exiting.");
  }
  if (base::Error err = system::CheckPlixInterfaceConnections(*files)) {
    cmd::logFatal(ctx, *files, err.Message());
  }
  if (base::Error err = system::ParseEtcEnvironment(*sys)) {
    logging::Err(ctx, "failed to parse etc environment: %v", err);
  }

  for (;;) {
    const std::string path = base::PathJoin({files->commonDir(), "config"});
    auto loaded = config::Load(ctx, path);
    if (!loaded.ok() && !base::IsNotExist(loaded.err())) {
      cmd::logFatal(ctx, *files, loaded.err().Message());
    }
    const config::Config& cfg = loaded.value();
    base::Context cycle_ctx = logging::ContextWithLogger(ctx, logging::NewStdLogger(cfg.LogLevel));

    base::Error err = cmd::runServices(cycle_ctx, cfg, files, sys);
    if (err.Same(daemon::ErrConfigChange)) {
      logging::Warning(cycle_ctx, "Detected config change, reloading.");
      continue;
    }
    if (!err) return 0;
    cmd::logFatal(cycle_ctx, *files, err.Message());
  }
}

#include "cmd/vexlord/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "config/dirs.h"
#include "base/sync.h"
#include "base/timeutil.h"
#include "cmd/vexlord/notify.h"
#include "daemon/daemon.h"
#include "daemon/errors.h"
#include "daemon/handlers/endpoints.h"
#include "daemon/handlers/server.h"
#include "daemon/periodic/worker.h"
#include "logging/logging.h"
#include "mitigation/events.h"
#include "mitigation/scripts.h"
#include "osutil/files.h"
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
  // Under systemd the reason shows in "systemctl status"; elsewhere nothing.
  Notify("STOPPING=1\nSTATUS=" + message);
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
                        std::shared_ptr<system::HostSystem> sys,
                        std::shared_ptr<metrics::Exporter> exporter) {
  system::VexlorClientMode mode = system::CheckVexlorMode(ctx);
  if (mode == system::VexlorModeStop) {
    logging::Err(ctx, "Vexlor client disabled.");
    _exit(0);
  }

  auto runner = mitigation::New(*files);
  auto listener = mitigation::NewKernelEventListener(runner);

  // Security records go to the log file, or to standard output when it
  // cannot be opened.
  const std::string log_path = files->LogFilePath();
  base::UniqueFd log_fd(open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  int sec_fd = 1;
  if (!log_fd) {
    logging::Warning(ctx, "cannot open security log file: %s. Defaulting to stdout.",
                     base::OsErr("open", log_path, errno));
  } else {
    logging::Info(ctx, "Security logs will be written to " + log_path);
    // A patch monitor started in this cycle may still write security events
    // after the cycle ends; the descriptor therefore stays open for the
    // process's life (one per cycle) rather than being closed and reused.
    sec_fd = log_fd.release();
  }
  auto security_logger = sec_fd == 1 ? std::make_shared<logging::SecurityLogger>(sec_fd)
                                      : std::make_shared<logging::SecurityLogger>(
                                            sec_fd, log_path, logging::LoggerFromContext(ctx));

  daemon::Params params;
  params.Mode = mode;
  params.Cfg = cfg;
  params.Sys = sys;
  params.Files = files;
  params.InitMitigation = [runner](const base::Context& c) { runner->Init(c); };
  params.SecurityLogger = security_logger;
  params.Metrics = std::move(exporter);
  std::shared_ptr<daemon::Daemon> d = daemon::New(params);

  auto h = handlers::New(d, security_logger);
  // The service manager counts the daemon as started once both sockets
  // listen. Every cycle says so again after a reload has made new sockets;
  // repeats are harmless.
  handlers::ServerOptions server_opts;
  server_opts.on_listening = [ctx, listening = std::make_shared<std::atomic<int>>(0)] {
    if (listening->fetch_add(1) + 1 != 2) return;
    if (base::Error err = Notify("READY=1")) {
      logging::Warning(ctx, "cannot notify the service manager: %v", err);
    }
  };
  auto public_server =
      handlers::NewSocketServer(files->SocketPath(), 0666, h->Public(), server_opts);
  auto private_server =
      handlers::NewSocketServer(files->PrivSocketPath(), 0600, h->Private(), server_opts);

  // A manual-refresh interval (zero) runs no worker: a worker with no
  // interval would only repeat refreshes back to back.
  const base::Duration interval = cfg.EffectiveCheckInterval();
  std::unique_ptr<periodic::Worker> worker;
  if (mode == system::VexlorModeNoRefresh) {
    logging::Warning(ctx, "Periodic patch refresh disabled explicitly.");
  } else if (periodic::IsManualInterval(interval)) {
    logging::Info(ctx, "Manual refresh configured: no periodic patch refresh.");
  } else {
    periodic::Params wp;
    wp.Name = "refresh";
    wp.Task = [d](const base::Context& c) { return d->Refresh(c); };
    wp.Interval = interval;
    wp.ErrRetriable = errIsNot(daemon::RefreshNonRetriableErrors());
    wp.RetryAfter = [](const base::Context& c, const base::Error& err) {
      return daemon::RefreshRetryAfter(c, err, base::Now());
    };
    worker = periodic::NewWorker(std::move(wp));
  }

  auto [group_ctx, cancel] = base::WithCancelCause(ctx);
  base::Error result;
  {
    base::TaskGroup group(group_ctx);
    group.Go([&](const base::Context& c) { return listener->Run(c); });
    if (worker) group.Go([&](const base::Context& c) { return worker->Run(c); });
    group.Go([&](const base::Context& c) { return d->Run(c); });
    group.Go([&](const base::Context& c) { return public_server->Run(c); });
    group.Go([&](const base::Context& c) { return private_server->Run(c); });
    result = group.Wait();
  }
  cancel(base::Error());
  // Work the daemon started in the background (resumed pings) ends with
  // the cycle, before its security log closes.
  d->stopResumption();
  return result;
}

int Main(const std::string& root) {
  // Everything the daemon creates is owner-only unless widened explicitly
  // afterwards (the public socket, the status file).
  umask(077);
  config::ResolveDirectoriesOrExit();

  auto files = osutil::NewFiles(root, config::DataDir, config::CommonDir);
  auto exporter = std::make_shared<metrics::Exporter>(
      files->RootPath(metrics::kTextfileDirectory), base::Now());
  auto sys = std::make_shared<system::HostSystem>(files);
  base::Context ctx = base::Background();

  base::RemoveFile(files->ServerErrPath());
  // A crash in the middle of a state write leaves its temporary file behind;
  // nothing of this process writes yet.
  for (const std::string& dir : {files->dataDir(), files->commonDir(), files->LockDirPath()}) {
    base::RemoveAtomicLeftovers(dir);
  }

  if (!system::IsSupported(*sys)) {
    auto lsb = sys->LSBInformation();
    if (!lsb.ok()) logFatal(ctx, *files, "Error checking platform: " + lsb.err().Message());
    logFatal(ctx, *files,
             "The platform " + lsb->ID + " " + lsb->Release + " is not supported. exiting.");
  }
  if (base::Error err = system::CheckPlixInterfaceConnections(*files)) {
    logFatal(ctx, *files, err.Message());
  }
  if (base::Error err = system::ParseEtcEnvironment(*sys)) {
    logging::Err(ctx, "failed to parse etc environment: %v", err);
  }

  for (;;) {
    const std::string path = base::PathJoin({files->commonDir(), "config"});
    auto loaded = config::Load(ctx, path);
    if (!loaded.ok() && !base::IsNotExist(loaded.err())) {
      logFatal(ctx, *files, loaded.err().Message());
    }
    const config::Config& cfg = loaded.value();
    base::Context cycle_ctx = logging::ContextWithLogger(ctx, logging::NewStdLogger(cfg.LogLevel));

    base::Error err = runServices(cycle_ctx, cfg, files, sys, exporter);
    if (err.Same(daemon::ErrConfigChange)) {
      logging::Warning(cycle_ctx, "Detected config change, reloading.");
      continue;
    }
    if (!err) return 0;
    logFatal(cycle_ctx, *files, err.Message());
  }
}

}  // namespace vexlor::cmd

// The daemon's run loop: signals, the configuration-change signal and the
// end of the cycle; the orderly shutdown; statistics and heap profiles.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/timeutil.h"
#include "config/dirs.h"
#include "daemon/daemon.h"
#include "logging/events.h"

// jemalloc's control interface, present when the binary links jemalloc (the
// daemon does; tests and sanitizer builds do not).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp,
                       size_t newlen) __attribute__((weak));

namespace vexlor::daemon {

namespace {

// Signal delivery: the handler puts the signal into a one-slot queue and
// wakes the run loop through a pipe. A signal arriving while the slot is
// taken is dropped.
std::atomic<int> g_pending_signal{0};
std::atomic<int> g_wake_fd{-1};

void OnSignal(int sig) {
  int expected = 0;
  if (g_pending_signal.compare_exchange_strong(expected, sig)) {
    int fd = g_wake_fd.load();
    if (fd >= 0) {
      char b = 1;
      ssize_t r = write(fd, &b, 1);
      (void)r;
    }
  }
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// Owns the delivery for one Run: installs the handlers, and on destruction
// first stops the delivery (default dispositions), then closes the queue.
class SignalQueue {
 public:
  SignalQueue() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      rd_.reset(p[0]);
      wr_.reset(p[1]);
    }
    g_pending_signal.store(0);
    g_wake_fd.store(wr_.get());
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
  }
  ~SignalQueue() {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
    g_wake_fd.store(-1);
  }
  int fd() const { return rd_.get(); }
  // Takes the pending signal, 0 when none.
  int Take() {
    char buf[16];
    while (read(rd_.get(), buf, sizeof buf) > 0) {
    }
    return g_pending_signal.exchange(0);
  }

 private:
  base::UniqueFd rd_, wr_;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
  }
  return "";
}

// Counts from /proc/self: threads and the main stack.
int64_t ThreadCount() {
  auto names = base::ReadDir("/proc/self/task");
  return names.ok() ? static_cast<int64_t>(names->size()) : 1;
}

int64_t StatusFieldBytes(const std::string& field) {
  auto s = base::ReadFile("/proc/self/status");
  if (!s.ok()) return 0;
  size_t at = s->find(field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoll(s->c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

int64_t HeapAllocatedBytes() {
  if (mallctl) {
    uint64_t epoch = 1;
    size_t sz = sizeof epoch;
    mallctl("epoch", &epoch, &sz, &epoch, sz);
    size_t allocated = 0;
    sz = sizeof allocated;
    if (mallctl("stats.allocated", &allocated, &sz, nullptr, 0) == 0) {
      return static_cast<int64_t>(allocated);
    }
  }
  // Without jemalloc: the data segment's resident size is the best we have.
  return StatusFieldBytes("RssAnon");
}

}  // namespace

base::Error Daemon::Run(const base::Context& ctx) {
  logging::Info(ctx, "Starting client daemon version %s.", config::Version);
  SignalQueue signals;
  logging::Info(ctx, "Client daemon started.");
  logging::LogEvent(securityLogger(), "daemon_started");

  if (base::Error err = state_.RemoveExcludedCVEData(); err && !base::IsNotExist(err)) {
    logging::Warning(ctx, "Failed to clear excluded CVE data on startup: %v", err);
  }
  if (base::Error err = fetchAndResumePingState(ctx)) {
    logging::Err(ctx, "Failed to resume ping state: %v", err);
  }
  // After the resumption, which decides on the state the last boot left.
  takeOverBootInsertion(ctx);
  // This cycle's daemon is what the metrics file shows from now on: a
  // reload may have changed the client mode or the configuration.
  metrics_->Attach(this);
  struct Detacher {
    metrics::Exporter& m;
    Daemon* d;
    ~Detacher() { m.Detach(d); }
  } detacher{*metrics_, this};
  metricsChanged(ctx);

  for (;;) {
    int ready = base::WaitAny(ctx, {signals.fd(), config_ch_.Fd()});
    if (ready == 0) {
      int sig = signals.Take();
      if (sig == 0) continue;
      switch (sig) {
        case SIGINT:
        case SIGTERM:
          logging::LogEvent(securityLogger(), "os_" + SignalName(sig));
          shutdown(ctx);
          return ErrShutdown;
        case SIGHUP:
          logging::LogEvent(securityLogger(), "os_SIGHUP");
          if (base::Error err = Refresh(ctx)) {
            logging::Err(ctx, "Failed to refresh client: %v.", err);
          }
          break;
        case SIGUSR1:
          logging::LogEvent(securityLogger(), "os_SIGUSR1");
          LogStats(ctx);
          break;
        case SIGUSR2:
          logging::LogEvent(securityLogger(), "os_SIGUSR2");
          WriteMemProf(ctx);
          break;
        default:
          break;
      }
      continue;
    }
    if (ready == 1 || config_ch_.IsSet()) {
      logging::LogEvent(securityLogger(), "configuration_changed");
      logging::Warning(ctx, "Config change detected, signaling restarting.");
      return ErrConfigChange;
    }
    if (ready == -2 || ctx.Done()) {
      logging::LogEvent(securityLogger(), "context_canceled");
      shutdown(ctx);
      return ctx.Err();
    }
  }
}

void Daemon::shutdown(const base::Context& ctx) {
  logging::Debug(ctx, "Stopping client daemon.");
  std::lock_guard<std::timed_mutex> l(mu_);
  // The process ends: node_exporter must not go on reporting it.
  metrics_->Withdraw(ctx);
  logging::LogEvent(securityLogger(), "daemon_shutdown_complete");
  logging::Info(ctx, "Client daemon stopped.");
}

void Daemon::LogStats(const base::Context& ctx) {
  logging::Err(ctx, "Process stats/concurrent tasks (threads): %d", ThreadCount());
  logging::Err(ctx, "Process stats/heap allocated (MB): %.3f",
               static_cast<double>(HeapAllocatedBytes()) / 1048576.0);
  logging::Err(ctx, "Process stats/stack in use (MB) %.3f",
               static_cast<double>(StatusFieldBytes("VmStk")) / 1048576.0);
}

void Daemon::WriteMemProf(const base::Context& ctx) {
  const std::string path = base::PathJoin(
      {files_->TempDataPath(), base::Format("vexlord-mem.%d.prof", base::Now().Unix())});
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    logging::Warning(ctx, "Failed to create profiling file %v.", base::OsErr("open", path, errno));
    return;
  }
  if (!mallctl) {
    logging::Warning(ctx, "Failed to write heap profile: %v.",
                     base::Error::New("heap profiling is not available in this build"));
    return;
  }
  const char* p = path.c_str();
  int rc = mallctl("prof.dump", nullptr, nullptr, &p, sizeof p);
  if (rc != 0) {
    logging::Warning(ctx, "Failed to write heap profile: %v.",
                     base::Error::New(base::Format("prof.dump: %s", std::strerror(rc))));
    return;
  }
  logging::Info(ctx, "Heap profile written to %q.", path);
}

}  // namespace vexlor::daemon

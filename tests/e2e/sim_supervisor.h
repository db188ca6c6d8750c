// The seccomp side of the simulated host.
//
// The program runs under a seccomp filter whose interesting system calls are
// answered by the launcher (SECCOMP_RET_USER_NOTIF):
//   init_module      answered by FakeKernel (success or an errno), never
//                    reaching the real kernel; finit_module gets ENOSYS;
//                    delete_module, kexec_load, kexec_file_load and reboot
//                    fail with EPERM without a round trip;
//   uname            the real record with the scenario's fields replaced;
//   open, openat, openat2, stat, lstat, newfstatat, statx, access,
//   faccessat, faccessat2
//                    only when the layout has redirected paths (new or absent
//                    files under /proc): a redirected path is served from its
//                    backing file (the descriptor is installed into the
//                    program with SECCOMP_IOCTL_NOTIF_ADDFD), an absent one
//                    gives ENOENT, everything else continues unchanged.
//
// The supervisor also serves a control socket (<sim_dir>/control.sock): one
// JSON object per line, one JSON answer per line:
//   {"op": "kmsg", "msg": "...", "prio": 6, "flags": "-", "ts_us": 0}
//                                       → {"ok": true, "seq": N}
//   {"op": "raw_kmsg", "data": "..."}   → {"ok": true}
//   {"op": "kmsg_close"}                the reader sees a hang-up (end of file)
//   {"op": "init_module", "config": {...}}  replaces the insertion behaviour
//   {"op": "signal", "sig": 15}         sends a signal to the program
//   {"op": "status"}                    → {"ok": true, "daemon_pid": ...,
//                                          "init_module_calls": N}
// and forwards SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 that the
// launcher receives to the program.
#ifndef VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_
#define VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_

#include <seccomp.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "sim_kernel.h"
#include "sim_mounts.h"
#include "sim_scenario.h"

namespace simhost {

// In the child, after fork and before exec: loads the filter and returns the
// notification descriptor (-1 with errno on failure). Makes only system
// calls that the filter lets through afterwards.
// `intercept_renames`: rename calls are seen too (kill points).
int InstallFilter(bool fake_uname, bool intercept_paths, bool intercept_renames = false);

class Supervisor {
 public:
  Supervisor(const Scenario& scenario, const HostLayout& layout, FakeKernel& kernel, int notify_fd,
             pid_t child);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Blocks SIGCHLD and the forwarded signals; call before fork so that no
  // signal is lost. The child must unblock them again.
  static void BlockSignals();

  // Creates the control socket; call before announcing the program.
  void Listen();

  // Serves notifications, the control socket and signals until the program
  // exits; returns its exit status (128 + signal when it was killed).
  int Run();

 private:
  void HandleNotification();
  bool HandleUname(const struct seccomp_notif& req);
  // Writes <sim_dir>/killed and kills the program (kill points).
  void KillChild(const std::string& point);
  void HandlePathCall(const struct seccomp_notif& req, struct seccomp_notif_resp& resp);
  void HandleControl(int fd, const std::string& line);

  const Scenario& scenario_;
  std::map<std::string, Redirect> redirects_;
  FakeKernel& kernel_;
  int notify_fd_;
  pid_t child_;
  int lfd_ = -1;
  std::string sock_path_;
  struct seccomp_notif* req_ = nullptr;
  struct seccomp_notif_resp* resp_ = nullptr;
};

}  // namespace simhost

#endif  // VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_

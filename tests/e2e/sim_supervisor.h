// The seccomp side of the simulated host.
//
// The program runs under a seccomp filter whose interesting system calls are
// answered by the launcher (SECCOMP_RET_USER_NOTIF):
//   init_module      answered by FakeKernel (success or an errno), never
//                    reaching the real kernel; finit_module gets ENOSYS;
//   delete_module    answered by FakeKernel (see sim_kernel.h);
//                    kexec_load, kexec_file_load and reboot fail with EPERM
//                    without a round trip;
//   uname            the real record with the scenario's fields replaced;
//   open, openat, openat2, stat, lstat, newfstatat, statx, access,
//   faccessat, faccessat2
//                    only when the layout has redirected paths (new or absent
//                    files under /proc): a redirected path is served from its
//                    backing file (the descriptor is installed into the
//                    program with SECCOMP_IOCTL_NOTIF_ADDFD), an absent one
//                    gives ENOENT, everything else continues unchanged;
//   rename, renameat, renameat2
//                    when the scenario has kill points (KillPoints);
//   open, openat, openat2, creat, write, pwrite64, writev, fsync, fdatasync,
//   rename, renameat, renameat2, mkdir, mkdirat, unlink, unlinkat, rmdir,
//   ftruncate, fchmod, fchmodat, chmod, link, linkat
//                    only when the scenario asks for file-system faults
//                    ("fs_faults": {"intercept": true}). While the control
//                    socket has armed them, the calls that touch the
//                    scenario's directories (FsFaultSpec::dirs: the path, the
//                    directory descriptor's path or the descriptor's file)
//                    are counted, 1, 2, ... from the arming, and the chosen
//                    one fails with the chosen errno instead of running.
//                    Opens count only when they open for writing (O_WRONLY,
//                    O_RDWR, O_CREAT or O_TRUNC); a counted open is made by
//                    the supervisor itself and its descriptor installed into
//                    the program, so that its result is known (openat2
//                    runs in the program: its resolution rules are the
//                    kernel's). Every other call continues unchanged
//                    (sockets, pipes, /dev/kmsg and the program's own output
//                    are never counted).
//                    Each counted call, and each init_module and
//                    finit_module, is appended to <sim_dir>/fs_calls.jsonl:
//                      {"n": 3, "sys": "openat", "path": "/x/data/status.tmp-Ab12Cd",
//                       "flags": "O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC", "mode": "0600",
//                       "fd": 7, "tid": 1234, "result": "ok"}
//                    "n" is null for the module calls; "to" is a rename's new
//                    path, "len" a write's byte count, "fd" the descriptor of
//                    a descriptor call (or the one an open returned);
//                    "result" is "ok" or an errno name for the opens made
//                    here and the failed call, "continued" for a call that
//                    ran in the program unseen (every other one), "gone" for
//                    an open whose caller went away.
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
//                                          "init_module_calls": N,
//                                          "fs_calls": N, "fs_failed": N or null}
//   {"op": "fs_faults", "fail_at": N, "errno": "ENOSPC"}
//                                       arms the file-system faults: resets
//                                       the count and empties fs_calls.jsonl;
//                                       the N-th counted call fails once with
//                                       the errno (a name: ENOSPC, EIO, EROFS,
//                                       ...); fail_at 0 only counts
//   {"op": "fs_faults", "disarm": true} stops counting (the log stays)
//                                       → both {"ok": true, "fs_calls": N,
//                                          "fs_failed": N or null}
// and forwards SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 that the
// launcher receives to the program.
#ifndef VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_
#define VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_

#include <seccomp.h>
#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_kernel.h"
#include "sim_mounts.h"
#include "sim_scenario.h"

namespace simhost {

// In the child, after fork and before exec: loads the filter and returns the
// notification descriptor (-1 with errno on failure). Makes only system
// calls that the filter lets through afterwards.
// `intercept_renames`: rename calls are seen too (kill points).
// `intercept_fs`: the file-system calls of the fault injection are seen too.
int InstallFilter(bool fake_uname, bool intercept_paths, bool intercept_renames = false,
                  bool intercept_fs = false);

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
  // Hands `fd` to the program as the answer of call `id`; the ioctl's result
  // (-1 with *err set on failure).
  int SendFd(uint64_t id, int fd, bool cloexec, int* err);
  // File-system faults: counts, fails, or lets the call continue. Leaves
  // resp.id 0 when the call has been answered already.
  void HandleFsCall(const struct seccomp_notif& req, struct seccomp_notif_resp& resp);
  bool InFsDirs(const std::string& path) const;
  // Makes a counted open for the program; returns its errno (0: done, and
  // the call answered).
  int OpenForProgram(const struct seccomp_notif& req, const std::string& path, uint64_t flags,
                     mode_t mode, int* fd);
  void FsLog(const nlohmann::json& record);
  void FsFaultsControl(const nlohmann::json& req, nlohmann::json& reply);
  void HandleControl(int fd, const std::string& line);

  const Scenario& scenario_;
  // The kill points in force (the scenario's, changed by the "kill" op).
  KillPoints kill_;
  std::map<std::string, Redirect> redirects_;
  FakeKernel& kernel_;
  int notify_fd_;
  pid_t child_;
  int lfd_ = -1;
  std::string sock_path_;
  struct seccomp_notif* req_ = nullptr;
  struct seccomp_notif_resp* resp_ = nullptr;

  // File-system faults (all counts from the latest arming).
  std::vector<std::string> fs_dirs_;
  bool fs_armed_ = false;
  long fs_count_ = 0;
  long fs_fail_at_ = 0;  // 0: none
  int fs_errno_ = 0;
  long fs_failed_ = 0;  // the call that failed, 0: none yet
  int fs_log_fd_ = -1;
};

}  // namespace simhost

#endif  // VEXLORD_TESTS_E2E_SIM_SUPERVISOR_H_

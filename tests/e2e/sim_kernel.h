// The simulated kernel: what the supervisor does when the program inserts a
// module, and the writer side of the fake /dev/kmsg.
//
// FakeKernel is used from the supervisor's single event loop only; it keeps
// its own timers (NextTimeoutMs / RunDue) for the delayed reactions.
//
// Files it writes, for the test to inspect:
//   <sim_dir>/init_module.log    one JSON line per init_module/finit_module
//                                call: {"n", "syscall", "len", "params",
//                                "name", "errno", "image", "pid"}
//   <sim_dir>/init_module/<n>.ko the module image of call n
//   <sim_dir>/delete_module.log  one JSON line per delete_module call:
//                                {"name", "flags", "errno", "pid"}
//
// Live patches: an insertion shows the patch under /sys/kernel/livepatch
// (enabled, transition); with "replace" the other patches' directories go
// once its transition is complete. A "0" written to a patch's "enabled"
// file (looked at every 20 ms) starts its reverse transition; when that
// ends, its directory goes. delete_module refuses a module that is not
// listed (ENOENT), one asked to be forced (O_TRUNC: EPERM, never expected)
// and one whose live patch is still there (EAGAIN, as the kernel does for
// a module in use: an enabled patch's module shows use count 1, 0 once it
// is replaced or disabled); otherwise its line leaves /proc/modules.
#ifndef VEXLORD_TESTS_E2E_SIM_KERNEL_H_
#define VEXLORD_TESTS_E2E_SIM_KERNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim_scenario.h"

namespace simhost {

class FakeKernel {
 public:
  // `modules_file`: backing file of /proc/modules (empty: none to update).
  // `kmsg_fd`: write end of the kmsg FIFO in packet mode (-1: no kmsg).
  FakeKernel(std::string sim_dir, std::string modules_file, int kmsg_fd, bool livepatch,
             InitModuleConfig config);

  // Writes one record "<prio>,<seq>,<ts>,<flags>;<msg>\n" (a line end is
  // added when missing) as one read unit. Returns the sequence number, or
  // -errno when the FIFO is full or gone.
  long WriteKmsg(const KmsgRecord& record);
  // Writes `data` unchanged as one read unit; 0 or -errno.
  int WriteRawKmsg(const std::string& data);
  // Closes the launcher's end of the FIFO: a reader then sees a hang-up and
  // end of file once it has read what is buffered. Later writes fail, and
  // with no reader at that moment the buffered records are gone.
  void CloseKmsg();

  // Answers init_module: returns 0 or the errno to report. On success the
  // configured reaction starts (modules line, transition file, log records).
  int InitModule(const std::string& image, const std::string& params, pid_t caller);
  // finit_module is never expected: logged and refused with ENOSYS.
  int FinitModule(const std::string& params, pid_t caller);
  // Answers delete_module (see above): 0 or the errno to report.
  int DeleteModule(const std::string& name, unsigned int flags, pid_t caller);

  void SetConfig(const InitModuleConfig& config) { config_ = config; }
  int calls() const { return calls_; }

  // Milliseconds until the next delayed action (-1: none), and running the
  // ones that are due.
  int NextTimeoutMs() const;
  void RunDue();

 private:
  void Log(const std::string& syscall, size_t len, const std::string& params,
           const std::string& name, int err, const std::string& image, pid_t caller);
  void After(int ms, std::function<void()> fn);
  void React(const std::string& name, size_t len);
  bool ModuleLoaded(const std::string& name) const;
  // Once `name`'s transition is complete: the other patches are replaced.
  void Replaced(const std::string& name);
  // Looks at the "enabled" files of the enabled patches.
  void WatchEnabled();
  void Unpatched(const std::string& name);
  // Rewrites the use count of `name`'s line in /proc/modules (an enabled
  // live patch holds its own module: 1; replaced or disabled: 0).
  void SetUseCount(const std::string& name, int count);

  struct Patch {
    bool reversing = false;
  };
  std::map<std::string, Patch> patches_;
  bool watching_ = false;

  std::string sim_dir_, modules_file_;
  int kmsg_fd_;
  bool livepatch_;
  InitModuleConfig config_;
  int calls_ = 0;
  uint64_t next_seq_ = 1;
  std::multimap<uint64_t, std::function<void()>> timers_;  // by deadline (ms, monotonic)
};

// The "name=" entry of a module image's .modinfo, or empty.
std::string ModuleNameFromImage(const std::string& image);

}  // namespace simhost

#endif  // VEXLORD_TESTS_E2E_SIM_KERNEL_H_

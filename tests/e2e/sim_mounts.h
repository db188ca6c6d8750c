// The file-system side of the simulated host: everything the launcher does
// inside its private mount namespace before it starts the program.
//
// How a host file is put in place depends on where it lives:
//   - an existing regular file (anywhere, /proc included) is covered by a
//     bind mount of a backing file in <sim_dir>/host/<path>; the backing file
//     can be rewritten in place while the program runs;
//   - a new file, or an absent one, outside /proc: an overlay file system is
//     mounted over the deepest existing ancestor directory, its upper layer
//     holding the file (or a whiteout); mounts below that directory are bound
//     back on top of the overlay. Where overlayfs refuses the lower file
//     system (sysfs), the directory is covered by a tmpfs instead, and every
//     original entry is bound back into it;
//   - a directory bound from the launcher's file system (a place where the
//     program writes and the test reads, outside /proc): a bind mount, after
//     an overlay that creates it where it is missing;
//   - a new or absent file under /proc: procfs cannot be stacked on, and a
//     tmpfs over /proc would break /proc/self and the process directories.
//     Such paths are answered by the seccomp supervisor instead (see
//     sim_supervisor.h): opening one yields a descriptor of the backing file,
//     the stat and access calls report on the backing file, and an absent
//     path gives ENOENT. The rest of /proc is the real procfs.
// All functions throw std::runtime_error naming the failing step.
#ifndef VEXLORD_TESTS_E2E_SIM_MOUNTS_H_
#define VEXLORD_TESTS_E2E_SIM_MOUNTS_H_

#include <map>
#include <string>

#include "sim_scenario.h"

namespace simhost {

// What the supervisor answers for a path it intercepts.
struct Redirect {
  bool absent = false;  // ENOENT
  std::string target;   // otherwise: the backing file to use instead
};

struct HostLayout {
  std::map<std::string, Redirect> redirects;  // by cleaned absolute path
  std::string modules_file;                   // backing file of /proc/modules, or empty
};

// Lexically cleaned absolute path ("//a/./b/../c" → "/a/c").
std::string CleanPath(const std::string& path);

// Makes the calling process's mount namespace private (unshare + MS_PRIVATE
// on every mount), so nothing done afterwards is seen outside.
void EnterPrivateMountNamespace();

// Puts every file of the scenario in place (see above).
HostLayout LayOutHost(const Scenario& s);

// An empty tmpfs at /sys/kernel/livepatch (created first where missing).
void MountLivepatch(const std::string& sim_dir);

// Binds the FIFO `fifo` over /dev/kmsg.
void MountKmsg(const std::string& fifo);

// Writes <sim_dir>/bin/dpkg-query, which prints the scenario's texts and
// records its arguments in <sim_dir>/dpkg-query/calls, and binds it over
// the real dpkg-query as well, so that no lookup reaches the real one.
void InstallDpkgQuery(const std::string& sim_dir, const DpkgQuerySpec& dpkg);

// Removes what an earlier run left in `sim_dir` (the launcher's own
// sub-directories and files only).
void CleanSimDir(const std::string& sim_dir);

// Helpers shared with the launcher.
void WriteWholeFile(const std::string& path, const std::string& data, mode_t mode);
void MkdirAll(const std::string& path, mode_t mode);

}  // namespace simhost

#endif  // VEXLORD_TESTS_E2E_SIM_MOUNTS_H_

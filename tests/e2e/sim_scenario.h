// The description of one simulated host, read from a JSON file.
//
// The launcher (simhost.cc) turns a Scenario into a private mount namespace
// and a seccomp supervisor. Every field has a meaning on its own; the test
// driver (simhost.py) fills in the defaults of an Orvalle machine.
//
// JSON form (all keys optional except "sim_dir"):
//   {
//     "sim_dir": "/tmp/vxsim-1234",          working directory of the launcher
//     "files": {"/etc/lsb-release": "...",   host files: text content,
//               "/proc/stat": {"base64": "..."},   binary content,
//               "/proc/modules": null,       or null for "this file is absent",
//               "/var/lib/x": {"dir": "/tmp/d"}},  or a directory that shows the
//                                            launcher's /tmp/d (bound; created where
//                                            missing; not under /proc)
//     "uname": {"sysname": ..., "nodename": ..., "release": ...,
//               "version": ..., "machine": ..., "domainname": ...},
//                                            answered instead of the kernel's
//     "livepatch": true,                     tmpfs at /sys/kernel/livepatch
//     "kmsg": true,                          FIFO over /dev/kmsg
//     "kmsg_records": [{"msg": "...", "prio": 6, "flags": "-", "ts_us": 1}],
//     "init_module": {...InitModuleConfig...},
//     "kill": {...KillPoints...},
//     "dpkg_query": {"stdout": "...", "stderr": "...", "exit": 0},
//     "fs_faults": {...FsFaultSpec...},
//     "env": {"NAME": "value"},              the program's whole environment
//     "cwd": "/"
//   }
#ifndef VEXLORD_TESTS_E2E_SIM_SCENARIO_H_
#define VEXLORD_TESTS_E2E_SIM_SCENARIO_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// One host file: its absolute path and its content, or no content when the
// file must look absent; or, with `dir`, a directory of the host bound there.
struct FileSpec {
  std::string path;
  std::optional<std::string> content;
  std::string dir;
};

// Fields of the kernel's name record; empty fields keep the real value.
struct UnameSpec {
  std::string sysname, nodename, release, version, machine, domainname;
};

// One kernel log record. `ts_us` 0 means "now" on the boot-time clock.
struct KmsgRecord {
  int prio = 6;
  std::string flags = "-";
  std::string msg;
  uint64_t ts_us = 0;
};

// How the simulated kernel answers init_module and what it does after a
// successful insertion.
//   "errno":           0 (success), a number or a name such as "EEXIST"
//   "module_name":     the kernel's name of the module; empty = the "name="
//                      entry found in the module image
//   "add_to_modules":  append a line for the module to the fake /proc/modules
//   "taint":           taint letters shown in that line ("" = none)
//   "transition":      create /sys/kernel/livepatch/<name>/transition
//   "transition_ms":   0: the file reads "0" at once; > 0: "1" for that many
//                      milliseconds, then "0"; < 0: stays "1"
//   "kmsg":            write the live-patch records ("enabling patch",
//                      "starting patching transition", "patching complete")
//   "kmsg_delay_ms":   delay of the "patching complete" record
//   "extra_kmsg":      [{"delay_ms": 100, "msg": "...", "prio": 4}] further
//                      records written after the insertion (kernel bugs)
//   "replace":         atomic replace, as a cumulative patch does: once the
//                      new patch's transition is complete, every other
//                      live patch's directory goes (their modules stay
//                      loaded until unloaded)
//   "reverse_transition_ms": after "0" is written to a patch's "enabled":
//                      0: the reverse transition ends at once; > 0: its
//                      "transition" reads "1" for that long; < 0: for good.
//                      Its directory goes when it ends.
struct ExtraKmsg {
  int delay_ms = 0;
  KmsgRecord record;
};
struct InitModuleConfig {
  int err = 0;
  std::string module_name;
  bool add_to_modules = true;
  std::string taint = "K";
  bool transition = true;
  int transition_ms = 0;
  bool kmsg = true;
  int kmsg_delay_ms = 0;
  std::vector<ExtraKmsg> extra_kmsg;
  bool replace = true;
  int reverse_transition_ms = 0;
};

// Moments at which the supervisor kills the program with SIGKILL, for crash
// trials at points a random kill rarely hits:
//   "kill": {"rename_to": "/x/payload",   a rename whose new path ends so,
//                                         before it happens
//            "after_init_module": true}   a successful insertion, before the
//                                         program sees its result
// The supervisor writes the point to <sim_dir>/killed.
struct KillPoints {
  std::string rename_to;
  bool after_init_module = false;
};

// File-system fault injection: the supervisor sees the program's calls that
// change files (opens for writing, writes, syncs, renames, directory and
// removal calls, truncation and mode changes), counts those that touch the
// given directories and fails a chosen one (the control socket's "fs_faults"
// op, sim_supervisor.h). Without "intercept" none of these calls is filtered.
//   "fs_faults": {"intercept": true,
//                 "dirs": ["/x/data", ...]}  where calls count; default: the
//                                           program's PLIX_DATA and PLIX_COMMON
struct FsFaultSpec {
  bool intercept = false;
  std::vector<std::string> dirs;  // cleaned absolute paths
};

struct DpkgQuerySpec {
  std::string stdout_text, stderr_text;
  int exit_code = 0;
};

struct Scenario {
  std::string sim_dir;
  std::vector<FileSpec> files;
  std::optional<UnameSpec> uname;
  bool livepatch = true;
  bool kmsg = true;
  std::vector<KmsgRecord> kmsg_records;
  InitModuleConfig init_module;
  KillPoints kill;
  std::optional<DpkgQuerySpec> dpkg_query;
  FsFaultSpec fs_faults;
  std::map<std::string, std::string> env;
  std::string cwd = "/";
};

// Parses a scenario; throws std::runtime_error with a readable message on a
// malformed document (the launcher reports it and exits).
Scenario ParseScenario(const nlohmann::json& doc);
InitModuleConfig ParseInitModuleConfig(const nlohmann::json& doc);
KmsgRecord ParseKmsgRecord(const nlohmann::json& doc);

// "EEXIST" → 17; a decimal number → itself; throws for an unknown name.
int ParseErrno(const nlohmann::json& v);
// 17 → "EEXIST" for the names ParseErrno knows, else the decimal number;
// 0 → "ok".
std::string ErrnoName(int err);

}  // namespace simhost

#endif  // VEXLORD_TESTS_E2E_SIM_SCENARIO_H_

// tarnwick-vexlor: the administrator's command-line tool for vexlord.
//
// The tool is a client of the daemon's control API only: HTTP over the two
// Unix sockets in the daemon's data directory, "vexlord.sock" (every local
// user: status, configuration reads, the live patches) and
// "vexlord-priv.sock" (root: enable, disable, refresh, configuration
// updates, status with secrets, the names of the tasks a patch transition
// waits for).
//
//   tarnwick-vexlor [--socket-dir DIR] [--timeout SECONDS] COMMAND [ARGS]
//     status [--format yaml|json] [--verbosity 0..3] [--secrets]
//     patches [--format text|yaml|json]
//     enable TOKEN
//     disable
//     refresh
//     config [KEY] [--format yaml|json]
//     config set KEY=VALUE [KEY=VALUE...]
//     metrics
//     revert
//     release REVISION
//
// Where the sockets are: --socket-dir DIR when given; else the data
// directory exactly as the daemon resolves it (a directory fixed at build
// time, else PLIX_DATA when set and not empty, else, in a development
// build only, $TMPDIR or /tmp); else the packaged default
// (/var/lib/vexlord/data unless the build says otherwise).
//
// Output. Status and configuration are the daemon's YAML (or JSON) as it
// wrote it; enable and disable print one line; refresh prints the status
// after the refresh as a few lines for people (check outcome in the
// display words of client/format.h, patch state, version, fixed CVEs). Any
// answer other than 200 prints the daemon's own text on standard error.
//
// Patches. `patches` lists the live patches the kernel holds, ours and
// others' (the daemon's GET /patches). --format yaml or json prints the
// daemon's answer; text (the default) asks for JSON and prints a table
// (RenderPatches). The tool asks the private socket when it runs as root,
// the public one otherwise: only the private answer names the tasks a
// transition waits for.
//
// Metrics. `metrics` prints the daemon's GET /metrics answer as it stands:
// Prometheus' text exposition format, every user (public socket).
//
// Pending transition. While the kernel has been switching tasks to our
// patch for a while, the daemon's status carries a "Transition" object
// (since when, how many tasks are left, and on the private socket which
// ones). Status then gets one more line, "Live patch in transition since
// <time>: waiting for 2 tasks: 4121 vxkt_busy in vxkt_busy_wait, ...": with
// --format yaml a YAML comment after the daemon's YAML, so the output
// stays YAML; with --format json on standard error, so standard output
// stays JSON. The tool does not read YAML: a YAML status that has a
// "transition:" line is asked for once more as JSON, and the line is made
// from that. Run as root, the tool takes the task names from the private
// /patches when the status has none. These extra requests never change
// the exit status: when one fails, the line is left out (or given without
// names).
//
// Revert and release. `revert` asks the private socket to take the applied
// patch out (POST /revert) and prints the outcome (RenderRevert): the
// daemon's sentence, the revision now held and how to release it, or,
// when the kernel has not finished the transition within the daemon's wait,
// the tasks that hold it. `release REVISION` lifts a hold (POST /release
// with {"revision":"REVISION"}) and prints the daemon's lines.
//
// Exit statuses (kExit*): 0 success; 1 the daemon refused or failed
// (including a refresh whose check failed, a revert with nothing to take
// out or that failed, a release of a revision that is not held); 2 usage
// error; 3 the daemon cannot be reached (not running, no permission, no
// answer in time); 4 a revert under way that has not finished (a
// transition still runs; the daemon goes on).
//
// Time limits: refresh and enable (which refreshes before it answers) wait
// up to kRefreshTimeout, every other command kRequestTimeout; --timeout
// replaces the limit of the command.
//
// Everything here runs on the calling thread; no state is shared.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlor::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;
inline constexpr int kExitPending = 4;

// A refresh downloads under a 20-minute limit; a little more covers the
// status report and the insertion around it.
inline constexpr std::chrono::seconds kRefreshTimeout{21 * 60};
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The daemon answers a revert within two minutes (then with what it still
// waits for); a little more covers a refresh it waits for first.
inline constexpr std::chrono::seconds kRevertTimeout{5 * 60};
// What the daemon waits by default before it answers a revert that goes on;
// with --timeout the tool asks it to answer 10 s before its own limit.
inline constexpr int64_t kRevertWaitSeconds = 120;

enum class Command {
  kNone, kStatus, kEnable, kDisable, kRefresh, kConfigGet, kConfigSet, kPatches, kMetrics,
  kRevert, kRelease
};

// What the command line asks for.
struct Invocation {
  Command command = Command::kNone;
  bool help = false;     // --help: print the help of `command` (or the tool's)
  bool version = false;  // --version
  std::string socket_dir;          // --socket-dir; empty: resolve
  std::chrono::seconds timeout{};  // --timeout; zero: the command's default
  std::string format = "yaml";     // --format; patches: "text" unless given
  int verbosity = 2;               // --verbosity
  bool verbosity_given = false;
  bool secrets = false;            // status --secrets
  std::string token;               // enable TOKEN
  std::string revision;            // release REVISION
  std::string key;                 // config KEY
  std::vector<std::pair<std::string, std::string>> updates;  // config set, in order
  std::vector<std::string> words;  // the arguments as given (for messages)
  // Not from the arguments: whether the tool runs as root (Main sets it
  // from geteuid()). Root asks the private socket for patches and task names.
  bool root = false;
};

// Parses the arguments after the program name. Options may stand before or
// after the command; "--opt=value" and "--opt value" are both accepted;
// "--" ends the options. Errors are usage errors, with a message meant for
// people ("unknown command \"x\"", "enable needs exactly one TOKEN", ...).
base::Result<Invocation> ParseArgs(const std::vector<std::string>& args);

// The help text of `command` (Command::kNone: the tool's own), ending in a
// line end.
std::string HelpText(Command command);
std::string VersionText();

// How the tool reads the environment: the value, or "" when unset.
using EnvLookup = std::function<std::string(std::string_view key)>;

// The socket directory when no --socket-dir is given (see above).
// `preset` is the data directory fixed at build time ("" when none),
// `version` the build's version word, `packaged` the packaged default.
std::string DefaultSocketDir(const EnvLookup& env, std::string_view preset,
                             std::string_view version, std::string_view packaged);

// The lines printed after a refresh, made from the daemon's refresh answer
// (the status before, a "---" line, the status after, both JSON). Sets
// `check_failed` when the after-status says the check failed. An answer
// without a readable after-status is an error.
base::Result<std::string> RenderRefresh(std::string_view answer, bool* check_failed);

// The table printed by `patches`, made from the daemon's JSON answer
// ({"Patches": [...]}):
//
//   NAME                   ENABLED  TRANSITION  VEXLORD
//   qkn_Orvalle_6_1_0_28   yes      yes         yes
//     in transition since 2026-12-17T20:01:02Z: waiting for 2 tasks: 4121 kb in wait, 4200 cat
//   other_vendor_patch     yes      no          no
//
// The NAME column is the longest name and three blanks wide. VEXLORD says whether the
// patch is one the daemon applied. A patch in transition gets a line with
// since when (ours only; times without fractions of a second) and the
// tasks left: "PID comm in function" ("PID/TID" for a thread other than
// the main one; no " in ..." when the daemon could not read the
// function), at most kMaxTasksShown of them, then ", ..."; only the count
// when the answer names none. No patches: "No live patches are loaded.".
// Then one line per revision held on this machine ("Held"): "Patch 102
// (kernel 5.15.0-91.101-generic) is held since 2026-12-17T20:01:02Z:
// reverted by the administrator.".
// An answer that is not such a list is an error.
base::Result<std::string> RenderPatches(std::string_view answer);

// What `revert` prints, from the daemon's answer (status 200 or 202, the
// JSON of POST /revert):
//
//   Reverted patch 102: the last good patch 101 is applied again.
//   Patch 102 is held on this machine; 'sudo tarnwick-vexlor release 102' lets it in again.
//
// or, not finished:
//
//   The kernel switches tasks back from patch 102.
//   Waiting for 2 tasks: 4121 vxkt_busy in vxkt_busy_wait, 4200 cat
//   The revert goes on in the daemon; 'tarnwick-vexlor status' shows it until it ends.
//
// Sets `pending` for an unfinished revert. An answer that is not such an
// object is an error.
base::Result<std::string> RenderRevert(std::string_view answer, bool* pending);

// How many waiting tasks a line names at most.
inline constexpr size_t kMaxTasksShown = 10;

// One answer of the daemon, or why there is none.
struct Reply {
  enum class Outcome { kAnswered, kCannotConnect, kPermissionDenied, kTimeout, kOtherError };
  Outcome outcome = Outcome::kOtherError;
  long status = 0;     // HTTP status when answered
  std::string body;
  std::string detail;  // transport error text otherwise
};

// Sends one request over the Unix socket at `socket_path`.
using Transport = std::function<Reply(const std::string& socket_path, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      std::chrono::seconds timeout)>;
// libcurl with CURLOPT_UNIX_SOCKET_PATH.
Reply CurlTransport(const std::string& socket_path, const std::string& method,
                    const std::string& target, const std::string& body,
                    std::chrono::seconds timeout);

// Runs a whole invocation: writes to `out` and `err`, returns the exit
// status. `socket_dir` is the resolved directory when the invocation gives
// none.
int Run(const Invocation& inv, const std::string& socket_dir, const Transport& transport,
        std::string* out, std::string* err);

// main(): parses, resolves, runs, prints.
int Main(int argc, char** argv);

}  // namespace vexlor::tool

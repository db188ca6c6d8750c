// tarnwick-vexlor: the administrator's command-line tool for vexlord.
//
// The tool is a client of the daemon's control API only: HTTP over the two
// Unix sockets in the daemon's data directory, "vexlord.sock" (every local
// user: status, configuration reads) and "vexlord-priv.sock" (root:
// enable, disable, refresh, configuration updates, status with secrets).
//
//   tarnwick-vexlor [--socket-dir DIR] [--timeout SECONDS] COMMAND [ARGS]
//     status [--format yaml|json] [--verbosity 0..3] [--secrets]
//     enable TOKEN
//     disable
//     refresh
//     config [KEY] [--format yaml|json]
//     config set KEY=VALUE [KEY=VALUE...]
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
// Exit statuses (kExit*): 0 success; 1 the daemon refused or failed
// (including a refresh whose check failed); 2 usage error; 3 the daemon
// cannot be reached (not running, no permission, no answer in time).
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

// A refresh downloads under a 20-minute limit; a little more covers the
// status report and the insertion around it.
inline constexpr std::chrono::seconds kRefreshTimeout{21 * 60};
inline constexpr std::chrono::seconds kRequestTimeout{60};

enum class Command { kNone, kStatus, kEnable, kDisable, kRefresh, kConfigGet, kConfigSet };

// What the command line asks for.
struct Invocation {
  Command command = Command::kNone;
  bool help = false;     // --help: print the help of `command` (or the tool's)
  bool version = false;  // --version
  std::string socket_dir;          // --socket-dir; empty: resolve
  std::chrono::seconds timeout{};  // --timeout; zero: the command's default
  std::string format = "yaml";     // --format
  int verbosity = 2;               // --verbosity
  bool verbosity_given = false;
  bool secrets = false;            // status --secrets
  std::string token;               // enable TOKEN
  std::string key;                 // config KEY
  std::vector<std::pair<std::string, std::string>> updates;  // config set, in order
  std::vector<std::string> words;  // the arguments as given (for messages)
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

// The command line: arguments, help texts, the socket directory.
#include <charconv>
#include <optional>

#include "base/format.h"
#include "cmd/tarnwick-vexlor/tool.h"
#include "config/dirs.h"

namespace vexlor::tool {
namespace {

// One row ties a word of the command line to its Command. ParseArgs scans the rows for the command
// itself and again for the word after "help".
struct CommandName {
  std::string_view word;
  Command command;
};

// kConfigSet has no row because it takes two words: ParseArgs finds kConfigGet through "config"
// and switches when "set" follows. kNone has no row either, which lets it mean "no match" after a
// scan. A command added here also needs its cases in commandWord, HelpText and requestFor, and in
// takesOption if it has options of its own.
constexpr CommandName kCommands[] = {
    {"status", Command::kStatus},   {"enable", Command::kEnable},    {"disable", Command::kDisable},
    {"refresh", Command::kRefresh}, {"config", Command::kConfigGet}, {"patches", Command::kPatches},
    {"metrics", Command::kMetrics}, {"revert", Command::kRevert},    {"release", Command::kRelease},
};

base::Error usage(std::string message) { return base::Error::New(std::move(message)); }

// Accepts a whole decimal int and nothing else. from_chars skips no spaces and takes no plus sign,
// and p must have reached the end, so "30" gives 30 while "30s", " 30", "+30" and "" give nullopt.
// A number too large for int sets ec and is refused as well. A minus sign passes, so callers check
// the range themselves.
std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Which options each command takes; the global ones are taken everywhere.
bool takesOption(Command c, std::string_view name) {
  // Tested before the command is looked at, so these are accepted with kNone too, when no command
  // word was given.
  if (name == "socket-dir" || name == "timeout" || name == "help" || name == "version") return true;
  switch (c) {
    case Command::kStatus:
      return name == "format" || name == "verbosity" || name == "secrets";
    case Command::kConfigGet:
    case Command::kConfigSet:
    case Command::kPatches:
      return name == "format";
    // Commands without options of their own end here, and so does kNone. ParseArgs tells the two
    // apart in its message: "--format needs a command" or "enable takes no option --format".
    default:
      return false;
  }
}

// The union of the names takesOption accepts for some command. The first pass of ParseArgs needs
// it while the command is still unknown; an option added to takesOption but not here is refused as
// unknown.
bool knownOption(std::string_view name) {
  return name == "socket-dir" || name == "timeout" || name == "help" || name == "version" ||
         name == "format" || name == "verbosity" || name == "secrets";
}

// Decides whether the next argument belongs to the option; a name missing here would leave its
// value among the positional words. The known names left out (help, version, secrets) are
// switches, for which "=value" is an error.
bool hasValue(std::string_view name) {
  return name == "socket-dir" || name == "timeout" || name == "format" || name == "verbosity";
}

// The way back from a Command to the words typed for it, for error messages. Without a default
// label the compiler can warn when a new Command has no case.
std::string_view commandWord(Command c) {
  switch (c) {
    case Command::kStatus: return "status";
    case Command::kEnable: return "enable";
    case Command::kDisable: return "disable";
    case Command::kRefresh: return "refresh";
    case Command::kConfigGet: return "config";
    case Command::kConfigSet: return "config set";
    case Command::kPatches: return "patches";
    case Command::kMetrics: return "metrics";
    case Command::kRevert: return "revert";
    case Command::kRelease: return "release";
    case Command::kNone: break;
  }
  return "";
}

}  // namespace

// Works in two passes, since options may stand before the command. The first splits args into opts
// and positional words; the second finds the command and checks each option against it, so
// "--format json status" and "status --format json" give the same result. An error of the first
// pass is reported ahead of one of the second: "foo --bar" complains about --bar, not foo.
base::Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  // Kept as typed, because Run repeats them in its message that the command needs root.
  inv.words = args;
  // An option without its dashes, held until the command is known. The value stays empty for a
  // switch; -h is stored under the name "help".
  struct Opt {
    std::string name;
    std::string value;
  };
  std::vector<Opt> opts;
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as words. After "--" everything does, which is how a
    // token that begins with a dash can be given: "enable -- -abc".
    if (options_done || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h") {
      opts.push_back({"help", ""});
      continue;
    }
    // Any other argument with a single dash ends here, a negative number such as "-5" included,
    // unless it was already taken as the value of the option before it.
    if (a.rfind("--", 0) != 0) return usage(base::Format("unknown option %q", a));
    std::string name = a.substr(2), value;
    const size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    // For "--format=json" the name starts as "format=json" with eq at 6, so the value becomes
    // "json" and the name is cut to "format". The value must be copied out before resize drops it.
    // Only the first "=" splits, so a value may hold more of them.
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (!knownOption(name)) return usage(base::Format("unknown option --%s", name));
    if (hasValue(name) && !inline_value) {
      if (i + 1 >= args.size()) return usage(base::Format("option --%s needs a value", name));
      // The next argument is taken whatever it looks like, and ++i keeps the loop from seeing it
      // again. "--timeout -5" stores "-5", which the range check in the second pass refuses.
      value = args[++i];
    } else if (!hasValue(name) && inline_value) {
      return usage(base::Format("option --%s takes no value", name));
    }
    opts.push_back({name, value});
  }

  // The command.
  size_t next = 0;
  if (!positional.empty()) {
    const std::string& word = positional[next++];
    // Words are compared whole and with their case, so neither "stat" nor "Status" matches; the
    // command then stays kNone.
    for (const auto& c : kCommands) {
      if (word == c.word) inv.command = c.command;
    }
    if (inv.command == Command::kNone) {
      // "help status" acts like "status --help". It returns before the options are checked against
      // a command and ignores further words; a word that is no command leaves kNone, which selects
      // the general help.
      if (word == "help") {
        inv.help = true;
        if (next < positional.size()) {
          for (const auto& c : kCommands) {
            if (positional[next] == c.word) inv.command = c.command;
          }
        }
        return inv;
      }
      return usage(base::Format("unknown command %q", word));
    }
    // The word "set" is consumed here, so after "config" it is not read as a KEY; next then points
    // at the first KEY=VALUE.
    if (inv.command == Command::kConfigGet && next < positional.size() &&
        positional[next] == "set") {
      inv.command = Command::kConfigSet;
      ++next;
    }
  }

  // A table for people unless another format is asked for.
  if (inv.command == Command::kPatches) inv.format = "text";
  // Runs after the default above, so a given --format replaces it. Options apply in the order
  // typed: of a repeated one the last counts, though the earlier ones must be valid too.
  for (const auto& o : opts) {
    if (!takesOption(inv.command, o.name)) {
      if (inv.command == Command::kNone) return usage(base::Format("--%s needs a command", o.name));
      return usage(base::Format("%s takes no option --%s", commandWord(inv.command), o.name));
    }
    if (o.name == "help") {
      inv.help = true;
    } else if (o.name == "version") {
      inv.version = true;
    } else if (o.name == "socket-dir") {
      // Run takes an empty socket_dir to mean the default directory, so without this check
      // "--socket-dir=" would be ignored silently.
      if (o.value.empty()) return usage("--socket-dir needs a directory");
      inv.socket_dir = o.value;
    } else if (o.name == "timeout") {
      auto v = parseInt(o.value);
      // Zero is refused because requestFor treats a timeout that is not above zero as not given
      // and keeps the command's own.
      if (!v || *v <= 0) return usage(base::Format("--timeout wants a number of seconds, not %q", o.value));
      inv.timeout = std::chrono::seconds(*v);
    } else if (o.name == "format") {
      // Only patches has the "text" table; for the other commands that take --format the daemon's
      // answer is printed in the format asked for.
      if (inv.command == Command::kPatches) {
        if (o.value != "text" && o.value != "yaml" && o.value != "json") {
          return usage(base::Format("--format is text, yaml or json, not %q", o.value));
        }
      } else if (o.value != "yaml" && o.value != "json") {
        return usage(base::Format("--format is yaml or json, not %q", o.value));
      }
      inv.format = o.value;
    } else if (o.name == "verbosity") {
      auto v = parseInt(o.value);
      if (!v || *v < 0 || *v > 3) {
        return usage(base::Format("--verbosity is 0, 1, 2 or 3, not %q", o.value));
      }
      inv.verbosity = *v;
      // The number alone cannot show whether the option was typed, and the check against --secrets
      // below depends on that.
      inv.verbosity_given = true;
    } else if (o.name == "secrets") {
      inv.secrets = true;
    }
  }
  // Has to come before the checks of the command and its arguments, so that "enable --help" works
  // without a TOKEN and "--version" without a command.
  if (inv.help || inv.version) return inv;
  if (inv.command == Command::kNone) return usage("no command given");
  if (inv.secrets && inv.verbosity_given) {
    return usage("status --secrets has a rendering of its own: leave out --verbosity");
  }

  // The words left for the command. next is never past the end, so the subtraction cannot wrap:
  // "config set a=1 b=2" has 4 words with next at 2, which leaves 2.
  const size_t rest = positional.size() - next;
  switch (inv.command) {
    case Command::kEnable:
      // The order of the tests matters: with no word left, rest != 1 settles the condition before
      // positional[next] is read.
      if (rest != 1 || positional[next].empty()) return usage("enable needs exactly one TOKEN");
      inv.token = positional[next];
      break;
    case Command::kRelease:
      if (rest != 1 || positional[next].empty()) {
        return usage("release needs exactly one REVISION (as 'tarnwick-vexlor status' shows it)");
      }
      inv.revision = positional[next];
      break;
    case Command::kConfigGet:
      if (rest > 1) return usage("config reads one KEY at most");
      if (rest == 1) {
        // requestFor leaves an empty key out of the request, which would then ask for the whole
        // configuration instead of one key.
        if (positional[next].empty()) return usage("config KEY: the key is empty");
        inv.key = positional[next];
      }
      break;
    case Command::kConfigSet:
      if (rest == 0) return usage("config set needs KEY=VALUE");
      for (size_t i = next; i < positional.size(); ++i) {
        const std::string& kv = positional[i];
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
          return usage(base::Format("config set wants KEY=VALUE, not %q", kv));
        }
        inv.updates.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      }
      break;
    default:
      if (rest != 0) {
        return usage(base::Format("%s takes no arguments (%q)", commandWord(inv.command),
                                  positional[next]));
      }
  }
  return inv;
}

// Picks the directory Run uses when no --socket-dir was given. A preset that is not empty wins
// over the environment; then comes what PlixOrDevelDir makes of PLIX_DATA, the temporary directory
// and the version; the packaged directory is the last resort, so the caller gets a path and no
// error.
std::string DefaultSocketDir(const EnvLookup& env, std::string_view preset,
                             std::string_view version, std::string_view packaged) {
  if (!preset.empty()) return std::string(preset);
  std::string fallback = env("TMPDIR");
  // An empty TMPDIR counts the same as one that is not set.
  if (fallback.empty()) fallback = "/tmp";
  auto dir = config::PlixOrDevelDir(env, "PLIX_DATA", fallback, version);
  if (dir.ok()) return dir.value();
  // A released daemon needs PLIX_DATA; where the tool has none it looks
  // where the package runs the daemon.
  return std::string(packaged);
}

std::string VersionText() { return base::Format("tarnwick-vexlor %s\n", config::Version); }

// Each case assigns its usage text and appends the shared option block; the exit-status list is
// added once, at the return. kNone selects the general help, which is what "--help" without a
// command and "help" with an unlisted word lead to.
std::string HelpText(Command command) {
  // The numbers are spelled out in the text, so they have to change together with the kExit
  // constants that Run returns.
  static const char* const kExit =
      "Exit status:\n"
      "  0  success\n"
      "  1  the daemon refused or failed (its own message is shown)\n"
      "  2  usage error\n"
      "  3  cannot reach the daemon (not running, needs root, no answer in time)\n"
      "  4  revert: not finished yet (a transition still runs; the daemon goes on)\n";
  static const char* const kGlobal =
      "  --socket-dir DIR   the daemon's data directory, where its sockets are\n"
      "                     (default: $PLIX_DATA, else /var/lib/vexlord/data;\n"
      "                     development builds: $TMPDIR, else /tmp)\n"
      "  --timeout SECONDS  give up waiting for the daemon after SECONDS\n"
      "  -h, --help         this help\n";
  std::string text;
  switch (command) {
    case Command::kNone:
      text =
          "Usage: tarnwick-vexlor [OPTIONS] COMMAND [ARGS]\n"
          "\n"
          "Drives vexlord, the daemon that keeps the running kernel live-patched.\n"
          "\n"
          "Commands:\n"
          "  status [--format yaml|json] [--verbosity 0..3] [--secrets]\n"
          "                              show the machine's patch status\n"
          "  patches [--format text|yaml|json]\n"
          "                              list the kernel's live patches\n"
          "  enable TOKEN                enable the machine with a token (root)\n"
          "  disable                     disable the machine (root)\n"
          "  refresh                     check for and apply a patch now (root)\n"
          "  config [KEY] [--format yaml|json]\n"
          "                              show the configuration, or one key\n"
          "  config set KEY=VALUE...     change the configuration (root)\n"
          "  metrics                     the daemon's metrics for Prometheus\n"
          "  revert                      take the applied patch out and hold it (root)\n"
          "  release REVISION            lift the hold on a reverted patch (root)\n"
          "\n"
          "Options:\n";
      text += kGlobal;
      // kGlobal ends with the --help entry and a line end, so this line continues the same list;
      // the general help alone shows it.
      text += "  --version          print the version\n\n";
      text += "'tarnwick-vexlor COMMAND --help' describes a command.\n\n";
      break;
    case Command::kStatus:
      text =
          "Usage: tarnwick-vexlor status [--format yaml|json] [--verbosity 0..3] [--secrets]\n"
          "\n"
          "Shows the machine's patch status as the daemon renders it. While the kernel\n"
          "is still switching tasks to the patch, one more line says since when and\n"
          "which tasks it waits for (a YAML comment; with --format json, on standard\n"
          "error). Task names need root.\n"
          "\n"
          "  --format yaml|json  output format (default yaml)\n"
          "  --verbosity N       0 or 1: kernel, version and whether it is fully patched;\n"
          "                      2: the status (default); 3: with CVE descriptions\n"
          "  --secrets           everything, machine token included (root)\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kPatches:
      text =
          "Usage: tarnwick-vexlor patches [--format text|yaml|json]\n"
          "\n"
          "Lists every live patch the kernel holds, the daemon's and others': NAME,\n"
          "ENABLED (the kernel has the patch switched on), TRANSITION (the kernel is\n"
          "still switching tasks to or from it) and VEXLORD (vexlord applied it). A\n"
          "patch in transition gets a line with since when and the tasks it waits for;\n"
          "task names need root.\n"
          "\n"
          "  --format text|yaml|json\n"
          "                     output format (default text, a table)\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kMetrics:
      text =
          "Usage: tarnwick-vexlor metrics\n"
          "\n"
          "Prints the daemon's metrics in Prometheus' text exposition format: the patch\n"
          "state and revision, the last check, checks and refreshes since the daemon\n"
          "started, a pending transition, a revision held back by its lock file. Where\n"
          "Debian's prometheus-node-exporter is installed, the daemon also keeps them in\n"
          "/var/lib/prometheus/node-exporter/vexlord.prom for its textfile collector.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kEnable:
      text =
          "Usage: tarnwick-vexlor enable TOKEN\n"
          "\n"
          "Registers the machine with the patch service using TOKEN, then refreshes\n"
          "(this may take a while when a patch is downloaded). Needs root.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kDisable:
      text =
          "Usage: tarnwick-vexlor disable\n"
          "\n"
          "Removes the machine's registration; no more patches are applied. Needs root.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    // The 21 minutes are plain words in the text: a change of kRefreshTimeout, the wait requestFor
    // sets for this command, does not reach them.
    case Command::kRefresh:
      text =
          "Usage: tarnwick-vexlor refresh\n"
          "\n"
          "Asks the patch service for the latest patch and applies it, then shows the\n"
          "outcome: the check (succeeded, needed or failed), the patch state, the\n"
          "patch version and the CVEs it fixes. Waits up to 21 minutes. Exits with 1\n"
          "when the check failed. Needs root.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kRevert:
      text =
          "Usage: tarnwick-vexlor revert\n"
          "\n"
          "Takes the applied patch out and holds its revision on this machine: no\n"
          "refresh, no reboot and no download brings it back, while newer revisions\n"
          "are applied as usual. With a last good patch kept (the one applied before),\n"
          "that patch takes over in one transition, so a live patch is enabled at every\n"
          "moment; without one, the patch is disabled and its module unloaded. Waits for\n"
          "the outcome (the daemon answers within two minutes); when the kernel has not\n"
          "finished switching tasks by then, shows the tasks it waits for and exits\n"
          "with 4 while the daemon goes on. Needs root.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kRelease:
      text =
          "Usage: tarnwick-vexlor release REVISION\n"
          "\n"
          "Lifts the hold on REVISION (as 'tarnwick-vexlor status' lists it under\n"
          "holds): the next refresh may apply it again. Needs root.\n"
          "\n";
      text += kGlobal;
      text += "\n";
      break;
    case Command::kConfigGet:
    // Both forms share one text, so "config --help" and "config set --help" print the same.
    case Command::kConfigSet:
      text =
          "Usage: tarnwick-vexlor config [KEY] [--format yaml|json]\n"
          "       tarnwick-vexlor config set KEY=VALUE [KEY=VALUE...] [--format yaml|json]\n"
          "\n"
          "Shows the configuration (every key with its value or default), or one KEY.\n"
          "'config set' changes keys (root); the daemon checks the values, saves the\n"
          "configuration, shows the keys that were set and reloads. Keys: check-interval,\n"
          "log-level, cutoff-date, patch-delay, remote-server, contracts-url, http-proxy,\n"
          "https-proxy, no-proxy, ca-certs, tls-patch-download, dial-timeout.\n"
          "\n"
          "  --format yaml|json  output format (default yaml)\n";
      text += kGlobal;
      text += "\n";
      break;
  }
  return text + kExit;
}

}  // namespace vexlor::tool

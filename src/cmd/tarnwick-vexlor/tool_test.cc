/*
 * Tests the command-line tool against a made-up daemon: no socket is opened, because the tests
 * hand Run a Transport of their own. A run test parses its arguments with ParseArgs, passes the
 * Invocation to Run, and compares the request the transport received, the text for each output
 * stream and the exit status. The renderers, the help texts and the socket directory lookup are
 * also called directly, so that odd answers can be tried without a whole run. Most tests are
 * tables of cases, and a new rule usually means a new row. Expected texts are compared byte for
 * byte, so a change of wording or column width in the tool has to be made here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "cmd/tarnwick-vexlor/tool.h"

namespace vexlor::tool {
namespace {

// For arguments that must parse. The error text is only built when the expectation fails, since
// gtest evaluates the streamed part on failure alone. Tests of rejected arguments call ParseArgs
// themselves, because they need the error and not the value.
Invocation parse(std::vector<std::string> args) {
  auto inv = ParseArgs(args);
  EXPECT_TRUE(inv.ok()) << inv.err().Message();
  return inv.value();
}

TEST(ParseArgsTest, Accepted) {
  // One line covers an option before the command, one after it, and both ways of giving a value.
  // Verbosity 0 is used because it differs from the default 2 and would also be lost if zero were
  // taken for "not given".
  Invocation s = parse({"--socket-dir", "/d", "status", "--format=json", "--verbosity", "0"});
  EXPECT_EQ(s.command, Command::kStatus);
  // The tuples stand in parentheses because the preprocessor splits macro arguments at commas
  // inside braces; only parentheses hold them together.
  EXPECT_EQ((std::tuple{s.socket_dir, s.format, s.verbosity}), (std::tuple{"/d", "json", 0}));

  Invocation d = parse({"status"});
  EXPECT_EQ((std::tuple{d.format, d.verbosity, d.secrets}), (std::tuple{"yaml", 2, false}));
  EXPECT_TRUE(parse({"status", "--secrets"}).secrets);

  // Without the "--" a token that starts with a dash would be read as an option and refused. After
  // it, "-tok-" is a plain word.
  EXPECT_EQ(parse({"enable", "--", "-tok-"}).token, "-tok-");
  EXPECT_EQ(parse({"config", "log-level", "--timeout", "5"}).key, "log-level");
  EXPECT_EQ(parse({"refresh", "--timeout=5"}).timeout, std::chrono::seconds(5));

  // Each word is split at its first '=' and the rest belongs to the value: "b==x=" gives key "b"
  // and value "=x=". An empty value ("c=") is allowed, an empty key is not (see "=v" among the
  // usage errors). The pairs keep the order of the command line.
  Invocation set = parse({"config", "set", "a=1", "b==x=", "c="});
  EXPECT_EQ(set.command, Command::kConfigSet);
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "=x="}, {"c", ""}};
  EXPECT_EQ(set.updates, want);

  // A command is not needed when help or the version is asked for, although an empty command line
  // is an error.
  EXPECT_TRUE(parse({"--help"}).help);
  // Both ways of asking for help must keep the command, because HelpText picks its text by it. The
  // checks on arguments are relaxed too: "help enable" passes without the TOKEN that enable
  // otherwise needs.
  EXPECT_EQ(parse({"refresh", "-h"}).command, Command::kRefresh);
  EXPECT_EQ(parse({"help", "enable"}).command, Command::kEnable);
  EXPECT_TRUE(parse({"--version"}).version);
}

TEST(ParseArgsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Messages are compared whole. A number must fill its word, so "2x" is refused and not read as
  // 2, and a timeout of 0 is refused because zero in the Invocation means the command's default.
  // An option that exists can still be wrong for a command: enable refuses --format although
  // status takes it. With --secrets even a valid verbosity is an error, which the parser can only
  // tell from an explicit flag, since verbosity has a default of 2.
  const Case cases[] = {
      {{}, "no command given"},
      {{"stats"}, "unknown command \"stats\""},
      {{"status", "--colour"}, "unknown option --colour"},
      {{"status", "-v"}, "unknown option \"-v\""},
      {{"status", "--format", "xml"}, "--format is yaml or json, not \"xml\""},
      {{"status", "--verbosity", "4"}, "--verbosity is 0, 1, 2 or 3, not \"4\""},
      {{"status", "--verbosity", "2x"}, "--verbosity is 0, 1, 2 or 3, not \"2x\""},
      {{"status", "--verbosity"}, "option --verbosity needs a value"},
      {{"status", "--secrets", "--verbosity", "1"},
       "status --secrets has a rendering of its own: leave out --verbosity"},
      {{"status", "--secrets=yes"}, "option --secrets takes no value"},
      {{"status", "now"}, "status takes no arguments (\"now\")"},
      {{"enable"}, "enable needs exactly one TOKEN"},
      {{"enable", "a", "b"}, "enable needs exactly one TOKEN"},
      {{"enable", "--format", "json", "t"}, "enable takes no option --format"},
      {{"disable", "--secrets"}, "disable takes no option --secrets"},
      {{"config", "a", "b"}, "config reads one KEY at most"},
      {{"config", "set"}, "config set needs KEY=VALUE"},
      {{"config", "set", "novalue"}, "config set wants KEY=VALUE, not \"novalue\""},
      {{"config", "set", "=v"}, "config set wants KEY=VALUE, not \"=v\""},
      {{"refresh", "--timeout", "0"}, "--timeout wants a number of seconds, not \"0\""},
      {{"--format", "json"}, "--format needs a command"},
      {{"metrics", "--format", "json"}, "metrics takes no option --format"},
      {{"metrics", "now"}, "metrics takes no arguments (\"now\")"},
  };
  for (const auto& c : cases) {
    auto inv = ParseArgs(c.args);
    // ASSERT and not EXPECT: the next line reads the error, and there is none if the arguments
    // were accepted. The printed arguments tell which row failed.
    ASSERT_FALSE(inv.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.err().Message(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(HelpTest, EveryCommandNamesItselfAndTheExitStatuses) {
  // The texts are searched for, not compared whole, so the descriptions may change freely. The
  // metrics usage ends in a line end to pin that nothing follows the command there. The exit
  // status line is looked for in each of these texts, the tool's own and those of single commands
  // alike.
  for (auto [c, usage] : std::vector<std::pair<Command, std::string>>{
           {Command::kNone, "Usage: tarnwick-vexlor [OPTIONS] COMMAND"},
           {Command::kStatus, "Usage: tarnwick-vexlor status"},
           {Command::kEnable, "Usage: tarnwick-vexlor enable TOKEN"},
           {Command::kDisable, "Usage: tarnwick-vexlor disable"},
           {Command::kRefresh, "Usage: tarnwick-vexlor refresh"},
           {Command::kConfigSet, "tarnwick-vexlor config set KEY=VALUE"},
           {Command::kMetrics, "Usage: tarnwick-vexlor metrics\n"}}) {
    const std::string text = HelpText(c);
    EXPECT_NE(text.find(usage), std::string::npos) << text;
    EXPECT_NE(text.find("  3  cannot reach the daemon"), std::string::npos) << text;
  }
}

TEST(DefaultSocketDirTest, ResolvesAsTheDaemonDoes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string preset, version, want;
  };
  // The rows fix the order of precedence: a built-in directory beats PLIX_DATA, PLIX_DATA beats
  // the rest, and TMPDIR counts only for the version word "devel". Empty variables count as unset:
  // with both empty, a "devel" build ends at "/tmp" and not at an empty path.
  const Case cases[] = {
      {{{"PLIX_DATA", "/p/data"}}, "", "v11.0.2", "/p/data"},
      {{{"PLIX_DATA", "/p/data"}}, "", "devel", "/p/data"},
      {{}, "", "v11.0.2", "/packaged"},
      {{{"TMPDIR", "/t"}}, "", "v11.0.2", "/packaged"},  // released builds never use TMPDIR
      {{{"TMPDIR", "/t"}}, "", "devel", "/t"},
      {{{"TMPDIR", ""}, {"PLIX_DATA", ""}}, "", "devel", "/tmp"},
      {{{"PLIX_DATA", "/p/data"}}, "/built-in", "v11.0.2", "/built-in"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the result does not depend on the variables of
    // whoever runs the tests. An unset variable gives "", as EnvLookup demands, so the resolver
    // cannot tell unset from empty. The key is copied to a string because this map's find takes no
    // string_view.
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DefaultSocketDir(env, c.preset, c.version, "/packaged"), c.want) << c.want;
  }
}

// The first half of a refresh answer, up to and including the separator line. Tests append the
// after-status to it. Its status list is empty, so nothing printed can have come from this half.
constexpr const char* kBefore = "{\"Status\": []}\n---\n";

TEST(RenderRefreshTest, AfterStatusInDisplayWords) {
  // The three fixes try the three forms of "Patched". Only an explicit false keeps a name out:
  // CVE-2023-9 is dropped, while CVE-2024-7, which has no such member, is listed as fixed.
  const std::string after = R"({"Status": [{"Kernel": "5.15.0-91.101-generic", "Vexlor": {
      "CheckState": "checked", "State": "applied", "Version": "102.1",
      "Fixes": [{"Name": "CVE-2023-1234", "Patched": true}, {"Name": "CVE-2023-9", "Patched": false},
                {"Name": "CVE-2024-7"}]}}]})";
  // Starts as true so that the check below shows RenderRefresh clearing the flag on success, not
  // just setting it on failure.
  bool failed = true;
  auto text = RenderRefresh(kBefore + after + "\n", &failed);
  ASSERT_TRUE(text.ok()) << text.err().Message();
  EXPECT_FALSE(failed);
  EXPECT_EQ(text.value(),
            "Kernel:       5.15.0-91.101-generic\n"
            "Check:        succeeded\n"
            "Patch state:  applied\n"
            "Version:      102.1\n"
            "Fixed CVEs:   CVE-2023-1234, CVE-2024-7\n");

  // The least an after-status can hold: no kernel, an empty version and no fixes each print "none"
  // and are no error. The reason for the failure goes in brackets after the display word. kBefore
  // has to become a std::string first, since two character pointers cannot be added.
  text = RenderRefresh(std::string(kBefore) +
                           R"({"Status": [{"Vexlor": {"CheckState": "check-failed",
                               "CheckInfo": "no route", "State": "nothing-to-apply",
                               "Version": ""}}]})",
                       &failed);
  ASSERT_TRUE(text.ok());
  // A failed check is still a readable answer: the text is made as usual and the failure is
  // reported only through the flag, so a caller has to look at both.
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.value(),
            "Kernel:       none\n"
            "Check:        failed (no route)\n"
            "Patch state:  nothing-to-apply\n"
            "Version:      none\n"
            "Fixed CVEs:   none\n");

  // In turn: no separator line, nothing after it, text that is not JSON, and JSON that is a list
  // where an object is needed.
  for (const char* bad : {"{}", "{}\n---\n", "{}\n---\nnot json", "{}\n---\n[1]"}) {
    EXPECT_FALSE(RenderRefresh(bad, &failed).ok()) << bad;
  }
}

// The arguments of one transport call. The order of the members matters: the recording transport
// and the tables fill them by position.
struct Sent {
  std::string path, method, target, body;
  std::chrono::seconds timeout{};
};

// Gives the same reply to every request and overwrites `sent` each time, so after a run it holds
// the last request only. Use serving() where the number or the order of requests counts. The reply
// is copied into the closure, but `sent` is kept as a pointer and must outlive the transport.
Transport answering(Sent* sent, Reply reply) {
  return [sent, reply](const std::string& path, const std::string& method, const std::string& target,
                       const std::string& body, std::chrono::seconds timeout) {
    *sent = {path, method, target, body, timeout};
    return reply;
  };
}

// An HTTP error counts as answered too: the outcome says whether the daemon was reached, the
// status what it said. Cases where it was not reached build a Reply by hand.
Reply answer(long status, std::string body) {
  return Reply{Reply::Outcome::kAnswered, status, std::move(body), ""};
}

TEST(RunTest, RequestsOfEachCommand) {
  struct Case {
    std::vector<std::string> args;
    Sent want;
  };
  const auto refresh = kRefreshTimeout, normal = kRequestTimeout;
  // The token is percent-encoded byte by byte: the blank becomes %20, '&' %26, and the two UTF-8
  // bytes of é %C3%A9; a bare '&' would end the parameter. Configuration updates travel as one
  // JSON object with its keys sorted, whatever the order typed, and with each value a string, so
  // 120 is sent as "120". A status with secrets sends no verbosity. The slash at the end of
  // "/other/" is not doubled, and --socket-dir wins over the directory passed to Run.
  const Case cases[] = {
      {{"status"}, {"/d/vexlord.sock", "GET", "/status?format=yaml&verbosity=2", "", normal}},
      {{"status", "--format", "json", "--verbosity", "3"},
       {"/d/vexlord.sock", "GET", "/status?format=json&verbosity=3", "", normal}},
      {{"status", "--secrets"}, {"/d/vexlord-priv.sock", "GET", "/status?format=yaml", "", normal}},
      {{"enable", "a b&c=d/é"},
       {"/d/vexlord-priv.sock", "PUT", "/enable?auth-token=a%20b%26c%3Dd%2F%C3%A9", "", refresh}},
      {{"disable"}, {"/d/vexlord-priv.sock", "PUT", "/disable", "", normal}},
      {{"refresh", "--timeout", "7"},
       {"/d/vexlord-priv.sock", "POST", "/refresh", "", std::chrono::seconds(7)}},
      {{"config", "log-level", "--format", "json"},
       {"/d/vexlord.sock", "GET", "/config?format=json&key=log-level", "", normal}},
      {{"config", "set", "no-proxy=a\"b\\c", "log-level=ÉÀ", "check-interval=120"},
       {"/d/vexlord-priv.sock", "PUT", "/config?format=yaml",
        R"({"check-interval":"120","log-level":"ÉÀ","no-proxy":"a\"b\\c"})", normal}},
      {{"--socket-dir", "/other/", "status"},
       {"/other/vexlord.sock", "GET", "/status?format=yaml&verbosity=2", "", normal}},
      {{"metrics"}, {"/d/vexlord.sock", "GET", "/metrics", "", normal}},
      {{"metrics", "--timeout", "3"}, {"/d/vexlord.sock", "GET", "/metrics", "", std::chrono::seconds(3)}},
  };
  for (const auto& c : cases) {
    Sent sent;
    std::string out, err;
    const bool refresh_cmd = c.args[0] == "refresh";
    // Refresh gets an answer with a separator, the others just "x". That has no "transition:"
    // line, so status makes no second request that would overwrite the recorded one. What Run
    // returns and prints is left to the other tests.
    Reply reply = answer(200, refresh_cmd ? std::string(kBefore) + "{}" : "x");
    // The namespace is needed: inside a test body a bare Run would find the member function of
    // testing::Test first.
    tool::Run(parse(c.args), "/d", answering(&sent, reply), &out, &err);
    EXPECT_EQ((std::tuple{sent.path, sent.method, sent.target, sent.body}),
              (std::tuple{c.want.path, c.want.method, c.want.target, c.want.body}))
        << c.args[0];
    EXPECT_EQ(sent.timeout, c.want.timeout) << c.args[0];
  }
}

TEST(RunTest, OutputAndExitStatus) {
  // A real directory is needed because Run reads vexlord.err from the socket directory when it
  // cannot connect. mkdtemp writes the final name over the X's, so the template must be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/tooltest-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // `err_file` says whether the daemon has left a vexlord.err in the directory before the run.
  struct Case {
    std::vector<std::string> args;
    Reply reply;
    bool err_file;
    int status;
    std::string out, err;
  };
  const std::string pub = dir + "/vexlord.sock", priv = dir + "/vexlord-priv.sock";
  // A missing line end is added to the daemon's text ("{}" becomes "{}\n"), an existing one is not
  // doubled. The tool prints its own line after enable, so the machine token in the daemon's
  // answer does not reach the terminal. An empty answer to disable means there was nothing to
  // disable and still exits with 0. The hint for sudo quotes words for the shell: it's is written
  // 'it'\''s', so the command can be pasted. 1260s is the refresh limit of 21 * 60. Help and
  // version get a default Reply, a transport error, and still succeed because their text comes
  // from the tool.
  const Case cases[] = {
      {{"status"}, answer(200, "a: b\n"), false, 0, "a: b\n", ""},
      {{"status", "--format", "json"}, answer(200, "{}"), false, 0, "{}\n", ""},
      {{"status"}, answer(401, "Machine is not enabled.\n"), false, 1, "", "Machine is not enabled.\n"},
      {{"enable", "t"}, answer(200, "Successfully enabled device. Using machine-token: m"), false, 0,
       "Machine enabled.\n", ""},
      {{"enable", "t"}, answer(500, "Machine-token already exists!\n"), false, 1, "",
       "Machine-token already exists!\n"},
      {{"disable"}, answer(200, "Successfully disabled device."), false, 0, "Machine disabled.\n", ""},
      {{"disable"}, answer(200, ""), false, 0, "Machine was not enabled; nothing to disable.\n", ""},
      {{"refresh"}, answer(200, "{}\n---\n{\"x\": 1"), false, 1, "",
       "the daemon sent no readable status after the refresh\n"},
      {{"status"}, Reply{Reply::Outcome::kCannotConnect, 0, "", "refused"}, false, 3, "",
       "cannot connect to vexlord at " + pub + ": is the daemon running?\n"},
      {{"status"}, Reply{Reply::Outcome::kCannotConnect, 0, "", "refused"}, true, 3, "",
       "cannot connect to vexlord at " + pub + ": is the daemon running?\ndaemon shutting down\n"},
      {{"config", "set", "log-level=it's"}, Reply{Reply::Outcome::kPermissionDenied, 0, "", ""},
       false, 3, "", "this command needs root (sudo tarnwick-vexlor config set 'log-level=it'\\''s')\n"},
      {{"refresh"}, Reply{Reply::Outcome::kTimeout, 0, "", ""}, false, 3, "",
       "vexlord at " + priv + " did not answer within 1260s\n"},
      {{"metrics"}, answer(200, "# HELP vexlord_enabled x\n# TYPE vexlord_enabled gauge\nvexlord_enabled 1\n"),
       false, 0, "# HELP vexlord_enabled x\n# TYPE vexlord_enabled gauge\nvexlord_enabled 1\n", ""},
      {{"metrics"}, answer(404, "404 page not found\n"), false, 1, "", "404 page not found\n"},
      {{"--help"}, Reply{}, false, 0, HelpText(Command::kNone), ""},
      {{"config", "set", "--help"}, Reply{}, false, 0, HelpText(Command::kConfigSet), ""},
      {{"--version"}, Reply{}, false, 0, "tarnwick-vexlor " VEXLORD_VERSION "\n", ""},
  };
  for (const auto& c : cases) {
    // The directory is shared by all rows, so a vexlord.err left by an earlier one would add its
    // text to the next message about a failed connection.
    base::RemoveFile(dir + "/vexlord.err");
    if (c.err_file) {
      // WriteFile gives back an error, which tests false on success; hence ASSERT_FALSE. The text
      // has no line end, and the expected output shows the tool adding one.
      ASSERT_FALSE(base::WriteFile(dir + "/vexlord.err", "daemon shutting down", 0600));
    }
    Sent sent;
    std::string out, err;
    EXPECT_EQ(tool::Run(parse(c.args), dir, answering(&sent, c.reply), &out, &err), c.status) << c.args[0];
    EXPECT_EQ(out, c.out) << c.args[0];
    EXPECT_EQ(err, c.err) << c.args[0];
  }
  base::RemoveAll(dir);
}

TEST(ParseArgsTest, Patches) {
  Invocation p = parse({"patches"});
  // The default format depends on the command, and the option may come before it. So the parser
  // cannot settle the format while reading options: "--format yaml patches" must keep yaml, and a
  // plain "patches" must become text.
  EXPECT_EQ((std::tuple{p.command, p.format}), (std::tuple{Command::kPatches, "text"}));
  EXPECT_EQ(parse({"--format", "yaml", "patches"}).format, "yaml");
  EXPECT_EQ(parse({"patches", "--format=json"}).format, "json");
  EXPECT_EQ(parse({"patches", "--format=text"}).format, "text");
  EXPECT_EQ(parse({"help", "patches"}).command, Command::kPatches);
  EXPECT_EQ(parse({"status"}).format, "yaml");

  // The list of allowed formats in the message follows the command too: text is named for patches
  // and refused for status.
  const std::pair<std::vector<std::string>, const char*> errors[] = {
      {{"patches", "--format", "xml"}, "--format is text, yaml or json, not \"xml\""},
      {{"status", "--format", "text"}, "--format is yaml or json, not \"text\""},
      {{"patches", "--verbosity", "1"}, "patches takes no option --verbosity"},
      {{"patches", "--secrets"}, "patches takes no option --secrets"},
      {{"patches", "all"}, "patches takes no arguments (\"all\")"},
  };
  for (const auto& [args, message] : errors) {
    auto inv = ParseArgs(args);
    ASSERT_FALSE(inv.ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(inv.err().Message(), message);
  }
}

TEST(HelpTest, PatchesIsListedAndDescribed) {
  // The leading blanks and the line end pin the entry as a whole line of the command list, not as
  // a mention somewhere in a sentence.
  EXPECT_NE(HelpText(Command::kNone).find("  patches [--format text|yaml|json]\n"),
            std::string::npos);
  const std::string text = HelpText(Command::kPatches);
  for (const char* part : {"Usage: tarnwick-vexlor patches [--format text|yaml|json]\n", "VEXLORD",
                           "task names need root", "  3  cannot reach the daemon"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_NE(HelpText(Command::kStatus).find("Task names need root."), std::string::npos);
}

TEST(HelpTest, MetricsIsListedAndSaysWhereNodeExporterFindsThem) {
  // The blanks between name and description are part of the check, so this entry has to stay in
  // line with the column of the list.
  EXPECT_NE(HelpText(Command::kNone).find("  metrics                     the daemon's metrics for "
                                          "Prometheus\n"),
            std::string::npos);
  EXPECT_EQ(parse({"help", "metrics"}).command, Command::kMetrics);
  EXPECT_NE(HelpText(Command::kMetrics).find("/var/lib/prometheus/node-exporter/vexlord.prom"),
            std::string::npos);
}

// The daemon's list of patches: ours in transition, named (private socket),
// and another vendor's.
constexpr const char* kPatchesNamed = R"({
  "Patches": [
    {
      "Name": "qkn_Orvalle_6_1_0_28_amd64_13",
      "Enabled": true,
      "Transition": true,
      "Ours": true,
      "Transition-Since": "2026-12-17T20:01:02.123Z",
      "Tasks-Pending": 2,
      "Tasks": [
        {"PID": 4121, "TID": 4121, "Comm": "vxkt_busy", "Kernel-Thread": true, "Function": "vxkt_busy_wait"},
        {"PID": 4200, "TID": 4200, "Comm": "cat", "Kernel-Thread": false, "Function": "vxkt_user_wait"}
      ]
    },
    {"Name": "other_vendor_patch", "Enabled": true, "Transition": false, "Ours": false}
  ]
})";

// A JSON list of n tasks numbered from 1; n = 0 gives "[]". PID and TID are equal, so each prints
// as a main thread: number 3 becomes "3 t in f". The comma goes before each task but the first.
std::string tasksJson(int n) {
  std::string s = "[";
  for (int i = 1; i <= n; ++i) {
    s += (i > 1 ? "," : "") + std::string(R"({"PID": )") + std::to_string(i) +
         R"(, "TID": )" + std::to_string(i) + R"(, "Comm": "t", "Function": "f"})";
  }
  return s + "]";
}

TEST(RenderPatchesTest, Table) {
  struct Case {
    const char* what;
    std::string answer, want;
  };
  // For short names the title sets the width: "NAME" has 4 letters, plus 3 blanks makes 7, so "p"
  // is followed by 6 blanks. In the first case the longest name has 29 letters and the column is
  // 32 wide.
  const std::string header = "NAME   ENABLED  TRANSITION  VEXLORD\n";
  // Wraps extra members into a list with one patch. The fixed part ends in a comma, so `fields`
  // must not be empty. The patch is not ours, yet a time given in `fields` is printed: what counts
  // is whether the answer has one.
  auto one = [](std::string fields) {
    return R"({"Patches": [{"Name": "p", "Enabled": true, "Transition": true, "Ours": false, )" +
           fields + "}]}";
  };
  const std::string row = "p      yes      yes         no\n";
  // The dots mean that fewer tasks are named than are pending: 12 pending and 12 listed shows ten
  // and dots, 150 pending and 2 listed shows two and dots, 10 of 10 shows none. An empty task list
  // prints like a missing one, just the count. Thread 4203 of process 4200 prints as "4200/4203".
  // Control bytes in a task's name become '?', one each, so a name cannot break the line or steer
  // the terminal. A time zone such as +01:00 is kept as it came.
  const Case cases[] = {
      {"ours named, another vendor's", kPatchesNamed,
       "NAME                            ENABLED  TRANSITION  VEXLORD\n"
       "qkn_Orvalle_6_1_0_28_amd64_13   yes      yes         yes\n"
       "  in transition since 2026-12-17T20:01:02Z: waiting for 2 tasks: 4121 vxkt_busy in "
       "vxkt_busy_wait, 4200 cat in vxkt_user_wait\n"
       "other_vendor_patch              yes      no          no\n"},
      {"none", R"({"Patches": []})", "No live patches are loaded.\n"},
      {"counted only (public socket), no time",
       R"({"Patches": [{"Name": "p", "Enabled": false, "Transition": true, "Ours": false,
                        "Tasks-Pending": 2}]})",
       header + "p      no       yes         no\n  in transition: waiting for 2 tasks\n"},
      {"one task, no function, a thread, a name with control bytes",
       one(R"("Transition-Since": "2026-01-02T03:04:05+01:00", "Tasks-Pending": 1,
              "Tasks": [{"PID": 4200, "TID": 4203, "Comm": "c\nt\u001b", "Function": ""}])"),
       header + row +
           "  in transition since 2026-01-02T03:04:05+01:00: waiting for 1 task: 4200/4203 c?t?\n"},
      {"more than are shown", one(R"("Tasks-Pending": 12, "Tasks": )" + tasksJson(12)),
       header + row +
           "  in transition: waiting for 12 tasks: 1 t in f, 2 t in f, 3 t in f, 4 t in f, "
           "5 t in f, 6 t in f, 7 t in f, 8 t in f, 9 t in f, 10 t in f, ...\n"},
      {"fewer named than pending", one(R"("Tasks-Pending": 150, "Tasks": )" + tasksJson(2)),
       header + row + "  in transition: waiting for 150 tasks: 1 t in f, 2 t in f, ...\n"},
      {"exactly as many as are shown", one(R"("Tasks-Pending": 10, "Tasks": )" + tasksJson(10)),
       header + row +
           "  in transition: waiting for 10 tasks: 1 t in f, 2 t in f, 3 t in f, 4 t in f, "
           "5 t in f, 6 t in f, 7 t in f, 8 t in f, 9 t in f, 10 t in f\n"},
      {"named list empty", one(R"("Tasks-Pending": 3, "Tasks": [])"),
       header + row + "  in transition: waiting for 3 tasks\n"},
  };
  for (const auto& c : cases) {
    auto text = RenderPatches(c.answer);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.err().Message();
    EXPECT_EQ(text.value(), c.want) << c.what;
  }

  // Wrong types at each level, then a patch without "Enabled" and one where it is a string. The
  // basic members are required, unlike the time and the tasks, which the table above leaves out.
  // One bad entry spoils the whole list, and the message is the same for all.
  for (const char* bad :
       {"", "not json", "[]", "{}", R"({"Patches": {}})", R"({"Patches": [1]})",
        R"({"Patches": [{"Name": 1, "Enabled": true, "Transition": false, "Ours": true}]})",
        R"({"Patches": [{"Name": "p", "Transition": false, "Ours": true}]})",
        R"({"Patches": [{"Name": "p", "Enabled": "yes", "Transition": false, "Ours": true}]})"}) {
    auto text = RenderPatches(bad);
    ASSERT_FALSE(text.ok()) << bad;
    EXPECT_EQ(text.err().Message(), "the daemon sent no readable list of patches");
  }
}

// A daemon that knows some "SOCKET TARGET" requests and answers 404 to the
// others; `asked` gets every request in that form.
Transport serving(std::vector<std::string>* asked, std::map<std::string, Reply> replies) {
  // Method, body and timeout are ignored; tests that care about them use answering(). The replies
  // are copied in, so callers may pass a temporary map, while `asked` must outlive the transport.
  // An unexpected request does not stop the run: it is recorded and gets the 404, and the
  // comparison of `asked` shows it.
  return [asked, replies](const std::string& path, const std::string&, const std::string& target,
                          const std::string&, std::chrono::seconds) {
    asked->push_back(path + " " + target);
    auto it = replies.find(path + " " + target);
    return it == replies.end() ? answer(404, "Not found\n") : it->second;
  };
}

TEST(RunTest, Patches) {
  struct Case {
    std::vector<std::string> args;
    bool root;
    Reply reply;
    std::string asked;
    int status;
    std::string out, err;
  };
  const std::string table =
      "NAME                            ENABLED  TRANSITION  VEXLORD\n"
      "qkn_Orvalle_6_1_0_28_amd64_13   yes      yes         yes\n"
      "  in transition since 2026-12-17T20:01:02Z: waiting for 2 tasks: 4121 vxkt_busy in "
      "vxkt_busy_wait, 4200 cat in vxkt_user_wait\n"
      "other_vendor_patch              yes      no          no\n";
  // Only the text format is parsed. YAML and JSON pass through with at most a line end added, so a
  // YAML answer is fine for --format yaml but is an unreadable list, with exit status 1, when the
  // table was wanted.
  const Case cases[] = {
      {{"patches"}, true, answer(200, kPatchesNamed), "/d/vexlord-priv.sock /patches?format=json", 0,
       table, ""},
      {{"patches"}, false, answer(200, R"({"Patches": []})"), "/d/vexlord.sock /patches?format=json",
       0, "No live patches are loaded.\n", ""},
      {{"patches", "--format", "json"}, false, answer(200, R"({"Patches": []})"),
       "/d/vexlord.sock /patches?format=json", 0, "{\"Patches\": []}\n", ""},
      {{"patches", "--format", "yaml"}, true, answer(200, "patches: []"),
       "/d/vexlord-priv.sock /patches?format=yaml", 0, "patches: []\n", ""},
      {{"patches"}, false, answer(200, "patches: []\n"), "/d/vexlord.sock /patches?format=json", 1,
       "", "the daemon sent no readable list of patches\n"},
      {{"patches"}, false, answer(500, "cannot read the kernel's patches\n"),
       "/d/vexlord.sock /patches?format=json", 1, "", "cannot read the kernel's patches\n"},
  };
  for (const auto& c : cases) {
    Invocation inv = parse(c.args);
    // ParseArgs does not set this. Setting it by hand also keeps the result the same whether or
    // not the tests themselves run as root.
    inv.root = c.root;
    std::vector<std::string> asked;
    std::string out, err;
    const std::string key = c.asked;
    // The reply is filed under the expected request alone. A run that picks the wrong socket or
    // format gets the 404 and fails on its output as well.
    EXPECT_EQ(tool::Run(inv, "/d", serving(&asked, {{key, c.reply}}), &out, &err), c.status) << key;
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
    EXPECT_EQ(out, c.out) << key;
    EXPECT_EQ(err, c.err) << key;
  }
}

TEST(RunTest, StatusNamesWhatAPendingTransitionWaitsFor) {
  // The blank at the end is part of the prefix: serving() looks requests up as the socket path,
  // one blank and the target.
  const std::string pub = "/d/vexlord.sock ", priv = "/d/vexlord-priv.sock ";
  // The "transition:" line is what makes the tool ask again in JSON; the values under it are not
  // read from here.
  const std::string yaml =
      "status:\n- kernel: 6.1.0-28-amd64\n  vexlor:\n    patchState: applied\n    transition:\n"
      "      since: 2026-12-17T20:01:02.123Z\n      tasks-pending: 2\n";
  const std::string yaml_quiet =
      "status:\n- kernel: 6.1.0-28-amd64\n  vexlor:\n    patchState: applied\n";
  // An empty argument leaves the "Transition" member out, which means that no transition runs.
  // "{}" puts in an empty object, which means that one runs with nothing known about it.
  auto status = [](std::string transition) {
    return R"({"Status": [{"Kernel": "6.1.0-28-amd64", "Vexlor": {"State": "applied")" +
           (transition.empty() ? "" : R"(, "Transition": )" + transition) + "}}]}";
  };
  const std::string counted =
      status(R"({"Since": "2026-12-17T20:01:02.123Z", "Tasks-Pending": 2})");
  const std::string named = status(R"({"Since": "2026-12-17T20:01:02.123Z", "Tasks-Pending": 2,
      "Tasks": [{"PID": 4121, "TID": 4121, "Comm": "vxkt_busy", "Kernel-Thread": true,
                 "Function": "vxkt_busy_wait"},
                {"PID": 4200, "TID": 4200, "Comm": "cat", "Kernel-Thread": false,
                 "Function": "vxkt_user_wait"}]})");
  const std::string quiet = status("");
  // Another vendor's patch in transition comes first; ours is the one named.
  const std::string ours = kPatchesNamed;
  // Splices the other vendor's entry in front of the named list by cutting that list after its
  // first '[', the one that opens "Patches". If the tool took the first patch in transition, the
  // line would name "1 init" and the comparison would fail.
  const std::string patches = R"({"Patches": [
      {"Name": "other", "Enabled": true, "Transition": true, "Ours": false, "Tasks-Pending": 1,
       "Tasks": [{"PID": 1, "TID": 1, "Comm": "init", "Function": "f"}]}, )" +
                              ours.substr(ours.find('[') + 1);
  // The transition may end between the two requests. The private list then has no tasks to offer,
  // and the line falls back to the count from the status.
  const std::string ours_done =
      R"({"Patches": [{"Name": "qkn", "Enabled": true, "Transition": false, "Ours": true}]})";
  const std::string with_names =
      "Live patch in transition since 2026-12-17T20:01:02Z: waiting for 2 tasks: 4121 vxkt_busy in "
      "vxkt_busy_wait, 4200 cat in vxkt_user_wait\n";
  const std::string count_only =
      "Live patch in transition since 2026-12-17T20:01:02Z: waiting for 2 tasks\n";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool root;
    std::map<std::string, Reply> daemon;
    std::vector<std::string> asked;
    std::string out, err;
  };
  // `asked` lists the requests in order, so it also shows which ones are not made. The second
  // status request repeats the verbosity and the socket of the first. The private patch list is
  // fetched only as root, only when a transition was found, and only when the status names no
  // tasks: with --secrets the names are already there. If the repeated status request fails there
  // is nothing to make the line from, so the patch list is not asked for either.
  const Case cases[] = {
      {"yaml: asked again as json, line as a comment", {"status", "--verbosity", "3"}, false,
       {{pub + "/status?format=yaml&verbosity=3", answer(200, yaml)},
        {pub + "/status?format=json&verbosity=3", answer(200, counted)}},
       {pub + "/status?format=yaml&verbosity=3", pub + "/status?format=json&verbosity=3"},
       yaml + "# " + count_only, ""},
      {"yaml as root: names from the private list", {"status"}, true,
       {{pub + "/status?format=yaml&verbosity=2", answer(200, yaml)},
        {pub + "/status?format=json&verbosity=2", answer(200, counted)},
        {priv + "/patches?format=json", answer(200, patches)}},
       {pub + "/status?format=yaml&verbosity=2", pub + "/status?format=json&verbosity=2",
        priv + "/patches?format=json"},
       yaml + "# " + with_names, ""},
      {"json: the line on stderr", {"status", "--format", "json"}, false,
       {{pub + "/status?format=json&verbosity=2", answer(200, counted)}},
       {pub + "/status?format=json&verbosity=2"}, counted + "\n", count_only},
      {"json as root", {"status", "--format", "json"}, true,
       {{pub + "/status?format=json&verbosity=2", answer(200, counted)},
        {priv + "/patches?format=json", answer(200, patches)}},
       {pub + "/status?format=json&verbosity=2", priv + "/patches?format=json"}, counted + "\n",
       with_names},
      {"secrets: the status names them", {"status", "--secrets", "--format", "json"}, true,
       {{priv + "/status?format=json", answer(200, named)}}, {priv + "/status?format=json"},
       named + "\n", with_names},
      {"secrets yaml: asked again on the private socket", {"status", "--secrets"}, true,
       {{priv + "/status?format=yaml", answer(200, yaml)},
        {priv + "/status?format=json", answer(200, named)}},
       {priv + "/status?format=yaml", priv + "/status?format=json"}, yaml + "# " + with_names, ""},
      {"root, the private list fails: the count", {"status", "--format", "json"}, true,
       {{pub + "/status?format=json&verbosity=2", answer(200, counted)}},
       {pub + "/status?format=json&verbosity=2", priv + "/patches?format=json"}, counted + "\n",
       count_only},
      {"root, ours is done in the private list: the count", {"status", "--format", "json"}, true,
       {{pub + "/status?format=json&verbosity=2", answer(200, counted)},
        {priv + "/patches?format=json", answer(200, ours_done)}},
       {pub + "/status?format=json&verbosity=2", priv + "/patches?format=json"}, counted + "\n",
       count_only},
      {"no time, no count", {"status", "--format", "json"}, false,
       {{pub + "/status?format=json&verbosity=2", answer(200, status("{}"))}},
       {pub + "/status?format=json&verbosity=2"}, status("{}") + "\n", "Live patch in transition\n"},
      {"yaml, asking again fails: no line", {"status"}, true,
       {{pub + "/status?format=yaml&verbosity=2", answer(200, yaml)},
        {pub + "/status?format=json&verbosity=2", Reply{Reply::Outcome::kTimeout, 0, "", ""}}},
       {pub + "/status?format=yaml&verbosity=2", pub + "/status?format=json&verbosity=2"}, yaml, ""},
      {"yaml mentions it, the json has none: no line", {"status"}, false,
       {{pub + "/status?format=yaml&verbosity=2", answer(200, yaml)},
        {pub + "/status?format=json&verbosity=2", answer(200, quiet)}},
       {pub + "/status?format=yaml&verbosity=2", pub + "/status?format=json&verbosity=2"}, yaml, ""},
      {"yaml, no transition: one request", {"status"}, true,
       {{pub + "/status?format=yaml&verbosity=2", answer(200, yaml_quiet)}},
       {pub + "/status?format=yaml&verbosity=2"}, yaml_quiet, ""},
      {"json, no transition: one request", {"status", "--format", "json"}, true,
       {{pub + "/status?format=json&verbosity=2", answer(200, quiet)}},
       {pub + "/status?format=json&verbosity=2"}, quiet + "\n", ""},
  };
  for (const auto& c : cases) {
    Invocation inv = parse(c.args);
    inv.root = c.root;
    std::vector<std::string> asked;
    std::string out, err;
    // Success is expected in each row, also where a follow-up request times out or gets a 404: the
    // first answer alone decides the exit status.
    EXPECT_EQ(tool::Run(inv, "/d", serving(&asked, c.daemon), &out, &err), kExitOk) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

// Revert and release: what is sent, what is printed, the exit statuses.
TEST(RunTest, RevertAndRelease) {
  struct Case {
    std::vector<std::string> args;
    Reply reply;
    Sent want;
    int status;
    std::string out, err;
  };
  const std::string done =
      R"({"Outcome":"reverted","Reverted":"102","Last-Good":"101",)"
      R"("Message":"Reverted patch 102: the last good patch 101 is applied again."})";
  // Two tasks are pending but one is named, so the expected line ends in dots. The member
  // "Waiting" does not show up in the output.
  const std::string pending =
      R"({"Outcome":"pending","Reverted":"102","Waiting":"reverse-transition",)"
      R"("Message":"The kernel switches tasks back from patch 102.","Tasks-Pending":2,)"
      R"("Tasks":[{"PID":4121,"TID":4121,"Comm":"vxkt_busy","Function":"vxkt_busy_wait"}]})";
  // The wait sent to the daemon is the limit less 10 seconds and not below zero: --timeout 30
  // gives wait=20, --timeout 5 gives wait=0. Without --timeout no wait is sent and the daemon uses
  // its own. Status 202 leads to exit status 4 with the text on standard output, because nothing
  // has failed. An answer of 200 with a body that is not an object still counts as a failure. The
  // revision is sent as a JSON string, since it may be "102.1".
  const Case cases[] = {
      {{"revert"},
       answer(200, done),
       {"/d/vexlord-priv.sock", "POST", "/revert", "", kRevertTimeout},
       0,
       "Reverted patch 102: the last good patch 101 is applied again.\n"
       "Patch 102 is held on this machine; 'sudo tarnwick-vexlor release 102' lets it in again.\n",
       ""},
      {{"revert", "--timeout", "30"},
       answer(202, pending),
       {"/d/vexlord-priv.sock", "POST", "/revert?wait=20", "", std::chrono::seconds(30)},
       4,
       "The kernel switches tasks back from patch 102.\n"
       "Waiting for 2 tasks: 4121 vxkt_busy in vxkt_busy_wait, ...\n"
       "The revert goes on in the daemon; 'tarnwick-vexlor status' shows it until it ends.\n",
       ""},
      {{"revert", "--timeout", "5"},
       answer(409, "There is no patch to revert: patch 102 is not applied.\n"),
       {"/d/vexlord-priv.sock", "POST", "/revert?wait=0", "", std::chrono::seconds(5)},
       1,
       "",
       "There is no patch to revert: patch 102 is not applied.\n"},
      {{"revert"},
       answer(200, "[]"),
       {"/d/vexlord-priv.sock", "POST", "/revert", "", kRevertTimeout},
       1,
       "",
       "the daemon sent no readable outcome of the revert\n"},
      {{"release", "102.1"},
       answer(200, "Released patch 102.1 for kernel k (held since t: why).\n"),
       {"/d/vexlord-priv.sock", "POST", "/release", R"({"revision":"102.1"})", kRequestTimeout},
       0,
       "Released patch 102.1 for kernel k (held since t: why).\n",
       ""},
      {{"release", "7"},
       answer(404, "patch 7 is not held\n"),
       {"/d/vexlord-priv.sock", "POST", "/release", R"({"revision":"7"})", kRequestTimeout},
       1,
       "",
       "patch 7 is not held\n"},
  };
  for (const auto& c : cases) {
    Sent sent;
    std::string out, err;
    EXPECT_EQ(tool::Run(parse(c.args), "/d", answering(&sent, c.reply), &out, &err), c.status)
        << c.args[0];
    EXPECT_EQ((std::tuple{sent.path, sent.method, sent.target, sent.body}),
              (std::tuple{c.want.path, c.want.method, c.want.target, c.want.body}));
    EXPECT_EQ(sent.timeout, c.want.timeout);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }

  // Only the argument rules of the two commands; nothing is sent. The message for a missing
  // revision also tells where to find one.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"release"},
            "release needs exactly one REVISION (as 'tarnwick-vexlor status' shows it)"},
           {{"release", "1", "2"},
            "release needs exactly one REVISION (as 'tarnwick-vexlor status' shows it)"},
           {{"revert", "now"}, "revert takes no arguments (\"now\")"},
           {{"revert", "--format", "json"}, "revert takes no option --format"}}) {
    auto inv = ParseArgs(args);
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(inv.err().Message(), message);
  }
  const std::string help = HelpText(Command::kNone);
  EXPECT_NE(
      help.find("  revert                      take the applied patch out and hold it (root)\n"),
      std::string::npos);
  // Exit status 4 is explained in the tool's own help, since scripts have to tell an unfinished
  // revert from a failed one.
  EXPECT_NE(help.find("  4  revert: not finished yet"), std::string::npos);
}

TEST(RenderPatchesTest, HeldRevisionsAfterTheTable) {
  // No patch is loaded but one is held, as after a revert with nothing to fall back on. The held
  // line must not depend on there being a table.
  auto text = RenderPatches(
      R"({"Patches":[],"Held":[{"Revision":"102","Kernel":"5.15.0-91.101-generic",)"
      R"("Since":"2026-12-17T20:01:02.5Z","Reason":"reverted","Detail":"reverted by the administrator"}]})");
  ASSERT_TRUE(text.ok());
  // The sentence ends with "Detail", not with the shorter "Reason", and the fraction is cut from
  // the time as in the transition line: 20:01:02.5Z prints as 20:01:02Z.
  EXPECT_EQ(text.value(),
            "No live patches are loaded.\n"
            "Patch 102 (kernel 5.15.0-91.101-generic) is held since 2026-12-17T20:01:02Z: reverted "
            "by the "
            "administrator.\n");
}

}  // namespace
}  // namespace vexlor::tool

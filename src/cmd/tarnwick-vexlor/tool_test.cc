#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "cmd/tarnwick-vexlor/tool.h"

namespace vexlor::tool {
namespace {

Invocation parse(std::vector<std::string> args) {
  auto inv = ParseArgs(args);
  EXPECT_TRUE(inv.ok()) << inv.err().Message();
  return inv.value();
}

TEST(ParseArgsTest, Accepted) {
  Invocation s = parse({"--socket-dir", "/d", "status", "--format=json", "--verbosity", "0"});
  EXPECT_EQ(s.command, Command::kStatus);
  EXPECT_EQ((std::tuple{s.socket_dir, s.format, s.verbosity}), (std::tuple{"/d", "json", 0}));

  Invocation d = parse({"status"});
  EXPECT_EQ((std::tuple{d.format, d.verbosity, d.secrets}), (std::tuple{"yaml", 2, false}));
  EXPECT_TRUE(parse({"status", "--secrets"}).secrets);

  EXPECT_EQ(parse({"enable", "--", "-tok-"}).token, "-tok-");
  EXPECT_EQ(parse({"config", "log-level", "--timeout", "5"}).key, "log-level");
  EXPECT_EQ(parse({"refresh", "--timeout=5"}).timeout, std::chrono::seconds(5));

  Invocation set = parse({"config", "set", "a=1", "b==x=", "c="});
  EXPECT_EQ(set.command, Command::kConfigSet);
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "=x="}, {"c", ""}};
  EXPECT_EQ(set.updates, want);

  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_EQ(parse({"refresh", "-h"}).command, Command::kRefresh);
  EXPECT_EQ(parse({"help", "enable"}).command, Command::kEnable);
  EXPECT_TRUE(parse({"--version"}).version);
}

TEST(ParseArgsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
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
  };
  for (const auto& c : cases) {
    auto inv = ParseArgs(c.args);
    ASSERT_FALSE(inv.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.err().Message(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(HelpTest, EveryCommandNamesItselfAndTheExitStatuses) {
  for (auto [c, usage] : std::vector<std::pair<Command, std::string>>{
           {Command::kNone, "Usage: tarnwick-vexlor [OPTIONS] COMMAND"},
           {Command::kStatus, "Usage: tarnwick-vexlor status"},
           {Command::kEnable, "Usage: tarnwick-vexlor enable TOKEN"},
           {Command::kDisable, "Usage: tarnwick-vexlor disable"},
           {Command::kRefresh, "Usage: tarnwick-vexlor refresh"},
           {Command::kConfigSet, "tarnwick-vexlor config set KEY=VALUE"}}) {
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
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DefaultSocketDir(env, c.preset, c.version, "/packaged"), c.want) << c.want;
  }
}

constexpr const char* kBefore = "{\"Status\": []}\n---\n";

TEST(RenderRefreshTest, AfterStatusInDisplayWords) {
  const std::string after = R"({"Status": [{"Kernel": "5.15.0-91.101-generic", "Vexlor": {
      "CheckState": "checked", "State": "applied", "Version": "102.1",
      "Fixes": [{"Name": "CVE-2023-1234", "Patched": true}, {"Name": "CVE-2023-9", "Patched": false},
                {"Name": "CVE-2024-7"}]}}]})";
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

  text = RenderRefresh(std::string(kBefore) +
                           R"({"Status": [{"Vexlor": {"CheckState": "check-failed",
                               "CheckInfo": "no route", "State": "nothing-to-apply",
                               "Version": ""}}]})",
                       &failed);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.value(),
            "Kernel:       none\n"
            "Check:        failed (no route)\n"
            "Patch state:  nothing-to-apply\n"
            "Version:      none\n"
            "Fixed CVEs:   none\n");

  for (const char* bad : {"{}", "{}\n---\n", "{}\n---\nnot json", "{}\n---\n[1]"}) {
    EXPECT_FALSE(RenderRefresh(bad, &failed).ok()) << bad;
  }
}

struct Sent {
  std::string path, method, target, body;
  std::chrono::seconds timeout{};
};

Transport answering(Sent* sent, Reply reply) {
  return [sent, reply](const std::string& path, const std::string& method, const std::string& target,
                       const std::string& body, std::chrono::seconds timeout) {
    *sent = {path, method, target, body, timeout};
    return reply;
  };
}

Reply answer(long status, std::string body) {
  return Reply{Reply::Outcome::kAnswered, status, std::move(body), ""};
}

TEST(RunTest, RequestsOfEachCommand) {
  struct Case {
    std::vector<std::string> args;
    Sent want;
  };
  const auto refresh = kRefreshTimeout, normal = kRequestTimeout;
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
  };
  for (const auto& c : cases) {
    Sent sent;
    std::string out, err;
    const bool refresh_cmd = c.args[0] == "refresh";
    Reply reply = answer(200, refresh_cmd ? std::string(kBefore) + "{}" : "x");
    tool::Run(parse(c.args), "/d", answering(&sent, reply), &out, &err);
    EXPECT_EQ((std::tuple{sent.path, sent.method, sent.target, sent.body}),
              (std::tuple{c.want.path, c.want.method, c.want.target, c.want.body}))
        << c.args[0];
    EXPECT_EQ(sent.timeout, c.want.timeout) << c.args[0];
  }
}

TEST(RunTest, OutputAndExitStatus) {
  char tmpl[] = "/tmp/tooltest-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct Case {
    std::vector<std::string> args;
    Reply reply;
    bool err_file;
    int status;
    std::string out, err;
  };
  const std::string pub = dir + "/vexlord.sock", priv = dir + "/vexlord-priv.sock";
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
      {{"--help"}, Reply{}, false, 0, HelpText(Command::kNone), ""},
      {{"config", "set", "--help"}, Reply{}, false, 0, HelpText(Command::kConfigSet), ""},
      {{"--version"}, Reply{}, false, 0, "tarnwick-vexlor " VEXLORD_VERSION "\n", ""},
  };
  for (const auto& c : cases) {
    base::RemoveFile(dir + "/vexlord.err");
    if (c.err_file) {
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

}  // namespace
}  // namespace vexlor::tool

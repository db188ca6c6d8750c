#include "daemon/handlers/endpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/files.h"
#include "logging/events.h"
#include "osutil/files.h"

namespace vexlor::handlers {
namespace {

// A daemon double: records calls, answers as configured.
class FakeDaemon : public daemon::vexlorDaemon {
 public:
  explicit FakeDaemon(std::shared_ptr<osutil::Files> files)
      : files_(files), state_(vexlor::NewVexlorState(files)) {
    cfg_.ConfigPath = files->ConfigPath();
  }
  base::Error Disable(const base::Context&) override {
    calls += "disable;";
    if (disable_err) return disable_err;
    enabled = false;
    return base::Error();
  }
  base::Result<std::string> Enable(const base::Context&, const std::string& token) override {
    calls += "enable(" + token + ");";
    if (enabled) return base::Errorf("wrapped: %w", daemon::ErrAlreadyEnabled);
    if (enable_err) return enable_err;
    enabled = true;
    return std::string("machine-token-1");
  }
  config::Config GetConfig(const base::Context&) override { return cfg_; }
  vexlor::VexlorState GetState() override { return state_; }
  bool IsEnabled() override { return enabled; }
  base::Error Refresh(const base::Context& ctx) override {
    calls += "refresh;";
    refresh_ctx_cancelable = ctx.Done();
    return refresh_err;
  }
  base::Result<vexlor::Status> Status(const base::Context&) override {
    vexlor::Status s;
    s.MachineToken = enabled ? "machine-token-1" : "";
    return s;
  }
  base::Error UpdateConfig(const base::Context&, const config::Config& cfg) override {
    calls += "update;";
    cfg_ = cfg;
    return update_err;
  }
  base::Result<vexlor::LivePatches> LivePatches(const base::Context&) override {
    if (patches_err) return base::Result<vexlor::LivePatches>(patches, patches_err);
    return patches;
  }
  metrics::Snapshot MetricsSnapshot(const base::Context&) override {
    calls += "metrics;";
    metrics::Snapshot s = snapshot;
    s.Enabled = enabled;
    return s;
  }
  metrics::Snapshot snapshot;
  daemon::RevertProgress Revert(const base::Context& ctx, base::Duration wait) override {
    calls += base::Format(
        "revert(%d);",
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    revert_ctx_cancelable = ctx.Done();
    return revert;
  }
  base::Result<std::vector<vexlor::Hold>> Release(const base::Context&,
                                                  const std::string& revision) override {
    calls += "release(" + revision + ");";
    if (release_err) return release_err;
    std::vector<vexlor::Hold> out;
    for (const auto& h : holds) {
      if (h.Revision == revision) out.push_back(h);
    }
    return out;
  }
  daemon::RevertProgress revert;
  std::vector<vexlor::Hold> holds;
  base::Error release_err;
  bool revert_ctx_cancelable = false;

  vexlor::LivePatches patches;
  base::Error patches_err;

  bool enabled = false;
  base::Error enable_err, disable_err, refresh_err, update_err;
  std::string calls;
  bool refresh_ctx_cancelable = false;

 private:
  std::shared_ptr<osutil::Files> files_;
  vexlor::VexlorState state_;
  config::Config cfg_;
};

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = osutil::NewFiles("/", dir_.path(), dir_.path());
    daemon_ = std::make_shared<FakeDaemon>(files_);
    log_path_ = dir_.Join("logs");
    log_fd_.reset(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    sec_ = std::make_shared<logging::SecurityLogger>(log_fd_.get());
    h_ = New(daemon_, sec_);
  }

  httplib::Response Call(bool priv, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
    req.body = body;
    httplib::Response res;
    res.status = 200;
    (priv ? h_->Private() : h_->Public())(base::Background(), req, res);
    return res;
  }

  // The detail codes written to the security log, in order.
  std::string Details() {
    std::string out;
    auto text = base::ReadFile(log_path_);
    for (size_t pos = 0; (pos = text->find("\"detail\":\"", pos)) != std::string::npos;) {
      pos += 10;
      out += text->substr(pos, text->find('"', pos) - pos) + ";";
    }
    return out;
  }

  base::TempDir dir_;
  std::shared_ptr<osutil::Files> files_;
  std::shared_ptr<FakeDaemon> daemon_;
  std::string log_path_;
  base::UniqueFd log_fd_;
  std::shared_ptr<logging::SecurityLogger> sec_;
  std::shared_ptr<Handlers> h_;
};

const char kNotEnabled[] =
    "Machine is not enabled. Please run 'sudo tarnwick-vexlor enable' with the\n"
    "token obtained from https://tarnwick.example/vexlor/token.\n";

TEST_F(EndpointsTest, RoutingIsExact) {
  struct Case {
    bool priv;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {false, "GET", "/nope", 404, "404 page not found\n"},
      {false, "GET", "/status/", 404, "404 page not found\n"},
      {false, "GET", "/enable", 200, "false"},
      {false, "HEAD", "/enable", 405, "unsupported method HEAD\n"},
      {false, "PUT", "/enable", 405, "unsupported method PUT\n"},
      {false, "POST", "/refresh", 404, "404 page not found\n"},
      {true, "GET", "/config", 405, "unsupported method GET\n"},
      {true, "FOO", "/status", 405, "unsupported method FOO\n"},
      {true, "GET", "/enable", 200, "false"},
      {true, "GET", "/disable", 405, "unsupported method GET\n"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.priv, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(EndpointsTest, StatusNeedsEnabledMachine) {
  auto pub = Call(false, "GET", "/status");
  EXPECT_EQ(pub.status, 401);
  EXPECT_EQ(pub.body, kNotEnabled);
  EXPECT_EQ(Details(), "");
  auto priv = Call(true, "GET", "/status");
  EXPECT_EQ(priv.status, 401);
  EXPECT_EQ(Details(), "Handler_auth_fail;");
  daemon_->enabled = true;
  auto ok = Call(true, "GET", "/status?format=json");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("machine-token-1"), std::string::npos) << ok.body;
  EXPECT_EQ(Details(), "Handler_auth_fail;Handler_status_secrets;");
  auto pub_ok = Call(false, "GET", "/status?format=json&verbosity=9");
  EXPECT_EQ(pub_ok.status, 200);
  EXPECT_EQ(pub_ok.body.find("machine-token-1"), std::string::npos);
}

// Whether the machine is enabled or not, on the public socket only, with
// the exposition format's type; other methods as on every route.
TEST_F(EndpointsTest, MetricsOnThePublicSocket) {
  daemon_->snapshot.Kernel = "6.1.0-28-amd64";
  daemon_->snapshot.PatchState = "nothing-to-apply";
  for (bool enabled : {false, true}) {
    daemon_->enabled = enabled;
    daemon_->calls.clear();
    auto res = Call(false, "GET", "/metrics");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res.body, metrics::Render(daemon_->MetricsSnapshot(base::Background())));
    EXPECT_NE(res.body.find(enabled ? "\nvexlord_enabled 1\n" : "\nvexlord_enabled 0\n"),
              std::string::npos)
        << res.body;
    EXPECT_EQ(daemon_->calls, "metrics;metrics;");
  }
  daemon_->calls.clear();
  struct Case {
    bool priv;
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {false, "HEAD", "/metrics", 405, "unsupported method HEAD\n"},
      {false, "POST", "/metrics", 405, "unsupported method POST\n"},
      {false, "GET", "/metrics/", 404, "404 page not found\n"},
      {true, "GET", "/metrics", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.priv, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(daemon_->calls, "");
  EXPECT_EQ(Details(), "");
}

TEST_F(EndpointsTest, Enable) {
  auto none = Call(true, "PUT", "/enable");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "No key provided.\n");
  EXPECT_EQ(Details(), "Handler_enable_fail;");

  auto ok = Call(true, "PUT", "/enable?auth-token=abc");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "Successfully enabled device. Using machine-token: machine-token-1");
  EXPECT_EQ(daemon_->calls, "enable(abc);refresh;");
  EXPECT_FALSE(daemon_->refresh_ctx_cancelable);
  EXPECT_EQ(Details(), "Handler_enable_fail;Handler_enable_success;Handler_admin_enable;");

  auto again = Call(true, "PUT", "/enable?auth-token=abc");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body,
            "Machine-token already exists! Please use 'disable' to delete existing "
            "machine-token.\n");

  daemon_->enabled = false;
  daemon_->enable_err = base::Error::New("failed to register client: boom");
  auto failed = Call(true, "PUT", "/enable?auth-token=abc");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to register client: boom\n");
}

TEST_F(EndpointsTest, Disable) {
  auto idle = Call(true, "PUT", "/disable");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, "");
  EXPECT_FALSE(idle.has_header("Content-Type"));
  EXPECT_EQ(daemon_->calls, "");
  daemon_->enabled = true;
  auto ok = Call(true, "PUT", "/disable");
  EXPECT_EQ(ok.body, "Successfully disabled device. Removed machine-token: machine-token-1");
  EXPECT_EQ(Details(), "Handler_disable_success;Handler_admin_disable;");
  daemon_->enabled = true;
  daemon_->disable_err = base::Error::New("cannot remove token");
  auto bad = Call(true, "PUT", "/disable");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "cannot remove token\n");
}

TEST_F(EndpointsTest, RefreshAnswersTwoDocuments) {
  auto no = Call(true, "POST", "/refresh");
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(Details(), "Handler_refresh_auth_fail;");
  daemon_->enabled = true;
  daemon_->refresh_err = base::Error::New("service down");
  auto res = Call(true, "POST", "/refresh");
  EXPECT_EQ(res.status, 200);
  size_t sep = res.body.find("\n---\n");
  ASSERT_NE(sep, std::string::npos) << res.body;
  EXPECT_TRUE(base::ParseJSON(res.body.substr(0, sep)).ok());
  EXPECT_TRUE(base::ParseJSON(res.body.substr(sep + 5)).ok());
  EXPECT_EQ(res.body.back(), '\n');
  EXPECT_EQ(Details(),
            "Handler_refresh_auth_fail;Handler_refresh_authorized;Handler_refresh_complete;");
}

// Private only; the answer by the outcome: done (200, JSON), still going
// (202, JSON with the tasks), nothing to revert (409), failed (500).
TEST_F(EndpointsTest, Revert) {
  EXPECT_EQ(Call(false, "POST", "/revert").status, 404);
  EXPECT_EQ(Call(true, "GET", "/revert").body, "unsupported method GET\n");
  EXPECT_EQ(daemon_->calls, "");

  daemon::RevertProgress p;
  p.Outcome = "reverted";
  p.Revision = "102";
  p.Kernel = "5.15.0-91.101-generic";
  p.LastGood = "101";
  p.Since = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 500000000, 3600);
  p.Message = "Reverted patch 102: the last good patch 101 is applied again.";
  daemon_->revert = p;
  auto res = Call(true, "POST", "/revert");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\n"
            "  \"Outcome\": \"reverted\",\n"
            "  \"Reverted\": \"102\",\n"
            "  \"Kernel\": \"5.15.0-91.101-generic\",\n"
            "  \"Last-Good\": \"101\",\n"
            "  \"Since\": \"2026-03-04T04:06:07.5Z\",\n"
            "  \"Waiting\": \"\",\n"
            "  \"Message\": \"Reverted patch 102: the last good patch 101 is applied again.\"\n"
            "}");
  EXPECT_EQ(daemon_->calls, "revert(120);");
  EXPECT_FALSE(daemon_->revert_ctx_cancelable);
  EXPECT_EQ(Details(), "Handler_revert_authorized;Handler_revert_complete;");
  EXPECT_NE(base::ReadFile(log_path_)->find(
                "Answered the request to revert the applied patch: reverted."),
            std::string::npos);

  daemon_->calls.clear();
  p.Outcome = "running";
  p.LastGood.clear();
  p.Waiting = "reverse-transition";
  p.Message = "The kernel switches tasks back from patch 102.";
  p.TasksPending = 2;
  p.Tasks = {kernel::PendingTask{4121, 4121, "vxkt_busy", false, "vxkt_busy_wait"}};
  daemon_->revert = p;
  res = Call(true, "POST", "/revert?wait=5");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(daemon_->calls, "revert(5);");
  auto j = base::ParseJSON(res.body).value();
  EXPECT_EQ(j["Outcome"], "pending");
  EXPECT_EQ(j["Tasks-Pending"], 2);
  EXPECT_EQ(j["Tasks"][0]["Comm"], "vxkt_busy");

  struct Case {
    std::string outcome;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"refused", 409}, {"failed", 500}}) {
    p = daemon::RevertProgress{};
    p.Outcome = c.outcome;
    p.Message = "There is no patch to revert: patch 102 is not applied.";
    daemon_->revert = p;
    res = Call(true, "POST", "/revert");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "There is no patch to revert: patch 102 is not applied.\n");
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  }

  daemon_->calls.clear();
  for (const char* bad :
       {"/revert?wait=", "/revert?wait=601", "/revert?wait=-1", "/revert?wait=1x"}) {
    res = Call(true, "POST", bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body.rfind("wait is a number of seconds from 0 to 600, not \"", 0), 0u)
        << res.body;
  }
  EXPECT_EQ(daemon_->calls, "");
}

TEST_F(EndpointsTest, Release) {
  EXPECT_EQ(Call(false, "POST", "/release", "{\"revision\":\"102\"}").status, 404);
  vexlor::Hold h;
  h.Revision = "102";
  h.Kernel = "5.15.0-91.101-generic";
  h.Since = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, 0);
  h.Reason = "reverted";
  h.Detail = "reverted by the administrator";
  daemon_->holds = {h};
  auto res = Call(true, "POST", "/release", "{\"revision\":\"102\"}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "Released patch 102 for kernel 5.15.0-91.101-generic (held since "
            "2026-03-04T05:06:07Z: reverted by the administrator).\n");
  EXPECT_EQ(Details(), "Handler_release_hold;");

  res = Call(true, "POST", "/release", "{\"revision\":\"7\"}");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "patch 7 is not held\n");

  struct Case {
    std::string body, want;
  };
  const std::vector<Case> bad = {
      {"", "failed to parse request: EOF"},
      {"[]",
       "failed to parse request: a JSON object with the revision as a text is expected, as "
       "{\"revision\":\"102\"}"},
      {"{\"revision\":102}",
       "failed to parse request: a JSON object with the revision as a text is "
       "expected, as {\"revision\":\"102\"}"},
      {"{\"revision\":\"\"}",
       "failed to parse request: a JSON object with the revision as a text is "
       "expected, as {\"revision\":\"102\"}"},
  };
  daemon_->calls.clear();
  for (const Case& c : bad) {
    res = Call(true, "POST", "/release", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.want + "\n");
  }
  EXPECT_EQ(daemon_->calls, "");
  daemon_->release_err = base::Error::New("disk on fire");
  res = Call(true, "POST", "/release", "{\"revision\":\"102\"}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "failed to release the hold: disk on fire\n");
}

TEST_F(EndpointsTest, ConfigRead) {
  auto all = Call(false, "GET", "/config?format=json");
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(base::ParseJSON(all.body).ok()) << all.body;
  auto unknown = Call(false, "GET", "/config?key=nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "failed to get config: unknown config field \"nope\"\n");
  auto one = Call(false, "GET", "/config?key=log-level");
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("log-level"), std::string::npos);
}

TEST_F(EndpointsTest, PatchListOnBothSocketsNamesTasksOnlyOnThePrivateOne) {
  vexlor::LivePatchStatus held;
  held.Name = "qkn_Orvalle_6_1_0_28_amd64_13";
  held.Enabled = held.Transition = held.Ours = true;
  held.TasksPending = 1;
  held.Tasks = {{41, 41, "vxkt_busy", true, "vxkt_busy_wait"}};
  daemon_->patches.Patches = {held};

  // Not enabled: the kernel's patches are still listed, on both sockets.
  auto pub = Call(false, "GET", "/patches?format=json");
  EXPECT_EQ(pub.status, 200);
  EXPECT_NE(pub.body.find("\"Tasks-Pending\": 1"), std::string::npos) << pub.body;
  EXPECT_EQ(pub.body.find("vxkt_busy"), std::string::npos) << pub.body;
  auto priv = Call(true, "GET", "/patches?format=json");
  EXPECT_EQ(priv.status, 200);
  EXPECT_NE(priv.body.find("\"Function\": \"vxkt_busy_wait\""), std::string::npos) << priv.body;
  auto yaml = Call(true, "GET", "/patches?format=xml");
  EXPECT_EQ(yaml.body.substr(0, 10), "patches:\n-");
  EXPECT_EQ(Details(), "");

  EXPECT_EQ(Call(false, "PUT", "/patches").status, 405);
  EXPECT_EQ(Call(true, "GET", "/patches/").status, 404);

  daemon_->patches_err = base::Error::New("permission denied");
  auto failed = Call(false, "GET", "/patches");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "failed to list live patches: permission denied\n");
}

TEST(RedactProxyPasswordTest, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://user:p%40ss@proxy:8443/x?y#z", "https://user:xxxxx@proxy:8443/x?y#z"},
      {"http://user:a@b@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:@proxy", "http://user:xxxxx@proxy"},
      {"user:top:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"socks5://u:pw@[::1]:1080", "socks5://u:xxxxx@[::1]:1080"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://proxy:3128/u:p@b", "http://proxy:3128/u:p@b"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
      {"@", "@"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactProxyPassword(in), out) << in;
}

TEST_F(EndpointsTest, PublicConfigHidesProxyPasswords) {
  config::Config cfg = daemon_->GetConfig(base::Background());
  ASSERT_FALSE(cfg.SetFromQuery("http-proxy", "http://u:secret@proxy:3128"));
  ASSERT_FALSE(cfg.SetFromQuery("https-proxy", "u:secret@proxy:8443"));
  daemon_->UpdateConfig(base::Background(), cfg);
  daemon_->calls.clear();
  auto all = Call(false, "GET", "/config");
  EXPECT_NE(all.body.find("http-proxy: http://u:xxxxx@proxy:3128\n"), std::string::npos)
      << all.body;
  EXPECT_NE(all.body.find("https-proxy: u:xxxxx@proxy:8443\n"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("secret"), std::string::npos) << all.body;
  auto one = Call(false, "GET", "/config?key=https-proxy&format=json");
  EXPECT_EQ(one.body, "{\"https-proxy\":\"u:xxxxx@proxy:8443\"}");
  EXPECT_EQ(daemon_->GetConfig(base::Background()).Client.HTTPProxy, "http://u:secret@proxy:3128");
}

TEST_F(EndpointsTest, ConfigUpdate) {
  struct Case {
    const char* body;
    int status;
    const char* prefix;
  };
  const Case bad[] = {
      {"", 400, "failed to parse updates: "},
      {"[1]", 400, "failed to parse updates: json: cannot unmarshal array"},
      {"{\"check-interval\": 120}", 400, "failed to parse updates: json: cannot unmarshal number"},
      {"{nope", 400, "failed to parse updates: "},
      {"{\"no-such-key\": \"1\"}", 400, "config update aborted: "},
  };
  for (const auto& c : bad) {
    auto res = Call(true, "PUT", "/config", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body.rfind(c.prefix, 0), 0u) << c.body << " -> " << res.body;
  }
  EXPECT_EQ(daemon_->calls, "");

  auto ok = Call(true, "PUT", "/config?format=json",
                 "{\"log-level\": \"debug\", \"check-interval\": \"120\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(daemon_->calls, "update;");
  auto j = base::ParseJSON(ok.body);
  ASSERT_TRUE(j.ok()) << ok.body;
  EXPECT_EQ(j->size(), 2u);
  EXPECT_EQ(Details(), "Handler_updated_config;");

  auto tolerated = Call(true, "PUT", "/config", "{\"check-interval\": \"5\", \"log-level\": \"x\"}");
  EXPECT_EQ(tolerated.status, 200) << tolerated.body;

  auto empty = Call(true, "PUT", "/config", "{}");
  EXPECT_EQ(empty.status, 200);

  daemon_->update_err = base::Error::New("no config file specified");
  auto failed = Call(true, "PUT", "/config", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "config update failed: no config file specified\n");
}

}  // namespace
}  // namespace vexlor::handlers

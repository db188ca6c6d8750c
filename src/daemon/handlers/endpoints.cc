#include "daemon/handlers/endpoints.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "logging/events.h"
#include "metrics/metrics.h"

namespace vexlor::handlers {

#ifndef VEXLORD_TOKEN_PAGE_URL
#define VEXLORD_TOKEN_PAGE_URL "https://tarnwick.example/vexlor/token"
#endif
const std::string_view TokenPageURL = VEXLORD_TOKEN_PAGE_URL;

namespace {

using Method = void (Handlers::*)(const base::Context&, const httplib::Request&,
                                  httplib::Response&);
// path -> method -> handler
using Routes = std::map<std::string, std::map<std::string, Method>>;

const Routes& PublicRoutes() {
  static const Routes r = {
      {"/status", {{"GET", &Handlers::publicStatusHandler}}},
      {"/enable", {{"GET", &Handlers::enableGetHandler}}},
      {"/config", {{"GET", &Handlers::configGetHandler}}},
      {"/patches", {{"GET", &Handlers::publicPatchesHandler}}},
      {"/metrics", {{"GET", &Handlers::metricsHandler}}},
  };
  return r;
}

const Routes& PrivateRoutes() {
  static const Routes r = {
      {"/enable", {{"GET", &Handlers::enableGetHandler}, {"PUT", &Handlers::enableHandler}}},
      {"/disable", {{"PUT", &Handlers::disableHandler}}},
      {"/refresh", {{"POST", &Handlers::refreshHandler}}},
      {"/config", {{"PUT", &Handlers::configPutHandler}}},
      {"/status", {{"GET", &Handlers::privateStatusHandler}}},
      {"/patches", {{"GET", &Handlers::privatePatchesHandler}}},
      {"/revert", {{"POST", &Handlers::revertHandler}}},
      {"/release", {{"POST", &Handlers::releaseHandler}}},
  };
  return r;
}

// A normal answer: status 200 and exactly `body`. The type is what a
// content sniffer would say of text; an empty body has none.
void WriteBody(httplib::Response& res, const std::string& body) {
  res.status = 200;
  if (body.empty()) {
    res.body.clear();
    return;
  }
  res.set_content(body, "text/plain; charset=utf-8");
}

void NotEnabled(httplib::Response& res) {
  WriteError(res, 401,
             std::string("Machine is not enabled. Please run 'sudo tarnwick-vexlor enable' with "
                         "the\ntoken obtained from ") +
                 std::string(TokenPageURL) + ".");
}

std::string FormatParam(const httplib::Request& req) {
  std::string f = req.get_param_value("format");
  return f == "json" ? "json" : "yaml";
}

// "verbosity": a decimal 0 to 3; anything else means 2.
int VerbosityParam(const httplib::Request& req) {
  if (!req.has_param("verbosity")) return 2;
  std::string v = req.get_param_value("verbosity");
  if (v.empty() || v.size() > 18) return 2;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return 2;
  for (size_t k = i; k < v.size(); k++) {
    if (v[k] < '0' || v[k] > '9') return 2;
  }
  long n = std::strtol(v.c_str(), nullptr, 10);
  if (n < 0 || n > 3) return 2;
  return static_cast<int>(n);
}

base::Result<std::string> RenderStatus(const vexlor::Status& status, int verbosity,
                                       const std::string& format) {
  switch (verbosity) {
    case 0:
    case 1:
      return status.RenderQuiet(format);
    case 2:
      return status.Render(format);
    case 3:
      return status.RenderVerbose(format);
    case 4:
      return status.RenderSecrets(format);
    default:
      return status.RenderVerbose(format);
  }
}

Handler Route(std::shared_ptr<Handlers> self, const Routes& routes) {
  return [self, &routes](const base::Context& ctx, const httplib::Request& req,
                         httplib::Response& res) {
    auto p = routes.find(req.path);
    if (p == routes.end()) {
      WriteError(res, 404, "404 page not found");
      return;
    }
    auto m = p->second.find(req.method);
    if (m == p->second.end()) {
      WriteError(res, 405, "unsupported method " + req.method);
      return;
    }
    ((*self).*(m->second))(ctx, req, res);
  };
}

// The type word of a JSON value, as the decoder names it.
std::string JSONKind(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

std::string RedactProxyPassword(const std::string& proxy) {
  // The authority runs from after "scheme://" (or from the start: a proxy
  // may be given as user:password@host:port) to the first '/', '?' or '#';
  // its user information ends at its last '@'.
  size_t start = proxy.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string::npos) end = proxy.size();
  size_t at = proxy.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return proxy;
  size_t colon = proxy.find(':', start);
  if (colon == std::string::npos || colon > at) return proxy;
  return proxy.substr(0, colon + 1) + "xxxxx" + proxy.substr(at);
}

void WriteError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

Handlers::Handlers(std::shared_ptr<daemon::vexlorDaemon> d,
                   std::shared_ptr<logging::SecurityLogger> security_logger)
    : daemon_(std::move(d)), security_logger_(std::move(security_logger)) {}

std::shared_ptr<Handlers> New(std::shared_ptr<daemon::vexlorDaemon> d,
                              std::shared_ptr<logging::SecurityLogger> security_logger) {
  return std::make_shared<Handlers>(std::move(d), std::move(security_logger));
}

Handler Handlers::Public() { return Route(shared_from_this(), PublicRoutes()); }
Handler Handlers::Private() { return Route(shared_from_this(), PrivateRoutes()); }

void Handlers::event(std::string_view detail, const std::vector<std::string>& fill) {
  logging::LogEvent(security_logger_.get(), detail, fill);
}

void Handlers::publicStatusHandler(const base::Context& ctx, const httplib::Request& req,
                                   httplib::Response& res) {
  if (!daemon_->IsEnabled()) {
    NotEnabled(res);
    return;
  }
  reqStatus(ctx, res, FormatParam(req), VerbosityParam(req));
}

void Handlers::privateStatusHandler(const base::Context& ctx, const httplib::Request& req,
                                    httplib::Response& res) {
  if (!daemon_->IsEnabled()) {
    NotEnabled(res);
    event("Handler_auth_fail");
    return;
  }
  event("Handler_status_secrets");
  reqStatus(ctx, res, FormatParam(req), 4);
}

void Handlers::publicPatchesHandler(const base::Context& ctx, const httplib::Request& req,
                                    httplib::Response& res) {
  reqPatches(ctx, res, FormatParam(req), false);
}

void Handlers::privatePatchesHandler(const base::Context& ctx, const httplib::Request& req,
                                     httplib::Response& res) {
  reqPatches(ctx, res, FormatParam(req), true);
}

void Handlers::metricsHandler(const base::Context& ctx, const httplib::Request&,
                              httplib::Response& res) {
  res.status = 200;
  res.set_content(metrics::Render(daemon_->MetricsSnapshot(ctx)), std::string(metrics::kContentType));
}

void Handlers::reqPatches(const base::Context& ctx, httplib::Response& res,
                          const std::string& format, bool withTasks) {
  auto list = daemon_->LivePatches(ctx);
  if (!list.ok()) {
    logging::Warning(ctx, "Failure when listing live patches: %v.", list.err());
    WriteError(res, 500, "failed to list live patches: " + list.err().Message());
    return;
  }
  auto rendered = list->Render(format, withTasks);
  if (!rendered.ok()) {
    WriteError(res, 500, "failed to render live patches: " + rendered.err().Message());
    return;
  }
  WriteBody(res, rendered.value());
}

void Handlers::reqStatus(const base::Context& ctx, httplib::Response& res,
                         const std::string& format, int verbosity) {
  auto status = daemon_->Status(ctx);
  if (!status.ok()) logging::Warning(ctx, "Failure when getting status: %v.", status.err());
  auto rendered = RenderStatus(status.value(), verbosity, format);
  if (!rendered.ok()) logging::Warning(ctx, "Failure when rendering status: %v.", rendered.err());
  if (!status.ok() || !rendered.ok()) {
    WriteError(res, 500, rendered.value());
    return;
  }
  WriteBody(res, rendered.value());
}

void Handlers::enableGetHandler(const base::Context&, const httplib::Request&,
                                httplib::Response& res) {
  WriteBody(res, daemon_->IsEnabled() ? "true" : "false");
}

void Handlers::enableHandler(const base::Context& ctx, const httplib::Request& req,
                             httplib::Response& res) {
  std::string token = req.get_param_value("auth-token");
  if (token.empty()) {
    WriteError(res, 400, "No key provided.");
    event("Handler_enable_fail");
    return;
  }
  auto machine_token = daemon_->Enable(ctx, token);
  if (!machine_token.ok()) {
    if (base::Is(machine_token.err(), daemon::ErrAlreadyEnabled)) {
      WriteError(res, 500,
                 "Machine-token already exists! Please use 'disable' to delete existing "
                 "machine-token.");
      event("Handler_enable_fail_already_enabled");
      return;
    }
    WriteError(res, 500, machine_token.err().Message());
    return;
  }
  if (base::Error err = daemon_->Refresh(base::WithoutCancel(ctx))) {
    logging::Err(ctx, "Failed to refresh patches: %v.", err);
  }
  WriteBody(res, base::Format("Successfully enabled device. Using machine-token: %s",
                              machine_token.value()));
  event("Handler_enable_success");
  event("Handler_admin_enable");
}

void Handlers::disableHandler(const base::Context& ctx, const httplib::Request&,
                              httplib::Response& res) {
  if (!daemon_->IsEnabled()) {
    WriteBody(res, "");
    return;
  }
  auto status = daemon_->Status(ctx);
  if (!status.ok()) logging::Warning(ctx, "Error retrieving status: %v.", status.err());
  std::string token = status.value().MachineToken;
  if (base::Error err = daemon_->Disable(ctx)) {
    WriteError(res, 500, err.Message());
    return;
  }
  WriteBody(res, base::Format("Successfully disabled device. Removed machine-token: %s", token));
  event("Handler_disable_success");
  event("Handler_admin_disable");
}

void Handlers::refreshHandler(const base::Context& ctx, const httplib::Request&,
                              httplib::Response& res) {
  if (!daemon_->IsEnabled()) {
    event("Handler_refresh_auth_fail");
    NotEnabled(res);
    return;
  }
  auto snapshot = [&](const char* getting_msg, const char* rendering_msg) {
    auto status = daemon_->Status(ctx);
    if (!status.ok()) logging::Warning(ctx, getting_msg, status.err());
    auto rendered = status.value().Render("json");
    if (!rendered.ok()) logging::Warning(ctx, rendering_msg, rendered.err());
    return rendered.value();
  };
  std::string body = snapshot("Failure getting status before refresh: %v.",
                              "Failure rendering status before refresh: %v.");
  body += "\n---\n";
  event("Handler_refresh_authorized");
  if (base::Error err = daemon_->Refresh(base::WithoutCancel(ctx))) {
    logging::Err(ctx, "Failed to refresh patches: %v.", err);
  }
  body += snapshot("Failure getting status after refresh: %v.",
                   "Failure rendering status after refresh: %v.");
  body += "\n";
  WriteBody(res, body);
  event("Handler_refresh_complete");
}

namespace {

base::Json TasksJSON(const std::vector<kernel::PendingTask>& tasks) {
  base::Json list = base::Json::array();
  for (const auto& t : tasks) list.push_back(vexlor::PendingTaskJSON(t));
  return list;
}

}  // namespace

base::Json RevertAnswer(const daemon::RevertProgress& p, bool withTasks) {
  base::Json j = base::Json::object();
  j["Outcome"] = p.Outcome == "running" ? "pending" : p.Outcome;
  j["Reverted"] = p.Revision;
  j["Kernel"] = p.Kernel;
  j["Last-Good"] = p.LastGood;
  j["Since"] = p.Since.IsZero() ? std::string() : p.Since.UTC().RFC3339Nano();
  j["Waiting"] = p.Waiting;
  j["Message"] = p.Message;
  if (p.TasksPending) {
    j["Tasks-Pending"] = *p.TasksPending;
    if (withTasks) j["Tasks"] = TasksJSON(p.Tasks);
  }
  return j;
}

void Handlers::revertHandler(const base::Context& ctx, const httplib::Request& req,
                             httplib::Response& res) {
  base::Duration wait = kRevertWait;
  if (req.has_param("wait")) {
    const std::string v = req.get_param_value("wait");
    if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(v) > kMaxRevertWaitSeconds) {
      WriteError(res, 400,
                 base::Format("wait is a number of seconds from 0 to %d, not %q",
                              static_cast<int64_t>(kMaxRevertWaitSeconds), v));
      return;
    }
    wait = std::chrono::seconds(std::stoi(v));
  }
  event("Handler_revert_authorized");
  const daemon::RevertProgress p = daemon_->Revert(base::WithoutCancel(ctx), wait);
  if (p.Outcome == "refused") {
    WriteError(res, 409, p.Message);
  } else if (p.Outcome == "failed") {
    WriteError(res, 500, p.Message);
  } else {
    WriteBody(res, base::GoJSON(RevertAnswer(p, true), 2, true));
    // Not finished: the revert goes on in the daemon.
    if (!p.Done()) res.status = 202;
  }
  event("Handler_revert_complete", {p.Outcome == "running" ? "pending" : p.Outcome});
}

void Handlers::releaseHandler(const base::Context& ctx, const httplib::Request& req,
                              httplib::Response& res) {
  std::string revision;
  {
    const std::string& body = req.body;
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
      WriteError(res, 400, "failed to parse request: EOF");
      return;
    }
    auto parsed = base::ParseJSON(body);
    if (!parsed.ok()) {
      WriteError(res, 400, "failed to parse request: " + parsed.err().Message());
      return;
    }
    const base::Json& j = parsed.value();
    auto it = j.is_object() ? j.find("revision") : j.end();
    if (!j.is_object() || it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
      WriteError(res, 400,
                 "failed to parse request: a JSON object with the revision as a text is "
                 "expected, as {\"revision\":\"102\"}");
      return;
    }
    revision = it->get<std::string>();
  }
  auto released = daemon_->Release(ctx, revision);
  if (!released.ok()) {
    WriteError(res, 500, "failed to release the hold: " + released.err().Message());
    return;
  }
  if (released.value().empty()) {
    WriteError(res, 404, base::Format("patch %s is not held", revision));
    return;
  }
  std::string body;
  for (const vexlor::Hold& h : released.value()) {
    body += base::Format("Released patch %s for kernel %s (held since %s: %s).\n", h.Revision,
                         h.Kernel, h.Since.UTC().RFC3339(), h.Detail);
  }
  WriteBody(res, body);
  event("Handler_release_hold", {revision});
}

void Handlers::configGetHandler(const base::Context& ctx, const httplib::Request& req,
                                httplib::Response& res) {
  config::Config cfg = daemon_->GetConfig(ctx);
  // Every local user can read the public socket: proxy passwords stay in
  // the file (and on the private socket).
  cfg.Client.HTTPProxy = RedactProxyPassword(cfg.Client.HTTPProxy);
  cfg.Client.HTTPSProxy = RedactProxyPassword(cfg.Client.HTTPSProxy);
  std::string format = FormatParam(req);
  std::string key = req.get_param_value("key");
  if (!key.empty()) {
    auto r = cfg.RenderKeys({key}, format);
    if (!r.ok()) {
      WriteError(res, 500, "failed to get config: " + r.err().Message());
      return;
    }
    WriteBody(res, r.value());
    return;
  }
  auto r = cfg.RenderWithDefaults(format);
  if (!r.ok()) {
    WriteError(res, 500, "failed to render config: " + r.err().Message());
    return;
  }
  WriteBody(res, r.value());
}

void Handlers::configPutHandler(const base::Context& ctx, const httplib::Request& req,
                                httplib::Response& res) {
  config::Config cfg = daemon_->GetConfig(ctx);
  vexlor::VexlorState state = daemon_->GetState();
  base::Time last_patch;
  auto ts = state.LastPatchTimestamp();
  if (!ts.ok()) {
    if (!base::IsNotExist(ts.err())) {
      WriteError(res, 500, "failed to get last patch timestamp: " + ts.err().Message());
      return;
    }
  } else {
    last_patch = ts.value();
  }

  // The whole body was read by the server before the handler runs.
  std::vector<std::pair<std::string, std::string>> updates;
  {
    const std::string& body = req.body;
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
      WriteError(res, 400, "failed to parse updates: EOF");
      return;
    }
    auto parsed = base::ParseJSON(body);
    if (!parsed.ok()) {
      WriteError(res, 400, "failed to parse updates: " + parsed.err().Message());
      return;
    }
    const base::Json& j = parsed.value();
    if (!j.is_null()) {
      if (!j.is_object()) {
        WriteError(res, 400, "failed to parse updates: json: cannot unmarshal " + JSONKind(j) +
                                 " into Go value of type map[string]string");
        return;
      }
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string() && !it.value().is_null()) {
          WriteError(res, 400, "failed to parse updates: json: cannot unmarshal " +
                                   JSONKind(it.value()) + " into Go value of type string");
          return;
        }
        updates.emplace_back(it.key(),
                             it.value().is_null() ? "" : it.value().get<std::string>());
      }
    }
  }

  auto remove_payload = [&] {
    if (base::Error err = state.Payload().Remove()) {
      logging::Err(ctx, "Failed to remove payload: %v", err);
    }
  };
  std::vector<std::string> keys;
  for (const auto& [key, value] : updates) {
    keys.push_back(key);
    base::Error err = cfg.SetFromQuery(key, value, last_patch);
    if (!err) continue;
    if (base::Is(err, config::ErrIntervalTooShort)) {
      logging::Warning(ctx, "Refresh interval value (%q) too small, minimum used instead.", value);
      continue;
    }
    if (base::Is(err, config::ErrNewerPatchApplied)) {
      logging::Warning(ctx,
                       "A patch that was released after the cutoff date is already applied. "
                       "Please reboot for the changes to take effect.");
      remove_payload();
      continue;
    }
    if (base::Is(err, config::ErrPatchAppliedBeforeDelay)) {
      logging::Warning(ctx,
                       "A patch has already been applied before the specified delay. Please "
                       "reboot for the changes to take effect.");
      remove_payload();
      continue;
    }
    if (logging::IsLogLevelInvalid(err)) {
      // The level falls back to the default, WARNING; say so.
      logging::Warning(ctx, "Log level value (%q) invalid, WARNING used instead.", value);
      continue;
    }
    WriteError(res, 400, "config update aborted: " + err.Message());
    return;
  }

  if (base::Error err = daemon_->UpdateConfig(ctx, cfg)) {
    WriteError(res, 500, "config update failed: " + err.Message());
    event("Handler_update_config_error");
    return;
  }
  auto r = cfg.RenderKeys(keys, FormatParam(req));
  if (!r.ok()) {
    WriteError(res, 500, "failed to get config: " + r.err().Message());
    return;
  }
  WriteBody(res, r.value());
  event("Handler_updated_config");
}

}  // namespace vexlor::handlers

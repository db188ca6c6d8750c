// The control endpoints: the route tables of the public socket (reading
// only) and the private socket (everything that changes the machine or
// shows its secrets).
//
//   auto h = handlers::New(daemon, securityLogger);
//   auto pub = handlers::NewSocketServer(files.SocketPath(), 0666, h->Public());
//   auto priv = handlers::NewSocketServer(files.PrivSocketPath(), 0600, h->Private());
//
// Public:  GET /status, GET /enable, GET /config, GET /patches, GET /metrics
// Private: GET /enable, PUT /enable, PUT /disable, POST /refresh, PUT /config, GET /status,
//          GET /patches
//
// GET /metrics answers every local user, enabled or not, with the daemon's
// metrics (metrics::Render of MetricsSnapshot) in Prometheus' text format,
// "Content-Type: text/plain; version=0.0.4; charset=utf-8". Nothing on it
// is secret, and it is not on the private socket: one address for
// whatever scrapes it.
//
// GET /patches (?format=yaml|json, anything else YAML) lists every live
// patch the kernel holds (vexlor::LivePatches), whether or not the machine
// is enabled; the private socket names the tasks that hold a transition,
// the public one gives only their number. A list that cannot be read:
// 500 "failed to list live patches: <error>".
//
// The public configuration rendering hides the passwords of the two proxy
// settings (RedactProxyPassword); the file and the private socket's answer
// to an update keep them. Normal answers with an empty body carry no
// Content-Type.
//
// Paths match exactly. A listed path with an unlisted method (HEAD
// included) answers 405 "unsupported method <METHOD>"; any other path 404
// "404 page not found". Error answers carry "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff" and end with a line
// end. Refreshes started by a handler run on a context that keeps the
// request's values but is never cancelled, so a client that hangs up does
// not abort a refresh already begun.
//
// Thread rules: the handlers are called concurrently from the connection
// threads; they share only the daemon and the security logger, both of
// which serialise themselves. The returned Handler functions own what they
// use (shared ownership), so they may outlive the caller's scope.
#pragma once

#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "daemon/handlers/server.h"
#include "logging/logging.h"

namespace vexlor::handlers {

// Where users get a token; a build setting (VEXLORD_TOKEN_PAGE_URL).
extern const std::string_view TokenPageURL;

class Handlers : public std::enable_shared_from_this<Handlers> {
 public:
  Handlers(std::shared_ptr<daemon::vexlorDaemon> d,
           std::shared_ptr<logging::SecurityLogger> security_logger);

  Handler Public();
  Handler Private();

  // The individual handlers (public for tests).
  void publicStatusHandler(const base::Context& ctx, const httplib::Request& req,
                           httplib::Response& res);
  void privateStatusHandler(const base::Context& ctx, const httplib::Request& req,
                            httplib::Response& res);
  void enableGetHandler(const base::Context& ctx, const httplib::Request& req,
                        httplib::Response& res);
  void enableHandler(const base::Context& ctx, const httplib::Request& req,
                     httplib::Response& res);
  void disableHandler(const base::Context& ctx, const httplib::Request& req,
                      httplib::Response& res);
  void refreshHandler(const base::Context& ctx, const httplib::Request& req,
                      httplib::Response& res);
  void configGetHandler(const base::Context& ctx, const httplib::Request& req,
                        httplib::Response& res);
  void configPutHandler(const base::Context& ctx, const httplib::Request& req,
                        httplib::Response& res);
  void publicPatchesHandler(const base::Context& ctx, const httplib::Request& req,
                            httplib::Response& res);
  void privatePatchesHandler(const base::Context& ctx, const httplib::Request& req,
                             httplib::Response& res);
  void metricsHandler(const base::Context& ctx, const httplib::Request& req,
                      httplib::Response& res);

 private:
  void reqStatus(const base::Context& ctx, httplib::Response& res, const std::string& format,
                 int verbosity);
  void reqPatches(const base::Context& ctx, httplib::Response& res, const std::string& format,
                  bool withTasks);
  void event(std::string_view detail);

  std::shared_ptr<daemon::vexlorDaemon> daemon_;
  std::shared_ptr<logging::SecurityLogger> security_logger_;
};

std::shared_ptr<Handlers> New(std::shared_ptr<daemon::vexlorDaemon> d,
                              std::shared_ptr<logging::SecurityLogger> security_logger);

// A proxy setting as the public socket shows it: the password of its
// "user:password@" part replaced by "xxxxx" ("http://u:xxxxx@proxy:3128",
// also without a scheme: "u:xxxxx@proxy:3128"); anything else unchanged.
std::string RedactProxyPassword(const std::string& proxy);

// The error answer: status, the two headers, text + line end.
void WriteError(httplib::Response& res, int status, const std::string& text);

}  // namespace vexlor::handlers

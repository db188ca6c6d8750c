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
//          GET /patches, POST /revert, POST /release
//
// POST /revert takes the applied patch out and holds its revision
// (daemon::Daemon::Revert; events Handler_revert_authorized, then
// Handler_revert_complete with the outcome), whether or not the machine is
// enabled: it needs nothing of the service. The revert runs on a context
// that is never cancelled, so a client that hangs up does not stop it. It waits up to kRevertWait
// (or "wait", a number of seconds from 0 to kMaxRevertWaitSeconds; anything
// else: 400 "wait is a number of seconds from 0 to 600, not %q") for the
// outcome, then answers with JSON (RevertAnswer): 200 when the
// revert is done ("reverted": the last good patch is applied again;
// "disabled": no live patch of this system remains), 202 when it is not
// finished ("pending": a transition still runs, its tasks named; the
// daemon goes on). Errors: 409 with the daemon's sentence when there is
// nothing to revert ("There is no patch to revert: patch 102 is not
// applied."), 500 with it when the revert failed.
//
// POST /release lifts a hold: the body is a JSON object naming the
// revision, {"revision":"102"} (Handler_release_hold). 200 with one line
// per hold released ("Released patch 102 for kernel <version> (held since
// <time>: <why>)."); 404 "patch 102 is not held"; 400 "failed to parse
// request: ..." for a body that is not such an object; 500 "failed to
// release the hold: ..." when the record cannot be changed. Both routes
// are on the private socket only: the public one answers them 404.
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
  void revertHandler(const base::Context& ctx, const httplib::Request& req, httplib::Response& res);
  void releaseHandler(const base::Context& ctx, const httplib::Request& req,
                      httplib::Response& res);

 private:
  void reqStatus(const base::Context& ctx, httplib::Response& res, const std::string& format,
                 int verbosity);
  void reqPatches(const base::Context& ctx, httplib::Response& res, const std::string& format,
                  bool withTasks);
  void event(std::string_view detail, const std::vector<std::string>& fill = {});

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

// How long POST /revert waits for the revert's outcome before it answers
// 202 (the tool waits a little longer).
inline constexpr base::Duration kRevertWait = std::chrono::minutes(2);
inline constexpr int kMaxRevertWaitSeconds = 600;

// The answer of POST /revert: {"Outcome", "Reverted", "Kernel",
// "Last-Good", "Since", "Waiting", "Message", "Tasks-Pending" (while a
// transition holds it, once it has run for 15 s), "Tasks" (with
// `withTasks`)}. Outcome is "reverted", "disabled", "pending", "failed" or
// "refused"; Waiting (while pending) "another-transition", "transition",
// "reverse-transition", "unload", "refresh" or "".
base::Json RevertAnswer(const daemon::RevertProgress& p, bool withTasks);

}  // namespace vexlor::handlers

// The commands: requests over the control sockets and what is printed.
#include <curl/curl.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "client/format.h"
#include "cmd/tarnwick-vexlor/tool.h"
#include "config/dirs.h"

#ifndef VEXLORD_PACKAGED_DATA_DIR
#define VEXLORD_PACKAGED_DATA_DIR "/var/lib/vexlord/data"
#endif

namespace vexlor::tool {
namespace {

constexpr std::string_view kPublicSocket = "vexlord.sock";
constexpr std::string_view kPrivateSocket = "vexlord-priv.sock";
constexpr std::string_view kErrFile = "vexlord.err";

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string withLineEnd(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// An argument as a shell would need it typed again.
std::string shellWord(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_=.,/:@+%") == std::string::npos) {
    return w;
  }
  std::string q = "'";
  for (char c : w) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

struct Request {
  bool privileged = false;
  std::string method, target, body;
  std::chrono::seconds timeout = kRequestTimeout;
};

// The request a command sends; `err` set for a usage error found late
// (a value that cannot travel as JSON text).
base::Result<Request> requestFor(const Invocation& inv) {
  Request r;
  const std::string format = "format=" + inv.format;
  switch (inv.command) {
    case Command::kStatus:
      r.method = "GET";
      r.privileged = inv.secrets;
      r.target = inv.secrets ? "/status?" + format
                             : base::Format("/status?%s&verbosity=%d", format, inv.verbosity);
      break;
    case Command::kEnable:
      r.privileged = true;
      r.method = "PUT";
      r.target = "/enable?auth-token=" + escape(inv.token);
      // The daemon refreshes before it answers.
      r.timeout = kRefreshTimeout;
      break;
    case Command::kDisable:
      r.privileged = true;
      r.method = "PUT";
      r.target = "/disable";
      break;
    case Command::kRefresh:
      r.privileged = true;
      r.method = "POST";
      r.target = "/refresh";
      r.timeout = kRefreshTimeout;
      break;
    case Command::kConfigGet:
      r.method = "GET";
      r.target = "/config?" + format;
      if (!inv.key.empty()) r.target += "&key=" + escape(inv.key);
      break;
    case Command::kConfigSet: {
      r.privileged = true;
      r.method = "PUT";
      r.target = "/config?" + format;
      nlohmann::json updates = nlohmann::json::object();
      for (const auto& [k, v] : inv.updates) updates[k] = v;
      try {
        // Non-ASCII text travels as UTF-8, unescaped, so it arrives as typed.
        r.body = updates.dump();
      } catch (const nlohmann::json::exception&) {
        return base::Error::New("config set: keys and values must be UTF-8 text");
      }
      break;
    }
    case Command::kNone:
      return base::Error::New("no command given");
  }
  if (inv.timeout.count() > 0) r.timeout = inv.timeout;
  return r;
}

// What the daemon left in its error file when it stopped, if it is readable.
std::string lastDaemonError(const std::string& socket_dir) {
  auto text = base::ReadFile(base::PathJoin({socket_dir, std::string(kErrFile)}));
  if (!text.ok()) return "";
  return text.value();
}

}  // namespace

Reply CurlTransport(const std::string& socket_path, const std::string& method,
                    const std::string& target, const std::string& body,
                    std::chrono::seconds timeout) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.detail = "cannot set up libcurl";
    return reply;
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string url = "http://localhost" + target;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The sockets are local: no proxy from the environment applies.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  if (method == "PUT" || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  reply.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OK) {
    reply.outcome = Reply::Outcome::kAnswered;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    reply.outcome = Reply::Outcome::kTimeout;
  } else if (rc == CURLE_COULDNT_CONNECT && (os_errno == EACCES || os_errno == EPERM)) {
    reply.outcome = Reply::Outcome::kPermissionDenied;
  } else if (rc == CURLE_COULDNT_CONNECT) {
    reply.outcome = Reply::Outcome::kCannotConnect;
  } else if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
    // The daemon closed the connection without an answer (it stopped).
    reply.outcome = Reply::Outcome::kCannotConnect;
  }
  return reply;
}

base::Result<std::string> RenderRefresh(std::string_view answer, bool* check_failed) {
  *check_failed = false;
  const size_t sep = answer.find("\n---\n");
  if (sep == std::string_view::npos) return base::Error::New("the daemon's answer has no status");
  auto after = nlohmann::json::parse(answer.substr(sep + 5), nullptr, false);
  if (after.is_discarded() || !after.is_object()) {
    return base::Error::New("the daemon sent no readable status after the refresh");
  }
  auto text = [](const nlohmann::json& j, const char* key) -> std::string {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  nlohmann::json kernel = nlohmann::json::object();
  if (auto it = after.find("Status"); it != after.end() && it->is_array() && !it->empty()) {
    kernel = (*it)[0];
  }
  nlohmann::json vx = kernel.is_object() && kernel.contains("Vexlor") ? kernel["Vexlor"]
                                                                       : nlohmann::json::object();
  const std::string state = text(vx, "CheckState");
  std::string check = client::CheckStateDisplayWord(state);
  if (check.empty()) check = state.empty() ? "unknown" : state;
  *check_failed = state == "check-failed";
  if (const std::string info = text(vx, "CheckInfo"); !info.empty()) check += " (" + info + ")";

  std::string fixed;
  if (auto it = vx.find("Fixes"); vx.is_object() && it != vx.end() && it->is_array()) {
    for (const auto& cve : *it) {
      const std::string name = text(cve, "Name");
      auto patched = cve.is_object() ? cve.find("Patched") : cve.end();
      if (name.empty() || (cve.is_object() && patched != cve.end() && patched->is_boolean() &&
                           !patched->get<bool>())) {
        continue;
      }
      fixed += (fixed.empty() ? "" : ", ") + name;
    }
  }
  auto orNone = [](std::string s) { return s.empty() ? std::string("none") : s; };
  std::string out;
  out += "Kernel:       " + orNone(text(kernel, "Kernel")) + "\n";
  out += "Check:        " + check + "\n";
  out += "Patch state:  " + orNone(text(vx, "State")) + "\n";
  out += "Version:      " + orNone(text(vx, "Version")) + "\n";
  out += "Fixed CVEs:   " + orNone(fixed) + "\n";
  return out;
}

int Run(const Invocation& inv, const std::string& socket_dir, const Transport& transport,
        std::string* out, std::string* err) {
  if (inv.help) {
    *out += HelpText(inv.command);
    return kExitOk;
  }
  if (inv.version) {
    *out += VersionText();
    return kExitOk;
  }
  auto req = requestFor(inv);
  if (!req.ok()) {
    *err += req.err().Message() + "\n";
    return kExitUsage;
  }
  const Request& r = req.value();
  const std::string dir = inv.socket_dir.empty() ? socket_dir : inv.socket_dir;
  const std::string path =
      base::PathJoin({dir, std::string(r.privileged ? kPrivateSocket : kPublicSocket)});

  Reply reply = transport(path, r.method, r.target, r.body, r.timeout);
  switch (reply.outcome) {
    case Reply::Outcome::kAnswered:
      break;
    case Reply::Outcome::kCannotConnect: {
      *err += base::Format("cannot connect to vexlord at %s: is the daemon running?\n", path);
      if (std::string why = lastDaemonError(dir); !why.empty()) *err += withLineEnd(why);
      return kExitUnreachable;
    }
    case Reply::Outcome::kPermissionDenied: {
      std::string words;
      for (const auto& w : inv.words) words += " " + shellWord(w);
      *err += "this command needs root (sudo tarnwick-vexlor" + words + ")\n";
      return kExitUnreachable;
    }
    case Reply::Outcome::kTimeout:
      *err += base::Format("vexlord at %s did not answer within %ds\n", path,
                           static_cast<int64_t>(r.timeout.count()));
      return kExitUnreachable;
    case Reply::Outcome::kOtherError:
      *err += base::Format("cannot talk to vexlord at %s: %s\n", path, reply.detail);
      return kExitUnreachable;
  }
  if (reply.status != 200) {
    *err += withLineEnd(reply.body);
    return kExitFailed;
  }

  switch (inv.command) {
    case Command::kEnable:
      *out += "Machine enabled.\n";
      return kExitOk;
    case Command::kDisable:
      // The daemon answers a machine that is not enabled with nothing.
      *out += reply.body.empty() ? "Machine was not enabled; nothing to disable.\n"
                                 : "Machine disabled.\n";
      return kExitOk;
    case Command::kRefresh: {
      bool failed = false;
      auto text = RenderRefresh(reply.body, &failed);
      if (!text.ok()) {
        *err += text.err().Message() + "\n";
        return kExitFailed;
      }
      *out += text.value();
      return failed ? kExitFailed : kExitOk;
    }
    default:
      *out += withLineEnd(reply.body);
      return kExitOk;
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = ParseArgs(args);
  if (!inv.ok()) {
    std::fprintf(stderr, "tarnwick-vexlor: %s\nTry 'tarnwick-vexlor --help'.\n",
                 inv.err().Message().c_str());
    return kExitUsage;
  }
  const std::string dir =
      DefaultSocketDir(config::ProcessEnv, config::DataDir, config::Version,
                       VEXLORD_PACKAGED_DATA_DIR);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string out, err;
  int status = Run(inv.value(), dir, CurlTransport, &out, &err);
  curl_global_cleanup();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}

}  // namespace vexlor::tool

// The commands: requests over the control sockets and what is printed.
#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "client/format.h"
#include "cmd/tarnwick-vexlor/tool.h"
#include "config/dirs.h"

#ifndef VEXLORD_PACKAGED_DATA_DIR
// A build may define its own directory; Main passes it to DefaultSocketDir as the last resort.
#define VEXLORD_PACKAGED_DATA_DIR "/var/lib/vexlord/data"
#endif

namespace vexlor::tool {
namespace {

// socketPath picks between the two sockets by Request::privileged; the error file is looked for in
// the same directory.
constexpr std::string_view kPublicSocket = "vexlord.sock";
constexpr std::string_view kPrivateSocket = "vexlord-priv.sock";
constexpr std::string_view kErrFile = "vexlord.err";

// The write callback libcurl calls once per piece of the body, which is not NUL-terminated, hence
// the explicit length. Returning anything but the number of bytes received would make libcurl
// abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Empty text stays empty, so an empty answer prints nothing rather than a blank line.
std::string withLineEnd(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// An argument as a shell would need it typed again.
std::string shellWord(const std::string& w) {
  // Words made only of these characters stay as they are. Everything else, the empty word
  // included, goes into single quotes, where a quote itself has to close, escape and reopen them:
  // it's becomes 'it'\''s'.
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

// Percent-encodes a value for the query part of a target, so "a&b=c" travels as "a%26b%3Dc" and
// cannot start a parameter of its own. The buffer belongs to libcurl and must go back through
// curl_free; a failed call gives "".
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// What one command sends: which of the two sockets, the HTTP request, and how long to wait.
// requestFor fills it, Run hands it to the transport.
struct Request {
  bool privileged = false;
  std::string method, target, body;
  std::chrono::seconds timeout = kRequestTimeout;
};

// The request a command sends; `err` set for a usage error found late
// (a value that cannot travel as JSON text).
base::Result<Request> requestFor(const Invocation& inv) {
  // The cases set the method, target and, for slow commands, a longer timeout; a --timeout from
  // the user is applied after the switch and so overrides each of them.
  Request r;
  const std::string format = "format=" + inv.format;
  switch (inv.command) {
    case Command::kStatus:
      r.method = "GET";
      // With --secrets the request goes to the private socket and carries no verbosity, matching
      // the refusal in ParseArgs to combine the two.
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
    case Command::kPatches:
      r.method = "GET";
      // Works for any user, but root asks on the private socket, whose list names the tasks a
      // transition waits for. Main must have set inv.root before this runs.
      r.privileged = inv.root;
      // The table is made from the JSON answer.
      r.target = inv.format == "text" ? "/patches?format=json" : "/patches?" + format;
      break;
    case Command::kMetrics:
      r.method = "GET";
      r.target = "/metrics";
      break;
    case Command::kRevert:
      r.privileged = true;
      r.method = "POST";
      r.target = "/revert";
      r.timeout = kRevertTimeout;
      // The daemon answers with what it still waits for before the tool
      // gives up on it.
      if (inv.timeout.count() > 0) {
        r.target += base::Format("?wait=%d", static_cast<int64_t>(std::clamp<int64_t>(
                                                 inv.timeout.count() - 10, 0, kRevertWaitSeconds)));
      }
      break;
    case Command::kRelease: {
      r.privileged = true;
      r.method = "POST";
      r.target = "/release";
      // dump() throws on a string that is not valid UTF-8; caught here, it becomes a usage error
      // before anything is sent.
      try {
        r.body = nlohmann::json{{"revision", inv.revision}}.dump();
      } catch (const nlohmann::json::exception&) {
        return base::Error::New("release: the revision must be UTF-8 text");
      }
      break;
    }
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
      // Assigning by key means the last of a repeated key wins: "k=a k=b" sends only "b". Values
      // go as JSON strings, so "5" is not sent as a number.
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

std::string socketPath(const std::string& dir, bool privileged) {
  return base::PathJoin({dir, std::string(privileged ? kPrivateSocket : kPublicSocket)});
}

// What the daemon left in its error file when it stopped, if it is readable.
std::string lastDaemonError(const std::string& socket_dir) {
  // A missing or unreadable file gives "", and Run then prints only its own message.
  auto text = base::ReadFile(base::PathJoin({socket_dir, std::string(kErrFile)}));
  if (!text.ok()) return "";
  return text.value();
}

// Returns "" alike for a missing key, a value of another type and a j that is no object. The type
// is tested first because get<std::string>() throws on anything else.
std::string stringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a real JSON true counts; the string "true", the number 1 and a missing key all give false.
bool isTrue(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Keeps "not reported" apart from 0: a missing field, a string or a fraction such as 2.5 gives
// nullopt, so transitionText can leave the count out.
std::optional<int64_t> intField(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Text from the daemon as it may be printed: a task names itself as it
// likes, line ends and escape sequences included; control bytes become '?'.
std::string printable(std::string s) {
  for (char& c : s) {
    // The cast keeps UTF-8 intact: where char is signed, bytes from 0x80 up would compare as
    // negative, fall below 0x20 and turn into '?'. Each byte is replaced by one byte, so the
    // length stays the same, which RenderPatches relies on for its column width.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return s;
}

// An RFC 3339 time without its fraction of a second ("...:02.123Z" ->
// "...:02Z"); other text unchanged.
std::string withoutFraction(std::string t) {
  // Looks for the dot only after the 'T'. In "2024-03-01T12:00:02.123Z" the dot is at 19 and end
  // stops at 23, so 4 characters go and "2024-03-01T12:00:02Z" remains. A dot with no digit after
  // it is left alone.
  const size_t time = t.find('T');
  const size_t dot = time == std::string::npos ? time : t.find('.', time);
  if (dot == std::string::npos) return t;
  size_t end = dot + 1;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
  if (end > dot + 1) t.erase(dot, end - dot);
  return t;
}

// A transition the kernel has not finished: the daemon's status
// "Transition" or the fields of one entry of /patches.
struct Transition {
  std::string since;               // RFC 3339; "" when unknown
  std::optional<int64_t> pending;  // tasks not switched yet
  nlohmann::json tasks;            // the tasks named (an array); null: no names
};

// Both sources use the same keys except for the start time, hence since_key: a status has "Since",
// while an entry of /patches has "Transition-Since" beside a boolean "Transition". The tasks are
// copied, so the result outlives the parsed document.
Transition transitionIn(const nlohmann::json& j, const char* since_key) {
  Transition t;
  t.since = stringField(j, since_key);
  t.pending = intField(j, "Tasks-Pending");
  if (auto it = j.find("Tasks"); it != j.end() && it->is_array()) t.tasks = *it;
  return t;
}

// "4121 vxkt_busy in vxkt_busy_wait"; "4200/4203 cat" for a thread whose
// function is unknown.
std::string taskText(const nlohmann::json& task) {
  const auto pid = intField(task, "PID"), tid = intField(task, "TID");
  std::string s = pid ? std::to_string(*pid) : "?";
  // The thread is named only when it differs from the process: PID and TID both 4121 give "4121",
  // 4200 with 4203 gives "4200/4203". Without a PID, value_or makes the two equal, and just "?" is
  // shown.
  if (tid && *tid != pid.value_or(*tid)) s += "/" + std::to_string(*tid);
  if (const std::string comm = printable(stringField(task, "Comm")); !comm.empty()) s += " " + comm;
  if (const std::string fn = printable(stringField(task, "Function")); !fn.empty()) {
    s += " in " + fn;
  }
  return s;
}

// "in transition since <time>: waiting for 2 tasks: 4121 vxkt_busy in
// vxkt_busy_wait, ..." (see RenderPatches).
std::string transitionText(const Transition& t) {
  // Grows the text only as far as the data goes: the start time if known, then the count, then the
  // names. Without a count it stops early, even if tasks were listed. RenderRevert depends on the
  // opening words and has to follow if they change.
  std::string s = "in transition";
  if (!t.since.empty()) s += " since " + printable(withoutFraction(t.since));
  if (!t.pending) return s;
  s += base::Format(": waiting for %d task%s", *t.pending, *t.pending == 1 ? "" : "s");
  if (!t.tasks.is_array() || t.tasks.empty()) return s;
  const size_t named = t.tasks.size();
  const size_t shown = std::min(named, kMaxTasksShown);
  // A dots mark follows when fewer tasks are shown than were named or are pending: 2 names shown
  // with 5 pending ends in ", ...", while 2 of 2 does not.
  for (size_t i = 0; i < shown; ++i) s += (i == 0 ? ": " : ", ") + taskText(t.tasks[i]);
  // The daemon names a limited number; the count is of all of them.
  if (static_cast<int64_t>(shown) < std::max(static_cast<int64_t>(named), *t.pending)) s += ", ...";
  return s;
}

// The "Transition" of our patch in a status (the first kernel's "Vexlor").
std::optional<Transition> statusTransition(const nlohmann::json& status) {
  // Each level is checked for its type before the next is entered, so a document of another shape,
  // a discarded parse included, gives nullopt instead of an exception.
  if (!status.is_object()) return std::nullopt;
  auto list = status.find("Status");
  if (list == status.end() || !list->is_array() || list->empty()) return std::nullopt;
  const nlohmann::json& kernel = (*list)[0];
  if (!kernel.is_object()) return std::nullopt;
  auto vx = kernel.find("Vexlor");
  if (vx == kernel.end() || !vx->is_object()) return std::nullopt;
  auto t = vx->find("Transition");
  if (t == vx->end() || !t->is_object()) return std::nullopt;
  return transitionIn(*t, "Since");
}

// Our patch's transition in a /patches answer, if it is in one.
std::optional<Transition> ourPatchTransition(const nlohmann::json& patches) {
  if (!patches.is_object()) return std::nullopt;
  auto list = patches.find("Patches");
  if (list == patches.end() || !list->is_array()) return std::nullopt;
  // Patches of other owners may be in transition too; only an entry with both "Ours" and
  // "Transition" true is taken, and the first such one ends the search.
  for (const auto& p : *list) {
    if (isTrue(p, "Ours") && isTrue(p, "Transition")) {
      return transitionIn(p, "Transition-Since");
    }
  }
  return std::nullopt;
}

// Whether a YAML status may hold a transition: a line that starts with the
// key. A mention in other text only costs the request that finds none.
bool mentionsTransition(std::string_view yaml) {
  // Walks line by line and skips leading spaces only. The YAML key is in lower case, unlike
  // "Transition" in JSON. For a last line without a line end, end becomes the size and start moves
  // past it, which ends the loop.
  size_t start = 0;
  while (start < yaml.size()) {
    size_t end = yaml.find('\n', start);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = yaml.substr(start, end - start);
    const size_t text = line.find_first_not_of(' ');
    if (text != std::string_view::npos && line.substr(text).starts_with("transition:")) return true;
    start = end + 1;
  }
  return false;
}

// A request whose failure is no failure of the command: the body of a 200
// answer, or nothing.
std::optional<std::string> askQuietly(const Transport& transport, const std::string& path,
                                      const std::string& target, std::chrono::seconds timeout) {
  // Connection errors, timeouts and any status but 200 all become nullopt, so a follow-up question
  // cannot change the exit status of a command that already has its answer.
  Reply reply = transport(path, "GET", target, "", timeout);
  if (reply.outcome != Reply::Outcome::kAnswered || reply.status != 200) return std::nullopt;
  return reply.body;
}

// The line a status with a pending transition gets (see tool.h), "" when
// there is none. `body` is the status as printed, `r` the request for it.
std::string statusTransitionLine(const Invocation& inv, const std::string& dir, const Request& r,
                                 const std::string& body, const Transport& transport) {
  // Needs the status as JSON. With --format json the printed body is parsed as it is; for YAML a
  // second request fetches the same status as JSON, but only if the text mentions a transition.
  // Any failure on the way gives "", and the status stands without the extra line.
  nlohmann::json status;
  if (inv.format == "json") {
    status = nlohmann::json::parse(body, nullptr, false);
  } else {
    if (!mentionsTransition(body)) return "";
    // Only the format differs in the copy, so the repeated request keeps the verbosity and
    // --secrets of the first and goes to the same socket.
    Invocation as_json = inv;
    as_json.format = "json";
    auto again = requestFor(as_json);
    if (!again.ok()) return "";
    auto json =
        askQuietly(transport, socketPath(dir, r.privileged), again.value().target, r.timeout);
    if (!json) return "";
    status = nlohmann::json::parse(*json, nullptr, false);
  }
  auto t = statusTransition(status);
  if (!t) return "";
  // Asks for names only when the status brought none and the user is root, since the list is on
  // the private socket.
  if (!t->tasks.is_array() && inv.root) {
    // The public status counts the tasks; the private list of patches names them.
    if (auto answer =
            askQuietly(transport, socketPath(dir, true), "/patches?format=json", r.timeout)) {
      if (auto named = ourPatchTransition(nlohmann::json::parse(*answer, nullptr, false))) {
        // The list's entry replaces the status' transition as a whole, so a start time it lacks is
        // carried over first. If the list shows no transition of ours, the nameless one from the
        // status is kept.
        if (named->since.empty()) named->since = t->since;
        t = std::move(named);
      }
    }
  }
  return "Live patch " + transitionText(*t);
}

}  // namespace

// Sends one request over a Unix socket and sorts libcurl's result into the outcomes Run tells
// apart. An HTTP error status still counts as kAnswered; judging the status is left to the caller.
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
  // The host only completes the URL and fills the Host header; the connection itself goes to the
  // socket path set below.
  const std::string url = "http://localhost" + target;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl writes into errbuf during the transfer, so the buffer must live as long as the handle.
  // It starts empty, which lets the code below tell whether a message was written.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The sockets are local: no proxy from the environment applies.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Limits the whole request, the daemon's working time included, not just the connecting.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  if (method == "PUT" || method == "POST") {
    // libcurl does not copy the body, so it has to stay alive until the transfer is done. With the
    // size given, an empty body is sent as a request of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    // The list must outlive curl_easy_perform as well, which is why it is freed only after the
    // transfer; freeing a null list, as for GET, does nothing.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  long os_errno = 0;
  // Has to be read before curl_easy_cleanup. The system's error number is what later separates a
  // socket the user may not open from one where nobody listens.
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Prefers the specific message of this transfer over the general text for the code.
  reply.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OK) {
    reply.outcome = Reply::Outcome::kAnswered;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Tested before the plain connection failure, which has the same libcurl code; in the other
    // order a missing permission would be reported as a daemon that is not running.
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

// The answer is text, a line "---", and the status as JSON; only the part after the first such
// line is used. An error return means the answer could not be read, whereas check_failed reports a
// readable answer whose check went wrong. Run exits with 1 for both.
base::Result<std::string> RenderRefresh(std::string_view answer, bool* check_failed) {
  *check_failed = false;
  const size_t sep = answer.find("\n---\n");
  // The separator "\n---\n" has 5 characters, hence sep + 5 below. Parsing with exceptions off
  // gives a discarded value for bad JSON, which is tested next.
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
  // Falls back to an empty object, so the lookups below find nothing and the report shows
  // "unknown" and "none" instead of failing.
  nlohmann::json vx = kernel.is_object() && kernel.contains("Vexlor") ? kernel["Vexlor"]
                                                                       : nlohmann::json::object();
  const std::string state = text(vx, "CheckState");
  std::string check = client::CheckStateDisplayWord(state);
  // A state without a display word is shown as the daemon sent it; only a missing one becomes
  // "unknown".
  if (check.empty()) check = state.empty() ? "unknown" : state;
  *check_failed = state == "check-failed";
  if (const std::string info = text(vx, "CheckInfo"); !info.empty()) check += " (" + info + ")";

  std::string fixed;
  if (auto it = vx.find("Fixes"); vx.is_object() && it != vx.end() && it->is_array()) {
    for (const auto& cve : *it) {
      const std::string name = text(cve, "Name");
      // Only an explicit "Patched": false leaves a CVE out; an entry without that field counts as
      // fixed. An entry without a name is skipped.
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

// Turns the daemon's JSON outcome into text. Any outcome but "pending" counts as final and, if a
// revision is given, adds how to release it; "pending" adds the tasks waited for and makes Run
// return kExitPending.
base::Result<std::string> RenderRevert(std::string_view answer, bool* pending) {
  *pending = false;
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  const std::string outcome = stringField(doc, "Outcome");
  if (!doc.is_object() || outcome.empty()) {
    return base::Error::New("the daemon sent no readable outcome of the revert");
  }
  const std::string revision = printable(stringField(doc, "Reverted"));
  std::string out = withLineEnd(printable(stringField(doc, "Message")));
  if (outcome != "pending") {
    if (!revision.empty()) {
      out += base::Format(
          "Patch %s is held on this machine; 'sudo tarnwick-vexlor release %s' lets it in again.\n",
          revision, revision);
    }
    return out;
  }
  *pending = true;
  if (auto n = intField(doc, "Tasks-Pending")) {
    // since stays empty, so that transitionText gives "in transition: waiting for 2 tasks".
    // Replacing the lead, which includes the "w", with "W" turns it into "Waiting for 2 tasks".
    Transition t;
    t.pending = n;
    if (auto it = doc.find("Tasks"); it != doc.end() && it->is_array()) t.tasks = *it;
    // "in transition: waiting for 2 tasks: ..." without its first words.
    std::string line = transitionText(t);
    const std::string lead = "in transition: w";
    if (line.rfind(lead, 0) == 0) line = "W" + line.substr(lead.size());
    out += line + "\n";
  }
  out += "The revert goes on in the daemon; 'tarnwick-vexlor status' shows it until it ends.\n";
  return out;
}

// Checks every entry before it writes a line, so an answer with one malformed patch gives an error
// and no partial table. The same loop finds the longest name for the column width.
base::Result<std::string> RenderPatches(std::string_view answer) {
  const base::Error unreadable = base::Error::New("the daemon sent no readable list of patches");
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  auto list = doc.is_object() ? doc.find("Patches") : doc.end();
  if (list == doc.end() || !list->is_array()) return unreadable;
  size_t width = std::string_view("NAME").size();
  for (const auto& p : *list) {
    if (!p.is_object()) return unreadable;
    auto name = p.find("Name");
    if (name == p.end() || !name->is_string()) return unreadable;
    for (const char* key : {"Enabled", "Transition", "Ours"}) {
      auto it = p.find(key);
      if (it == p.end() || !it->is_boolean()) return unreadable;
    }
    width = std::max(width, name->get<std::string>().size());
  }
  // The revisions held on this machine, after the table.
  std::string held;
  if (auto h = doc.find("Held"); h != doc.end() && h->is_array()) {
    for (const auto& e : *h) {
      held += base::Format(
          "Patch %s (kernel %s) is held since %s: %s.\n", printable(stringField(e, "Revision")),
          printable(stringField(e, "Kernel")), printable(withoutFraction(stringField(e, "Since"))),
          printable(stringField(e, "Detail")));
    }
  }
  // The revisions held are printed here too, since a hold can exist while no patch is loaded.
  if (list->empty()) return "No live patches are loaded.\n" + held;

  auto pad = [](std::string s, size_t w) {
    if (s.size() < w) s.resize(w, ' ');
    return s;
  };
  auto yesNo = [](const nlohmann::json& p, const char* key) {
    return std::string(isTrue(p, key) ? "yes" : "no");
  };
  // The widths follow the headings: "ENABLED" plus two spaces is 9, "TRANSITION" plus two is 12.
  // With a longest name of 9 characters the first column is 12 wide.
  std::string out = pad("NAME", width + 3) + "ENABLED  TRANSITION  VEXLORD\n";
  for (const auto& p : *list) {
    out += pad(printable(stringField(p, "Name")), width + 3) + pad(yesNo(p, "Enabled"), 9) +
           pad(yesNo(p, "Transition"), 12) + yesNo(p, "Ours") + "\n";
    if (isTrue(p, "Transition")) {
      out += "  " + transitionText(transitionIn(p, "Transition-Since")) + "\n";
    }
  }
  return out + held;
}

// Carries out one command and returns the exit status. It prints nothing itself but appends to out
// and err, and reaches the daemon only through transport. Help and version come first, as they
// need no daemon and may come without a command.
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
  // A --socket-dir from the user wins over the default passed in.
  const std::string dir = inv.socket_dir.empty() ? socket_dir : inv.socket_dir;
  const std::string path = socketPath(dir, r.privileged);

  Reply reply = transport(path, r.method, r.target, r.body, r.timeout);
  switch (reply.outcome) {
    case Reply::Outcome::kAnswered:
      break;
    case Reply::Outcome::kCannotConnect: {
      *err += base::Format("cannot connect to vexlord at %s: is the daemon running?\n", path);
      // A daemon that stopped may have left its reason in its error file, which is added when
      // there is one.
      if (std::string why = lastDaemonError(dir); !why.empty()) *err += withLineEnd(why);
      return kExitUnreachable;
    }
    case Reply::Outcome::kPermissionDenied: {
      std::string words;
      // Repeats the whole command line as typed, each word quoted where needed, so the line can be
      // copied after sudo.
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
  // 202: a revert that goes on in the daemon.
  if (reply.status != 200 && !(reply.status == 202 && inv.command == Command::kRevert)) {
    *err += withLineEnd(reply.body);
    // The daemon's own text goes to standard error unchanged, with a line end added if it lacks
    // one.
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
      // The request itself succeeded, so the report goes to standard output even when the check
      // failed; only the exit status shows the difference.
      return failed ? kExitFailed : kExitOk;
    }
    case Command::kRevert: {
      bool pending = false;
      auto text = RenderRevert(reply.body, &pending);
      if (!text.ok()) {
        *err += text.err().Message() + "\n";
        return kExitFailed;
      }
      *out += text.value();
      return pending ? kExitPending : kExitOk;
    }
    case Command::kPatches: {
      if (inv.format != "text") {
        *out += withLineEnd(reply.body);
        return kExitOk;
      }
      auto text = RenderPatches(reply.body);
      if (!text.ok()) {
        *err += text.err().Message() + "\n";
        return kExitFailed;
      }
      *out += text.value();
      return kExitOk;
    }
    case Command::kStatus: {
      *out += withLineEnd(reply.body);
      // Asked for only after the status is in out, so whatever the follow-up requests yield, the
      // status is printed.
      const std::string line = statusTransitionLine(inv, dir, r, reply.body, transport);
      if (line.empty()) return kExitOk;
      // Standard output stays YAML, or JSON.
      if (inv.format == "json") {
        *err += line + "\n";
      } else {
        *out += "# " + line + "\n";
      }
      return kExitOk;
    }
    // metrics, release and both config commands print the answer as it came. kNone does not get
    // this far, because requestFor refuses it.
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
  // Set before Run, since requestFor picks the socket for patches by it and statusTransitionLine
  // decides by it whether to ask for task names.
  inv.value().root = geteuid() == 0;
  const std::string dir =
      DefaultSocketDir(config::ProcessEnv, config::DataDir, config::Version,
                       VEXLORD_PACKAGED_DATA_DIR);
  // Must run before the first curl_easy_init, which happens inside Run through CurlTransport.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string out, err;
  int status = Run(inv.value(), dir, CurlTransport, &out, &err);
  curl_global_cleanup();
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed before the messages are written, so on a terminal that shows both streams the output
  // comes first.
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}

}  // namespace vexlor::tool

/*
 * Turns a JSON document into a Scenario, throwing std::runtime_error on values of the wrong type.
 * ParseScenario walks the top-level keys and passes nested parts to ParseInitModuleConfig and
 * ParseKmsgRecord, which also work on their own. Simple values go through Text, Bool and Int,
 * where a missing key and a null both mean the default; keys that are not looked up are ignored.
 * One table of errno names serves the conversion in both directions.
 */
#include "sim_scenario.h"

#include <cerrno>
#include <stdexcept>
#include <string>

namespace simhost {
namespace {

using nlohmann::json;

// Collects six bits per character in `acc` and emits a byte whenever eight or more are pending.
// For "TWE=", T (19) and W (22) give 12 bits, of which the upper eight are 77, "M"; E (4) brings
// the pending four to ten and yields 97, "a".
std::string Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    // Padding and line breaks are skipped wherever they stand, and the input length is not
    // checked. Other characters outside the alphabet, spaces included, are errors.
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) throw std::runtime_error("invalid base64 content");
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Fewer than eight bits may be left over at the end, such as the two after "TWE="; they are
  // dropped.
  return out;
}

std::string Text(const json& doc, const char* key, const std::string& def = "") {
  // contains has to come first, because operator[] on a const json must not be used with a missing
  // key. It is also false for a value that is no object, which therefore yields the default.
  if (!doc.contains(key) || doc[key].is_null()) return def;
  if (!doc[key].is_string())
    throw std::runtime_error(std::string("\"") + key + "\" must be a text");
  return doc[key].get<std::string>();
}

bool Bool(const json& doc, const char* key, bool def) {
  if (!doc.contains(key) || doc[key].is_null()) return def;
  // Strict about the type: neither 1 nor "true" is accepted.
  if (!doc[key].is_boolean())
    throw std::runtime_error(std::string("\"") + key + "\" must be true or false");
  return doc[key].get<bool>();
}

int Int(const json& doc, const char* key, int def) {
  if (!doc.contains(key) || doc[key].is_null()) return def;
  // A number written with a fraction, such as 5.0, is a float to the JSON library and is rejected.
  if (!doc[key].is_number_integer())
    throw std::runtime_error(std::string("\"") + key + "\" must be an integer");
  return doc[key].get<int>();
}

}  // namespace

namespace {

// Built on the first call and shared afterwards. Apart from the two entries for 0, every number
// should have one name: ErrnoName returns the first match in alphabetical order, so an alias added
// here could change its answer.
const std::map<std::string, int>& ErrnoNames() {
  static const std::map<std::string, int> names = {{"", 0},
                                                   {"OK", 0},
                                                   {"EPERM", EPERM},
                                                   {"ENOENT", ENOENT},
                                                   {"EIO", EIO},
                                                   {"ENOEXEC", ENOEXEC},
                                                   {"ENOMEM", ENOMEM},
                                                   {"EFAULT", EFAULT},
                                                   {"EBUSY", EBUSY},
                                                   {"EAGAIN", EAGAIN},
                                                   {"EEXIST", EEXIST},
                                                   {"EINVAL", EINVAL},
                                                   {"ENOSPC", ENOSPC},
                                                   {"ENOSYS", ENOSYS},
                                                   {"EBADMSG", EBADMSG},
                                                   {"ENOKEY", ENOKEY},
                                                   {"EKEYREJECTED", EKEYREJECTED},
                                                   {"EKEYEXPIRED", EKEYEXPIRED},
                                                   {"ETXTBSY", ETXTBSY},
                                                   {"EFBIG", EFBIG},
                                                   {"EACCES", EACCES},
                                                   {"EROFS", EROFS},
                                                   {"EDQUOT", EDQUOT},
                                                   {"ENOTDIR", ENOTDIR},
                                                   {"EISDIR", EISDIR},
                                                   {"ENOTEMPTY", ENOTEMPTY},
                                                   {"ELOOP", ELOOP},
                                                   {"EXDEV", EXDEV},
                                                   {"EBADF", EBADF},
                                                   {"EMFILE", EMFILE}};
  return names;
}

}  // namespace

int ParseErrno(const json& v) {
  if (v.is_null()) return 0;
  // A JSON number is taken as it stands. The same digits in quotes are a text and fail the name
  // lookup below, which is also case-sensitive.
  if (v.is_number_integer()) return v.get<int>();
  if (!v.is_string()) throw std::runtime_error("errno must be a number or a name");
  const std::map<std::string, int>& names = ErrnoNames();
  auto it = names.find(v.get<std::string>());
  if (it == names.end()) throw std::runtime_error("unknown errno name " + v.get<std::string>());
  return it->second;
}

// Searches the table by value. The "ok" for 0 is meant for output: ParseErrno knows "OK" and the
// empty text, but not the lower-case form.
std::string ErrnoName(int err) {
  if (err == 0) return "ok";
  for (const auto& [name, value] : ErrnoNames()) {
    if (value == err && !name.empty() && name != "OK") return name;
  }
  return std::to_string(err);
}

// Ignores keys it does not know, so an "extra_kmsg" entry can be passed in whole, with its
// "delay_ms" still in it.
KmsgRecord ParseKmsgRecord(const json& doc) {
  if (!doc.is_object()) throw std::runtime_error("a kernel log record must be an object");
  KmsgRecord r;
  // The defaults here repeat the member initialisers of KmsgRecord; the two have to be changed
  // together.
  r.prio = Int(doc, "prio", 6);
  r.flags = Text(doc, "flags", "-");
  r.msg = Text(doc, "msg");
  // The parser stores a non-negative integer as unsigned, so negative numbers, fractions and texts
  // reach the error branch. A missing key or null leaves 0.
  if (doc.contains("ts_us") && doc["ts_us"].is_number_unsigned()) {
    r.ts_us = doc["ts_us"].get<uint64_t>();
  } else if (doc.contains("ts_us") && !doc["ts_us"].is_null()) {
    throw std::runtime_error("\"ts_us\" must be a non-negative integer");
  }
  return r;
}

InitModuleConfig ParseInitModuleConfig(const json& doc) {
  InitModuleConfig c;
  // A null document gives the plain defaults, which is why ParseScenario can pass "init_module" on
  // without testing for null.
  if (doc.is_null()) return c;
  if (!doc.is_object()) throw std::runtime_error("\"init_module\" must be an object");
  if (doc.contains("errno")) c.err = ParseErrno(doc["errno"]);
  c.module_name = Text(doc, "module_name");
  // Passing the member's current value as the default keeps the defaults in one place, the struct
  // itself.
  c.add_to_modules = Bool(doc, "add_to_modules", c.add_to_modules);
  // An empty text is a value of its own and stays empty; only a missing key or null gives the
  // default letter.
  c.taint = Text(doc, "taint", c.taint);
  c.transition = Bool(doc, "transition", c.transition);
  c.transition_ms = Int(doc, "transition_ms", c.transition_ms);
  c.kmsg = Bool(doc, "kmsg", c.kmsg);
  c.kmsg_delay_ms = Int(doc, "kmsg_delay_ms", c.kmsg_delay_ms);
  c.replace = Bool(doc, "replace", c.replace);
  c.reverse_transition_ms = Int(doc, "reverse_transition_ms", c.reverse_transition_ms);
  if (doc.contains("extra_kmsg") && !doc["extra_kmsg"].is_null()) {
    if (!doc["extra_kmsg"].is_array()) throw std::runtime_error("\"extra_kmsg\" must be a list");
    for (const auto& e : doc["extra_kmsg"]) {
      ExtraKmsg x;
      // If `e` is no object this quietly yields 0, and ParseKmsgRecord on the next line throws.
      x.delay_ms = Int(e, "delay_ms", 0);
      x.record = ParseKmsgRecord(e);
      c.extra_kmsg.push_back(x);
    }
  }
  return c;
}

Scenario ParseScenario(const json& doc) {
  if (!doc.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  Scenario s;
  s.sim_dir = Text(doc, "sim_dir");
  // The paths of backing files and layers are formed by appending to sim_dir, and MkdirAll builds
  // them from the root, so a relative directory would end up in the wrong place.
  if (s.sim_dir.empty() || s.sim_dir[0] != '/') {
    throw std::runtime_error("\"sim_dir\" must be an absolute directory");
  }
  if (doc.contains("files") && !doc["files"].is_null()) {
    if (!doc["files"].is_object()) throw std::runtime_error("\"files\" must be an object");
    for (const auto& [path, v] : doc["files"].items()) {
      // Starts without content, which means "absent". A null value matches none of the branches
      // below and leaves it so.
      FileSpec f{path, std::nullopt};
      if (v.is_string()) {
        f.content = v.get<std::string>();
      } else if (v.is_object() && v.contains("base64") && v["base64"].is_string()) {
        // When an object holds both "base64" and "dir", the first one wins.
        f.content = Base64Decode(v["base64"].get<std::string>());
      } else if (v.is_object() && v.contains("dir") && v["dir"].is_string() &&
                 !v["dir"].get<std::string>().empty() && v["dir"].get<std::string>()[0] == '/') {
        // `content` stays empty here as it does for an absent file, so a reader has to test `dir`
        // first, as LayOutHost does.
        f.dir = v["dir"].get<std::string>();
      } else if (!v.is_null()) {
        throw std::runtime_error("file " + path +
                                 ": content must be a text, {\"base64\": ...}, "
                                 "{\"dir\": \"/absolute\"} or null");
      }
      s.files.push_back(std::move(f));
    }
  }
  if (doc.contains("uname") && !doc["uname"].is_null()) {
    const json& u = doc["uname"];
    if (!u.is_object()) throw std::runtime_error("\"uname\" must be an object");
    // The values are positional and must follow the order in which UnameSpec declares its members.
    // A key left out becomes an empty text.
    s.uname = UnameSpec{Text(u, "sysname"), Text(u, "nodename"), Text(u, "release"),
                        Text(u, "version"), Text(u, "machine"),  Text(u, "domainname")};
  }
  // The default is the member's own value, true, so a scenario has to say false to switch this or
  // "kmsg" off.
  s.livepatch = Bool(doc, "livepatch", s.livepatch);
  s.kmsg = Bool(doc, "kmsg", s.kmsg);
  if (doc.contains("kmsg_records") && !doc["kmsg_records"].is_null()) {
    if (!doc["kmsg_records"].is_array())
      throw std::runtime_error("\"kmsg_records\" must be a list");
    for (const auto& r : doc["kmsg_records"]) s.kmsg_records.push_back(ParseKmsgRecord(r));
  }
  if (doc.contains("init_module")) s.init_module = ParseInitModuleConfig(doc["init_module"]);
  if (doc.contains("kill") && !doc["kill"].is_null()) {
    if (!doc["kill"].is_object()) throw std::runtime_error("\"kill\" must be an object");
    s.kill.rename_to = Text(doc["kill"], "rename_to");
    s.kill.after_init_module = Bool(doc["kill"], "after_init_module", false);
  }
  if (doc.contains("dpkg_query") && !doc["dpkg_query"].is_null()) {
    const json& d = doc["dpkg_query"];
    if (!d.is_object()) throw std::runtime_error("\"dpkg_query\" must be an object");
    // An empty object still sets the optional, giving empty output and exit code 0; only a missing
    // key or null leaves it unset.
    s.dpkg_query = DpkgQuerySpec{Text(d, "stdout"), Text(d, "stderr"), Int(d, "exit", 0)};
  }
  if (doc.contains("env") && !doc["env"].is_null()) {
    if (!doc["env"].is_object()) throw std::runtime_error("\"env\" must be an object");
    for (const auto& [k, v] : doc["env"].items()) {
      if (!v.is_string()) throw std::runtime_error("env " + k + " must be a text");
      // Has to be filled before "fs_faults" is read, whose default directories are looked up in
      // it.
      s.env[k] = v.get<std::string>();
    }
  }
  s.cwd = Text(doc, "cwd", "/");
  if (doc.contains("fs_faults") && !doc["fs_faults"].is_null()) {
    const json& f = doc["fs_faults"];
    if (!f.is_object()) throw std::runtime_error("\"fs_faults\" must be an object");
    s.fs_faults.intercept = Bool(f, "intercept", false);
    // An empty list counts as given and leaves `dirs` empty; the environment is consulted only
    // when the key is missing or null.
    if (f.contains("dirs") && !f["dirs"].is_null()) {
      if (!f["dirs"].is_array()) throw std::runtime_error("\"fs_faults\" \"dirs\" must be a list");
      for (const auto& d : f["dirs"]) {
        if (!d.is_string() || d.get<std::string>().empty() || d.get<std::string>()[0] != '/')
          throw std::runtime_error("\"fs_faults\" \"dirs\" must hold absolute directories");
        s.fs_faults.dirs.push_back(d.get<std::string>());
      }
    } else {
      // The program's own data and common directories.
      for (const char* var : {"PLIX_DATA", "PLIX_COMMON"}) {
        auto it = s.env.find(var);
        // A variable that is unset, empty or not absolute is skipped without an error, unlike a
        // bad entry in an explicit list.
        if (it != s.env.end() && !it->second.empty() && it->second[0] == '/')
          s.fs_faults.dirs.push_back(it->second);
      }
    }
  }
  return s;
}

}  // namespace simhost

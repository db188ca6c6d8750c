// The Config record: defaults, loading and saving the file.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "config/internal.h"
#include "logging/logging.h"

#if !defined(VEXLORD_DEFAULT_REMOTE_SERVER) || !defined(VEXLORD_STAGING_REMOTE_SERVER) || \
    !defined(VEXLORD_DEFAULT_CONTRACTS_URL)
#error "the service URLs are build settings (see src/config/CMakeLists.txt)"
#endif

namespace vexlor::config {

const std::string_view DefaultRemoteServer = VEXLORD_DEFAULT_REMOTE_SERVER;
const std::string_view StagingRemoteServer = VEXLORD_STAGING_REMOTE_SERVER;
const std::string_view DefaultContractsURL = VEXLORD_DEFAULT_CONTRACTS_URL;

Config Config::WithDefaults() const {
  Config c = *this;
  // Tests for presence, not for zero: a stored zero means manual refresh and must not turn into
  // the hourly default.
  if (!c.CheckInterval) c.CheckInterval = kDefaultCheckInterval;
  if (c.LogLevel == 0) c.LogLevel = kDefaultLogLevel;
  if (c.Client.RemoteServer.empty()) c.Client.RemoteServer = DefaultRemoteServer;
  if (c.Client.ContractsURL.empty()) c.Client.ContractsURL = DefaultContractsURL;
  if (c.Client.DialTimeout.count() == 0) c.Client.DialTimeout = kDefaultDialTimeout;
  return c;
}

bool Config::IsHosted() const {
  // The record may not have its defaults yet, as while ParseConfig is still filling it, so an
  // empty server is resolved here.
  const std::string_view server =
      Client.RemoteServer.empty() ? DefaultRemoteServer : std::string_view(Client.RemoteServer);
  return server == DefaultRemoteServer || server == StagingRemoteServer;
}

// An absent interval is not manual: it stands for the hourly default.
bool Config::IsManualRefresh() const { return CheckInterval && CheckInterval->count() <= 0; }

base::Duration Config::EffectiveCheckInterval() const {
  if (!CheckInterval) return kDefaultCheckInterval;
  // Negative values collapse to zero, so callers have one value to test for manual refresh.
  return CheckInterval->count() <= 0 ? base::Duration(0) : *CheckInterval;
}

base::Error Config::Save(const std::string& filename) const {
  const std::string& target = filename.empty() ? ConfigPath : filename;
  if (target.empty()) return ErrNoConfigFile;
  auto data = internal::MarshalToFormat(internal::ToSerializableMap(*this, true), "yaml");
  // The text is complete before the target is touched, so a rendering error leaves the existing
  // file as it was.
  if (!data.ok()) return data.err();
  return base::WriteFileAtomic(target, data.value(), 0644);
}

namespace {

// Reads at most kMaxConfigFileSize + 1 bytes, so that a runaway file (or a
// device put in its place) can neither exhaust memory nor hang the start.
// Errors are the operating system's, as base::ReadFile gives them.
base::Result<std::string> ReadBounded(const std::string& path, bool* too_large) {
  *too_large = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::OsErr("open", path, errno);
  base::UniqueFd closer(fd);
  std::string data;
  char buf[64 * 1024];
  // The limit itself is allowed: a file of exactly 4194304 bytes gets one more read, which returns
  // 0 and ends it normally. One byte more ends the loop with too_large set.
  while (data.size() <= kMaxConfigFileSize) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("read", path, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  *too_large = true;
  // No system call failed here, so the error is empty and the flag is what reports the refusal.
  return base::Error();
}

// Words for error messages. Callers have already accepted mappings at the root and scalars or
// nulls for keys and values, so the default case serves a document that is one bare scalar.
const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a text";
  }
}

// yaml-cpp counts lines from zero, people from one; 0 means that the position is unknown.
int LineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? 0 : m.line + 1;
}

std::string YamlError(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return base::Format("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// The document as (key, value text) pairs in file order. Every scalar is
// taken as its text; null values give the empty text.
base::Result<std::vector<std::pair<std::string, std::string>>> DecodeTable(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> table;
  // yaml-cpp reports bad input by throwing. Everything that touches its nodes stays inside this
  // block so that callers see only a Result.
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    // An empty file, or one with nothing but comments, is a valid configuration that sets no key.
    if (root.IsNull() || !root.IsDefined()) return table;
    if (!root.IsMap()) {
      return base::Errorf("yaml: line %d: cannot read %s as a mapping of keys to values",
                          LineOf(root), KindName(root));
    }
    // Maps each key to the line it first appeared on, for the duplicate error below.
    std::map<std::string, int> seen;
    for (const auto& item : root) {
      const YAML::Node& k = item.first;
      const YAML::Node& v = item.second;
      std::string key;
      // A null key passes as the empty text and is left for SetFromQuery to judge; lists and
      // mappings are refused.
      if (k.IsScalar()) {
        key = k.Scalar();
      } else if (!k.IsNull()) {
        return base::Errorf("yaml: line %d: a key must be a text, not %s", LineOf(k), KindName(k));
      }
      std::string value;
      if (v.IsScalar()) {
        value = v.Scalar();
      } else if (!v.IsNull()) {
        return base::Errorf("yaml: line %d: the value of key %q must be a text, not %s", LineOf(v),
                            key, KindName(v));
      }
      // A key given twice would make the file mean two things.
      auto [it, fresh] = seen.emplace(key, LineOf(k));
      if (!fresh) {
        return base::Errorf("yaml: line %d: key %q already set on line %d", LineOf(k), key,
                            it->second);
      }
      table.emplace_back(std::move(key), std::move(value));
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(YamlError(e));
  } catch (const std::exception& e) {
    return base::Errorf("yaml: %s", e.what());
  }
  return table;
}

}  // namespace

base::Result<Config> ParseConfig(const base::Context& ctx, std::string_view data) {
  auto table = DecodeTable(data);
  if (!table.ok()) return table.err();
  Config cfg;
  for (const auto& [key, value] : table.value()) {
    // Keys take effect one by one in file order, which matters for options that depend on the
    // server set so far. The zero time says that no applied patch is known, so dates and delays
    // are not compared with one.
    base::Error err = cfg.SetFromQuery(key, value, base::Time());
    if (!err) continue;
    // An unknown key costs only a warning and the rest of the file still counts. Any other refusal
    // discards the whole record, including keys already applied.
    if (base::Is(err, ErrUnknownConfigKey)) {
      logging::Warning(ctx, "config file contains unknown key %q", key);
      continue;
    }
    return base::Errorf("cannot set config field %q: %v", key, err);
  }
  return cfg;
}

base::Result<Config> Load(const std::string& filename) { return Load(base::Context(), filename); }

base::Result<Config> Load(const base::Context& ctx, const std::string& filename) {
  // The fallback handed out with every error below: defaults plus the path. The daemon relies on
  // it when the file does not exist, since it then goes on with the value despite the error.
  Config empty;
  empty.ConfigPath = filename;
  empty = empty.WithDefaults();

  bool too_large = false;
  auto data = ReadBounded(filename, &too_large);
  // Passed on without a prefix or wrapping so that callers can still recognise a missing file.
  if (!data.ok()) return base::Result<Config>(empty, data.err());
  if (too_large) {
    return base::Result<Config>(
        empty, base::Errorf("cannot parse configuration: the file is larger than %d bytes",
                            kMaxConfigFileSize));
  }
  auto parsed = ParseConfig(ctx, data.value());
  if (!parsed.ok()) {
    return base::Result<Config>(empty,
                                base::Errorf("cannot parse configuration: %v", parsed.err()));
  }
  Config cfg = std::move(parsed.value());
  // Save without a name writes to this path, so it must be set on the parsed record too, which
  // starts without one.
  cfg.ConfigPath = filename;
  // Defaults come last because they only fill fields that the file left unset.
  return cfg.WithDefaults();
}

}  // namespace vexlor::config

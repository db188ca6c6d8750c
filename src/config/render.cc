// The key table and its encodings: the saved file, the renderings for the
// command-line tool and their comments.
#include <exception>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "config/internal.h"
#include "logging/logging.h"

namespace vexlor::config {
namespace internal {

// An unset dial-timeout or check-interval is left out whatever omit_empty says, so a record
// without defaults gives 10 to 12 keys. A key added here is also accepted by RenderKeys.
KeyTable ToSerializableMap(const Config& cfg, bool omit_empty) {
  const ClientConfig& c = cfg.Client;
  KeyTable t;
  t["http-proxy"] = KeyValue::Text(c.HTTPProxy);
  t["https-proxy"] = KeyValue::Text(c.HTTPSProxy);
  t["no-proxy"] = KeyValue::Text(c.NoProxy);
  t["remote-server"] = KeyValue::Text(c.RemoteServer);
  t["contracts-url"] = KeyValue::Text(c.ContractsURL);
  t["ca-certs"] = KeyValue::Text(c.CACerts);
  t["tls-patch-download"] = KeyValue::Bool(c.TlsPatchDownload);
  // Zero stands for an unset timeout and is tested here because the omit_empty step below keeps
  // durations.
  if (c.DialTimeout.count() != 0) t["dial-timeout"] = KeyValue::Dur(c.DialTimeout);
  // Only an unset interval is left out. A stored zero means manual refresh and must appear as 0.
  if (cfg.CheckInterval) {
    // Integer division truncates toward zero, as the minutes are meant to.
    t["check-interval"] = KeyValue::Int(*cfg.CheckInterval / std::chrono::minutes(1));
  }
  t["log-level"] = KeyValue::Text(logging::LevelString(cfg.LogLevel));
  t["cutoff-date"] = KeyValue::Text(cfg.CutoffDate ? cfg.CutoffDate->RFC3339() : "");
  // A zero delay becomes the empty text, so omit_empty drops it as well.
  t["patch-delay"] = KeyValue::Text(DurationToStringWithUnit(cfg.PatchDelay));
  if (omit_empty) {
    std::erase_if(t, [](const auto& entry) {
      const KeyValue& v = entry.second;
      return (v.kind == KeyValue::Kind::kText && v.text.empty()) ||
             (v.kind == KeyValue::Kind::kBool && !v.boolean);
    });
  }
  return t;
}

namespace {

base::Result<std::string> MarshalJSON(const KeyTable& table) {
  base::Json obj = base::Json::object();
  for (const auto& [key, v] : table) {
    switch (v.kind) {
      case KeyValue::Kind::kText:
        obj[key] = v.text;
        break;
      case KeyValue::Kind::kBool:
        obj[key] = v.boolean;
        break;
      case KeyValue::Kind::kInt:
        obj[key] = v.integer;
        break;
      case KeyValue::Kind::kDuration:
        // Durations are written as a bare number of nanoseconds, so 12s becomes 12000000000; YAML
        // shows the unit text instead.
        obj[key] = static_cast<int64_t>(v.duration.count());
        break;
    }
  }
  try {
    return base::GoJSON(obj, 0, true);
  } catch (const std::exception& e) {
    return base::Errorf("cannot encode configuration as JSON: %s", e.what());
  }
}

// Keys are written as they are, since the names from ToSerializableMap are plain words with
// hyphens. Text values go through YamlText, which keeps each entry on one line; ApplyAnnotations
// relies on that.
std::string MarshalYAML(const KeyTable& table) {
  // An empty mapping is written in flow style, as YAML encoders do.
  if (table.empty()) return "{}\n";
  std::string out;
  for (const auto& [key, v] : table) {
    out += key;
    out += ": ";
    switch (v.kind) {
      case KeyValue::Kind::kText:
        out += YamlText(v.text);
        break;
      case KeyValue::Kind::kBool:
        out += v.boolean ? "true" : "false";
        break;
      case KeyValue::Kind::kInt:
        out += std::to_string(v.integer);
        break;
      case KeyValue::Kind::kDuration:
        out += YamlText(base::DurationString(v.duration));
        break;
    }
    out += '\n';
  }
  return out;
}

}  // namespace

base::Result<std::string> MarshalToFormat(const KeyTable& table, std::string_view format) {
  if (format == "json") return MarshalJSON(table);
  if (format == "yaml") return MarshalYAML(table);
  return base::Errorf("unrecognized format %q", format);
}

// Defaults cfg itself, so callers may pass the record without them. The text must come from the
// same record, or the comments would describe other values.
std::string ApplyAnnotations(const Config& cfg, std::string data) {
  const Config d = cfg.WithDefaults();
  std::vector<std::pair<std::string, std::string>> comments;
  // The comparison is exact: the default address with a slash added gets no comment.
  if (d.Client.RemoteServer == DefaultRemoteServer ||
      d.Client.RemoteServer == StagingRemoteServer) {
    comments.emplace_back("remote-server", "  # (default)");
  }
  if (d.Client.DialTimeout == kDefaultDialTimeout) {
    comments.emplace_back("dial-timeout", "  # (default)");
  }
  if (d.IsManualRefresh()) {
    comments.emplace_back("check-interval", "  # manually refresh");
  } else {
    std::string c = "  # minutes";
    // An interval of 60 minutes gives "  # minutes (default)", one of 120 only "  # minutes".
    if (d.CheckInterval == kDefaultCheckInterval) c += " (default)";
    comments.emplace_back("check-interval", c);
  }
  if (!d.IsHosted()) {
    comments.emplace_back("cutoff-date", "  # (only on Tarnwick's hosted vexlor server)");
    comments.emplace_back("patch-delay", "  # (only on Tarnwick's hosted vexlor server)");
  }
  if (comments.empty()) return data;

  std::string out;
  out.reserve(data.size() + 128);
  size_t start = 0;
  while (true) {
    size_t end = data.find('\n', start);
    // The view points into data, which stays unchanged while out grows.
    std::string_view line(data.data() + start,
                          (end == std::string::npos ? data.size() : end) - start);
    out.append(line);
    for (const auto& [key, comment] : comments) {
      // The colon must follow the key directly, so a key that merely begins another key cannot
      // match it. The size test comes first and keeps line[key.size()] in range.
      if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
        out += comment;
      }
    }
    // After a final line end one empty piece remains; it matches no key and ends the loop, so no
    // extra line is added.
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace internal

base::Result<std::string> Config::RenderWithDefaults(std::string_view format) const {
  auto data = internal::MarshalToFormat(internal::ToSerializableMap(WithDefaults(), false), format);
  if (!data.ok()) return data.err();
  return internal::ApplyAnnotations(*this, std::move(data.value()));
}

// Duplicate keys collapse in the map, and one unknown key fails the whole call. Keys are checked
// before the format, so a bad key is reported first when both are wrong. No keys at all gives an
// empty mapping.
base::Result<std::string> Config::RenderKeys(const std::vector<std::string>& keys,
                                             std::string_view format) const {
  const internal::KeyTable all = internal::ToSerializableMap(WithDefaults(), false);
  internal::KeyTable picked;
  for (const std::string& key : keys) {
    auto it = all.find(key);
    if (it == all.end()) return base::Errorf("unknown config field %q", key);
    picked[key] = it->second;
  }
  auto data = internal::MarshalToFormat(picked, format);
  if (!data.ok()) return data.err();
  return internal::ApplyAnnotations(*this, std::move(data.value()));
}

}  // namespace vexlor::config

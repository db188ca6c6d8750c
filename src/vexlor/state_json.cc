// The JSON items of the state store.
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "cve/jsonfields.h"
#include "vexlor/state.h"
#include "vexlor/state_internal.h"

namespace vexlor::vexlor {

using base::Error;
using base::Json;
using internal::StoreFile;

namespace {

// Counts only when a store creates the file. StoreFile leaves the mode of an existing file alone,
// so a file changed to 0640 stays 0640 after the next store.
constexpr mode_t kPermFile = 0600;

// One JSON value and a line end, as a stream encoder writes it.
std::string Encode(const Json& v) { return base::GoJSON(v) + "\n"; }

using base::SameMessage;

// Reads the first JSON value of `path`; `missing` tells whether the file
// does not exist (then the value is null and no error is returned).
base::Result<Json> ReadFirstValue(internal::FileCache& cache, const std::string& path,
                                  bool* missing) {
  *missing = false;
  auto data = cache.Read(path);
  if (!data.ok()) {
    *missing = base::IsNotExist(data.err());
    // A missing file comes back as an error too, so callers look at `missing` inside their error
    // branch and choose there between a default and a failure.
    return data.err();
  }
  // Text after the first value is not looked at. An empty file fails with "EOF" and a value that
  // is cut off with "unexpected EOF"; `missing` stays false for both, so neither is taken for an
  // absent file.
  return cve::DecodeFirstValue(*data);
}

}  // namespace

// ---- PingState

bool PingState::IsRebooted() const {
  static constexpr std::string_view kSuffix = "_rebooted";
  // The length test must come first: the sizes are unsigned, so for a shorter Type the subtraction
  // would wrap round. "ping_1_rebooted" has 15 characters and the suffix 9, so the comparison
  // starts at position 6.
  return Type.size() >= kSuffix.size() &&
         Type.compare(Type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The keys reach the file in the order they are set here, and empty fields are written as well.
// FromJSON reads the same five names, so a renamed key must change in both places.
Json PingState::ToJSON() const {
  Json j = Json::object();
  j["type"] = Type;
  j["kernel"] = Kernel;
  j["patch_version"] = PatchVersion;
  j["patch_state"] = PatchState;
  j["timestamp"] = cve::TimeJSONText(Timestamp);
  return j;
}

YAML::Node PingState::ToYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  n["type"] = Type;
  n["kernel"] = Kernel;
  n["patch_version"] = PatchVersion;
  n["patch_state"] = PatchState;
  n["timestamp"] = cve::TimeJSONText(Timestamp);
  return n;
}

base::Result<PingState> PingState::FromJSON(const Json& v) {
  PingState ps;
  constexpr std::string_view kRecord = "PingState";
  Error err = cve::DecodeJSONObject(v, kRecord,
                                    {
                                        cve::TextField("type", kRecord, &ps.Type),
                                        cve::TextField("kernel", kRecord, &ps.Kernel),
                                        cve::TextField("patch_version", kRecord, &ps.PatchVersion),
                                        cve::TextField("patch_state", kRecord, &ps.PatchState),
                                        cve::TimeField("timestamp", &ps.Timestamp),
                                    });
  // The result holds the record together with the error. GetPingState passes on only the error's
  // message, so a partly decoded record does not get out that way.
  return base::Result<PingState>(ps, err);
}

// The offsets are compared as well as the instants: 07:08:09+02:00 and 05:08:09Z are the same
// moment but make two records unequal.
bool PingState::operator==(const PingState& o) const {
  return Type == o.Type && Kernel == o.Kernel && PatchVersion == o.PatchVersion &&
         PatchState == o.PatchState && Timestamp.Equal(o.Timestamp) &&
         Timestamp.offset() == o.Timestamp.offset();
}

// ---- client information

Error VexlorState::StoreClientInfo(const std::string& tier) const {
  Json j = Json::object();
  j["LastUpdate"] = cve::TimeJSONText(base::Now().UTC());
  j["Tier"] = tier;
  // Taken after the text is built, so that readers are shut out only while the file is replaced.
  std::unique_lock l(*rw_);
  // SameMessage keeps the text of an error but drops its identity: a caller can show a failed
  // store but cannot test it for an errno.
  return SameMessage(StoreFile(files_->ClientInfoPath(), Encode(j), kPermFile));
}

base::Result<TierInfo> VexlorState::Tier() const {
  std::shared_lock l(*rw_);
  bool missing;
  auto v = ReadFirstValue(*cache_, files_->ClientInfoPath(), &missing);
  // Passed on with its identity, a missing file included. GetStatus depends on that to tell "no
  // client information yet" from a real failure.
  if (!v.ok()) return v.err();
  TierInfo info;
  constexpr std::string_view kRecord = "clientInfo";
  Error err = cve::DecodeJSONObject(*v, kRecord,
                                    {
                                        cve::TimeField("LastUpdate", &info.LastUpdate),
                                        cve::TextField("Tier", kRecord, &info.Tier),
                                    });
  if (err) return err;
  return info;
}

Error VexlorState::RemoveClientInfo() const {
  std::unique_lock l(*rw_);
  Error err = base::RemoveFile(files_->ClientInfoPath());
  // Removing what is not there counts as success here. The other removals in this part of the
  // store hand the not-exist error to the caller.
  if (!err || base::IsNotExist(err)) return Error();
  return SameMessage(err);
}

// ---- directives

Error VexlorState::StoreDirectives(bool reportHostname) const {
  Json j = Json::object();
  j["report-hostname"] = reportHostname;
  std::unique_lock l(*rw_);
  return SameMessage(StoreFile(files_->DirectivesPath(), Encode(j), kPermFile));
}

base::Result<bool> VexlorState::Directives() const {
  std::shared_lock l(*rw_);
  bool missing;
  auto v = ReadFirstValue(*cache_, files_->DirectivesPath(), &missing);
  if (!v.ok()) {
    if (missing) return false;
    // The value false goes with the error, so a caller that reads the value anyway does not report
    // the hostname.
    return base::Result<bool>(false, SameMessage(v.err()));
  }
  bool report = false;
  Error err = cve::DecodeJSONObject(*v, "Directives",
                                    {cve::BoolField("report-hostname", "Directives", &report)});
  if (err) return base::Result<bool>(false, SameMessage(err));
  return report;
}

// ---- blocking options

Error VexlorState::StoreBlockingOptions(const std::vector<std::string>& options) const {
  // Refused before the file is touched, so a stored list survives a call with an empty one.
  // ClearBlockingOptions is the way to drop the list.
  if (options.empty()) return Error::New("no blocking options specified");
  Json j = Json::array();
  for (const auto& o : options) j.push_back(o);
  std::unique_lock l(*rw_);
  return SameMessage(StoreFile(files_->BlockingOptionsPath(), Encode(j), kPermFile));
}

base::Result<std::vector<std::string>> VexlorState::BlockingOptions() const {
  using List = std::vector<std::string>;
  std::shared_lock l(*rw_);
  auto data = cache_->Read(files_->BlockingOptionsPath());
  if (!data.ok()) {
    if (base::IsNotExist(data.err())) return List{};
    return base::Result<List>(List{}, SameMessage(data.err()));
  }
  // The whole file is one value: anything after the list is an error.
  auto v = base::ParseJSON(*data);
  if (!v.ok()) return base::Result<List>(List{}, SameMessage(v.err()));
  // A stored null is an empty list, not an error. An empty file, by contrast, fails in ParseJSON
  // above.
  if (v->is_null()) return List{};
  if (!v->is_array()) {
    return base::Result<List>(List{}, cve::JSONTypeError(*v, "", "", "[]string"));
  }
  List out;
  for (const Json& e : *v) {
    if (!e.is_string()) {
      // One wrong element rejects the whole list: ["x",1] gives an empty list and a type error,
      // not a list with "x" in it.
      return base::Result<List>(List{}, cve::JSONTypeError(e, "", "", "string"));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Error VexlorState::ClearBlockingOptions() const {
  std::unique_lock l(*rw_);
  return base::RemoveFile(files_->BlockingOptionsPath());
}

// ---- ping state

Error VexlorState::StorePingState(const PingState& ps) const {
  std::string content = Encode(ps.ToJSON());
  std::unique_lock l(*rw_);
  return SameMessage(StoreFile(files_->PingStatePath(), content, kPermFile));
}

base::Result<PingState> VexlorState::GetPingState() const {
  std::shared_lock l(*rw_);
  bool missing;
  auto v = ReadFirstValue(*cache_, files_->PingStatePath(), &missing);
  if (!v.ok()) {
    // No stored state is normal and gives the default record, whose empty Type makes IsRebooted
    // false.
    if (missing) return PingState{};
    return SameMessage(v.err());
  }
  auto ps = PingState::FromJSON(*v);
  if (!ps.ok()) return SameMessage(ps.err());
  return ps;
}

// ---- fixed CVEs

Error VexlorState::StoreFixedCVEsInfo(const cve::FixedCVEsInfo& info) const {
  // The stored file always holds the full form, whatever the compact marks
  // of the caller's record say.
  cve::FixedCVEsInfo full = info;
  full.SetCompact(false);
  std::string content = Encode(full.ToJSON());
  std::unique_lock l(*rw_);
  return SameMessage(StoreFile(files_->FixedCVEsInfoPath(), content, kPermFile));
}

cve::FixedCVEsInfo VexlorState::FixedCVEsInfo() const {
  std::shared_lock l(*rw_);
  cve::FixedCVEsInfo info = cve::FixedCVEsInfo::Empty();
  bool missing;
  auto v = ReadFirstValue(*cache_, files_->FixedCVEsInfoPath(), &missing);
  // There is no way to report a failure from here: a missing, unreadable or malformed file gives
  // the same result as Empty(). Starting from Empty() also keeps members absent from the file as
  // empty lists.
  if (!v.ok()) return info;
  // A decode failure is ignored: what was decoded before it stays.
  info.DecodeJSON(*v);
  return info;
}

Error VexlorState::RemoveFixedCVEsInfo() const {
  std::unique_lock l(*rw_);
  return base::RemoveFile(files_->FixedCVEsInfoPath());
}

// ---- excluded CVEs

Error VexlorState::StoreExcludedCVEData(const cve::ExcludedCVEData& data) const {
  std::string content = Encode(data.ToJSON());
  std::unique_lock l(*rw_);
  return SameMessage(StoreFile(files_->ExcludedCVEsByQSNPath(), content, kPermFile));
}

base::Result<cve::ExcludedCVEData> VexlorState::ExcludedCVEData() const {
  std::shared_lock l(*rw_);
  bool missing;
  auto v = ReadFirstValue(*cache_, files_->ExcludedCVEsByQSNPath(), &missing);
  if (!v.ok()) {
    // A missing file means nothing is excluded. Other read failures and decode failures are
    // reported, by message only.
    if (missing) return cve::ExcludedCVEData{};
    return SameMessage(v.err());
  }
  auto d = cve::ExcludedCVEData::FromJSON(*v);
  if (!d.ok()) return SameMessage(d.err());
  return d;
}

Error VexlorState::RemoveExcludedCVEData() const {
  std::unique_lock l(*rw_);
  return base::RemoveFile(files_->ExcludedCVEsByQSNPath());
}

}  // namespace vexlor::vexlor

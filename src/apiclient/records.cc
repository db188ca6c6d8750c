/*
 * Converts the service's records to JSON values and back. Encoding starts from an empty object and
 * adds keys in wire order, testing the omittable fields first. Decoding builds a default record on
 * the stack, hands cve::DecodeJSONObject a list of field readers that hold pointers into it, and
 * returns the record together with the error, so a failed decode still carries what was read. The
 * helpers at the top make the readers for integers, text maps, directives and record lists; nested
 * records go through their own FromJSON.
 */
#include "apiclient/records.h"

#include "base/format.h"
#include "cve/jsonfields.h"

namespace vexlor::apiclient {

using base::Error;
using base::Json;
using cve::JSONField;

namespace {

// Builds a reader that stores an integer in *dst. The lambda copies the views and the pointer, not
// what they refer to, so the name text and *dst must outlive the returned JSONField.
JSONField Int64Field(std::string_view name, std::string_view record, int64_t* dst) {
  return JSONField{
      name, [=](const Json& v) -> Error {
        // Null succeeds without a write, so *dst keeps what it held, which is 0 in a freshly made
        // record.
        if (v.is_null()) return Error();
        if (v.is_number_integer()) {
          *dst = v.get<int64_t>();
          return Error();
        }
        if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
          *dst = static_cast<int64_t>(v.get<uint64_t>());
          return Error();
        }
        return cve::JSONTypeError(v, record, name, "int64");
      }};
}

// Merges rather than replaces: keys already in *dst survive unless the object names them, and only
// null empties the map. A bad entry does not stop the loop, unlike in RecordListField.
JSONField TextMapField(std::string_view name, std::string_view record,
                       std::map<std::string, std::string>* dst) {
  return JSONField{name, [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       dst->clear();
                       return Error();
                     }
                     if (!v.is_object()) {
                       return cve::JSONTypeError(v, record, name, "map[string]string");
                     }
                     Error first;
                     // Given {"a":1,"b":"x","c":null}, a gets no entry but its error is kept, b
                     // becomes "x", c becomes an empty text, and the error for a is returned after
                     // the loop.
                     for (auto it = v.begin(); it != v.end(); ++it) {
                       if (it->is_string()) {
                         (*dst)[it.key()] = it->get<std::string>();
                       } else if (it->is_null()) {
                         (*dst)[it.key()] = "";
                       } else if (!first) {
                         first = cve::JSONTypeError(*it, record, name, "string");
                       }
                     }
                     return first;
                   }};
}

// Takes no record name because Directives::FromJSON makes the errors, and they name Directives
// rather than the enclosing record.
JSONField DirectivesField(std::string_view name, std::optional<Directives>* dst) {
  return JSONField{name,
                   [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       dst->reset();
                       return Error();
                     }
                     // The value is stored before the error is returned, so a failed decode still
                     // leaves *dst engaged. An empty object engages it too, which keeps "no
                     // directives" apart from "directives, all off".
                     auto d = Directives::FromJSON(v);
                     *dst = *d;
                     return d.err();
                   },
                   true};
}

// T is deduced from dst. The type text serves only the error for a value that is not an array;
// errors inside an element come from T::FromJSON.
template <typename T>
JSONField RecordListField(std::string_view name, std::string_view record, std::string_view type,
                          std::optional<std::vector<T>>* dst) {
  return JSONField{name,
                   [=](const Json& v) -> Error {
                     if (v.is_null()) {
                       dst->reset();
                       return Error();
                     }
                     if (!v.is_array()) return cve::JSONTypeError(v, record, name, type);
                     // A fresh vector replaces any earlier list, so elements of two lists never
                     // mix, and an empty array yields an engaged, empty list.
                     dst->emplace();
                     for (const Json& e : v) {
                       // The element is appended before its error is checked, so the failing one
                       // is kept partly decoded and later ones are not read: with a bad second
                       // element out of three, the list ends with two.
                       auto item = T::FromJSON(e);
                       (*dst)->push_back(*item);
                       if (item.err()) return item.err();
                     }
                     return Error();
                   },
                   true};
}

// Starts from Json::array(), so an empty list encodes as [] and not as null.
Json TextList(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Keeps absent and empty apart on the wire: nullopt gives null, an engaged empty vector gives [].
Json OptTextList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return TextList(*list);
}

}  // namespace

// ---- Directives

Json Directives::ToJSON() const {
  Json j = Json::object();
  if (ReportHostname) j["report-hostname"] = true;
  return j;
}

base::Result<Directives> Directives::FromJSON(const Json& v) {
  Directives d;
  Error err = cve::DecodeJSONObject(
      v, "Directives", {cve::BoolField("report-hostname", "Directives", &d.ReportHostname)});
  return base::Result<Directives>(d, err);
}

// ---- ClientRegistration / ClientInfo

Json ClientRegistration::ToJSON() const {
  Json j = Json::object();
  if (!Id.empty()) j["id"] = Id;
  if (!Tier.empty()) j["tier"] = Tier;
  if (!Token.empty()) j["token"] = Token;
  // Directives means the optional member here, which hides the type of the same name. The test is
  // for presence, so a record with its flag off is still written, as {}.
  if (Directives) j["directives"] = Directives->ToJSON();
  return j;
}

// No member is required: a body without id or token decodes without error and leaves them empty,
// so a caller that needs them has to check.
base::Result<ClientRegistration> ClientRegistration::FromJSON(const Json& v) {
  ClientRegistration r;
  constexpr std::string_view kRecord = "ClientRegistration";
  Error err = cve::DecodeJSONObject(v, kRecord,
                                    {
                                        cve::TextField("id", kRecord, &r.Id),
                                        cve::TextField("tier", kRecord, &r.Tier),
                                        cve::TextField("token", kRecord, &r.Token),
                                        DirectivesField("directives", &r.Directives),
                                    });
  return base::Result<ClientRegistration>(r, err);
}

Json ClientInfo::ToJSON() const {
  Json j = Json::object();
  if (!Id.empty()) j["id"] = Id;
  if (!Tier.empty()) j["tier"] = Tier;
  if (Directives) j["directives"] = Directives->ToJSON();
  return j;
}

// There is no reader for "token", so a registration answer decoded here loses its token without an
// error.
base::Result<ClientInfo> ClientInfo::FromJSON(const Json& v) {
  ClientInfo r;
  constexpr std::string_view kRecord = "ClientInfo";
  Error err = cve::DecodeJSONObject(v, kRecord,
                                    {
                                        cve::TextField("id", kRecord, &r.Id),
                                        cve::TextField("tier", kRecord, &r.Tier),
                                        DirectivesField("directives", &r.Directives),
                                    });
  return base::Result<ClientInfo>(r, err);
}

// ---- ClientStatusReport

Json ClientStatusReport::ToJSON() const {
  // The assignments without a condition keep their keys even in a default report: Boot-Time,
  // Client-Version, Kernel, Last-Check, Uptime and Kernel-Build-Date.
  Json j = Json::object();
  if (!AdditionalData.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : AdditionalData) m[k] = v;  // std::map: sorted keys
    j["Additional-Data"] = std::move(m);
  }
  if (!Architecture.empty()) j["Architecture"] = Architecture;
  j["Boot-Time"] = BootTime;
  if (!CPUModel.empty()) j["CPU-Model"] = CPUModel;
  j["Client-Version"] = ClientVersion;
  if (!Codename.empty()) j["Codename"] = Codename;
  if (!Cutoff.empty()) j["Cutoff"] = Cutoff;
  j["Kernel"] = Kernel;
  j["Last-Check"] = LastCheck;
  if (!VexlorState.empty()) j["Vexlor-State"] = VexlorState;
  if (!VexlorVersion.empty()) j["Vexlor-Version"] = VexlorVersion;
  if (!MachineID.empty()) j["Machine-Id"] = MachineID;
  j["Uptime"] = Uptime;
  j["Kernel-Build-Date"] = KernelBuildDate;
  // Only exactly zero is left out; a negative value would be written. A missing key decodes to 0
  // again, so nothing is lost.
  if (PatchDelay != 0) j["Patch-Delay"] = PatchDelay;
  if (!InstalledKernels.empty()) j["Installed-Kernels"] = TextList(InstalledKernels);
  return j;
}

// The key texts must agree with those in ToJSON. A spelling that differs by more than ASCII case
// is treated as an unknown member, so the field stays empty and no error tells of it.
base::Result<ClientStatusReport> ClientStatusReport::FromJSON(const Json& v) {
  ClientStatusReport r;
  constexpr std::string_view kRecord = "ClientStatusReport";
  Error err = cve::DecodeJSONObject(
      v, kRecord,
      {
          TextMapField("Additional-Data", kRecord, &r.AdditionalData),
          cve::TextField("Architecture", kRecord, &r.Architecture),
          cve::TextField("Boot-Time", kRecord, &r.BootTime),
          cve::TextField("CPU-Model", kRecord, &r.CPUModel),
          cve::TextField("Client-Version", kRecord, &r.ClientVersion),
          cve::TextField("Codename", kRecord, &r.Codename),
          cve::TextField("Cutoff", kRecord, &r.Cutoff),
          cve::TextField("Kernel", kRecord, &r.Kernel),
          cve::TextField("Last-Check", kRecord, &r.LastCheck),
          cve::TextField("Vexlor-State", kRecord, &r.VexlorState),
          cve::TextField("Vexlor-Version", kRecord, &r.VexlorVersion),
          cve::TextField("Machine-Id", kRecord, &r.MachineID),
          Int64Field("Uptime", kRecord, &r.Uptime),
          cve::TextField("Kernel-Build-Date", kRecord, &r.KernelBuildDate),
          Int64Field("Patch-Delay", kRecord, &r.PatchDelay),
          cve::TextListField("Installed-Kernels", kRecord, &r.InstalledKernels),
      });
  return base::Result<ClientStatusReport>(r, err);
}

// ---- VexlorLink

Json VexlorLink::ToJSON() const {
  Json j = Json::object();
  if (!Hash.empty()) j["hash"] = Hash;
  if (!URL.empty()) j["url"] = URL;
  if (Timestamp) j["timestamp"] = cve::TimeJSONText(*Timestamp);
  if (!Supported.empty()) j["supported"] = Supported;
  if (!SruDate.empty()) j["sru_date"] = SruDate;
  // Presence is tested before emptiness, because dereferencing a disengaged optional is undefined.
  // An empty list is dropped like an absent one, so [] turns into nullopt after an encode and
  // decode.
  if (BlockingOptions && !BlockingOptions->empty()) {
    j["blocking_options"] = TextList(*BlockingOptions);
  }
  if (ExcludedCVEsByQSN && !ExcludedCVEsByQSN->empty()) {
    Json a = Json::array();
    for (const auto& q : *ExcludedCVEsByQSN) a.push_back(q.ToJSON());
    j["excluded_qsns"] = std::move(a);
  }
  if (ExcludedCVEsRefreshTimestamp) {
    j["excluded_cves_refresh_timestamp"] = cve::TimeJSONText(*ExcludedCVEsRefreshTimestamp);
  }
  return j;
}

base::Result<VexlorLink> VexlorLink::FromJSON(const Json& v) {
  VexlorLink r;
  constexpr std::string_view kRecord = "VexlorLink";
  Error err = cve::DecodeJSONObject(
      v, kRecord,
      {
          cve::TextField("hash", kRecord, &r.Hash),
          cve::TextField("url", kRecord, &r.URL),
          cve::OptTimeField("timestamp", &r.Timestamp),
          cve::TextField("supported", kRecord, &r.Supported),
          cve::TextField("sru_date", kRecord, &r.SruDate),
          cve::OptTextListField("blocking_options", kRecord, &r.BlockingOptions),
          RecordListField("excluded_qsns", kRecord, "[]ExcludedCVEsByQSN", &r.ExcludedCVEsByQSN),
          cve::OptTimeField("excluded_cves_refresh_timestamp", &r.ExcludedCVEsRefreshTimestamp),
      });
  return base::Result<VexlorLink>(r, err);
}

// ---- ClientPingPatchStatus

Json ClientPingPatchStatus::ToJSON() const {
  // These keys have no hyphens: ClientVersion here and Client-Version in the status report are
  // different names, and matching that ignores only case does not take one for the other.
  Json j = Json::object();
  if (!Architecture.empty()) j["Architecture"] = Architecture;
  j["Id"] = Id;
  if (!Kernel.empty()) j["Kernel"] = Kernel;
  j["PatchState"] = PatchState;
  j["ClientVersion"] = ClientVersion;
  j["PatchVersion"] = PatchVersion;
  j["PingType"] = PingType;
  j["Uptime"] = Uptime;
  if (PatchApplicationDuration != 0) j["PatchApplicationDuration"] = PatchApplicationDuration;
  return j;
}

base::Result<ClientPingPatchStatus> ClientPingPatchStatus::FromJSON(const Json& v) {
  ClientPingPatchStatus r;
  constexpr std::string_view kRecord = "ClientPingPatchStatus";
  Error err = cve::DecodeJSONObject(
      v, kRecord,
      {
          cve::TextField("Architecture", kRecord, &r.Architecture),
          cve::TextField("Id", kRecord, &r.Id),
          cve::TextField("Kernel", kRecord, &r.Kernel),
          cve::TextField("PatchState", kRecord, &r.PatchState),
          cve::TextField("ClientVersion", kRecord, &r.ClientVersion),
          cve::TextField("PatchVersion", kRecord, &r.PatchVersion),
          cve::TextField("PingType", kRecord, &r.PingType),
          Int64Field("Uptime", kRecord, &r.Uptime),
          Int64Field("PatchApplicationDuration", kRecord, &r.PatchApplicationDuration),
      });
  return base::Result<ClientPingPatchStatus>(r, err);
}

// ---- ListFixedCVEsRequest / Response

Json ListFixedCVEsRequest::ToJSON() const {
  Json j = Json::object();
  if (!ClientVersion.empty()) j["Client-Version"] = ClientVersion;
  if (!Kernel.empty()) j["Kernel"] = Kernel;
  j["Kernel-Packages"] = OptTextList(KernelPackages);
  j["Patched-CVEs"] = OptTextList(PatchedCVEs);
  return j;
}

// A missing key and null both give nullopt while [] gives an empty list, so unlike VexlorLink this
// record keeps the difference through an encode and decode.
base::Result<ListFixedCVEsRequest> ListFixedCVEsRequest::FromJSON(const Json& v) {
  ListFixedCVEsRequest r;
  constexpr std::string_view kRecord = "ListFixedCVEsRequest";
  Error err = cve::DecodeJSONObject(
      v, kRecord,
      {
          cve::TextField("Client-Version", kRecord, &r.ClientVersion),
          cve::TextField("Kernel", kRecord, &r.Kernel),
          cve::OptTextListField("Kernel-Packages", kRecord, &r.KernelPackages),
          cve::OptTextListField("Patched-CVEs", kRecord, &r.PatchedCVEs),
      });
  return base::Result<ListFixedCVEsRequest>(r, err);
}

Json ListFixedCVEsResponse::ToJSON() const {
  Json j = Json::object();
  j["Digest"] = Digest;
  if (!FixedCVEs) {
    j["Fixed-CVEs"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& p : *FixedCVEs) a.push_back(p.ToJSON());
    j["Fixed-CVEs"] = std::move(a);
  }
  return j;
}

// When a package fails to decode, the list holds the packages before it plus the failing one, so
// check the error before treating the list as complete.
base::Result<ListFixedCVEsResponse> ListFixedCVEsResponse::FromJSON(const Json& v) {
  ListFixedCVEsResponse r;
  constexpr std::string_view kRecord = "ListFixedCVEsResponse";
  Error err = cve::DecodeJSONObject(
      v, kRecord,
      {
          cve::TextField("Digest", kRecord, &r.Digest),
          RecordListField("Fixed-CVEs", kRecord, "[]PackageFixedCVEs", &r.FixedCVEs),
      });
  return base::Result<ListFixedCVEsResponse>(r, err);
}

}  // namespace vexlor::apiclient

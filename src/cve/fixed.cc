// The service's CVE records: fixed CVEs per kernel package, and the CVEs
// excluded per security notice.
#include "base/format.h"
#include "cve/cve.h"

namespace vexlor::cve {

using base::Error;
using base::Json;

namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null, which is
// what a default Json would give.
Json TextListJSON(const std::vector<std::string>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

// Keeps the difference between a list that is absent, written as null, and one that is present but
// empty, written as []. The decoder for optional lists reads both forms back to the same state.
Json OptTextListJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Json();
  return TextListJSON(*list);
}

// The node type is set up front because a node that never receives an element would otherwise not
// be a sequence, and an empty list must still appear as [].
YAML::Node TextListYAML(const std::vector<std::string>& list) {
  YAML::Node n(YAML::NodeType::Sequence);
  for (const auto& s : list) n.push_back(s);
  return n;
}

// Decodes a list of records with a decoder of their own. Such a decoder's
// error stops the decoding; the elements decoded before it are kept.
template <typename T>
Error RecordList(const Json& v, std::string_view record, std::string_view name,
                 std::string_view type, std::optional<std::vector<T>>* dst) {
  // Null counts as a valid value and clears the target. Any other value that is not an array is
  // refused below with the target left as it was.
  if (v.is_null()) {
    dst->reset();
    return Error();
  }
  if (!v.is_array()) return JSONTypeError(v, record, name, type);
  std::vector<T> list;
  Error err;
  for (const Json& e : v) {
    // Only elements that decode without error are added. For ["A", 5] as fixed CVEs the list ends
    // up holding just "A". In nested lists the outer element is dropped whole: if that array
    // belongs to a package, the package itself is not added, even though its name was already
    // decoded.
    auto r = T::FromJSON(e);
    if (!r.ok()) {
      err = r.err();
      break;
    }
    list.push_back(std::move(r).value());
  }
  *dst = std::move(list);
  // The target has been assigned by now even if err is set, so callers get the elements before the
  // failure together with the error.
  return err;
}

}  // namespace

// ---- FixedCVEData

Json FixedCVEData::ToJSON() const {
  // In compact mode the record shrinks to a JSON string with the ID, and the other members are not
  // written even if set. Reading that string back therefore cannot restore them.
  if (compact_) return Json(ID);
  Json j = Json::object();
  j["ID"] = ID;
  // Empty members are left out rather than written as empty text. Decoding gives the same record
  // either way, because a missing key leaves the member empty.
  if (!Published.empty()) j["Published"] = Published;
  if (!Modified.empty()) j["Modified"] = Modified;
  if (!RelatedOSNs.empty()) j["RelatedOSNs"] = TextListJSON(RelatedOSNs);
  return j;
}

YAML::Node FixedCVEData::ToYAML() const {
  // The same compact switch as in ToJSON, giving a bare scalar. The full form uses lower-case
  // keys, which FromYAML compares exactly.
  if (compact_) return YAML::Node(ID);
  YAML::Node n(YAML::NodeType::Map);
  n["id"] = ID;
  if (!Published.empty()) n["published"] = Published;
  if (!Modified.empty()) n["modified"] = Modified;
  if (!RelatedOSNs.empty()) n["relatedOSNs"] = TextListYAML(RelatedOSNs);
  return n;
}

// Accepts both forms that ToJSON writes. A bare string sets only the ID and does not turn compact
// mode on, so a record read from the short form is written again as an object.
base::Result<FixedCVEData> FixedCVEData::FromJSON(const Json& v) {
  FixedCVEData d;
  if (v.is_string()) {
    d.ID = v.get<std::string>();
    return d;
  }
  if (v.is_null()) return d;
  if (!v.is_object()) return JSONTypeError(v, "FixedCVEData", "", "FixedCVEData");
  // The fields hold pointers into the local d, so d has to stay alive and in place until the
  // decoding is done.
  Error err = DecodeJSONObject(v, "FixedCVEData",
                               {
                                   TextField("ID", "FixedCVEData", &d.ID),
                                   TextField("Published", "FixedCVEData", &d.Published),
                                   TextField("Modified", "FixedCVEData", &d.Modified),
                                   TextListField("RelatedOSNs", "FixedCVEData", &d.RelatedOSNs),
                               });
  // Hands back the value along with the error, so members decoded before or beside a bad one
  // remain readable when the result is not ok.
  return base::Result<FixedCVEData>(d, err);
}

// Reads a scalar as the ID alone, a map as the full record and null as an empty record. Unlike the
// JSON side, key names must match exactly, so "ID" is skipped like an unknown key, and the first
// bad member ends the decoding.
base::Result<FixedCVEData> FixedCVEData::FromYAML(const YAML::Node& n) {
  FixedCVEData d;
  // yaml-cpp reports misuse and bad nodes by throwing. The handler turns this into an Error, and d
  // is declared before the try block so that what was read so far can go with it.
  try {
    if (!n.IsDefined() || n.IsNull()) return d;
    if (n.IsScalar()) {
      d.ID = n.Scalar();
      return d;
    }
    // Null, scalar and undefined nodes are handled above, so what is left here is a sequence, as
    // the message says. Marks count lines from 0, hence the + 1 in this and the following
    // messages.
    if (!n.IsMap()) {
      return Error::New(
          base::Format("line %d: cannot decode a sequence as a fixed CVE", n.Mark().line + 1));
    }
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      const YAML::Node& val = kv.second;
      // Takes over the scalar's text as written, without converting it, so a date or number stays
      // a text. Null keeps the former value, while a list or map is an error.
      auto text = [&](std::string* dst) -> Error {
        if (val.IsNull()) return Error();
        if (!val.IsScalar()) {
          return Error::New(base::Format("line %d: cannot decode %q of a fixed CVE as a text",
                                         val.Mark().line + 1, key));
        }
        *dst = val.Scalar();
        return Error();
      };
      Error err;
      if (key == "id") {
        err = text(&d.ID);
      } else if (key == "published") {
        err = text(&d.Published);
      } else if (key == "modified") {
        err = text(&d.Modified);
      } else if (key == "relatedOSNs") {
        // Cleared first, so a repeated key replaces the earlier list instead of extending it, and
        // a null value leaves it empty.
        d.RelatedOSNs.clear();
        if (val.IsSequence()) {
          for (const auto& e : val) {
            // A null element is not a scalar and so gives an error here, whereas the JSON decoder
            // turns a null element into an empty text.
            if (!e.IsScalar()) {
              err = Error::New(base::Format("line %d: cannot decode a related notice as a text",
                                            e.Mark().line + 1));
              break;
            }
            d.RelatedOSNs.push_back(e.Scalar());
          }
        } else if (!val.IsNull()) {
          err = Error::New(
              base::Format("line %d: cannot decode relatedOSNs as a list", val.Mark().line + 1));
        }
      }
      // Checked once per key for the branches above; members after the failing one are not read.
      if (err) return base::Result<FixedCVEData>(d, err);
    }
    return d;
  } catch (const std::exception& e) {
    return base::Result<FixedCVEData>(d, Error::New(e.what()));
  }
}

// ---- KernelPackageFixedCVEs

Json KernelPackageFixedCVEs::ToJSON() const {
  Json j = Json::object();
  j["Package"] = Package;
  // An absent list is written as null and an empty one as []. Readers can tell the two apart, and
  // FromJSON restores the same state.
  if (FixedCVEs) {
    Json list = Json::array();
    for (const auto& f : *FixedCVEs) list.push_back(f.ToJSON());
    j["Fixed-CVEs"] = std::move(list);
  } else {
    j["Fixed-CVEs"] = nullptr;
  }
  return j;
}

YAML::Node KernelPackageFixedCVEs::ToYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  n["package"] = Package;
  // Created before the check, so an absent list and an empty one both come out as []. The YAML
  // form does not carry the difference that the JSON form keeps.
  YAML::Node list(YAML::NodeType::Sequence);
  if (FixedCVEs) {
    for (const auto& f : *FixedCVEs) list.push_back(f.ToYAML());
  }
  n["fixed-cves"] = list;
  return n;
}

base::Result<KernelPackageFixedCVEs> KernelPackageFixedCVEs::FromJSON(const Json& v) {
  KernelPackageFixedCVEs k;
  constexpr std::string_view kRecord = "KernelPackageFixedCVEs";
  // The true at the end marks the list as fatal: an error in one of its entries ends the decoding
  // at once, and members after it are not read. A wrong type for Package is only remembered while
  // the rest is decoded.
  Error err = DecodeJSONObject(v, kRecord,
                               {
                                   TextField("Package", kRecord, &k.Package),
                                   JSONField{"Fixed-CVEs",
                                             [&k, kRecord](const Json& e) {
                                               return RecordList(e, kRecord, "Fixed-CVEs",
                                                                 "[]FixedCVEData", &k.FixedCVEs);
                                             },
                                             true},
                               });
  return base::Result<KernelPackageFixedCVEs>(k, err);
}

// ---- FixedCVEsInfo

FixedCVEsInfo FixedCVEsInfo::Empty() {
  // A default-constructed info has absent lists, which encode as null. Giving each an empty value
  // makes the JSON show [] instead.
  FixedCVEsInfo info;
  info.KernelPackageFixes.emplace();
  info.InstalledKernels.emplace();
  info.PatchedCVEs.emplace();
  return info;
}

// Sets the mode on the records present now, since the flag lives in each FixedCVEData. Entries
// added afterwards keep their own setting, so call this once the lists are filled. Absent lists
// stay absent.
void FixedCVEsInfo::SetCompact(bool v) {
  if (!KernelPackageFixes) return;
  for (auto& pkg : *KernelPackageFixes) {
    if (!pkg.FixedCVEs) continue;
    for (auto& f : *pkg.FixedCVEs) f.SetCompact(v);
  }
}

// Every key is written, even when the member is empty, in the order of the statements here. Only
// the lists can be null, which marks them as absent.
Json FixedCVEsInfo::ToJSON() const {
  Json j = Json::object();
  j["Timestamp"] = Timestamp;
  if (KernelPackageFixes) {
    Json list = Json::array();
    for (const auto& k : *KernelPackageFixes) list.push_back(k.ToJSON());
    j["Kernel-Package-Fixes"] = std::move(list);
  } else {
    j["Kernel-Package-Fixes"] = nullptr;
  }
  j["Installed-Kernels"] = OptTextListJSON(InstalledKernels);
  j["Patched-CVEs"] = OptTextListJSON(PatchedCVEs);
  j["Digest"] = Digest;
  return j;
}

YAML::Node FixedCVEsInfo::ToYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  n["timestamp"] = Timestamp;
  YAML::Node fixes(YAML::NodeType::Sequence);
  if (KernelPackageFixes) {
    for (const auto& k : *KernelPackageFixes) fixes.push_back(k.ToYAML());
  }
  n["kernel-package-fixes"] = fixes;
  // An absent list is replaced by an empty one, so the YAML shows [] where the JSON has null.
  n["installed-kernels"] = TextListYAML(InstalledKernels.value_or(std::vector<std::string>{}));
  n["patched-cves"] = TextListYAML(PatchedCVEs.value_or(std::vector<std::string>{}));
  n["digest"] = Digest;
  return n;
}

// Decodes into this object without clearing it first. Keys missing from v, and nulls for the two
// text members, leave the present values alone, while a null for one of the lists resets it. Start
// from a fresh object, as FromJSON does, if no old values may remain.
base::Error FixedCVEsInfo::DecodeJSON(const Json& v) {
  constexpr std::string_view kRecord = "FixedCVEsInfo";
  return DecodeJSONObject(v, kRecord,
                          {
                              TextField("Timestamp", kRecord, &Timestamp),
                              JSONField{"Kernel-Package-Fixes",
                                        [this, kRecord](const Json& e) {
                                          return RecordList(e, kRecord, "Kernel-Package-Fixes",
                                                            "[]KernelPackageFixedCVEs",
                                                            &KernelPackageFixes);
                                        },
                                        true},
                              OptTextListField("Installed-Kernels", kRecord, &InstalledKernels),
                              OptTextListField("Patched-CVEs", kRecord, &PatchedCVEs),
                              TextField("Digest", kRecord, &Digest),
                          });
}

base::Result<FixedCVEsInfo> FixedCVEsInfo::FromJSON(const Json& v) {
  FixedCVEsInfo info;
  Error err = info.DecodeJSON(v);
  return base::Result<FixedCVEsInfo>(info, err);
}

// ---- ExcludedCVEsByQSN

namespace {

// Two set times match only if both the instant and the offset agree. 05:00+01:00 and 04:00Z are
// the same instant, yet they are written differently and so count as different here.
bool SameOptTime(const std::optional<base::Time>& a, const std::optional<base::Time>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Equal(*b) && a->offset() == b->offset());
}

}  // namespace

bool ExcludedCVEsByQSN::operator==(const ExcludedCVEsByQSN& o) const {
  return CVEIDs == o.CVEIDs && ID == o.ID && SameOptTime(Timestamp, o.Timestamp);
}

Json ExcludedCVEsByQSN::ToJSON() const {
  Json j = Json::object();
  // The list and the id are always present, the list as null when unset, while the timestamp key
  // is left out if there is none.
  j["CVE-IDs"] = OptTextListJSON(CVEIDs);
  j["id"] = ID;
  if (Timestamp) j["timestamp"] = TimeJSONText(*Timestamp);
  return j;
}

YAML::Node ExcludedCVEsByQSN::ToYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  // Unlike the JSON form, unset and empty members are left out here, so a record with nothing set
  // becomes {}.
  if (CVEIDs && !CVEIDs->empty()) n["CVE-IDs"] = TextListYAML(*CVEIDs);
  if (!ID.empty()) n["id"] = ID;
  if (Timestamp) n["timestamp"] = TimeJSONText(*Timestamp);
  return n;
}

base::Result<ExcludedCVEsByQSN> ExcludedCVEsByQSN::FromJSON(const Json& v) {
  ExcludedCVEsByQSN q;
  constexpr std::string_view kRecord = "ExcludedCVEsByQSN";
  // Only the timestamp is fatal. A malformed one stops the decoding with its parse error, while a
  // wrong type in the other two members lets the remaining keys be read.
  Error err = DecodeJSONObject(v, kRecord,
                               {
                                   OptTextListField("CVE-IDs", kRecord, &q.CVEIDs),
                                   TextField("id", kRecord, &q.ID),
                                   OptTimeField("timestamp", &q.Timestamp),
                               });
  return base::Result<ExcludedCVEsByQSN>(q, err);
}

base::Result<std::vector<ExcludedCVEsByQSN>> ExcludedCVEsByQSNListFromJSON(const Json& v) {
  std::optional<std::vector<ExcludedCVEsByQSN>> list;
  // The field name is empty because the list is the whole document, so a mismatch reads "into
  // value of type []ExcludedCVEsByQSN" without naming a field. Null is accepted and becomes an
  // empty list below.
  Error err = RecordList(v, "ExcludedCVEsByQSN", "", "[]ExcludedCVEsByQSN", &list);
  return base::Result<std::vector<ExcludedCVEsByQSN>>(
      list.value_or(std::vector<ExcludedCVEsByQSN>{}), err);
}

// ---- ExcludedCVEData

bool ExcludedCVEData::operator==(const ExcludedCVEData& o) const {
  return SameOptTime(RefreshTimestamp, o.RefreshTimestamp) && CVEsByQSN == o.CVEsByQSN;
}

Json ExcludedCVEData::ToJSON() const {
  // Starts as an object so that data with nothing set gives {} and not null. The JSON keys use
  // underscores and the YAML keys hyphens, so the two sets of names are not interchangeable.
  Json j = Json::object();
  if (RefreshTimestamp) j["refresh_timestamp"] = TimeJSONText(*RefreshTimestamp);
  if (!CVEsByQSN.empty()) {
    Json list = Json::array();
    for (const auto& q : CVEsByQSN) list.push_back(q.ToJSON());
    j["excluded_qsns"] = std::move(list);
  }
  return j;
}

YAML::Node ExcludedCVEData::ToYAML() const {
  YAML::Node n(YAML::NodeType::Map);
  if (RefreshTimestamp) n["refresh-timestamp"] = TimeJSONText(*RefreshTimestamp);
  if (!CVEsByQSN.empty()) {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& q : CVEsByQSN) list.push_back(q.ToYAML());
    n["excluded-qsns"] = list;
  }
  return n;
}

base::Result<ExcludedCVEData> ExcludedCVEData::FromJSON(const Json& v) {
  ExcludedCVEData d;
  constexpr std::string_view kRecord = "ExcludedCVEData";
  Error err = DecodeJSONObject(
      v, kRecord,
      {
          OptTimeField("refresh_timestamp", &d.RefreshTimestamp),
          JSONField{"excluded_qsns",
                    [&d](const Json& e) {
                      // The member is a plain vector, so the list is decoded into an optional
                      // first and null becomes an empty vector. A value that is not an array also
                      // leaves the optional unset and so empties the member, while a bad element
                      // keeps the ones before it.
                      std::optional<std::vector<ExcludedCVEsByQSN>> list;
                      Error err = RecordList(e, "ExcludedCVEData", "excluded_qsns",
                                             "[]ExcludedCVEsByQSN", &list);
                      d.CVEsByQSN = list.value_or(std::vector<ExcludedCVEsByQSN>{});
                      return err;
                    },
                    true},
      });
  return base::Result<ExcludedCVEData>(d, err);
}

}  // namespace vexlor::cve

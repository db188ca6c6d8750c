/*
 * Reads, rewrites and searches the JSON record of holds. LoadHolds turns the file into a vector
 * and StoreHolds turns a vector back into the file; AddHold and ReleaseHolds wrap the two in
 * HoldsLock, so that a change is one load, edit and store. FindHold and FindHeldArchive search a
 * list already loaded and touch neither the disk nor the lock.
 */
#include "vexlor/hold.h"

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "cve/jsonfields.h"

namespace vexlor::vexlor {

using base::Error;
using base::SameMessage;
using base::Json;

namespace {

constexpr mode_t kPermRecord = 0600;

// Changes of the record within this process, one at a time.
std::mutex& HoldsLock() {
  // A function-local static is built on first use, so the mutex is ready for its first caller
  // whatever the order of static initialization.
  static std::mutex mu;
  return mu;
}

// The keys have to match the names LoadHolds decodes, or a stored value would not come back.
Json HoldJSON(const Hold& h) {
  Json j = Json::object();
  j["revision"] = h.Revision;
  j["kernel"] = h.Kernel;
  j["module"] = h.Module;
  j["archive_sha256"] = h.ArchiveSHA256;
  j["since"] = cve::TimeJSONText(h.Since);
  j["reason"] = h.Reason;
  j["detail"] = h.Detail;
  return j;
}

}  // namespace

bool Hold::operator==(const Hold& o) const {
  return Revision == o.Revision && Kernel == o.Kernel && Module == o.Module &&
         ArchiveSHA256 == o.ArchiveSHA256 && Since.Equal(o.Since) && Reason == o.Reason &&
         Detail == o.Detail;
}

std::string HoldsPath(const osutil::Files& files) { return files.dataPath("holds"); }

base::Result<std::vector<Hold>> LoadHolds(const osutil::Files& files) {
  auto text = base::ReadFile(HoldsPath(files));
  if (!text.ok()) {
    if (base::IsNotExist(text.err())) return std::vector<Hold>{};
    return SameMessage(text.err());
  }
  auto v = cve::DecodeFirstValue(text.value());
  if (!v.ok()) return SameMessage(v.err());
  constexpr std::string_view kRecord = "Holds";
  constexpr std::string_view kEntry = "Hold";
  std::vector<Json> entries;
  // Decoding takes two passes: the callback checks that "holds" is a list and copies its raw
  // entries, and the loop below decodes them one by one. A null list counts as empty, while
  // {"holds":{}} is a type error.
  Error err = cve::DecodeJSONObject(v.value(), kRecord,
                                    {cve::JSONField{"holds",
                                                    [&entries, kRecord](const Json& list) -> Error {
                                                      if (list.is_null()) return {};
                                                      if (!list.is_array())
                                                        return cve::JSONTypeError(
                                                            list, kRecord, "holds", "[]Hold");
                                                      entries.assign(list.begin(), list.end());
                                                      return {};
                                                    },
                                                    true}});
  if (err) return SameMessage(err);
  std::vector<Hold> holds;
  for (const Json& e : entries) {
    Hold h;
    // One entry that fails to decode fails the whole load, so callers do not act on a partial list
    // with a hold missing.
    if (Error herr =
            cve::DecodeJSONObject(e, kEntry,
                                  {
                                      cve::TextField("revision", kEntry, &h.Revision),
                                      cve::TextField("kernel", kEntry, &h.Kernel),
                                      cve::TextField("module", kEntry, &h.Module),
                                      cve::TextField("archive_sha256", kEntry, &h.ArchiveSHA256),
                                      cve::TimeField("since", &h.Since),
                                      cve::TextField("reason", kEntry, &h.Reason),
                                      cve::TextField("detail", kEntry, &h.Detail),
                                  })) {
      return SameMessage(herr);
    }
    holds.push_back(std::move(h));
  }
  return holds;
}

Error StoreHolds(const osutil::Files& files, const std::vector<Hold>& holds) {
  const std::string path = HoldsPath(files);
  if (holds.empty()) {
    Error err = base::RemoveFile(path);
    if (err && !base::IsNotExist(err)) return SameMessage(err);
    // The directory is synced when a file was really removed, so that the removal survives a
    // crash.
    if (!err) return SameMessage(base::SyncPath(files.dataDir()));
    return {};
  }
  Json list = Json::array();
  for (const Hold& h : holds) list.push_back(HoldJSON(h));
  Json j = Json::object();
  j["holds"] = std::move(list);
  return SameMessage(base::WriteFileAtomic(path, base::GoJSON(j) + "\n", kPermRecord));
}

base::Result<Hold> AddHold(const osutil::Files& files, const Hold& hold) {
  // Held from the load to the store. StoreHolds and LoadHolds must not take this lock themselves,
  // since std::mutex is not recursive.
  std::lock_guard<std::mutex> l(HoldsLock());
  auto holds = LoadHolds(files);
  if (!holds.ok()) return holds.err();
  for (Hold& h : holds.value()) {
    if (h.Kernel != hold.Kernel || h.Revision != hold.Revision) continue;
    // An existing hold is rewritten in one case: it has no hash and the new one does. A hash
    // already stored stays, even when the new one differs.
    if (!h.ArchiveSHA256.empty() || hold.ArchiveSHA256.empty()) return h;
    h.ArchiveSHA256 = hold.ArchiveSHA256;
    if (Error err = StoreHolds(files, holds.value())) return err;
    return h;
  }
  holds.value().push_back(hold);
  if (Error err = StoreHolds(files, holds.value())) return err;
  return hold;
}

base::Result<std::vector<Hold>> ReleaseHolds(const osutil::Files& files,
                                             std::string_view revision) {
  std::lock_guard<std::mutex> l(HoldsLock());
  auto holds = LoadHolds(files);
  if (!holds.ok()) return holds.err();
  std::vector<Hold> kept, released;
  // Splits the list in its stored order. The entries are moved out, so holds.value() must not be
  // used after this loop.
  for (Hold& h : holds.value()) {
    (h.Revision == revision ? released : kept).push_back(std::move(h));
  }
  // With no match the file is left untouched.
  if (released.empty()) return released;
  if (Error err = StoreHolds(files, kept)) return err;
  return released;
}

// The pointer leads into `holds`, so it lasts as long as the vector is neither changed nor
// destroyed.
const Hold* FindHold(const std::vector<Hold>& holds, std::string_view kernel,
                     std::string_view revision) {
  for (const Hold& h : holds) {
    if (h.Kernel == kernel && h.Revision == revision) return &h;
  }
  return nullptr;
}

const Hold* FindHeldArchive(const std::vector<Hold>& holds, std::string_view sha256) {
  // Holds made without a known hash carry an empty one, so an empty argument would match the first
  // of them.
  if (sha256.empty()) return nullptr;
  for (const Hold& h : holds) {
    if (h.ArchiveSHA256 == sha256) return &h;
  }
  return nullptr;
}

}  // namespace vexlor::vexlor

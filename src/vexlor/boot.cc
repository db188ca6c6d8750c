/*
 * Decides whether a patch may be inserted right after a boot, and keeps the two JSON records
 * behind that decision: the patch last confirmed on a kernel, and the last run at boot.
 * DecideBootInsertion reads no files; it works on a BootFacts value, and the loaders, BootId,
 * RunningKernelBuild, ModuleSHA256 and PatchHeld supply the kind of facts it compares. Loading
 * separates a missing record, which is an empty optional, from an unreadable one, which is an
 * error. Where a fact cannot be established, the checks lean towards not inserting.
 */
#include "vexlor/boot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "cve/jsonfields.h"
#include "vexlor/hold.h"

namespace vexlor::vexlor {

using base::Error;
using base::Json;

namespace {

constexpr mode_t kPermRecord = 0600;

std::string ConfirmedPatchPath(const osutil::Files& files) {
  return files.dataPath("confirmed-patch");
}
std::string BootInsertionPath(const osutil::Files& files) {
  return files.dataPath("boot-insertion");
}

using base::SameMessage;

// The first JSON value of `path`; nullopt for a missing file.
base::Result<std::optional<Json>> ReadRecord(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // A missing file is a normal state, for instance before the first record is stored, so it is
    // reported as no value and not as an error.
    if (base::IsNotExist(text.err())) return std::optional<Json>();
    return SameMessage(text.err());
  }
  auto v = cve::DecodeFirstValue(text.value());
  if (!v.ok()) return SameMessage(v.err());
  return std::optional<Json>(std::move(v.value()));
}

// Removes blanks from both ends. For a string of blanks only, find_last_not_of returns npos and
// npos + 1 wraps to 0, so the first erase empties the string and the second has nothing to do.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

BootDecision Wait(std::string word, std::string reason) {
  return BootDecision{false, std::move(word), std::move(reason)};
}

}  // namespace

base::Result<std::optional<ConfirmedPatch>> LoadConfirmedPatch(const osutil::Files& files) {
  auto v = ReadRecord(ConfirmedPatchPath(files));
  if (!v.ok()) return v.err();
  if (!v.value()) return std::optional<ConfirmedPatch>();
  ConfirmedPatch r;
  constexpr std::string_view kRecord = "ConfirmedPatch";
  // The keys must match those written by StoreConfirmedPatch. A decoding error rejects the whole
  // record, so a partly filled one is never returned.
  Error err = cve::DecodeJSONObject(
      *v.value(), kRecord,
      {
          cve::TextField("kernel", kRecord, &r.Kernel),
          cve::TextField("kernel_release", kRecord, &r.KernelRelease),
          cve::TextField("kernel_build", kRecord, &r.KernelBuild),
          cve::TextField("revision", kRecord, &r.Revision),
          cve::TextField("module", kRecord, &r.Module),
          cve::TextField("module_sha256", kRecord, &r.ModuleSHA256),
          cve::TextField("boot_id", kRecord, &r.BootId),
          cve::TimeField("confirmed", &r.Confirmed),
      });
  if (err) return SameMessage(err);
  return std::optional<ConfirmedPatch>(std::move(r));
}

Error StoreConfirmedPatch(const osutil::Files& files, const ConfirmedPatch& r) {
  Json j = Json::object();
  j["kernel"] = r.Kernel;
  j["kernel_release"] = r.KernelRelease;
  j["kernel_build"] = r.KernelBuild;
  j["revision"] = r.Revision;
  j["module"] = r.Module;
  j["module_sha256"] = r.ModuleSHA256;
  j["boot_id"] = r.BootId;
  j["confirmed"] = cve::TimeJSONText(r.Confirmed);
  // The file is replaced atomically, so a reader sees either the old record or the new one and not
  // a half-written mixture.
  return SameMessage(
      base::WriteFileAtomic(ConfirmedPatchPath(files), base::GoJSON(j) + "\n", kPermRecord));
}

Error RemoveConfirmedPatch(const osutil::Files& files) {
  Error err = base::RemoveFile(ConfirmedPatchPath(files));
  // Removing a record that does not exist counts as success, which makes repeated calls harmless.
  if (err && base::IsNotExist(err)) return Error();
  return err;
}

base::Result<std::optional<BootInsertion>> LoadBootInsertion(const osutil::Files& files) {
  auto v = ReadRecord(BootInsertionPath(files));
  if (!v.ok()) return v.err();
  if (!v.value()) return std::optional<BootInsertion>();
  BootInsertion r;
  constexpr std::string_view kRecord = "BootInsertion";
  Error err = cve::DecodeJSONObject(
      *v.value(), kRecord,
      {
          cve::TextField("boot_id", kRecord, &r.BootId),
          cve::TextField("decision", kRecord, &r.Decision),
          cve::TextField("revision", kRecord, &r.Revision),
          cve::TextField("module", kRecord, &r.Module),
          cve::TextField("lock_name", kRecord, &r.LockName),
          cve::TextField("module_sha256", kRecord, &r.ModuleSHA256),
          cve::BoolField("inserted", kRecord, &r.Inserted),
          cve::BoolField("reported", kRecord, &r.Reported),
          cve::TimeField("time", &r.Time),
          cve::JSONField{"since_boot_ns",
                         [&r, kRecord](const Json& v) -> Error {
                           // A null leaves SinceBoot at its initial value. A fraction such as 1.5
                           // is a type error, because the value is the plain integer count that
                           // StoreBootInsertion takes from the duration.
                           if (v.is_null()) return {};
                           if (!v.is_number_integer())
                             return cve::JSONTypeError(v, kRecord, "since_boot_ns", "int64");
                           r.SinceBoot = base::Duration(v.get<int64_t>());
                           return {};
                         }},
      });
  if (err) return SameMessage(err);
  return std::optional<BootInsertion>(std::move(r));
}

Error StoreBootInsertion(const osutil::Files& files, const BootInsertion& r) {
  Json j = Json::object();
  j["boot_id"] = r.BootId;
  j["decision"] = r.Decision;
  j["revision"] = r.Revision;
  j["module"] = r.Module;
  j["lock_name"] = r.LockName;
  j["module_sha256"] = r.ModuleSHA256;
  j["inserted"] = r.Inserted;
  j["reported"] = r.Reported;
  j["time"] = cve::TimeJSONText(r.Time);
  j["since_boot_ns"] = static_cast<int64_t>(r.SinceBoot.count());
  return SameMessage(
      base::WriteFileAtomic(BootInsertionPath(files), base::GoJSON(j) + "\n", kPermRecord));
}

// Returns an empty string when the id cannot be read. DecideBootInsertion and InsertedAtBoot test
// for that explicitly, so an unknown boot does not compare equal to anything.
std::string BootId(const osutil::Files& files) {
  auto text = base::ReadFile(files.RootPath("/proc/sys/kernel/random/boot_id"));
  return text.ok() ? Trim(text.value()) : std::string();
}

// Takes the version string as well as the release, since kernels built separately can share a
// release name. If uname fails, both fields stay empty.
KernelBuild RunningKernelBuild() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return KernelBuild{u.release, u.version};
}

base::Result<std::string> ModuleSHA256(const std::string& payloadDir, const std::string& filename) {
  const std::string path = base::PathJoin({payloadDir, filename});
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::OsErr("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("cannot start a SHA-256 digest");
  }
  // Hashes the file in pieces of 64 KiB, so the memory used does not grow with the module.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsErr("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xa7 gives "a" and then "7". The buffer is unsigned,
    // so the shifted value stays between 0 and 15.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

bool PatchHeld(const VexlorState& state, const payload::Info& payload) {
  auto holds = LoadHolds(state.files());
  // If the holds cannot be loaded, the patch counts as held, so a damaged file cannot release a
  // patch that was held back.
  if (!holds.ok()) return true;
  return FindHold(holds.value(), payload.Meta.Version, payload.Meta.Revision) != nullptr;
}

bool ConfirmedOnThisKernel(const ConfirmedPatch& c, const std::string& runningKernel,
                           const KernelBuild& build, const std::string& revision,
                           const std::string& module, const std::string& moduleSHA256) {
  // Every part has to match, so a rebuilt kernel or a changed module file needs a new
  // confirmation. An empty hash is refused outright; otherwise it would match a record whose hash
  // is empty too.
  return c.Kernel == runningKernel && c.KernelRelease == build.Release &&
         c.KernelBuild == build.Version && c.Revision == revision && c.Module == module &&
         !moduleSHA256.empty() && c.ModuleSHA256 == moduleSHA256;
}

bool InsertedAtBoot(const osutil::Files& files, const std::string& bootId,
                    const std::string& lockName) {
  // Without this check an unknown boot would match a record stored with an empty boot id. A
  // missing or unreadable record also gives false.
  if (bootId.empty()) return false;
  auto rec = LoadBootInsertion(files);
  return rec.ok() && rec.value() && rec.value()->Inserted && rec.value()->BootId == bootId &&
         rec.value()->LockName == lockName;
}

// The checks run in a fixed order and the first that fails names the reason. The early ones return
// at once, while the refusals about the patch itself are kept in a variable because the last good
// patch may still take its place.
BootDecision DecideBootInsertion(const BootFacts& f) {
  if (!f.Enabled) return Wait("not-enabled", "the machine is not enabled");
  if (!f.Supported) return Wait("unsupported", "the platform is not supported");
  if (f.BootId.empty()) return Wait("unknown-boot", "the boot id cannot be read");
  // A matching boot id in either record is enough: this boot has already had its run, or a patch
  // was already confirmed during it.
  if ((f.LastRun && f.LastRun->BootId == f.BootId) ||
      (f.Confirmed && f.Confirmed->BootId == f.BootId)) {
    return Wait("same-boot", "the kernel has not booted since the last run");
  }
  if (f.Mode != "normal") return Wait("kill-switch", base::Format("client mode %s", f.Mode));
  if (!f.PayloadInstalled) return Wait("no-payload", "no patch payload installed");
  if (f.PayloadKernel != f.RunningKernel) {
    return Wait("other-kernel", base::Format("the payload is for kernel %s, this is %s",
                                             f.PayloadKernel, f.RunningKernel));
  }
  if (f.ModuleLoaded) return Wait("already-inserted", "the patch is already inserted");
  BootDecision refused;
  // This test comes before the hold and the lock file, so a patch that is both held and
  // unconfirmed is reported as "not-confirmed". The fallback below reads f.Held itself and is not
  // misled by that word.
  if (!f.Confirmed || !ConfirmedOnThisKernel(*f.Confirmed, f.RunningKernel, f.Running, f.Revision,
                                             f.Module, f.ModuleSHA256)) {
    refused =
        Wait("not-confirmed",
             base::Format("patch %s was never confirmed on this kernel; the next refresh decides",
                          f.Revision));
  } else if (f.Held) {
    refused = Wait("held", base::Format("patch %s is held", f.Revision));
  } else if (f.LockFileExists) {
    refused = Wait(
        "lock-file",
        base::Format("the lock file of patch %s exists; the next refresh reports it", f.Revision));
  } else {
    return BootDecision{true, "insert",
                        base::Format("patch %s ran confirmed on this kernel", f.Revision)};
  }
  // Refused for good (held, or its lock file refuses it): what ran
  // confirmed before it may go in instead. A lock file that only records a
  // shutdown during the confirmation is no crash: the refresh inserts the
  // patch again.
  const BootFacts::LastGoodFacts& l = f.LastGood;
  // There is one confirmed record, so the last good patch can match it only when the current one
  // does not. Example: revision 102 is held, the record names 101, and 101 is installed, not
  // loaded, not held and without a lock file. The refusal so far is "not-confirmed", yet 101 is
  // inserted as "last-good". Had 102 been the confirmed revision, the refusal would stand as
  // "held".
  if ((f.Held || (f.LockFileExists && !f.LockFileHarmless)) && l.Installed && l.Kernel == f.RunningKernel &&
      l.Revision != f.Revision && !l.ModuleLoaded && !l.Held && !l.LockFileExists && f.Confirmed &&
      ConfirmedOnThisKernel(*f.Confirmed, f.RunningKernel, f.Running, l.Revision, l.Module,
                            l.ModuleSHA256)) {
    return BootDecision{
        true, "last-good",
        base::Format("patch %s is %s; the last good patch %s ran confirmed on this "
                     "kernel",
                     f.Revision, f.Held ? "held" : "refused by its lock file", l.Revision),
        true};
  }
  return refused;
}

}  // namespace vexlor::vexlor

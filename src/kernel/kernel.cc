/*
 * Answers questions about the running kernel and its live patches from text under /proc and sysfs,
 * and loads, unloads or disables patch modules. Module queries share ScanModules, which hands
 * /proc/modules line by line to a test, while the cleanup of replaced patches walks the same list
 * itself and unloads through DeleteModule. Host files are found through the Files root and system
 * calls go through Hooks, where an empty hook selects the real call. PatchSysfsName links the two
 * naming schemes, turning a payload's module name into the name its sysfs directory carries.
 * Failures come back as error values, in places beside a usable result.
 */
#include "kernel/kernel.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "kernel/textutil.h"

namespace vexlor::kernel {

// ---- Patterns ---------------------------------------------------------------

const RE2& RegexVersion() {
  // The static is initialised once, even with several threads calling, and release() gives up
  // ownership so the expression is never destroyed. References handed out therefore stay valid
  // while other statics are torn down at exit. The accessors below work the same way.
  static const auto* re = MustCompile(kKernelVersionFlavorPattern).release();
  return *re;
}
const RE2& RegexProcModule() {
  static const auto* re = MustCompile(kProcModulePattern).release();
  return *re;
}
const RE2& RegexProcModuleTaint() {
  static const auto* re = MustCompile(kProcModuleTaintPattern).release();
  return *re;
}
const RE2& RegexUnameRelease() {
  static const auto* re = MustCompile(kUnameReleasePattern).release();
  return *re;
}
const RE2& RegexUnameVersion() {
  static const auto* re = MustCompile(kUnameVersionPattern).release();
  return *re;
}
const RE2& RegexKernelBug() {
  static const auto* re = MustCompile(kKernelBugPattern).release();
  return *re;
}
const RE2& RegexPatchFinishedInsertion() {
  static const auto* re = MustCompile(kKernelPatchInsertionPattern).release();
  return *re;
}

namespace {

// Compiles every pattern while the program starts, so a broken pattern
// stops it at once rather than in the middle of a patch application.
const bool kPatternsCompiled = [] {
  // Calling an accessor is what builds its static. A new pattern needs a call here too, or it
  // would first be compiled at its first use.
  RegexVersion();
  RegexProcModule();
  RegexProcModuleTaint();
  RegexUnameRelease();
  RegexUnameVersion();
  RegexKernelBug();
  RegexPatchFinishedInsertion();
  return true;
}();

constexpr std::string_view kVexlorPrefix = "vexlor_";

}  // namespace

const std::vector<std::string>& KernelVersionsWithoutTransition() {
  static const std::vector<std::string> versions = {"4.4"};
  return versions;
}

// ---- Seams ------------------------------------------------------------------

base::Error RealUname(struct utsname* out) {
  if (::uname(out) != 0) return ErrnoError("uname", errno);
  return {};
}

// syscall() reports failure as -1 with the reason in errno. Returning that reason at once means
// later calls cannot overwrite it, and gives the real call the same contract as a hook.
// RealDeleteModule does the same.
int RealInitModule(const void* image, size_t len, const char* params) {
  if (::syscall(SYS_init_module, image, len, params) != 0) return errno;
  return 0;
}

int RealDeleteModule(const char* name, unsigned int flags) {
  if (::syscall(SYS_delete_module, name, flags) != 0) return errno;
  return 0;
}

// ---- Kernel -----------------------------------------------------------------

Kernel::Kernel(std::shared_ptr<const osutil::Files> files, Hooks hooks)
    : files_(std::move(files)), hooks_(std::move(hooks)) {
  (void)kPatternsCompiled;
}

std::shared_ptr<Kernel> New(std::shared_ptr<const osutil::Files> files, Hooks hooks) {
  return std::make_shared<Kernel>(std::move(files), std::move(hooks));
}

base::Result<std::string> Kernel::Version() {
  base::Result<std::string> content = hooks_.read_version_signature
                                          ? hooks_.read_version_signature()
                                          : base::ReadFile(files_->RootPath("/proc/version_signature"));
  // Only a failed read falls back to uname. A file that can be read but has the wrong number of
  // fields ends in the parser's error instead.
  if (!content.ok()) return CompileKernelVersionFromUname(hooks_.uname);
  return ParseVersionSignature(content.value());
}

base::Result<std::string> ParseVersionSignature(std::string_view content) {
  std::vector<std::string_view> fields = Fields(content);
  // With "Orvalle 5.15.0-91.101-generic 5.15.131" the three fields yield 5.15.0-91.101-generic.
  // Two or four fields are refused rather than guessed at.
  if (fields.size() != 3) return base::Error::New("couldn't parse version_signature");
  return std::string(fields[1]);
}

base::Result<std::string> CompileKernelVersionFromUname(const UnameFunc& uname) {
  struct utsname u;
  // Zeroing first keeps stray stack bytes out of the texts below, which are taken from the full
  // arrays, even when a hook fills only part of the record.
  std::memset(&u, 0, sizeof u);
  base::Error err = uname ? uname(&u) : RealUname(&u);
  if (err) return err;
  return CompileKernelVersionFromUnameComponents(base::FieldText(u.release, sizeof u.release),
                                                 base::FieldText(u.version, sizeof u.version));
}

base::Result<std::string> CompileKernelVersionFromUnameComponents(std::string_view release,
                                                                  std::string_view version) {
  std::vector<std::string_view> rel;
  if (!FindSubmatch(RegexUnameRelease(), release, &rel)) {
    return base::Errorf("cannot parse uname's release value: %q", release);
  }
  std::vector<std::string_view> ver;
  if (!FindSubmatch(RegexUnameVersion(), version, &ver)) {
    return base::Errorf("cannot parse uname's version value: %q", version);
  }
  // Groups are looked up by name, so adding a group to a pattern does not shift these. Release
  // 5.15.0-91-generic gives abi 5.15.0-91 and rest generic, and version "#101-Orvalle SMP" gives
  // subrev 101, which together make 5.15.0-91.101-generic.
  const std::string_view abi = rel[GroupIndex(RegexUnameRelease(), "abi")];
  const std::string_view rest = rel[GroupIndex(RegexUnameRelease(), "rest")];
  const std::string_view subrev = ver[GroupIndex(RegexUnameVersion(), "subrev")];
  return base::Format("%s.%s-%s", abi, subrev, rest);
}

base::Result<bool> Kernel::ScanModules(const std::function<bool(std::string_view)>& match) {
  base::Result<std::string> content = base::ReadFile(files_->RootPath("/proc/modules"));
  // The result carries false together with the error, so a caller must check the error before
  // reading false as "no such module".
  if (!content.ok()) return base::Result<bool>(false, content.err());
  for (std::string_view line : Split(content.value(), "\n")) {
    if (match(line)) return true;
  }
  return false;
}

base::Result<bool> Kernel::IsModuleInserted(std::string_view moduleName) {
  std::string_view name = moduleName;
  // Dropping the prefix lets a name be given with or without it. For vexlor_Orvalle_5_7 the names
  // looked for are kpatch_vexlor_Orvalle_5_7, vexlor_vexlor_Orvalle_5_7 and qkn_Orvalle_5_7.
  if (name.substr(0, kVexlorPrefix.size()) == kVexlorPrefix)
    name.remove_prefix(kVexlorPrefix.size());
  const std::string kpatch = "kpatch_vexlor_" + std::string(name);
  const std::string vexlor = "vexlor_vexlor_" + std::string(name);
  const std::string qkn = "qkn_" + std::string(name);
  std::vector<std::string_view> groups;
  return ScanModules([&](std::string_view line) {
    if (!FindSubmatch(RegexProcModule(), line, &groups)) return false;
    const std::string_view loaded = groups[1];
    // Whole names are compared, so revision 1 is not taken for a loaded revision 12.
    return loaded == kpatch || loaded == vexlor || loaded == qkn;
  });
}

base::Result<bool> Kernel::SystemIsTainted() {
  std::vector<std::string_view> groups;
  return ScanModules([&](std::string_view line) {
    // A line without a closing group of P, O and E flags is passed over, which includes the empty
    // piece after the last line end.
    if (!FindSubmatch(RegexProcModuleTaint(), line, &groups)) return false;
    const std::string_view name = groups[1];
    // This system's own patches carry the out-of-tree flag; they are excused.
    if (name.find("kpatch_vexlor_Orvalle_") != std::string_view::npos ||
        name.find("qkn_Orvalle_") != std::string_view::npos) {
      return false;
    }
    return true;
  });
}

base::Error Kernel::InsertModule(std::string_view module) {
  if (module.empty()) return ErrEmptyModule;
  const int errnum = hooks_.init_module ? hooks_.init_module(module.data(), module.size(), "")
                                        : RealInitModule(module.data(), module.size(), "");
  if (errnum != 0) {
    // The typed OsError keeps the number beside the message, so callers can tell causes such as
    // EEXIST and EBUSY apart through ErrnoOf instead of parsing text.
    return base::Error::Typed(
        base::OsError{errnum, "init_module", ""},
        base::Format("cannot execute initModule syscall: %v", base::ErrnoText(errnum)));
  }
  return {};
}

base::Result<std::vector<std::string>> SystemKernel::RemoveReplacedPatches(std::string_view) {
  return std::vector<std::string>{};
}

base::Result<std::vector<std::string>> Kernel::RemoveReplacedPatches(std::string_view keep) {
  // For keep vexlor_Orvalle_5_15_0_91_101_generic_7, kept becomes
  // qkn_Orvalle_5_15_0_91_101_generic_7 and prefix ends just before the 7. Only modules sharing
  // that prefix can be unloaded below.
  const std::string kept = PatchSysfsName(keep);
  // The name up to and including the last "_": the kernel part.
  const size_t cut = kept.rfind('_');
  // A name of another form gives no dependable prefix, so nothing is unloaded and the module list
  // is not even read.
  if (cut == std::string::npos || kept.compare(0, 4, "qkn_") != 0) return std::vector<std::string>{};
  // This view points into kept, which must stay alive and unchanged through the loop.
  const std::string_view prefix = std::string_view(kept).substr(0, cut + 1);
  base::Result<std::string> content = base::ReadFile(files_->RootPath("/proc/modules"));
  if (!content.ok()) return base::Result<std::vector<std::string>>({}, content.err());
  const std::string livepatchDir = hooks_.livepatch_dir.empty() ? kLivepatchDir : hooks_.livepatch_dir;
  std::vector<std::string> removed;
  std::vector<base::Error> failures;
  for (std::string_view line : Split(content.value(), "\n")) {
    // name size use-count users state address [flags]
    const std::vector<std::string_view> f = Fields(line);
    // Skips the empty last piece and short lines, so that f[0] to f[4] exist below.
    if (f.size() < 5) continue;
    // substr throws when its start lies past the end, so the start is capped at the name's length.
    // A name shorter than the prefix then gets an empty revision and is skipped.
    const std::string_view name = f[0], revision = name.substr(std::min(name.size(), prefix.size()));
    // The revision must be digits only: with the prefix above, ..._generic_6 qualifies, but
    // ..._generic_6_test does not.
    if (name == kept || name.substr(0, prefix.size()) != prefix || revision.empty() ||
        revision.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    // f[2] is the use count and f[4] the state, so modules in use or still loading or unloading
    // are left alone.
    if (f[2] != "0" || f[4] != "Live") continue;
    // A remaining sysfs directory means the kernel has not let go of the patch yet.
    if (base::Exists(livepatchDir + "/" + std::string(name))) continue;
    const std::string n(name);
    base::Error err = DeleteModule(n);
    if (base::ErrnoOf(err) == ENOENT) continue;  // gone since the list was read
    if (err) {
      // One refusal does not stop the loop; the remaining candidates are still tried.
      failures.push_back(std::move(err));
      continue;
    }
    removed.push_back(n);
  }
  // Names and error can both be set: if one module was unloaded and another refused, the caller
  // gets the first name and the second's failure.
  return base::Result<std::vector<std::string>>(std::move(removed), base::Join(failures));
}

base::Error Kernel::DeleteModule(std::string_view name) {
  // The system call needs a NUL-terminated name, which a string_view does not promise.
  const std::string n(name);
  // O_NONBLOCK only: O_TRUNC would ask for the forced unload of a module in use.
  const int errnum = hooks_.delete_module ? hooks_.delete_module(n.c_str(), O_NONBLOCK)
                                          : RealDeleteModule(n.c_str(), O_NONBLOCK);
  if (errnum == 0) return {};
  return base::Error::Typed(
      base::OsError{errnum, "delete_module", n},
      base::Format("cannot remove module %s: %v", n, base::ErrnoText(errnum)));
}

base::Error DisablePatch(std::string_view sysfsName, std::string_view livepatchDir) {
  const std::string path = std::string(livepatchDir) + "/" + std::string(sysfsName) + "/enabled";
  // Without O_CREAT a missing patch fails with ENOENT. The descriptor is closed on each way out of
  // the function.
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return base::OsErr("open", path, errno);
  // One write of the whole text: sysfs takes a store in one call.
  for (;;) {
    const ssize_t n = write(fd.get(), "0", 1);
    if (n == 1) return {};
    // An interrupted write stored nothing, so it can be repeated whole.
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 does not set errno, so EIO stands in for what could be a stale value.
    return base::OsErr("write", path, n < 0 ? errno : EIO);
  }
}

// ---- Transition files -------------------------------------------------------

std::string PatchSysfsName(std::string_view moduleName) {
  constexpr std::string_view kFrom = "vexlor_Orvalle_";
  constexpr std::string_view kTo = "qkn_Orvalle_";
  std::string out(moduleName);
  // A name without this text, such as qkn_Orvalle_5_7, comes back unchanged, so callers may pass
  // either form.
  const size_t at = out.find(kFrom);
  if (at != std::string::npos) out.replace(at, kFrom.size(), kTo);
  return out;
}

std::string TransitionFilePath(std::string_view moduleName, std::string_view livepatchDir) {
  return std::string(livepatchDir) + "/" + PatchSysfsName(moduleName) + "/transition";
}

base::Result<bool> IsTransitionComplete(std::string_view patchName, std::string_view livepatchDir) {
  base::Result<std::string> content = base::ReadFile(TransitionFilePath(patchName, livepatchDir));
  if (!content.ok()) return base::Result<bool>(false, content.err());
  // "0" alone also describes a patch whose disabling has just finished, so enabled decides. These
  // are two separate reads, not one snapshot, and if the directory vanishes in between the result
  // is the second read's error.
  if (TrimSpace(content.value()) != "0") return false;
  return IsPatchEnabled(patchName, livepatchDir);
}

base::Result<bool> IsPatchEnabled(std::string_view patchName, std::string_view livepatchDir) {
  base::Result<std::string> content = base::ReadFile(std::string(livepatchDir) + "/" +
                                                     PatchSysfsName(patchName) + "/enabled");
  if (!content.ok()) return base::Result<bool>(false, content.err());
  return TrimSpace(content.value()) == "1";
}

std::string PatchInTransition(std::string_view livepatchDir) {
  base::Result<std::vector<std::string>> names = base::ReadDir(std::string(livepatchDir));
  if (!names.ok()) return "";
  // The entries already are sysfs names, so the path is built directly. The kernel runs one
  // transition at a time, which makes the first hit sufficient.
  for (const std::string& name : names.value()) {
    base::Result<std::string> content =
        base::ReadFile(std::string(livepatchDir) + "/" + name + "/transition");
    if (content.ok() && TrimSpace(content.value()) == "1") return name;
  }
  return "";
}

bool IsTransitionSupported(std::string_view kernelVersion) {
  // Split at "." into at most three pieces; only the first two matter.
  const size_t first = kernelVersion.find('.');
  if (first == std::string_view::npos) return true;
  // Without a second dot this is npos and substr keeps the whole text: "4.4" stays "4.4", and
  // "4.4.0-21" is cut to "4.4".
  const size_t second = kernelVersion.find('.', first + 1);
  const std::string series(kernelVersion.substr(0, second));
  for (const std::string& v : KernelVersionsWithoutTransition()) {
    // The series must match exactly, so 4.40 is not mistaken for 4.4.
    if (series == v) return false;
  }
  return true;
}

}  // namespace vexlor::kernel

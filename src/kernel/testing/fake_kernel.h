// A kernel for tests: every answer of kernel::SystemKernel comes from what
// the test set, every request is recorded, and nothing reaches the machine.
// The kernel-log parsers are the real ones (Kernel's), applied to the
// records the test feeds into the log stream. Header-only; for tests only.
//
// Every method may be called from any thread at any time; the setters may
// be called while the code under test runs.
//
// To give the seam a new operation, add its answer (a field set through a
// Set... method) and its record here, next to the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/sync.h"
#include "kernel/kernel.h"
#include "osutil/files.h"

namespace vexlor::kernel::testing {

class FakeKernel : public SystemKernel {
 public:
  // The version Version() answers unless SetVersion says otherwise.
  static constexpr const char kVersion[] = "5.15.0-91.101-generic";

  // ---- Module insertion ----------------------------------------------------

  // Records the image, runs the hook of SetBeforeInsert, then answers the
  // error of SetInsertError. Without one the module counts as loaded (every
  // name, as SetLoaded(true)) and, when SetLivepatch named a directory, the
  // patch shows as enabled there as the kernel's live-patch core shows it.
  base::Error InsertModule(std::string_view module) override {
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> l(mu_);
      inserted_images_.emplace_back(module);
      before = before_insert_;
    }
    if (before) before();
    std::lock_guard<std::mutex> l(mu_);
    if (insert_err_) return insert_err_;
    if (!named_images_.empty()) return InsertNamed(std::string(module));
    loaded_ = true;
    loaded_only_.clear();
    if (!livepatch_dir_.empty()) {
      const std::string dir = livepatch_dir_ + "/" + PatchSysfsName(patch_name_);
      if (base::Error err = base::MkdirAll(dir, 0755)) return err;
      if (base::Error err = base::WriteFile(dir + "/enabled", "1\n", 0644)) return err;
    }
    return base::Error();
  }
  void SetInsertError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    insert_err_ = std::move(e);
  }
  // Runs inside InsertModule before its answer (it may throw).
  void SetBeforeInsert(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    before_insert_ = std::move(fn);
  }
  // After a successful insertion <dir>/<sysfs name of moduleName>/enabled
  // reads 1.
  void SetLivepatch(std::string dir, std::string moduleName) {
    std::lock_guard<std::mutex> l(mu_);
    livepatch_dir_ = std::move(dir);
    patch_name_ = std::move(moduleName);
  }
  // Every image given to InsertModule, in order.
  std::vector<std::string> InsertedImages() const {
    std::lock_guard<std::mutex> l(mu_);
    return inserted_images_;
  }

  // ---- Modules by name --------------------------------------------------------
  //
  // Once an image is registered, the kernel keeps modules by name, as one
  // with several live patches does: inserting a registered image loads its
  // module (EEXIST when it is loaded) and enables its live patch at once
  // under the directory of SetLivepatch, replacing every other one there
  // (the directories of the others go, as a cumulative patch's replacement
  // does); IsModuleInserted answers for each name; an unregistered image is
  // refused.

  // Inserting `image` loads the module `moduleName` (vexlor_... name).
  void RegisterModule(std::string image, std::string moduleName) {
    std::lock_guard<std::mutex> l(mu_);
    named_images_[std::move(image)] = std::move(moduleName);
  }
  // `moduleName` counts as loaded (its live patch is not touched).
  void LoadNamed(std::string moduleName) {
    std::lock_guard<std::mutex> l(mu_);
    named_loaded_.insert(std::move(moduleName));
  }
  std::set<std::string> NamedLoaded() const {
    std::lock_guard<std::mutex> l(mu_);
    return named_loaded_;
  }
  // The module names loaded by InsertModule, in order.
  std::vector<std::string> NamedInserted() const {
    std::lock_guard<std::mutex> l(mu_);
    return named_inserted_;
  }

  // ---- Unloading -------------------------------------------------------------

  // Records the name (the kernel's, qkn_...); then the error of
  // SetDeleteError. With modules by name: ENOENT for one that is not
  // loaded, EAGAIN while its live patch's directory is there (the kernel's
  // answer for a module in use), else it is unloaded.
  base::Error DeleteModule(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    deleted_.emplace_back(name);
    if (delete_err_) return delete_err_;
    if (named_images_.empty() && named_loaded_.empty()) return base::Error();
    const std::string n(name);
    const std::string module = n.rfind("qkn_", 0) == 0 ? "vexlor_" + n.substr(4) : n;
    if (!named_loaded_.count(module)) return base::OsErr("delete_module", n, ENOENT);
    if (!livepatch_dir_.empty() && base::Exists(livepatch_dir_ + "/" + n)) {
      return base::Error::Typed(base::OsError{EAGAIN, "delete_module", n},
                                "cannot remove module " + n + ": resource temporarily unavailable");
    }
    named_loaded_.erase(module);
    return base::Error();
  }
  void SetDeleteError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    delete_err_ = std::move(e);
  }
  // The names given to DeleteModule, in order.
  std::vector<std::string> Deleted() const {
    std::lock_guard<std::mutex> l(mu_);
    return deleted_;
  }

  // ---- The module list -----------------------------------------------------

  // Records the name; then the list's read error (SetModulesError), else
  // whether the name counts as loaded (SetLoaded, SetInserted). None is
  // loaded at first.
  base::Result<bool> IsModuleInserted(std::string_view moduleName) override {
    std::lock_guard<std::mutex> l(mu_);
    module_queries_.emplace_back(moduleName);
    if (modules_err_) return base::Result<bool>(false, modules_err_);
    if (!named_images_.empty() || !named_loaded_.empty()) {
      return named_loaded_.count(std::string(moduleName)) > 0;
    }
    if (!loaded_only_.empty()) return moduleName == loaded_only_;
    return loaded_;
  }
  // Every module name counts as loaded, or none does; the list reads again.
  void SetLoaded(bool loaded) {
    std::lock_guard<std::mutex> l(mu_);
    loaded_ = loaded;
    loaded_only_.clear();
    modules_err_ = base::Error();
  }
  // The module `moduleName` counts as loaded, no other does; the list reads
  // again.
  void SetInserted(std::string moduleName) {
    std::lock_guard<std::mutex> l(mu_);
    loaded_ = false;
    loaded_only_ = std::move(moduleName);
    modules_err_ = base::Error();
  }
  // The module list cannot be read: IsModuleInserted fails with `e` (an
  // empty error takes that back).
  void SetModulesError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    modules_err_ = std::move(e);
  }
  // The names given to IsModuleInserted, in order.
  std::vector<std::string> ModuleQueries() const {
    std::lock_guard<std::mutex> l(mu_);
    return module_queries_;
  }

  base::Result<bool> SystemIsTainted() override {
    std::lock_guard<std::mutex> l(mu_);
    if (taint_err_) return base::Result<bool>(false, taint_err_);
    return tainted_;
  }
  // SystemIsTainted answers `tainted`, or fails with `err`.
  void SetTainted(bool tainted, base::Error err = {}) {
    std::lock_guard<std::mutex> l(mu_);
    tainted_ = tainted;
    taint_err_ = std::move(err);
  }

  // ---- Version ---------------------------------------------------------------

  base::Result<std::string> Version() override {
    std::lock_guard<std::mutex> l(mu_);
    return version_;
  }
  void SetVersion(base::Result<std::string> v) {
    std::lock_guard<std::mutex> l(mu_);
    version_ = std::move(v);
  }

  // ---- The kernel log --------------------------------------------------------

  // Records the marker; the hook of SetOnMarker runs first.
  base::Error WriteLogMarker(std::string_view message) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      markers_.emplace_back(message);
      hook = on_marker_;
    }
    if (hook) hook();
    return base::Error();
  }
  void SetOnMarker(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    on_marker_ = std::move(fn);
  }
  std::vector<std::string> Markers() const {
    std::lock_guard<std::mutex> l(mu_);
    return markers_;
  }

  // The real parser; every call counts as one record examined (WaitExamined).
  base::Result<bool> IsPatchInserted(std::string_view moduleName,
                                     std::optional<std::string_view> buf) override {
    auto r = parser_.IsPatchInserted(moduleName, buf);
    std::lock_guard<std::mutex> l(mu_);
    ++examined_;
    cv_.notify_all();
    return r;
  }
  // The real parser; `after` is recorded (BugAfter).
  base::Result<std::string> ParseBufferBugs(double after,
                                            std::optional<std::string_view> buf) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      bug_after_.push_back(after);
    }
    return parser_.ParseBufferBugs(after, buf);
  }
  // Delivers what Feed and FailStream queue, in order; a log that is silent
  // otherwise, until `ctx` ends, as the kernel's is.
  void StreamLogs(const base::Context& ctx, LogChan& logs, ErrChan& errs) override {
    for (;;) {
      if (base::WaitAny(ctx, {feed_.Fd()}) == -2) return;
      std::optional<Item> item = feed_.TryRecv();
      if (!item) continue;
      if (item->err) {
        errs.Send(ctx, item->err);
        return;
      }
      if (!logs.Send(ctx, item->record)) return;
    }
  }
  // A record for the stream (one device read's bytes).
  void Feed(std::string record) { feed_.TrySend(Item{std::move(record), base::Error()}); }
  // Ends the stream with `err` once what was fed before has been delivered.
  void FailStream(base::Error err) { feed_.TrySend(Item{"", std::move(err)}); }
  // Waits until `n` records have been examined completely (both parsers);
  // false when `bound` passed first.
  bool WaitExamined(size_t n,
                    std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, bound, [&] { return examined_ >= n; });
  }
  // The `after` of every ParseBufferBugs call, in order.
  std::vector<double> BugAfter() const {
    std::lock_guard<std::mutex> l(mu_);
    return bug_after_;
  }

 private:
  struct Item {
    std::string record;
    base::Error err;
  };

  // InsertModule of a registered image; mu_ is held.
  base::Error InsertNamed(const std::string& image) {
    auto it = named_images_.find(image);
    if (it == named_images_.end()) return base::Error::New("unknown module image");
    const std::string& name = it->second;
    if (named_loaded_.count(name)) {
      return base::Error::Typed(base::OsError{EEXIST, "init_module", ""},
                                "cannot execute initModule syscall: file exists");
    }
    named_loaded_.insert(name);
    named_inserted_.push_back(name);
    if (livepatch_dir_.empty()) return base::Error();
    auto entries = base::ReadDir(livepatch_dir_);
    for (const auto& e : entries.value()) base::RemoveAll(livepatch_dir_ + "/" + e);
    const std::string dir = livepatch_dir_ + "/" + PatchSysfsName(name);
    if (base::Error err = base::MkdirAll(dir, 0755)) return err;
    if (base::Error err = base::WriteFile(dir + "/enabled", "1\n", 0644)) return err;
    return base::WriteFile(dir + "/transition", "0\n", 0644);
  }

  // Parsing reads no file: any directory serves.
  Kernel parser_{std::make_shared<osutil::Files>("/", "/", "/")};
  base::Chan<Item> feed_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> inserted_images_;
  std::function<void()> before_insert_;
  base::Error insert_err_;
  std::string livepatch_dir_, patch_name_;
  bool loaded_ = false;
  std::string loaded_only_;
  base::Error modules_err_;
  std::vector<std::string> module_queries_;
  bool tainted_ = false;
  base::Error taint_err_;
  base::Result<std::string> version_ = std::string(kVersion);
  std::vector<std::string> markers_;
  std::function<void()> on_marker_;
  std::map<std::string, std::string> named_images_;
  std::set<std::string> named_loaded_;
  std::vector<std::string> named_inserted_, deleted_;
  base::Error delete_err_;
  size_t examined_ = 0;
  std::vector<double> bug_after_;
};

}  // namespace vexlor::kernel::testing

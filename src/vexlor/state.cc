// Plain text items, markers, dates and locations of the state store. The
// JSON items are in state_json.cc.
#include "vexlor/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "vexlor/state_internal.h"

namespace vexlor::vexlor {

using base::Error;

namespace {

constexpr mode_t kPermFile = 0600;
constexpr mode_t kPermStatus = 0644;

std::string TrimSpace(const std::string& s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) b++;
  while (e > b && space(s[e - 1])) e--;
  return s.substr(b, e - b);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks the form YYYY-MM-DD (a real calendar date).
Error ParseDate(const std::string& s) {
  auto bad = [&] {
    return Error::New(base::Format("parsing time %q as \"2006-01-02\": cannot parse", s));
  };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  int v[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int k = 0; k < 3; k++) {
    for (size_t i = starts[k]; i < starts[k] + lens[k]; i++) {
      if (s[i] < '0' || s[i] > '9') return bad();
      v[k] = v[k] * 10 + (s[i] - '0');
    }
  }
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (v[1] < 1 || v[1] > 12)
    return Error::New(base::Format("parsing time %q: month out of range", s));
  int days = kDays[v[1] - 1] + (v[1] == 2 && IsLeap(v[0]) ? 1 : 0);
  if (v[2] < 1 || v[2] > days)
    return Error::New(base::Format("parsing time %q: day out of range", s));
  return Error();
}

}  // namespace

namespace internal {

StoreLock::StoreLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
StoreLock::~StoreLock() { pthread_rwlock_destroy(&rw_); }
void StoreLock::lock() {
  FileCache::NoteChange();
  pthread_rwlock_wrlock(&rw_);
}
void StoreLock::unlock() { pthread_rwlock_unlock(&rw_); }
void StoreLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void StoreLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

Error StoreFile(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace internal

using internal::StoreFile;

VexlorState::VexlorState(std::shared_ptr<const osutil::Files> files)
    : files_(std::move(files)),
      rw_(std::make_shared<internal::StoreLock>()),
      cache_(std::make_shared<internal::FileCache>()) {}

VexlorState::ReadScope::ReadScope(const VexlorState& state)
    : cache_(state.cache_), outer_(cache_->BeginScope()) {}

VexlorState::ReadScope::~ReadScope() { internal::FileCache::EndScope(outer_); }

// ---- plain text items

Error VexlorState::StoreMachineToken(const std::string& token) const {
  std::unique_lock l(*rw_);
  return StoreFile(files_->MachineTokenPath(), token, kPermFile);
}

std::string VexlorState::MachineToken() const {
  std::shared_lock l(*rw_);
  auto data = cache_->Read(files_->MachineTokenPath());
  if (!data.ok()) return "";
  return TrimSpace(*data);
}

Error VexlorState::RemoveMachineToken() const {
  std::unique_lock l(*rw_);
  return base::RemoveFile(files_->MachineTokenPath());
}

Error VexlorState::StoreClientId(const std::string& id) const {
  std::unique_lock l(*rw_);
  return StoreFile(files_->ClientIdPath(), id, kPermFile);
}

base::Result<std::string> VexlorState::ClientId() const {
  std::shared_lock l(*rw_);
  auto data = cache_->Read(files_->ClientIdPath());
  if (!data.ok()) return data.err();
  return TrimSpace(*data);
}

Error VexlorState::RemoveClientId() const {
  std::unique_lock l(*rw_);
  return base::RemoveFile(files_->ClientIdPath());
}

Error VexlorState::StoreKernelSupportStatus(const std::string& word) const {
  std::unique_lock l(*rw_);
  return StoreFile(files_->KernelSupportStatusPath(), word, kPermFile);
}

std::string VexlorState::KernelSupportStatus() const {
  std::shared_lock l(*rw_);
  auto data = cache_->Read(files_->KernelSupportStatusPath());
  if (!data.ok()) return "unknown";
  return *data;
}

Error VexlorState::StoreStatus(std::string_view bytes) const {
  std::unique_lock l(*rw_);
  return StoreFile(files_->StatusPath(), bytes, kPermStatus);
}

Error VexlorState::ChangeStatusPermissions() const {
  std::unique_lock l(*rw_);
  return base::Chmod(files_->StatusPath(), kPermStatus);
}

namespace {

Error StoreTimestamp(internal::StoreLock& rw, const std::string& path, const base::Time& t) {
  std::unique_lock l(rw);
  return StoreFile(path, t.RFC3339(), kPermFile);
}

base::Result<base::Time> ReadTimestamp(internal::StoreLock& rw, internal::FileCache& cache,
                                       const std::string& path) {
  std::shared_lock l(rw);
  auto data = cache.Read(path);
  if (!data.ok()) return data.err();
  auto t = cve::TimeFromText(*data);
  if (!t.ok()) return t.err();
  return *t;
}

}  // namespace

Error VexlorState::StoreLastPatchTimestamp(const base::Time& t) const {
  return StoreTimestamp(*rw_, files_->LastPatchTimestampPath(), t);
}
Error VexlorState::StorePatchInsertionTimestamp(const base::Time& t) const {
  return StoreTimestamp(*rw_, files_->PatchInsertionTimestampPath(), t);
}
Error VexlorState::StorePatchApplicationTimestamp(const base::Time& t) const {
  return StoreTimestamp(*rw_, files_->PatchApplicationTimestampPath(), t);
}
base::Result<base::Time> VexlorState::LastPatchTimestamp() const {
  return ReadTimestamp(*rw_, *cache_, files_->LastPatchTimestampPath());
}
base::Result<base::Time> VexlorState::PatchInsertionTimestamp() const {
  return ReadTimestamp(*rw_, *cache_, files_->PatchInsertionTimestampPath());
}
base::Result<base::Time> VexlorState::PatchApplicationTimestamp() const {
  return ReadTimestamp(*rw_, *cache_, files_->PatchApplicationTimestampPath());
}

// ---- markers, dates, locations

Error VexlorState::TouchLastCheck() const {
  std::unique_lock l(*rw_);
  const std::string path = files_->LastCheckPath();
  // An empty marker cannot be torn, so it is truncated in place: opening
  // with O_TRUNC also moves its modification time to now.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return base::Errorf("could not create last-check marker: %w", base::OsErr("open", path, errno));
  }
  // Truncating an already empty file leaves its time alone on some file
  // systems; set it explicitly.
  if (futimens(fd.get(), nullptr) != 0) {
    return base::Errorf("could not create last-check marker: %w",
                        base::OsErr("chtimes", path, errno));
  }
  if (close(fd.release()) != 0) {
    return base::Errorf("could not create last-check marker: %w",
                        base::OsErr("close", path, errno));
  }
  return Error();
}

base::Time VexlorState::LastCheck() const {
  std::shared_lock l(*rw_);
  auto st = cache_->Stat(files_->LastCheckPath());
  if (!st.ok()) return base::Time();
  return base::Time::FromUnix(st->st_mtim.tv_sec).Local();
}

Error VexlorState::StoreKernelSruDate(const std::string& text) const {
  std::unique_lock l(*rw_);
  std::string content;
  if (!text.empty()) {
    auto t = cve::TimeFromText(text);
    if (!t.ok()) return t.err();
    base::Time::Fields f = t->Civil();
    content = base::Format("%04d-%02d-%02d", f.year, f.month, f.day);
  }
  return StoreFile(files_->KernelSruDatePath(), content, kPermFile);
}

base::Result<std::string> VexlorState::KernelSruDate() const {
  std::shared_lock l(*rw_);
  auto data = cache_->Read(files_->KernelSruDatePath());
  if (!data.ok()) {
    if (base::IsNotExist(data.err())) return std::string();
    return data.err();
  }
  if (data->empty()) return std::string();
  if (Error err = ParseDate(*data)) return err;
  return *data;
}

payload::Payload VexlorState::Payload() const {
  std::shared_lock l(*rw_);
  return payload::Payload(files_->PayloadDirPath());
}

std::string VexlorState::PayloadDir() const {
  std::shared_lock l(*rw_);
  return files_->PayloadDirPath();
}

vexlor::LockFile VexlorState::LockFile(const std::string& name) const {
  std::shared_lock l(*rw_);
  return vexlor::LockFile(files_->LockFilePath(name));
}

}  // namespace vexlor::vexlor

// The state store's read cache, invalidated by inotify (see state_internal.h).
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "vexlor/state_internal.h"

namespace vexlor::vexlor::internal {

namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

// Directory and name of a path; false when it has no directory part.
bool Split(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

// Reads a file that may be kept: `keep` is false when it is not a regular
// file with one name (or a symbolic link) and must be read anew each time.
base::Result<std::string> ReadKeepable(const std::string& path, bool* keep) {
  *keep = false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    int e = errno;
    if (e == ENOENT) {
      *keep = true;
      return base::OsErr("open", path, e);
    }
    return base::ReadFile(path);  // a symbolic link (ELOOP), or the error as it comes
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) *keep = true;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *keep = false;
      return base::OsErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The cache whose reports this thread took at the start of its scope, and
// whether the thread has changed the store since.
thread_local const FileCache* tl_scope = nullptr;
thread_local bool tl_changed = false;

}  // namespace

const FileCache* FileCache::BeginScope() {
  const FileCache* outer = tl_scope;
  std::lock_guard<std::shared_mutex> l(mu_);
  DrainLocked();
  tl_scope = this;
  tl_changed = false;
  return outer;
}

void FileCache::EndScope(const FileCache* outer) { tl_scope = outer; }

void FileCache::NoteChange() { tl_changed = true; }

void FileCache::DrainUnlessScopedLocked() {
  if (tl_scope == this && !tl_changed) return;
  DrainLocked();
  if (tl_scope == this) tl_changed = false;
}

const FileCache::Entry* FileCache::ScopedHit(const std::string& dir, const std::string& name) {
  if (tl_scope != this || tl_changed) return nullptr;
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) return nullptr;
  auto e = d->second.entries.find(name);
  return e == d->second.entries.end() ? nullptr : &e->second;
}

FileCache::FileCache() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

FileCache::~FileCache() {
  if (fd_ >= 0) ::close(fd_);
}

FileCache::Dir* FileCache::WatchedLocked(const std::string& dir) {
  if (fd_ < 0) return nullptr;
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) return &it->second;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return nullptr;
  // One directory may be reached by two paths: keep one record per watch.
  auto known = by_wd_.find(wd);
  if (known != by_wd_.end()) return nullptr;
  by_wd_[wd] = dir;
  Dir& d = dirs_[dir];
  d.wd = wd;
  return &d;
}

void FileCache::DrainLocked() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more has happened
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [dir, d] : dirs_) d.entries.clear();
        continue;
      }
      auto w = by_wd_.find(ev->wd);
      if (w == by_wd_.end()) continue;
      auto d = dirs_.find(w->second);
      if (d == dirs_.end()) continue;
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // The directory itself went: forget it; the next read watches
        // whatever is at its path then.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, ev->wd);
        by_wd_.erase(w);
        dirs_.erase(d);
        continue;
      }
      if (ev->len > 0) d->second.entries.erase(std::string(ev->name));
    }
  }
}

base::Result<std::string> FileCache::Read(const std::string& path) {
  std::string dir, name;
  if (!Split(path, &dir, &name)) return base::ReadFile(path);
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    const Entry* hit = ScopedHit(dir, name);
    if (hit != nullptr && hit->data) return *hit->data;
  }
  std::lock_guard<std::shared_mutex> l(mu_);
  DrainUnlessScopedLocked();
  Dir* d = WatchedLocked(dir);
  if (d == nullptr) return base::ReadFile(path);
  Entry& e = d->entries[name];
  if (e.data) return *e.data;
  bool keep;
  auto data = ReadKeepable(path, &keep);
  if (keep) e.data = data;
  return data;
}

base::Result<struct stat> FileCache::Stat(const std::string& path) {
  std::string dir, name;
  if (!Split(path, &dir, &name)) return base::Stat(path);
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    const Entry* hit = ScopedHit(dir, name);
    if (hit != nullptr && hit->st) return *hit->st;
  }
  std::lock_guard<std::shared_mutex> l(mu_);
  DrainUnlessScopedLocked();
  Dir* d = WatchedLocked(dir);
  if (d == nullptr) return base::Stat(path);
  Entry& e = d->entries[name];
  if (e.st) return *e.st;
  auto lst = base::Lstat(path);
  bool keep = lst.ok() ? S_ISREG(lst->st_mode) && lst->st_nlink == 1
                       : base::IsNotExist(lst.err());
  if (!keep) return base::Stat(path);
  e.st = lst;
  return lst;
}

}  // namespace vexlor::vexlor::internal

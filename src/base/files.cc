/*
 * Wraps POSIX file calls; the functions returning Error or Result report a failure with the
 * operation, the path and errno. The Path functions work on text alone and never look at the disk.
 * Descriptors are held in UniqueFd, so an early return still closes them. The writers share
 * WriteAll, and code that needs a directory's entries goes through ReadDir. WriteFileAtomic and
 * RemoveAtomicLeftovers belong together: the second recognises temporary files by the name pattern
 * the first creates, so the two must change together.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace vexlor::base {

// Splits at slashes and keeps the surviving elements as a stack of views into p, then joins them
// again.
std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // An element is dropped only if it is a real name. "a/../.." pushes "a", pops it, then has
      // nothing to pop and keeps "..". In a rooted path the surplus ".." vanishes, so "/../x"
      // becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Reached by relative paths that cancel out, such as "a/.."; a rooted path has at least "/".
  if (out.empty()) return ".";
  return out;
}

// A later element with a leading slash does not restart the path: "a" and "/b" give "a/b", because
// PathClean collapses the double slash.
std::string PathJoin(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) s += '/';
    s.append(p);
    any = true;
  }
  if (!any) return "";
  return PathClean(s);
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  // After the trailing slashes are stripped, a path of slashes alone is "/" and must stay whole;
  // the size test keeps it from becoming empty.
  if (i != std::string_view::npos && p.size() > 1) p = p.substr(i + 1);
  return std::string(p);
}

std::string PathDir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not an empty string, which PathClean
  // would turn into ".".
  return PathClean(p.substr(0, i + 1));
}

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Releasing o first leaves a single owner; reset then closes the descriptor held until now.
  if (this != &o) reset(o.release());
  return *this;
}

// fd must not be the descriptor already held, since that one is closed before fd is stored.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Reads until end of file instead of asking for the size first, which also works for /proc files,
// whose reported size is 0. CurrentUmask depends on that.
Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return OsErr("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
// The file-creation mask, read without changing it (umask() would set it
// process-wide for a moment, racing with other threads creating files).
mode_t CurrentUmask() {
  auto status = ReadFile("/proc/self/status");
  if (status.ok()) {
    size_t at = status->find("Umask:");
    if (at != std::string::npos) {
      // Skips the six characters of "Umask:"; strtoul passes over the blank that follows and reads
      // octal, so "0022" gives 022.
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8));
    }
  }
  return 077;  // the daemon's own mask: the safe guess
}

// write() may take just part of the data, so the view is shortened by what was accepted and the
// loop goes on. A signal before any byte was written is retried. Empty data succeeds without a
// call.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}
}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return OsErr("open", path, errno);
  if (Error e = WriteAll(fd.get(), data, path)) return e;
  // Closed by hand because close can report a delayed write error, which the destructor would
  // drop. release() comes first so that the destructor does not close the same number again.
  if (close(fd.release()) != 0) return OsErr("close", path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = PathDir(path);
  mode_t final_mode = mode;
  bool existed = false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
    existed = true;
  }
  // The temporary file sits next to the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return OsErr("open", tmp, errno);
  std::string tmpname(name.data());
  // Removes the temporary file on each failure up to the rename. The Error argument is built
  // before the call, so errno is read before unlink can change it.
  auto fail = [&](Error e) {
    unlink(tmpname.c_str());
    return e;
  };
  // mkostemp creates 0600; give the file its final mode (narrowed by the
  // creation mask for a new file, as open() would).
  mode_t want = final_mode;
  if (!existed) want &= ~CurrentUmask();
  if (fchmod(fd.get(), want) != 0) return fail(OsErr("chmod", tmpname, errno));
  if (Error e = WriteAll(fd.get(), data, tmpname)) return fail(e);
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete content.
  if (fsync(fd.get()) != 0) return fail(OsErr("sync", tmpname, errno));
  if (close(fd.release()) != 0) return fail(OsErr("close", tmpname, errno));
  if (rename(tmpname.c_str(), path.c_str()) != 0) return fail(OsErr("rename", path, errno));
  // The new content is in place; whether its name survives a crash is the
  // directory's sync. A failure there is reported (the disk is failing),
  // except from file systems that cannot sync a directory at all.
  UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return OsErr("open", dir, errno);
  if (fsync(dfd.get()) != 0 && errno != EINVAL) return OsErr("sync", dir, errno);
  return Error();
}

Error RemoveAtomicLeftovers(const std::string& dir) {
  Result<std::vector<std::string>> names = ReadDir(dir);
  if (!names.ok()) return IsNotExist(names.err()) ? Error() : names.err();
  constexpr std::string_view kTag = ".tmp-";
  Error first;
  for (const std::string& name : names.value()) {
    const size_t at = name.rfind(kTag);
    // The tag must be followed by exactly six characters and preceded by a name.
    // "client-id.tmp-AbC123" has the tag at 9 and length 9 + 5 + 6 = 20, so it matches; one
    // character fewer is skipped.
    if (at == std::string::npos || at == 0 || name.size() != at + kTag.size() + 6) continue;
    bool random = true;
    for (size_t i = at + kTag.size(); i < name.size(); ++i) {
      random = random && std::isalnum(static_cast<unsigned char>(name[i]));
    }
    const std::string path = PathJoin({dir, name});
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone.
    if (!random || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Error e = RemoveFile(path); e && !first) first = e;
  }
  return first;
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return OsErr("open", path, errno);
  return WriteAll(fd.get(), data, path);
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return OsErr("remove", path, errno);
  return Error();
}

Error RemoveAll(const std::string& path) {
  struct stat st;
  // lstat keeps the recursion from following a symbolic link into another tree; the link itself is
  // unlinked below.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return OsErr("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = ReadDir(path);
    if (!names.ok()) return names.err();
    for (const auto& n : *names) {
      if (Error e = RemoveAll(path + "/" + n)) return e;
    }
    // ENOENT means that someone else removed the directory in the meantime, which is the wanted
    // result.
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return OsErr("remove", path, errno);
    return Error();
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return OsErr("remove", path, errno);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return OsErr("rename", from + " " + to, errno);
  return Error();
}

Error Chmod(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) return OsErr("chmod", path, errno);
  return Error();
}

// Creates parents first by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c". The
// recursion ends at an existing directory or at "." or "/".
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    // stat succeeded here, so errno says nothing useful and ENOTDIR is supplied directly.
    return OsErr("mkdir", path, ENOTDIR);
  }
  std::string parent = PathDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsErr("mkdir", path, errno);
  return Error();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return OsErr("stat", path, errno);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return OsErr("lstat", path, errno);
  return st;
}

// False means that stat failed for whatever reason, so a dangling link or a directory that may not
// be searched also counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ReadDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return OsErr("open", path, errno);
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(std::move(n));
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Error Touch(const std::string& path, mode_t mode) {
  // There is no O_TRUNC, so existing content stays. The null times passed to futimens set both
  // access and modification time to now.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return OsErr("open", path, errno);
  if (futimens(fd.get(), nullptr) != 0) return OsErr("chtimes", path, errno);
  return Error();
}

Error SyncPath(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return OsErr("open", path, errno);
  if (fsync(fd.get()) != 0) return OsErr("sync", path, errno);
  return Error();
}

bool IsNoSpace(const Error& err) {
  const int e = ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return -1;
  // f_bfree counts units of f_frsize bytes. Both are widened before the multiplication, so that a
  // narrower type cannot overflow.
  return static_cast<int64_t>(st.f_bfree) * static_cast<int64_t>(st.f_frsize);
}

std::string ByteText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  // Starts one before the first unit. At least 1024 bytes arrive here, so the loop runs at least
  // once and u is a valid index. 1572864 is divided to 1536, then 1.5, with u at 1: "1.5 MiB".
  // Beyond TiB the number simply grows.
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// An empty TMPDIR counts as unset. The constructor has no way to return an error, so a failing
// mkdtemp ends the process.
TempDir::TempDir(std::string_view prefix) {
  const char* t = getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveAll(path_); }

std::string TempDir::Join(std::string_view name) const { return PathJoin({path_, name}); }

}  // namespace vexlor::base

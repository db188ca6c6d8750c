/*
 * Builds the simulated host's file tree out of bind mounts, overlays and tmpfs mounts in the
 * caller's mount namespace. LayOutHost first sorts the scenario's files into covers, binds and
 * redirects without mounting anything, then mounts the covers, then the binds, and returns the
 * redirects. CoverDirectory tries an overlay and hands over to MaskDirectory on EINVAL; both keep
 * the original tree reachable through a temporary bind below sim_dir and draw layer numbers from
 * one shared counter. EnterPrivateMountNamespace has to run before anything here that mounts, or
 * the mounts land in the namespace the process started in.
 */
#include "sim_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace simhost {
namespace {

// The default argument reads errno at the point of the call. A caller that runs close or umount2
// first saves errno and passes it explicitly, since those calls may overwrite it.
[[noreturn]] void Fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// Reports on a symbolic link itself, so a dangling link counts as existing.
bool Lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// Expects an absolute path without a trailing slash: "/etc/hosts" gives "/etc" and "/etc" gives
// "/".
std::string Parent(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == 0 ? "/" : path.substr(0, pos);
}

// Strictly below: a path is not under itself. The check for a slash right after the prefix keeps
// "/procfs" from counting as below "/proc".
bool IsUnder(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Empty `src` and `data` become null pointers for the system call, and the error text then names
// the file system type in place of the source.
void Mount(const std::string& src, const std::string& target, const char* type, unsigned long flags,
           const std::string& data = "") {
  if (::mount(src.empty() ? nullptr : src.c_str(), target.c_str(), type, flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    Fail("mount " + (src.empty() ? std::string(type ? type : "") : src) + " on " + target);
  }
}

// MS_REC takes along the mounts below `src`; without it their mount points would show the
// directories underneath.
void Bind(const std::string& src, const std::string& target) {
  Mount(src, target, nullptr, MS_BIND | MS_REC);
}

// Mount points from /proc/self/mountinfo (fifth field, octal escapes undone).
std::vector<std::string> MountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[5];
    // Splitting at white space is enough, because the kernel writes a space inside a mount point
    // as the escape \040.
    for (auto& x : f) fields >> x;
    std::string mp;
    for (size_t i = 0; i < f[4].size(); ++i) {
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        // For "\040" the three digits are read in base 8 and give 32, a space. Adding 3 here and 1
        // in the loop header steps over all four characters.
        mp.push_back(static_cast<char>(std::stoi(f[4].substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        mp.push_back(f[4][i]);
      }
    }
    out.push_back(mp);
  }
  return out;
}

// Mounts strictly below `dir`, outermost only (a mount below another listed
// one comes along with it when that one is bound recursively).
std::vector<std::string> SubMounts(const std::string& dir) {
  std::vector<std::string> all = MountPoints(), out;
  std::sort(all.begin(), all.end());
  // A point that was mounted over several times is listed once per mount, but needs only one bind.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (const auto& mp : all) {
    if (!IsUnder(mp, dir)) continue;
    if (!out.empty() && IsUnder(mp, out.back())) continue;
    out.push_back(mp);
  }
  return out;
}

// Numbers the directories below both "ovl" and "stash". If CoverDirectory took 3 and falls back,
// MaskDirectory takes 4, so the two never share a stash directory.
int next_layer = 0;

// One entry to create inside a covered directory, relative to it.
struct Entry {
  enum Kind { kFile, kDir, kWhiteout } kind;
  std::string rel;  // "a/b/c"
  std::string content;
};

// `base` is either an overlay's upper directory before it is mounted or the tmpfs of
// MaskDirectory, which skips whiteouts because they mean something only to overlayfs.
void CreateEntry(const std::string& base, const Entry& e) {
  std::string path = base + "/" + e.rel;
  MkdirAll(Parent(path), 0755);
  switch (e.kind) {
    case Entry::kFile:
      WriteWholeFile(path, e.content, 0644);
      break;
    case Entry::kDir:
      MkdirAll(path, 0755);
      break;
    case Entry::kWhiteout:
      // A character device with number 0/0 in the upper layer makes overlayfs hide the lower entry
      // of that name.
      if (::mknod(path.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) Fail("mknod whiteout " + path);
      break;
  }
}

// The sysfs fallback: tmpfs over `dir`, the original entries bound back.
void MaskDirectory(const std::string& dir, const std::vector<Entry>& entries,
                   const std::string& sim_dir) {
  std::string stash = sim_dir + "/stash/" + std::to_string(next_layer++);
  MkdirAll(stash, 0700);
  // Has to come before the tmpfs, which hides the originals; from then on they are reached through
  // the stash.
  Bind(dir, stash);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) Fail("stat " + dir);
  char mode[32];
  // Gives the tmpfs root the permission bits of the covered directory, for example "mode=755".
  std::snprintf(mode, sizeof mode, "mode=%o", static_cast<unsigned>(dst.st_mode & 07777));
  Mount("", dir, "tmpfs", MS_NOSUID, mode);
  std::vector<std::string> hidden, top_new;
  for (const auto& e : entries) {
    // The first component decides about conflicts: "a/b/c" gives "a", and a name without a slash
    // is taken whole.
    std::string first = e.rel.substr(0, e.rel.find('/'));
    if (e.kind == Entry::kWhiteout) {
      // Only a direct child can be hidden, by not binding it back. Anything deeper belongs to a
      // directory that returns as a whole with its original content.
      if (first != e.rel)
        throw std::runtime_error("cannot hide " + dir + "/" + e.rel +
                                 " below a bound-back directory");
      hidden.push_back(first);
    } else {
      top_new.push_back(first);
    }
  }
  DIR* d = ::opendir(stash.c_str());
  if (!d) Fail("opendir " + stash);
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
    // A new entry may not share its first component with an original one, since creating it would
    // write into the bound-back original instead of the tmpfs.
    if (std::find(top_new.begin(), top_new.end(), name) != top_new.end()) {
      throw std::runtime_error("cannot add below the existing " + dir + "/" + name);
    }
    std::string from = stash + "/" + name, to = dir + "/" + name;
    struct stat st {};
    if (!Lstat(from, &st)) continue;
    // Links are recreated, not bound, because mount follows a link and would act on its target.
    // readlink adds no terminator, hence the explicit length.
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(from.c_str(), buf, sizeof buf - 1);
      if (n < 0) Fail("readlink " + from);
      if (::symlink(std::string(buf, n).c_str(), to.c_str()) != 0) Fail("symlink " + to);
      continue;
    }
    // A bind needs an existing target of matching kind: a directory for a directory, and an empty
    // file for everything else, devices included.
    if (S_ISDIR(st.st_mode)) {
      MkdirAll(to, 0755);
    } else {
      WriteWholeFile(to, "", 0644);
    }
    Bind(from, to);
  }
  ::closedir(d);
  // The stash may carry mounts of its own, which would make a plain umount fail as busy. The
  // entries bound back are separate mounts and survive the detach.
  if (::umount2(stash.c_str(), MNT_DETACH) != 0) Fail("umount " + stash);
  for (const auto& e : entries) {
    if (e.kind != Entry::kWhiteout) CreateEntry(dir, e);
  }
}

// Covers `dir` with an overlay whose upper layer holds `entries`; falls back
// to MaskDirectory where overlayfs refuses the lower file system.
void CoverDirectory(const std::string& dir, const std::vector<Entry>& entries,
                    const std::string& sim_dir) {
  // ExistingAncestor can return "/", so a new file whose top-level directory is missing ends here
  // with an error.
  if (dir == "/" || IsUnder(dir, "/proc") || dir == "/proc") {
    throw std::runtime_error("refusing to cover " + dir);
  }
  // In the overlay option string a comma ends an option, a colon separates lower layers and a
  // backslash escapes.
  if (dir.find_first_of(",:\\") != std::string::npos) {
    throw std::runtime_error("cannot use " + dir + " as an overlay layer");
  }
  int layer = next_layer++;
  std::string base = sim_dir + "/ovl/" + std::to_string(layer);
  std::string upper = base + "/upper", work = base + "/work";
  MkdirAll(upper, 0755);
  MkdirAll(work, 0700);
  // The root of the merged tree shows the upper directory's mode, so that directory takes over the
  // mode of `dir`.
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) Fail("stat " + dir);
  ::chmod(upper.c_str(), dst.st_mode & 07777);
  // The upper layer is filled before mounting, because overlayfs does not support changes made to
  // it behind a mounted overlay.
  for (const auto& e : entries) CreateEntry(upper, e);

  // Listed before the stash is bound, so that the stash's own mounts cannot appear in the list
  // when sim_dir lies below `dir`.
  std::vector<std::string> subs = SubMounts(dir);
  std::string stash = sim_dir + "/stash/" + std::to_string(layer);
  MkdirAll(stash, 0700);
  Bind(dir, stash);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) {
    int err = errno;
    ::umount2(stash.c_str(), MNT_DETACH);
    // Only EINVAL is taken as a refusal of the lower file system; any other error ends the layout.
    if (err != EINVAL) Fail("mount overlay on " + dir, err);
    MaskDirectory(dir, entries, sim_dir);
    return;
  }
  for (const auto& sub : subs) {
    // With `dir` "/var" and `sub` "/var/lib/x" the source is the stash path plus "/lib/x". The
    // target is visible through the overlay's lower layer.
    Bind(stash + sub.substr(dir == "/" ? 0 : dir.size()), sub);
  }
  if (::umount2(stash.c_str(), MNT_DETACH) != 0) Fail("umount " + stash);
}

// The deepest existing directory that is `path` or one of its ancestors.
std::string ExistingAncestor(const std::string& path) {
  std::string p = path;
  struct stat st {};
  while (p != "/") {
    // stat follows links, so a link to a directory qualifies; a path component that is no
    // directory is passed over.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p;
    p = Parent(p);
  }
  return "/";
}

// `path` must be below `dir`. "/a/b/c" in "/a" gives "b/c"; for "/" only the one leading slash is
// dropped.
std::string Relative(const std::string& path, const std::string& dir) {
  return path.substr(dir == "/" ? 1 : dir.size() + 1);
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

// Works on the text alone and resolves no links. A ".." at the root is dropped, and the result
// starts with a slash even for relative input, so LayOutHost checks for an absolute path
// beforehand.
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

void WriteWholeFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_TRUNC keeps the inode of an existing file, so a bind mount of it shows the new content. The
  // umask cuts the mode given here and an existing file ignores it, hence the fchmod after
  // writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("create " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      Fail("write " + path, err);
    }
    // write may take fewer bytes than asked for; the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// Builds the path from the root, so `path` is treated as absolute. Directories that already exist
// keep their mode; `mode`, less the umask, applies to every level created.
void MkdirAll(const std::string& path, mode_t mode) {
  std::string p;
  for (const auto& part : [&] {
         std::vector<std::string> v;
         std::string s;
         std::istringstream in(path);
         while (std::getline(in, s, '/')) {
           if (!s.empty()) v.push_back(s);
         }
         return v;
       }()) {
    p += "/" + part;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) Fail("mkdir " + p);
  }
}

// Looks at the entry without following links, so a link to a directory is unlinked and its target
// left alone. A missing path is no error, which lets CleanSimDir run on a fresh directory.
static void RemoveTree(const std::string& path) {
  struct stat st {};
  if (!Lstat(path, &st)) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      ::closedir(d);
    }
    if (::rmdir(path.c_str()) != 0) Fail("rmdir " + path);
  } else if (::unlink(path.c_str()) != 0) {
    Fail("unlink " + path);
  }
}

void CleanSimDir(const std::string& sim_dir) {
  for (const char* name : {"host", "ovl", "stash", "init_module", "dpkg-query", "bin", "kmsg",
                           "control.sock", "simhost.json", "init_module.log"}) {
    RemoveTree(sim_dir + "/" + name);
  }
}

void EnterPrivateMountNamespace() {
  // The order matters: a new namespace inherits shared propagation, so mounts would still spread
  // until the second call, and that call made first would change the original namespace.
  if (::unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");
}

HostLayout LayOutHost(const Scenario& s) {
  HostLayout layout;
  std::map<std::string, std::vector<Entry>> covers;        // by covered directory
  std::vector<std::pair<std::string, std::string>> binds;  // backing → target

  for (const auto& f : s.files) {
    if (f.path.empty() || f.path[0] != '/')
      throw std::runtime_error("host file " + f.path + " is not absolute");
    std::string p = CleanPath(f.path);
    if (p == "/") throw std::runtime_error("host file / is not a file");
    struct stat st {};
    // A link at `p` counts as existing but not as a regular file or directory, so it is never used
    // as a bind target here.
    bool exists = Lstat(p, &st);
    std::string backing = s.sim_dir + "/host" + p;
    mode_t mode = exists ? (st.st_mode & 07777) : 0644;

    if (!f.dir.empty()) {
      if (IsUnder(p, "/proc")) throw std::runtime_error("cannot bind a directory at " + p);
      if (exists && !S_ISDIR(st.st_mode)) throw std::runtime_error(p + " is not a directory");
      if (!exists) {
        // If only "/var/lib" exists, "/var/lib/x/y" becomes the entry "x/y" in a cover of
        // "/var/lib".
        std::string dir = ExistingAncestor(Parent(p));
        covers[dir].push_back(Entry{Entry::kDir, Relative(p, dir), ""});
      }
      binds.emplace_back(f.dir, p);
      continue;
    }
    if (IsUnder(p, "/proc")) {
      // Existing files with new content are bound over; existing ones that must vanish, and new
      // ones, become redirects. A file already absent that should be absent needs nothing.
      if (exists && f.content) {
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(p + " is not a regular file");
        MkdirAll(Parent(backing), 0755);
        WriteWholeFile(backing, *f.content, mode);
        binds.emplace_back(backing, p);
        if (p == "/proc/modules") layout.modules_file = backing;
      } else if (exists) {
        layout.redirects[p] = Redirect{true, ""};
      } else if (f.content) {
        MkdirAll(Parent(backing), 0755);
        WriteWholeFile(backing, *f.content, 0444);
        layout.redirects[p] = Redirect{false, backing};
        if (p == "/proc/modules") layout.modules_file = backing;
      }
      continue;
    }
    if (exists && f.content && S_ISREG(st.st_mode)) {
      MkdirAll(Parent(backing), 0755);
      WriteWholeFile(backing, *f.content, mode);
      binds.emplace_back(backing, p);
    } else if (exists) {
      // Reached when the file must vanish or is not a regular file. A link given content is thus
      // replaced by a plain file in its directory, and its target stays unchanged.
      std::string dir = Parent(p);
      covers[dir].push_back(f.content ? Entry{Entry::kFile, Relative(p, dir), *f.content}
                                      : Entry{Entry::kWhiteout, Relative(p, dir), ""});
    } else if (f.content) {
      std::string dir = ExistingAncestor(Parent(p));
      covers[dir].push_back(Entry{Entry::kFile, Relative(p, dir), *f.content});
    }
  }

  // One layer per outermost directory: a cover inside another one joins it.
  std::map<std::string, std::vector<Entry>> merged;
  for (auto& [dir, entries] : covers) {  // sorted: ancestors come first
    auto outer = std::find_if(merged.begin(), merged.end(),
                              [&](const auto& m) { return IsUnder(dir, m.first); });
    if (outer == merged.end()) {
      merged[dir] = entries;
      continue;
    }
    for (auto e : entries) {
      // An entry "x" for "/etc/apt" joins a cover of "/etc" as "apt/x".
      e.rel = Relative(dir, outer->first) + "/" + e.rel;
      outer->second.push_back(e);
    }
  }
  // Covers go first, because the target of a bind may be a directory that only a cover creates.
  for (const auto& [dir, entries] : merged) CoverDirectory(dir, entries, s.sim_dir);
  for (const auto& [from, to] : binds) Mount(from, to, nullptr, MS_BIND);
  return layout;
}

void MountLivepatch(const std::string& sim_dir) {
  const std::string dir = "/sys/kernel/livepatch";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::string anc = ExistingAncestor(dir);
    // The cover supplies just the missing mount point; the tmpfs below is then mounted on it.
    CoverDirectory(anc, {Entry{Entry::kDir, Relative(dir, anc), ""}}, sim_dir);
  }
  Mount("", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755");
}

void MountKmsg(const std::string& fifo) {
  struct stat st {};
  if (::stat("/dev/kmsg", &st) != 0) {
    // The parent of `fifo` serves as sim_dir, so the FIFO has to lie directly in that directory
    // for the layers to end up where CleanSimDir looks.
    CoverDirectory("/dev", {Entry{Entry::kFile, "kmsg", ""}}, Parent(fifo));
  }
  Mount(fifo, "/dev/kmsg", nullptr, MS_BIND);
}

void InstallDpkgQuery(const std::string& sim_dir, const DpkgQuerySpec& dpkg) {
  std::string data = sim_dir + "/dpkg-query";
  MkdirAll(data, 0755);
  MkdirAll(sim_dir + "/bin", 0755);
  WriteWholeFile(data + "/stdout", dpkg.stdout_text, 0644);
  WriteWholeFile(data + "/stderr", dpkg.stderr_text, 0644);
  WriteWholeFile(data + "/exit", std::to_string(dpkg.exit_code) + "\n", 0644);
  WriteWholeFile(data + "/calls", "", 0644);
  // The script reads its answers from the files on every run, so they can be changed without
  // rewriting it. Each call adds one line with its arguments joined by spaces.
  std::string script =
      "#!/bin/sh\n"
      "# dpkg-query of the simulated host: canned answers, calls recorded.\n"
      "d=" +
      ShellQuote(data) +
      "\n"
      "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
      "cat \"$d/stdout\"\n"
      "cat \"$d/stderr\" >&2\n"
      "exit \"$(cat \"$d/exit\")\"\n";
  std::string path = sim_dir + "/bin/dpkg-query";
  WriteWholeFile(path, script, 0755);
  // Stops at the first regular file, since both names lead to the same one where /bin is a link to
  // /usr/bin. If neither exists, only the copy in sim_dir remains.
  for (const char* real : {"/usr/bin/dpkg-query", "/bin/dpkg-query"}) {
    struct stat st {};
    if (Lstat(real, &st) && S_ISREG(st.st_mode)) {
      Mount(path, real, nullptr, MS_BIND);
      break;
    }
  }
}

}  // namespace simhost

/*
 * Runs a program whose chosen system calls stop in the kernel and arrive on a seccomp notification
 * descriptor, where they are answered by a fake kernel, served from another path, made to fail, or
 * let through. InstallFilter yields that descriptor, and the Supervisor takes it together with the
 * program's pid. BlockSignals and Listen must come before Run, which reads signals through a
 * signalfd and polls the control socket. Run is one poll loop that hands notifications to
 * HandleNotification and request lines to HandleControl, so both change the fault counters and
 * kill points without locking.
 */
#include "sim_supervisor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace simhost {
namespace {

// BlockSignals and Run both build their signal sets from this list, and Run passes each of these
// signals on to the child.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
// 256 MiB. The length comes from the program's init_module call and decides an allocation here, so
// it is checked against this first.
constexpr size_t kMaxModule = 256u << 20;

// The kernel may copy less than asked, so the loop goes on from the bytes already done. False can
// leave the buffer partly filled. A length of 0 succeeds without any call.
bool ReadMem(pid_t pid, uint64_t addr, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    iovec local{static_cast<char*>(buf) + done, len - done};
    iovec remote{reinterpret_cast<void*>(addr + done), len - done};
    ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Unlike ReadMem this makes one attempt. A short copy counts as failure, although some bytes may
// already have changed in the program.
bool WriteMem(pid_t pid, uint64_t addr, const void* buf, size_t len) {
  iovec local{const_cast<void*>(buf), len};
  iovec remote{reinterpret_cast<void*>(addr), len};
  return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// A NUL-terminated text in the program's memory, read up to page ends so
// that a text near the end of a mapping is still read.
std::optional<std::string> ReadString(pid_t pid, uint64_t addr, size_t max = 4096) {
  std::string out;
  while (out.size() < max) {
    // Each read stops at a page end. For an address ending in 0xff0 the first chunk is 4096 - 4080
    // = 16 bytes, and the next ones are whole pages. The limit only decides whether another chunk
    // is read, not where the text is cut.
    size_t chunk = 4096 - ((addr + out.size()) & 4095);
    std::string buf(chunk, '\0');
    if (!ReadMem(pid, addr + out.size(), buf.data(), chunk)) return std::nullopt;
    size_t nul = buf.find('\0');
    if (nul != std::string::npos) return out + buf.substr(0, nul);
    out += buf;
  }
  // A text without a NUL within the limit is reported like unreadable memory, never as a shortened
  // text.
  return std::nullopt;
}

// readlink writes no terminating NUL, so the length comes from its result. Failure gives an empty
// string, which the callers take as an unknown path.
std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The absolute, cleaned form of a path argument relative to `dirfd`.
std::string ResolvePath(pid_t pid, int dirfd, const std::string& path) {
  if (path.empty()) return "";
  // An absolute path ignores the directory descriptor, as the kernel does for the *at calls.
  if (path[0] == '/') return CleanPath(path);
  std::string base = ReadLink("/proc/" + std::to_string(pid) +
                              (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd)));
  // A descriptor that is not a file reads as something like "socket:[123]". Such a base gives no
  // path, and the empty result matches no absolute directory.
  if (base.empty() || base[0] != '/') return "";
  return CleanPath(base + "/" + path);
}

// An empty value keeps what the field already holds. Otherwise the field is cleared first, so no
// tail of a longer old text remains, and at most 64 of its 65 bytes are copied to keep the final
// NUL.
void SetField(char* field, const std::string& value) {
  if (value.empty()) return;
  std::memset(field, 0, _UTSNAME_LENGTH);
  std::memcpy(field, value.data(), std::min(value.size(), size_t{_UTSNAME_LENGTH - 1}));
}

void Add(scmp_filter_ctx ctx, uint32_t action, int nr) {
  if (nr < 0) return;  // not a system call of this architecture
  seccomp_rule_add(ctx, action, nr, 0);
}

// The calls of the file-system fault injection, with their names.
#define VEXLORD_FS_CALL(name) {SCMP_SYS(name), #name}
// InstallFilter traps the calls listed here and FsCallName looks them up here, so both follow one
// table. A new entry also needs its own decoding in HandleFsCall, whose last branch reads
// arguments as the mkdir and unlink family does.
const std::vector<std::pair<int, const char*>>& FsCalls() {
  static const std::vector<std::pair<int, const char*>> calls = {
      VEXLORD_FS_CALL(open),     VEXLORD_FS_CALL(openat),   VEXLORD_FS_CALL(openat2),
      VEXLORD_FS_CALL(creat),    VEXLORD_FS_CALL(write),    VEXLORD_FS_CALL(pwrite64),
      VEXLORD_FS_CALL(writev),   VEXLORD_FS_CALL(fsync),    VEXLORD_FS_CALL(fdatasync),
      VEXLORD_FS_CALL(rename),   VEXLORD_FS_CALL(renameat), VEXLORD_FS_CALL(renameat2),
      VEXLORD_FS_CALL(mkdir),    VEXLORD_FS_CALL(mkdirat),  VEXLORD_FS_CALL(unlink),
      VEXLORD_FS_CALL(unlinkat), VEXLORD_FS_CALL(rmdir),    VEXLORD_FS_CALL(ftruncate),
      VEXLORD_FS_CALL(fchmod),   VEXLORD_FS_CALL(fchmodat), VEXLORD_FS_CALL(chmod),
      VEXLORD_FS_CALL(link),     VEXLORD_FS_CALL(linkat)};
  return calls;
}
#undef VEXLORD_FS_CALL

// The null result also serves HandleNotification as the test for whether a call belongs to the
// fault injection.
const char* FsCallName(int nr) {
  for (const auto& [n, name] : FsCalls()) {
    if (n == nr) return name;
  }
  return nullptr;
}

// creat is left out, so it goes straight to HandleFsCall and is not looked up among the redirected
// paths.
bool IsOpenCall(int nr) {
  return nr == SCMP_SYS(open) || nr == SCMP_SYS(openat) || nr == SCMP_SYS(openat2);
}

// The kernel's flag bits (x86-64 values where glibc hides them).
std::string OpenFlagsText(uint64_t flags) {
  // Each entry is tested as a single bit, so flags made of several bits print as several names:
  // O_SYNC appears as "O_DSYNC|O_SYNC", and O_TMPFILE as "O_DIRECTORY|O_TMPFILE".
  static const std::pair<uint64_t, const char*> names[] = {
      {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_NOCTTY, "O_NOCTTY"},
      {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},     {O_NONBLOCK, "O_NONBLOCK"},
      {O_DSYNC, "O_DSYNC"},         {O_DIRECT, "O_DIRECT"},     {0100000, "O_LARGEFILE"},
      {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"}, {O_NOATIME, "O_NOATIME"},
      {O_CLOEXEC, "O_CLOEXEC"},     {04000000, "O_SYNC"},       {O_PATH, "O_PATH"},
      {020000000, "O_TMPFILE"}};
  // The access mode is a small number and not a set of flags. O_RDONLY is 0 and could not be found
  // by a bit test, so it is split off first.
  const uint64_t acc = flags & O_ACCMODE;
  std::string out = acc == O_WRONLY ? "O_WRONLY" : acc == O_RDWR ? "O_RDWR" : "O_RDONLY";
  uint64_t rest = flags & ~static_cast<uint64_t>(O_ACCMODE);
  for (const auto& [bit, name] : names) {
    if (rest & bit) {
      out += std::string("|") + name;
      rest &= ~bit;
    }
  }
  // Bits without a name stay visible as one hexadecimal remainder, so the log does not drop them.
  if (rest) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "|0x%llx", static_cast<unsigned long long>(rest));
    out += hex;
  }
  return out;
}

// Only the permission bits and the set-id and sticky bits remain: 0100644 becomes "0644".
std::string ModeText(uint64_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The program's file-creation mask (022 when it cannot be read).
mode_t ProgramUmask(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "Umask:", a tab and "0022". strtoul skips the tab, and base 8 turns the
    // digits into 022.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

}  // namespace

// The filter applies to the calling thread and is inherited by what it forks or executes, so this
// belongs on the program's side. Calls without a rule are allowed. The result is the notification
// descriptor, or a negative value with errno set.
int InstallFilter(bool fake_uname, bool intercept_paths, bool intercept_renames,
                  bool intercept_fs) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return -1;
  }
  // The module calls are notified whatever the arguments say, since the fake kernel has to answer
  // them.
  Add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(init_module));
  Add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(finit_module));
  Add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(delete_module));
  // These would act on the real host, so the kernel refuses them directly and the supervisor never
  // sees them.
  for (int nr : {SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load), SCMP_SYS(reboot)}) {
    Add(ctx, SCMP_ACT_ERRNO(EPERM), nr);
  }
  if (fake_uname) Add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(uname));
  // One rule per call, whichever groups want it.
  std::set<int> notify;
  if (intercept_paths) {
    notify.insert({SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(stat),
                   SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access),
                   SCMP_SYS(faccessat), SCMP_SYS(faccessat2)});
  }
  if (intercept_renames) notify.insert({SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2)});
  if (intercept_fs) {
    for (const auto& call : FsCalls()) notify.insert(call.first);
  }
  for (int nr : notify) Add(ctx, SCMP_ACT_NOTIFY, nr);
  int rc = seccomp_load(ctx);
  if (rc != 0) {
    // libseccomp returns negative error numbers, so the sign is turned to fill errno.
    errno = -rc;
    return -1;
  }
  // The descriptor exists only once the filter with its notify rules has been loaded, so this has
  // to follow seccomp_load.
  int fd = seccomp_notify_fd(ctx);
  if (fd < 0) errno = -fd;
  return fd;
}

// kill_ holds its own values because the "kill" control request changes them while the scenario
// stays constant.
Supervisor::Supervisor(const Scenario& scenario, const HostLayout& layout, FakeKernel& kernel,
                       int notify_fd, pid_t child)
    : scenario_(scenario),
      kill_(scenario.kill),
      redirects_(layout.redirects),
      kernel_(kernel),
      notify_fd_(notify_fd),
      child_(child) {
  // The library allocates both buffers because the running kernel may use larger structures than
  // the headers describe.
  if (seccomp_notify_alloc(&req_, &resp_) != 0) {
    std::fprintf(stderr, "simhost: cannot allocate seccomp notification buffers\n");
    std::exit(125);
  }
  // The directories are cleaned the same way as the paths from ResolvePath, since InFsDirs
  // compares them as plain text.
  for (const std::string& d : scenario.fs_faults.dirs) fs_dirs_.push_back(CleanPath(d));
}

Supervisor::~Supervisor() {
  seccomp_notify_free(req_, resp_);
  if (fs_log_fd_ >= 0) ::close(fs_log_fd_);
}

// Blocked signals stay pending until the signalfd in Run reads them; unblocked, most of the
// forwarded ones would end the supervisor. The mask survives fork and exec, so a child started
// afterwards begins with these signals blocked unless it restores its mask.
void Supervisor::BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int s : kForwarded) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Starts from the host's real values and replaces just the fields the scenario fills in.
// scenario_.uname is dereferenced without a test, so uname may be trapped only when the scenario
// has that section.
bool Supervisor::HandleUname(const seccomp_notif& req) {
  struct utsname u {};
  ::uname(&u);
  const UnameSpec& f = *scenario_.uname;
  SetField(u.sysname, f.sysname);
  SetField(u.nodename, f.nodename);
  SetField(u.release, f.release);
  SetField(u.version, f.version);
  SetField(u.machine, f.machine);
  SetField(u.domainname, f.domainname);
  return WriteMem(static_cast<pid_t>(req.pid), req.data.args[0], &u, sizeof u);
}

// Returns the descriptor number inside the program, or a negative value with the reason in *err.
// The error is saved before close can overwrite errno, and `fd` is used up in both cases.
int Supervisor::SendFd(uint64_t id, int fd, bool cloexec, int* err) {
  // Installs `fd` in the program and answers its call with the new number
  // (SECCOMP_ADDFD_FLAG_SEND); closes ours.
  seccomp_notif_addfd add{};
  add.id = id;
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<uint32_t>(fd);
  // Close-on-exec belongs to a descriptor and not to the open file, so it must be requested for
  // the new one.
  add.newfd_flags = cloexec ? O_CLOEXEC : 0;
  int rc = ::ioctl(notify_fd_, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
  *err = errno;
  ::close(fd);
  return rc;
}

// Every path argument is resolved and looked up in redirects_. The answer starts as "continue", so
// each early return leaves the call to the kernel; once a redirect matches, the flag is cleared
// and the result is made here. An id of 0 tells HandleNotification that nothing is left to answer.
void Supervisor::HandlePathCall(const seccomp_notif& req, seccomp_notif_resp& resp) {
  const int nr = req.data.nr;
  const pid_t pid = static_cast<pid_t>(req.pid);
  const auto* a = req.data.args;
  // Where each call keeps its directory descriptor and path.
  bool legacy = nr == SCMP_SYS(open) || nr == SCMP_SYS(stat) || nr == SCMP_SYS(lstat) ||
                nr == SCMP_SYS(access);
  int dirfd = legacy ? AT_FDCWD : static_cast<int>(a[0]);
  uint64_t path_addr = legacy ? a[0] : a[1];
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // A null or unreadable pointer is left to the kernel, which gives the program its usual error.
  if (path_addr == 0) return;
  std::optional<std::string> raw = ReadString(pid, path_addr);
  if (!raw) return;
  auto it = redirects_.find(ResolvePath(pid, dirfd, *raw));
  if (it == redirects_.end()) return;
  // The path was read by pid. If the caller has ended meanwhile, that pid may belong to another
  // process, so the id is checked after reading and before acting.
  if (seccomp_notify_id_valid(notify_fd_, req.id) != 0) return;
  resp.flags = 0;
  if (it->second.absent) {
    resp.error = -ENOENT;
    return;
  }
  const char* target = it->second.target.c_str();
  // The answer's value stays 0 from HandleNotification's clearing, so an error of 0 makes the call
  // return 0, which is success for the stat and access calls.
  auto answer = [&resp](int rc) { resp.error = rc < 0 ? -errno : 0; };

  if (nr == SCMP_SYS(open) || nr == SCMP_SYS(openat) || nr == SCMP_SYS(openat2)) {
    uint64_t flags = nr == SCMP_SYS(open) ? a[1] : a[2];
    // openat2 passes a pointer to a structure and its size instead of plain flags. Only the first
    // field, the flags, is needed here.
    if (nr == SCMP_SYS(openat2)) {
      open_how how{};
      if (a[3] < sizeof how.flags || !ReadMem(pid, a[2], &how, sizeof how.flags)) {
        resp.error = -EFAULT;
        return;
      }
      flags = how.flags;
    }
    // O_CREAT and O_EXCL are dropped, so a redirect never creates its target.
    // O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC opens it with O_WRONLY|O_TRUNC and fails with ENOENT when
    // it is missing. Close-on-exec is passed through SendFd instead.
    int keep = O_ACCMODE | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_PATH | O_TRUNC |
               O_APPEND | O_LARGEFILE;
    int fd = ::open(target, static_cast<int>(flags) & keep);
    if (fd < 0) {
      resp.error = -errno;
      return;
    }
    int err = 0;
    int rc = SendFd(req.id, fd, (flags & O_CLOEXEC) != 0, &err);
    // With SECCOMP_ADDFD_FLAG_SEND the call is answered by the ioctl itself.
    resp.id = 0;
    // ENOENT means the caller is gone and nobody waits. After any other failure the call is still
    // pending, so the id is put back and the error is sent.
    if (rc < 0 && err != ENOENT) {
      resp.id = req.id;
      resp.error = -err;
    }
    return;
  }
  if (nr == SCMP_SYS(stat) || nr == SCMP_SYS(lstat) || nr == SCMP_SYS(newfstatat)) {
    struct stat st {};
    // Only the symlink choice is taken over. lstat has it built in, newfstatat carries it in its
    // fourth argument, and plain stat follows links.
    int flags = nr == SCMP_SYS(lstat)        ? AT_SYMLINK_NOFOLLOW
                : nr == SCMP_SYS(newfstatat) ? static_cast<int>(a[3]) & AT_SYMLINK_NOFOLLOW
                                             : 0;
    if (::fstatat(AT_FDCWD, target, &st, flags) != 0) return answer(-1);
    uint64_t buf = nr == SCMP_SYS(newfstatat) ? a[2] : a[1];
    // The structure is copied byte for byte, so the program must use the same layout as the
    // supervisor.
    resp.error = WriteMem(pid, buf, &st, sizeof st) ? 0 : -EFAULT;
    return;
  }
  if (nr == SCMP_SYS(statx)) {
    struct statx stx {};
    int flags = static_cast<int>(a[2]) & (AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_TYPE);
    if (::statx(AT_FDCWD, target, flags, static_cast<unsigned>(a[3]), &stx) != 0) {
      return answer(-1);
    }
    resp.error = WriteMem(pid, a[4], &stx, sizeof stx) ? 0 : -EFAULT;
    return;
  }
  // access, faccessat, faccessat2
  int mode = static_cast<int>(nr == SCMP_SYS(access) ? a[1] : a[2]);
  // Only faccessat2 has a flags argument. For the other two calls the fourth register holds
  // nothing meaningful and must not be read.
  int flags = nr == SCMP_SYS(faccessat2) ? static_cast<int>(a[3]) & AT_EACCESS : 0;
  answer(::faccessat(AT_FDCWD, target, mode, flags));
}

// A directory matches itself and what lies below it: "/a/b" covers "/a/b/c" but not "/a/bc",
// because a slash must follow the prefix. "/" is a special case, since its only character is
// already that slash.
bool Supervisor::InFsDirs(const std::string& path) const {
  if (path.empty() || path[0] != '/') return false;  // sockets, pipes, unknown
  for (const std::string& d : fs_dirs_) {
    if (path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                      (d == "/" || path[d.size()] == '/'))) {
      return true;
    }
  }
  return false;
}

// Writes one JSON record per line and opens the log on first use. A failure is only printed and
// does not change the answer to the program's call.
void Supervisor::FsLog(const nlohmann::json& record) {
  if (fs_log_fd_ < 0) {
    std::string path = scenario_.sim_dir + "/fs_calls.jsonl";
    fs_log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fs_log_fd_ < 0) {
      std::perror(("simhost: " + path).c_str());
      return;
    }
  }
  std::string line = record.dump() + "\n";
  if (::write(fs_log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("simhost: fs_calls.jsonl");
  }
}

// Returns 0 with the program's descriptor in *fd_out, a positive errno for the program, or -1 when
// the caller is gone.
int Supervisor::OpenForProgram(const seccomp_notif& req, const std::string& path, uint64_t flags,
                               mode_t mode, int* fd_out) {
  // Opened as the program would: its creation mask applies, the
  // close-on-exec flag goes to the program's descriptor.
  mode_t mask = ProgramUmask(static_cast<pid_t>(req.pid));
  // The supervisor's own mask would otherwise be applied on top. With a requested mode of 0666 and
  // a program mask of 027 the file gets 0640. The mask belongs to the whole process, so it is put
  // back right after the open.
  mode_t old = ::umask(0);
  int fd = ::open(path.c_str(), static_cast<int>(flags & ~static_cast<uint64_t>(O_CLOEXEC)),
                  (mode & 07777) & ~mask);
  int err = errno;
  ::umask(old);
  if (fd < 0) return err;
  int rc = SendFd(req.id, fd, (flags & O_CLOEXEC) != 0, &err);
  if (rc < 0) return err == ENOENT ? -1 : err;  // ENOENT: the caller went away
  *fd_out = rc;
  return 0;
}

// First decodes the call into a log record and decides whether it touches a watched directory. A
// call that counts then gets the next number and is failed, opened here on the program's behalf,
// or passed to the kernel.
void Supervisor::HandleFsCall(const seccomp_notif& req, seccomp_notif_resp& resp) {
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // Until a control request arms the injection, calls pass without being counted or logged.
  if (!fs_armed_) return;
  const int nr = req.data.nr;
  const pid_t pid = static_cast<pid_t>(req.pid);
  const auto* a = req.data.args;
  const char* name = FsCallName(nr);
  if (!name) return;
  // An unreadable path becomes empty, which InFsDirs rejects, so such a call is not counted and
  // the kernel deals with it.
  auto path_at = [&](int dirfd, uint64_t addr) -> std::string {
    if (addr == 0) return "";
    std::optional<std::string> raw = ReadString(pid, addr);
    return raw ? ResolvePath(pid, dirfd, *raw) : "";
  };
  auto fd_path = [&](uint64_t fd) {
    return ReadLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd)));
  };
  // "n" is only a placeholder here and gets its number once the call is known to count.
  nlohmann::json rec = {{"n", nullptr}, {"sys", name}};
  bool counts = false;
  bool make_open = false;
  uint64_t flags = 0;
  mode_t mode = 0;
  std::string path;

  if (IsOpenCall(nr) || nr == SCMP_SYS(creat)) {
    bool legacy = nr == SCMP_SYS(open) || nr == SCMP_SYS(creat);
    if (nr == SCMP_SYS(creat)) {
      flags = O_CREAT | O_WRONLY | O_TRUNC;
      mode = static_cast<mode_t>(a[1]);
    } else if (nr == SCMP_SYS(open)) {
      flags = a[1];
      mode = static_cast<mode_t>(a[2]);
    } else if (nr == SCMP_SYS(openat)) {
      flags = a[2];
      mode = static_cast<mode_t>(a[3]);
    } else {
      open_how how{};
      if (a[3] < sizeof how.flags + sizeof how.mode ||
          !ReadMem(pid, a[2], &how, sizeof how.flags + sizeof how.mode)) {
        return;  // the kernel refuses it on its own
      }
      flags = how.flags;
      mode = static_cast<mode_t>(how.mode);
    }
    // Opens that can neither write, create nor truncate are ignored: O_RDONLY|O_CLOEXEC passes
    // unlogged, while O_RDONLY|O_CREAT goes on.
    if (!(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return;
    path = path_at(legacy ? AT_FDCWD : static_cast<int>(a[0]), legacy ? a[0] : a[1]);
    counts = InFsDirs(path);
    rec["path"] = path;
    rec["flags"] = OpenFlagsText(flags);
    if (flags & O_CREAT) rec["mode"] = ModeText(mode);
    // openat2's resolution rules are the kernel's: that one runs in the
    // program. So does an open whose directory is gone.
    make_open = nr != SCMP_SYS(openat2) && path.find(" (deleted)") == std::string::npos;
  } else if (nr == SCMP_SYS(write) || nr == SCMP_SYS(pwrite64) || nr == SCMP_SYS(writev) ||
             nr == SCMP_SYS(fsync) || nr == SCMP_SYS(fdatasync) || nr == SCMP_SYS(ftruncate) ||
             nr == SCMP_SYS(fchmod)) {
    path = fd_path(a[0]);
    counts = InFsDirs(path);
    rec["path"] = path;
    rec["fd"] = static_cast<int>(a[0]);
    if (nr == SCMP_SYS(write) || nr == SCMP_SYS(pwrite64)) rec["len"] = a[2];
    if (nr == SCMP_SYS(pwrite64)) rec["offset"] = a[3];
    if (nr == SCMP_SYS(writev)) rec["iovcnt"] = a[2];
    if (nr == SCMP_SYS(ftruncate)) rec["length"] = a[1];
    if (nr == SCMP_SYS(fchmod)) rec["mode"] = ModeText(a[1]);
  } else if (nr == SCMP_SYS(rename) || nr == SCMP_SYS(renameat) || nr == SCMP_SYS(renameat2)) {
    std::string to;
    if (nr == SCMP_SYS(rename)) {
      path = path_at(AT_FDCWD, a[0]);
      to = path_at(AT_FDCWD, a[1]);
    } else {
      path = path_at(static_cast<int>(a[0]), a[1]);
      to = path_at(static_cast<int>(a[2]), a[3]);
    }
    // Moving into or out of a watched directory counts too, and a rename with both ends inside
    // still counts once.
    counts = InFsDirs(path) || InFsDirs(to);
    rec["path"] = path;
    rec["to"] = to;
  } else if (nr == SCMP_SYS(link) || nr == SCMP_SYS(linkat)) {
    // What counts is the new name.
    std::string from;
    if (nr == SCMP_SYS(link)) {
      from = path_at(AT_FDCWD, a[0]);
      path = path_at(AT_FDCWD, a[1]);
    } else {
      from = path_at(static_cast<int>(a[0]), a[1]);
      path = path_at(static_cast<int>(a[2]), a[3]);
    }
    counts = InFsDirs(path);
    rec["path"] = path;
    rec["from"] = from;
  } else {
    // mkdir, mkdirat, unlink, unlinkat, rmdir, fchmodat, chmod
    bool at = nr == SCMP_SYS(mkdirat) || nr == SCMP_SYS(unlinkat) || nr == SCMP_SYS(fchmodat);
    path = path_at(at ? static_cast<int>(a[0]) : AT_FDCWD, at ? a[1] : a[0]);
    counts = InFsDirs(path);
    rec["path"] = path;
    if (nr == SCMP_SYS(mkdir) || nr == SCMP_SYS(chmod)) rec["mode"] = ModeText(a[1]);
    if (nr == SCMP_SYS(mkdirat) || nr == SCMP_SYS(fchmodat)) rec["mode"] = ModeText(a[2]);
    if (nr == SCMP_SYS(unlinkat) && (a[2] & AT_REMOVEDIR)) rec["flags"] = "AT_REMOVEDIR";
  }
  if (!counts) return;

  // Numbers start at 1, so a fail_at of 0 matches no call. With fail_at 3, calls 1 and 2 proceed,
  // call 3 gets the error and call 4 proceeds again.
  const long n = ++fs_count_;
  rec["n"] = n;
  rec["tid"] = pid;
  if (n == fs_fail_at_ && fs_errno_ > 0) {
    fs_failed_ = n;
    rec["result"] = ErrnoName(fs_errno_);
    FsLog(rec);
    resp.flags = 0;
    resp.error = -fs_errno_;
    return;
  }
  // The open may create or empty a file, so the caller is checked first. Opening here lets the log
  // record the real descriptor or error.
  if (make_open && seccomp_notify_id_valid(notify_fd_, req.id) == 0) {
    int fd = -1;
    int err = OpenForProgram(req, path, flags, mode, &fd);
    if (err == 0) rec["fd"] = fd;
    rec["result"] = err < 0 ? "gone" : ErrnoName(err);
    FsLog(rec);
    if (err <= 0) {
      resp.id = 0;  // answered by the ioctl, or nobody waits any more
    } else {
      resp.flags = 0;
      resp.error = -err;
    }
    return;
  }
  // The kernel runs the call after this answer, so its outcome is not known when the record is
  // written.
  rec["result"] = "continued";
  FsLog(rec);
}

// The temporary stream is closed at the end of its statement, so the marker file is written before
// the signal is sent. Run later collects the exit through SIGCHLD.
void Supervisor::KillChild(const std::string& point) {
  std::ofstream(scenario_.sim_dir + "/killed") << point << "\n";
  ::kill(child_, SIGKILL);
}

void Supervisor::HandleNotification() {
  // The kernel refuses to receive into a buffer that is not zeroed, so this is needed before each
  // call.
  std::memset(req_, 0, sizeof *req_);
  if (seccomp_notify_receive(notify_fd_, req_) != 0) return;  // the caller went away
  seccomp_notif_resp& resp = *resp_;
  // A cleared answer means success with value 0, which the branches below change as needed. It
  // also removes what the previous notification left behind.
  std::memset(&resp, 0, sizeof resp);
  resp.id = req_->id;
  const int nr = req_->data.nr;
  const pid_t pid = static_cast<pid_t>(req_->pid);

  if (nr == SCMP_SYS(init_module)) {
    uint64_t len = req_->data.args[1];
    std::string image, params;
    if (len > kMaxModule) {
      resp.error = -EFBIG;
    } else {
      image.resize(len);
      // A null parameter pointer counts as an empty text, while an unreadable one gives EFAULT
      // below.
      std::optional<std::string> p =
          req_->data.args[2] ? ReadString(pid, req_->data.args[2]) : std::optional<std::string>("");
      if ((len && !ReadMem(pid, req_->data.args[0], image.data(), len)) || !p) {
        resp.error = -EFAULT;
      } else if (seccomp_notify_id_valid(notify_fd_, req_->id) == 0) {
        // The image and parameters are handed over only after the id check, so a caller that has
        // gone loads nothing. The fake kernel returns a positive errno, and the answer needs it
        // negative.
        int err = kernel_.InitModule(image, *p, pid);
        resp.error = -err;
        if (fs_armed_) {
          FsLog({{"n", nullptr}, {"sys", "init_module"}, {"name", ModuleNameFromImage(image)},
                 {"tid", pid}, {"result", ErrnoName(err)}});
        }
        // The program is killed while still waiting inside the call: the fake kernel has accepted
        // the module, but the program never learns the result.
        if (err == 0 && kill_.after_init_module) {
          KillChild("after_init_module");
          return;
        }
      } else {
        return;
      }
    }
  } else if (nr == SCMP_SYS(finit_module)) {
    // Only the parameters are read from the program; unreadable ones are treated as empty.
    std::optional<std::string> p = ReadString(pid, req_->data.args[1]);
    int err = kernel_.FinitModule(p.value_or(""), pid);
    resp.error = -err;
    if (fs_armed_) {
      FsLog({{"n", nullptr}, {"sys", "finit_module"}, {"tid", pid}, {"result", ErrnoName(err)}});
    }
  } else if (nr == SCMP_SYS(delete_module)) {
    std::optional<std::string> name = ReadString(pid, req_->data.args[0], 64);
    if (!name) {
      resp.error = -EFAULT;
    } else {
      int err = kernel_.DeleteModule(*name, static_cast<unsigned int>(req_->data.args[1]), pid);
      resp.error = -err;
      if (fs_armed_) {
        FsLog({{"n", nullptr}, {"sys", "delete_module"}, {"name", *name}, {"tid", pid},
               {"result", ErrnoName(err)}});
      }
    }
  } else if (nr == SCMP_SYS(uname)) {
    resp.error = HandleUname(*req_) ? 0 : -EFAULT;
  } else if (nr == SCMP_SYS(rename) || nr == SCMP_SYS(renameat) || nr == SCMP_SYS(renameat2)) {
    std::optional<std::string> to =
        ReadString(pid, nr == SCMP_SYS(rename) ? req_->data.args[1] : req_->data.args[3]);
    const std::string& want = kill_.rename_to;
    // The new name is compared as the program wrote it, by its ending: "/state.json" matches
    // "/var/lib/state.json" but not a bare "state.json". The kill comes before the rename is
    // carried out, so the old target is still in place.
    if (to && !want.empty() && to->size() >= want.size() &&
        to->compare(to->size() - want.size(), want.size(), want) == 0) {
      KillChild("rename_to " + *to);
      return;
    }
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (scenario_.fs_faults.intercept) {
      HandleFsCall(*req_, resp);
      if (resp.id == 0) return;  // already answered
    }
  } else if (scenario_.fs_faults.intercept && FsCallName(nr) && !IsOpenCall(nr)) {
    HandleFsCall(*req_, resp);
    if (resp.id == 0) return;
  } else {
    // Opens reach here for the redirected paths, the file-system faults or
    // both: a redirected path is served first.
    if (IsOpenCall(nr) && redirects_.empty()) {
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      HandlePathCall(*req_, resp);
      if (resp.id == 0) return;  // already answered
    }
    // Still "continue" means no redirect took the open, so it is offered to the fault injection. A
    // redirected open is therefore neither counted nor failed there.
    if (scenario_.fs_faults.intercept && IsOpenCall(nr) &&
        resp.flags == SECCOMP_USER_NOTIF_FLAG_CONTINUE) {
      HandleFsCall(*req_, resp);
      if (resp.id == 0) return;
    }
  }
  seccomp_notify_respond(notify_fd_, &resp);
}

// Arming starts a fresh run with counters at zero and an empty log. Disarming keeps the counters,
// so the reply can still report them. Errors thrown here become the failure reply in
// HandleControl.
void Supervisor::FsFaultsControl(const nlohmann::json& req, nlohmann::json& reply) {
  if (!scenario_.fs_faults.intercept) {
    throw std::runtime_error(
        "fs_faults: the scenario does not intercept file-system calls "
        "(\"fs_faults\": {\"intercept\": true})");
  }
  if (req.value("disarm", false)) {
    fs_armed_ = false;
  } else {
    if (req.contains("fail_at") && !req["fail_at"].is_number_integer())
      throw std::runtime_error("fs_faults: \"fail_at\" must be an integer");
    long at = req.value("fail_at", 0L);
    int err = req.contains("errno") ? ParseErrno(req["errno"]) : 0;
    // The checks come before the assignments, so a rejected request leaves the previous settings
    // in force. A fail_at of 0 needs no errno and only records calls.
    if (at < 0) throw std::runtime_error("fs_faults: \"fail_at\" must not be negative");
    if (at > 0 && err <= 0) throw std::runtime_error("fs_faults: a failing call needs an errno");
    fs_fail_at_ = at;
    fs_errno_ = err;
    fs_count_ = 0;
    fs_failed_ = 0;
    // The log is open in append mode, so after the cut the next record lands at the start of the
    // file and not at the old offset.
    if (fs_log_fd_ >= 0 && ::ftruncate(fs_log_fd_, 0) != 0)
      throw std::runtime_error(std::string("fs_faults: fs_calls.jsonl: ") + std::strerror(errno));
    if (fs_log_fd_ < 0) {
      std::string path = scenario_.sim_dir + "/fs_calls.jsonl";
      fs_log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      if (fs_log_fd_ < 0)
        throw std::runtime_error("fs_faults: " + path + ": " + std::strerror(errno));
    }
    fs_armed_ = true;
  }
  reply["fs_calls"] = fs_count_;
  // Null means that no call has been failed since the last arming; otherwise this is the number of
  // the failed call.
  reply["fs_failed"] = fs_failed_ ? nlohmann::json(fs_failed_) : nlohmann::json(nullptr);
}

// Takes one JSON request and sends one JSON line back. Exceptions, including those from malformed
// JSON, become an error reply, so a bad request does not end the supervisor.
void Supervisor::HandleControl(int fd, const std::string& line) {
  nlohmann::json reply = {{"ok", true}};
  try {
    nlohmann::json req = nlohmann::json::parse(line);
    std::string op = req.value("op", "");
    if (op == "kmsg") {
      long seq = kernel_.WriteKmsg(ParseKmsgRecord(req));
      if (seq < 0)
        throw std::runtime_error(std::string("kmsg: ") + std::strerror(static_cast<int>(-seq)));
      reply["seq"] = seq;
    } else if (op == "raw_kmsg") {
      int err = kernel_.WriteRawKmsg(req.value("data", ""));
      if (err) throw std::runtime_error(std::string("kmsg: ") + std::strerror(-err));
    } else if (op == "kmsg_close") {
      kernel_.CloseKmsg();
    } else if (op == "init_module") {
      kernel_.SetConfig(ParseInitModuleConfig(req.value("config", nlohmann::json::object())));
    } else if (op == "kill") {
      // Kill points from now on; renames are seen only when the scenario
      // named a rename point from the start.
      kill_.rename_to = req.value("rename_to", std::string());
      kill_.after_init_module = req.value("after_init_module", false);
    } else if (op == "signal") {
      if (::kill(child_, req.value("sig", SIGTERM)) != 0)
        throw std::runtime_error(std::strerror(errno));
    } else if (op == "status") {
      reply["daemon_pid"] = child_;
      reply["init_module_calls"] = kernel_.calls();
      reply["fs_calls"] = fs_count_;
      reply["fs_failed"] = fs_failed_ ? nlohmann::json(fs_failed_) : nlohmann::json(nullptr);
    } else if (op == "fs_faults") {
      FsFaultsControl(req, reply);
    } else {
      throw std::runtime_error("unknown op \"" + op + "\"");
    }
  } catch (const std::exception& e) {
    // The whole reply is replaced, so fields filled in before the failure are not sent.
    reply = {{"ok", false}, {"error", e.what()}};
  }
  std::string out = reply.dump() + "\n";
  // Without MSG_NOSIGNAL, a client that has already left would raise SIGPIPE and end the
  // supervisor.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
    // The client left; its descriptor is closed when the loop sees the hang-up.
  }
}

// A socket file left from an earlier run would make bind fail, so it is removed first. Errors are
// only printed, and the caller gets no result to check.
void Supervisor::Listen() {
  sock_path_ = scenario_.sim_dir + "/control.sock";
  ::unlink(sock_path_.c_str());
  lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its NUL: sun_path holds 108 bytes, so 107 characters is the
  // longest that fits.
  if (sock_path_.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "simhost: control socket path too long: %s\n", sock_path_.c_str());
    return;
  }
  std::memcpy(addr.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd_, 8) != 0) {
    std::perror("simhost: control socket");
  }
}

// Serves the program until it ends and returns its exit status, or 128 plus the signal number if a
// signal ended it, such as 137 for SIGKILL.
int Supervisor::Run() {
  sigset_t set;
  sigemptyset(&set);
  // This must be the same set that BlockSignals blocks, because a signalfd only receives signals
  // that are not delivered in the usual way.
  sigaddset(&set, SIGCHLD);
  for (int s : kForwarded) sigaddset(&set, s);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

  std::map<int, std::string> clients;  // descriptor → unfinished input
  bool notify_open = true;
  int status = 0;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({sfd, POLLIN, 0});
    fds.push_back({lfd_, POLLIN, 0});
    // poll skips negative descriptors, so a closed notification source keeps its slot. The fixed
    // indexes 0 to 2 stay valid, and clients start at 3.
    fds.push_back({notify_open ? notify_fd_ : -1, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), kernel_.NextTimeoutMs());
    if (n < 0 && errno != EINTR) {
      std::perror("simhost: poll");
      break;
    }
    // Runs on every wake-up, also after a timeout or an interrupted poll, so due work is done
    // before new calls are answered.
    kernel_.RunDue();
    if (n <= 0) continue;
    // One notification is taken per turn. poll reports the descriptor again at once if more are
    // waiting.
    if (fds[2].revents & POLLIN) HandleNotification();
    // A hang-up stays reported for good, so polling the descriptor further would make the loop
    // spin.
    if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) notify_open = false;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      bool exited = false;
      // The descriptor does not block, so the loop reads until no signal is pending.
      while (::read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo != SIGCHLD) {
          ::kill(child_, static_cast<int>(si.ssi_signo));
          continue;
        }
        int ws = 0;
        // SIGCHLD also arrives when a child stops or continues, so WNOHANG keeps this from waiting
        // for a program that is still running.
        if (::waitpid(child_, &ws, WNOHANG) == child_) {
          status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          exited = true;
        }
      }
      if (exited) break;
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // A new client has no entry in `fds` yet, so its input is read from the next turn on.
      if (c >= 0) clients[c] = "";
    }
    // The loop walks the polled list and not the map, so a client can be erased without disturbing
    // it.
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int c = fds[i].fd;
      char buf[65536];
      ssize_t got = ::read(c, buf, sizeof buf);
      // End of input and errors both drop the client, together with any line that was not
      // finished.
      if (got <= 0) {
        ::close(c);
        clients.erase(c);
        continue;
      }
      std::string& pending = clients[c];
      pending.append(buf, static_cast<size_t>(got));
      // One read may hold several requests or only part of one. Complete lines are handled in
      // order, and the rest waits in `pending` for more input.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) HandleControl(c, line);
      }
    }
  }
  for (const auto& c : clients) ::close(c.first);
  ::close(lfd_);
  ::unlink(sock_path_.c_str());
  return status;
}

}  // namespace simhost

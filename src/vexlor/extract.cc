#include "vexlor/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/format.h"

namespace vexlor::vexlor {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

// The copy buffer: the only part of the memory use that grows with the data.
constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr size_t kReadBlockSize = 64 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::string ArchiveErrorText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

Error DecompressError(struct archive* a) {
  return Errorf("cannot decompress payload: %s", ArchiveErrorText(a));
}

Error WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Creates (or truncates) the regular file `path` and copies the current
// entry's data into it.
Error WriteEntryFile(struct archive* a, const std::string& path, mode_t perm,
                     std::vector<char>& buf) {
  // O_NOFOLLOW: the staging directory never holds links, but should one
  // appear there anyway it is not written through.
  int raw = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (raw < 0) return base::OsErr("open", path, errno);
  base::UniqueFd fd(raw);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return Error::New(ArchiveErrorText(a));
    if (Error err = WriteAll(fd.get(), path, buf.data(), static_cast<size_t>(n))) return err;
  }
  // On disk before the payload directory is renamed into place (see
  // ExtractPayload).
  if (fsync(fd.get()) != 0) return base::OsErr("sync", path, errno);
  if (close(fd.release()) != 0) return base::OsErr("close", path, errno);
  return {};
}

// Forces the directory `dir` and every directory below it to disk: their
// entries, that is, the names of the files already synced.
Error SyncTree(const std::string& dir) {
  Result<std::vector<std::string>> names = base::ReadDir(dir);
  if (!names.ok()) return names.err();
  for (const std::string& name : names.value()) {
    const std::string path = base::PathJoin({dir, name});
    if (base::IsDir(path)) {
      if (Error err = SyncTree(path)) return err;
    }
  }
  return base::SyncPath(dir);
}

// The room an unpacked payload takes, from what its entries' headers promise:
// every file rounded up to whole blocks, and a block for every directory.
struct Room {
  int64_t block = 4096;
  int64_t bytes = 0;
  // Every header of the archive has been counted.
  bool complete = false;

  void Add(struct archive_entry* entry) {
    const bool is_link = archive_entry_hardlink(entry) != nullptr;
    int64_t size = 0;
    if (!is_link && archive_entry_filetype(entry) == AE_IFDIR) size = block;
    else if (archive_entry_size_is_set(entry)) size = std::max<int64_t>(archive_entry_size(entry), 0);
    bytes += (size + block - 1) / block * block;
  }
};

// Counts the headers that follow the current entry (the first one, when
// none has been read), without unpacking them, after a full file system cut
// the unpacking short.
void CountRest(struct archive* a, Room* room, bool inEntry) {
  if (inEntry && archive_read_data_skip(a) < ARCHIVE_WARN) return;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      room->complete = true;
      return;
    }
    if (r < ARCHIVE_WARN) return;
    room->Add(entry);
    if (archive_read_data_skip(a) < ARCHIVE_WARN) return;
  }
}

Error UnpackEntries(struct archive* a, const std::string& staging, Room* room) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      room->complete = true;
      return {};
    }
    if (r < ARCHIVE_WARN) return DecompressError(a);
    room->Add(entry);

    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    // Absolute names are refused although joining would keep them inside:
    // no payload is built that way, so such an archive is not trusted.
    if (name == nullptr || name[0] == '/') return Error::New("invalid path");
    Result<std::string> path = getArchiveFilePath(staging, name);
    if (!path.ok()) return path.err();

    const mode_t perm = archive_entry_perm(entry) & 0777;
    // A hard link reports file type 0 (or its target's type): look at the link
    // first so that it is never taken for a directory.
    const bool is_link = archive_entry_hardlink(entry) != nullptr;
    if (!is_link && archive_entry_filetype(entry) == AE_IFDIR) {
      if (Error err = base::MkdirAll(*path, perm)) return err;
      continue;
    }
    if (Error err = WriteEntryFile(a, *path, perm, buf)) return err;
  }
}

}  // namespace

std::string stagingDirectory(std::string_view dest) {
  if (!dest.empty() && dest.back() == '/') dest.remove_suffix(1);
  return std::string(dest) + ".download";
}

Result<std::string> getArchiveFilePath(std::string_view destination, std::string_view fileName) {
  std::string joined = base::PathJoin({destination, fileName});
  std::string root = base::PathClean(destination);
  if (joined == root || joined.starts_with(root + "/")) return joined;
  return Error::New("invalid path");
}

Error ExtractPayload(const std::string& payloadFile, const std::string& dest, Error* cleanupErr,
                     const BeforeExchangeFunc& beforeExchange) {
  int raw = open(payloadFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return base::OsErr("open", payloadFile, errno);
  base::UniqueFd fd(raw);

  ArchivePtr a(archive_read_new());
  if (!a) return Error::New("cannot decompress payload: out of memory");
  // bzip2 through the library only (ARCHIVE_WARN would mean an external
  // program); tar only. No other filter or format is ever enabled.
  if (archive_read_support_filter_bzip2(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK) {
    return DecompressError(a.get());
  }

  const std::string staging = stagingDirectory(dest);
  if (Error err = base::RemoveAll(staging)) {
    return Errorf("cannot remove download directory: %v", err);
  }
  // A failed extraction leaves nothing: a half-unpacked staging directory
  // would hold on to the room a full disk is short of.
  bool done = false;
  struct RemoveOnFailure {
    const std::string& dir;
    const bool& done;
    ~RemoveOnFailure() {
      if (!done) base::RemoveAll(dir);
    }
  } cleanup{staging, done};
  // A full disk is told in the figures an administrator acts on: the room
  // the directory had before this extraction took any of it, and what the
  // whole payload takes by its archive's headers (when they can all be read;
  // else at least what they promised so far), so that making that much room
  // is enough.
  const std::string parent = base::PathDir(staging);
  const int64_t freeBefore = base::FreeBytes(parent);
  Room room;
  if (struct statvfs vfs; statvfs(parent.c_str(), &vfs) == 0 && vfs.f_frsize > 0) {
    room.block = static_cast<int64_t>(vfs.f_frsize);
  }
  bool opened = false;
  auto noSpace = [&](Error err) -> Error {
    if (!base::IsNoSpace(err)) return err;
    if (!room.complete && a) {
      if (opened) {
        CountRest(a.get(), &room, true);
      } else if (archive_read_open_fd(a.get(), fd.get(), kReadBlockSize) == ARCHIVE_OK) {
        opened = true;
        CountRest(a.get(), &room, false);
      }
    }
    return Errorf("not enough space in %s for the unpacked patch (%s%s needed, %s free): %w",
                  parent, room.complete ? "" : "more than ", base::ByteText(room.bytes),
                  base::ByteText(freeBefore), err);
  };
  if (Error err = base::MkdirAll(staging, 0700)) return noSpace(Error::New(err.Message()));

  if (archive_read_open_fd(a.get(), fd.get(), kReadBlockSize) != ARCHIVE_OK) {
    return DecompressError(a.get());
  }
  opened = true;
  // The tar reader also takes an uncompressed archive; a payload is always
  // bzip2-compressed, exactly once.
  if (archive_filter_count(a.get()) != 2 ||
      archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_BZIP2) {
    return Error::New("cannot decompress payload: not a bzip2-compressed archive");
  }
  if (Error err = UnpackEntries(a.get(), staging, &room)) return noSpace(err);
  a.reset();
  fd.reset();
  // What the daemon acts on after a reboot must be on disk before it acts:
  // the files (synced as they were written) and the staging directories
  // before the rename, the parent after it, so that a crash or a power cut
  // (right after an insertion is when a bad patch crashes a machine) leaves
  // the previous payload, none, or this one whole, never files the journal
  // knows by name but whose data never reached the disk.
  if (Error err = SyncTree(staging)) return noSpace(err);
  if (beforeExchange) {
    if (Error err = beforeExchange(staging)) return err;
  }

  std::string target = dest;
  if (!target.empty() && target.back() == '/') target.pop_back();
  // The previous payload and the new one change places in one step, so
  // that a failure here (or a crash) leaves the one or the other whole,
  // never none; the previous one, now at the staging path, goes after.
  const int exchanged =
      renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                          : errno;
  if (exchanged == 0) {
    done = true;
    if (Error err = base::RemoveAll(staging); err && cleanupErr) *cleanupErr = err;
  } else if (exchanged == ENOENT && !base::Stat(target).ok()) {
    // No previous payload.
    if (Error err = base::Rename(staging, target)) {
      return Errorf("cannot move files to payload directory: %v", noSpace(err));
    }
    done = true;
  } else if (exchanged == EINVAL || exchanged == ENOSYS) {
    // A file system that cannot exchange: remove, then rename.
    if (Error err = base::RemoveAll(target)) {
      return Errorf("cannot remove payload directory: %v", err);
    }
    if (Error err = base::Rename(staging, target)) {
      return Errorf("cannot move files to payload directory: %v", noSpace(err));
    }
    done = true;
  } else {
    return Errorf("cannot move files to payload directory: %v",
                  noSpace(base::OsErr("rename", target, exchanged)));
  }
  if (Error err = base::SyncPath(base::PathDir(target))) return err;
  return {};
}

}  // namespace vexlor::vexlor

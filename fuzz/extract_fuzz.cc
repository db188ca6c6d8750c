// Fuzz target for the payload archive unpacking.
//
// The first input byte chooses the mode: odd, the rest is a tar stream that
// the target compresses with bzip2 first (so the fuzzer explores the tar
// reader and the path checks, which a bzip2 checksum would otherwise hide);
// even, the rest is the archive file as it is. The archive is unpacked into
// a scratch directory, and afterwards nothing may exist in it but the
// archive, the payload directory and its staging directory, and no symbolic
// link anywhere below it (the unpacker never creates one).
//
// The archive path check is fuzzed on the same input: an accepted path is
// always the destination itself or lies below it.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "vexlor/extract.h"

namespace {

using namespace vexlor;

la_ssize_t AppendCb(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string Bzip2(std::string_view bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  // The smallest block: the default's 900 kB buffers dominate each run.
  archive_write_set_filter_option(a, "bzip2", "compression-level", "1");
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendCb, nullptr);
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_write_header(a, ae);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Aborts on a symbolic link anywhere below `dir`.
void CheckNoLinks(const std::string& dir) {
  auto names = base::ReadDir(dir);
  if (!names.ok()) return;
  for (const std::string& n : *names) {
    std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) abort();
    if (S_ISDIR(st.st_mode)) {
      chmod(path.c_str(), 0700);  // an entry's mode may lock us out of it
      CheckNoLinks(path);
    }
  }
}

void CheckArchivePath(std::string_view name) {
  const std::string dest = "/c/payload.download";
  auto got = ::vexlor::vexlor::getArchiveFilePath(dest, name);
  if (!got.ok()) return;
  if (*got != dest && got->rfind(dest + "/", 0) != 0) abort();
  if (got->find("/../") != std::string::npos || got->ends_with("/..")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckArchivePath(rest.substr(0, rest.find('\n')));

  static base::TempDir scratch("vexlord-extract-fuzz-");
  const std::string root = scratch.Join("root");
  base::RemoveAll(root);
  if (base::MkdirAll(root, 0700)) abort();
  const std::string archive = root + "/p.tgz";
  std::string bytes = (data[0] & 1) ? Bzip2(rest) : std::string(rest);
  if (base::WriteFile(archive, bytes, 0600)) abort();

  (void)::vexlor::vexlor::ExtractPayload(archive, root + "/payload");

  auto names = base::ReadDir(root);
  if (!names.ok()) abort();
  for (const std::string& n : *names) {
    if (n != "p.tgz" && n != "payload" && n != "payload.download") abort();
  }
  CheckNoLinks(root);
  return 0;
}

/*
 * Builds archives in memory, with libarchive's write side or byte by byte, runs them through
 * ExtractPayload and compares the disk afterwards with what the archive held. The fixture gives
 * each test a temporary directory with an old payload in it. Archive writes the bytes beside that
 * payload, Extract unpacks them over it, and Tree reads a directory back as a map, so that one
 * comparison catches missing, changed and surplus files alike. Tests of refused archives check
 * that the old payload still stands and that nothing was written beside it. The two path functions
 * are tested on strings alone.
 */
#include "vexlor/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "base/files.h"
#include "vexlor/errors.h"

namespace vexlor::vexlor {
namespace {

using base::Error;
using ::testing::StartsWith;

// ---- Archives made with libarchive's write side ----------------------------------

struct Entry {
  std::string name;
  char kind = 'f';  // f file, d directory, s symlink, h hard link, p FIFO
  // Written for kind 'f' only; the other kinds ignore it.
  std::string data;
  mode_t perm = 0644;
  // The target for kinds 's' and 'h'; the other kinds ignore it.
  std::string link;
};

// libarchive hands back the pointer given to archive_write_open, here the output string. Returning
// n reports the whole block as consumed.
la_ssize_t AppendCb(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A tar archive (pax) of `entries` through `filters` (outermost last).
std::string Tar(const std::vector<Entry>& entries,
                const std::vector<int>& filters = {ARCHIVE_FILTER_BZIP2}) {
  std::string out;
  struct archive* a = archive_write_new();
  // The first filter is the one nearest the tar bytes. An empty list leaves the tar uncompressed,
  // which the tests use to cut it before compressing it themselves.
  for (int f : filters) EXPECT_EQ(archive_write_add_filter(a, f), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  // Without this the last block is padded to full size, and zero bytes would follow the compressed
  // stream.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, AppendCb, nullptr), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case 'd':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case 's':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case 'h':
        // A hard link is a regular-file entry that names a target. No size is set, so the entry
        // carries no data.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the header, which is written before the data, so it must be known
        // here.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name;
    if (e.kind == 'f' && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
  }
  // Closing writes the end-of-archive blocks and flushes the compressor through AppendCb; `out` is
  // complete only after it.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

// `bytes` compressed with bzip2 as they are (no tar framing added).
std::string Bzip2(const std::string& bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  // The raw format takes a single regular-file entry and writes its data without any header, so a
  // cut or hand-made tar passes through unrepaired.
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, AppendCb, nullptr), ARCHIVE_OK);
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A hand-made ustar header, for sizes the write side would pad out.
std::string UstarHeader(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  // Writes `v` in octal, padded with zeros to len - 1 digits; the last byte stays the NUL of the
  // initial fill. 0644 in 8 bytes becomes "0000644". The value must fit: the 12-byte size field
  // holds 11 digits, so (1 << 33) - 1, eleven sevens, is the largest size it can carry.
  auto field = [&](size_t off, size_t len, uint64_t v) {
    char s[32];
    snprintf(s, sizeof s, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    memcpy(&h[off], s, len - 1);
  };
  field(100, 8, 0644);
  field(108, 8, 0);
  field(116, 8, 0);
  field(124, 12, size);
  field(136, 12, 1700000000);
  h[156] = '0';
  // The literal is split because "\000" would be read as one octal escape, which leaves only 7
  // bytes for a copy of 8.
  memcpy(&h[257],
         "ustar\0"
         "00",
         8);
  // The checksum is summed with its own field filled with spaces, so this comes after all other
  // fields are set. Six octal digits and a NUL then overwrite seven of the eight spaces; the last
  // space stays.
  memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char s[16];
  snprintf(s, sizeof s, "%06o", sum);
  memcpy(&h[148], s, 6);
  h[154] = '\0';
  return h;
}

// Every path below `dir` with what it is: "f:<content>", "d", "l".
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  auto names = base::ReadDir(dir);
  // A missing directory gives an empty map, the same as an empty one.
  if (!names.ok()) return out;
  for (const std::string& n : *names) {
    std::string path = dir + "/" + n;
    auto st = base::Lstat(path);
    if (S_ISDIR(st->st_mode)) {
      out[prefix + n] = "d";
      // The prefix grows with the depth, so keys are relative to the first `dir`, such as
      // "scripts/sub/run.sh".
      for (auto& [k, v] : Tree(path, prefix + n + "/")) out[k] = v;
    } else if (S_ISREG(st->st_mode)) {
      out[prefix + n] = "f:" + *base::ReadFile(path);
    } else {
      // Lstat does not follow links, so a link lands here even when its target is a regular file,
      // and fails the comparison with an expected "f:" entry.
      out[prefix + n] = "other";
    }
  }
  return out;
}

// Each test starts from an old payload of two files in `dest_`. `staging_` is spelled out rather
// than taken from stagingDirectory, so a change of that path shows up here.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(dest_, 0700));
    ASSERT_FALSE(base::WriteFile(dest_ + "/meta", "old meta", 0600));
    ASSERT_FALSE(base::WriteFile(dest_ + "/old-module.ko", "old", 0600));
  }
  // Uses the same path at each call, so a test has one archive on disk at a time.
  std::string Archive(const std::string& bytes) {
    std::string path = dir_.Join("p.tgz");
    EXPECT_FALSE(base::WriteFile(path, bytes, 0600));
    return path;
  }
  Error Extract(const std::string& bytes) { return ExtractPayload(Archive(bytes), dest_); }
  void ExpectPreviousPayload() {
    EXPECT_EQ(Tree(dest_), (std::map<std::string, std::string>{{"meta", "f:old meta"},
                                                               {"old-module.ko", "f:old"}}));
  }
  // Only the archive, the payload and its staging directory are in the parent.
  void ExpectNothingElseWritten() {
    auto names = base::ReadDir(dir_.path());
    ASSERT_TRUE(names.ok());
    for (const std::string& n : *names) {
      // The staging directory is allowed here; tests that need it gone check `staging_`
      // themselves.
      EXPECT_TRUE(n == "p.tgz" || n == "payload" || n == "payload.download") << n;
    }
  }

  // Must be declared before the two paths, whose initialisers use it.
  base::TempDir dir_;
  std::string dest_ = dir_.Join("payload");
  std::string staging_ = dir_.Join("payload.download");
};

TEST_F(ExtractTest, ReplacesThePayloadWhole) {
  // The module's literal is split because "\x7fE" would be read as one hex escape, and its length
  // is given because the bytes contain a NUL.
  Error err = Extract(Tar({{"meta", 'f', "version: 5.15.0-91.101-generic\nrevision: 102\n"},
                           {"cvelist.yaml", 'f', "cves: []\n"},
                           {"vexlor_mod.ko", 'f',
                            std::string("\x7f"
                                        "ELF\0\1",
                                        6)}}));
  ASSERT_FALSE(err) << err.Message();
  // old-module.ko is not in the archive, so its absence shows that the directory was replaced and
  // not merged into. The length 8 is "f:" plus the six module bytes.
  EXPECT_EQ(Tree(dest_), (std::map<std::string, std::string>{
                             {"meta", "f:version: 5.15.0-91.101-generic\nrevision: 102\n"},
                             {"cvelist.yaml", "f:cves: []\n"},
                             {"vexlor_mod.ko", std::string("f:\x7f"
                                                           "ELF\0\1",
                                                           8)}}));
  EXPECT_FALSE(base::Exists(staging_));
  ExpectNothingElseWritten();
}

TEST_F(ExtractTest, EntryKinds) {
  // "./" names the staging directory itself, which exists already, and "scripts/../meta" cleans to
  // "meta". The link "hard-in" names that file but must come out empty, not as "m", since its
  // entry holds no data.
  Error err = Extract(Tar({
      {"./", 'd', "", 0755},
      {"scripts", 'd', "", 0750},
      {"scripts/sub", 'd', "", 0700},
      {"scripts/sub/run.sh", 'f', "#!/bin/sh\n", 0755},
      {"scripts/../meta", 'f', "m"},
      {"link-out", 's', "", 0777, "/etc/passwd"},
      {"link-up", 's', "", 0777, "../../../../etc/shadow"},
      {"hard-out", 'h', "", 0644, "../../etc/shadow"},
      {"hard-in", 'h', "", 0644, "meta"},
      {"fifo", 'p'},
  }));
  ASSERT_FALSE(err) << err.Message();
  // Links and other special entries become empty regular files.
  EXPECT_EQ(Tree(dest_),
            (std::map<std::string, std::string>{{"scripts", "d"},
                                                {"scripts/sub", "d"},
                                                {"scripts/sub/run.sh", "f:#!/bin/sh\n"},
                                                {"meta", "f:m"},
                                                {"link-out", "f:"},
                                                {"link-up", "f:"},
                                                {"hard-out", "f:"},
                                                {"hard-in", "f:"},
                                                {"fifo", "f:"}}));
  ExpectNothingElseWritten();
}

TEST_F(ExtractTest, PermissionBits) {
  // Pins the mask so that the expected modes do not depend on the caller's. 04755 loses its
  // set-user-id bit and stays 0755, 01777 becomes 0777 and then 0755, and 0640 has no bit in 022
  // to lose.
  mode_t mask = umask(022);
  Error err = Extract(Tar(
      {{"setuid", 'f', "x", 04755}, {"sticky-dir", 'd', "", 01777}, {"plain", 'f', "y", 0640}}));
  // Restored before the first ASSERT, which would return from the test and leave the mask changed
  // for later ones.
  umask(mask);
  ASSERT_FALSE(err) << err.Message();
  // 07777 keeps the special bits in the result, so one that survived would fail the comparison.
  auto mode = [&](const char* n) { return base::Lstat(dest_ + "/" + n)->st_mode & 07777; };
  EXPECT_EQ(mode("setuid"), 0755u);
  EXPECT_EQ(mode("sticky-dir"), 0755u);
  EXPECT_EQ(mode("plain"), 0640u);
  EXPECT_FALSE(base::Exists(staging_));
}

TEST_F(ExtractTest, RefusedArchivesLeaveThePreviousPayload) {
  std::string good = Tar({{"meta", 'f', "m"}});
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  std::string big_data(1 << 20, 'z');
  std::string tar = Tar({{"meta", 'f', "m"}, {"big", 'f', big_data}}, {});
  // The cut is made before compression, so the bzip2 stream is whole and only the tar ends early.
  // The header and data block of "meta" and the header of "big" take 3 * 512 bytes; 4096 of the 1
  // MiB of data follow.
  std::string truncated = Bzip2(tar.substr(0, 512 * 3 + 4096));

  // The sibling rows guard against a plain text-prefix test: "payload.download-evil" begins with
  // the staging path's name, yet lies outside that directory.
  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // exact, or a prefix when ending in "*"
  } cases[] = {
      {"parent step", Tar({{"meta", 'f', "m"}, {"../evil", 'f', "x"}}), "invalid path"},
      {"deep parent step", Tar({{"a/../../evil", 'f', "x"}}), "invalid path"},
      {"sibling with the staging name as prefix", Tar({{"../payload.download-evil/x", 'f', "x"}}),
       "invalid path"},
      {"sibling directory", Tar({{"../payload.downloadx", 'd'}}), "invalid path"},
      {"absolute name", Tar({{"/etc/evil", 'f', "x"}}), "invalid path"},
      {"file before its directory", Tar({{"dir/file", 'f', "x"}, {"dir", 'd'}}),
       "open " + staging_ + "/dir/file: no such file or directory"},
      {"file below a file", Tar({{"meta", 'f', "m"}, {"meta/x", 'f', "x"}}),
       "open " + staging_ + "/meta/x: not a directory"},
      {"directory over a file", Tar({{"meta", 'f', "m"}, {"meta", 'd'}}),
       "mkdir " + staging_ + "/meta: not a directory"},
      {"uncompressed tar", Tar({{"meta", 'f', "m"}}, {}),
       "cannot decompress payload: not a bzip2-compressed archive"},
      {"gzip", Tar({{"meta", 'f', "m"}}, {ARCHIVE_FILTER_GZIP}), "cannot decompress payload: *"},
      {"bzip2 twice", Tar({{"meta", 'f', "m"}}, {ARCHIVE_FILTER_BZIP2, ARCHIVE_FILTER_BZIP2}),
       "cannot decompress payload: not a bzip2-compressed archive"},
      {"empty file", "", "cannot decompress payload: *"},
      {"random bytes", std::string(3000, '\x93'), "cannot decompress payload: *"},
      {"bzip2 of something else", Bzip2(std::string(5000, 'q')), "cannot decompress payload: *"},
      {"corrupt bzip2 stream", corrupt, "*"},
      {"truncated entry data", truncated, "*"},
      {"entry claiming 8 GiB", Bzip2(UstarHeader("huge", (uint64_t{1} << 33) - 1) + big_data), "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Extract(c.archive);
    ASSERT_TRUE(err);
    // A bare "*" leaves an empty prefix, which matches any text, so the message is also checked
    // not to be empty.
    if (c.message.ends_with("*")) {
      EXPECT_THAT(err.Message(), StartsWith(c.message.substr(0, c.message.size() - 1)));
      EXPECT_FALSE(err.Message().empty());
    } else {
      EXPECT_EQ(err.Message(), c.message);
    }
    // All rows share one `dest_`, so this check after each row pins damage on the archive that did
    // it.
    ExpectPreviousPayload();
    ExpectNothingElseWritten();
    EXPECT_FALSE(base::Exists(dir_.Join("evil")));
    EXPECT_FALSE(base::Exists(dir_.Join("payload.download-evil")));
  }
}

TEST_F(ExtractTest, FailedExtractionLeavesNoStagingDirectory) {
  // Half-unpacked files would keep the room a full disk is short of.
  for (const std::string& archive :
       {Tar({{"meta", 'f', "m"}, {"../evil", 'f', "x"}}),
        Tar({{"meta", 'f', "m"}, {"meta/x", 'f', "x"}}),
        Bzip2(Tar({{"meta", 'f', "m"}, {"big", 'f', std::string(1 << 16, 'z')}}, {}).substr(0, 4096))}) {
    // The three archives fail at the path check, at opening a file and inside an entry's data. In
    // each, "meta" comes first, so there is something in the staging directory to remove.
    ASSERT_TRUE(Extract(archive));
    EXPECT_FALSE(base::Exists(staging_));
    ExpectPreviousPayload();
  }
}

// The hook sees the complete new payload before it takes the old one's
// place; what it adds goes in with it, and its refusal keeps the old one.
TEST_F(ExtractTest, BeforeExchange) {
  std::map<std::string, std::string> seen;
  Error err = ExtractPayload(Archive(Tar({{"meta", 'f', "new"}})), dest_, nullptr,
                             [&](const std::string& staging) -> Error {
                               EXPECT_EQ(staging, staging_);
                               // Read before the hook adds its own file, so only the archive's
                               // entry is expected in `seen`.
                               seen = Tree(staging);
                               ExpectPreviousPayload();
                               return base::WriteFile(staging + "/archive-sha256", "abc\n", 0600);
                             });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"meta", "f:new"}}));
  EXPECT_EQ(Tree(dest_),
            (std::map<std::string, std::string>{{"meta", "f:new"}, {"archive-sha256", "f:abc\n"}}));

  // The first half left archive-sha256 in the payload. SetUp only writes its two files, so the
  // directory must go first.
  ASSERT_FALSE(base::RemoveAll(dest_));
  SetUp();
  err = ExtractPayload(Archive(Tar({{"meta", 'f', "held"}})), dest_, nullptr,
                       [](const std::string&) { return ErrPayloadHeld; });
  // The hook's own error comes back, and the staging directory is removed although it was complete
  // by then.
  EXPECT_TRUE(err.Same(ErrPayloadHeld));
  ExpectPreviousPayload();
  EXPECT_FALSE(base::Exists(staging_));
}

TEST_F(ExtractTest, MissingArchive) {
  Error err = ExtractPayload(dir_.Join("nope.tgz"), dest_);
  EXPECT_EQ(err.Message(), "open " + dir_.Join("nope.tgz") + ": no such file or directory");
  ExpectPreviousPayload();
}

TEST_F(ExtractTest, StagingLeftOversAndTrailingSlash) {
  // Stands for what an interrupted run leaves behind. If the new files were merely added to it,
  // junk/file would turn up in the payload.
  ASSERT_FALSE(base::MkdirAll(staging_ + "/junk", 0700));
  ASSERT_FALSE(base::WriteFile(staging_ + "/junk/file", "left over", 0600));
  Error err = ExtractPayload(Archive(Tar({{"meta", 'f', "new"}})), dest_ + "/");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Tree(dest_), (std::map<std::string, std::string>{{"meta", "f:new"}}));
  EXPECT_FALSE(base::Exists(staging_));
  ExpectNothingElseWritten();
}

TEST_F(ExtractTest, FirstPayloadAndLargeEntries) {
  ASSERT_FALSE(base::RemoveAll(dest_));
  std::string data(1 << 20, '\0');
  uint64_t x = 1;
  // A generator with a fixed start gives the same bytes on each run; the unsigned multiplication
  // wraps by definition. The top byte is taken because the low bits repeat with short periods.
  // Such data hardly compresses, so the archive is large too.
  for (char& c : data) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(x >> 56);
  }
  Error err = Extract(Tar({{"meta", 'f', "m"}, {"module.ko", 'f', data}}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*base::ReadFile(dest_ + "/module.ko"), data);
}

TEST(StagingDirectory, TrailingSlash) {
  EXPECT_EQ(stagingDirectory("/c/payload"), "/c/payload.download");
  // Without dropping the slash this would be "/c/payload/.download", a path inside the directory
  // that is to be replaced.
  EXPECT_EQ(stagingDirectory("/c/payload/"), "/c/payload.download");
}

// The cleaned result decides, not the mere presence of "..": "a/../b" stays inside and passes,
// while "a/../../evil" cleans to "/c/evil" and is refused. None of these paths has to exist.
TEST(GetArchiveFilePath, Table) {
  struct Case {
    std::string dest, name, want;  // want empty: "invalid path"
  } cases[] = {
      {"/c/payload.download", "meta", "/c/payload.download/meta"},
      {"/c/payload.download", "./a//b/./c", "/c/payload.download/a/b/c"},
      {"/c/payload.download", "a/../b", "/c/payload.download/b"},
      {"/c/payload.download", ".", "/c/payload.download"},
      {"/c/payload.download", "", "/c/payload.download"},
      {"/c/payload.download/", "x/", "/c/payload.download/x"},
      {"/c//payload.download", "x", "/c/payload.download/x"},
      {"/c/payload.download", "a/..", "/c/payload.download"},
      {"/c/payload.download", "..", ""},
      {"/c/payload.download", "../evil", ""},
      {"/c/payload.download", "a/../../evil", ""},
      {"/c/payload.download", "../payload.download-evil/x", ""},
      {"/c/payload.download", "../payload.downloadx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest + " + " + c.name);
    auto got = getArchiveFilePath(c.dest, c.name);
    if (c.want.empty()) {
      EXPECT_EQ(got.err().Message(), "invalid path");
    } else {
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vexlor::vexlor

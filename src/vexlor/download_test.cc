/*
 * Checks the archive download and the two questions about the unpacked payload against temporary
 * directories, a scripted client and a fake kernel. FakeClient records each call and feeds a body,
 * or part of it followed by an error, to the file and hash writers, so a test can compare what
 * reached the disk with what was served. Log lines are read back from a CaptureLogger carried in
 * the context. The table-driven tests build client, kernel, logger and directory anew for each
 * row, while the PayloadInfo test walks one directory through successive states, so its steps
 * depend on their order.
 */
#include "vexlor/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/files.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::vexlor {
namespace {

using base::Error;
using ::testing::MatchesRegex;

// Serves `body` in chunks of `chunk` bytes, or fails.
class FakeClient : public DownloadClient {
 public:
  std::string body;
  // Small, so that even a short body takes several writes: 36 bytes go out as five pieces of 7 and
  // one of 1. Must not be 0, or Serve would never advance.
  size_t chunk = 7;
  Error fail;             // returned instead of (part of) the transfer
  // Ignored while `fail` is empty. Must not exceed the body's size, since Serve cuts its pieces
  // from `body` up to this offset.
  size_t fail_after = 0;  // bytes delivered before `fail`
  std::vector<std::string> calls;

  Error DownloadPayload(const base::Context&, const std::string& url, apiclient::Writer& dest,
                        apiclient::Writer* hashsum) override {
    calls.push_back("url " + url);
    return Serve(dest, hashsum);
  }
  Error DownloadByFilename(const base::Context&, const std::string& filename,
                           apiclient::Writer& dest, apiclient::Writer* hashsum) override {
    calls.push_back("file " + filename);
    return Serve(dest, hashsum);
  }

 private:
  // As the service client does: every chunk to the file first, then to the hash.
  Error Serve(apiclient::Writer& dest, apiclient::Writer* hashsum) {
    // With `fail` set, 10 bytes to deliver and chunks of 7, the writers get pieces of 7 and 3
    // bytes before the error.
    size_t limit = fail ? fail_after : body.size();
    for (size_t off = 0; off < limit; off += chunk) {
      std::string_view piece = std::string_view(body).substr(off, std::min(chunk, limit - off));
      // A writer's own error ends the transfer at once and is returned in place of `fail`.
      if (Error err = dest.Write(piece)) return err;
      if (hashsum) {
        if (Error err = hashsum->Write(piece)) return err;
      }
    }
    // Empty unless a failure was scripted, so this is the success return too.
    return fail;
  }
};

// Callers look only at the number of names, so their order does not matter.
std::vector<std::string> DirNames(const std::string& dir) {
  auto names = base::ReadDir(dir);
  EXPECT_TRUE(names.ok());
  return *names;
}

// Calls downloadAndVerify directly, because DownloadAndVerifyPayload fixes the method to "byURL"
// and could reach neither the file-name rows nor the unknown method.
TEST(DownloadAndVerify, Outcomes) {
  const std::string body = "BZh9 pretend this is a patch archive";
  const std::string digest = Sha256Hex(body);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // A digest made of decimal digits alone would survive upper-casing unchanged, and the upper-case
  // row would then expect a mismatch that cannot happen.
  ASSERT_NE(upper, digest);

  struct Case {
    std::string name;
    std::string method;
    std::string hash;
    Error fail;
    std::string call;     // the client call expected
    std::string message;  // empty: success
    bool mismatch = false;
  } cases[] = {
      {"by URL", "byURL", digest, {}, "url T", ""},
      {"by file name", "byFilename", digest, {}, "file T", ""},
      {"empty hash accepts anything", "byURL", "", {}, "url T", ""},
      {"upper-case hash never matches",
       "byURL",
       upper,
       {},
       "url T",
       "payload hashsum mismatch, expecting " + upper + ", got " + digest + ": hashsum mismatch",
       true},
      {"other digest",
       "byURL",
       std::string(64, '0'),
       {},
       "url T",
       "payload hashsum mismatch, expecting " + std::string(64, '0') + ", got " + digest +
           ": hashsum mismatch",
       true},
      {"URL transfer fails", "byURL", digest, Error::New("status 404"), "url T",
       "payload download failed: status 404"},
      {"file-name transfer fails", "byFilename", digest, Error::New("empty body"), "file T",
       "filename download failed: empty body"},
      {"unknown method", "byCarrierPigeon", digest, {}, "", "download method not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    FakeClient cl;
    cl.body = body;
    cl.fail = c.fail;
    // Matters only in rows with `fail` set: ten bytes have been written by then, so the removal
    // check below covers a file already begun.
    cl.fail_after = 10;
    auto got = downloadAndVerify(base::Background(), cl, {c.method, "T", c.hash, dir.path()});
    // An unknown method must be refused without asking the client for anything.
    if (c.call.empty()) {
      EXPECT_TRUE(cl.calls.empty());
    } else {
      EXPECT_EQ(cl.calls, std::vector<std::string>{c.call});
    }
    if (!c.message.empty()) {
      EXPECT_EQ(got.err().Message(), c.message);
      EXPECT_EQ(base::Is(got.err(), ErrHashsumMismatch), c.mismatch);
      // A failed download leaves nothing behind.
      EXPECT_TRUE(DirNames(dir.path()).empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(base::PathDir(*got), dir.path());
    EXPECT_THAT(base::PathBase(*got), MatchesRegex("vexlor-download-[0-9]+\\.tgz"));
    EXPECT_EQ(*base::ReadFile(*got), body);
    auto st = base::Stat(*got);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->st_mode & 0077, 0u);  // owner-only whatever the umask
    // Just the archive itself, with no second temporary file beside it.
    EXPECT_EQ(DirNames(dir.path()).size(), 1u);
  }
}

TEST(DownloadAndVerify, TemporaryFileCannotBeCreated) {
  base::TempDir dir;
  FakeClient cl;
  std::string missing = dir.Join("missing");
  auto got = DownloadAndVerifyPayload(base::Background(), cl, "https://x/p.tgz", "", missing);
  EXPECT_THAT(got.err().Message(),
              MatchesRegex("failed to open download destination: open " + missing +
                           "/vexlor-download-[0-9]+\\.tgz: no such file or directory"));
  // The destination is opened before the transfer starts, so a bad directory costs no request.
  EXPECT_TRUE(cl.calls.empty());
}

TEST(DownloadAndVerify, NamesAreUniqueAndStreamsLargeBodies) {
  base::TempDir dir;
  FakeClient cl;
  cl.chunk = 64 * 1024;
  cl.body.resize(2 << 20);
  // Varied but reproducible filling: i = 1 gives 131 >> 7 = 1, i = 250 gives 255, and i = 251
  // gives 256, which the cast wraps to 0.
  for (size_t i = 0; i < cl.body.size(); ++i) cl.body[i] = static_cast<char>((i * 131) >> 7);
  const std::string digest = Sha256Hex(cl.body);
  auto a = DownloadAndVerifyPayload(base::Background(), cl, "https://x/p.tgz", digest, dir.path());
  auto b = DownloadAndVerifyPayload(base::Background(), cl, "https://x/p.tgz", digest, dir.path());
  ASSERT_TRUE(a.ok()) << a.err().Message();
  ASSERT_TRUE(b.ok()) << b.err().Message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(cl.calls, (std::vector<std::string>{"url https://x/p.tgz", "url https://x/p.tgz"}));
  // Read after the second download, so it also shows that the first archive was not overwritten.
  EXPECT_EQ(Sha256Hex(*base::ReadFile(*a)), digest);
}

// The expected hash is empty, so the digest comparison cannot reject the 500 bytes that arrived;
// the transfer error alone has to.
TEST(DownloadAndVerify, PartialTransferIsDiscarded) {
  base::TempDir dir;
  FakeClient cl;
  cl.body = std::string(1000, 'x');
  cl.fail = Error::New("connection reset");
  cl.fail_after = 500;
  auto got = DownloadAndVerifyPayload(base::Background(), cl, "u", "", dir.path());
  EXPECT_EQ(got.err().Message(), "payload download failed: connection reset");
  EXPECT_TRUE(DirNames(dir.path()).empty());
}

// The other tests take their expected digest from Sha256Hex itself; a fixed text ties the function
// to a value it did not compute.
TEST(Sha256Hex, KnownValue) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- The unpacked payload ----------------------------------------------------

using logging::testing::CaptureLogger;

using kernel::testing::FakeKernel;

TEST(PayloadInfo, Outcomes) {
  osutil::testing::HostDirs host;
  auto logger = std::make_shared<CaptureLogger>(logging::WARNING);
  base::Context ctx = logging::ContextWithLogger(base::Background(), logger);
  VexlorState state(host.files());
  const std::string pdir = host.Join("common/payload");
  payload::Payload p = payload::New(pdir);
  // Both overloads are used by turns below, which makes sense only if they look at the same
  // directory.
  ASSERT_EQ(state.PayloadDir(), pdir);

  // No directory, then a directory without meta: nothing available.
  EXPECT_TRUE(PayloadInfo(ctx, state).err().Same(ErrNoPayloadAvailable));
  ASSERT_FALSE(base::MkdirAll(pdir, 0700));
  // A directory with other files in it still counts as no payload: the meta file decides.
  ASSERT_FALSE(base::WriteFile(pdir + "/cvelist.yaml", "", 0600));
  EXPECT_TRUE(PayloadInfo(ctx, p).err().Same(ErrNoPayloadAvailable));
  EXPECT_TRUE(logger->Lines().empty());

  // A broken meta is a parse failure, reported with its own text.
  ASSERT_FALSE(base::WriteFile(pdir + "/meta", "version: [unclosed\n", 0600));
  auto broken = PayloadInfo(ctx, p);
  ASSERT_TRUE(broken.err());
  EXPECT_FALSE(base::Is(broken.err(), ErrNoPayloadAvailable));
  // Only the prefix is pinned; the rest is the parser's own wording.
  EXPECT_EQ(broken.err().Message().rfind("cannot parse payload meta file: ", 0), 0u)
      << broken.err().Message();
  // One line in all, so the two earlier calls, which found no payload, logged nothing.
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"WARNING Cannot get current payload: " +
                                                      broken.err().Message()});

  ASSERT_FALSE(
      base::WriteFile(pdir + "/meta", "version: 5.15.0-91.101-generic\nrevision: 102.1\n", 0600));
  auto info = PayloadInfo(ctx, state);
  ASSERT_TRUE(info.ok()) << info.err().Message();
  EXPECT_TRUE(info->Installed);
  EXPECT_EQ(info->Meta.Version, "5.15.0-91.101-generic");
  // Dots and dashes of the version become underscores, and revision 102.1 contributes only its
  // 102.
  EXPECT_EQ(info->Module.Name, "vexlor_Orvalle_5_15_0_91_101_generic_102");
}

TEST(PayloadApplicable, Outcomes) {
  payload::Info info;
  info.Installed = true;
  info.Meta = {"5.15.0-91.101-generic", "102"};
  info.Module.Name = "vexlor_Orvalle_5_15_0_91_101_generic_102";

  struct Case {
    std::string name;
    base::Result<std::string> version = std::string();
    base::Result<bool> inserted;
    std::string message;  // empty: applicable
    std::vector<std::string> log;
    // Whether the module list is consulted: the version is compared first, and a failure there
    // ends the check.
    bool asked;
  } cases[] = {
      {"fits", std::string("5.15.0-91.101-generic"), false, "", {}, true},
      {"other flavour",
       std::string("5.15.0-91.101-lowlatency"),
       false,
       "Kernel version is \"5.15.0-91.101-lowlatency\", payload targeted for "
       "\"5.15.0-91.101-generic\": Payload does not match current kernel version.",
       {},
       false},
      {"version unknown",
       Error::New("cannot read /proc/version_signature"),
       false,
       "cannot read /proc/version_signature",
       {},
       false},
      {"module list unreadable",
       std::string("5.15.0-91.101-generic"),
       Error::New("open /proc/modules: 100% broken"),
       "open /proc/modules: 100% broken",
       {"ERROR Failed to scan modules: open /proc/modules: 100% broken"},
       true},
      {"already loaded",
       std::string("5.15.0-91.101-generic"),
       true,
       "Module already inserted.",
       {"WARNING module \"vexlor_Orvalle_5_15_0_91_101_generic_102\" already inserted"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<CaptureLogger>(logging::WARNING);
    FakeKernel k;
    k.SetVersion(c.version);
    if (c.inserted.ok()) {
      k.SetLoaded(*c.inserted);
    } else {
      k.SetModulesError(c.inserted.err());
    }
    Error err = PayloadApplicable(logging::ContextWithLogger(base::Background(), logger), info, k);
    // The percent sign in the unreadable-list row must come through intact here and in the log,
    // which it would not if the error text were used as a format.
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(logger->Lines(), c.log);
    EXPECT_EQ(k.ModuleQueries().empty(), !c.asked);
    if (c.asked) {
      EXPECT_EQ(k.ModuleQueries(), std::vector<std::string>{info.Module.Name});
    }
    // Tied to the row's name, so renaming a row means changing it here too. The mismatch arrives
    // wrapped and needs Is; the already-loaded error is returned itself, hence Same.
    EXPECT_EQ(base::Is(err, ErrPayloadMismatch), c.name == "other flavour");
    EXPECT_EQ(err.Same(ErrModuleAlreadyInserted), c.name == "already loaded");
  }
}

}  // namespace
}  // namespace vexlor::vexlor

/*
 * Exercises version detection, module handling, live-patch state and log markers against temporary
 * directories instead of the running system. A fixture test writes the proc or dev files it needs
 * under a host root, builds a Kernel over that root with lambdas in Hooks standing in for system
 * calls, then compares both the value and the error of the result. The free functions that work on
 * live-patch directories get a base::TempDir as their sysfs root. Many tests loop over a table of
 * cases and share captured variables with their hooks, so call lists and answers have to be reset
 * before they are used again.
 */
#include "kernel/kernel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::kernel {
namespace {

// A temporary host root with the files a test writes into it.
class KernelTest : public ::testing::Test {
 protected:
  // The name is the path as the host would see it, such as "/proc/modules"; the file itself is
  // found at files_->RootPath(name). The loops below write the same name again and again and need
  // the new content to replace the old.
  void WriteHostFile(const std::string& name, std::string_view content) {
    host_.Write(name, content);
  }

  // A test names just the hooks it needs, as in {.uname = ...}; a field left out keeps the default
  // that Hooks gives it.
  Kernel MakeKernel(Hooks hooks = {}) { return Kernel(files_, std::move(hooks)); }

  // GoogleTest builds a new fixture object for each test, so a file written by one test is absent
  // in the next. VersionFallsBackToUname and ModuleListUnreadable depend on that absence.
  osutil::testing::HostDirs host_;
  // This reference points into host_, and members are initialised in declaration order, so it has
  // to stay below host_.
  const std::shared_ptr<osutil::Files>& files_ = host_.files();
};

// A uname stand-in that fills the two fields the version needs.
UnameFunc FakeUname(std::string release, std::string version, int* calls = nullptr) {
  // The strings are captured by value because the parameters are gone by the time the hook runs.
  // The calls pointer is copied as a pointer, so the counter must outlive the Kernel that holds
  // the hook.
  return [=](struct utsname* u) -> base::Error {
    if (calls) ++*calls;
    // Zeroing first supplies the terminator behind a short string and leaves the other fields
    // empty; std::min then cuts a longer string at the field size instead of writing past it.
    std::memset(u, 0, sizeof *u);
    std::memcpy(u->release, release.data(), std::min(release.size(), sizeof u->release));
    std::memcpy(u->version, version.data(), std::min(version.size(), sizeof u->version));
    return {};
  };
}

// The fake uname here would yield 5.15.0-91.101-generic, the same text the first case expects from
// the file, so the call count is what shows which source answered. It has to stay 0 even when the
// file cannot be parsed.
TEST_F(KernelTest, VersionFromSignatureFile) {
  struct Case {
    std::string content;
    std::string want;
    // Empty stands for success, since the message of an unset error compares equal to "". On
    // failure the value is expected to be empty as well.
    std::string want_err;
  };
  // The file must split into exactly three fields, of which the middle one is the version. In the
  // second case leading blanks, a tab and a double space separate "Orvalle",
  // "5.4.0-150.167~2.1-generic" and "5.4.231"; the 1 MiB run of x is one field and fails.
  const std::vector<Case> cases = {
      {"Orvalle 5.15.0-91.101-generic 5.15.131\n", "5.15.0-91.101-generic", ""},
      {"  Orvalle\t5.4.0-150.167~2.1-generic  5.4.231 ", "5.4.0-150.167~2.1-generic", ""},
      // Unicode white space separates fields too; a damaged byte does not.
      {"Orvalle\xC2\xA0"
       "5.15.0-91.101-generic\xFF 5.15.131",
       "5.15.0-91.101-generic\xFF", ""},
      // Any other field count fails, and uname is not asked.
      {"Orvalle 5.15.0-91.101-generic\n", "", "couldn't parse version_signature"},
      {"Orvalle 5.15.0-91.101-generic 5.15.131 extra\n", "", "couldn't parse version_signature"},
      {"", "", "couldn't parse version_signature"},
      {"\n\n", "", "couldn't parse version_signature"},
      {std::string(1 << 20, 'x'), "", "couldn't parse version_signature"},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes because one case holds a mebibyte of text, which would otherwise flood a
    // failure message.
    SCOPED_TRACE(c.content.substr(0, 60));
    WriteHostFile("/proc/version_signature", c.content);
    int uname_calls = 0;
    Kernel k =
        MakeKernel({.uname = FakeUname("5.15.0-91-generic", "#101-Orvalle SMP", &uname_calls)});
    base::Result<std::string> v = k.Version();
    EXPECT_EQ(v.err().Message(), c.want_err);
    EXPECT_EQ(v.value(), c.want);
    EXPECT_EQ(uname_calls, 0);
  }
}

// No signature file is written in this test, which is what sends Version to the uname hook.
TEST_F(KernelTest, VersionFallsBackToUname) {
  struct Case {
    std::string release, version;
    std::string want;
    std::string want_err;
  };
  // The release is split before its flavour and the number between "#" and "-" is put in the gap:
  // "5.15.0-91-generic" with "#101-Orvalle" gives 5.15.0-91 + .101 + -generic. "5.15.0-generic"
  // has no ABI number and "5.15.0-91" no flavour, so both fail. The release is judged first, as
  // the case with two empty strings shows.
  const std::vector<Case> cases = {
      {"5.15.0-91-generic", "#101-Orvalle SMP Tue Nov 14 13:30:08 UTC 2023",
       "5.15.0-91.101-generic", ""},
      {"5.4.0-150-generic", "#167~2.1-Orvalle SMP Fri Jan 5 10:00:00 UTC 2024",
       "5.4.0-150.167~2.1-generic", ""},
      {"6.8.0-40-lowlatency-64k", "#40-Orvalle", "6.8.0-40.40-lowlatency-64k", ""},
      {"5.15.0-generic", "#101-Orvalle", "",
       "cannot parse uname's release value: \"5.15.0-generic\""},
      {"5.15.0-91", "#101-Orvalle", "", "cannot parse uname's release value: \"5.15.0-91\""},
      {"5.15.0-91-generic", "101-Orvalle", "",
       "cannot parse uname's version value: \"101-Orvalle\""},
      {"5.15.0-91-generic", "#101 SMP", "", "cannot parse uname's version value: \"#101 SMP\""},
      {"5.15.0-91-generic\xFF", "#101-", "5.15.0-91.101-generic\xFF", ""},
      {"", "", "", "cannot parse uname's release value: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release + " / " + c.version);
    int calls = 0;
    Kernel k = MakeKernel({.uname = FakeUname(c.release, c.version, &calls)});
    base::Result<std::string> v = k.Version();
    EXPECT_EQ(v.err().Message(), c.want_err);
    EXPECT_EQ(v.value(), c.want);
    // One call supplies both fields, and a value that cannot be parsed does not lead to a second
    // attempt.
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(KernelTest, VersionReturnsUnameFailure) {
  const base::Error failure = base::Error::New("operation not permitted");
  // The lambda captures failure by reference, so failure has to be declared before the Kernel and
  // outlive it. Checking with Same instead of the message shows that the hook's own error reaches
  // the caller.
  Kernel k = MakeKernel({.uname = [&](struct utsname*) { return failure; }});
  base::Result<std::string> v = k.Version();
  EXPECT_TRUE(v.err().Same(failure));
}

TEST(UnameFields, EveryNulByteIsRemoved) {
  UnameFunc uname = [](struct utsname* u) -> base::Error {
    std::memset(u, 0, sizeof *u);
    // The length is given by hand because the text holds a zero byte: 13 bytes before it, the
    // zero, and 4 after it make 18. A strlen would stop at 13 and lose "eric".
    std::memcpy(u->release, "5.15.0-91-gen\0eric", 18);
    // The literal is split because "\001" would be read as one octal escape. The seven bytes
    // become "#101-x" once the zero is dropped, which gives the 101 in the expected version.
    std::memcpy(u->version,
                "#1\0"
                "01-x",
                7);
    return {};
  };
  base::Result<std::string> v = CompileKernelVersionFromUname(uname);
  ASSERT_TRUE(v.ok()) << v.err().Message();
  EXPECT_EQ(v.value(), "5.15.0-91.101-generic");
}

// Pins the pattern texts character for character, so a change to a pattern has to be made here
// too. Adjacent raw literals are joined by the compiler; the line breaks between them are not part
// of the pattern.
TEST(Patterns, Texts) {
  EXPECT_STREQ(kKernelABIPattern, R"((?P<ABI>[\d]+(?:[.-][\d]+)+\-[\d]+))");
  EXPECT_STREQ(kKernelVersionPattern,
               R"((?P<ABI>[\d]+(?:[.-][\d]+)+\-[\d]+)[.-](?P<subrev>[\d]+(?:\.[\d]+)?))"
               R"((?P<hwerev>(?:~[\d.]+))?)");
  EXPECT_STREQ(kKernelVersionFlavorPattern,
               R"((?P<ABI>[\d]+(?:[.-][\d]+)+\-[\d]+)[.-](?P<subrev>[\d]+(?:\.[\d]+)?))"
               R"((?P<hwerev>(?:~[\d.]+))?(?P<flavor>[+-]\w+(?:[+-]\w+)*))");
  // The capture is the third number of a record prefix, 957100000 in "4,811,957100000,-;". [\s\S]
  // also matches line ends, so a match can span records, and the lazy *? stops at the first end
  // marker, so two reports in one text stay two matches.
  EXPECT_STREQ(kKernelBugPattern,
               R"(\d+,\d+,(\d+),-;------------\[ cut here \]------------(?:[\s\S])*?)"
               R"(---\[ end trace \w* ]---)");
}

TEST(RegexVersion, Groups) {
  struct Case {
    std::string text, abi, subrev, hwerev, flavor;
  };
  // The last case shows the optional parts: the ABI ends at 1045, the sub-revision takes both
  // numbers of "45.1", and the flavour starts at "+" and runs on through "-azure". In the second
  // case "~2.1" goes to hwerev instead of the sub-revision.
  const std::vector<Case> cases = {
      {"5.15.0-91.101-generic", "5.15.0-91", "101", "", "-generic"},
      {"5.4.0-150.167~2.1-generic", "5.4.0-150", "167", "~2.1", "-generic"},
      {"5.15.0-1045.45.1+fips-azure", "5.15.0-1045", "45.1", "", "+fips-azure"},
  };
  const RE2& re = RegexVersion();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string abi, subrev, hwerev, flavor;
    // RE2 stores an empty string for an optional group that took no part in the match, so hwerev
    // can be compared with "" in the cases that lack it.
    ASSERT_TRUE(RE2::FullMatch(c.text, re, &abi, &subrev, &hwerev, &flavor));
    EXPECT_EQ(abi, c.abi);
    EXPECT_EQ(subrev, c.subrev);
    EXPECT_EQ(hwerev, c.hwerev);
    EXPECT_EQ(flavor, c.flavor);
  }
  // Group numbers count from one in the order of the opening parentheses. Adding a capturing group
  // in front of one of these would shift its number and fail here; at() throws if a name is
  // missing.
  const std::map<std::string, int>& names = re.NamedCapturingGroups();
  EXPECT_EQ(names.at("ABI"), 1);
  EXPECT_EQ(names.at("subrev"), 2);
  EXPECT_EQ(names.at("hwerev"), 3);
  EXPECT_EQ(names.at("flavor"), 4);
}

// The flags contain K, so SystemIsTainted passes over this line because of its flags alone. The
// excuse by module name is tested there with separate lines flagged (E) and (OE).
constexpr char kQkn102[] =
    "qkn_Orvalle_5_15_0_91_101_generic_102 151552 1 - Live 0xffffffffc0a00000 (OEK)\n";

TEST_F(KernelTest, IsModuleInserted) {
  struct Case {
    std::string modules;
    std::string name;
    bool want;
  };
  const std::string others =
      "nls_iso8859_1 16384 1 - Live 0x0000000000000000\n"
      "nvidia 56492032 1 - Live 0x0000000000000000 (POE)\n";
  // The caller asks with the "vexlor_" name while the kernel lists the module under another one:
  // for vexlor_Orvalle_5_15_0_91_101_generic_102 the line to find starts with
  // qkn_Orvalle_5_15_0_91_101_generic_102. Both orders of the list are tried, so the match may not
  // depend on the module being first or last.
  const std::vector<Case> cases = {
      {others + kQkn102, "vexlor_Orvalle_5_15_0_91_101_generic_102", true},
      {others + kQkn102, "vexlor_Orvalle_5_15_0_91_101_generic_103", false},
      {std::string(kQkn102) + others, "vexlor_Orvalle_5_15_0_91_101_generic_102", true},
      // The kpatch tool's names count; the payload's own name does not.
      {"kpatch_vexlor_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0\n",
       "vexlor_Orvalle_5_15_0_91_101_generic_102", true},
      {"vexlor_vexlor_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0\n",
       "vexlor_Orvalle_5_15_0_91_101_generic_102", true},
      {"vexlor_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0\n",
       "vexlor_Orvalle_5_15_0_91_101_generic_102", false},
      // A longer name with the same beginning is another module.
      {"qkn_Orvalle_5_15_0_91_101_generic_1020 1 0 - Live 0x0\n",
       "vexlor_Orvalle_5_15_0_91_101_generic_102", false},
      // A name without white space after it is no module line.
      {"qkn_Orvalle_5_15_0_91_101_generic_102", "vexlor_Orvalle_5_15_0_91_101_generic_102", false},
      // Without the "vexlor_" prefix the name is used as it is.
      {"qkn_abc 1 0 - Live 0x0\n", "abc", true},
      // Damaged bytes later in the line do not hide the module.
      {"qkn_Orvalle_5_15_0_91_101_generic_102 1 0 \xFF\xFE Live\n",
       "vexlor_Orvalle_5_15_0_91_101_generic_102", true},
      {"", "vexlor_Orvalle_5_15_0_91_101_generic_102", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules + " / " + c.name);
    WriteHostFile("/proc/modules", c.modules);
    Kernel k = MakeKernel();
    base::Result<bool> r = k.IsModuleInserted(c.name);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.want);
  }
}

// A module counts when its line ends in recognised flags and its name is not one of the excused
// patch names; one such line is enough for true.
TEST_F(KernelTest, SystemIsTainted) {
  struct Case {
    std::string modules;
    bool want;
  };
  const std::string clean = "nls_iso8859_1 16384 1 - Live 0x0000000000000000\n";
  // nvidia counts through (POE), zfs through (OE) and vbox through (P). An excused line must not
  // end the scan: with the kpatch_ module first and zfs flagged (O) after it, the answer is still
  // true.
  const std::vector<Case> cases = {
      {clean, false},
      {clean + "nvidia 56492032 1 - Live 0x0000000000000000 (POE)\n", true},
      {clean + "zfs 3997696 6 - Live 0x0000000000000000 (OE)\n", true},
      {"vbox 1 0 - Live 0x0 (P)\n", true},
      // The live-patch flag K makes the flags unrecognised: never counted.
      {clean + "foo 1 0 - Live 0x0 (OEK)\n", false},
      {kQkn102, false},
      // This system's patches are excused.
      {"qkn_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0 (E)\n", false},
      {"kpatch_vexlor_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0 (OE)\n", false},
      {"kpatch_vexlor_Orvalle_5_15_0_91_101_generic_102 1 0 - Live 0x0 (OE)\nzfs 1 0 - Live 0x0 "
       "(O)\n",
       true},
      // Flags must end the line and sit in parentheses.
      {"foo 1 0 - Live 0x0 (OE) \n", false},
      {"foo 1 0 - Live 0x0 OE\n", false},
      {"foo 1 0 - Live 0x0 ()\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    WriteHostFile("/proc/modules", c.modules);
    Kernel k = MakeKernel();
    base::Result<bool> r = k.SystemIsTainted();
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.want);
  }
}

// No module list exists in this fixture, so both questions answer false together with a not-exist
// error. A caller has to look at the error to tell "not loaded" from "could not find out".
TEST_F(KernelTest, ModuleListUnreadable) {
  Kernel k = MakeKernel();
  base::Result<bool> inserted = k.IsModuleInserted("vexlor_Orvalle_5_15_0_91_101_generic_102");
  EXPECT_FALSE(inserted.value());
  EXPECT_TRUE(base::IsNotExist(inserted.err())) << inserted.err().Message();
  base::Result<bool> tainted = k.SystemIsTainted();
  EXPECT_FALSE(tainted.value());
  EXPECT_TRUE(base::IsNotExist(tainted.err())) << tainted.err().Message();
}

TEST_F(KernelTest, ScanModulesSeesEveryPieceInOrder) {
  WriteHostFile("/proc/modules", "a 1\nb 2\n");
  Kernel k = MakeKernel();
  std::vector<std::string> seen;
  // The pieces are copied into strings because a string_view does not own its text. Returning
  // false asks for the next piece; returning true ends the scan and becomes the result.
  base::Result<bool> r = k.ScanModules([&](std::string_view line) {
    seen.emplace_back(line);
    return false;
  });
  EXPECT_FALSE(r.value());
  // The text is split at line ends, so the one after "b 2" leaves an empty last piece. A callback
  // has to cope with an empty line.
  EXPECT_EQ(seen, (std::vector<std::string>{"a 1", "b 2", ""}));

  seen.clear();
  r = k.ScanModules([&](std::string_view line) {
    seen.emplace_back(line);
    return line == "a 1";
  });
  EXPECT_TRUE(r.value());
  // "b 2" is missing because the callback answered true for "a 1" and was not called again.
  EXPECT_EQ(seen, (std::vector<std::string>{"a 1"}));
}

TEST_F(KernelTest, InsertModule) {
  struct Call {
    std::string image;
    std::string params;
  };
  std::vector<Call> calls;
  int result = 0;
  // The hook reports failure by returning the errno value itself, with 0 for success, not by -1
  // and errno. It captures result by reference, so assigning result later changes what the next
  // insertion gets.
  Kernel k = MakeKernel({.init_module = [&](const void* image, size_t len, const char* params) {
    calls.push_back({std::string(static_cast<const char*>(image), len), params});
    return result;
  }});

  // The literal is split after "\x7f" because the E that follows is a hex digit and would join the
  // escape. The zero byte inside the 11 bytes shows that the image is passed by length and not as
  // a C string.
  const std::string module(
      "\x7f"
      "ELF\0module",
      11);
  // A base::Error converts to true when it holds a failure, so EXPECT_FALSE means success here and
  // for the file helpers in later tests.
  EXPECT_FALSE(k.InsertModule(module));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].image, module);
  EXPECT_EQ(calls[0].params, "");

  struct Case {
    int errnum;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {EEXIST, "cannot execute initModule syscall: file exists"},
      {EKEYREJECTED, "cannot execute initModule syscall: key was rejected by service"},
      {EPERM, "cannot execute initModule syscall: operation not permitted"},
  };
  for (const Case& c : refusals) {
    result = c.errnum;
    base::Error err = k.InsertModule(module);
    EXPECT_EQ(err.Message(), c.want);
    // The errno stays reachable behind the added message text, so callers can tell EEXIST from
    // EPERM without comparing strings.
    EXPECT_EQ(base::ErrnoOf(err), c.errnum);
  }

  // Cleared so that the last check proves the empty image was refused before the hook was reached.
  calls.clear();
  base::Error empty = k.InsertModule("");
  EXPECT_EQ(empty.Message(), "EOF");
  EXPECT_TRUE(empty.Same(ErrEmptyModule));
  EXPECT_TRUE(calls.empty());
}

// After a cumulative patch replaced them, the earlier patches' modules stay
// loaded without a live-patch entry; only those are unloaded.
TEST_F(KernelTest, RemoveReplacedPatches) {
  // Stands in for the live-patch directory of sysfs; a subdirectory named after a module means the
  // kernel still has a live-patch entry for it.
  base::TempDir sysfs;
  const std::string p = "qkn_Orvalle_6_1_0_58_1_amd64_";
  for (const std::string& enabled : std::vector<std::string>{p + "12", p + "9", "qkn_Orvalle_5_15_0_91_101_generic_3"}) {
    ASSERT_FALSE(base::MkdirAll(sysfs.Join(enabled), 0755));
  }
  // After the name come size, use count, users and state. A module qualifies with use count 0,
  // state Live, a numeric revision at the end of its patch name and no directory in sysfs. Of the
  // revisions listed, 12 and 9 fail on the directory, 8 on the count and 7 on the state, which
  // leaves 11, 6 and 5.
  WriteHostFile("/proc/modules",
                p + "11 16384 0 - Live 0xffffffffc0a00000 (OEK)\n" +   // replaced: unloaded
                    p + "12 16384 1 - Live 0xffffffffc0a10000 (OEK)\n" +  // the one kept
                    p + "9 16384 0 - Live 0xffffffffc0a20000 (OEK)\n" +   // still enabled
                    p + "8 16384 1 - Live 0xffffffffc0a30000 (OEK)\n" +   // still in use
                    p + "7 16384 0 - Loading 0xffffffffc0a40000 (OEK)\n" +  // not yet live
                    p + "6 16384 0 - Live 0xffffffffc0a50000 (OEK)\n" +   // replaced, removal fails
                    p + "5 16384 0 - Live 0xffffffffc0a58000 (OEK)\n" +   // gone meanwhile
                    p + "x1 16384 0 - Live 0xffffffffc0a60000 (OE)\n" +    // no revision
                    "qkn_Orvalle_6_1_0_58_1_amd64 16384 0 - Live 0xffffffffc0a70000\n" +
                    "vxkt_busy 16384 0 - Live 0xffffffffc0a80000 (OE)\n" +
                    "ext4 1060864 1 - Live 0xffffffffc0b00000\n");
  std::vector<std::string> calls;
  Kernel k = MakeKernel({.delete_module =
                             [&](const char* name, unsigned int flags) {
                               calls.push_back(std::string(name) + "/" + std::to_string(flags));
                               // ENOENT means the module went away between reading the list and
                               // the call. It is then neither reported as removed nor as an error,
                               // as the expectations below show.
                               if (std::string(name) == p + "5") return ENOENT;
                               return std::string(name) == p + "6" ? EBUSY : 0;
                             },
                         .livepatch_dir = sysfs.path()});

  // The patch to keep may be given in either spelling, and both must lead to the same calls and
  // results.
  for (const std::string& keep : std::vector<std::string>{"vexlor_Orvalle_6_1_0_58_1_amd64_12", p + "12"}) {
    calls.clear();
    base::Result<std::vector<std::string>> removed = k.RemoveReplacedPatches(keep);
    EXPECT_EQ(removed.value(), std::vector<std::string>{p + "11"}) << keep;
    // The calls follow the order of the module list, and the EBUSY for revision 6 does not stop
    // the attempt on revision 5.
    EXPECT_EQ(calls, (std::vector<std::string>{p + "11/" + std::to_string(O_NONBLOCK),
                                               p + "6/" + std::to_string(O_NONBLOCK),
                                               p + "5/" + std::to_string(O_NONBLOCK)}))
        << keep;
    // Value and error are set together here: revision 11 is reported as removed although revision
    // 6 failed. A caller that drops the value on error would lose that.
    EXPECT_EQ(removed.err().Message(), "cannot remove module " + p + "6: device or resource busy");
  }

  // Nothing is removed on behalf of a name that is not a patch's.
  calls.clear();
  EXPECT_TRUE(k.RemoveReplacedPatches("vxkt_busy").value().empty());
  EXPECT_TRUE(calls.empty());

  // Without a module list there is nothing to choose from, so the call has to fail before it
  // reaches the delete hook.
  ASSERT_FALSE(base::RemoveFile(files_->RootPath("/proc/modules")));
  base::Result<std::vector<std::string>> unreadable = k.RemoveReplacedPatches(p + "12");
  EXPECT_FALSE(unreadable.ok());
  EXPECT_TRUE(calls.empty());
}

// One call, never forced; the kernel's refusals keep their errno.
TEST_F(KernelTest, DeleteModule) {
  // Declared before the Kernel because the hook captures calls and answer by reference.
  std::vector<std::pair<std::string, unsigned int>> calls;
  int answer = 0;
  Kernel k = MakeKernel({.delete_module = [&](const char* name, unsigned int flags) {
    calls.emplace_back(name, flags);
    return answer;
  }});
  struct Case {
    int errnum;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {EAGAIN,
       "cannot remove module qkn_Orvalle_5_15_0_91_101_generic_102: resource temporarily "
       "unavailable"},
      {EBUSY,
       "cannot remove module qkn_Orvalle_5_15_0_91_101_generic_102: device or resource busy"},
      {ENOENT,
       "cannot remove module qkn_Orvalle_5_15_0_91_101_generic_102: no such file or directory"},
  };
  for (const Case& c : cases) {
    calls.clear();
    answer = c.errnum;
    base::Error err = k.DeleteModule("qkn_Orvalle_5_15_0_91_101_generic_102");
    EXPECT_EQ(err.Message(), c.want);
    // ErrnoOf gives 0 for an unset error, which lets the success row pass through the same checks
    // as the refusals.
    EXPECT_EQ(base::ErrnoOf(err), c.errnum);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "qkn_Orvalle_5_15_0_91_101_generic_102");
    // With O_NONBLOCK the kernel refuses a module in use at once instead of waiting for its users;
    // O_TRUNC would ask for a forced unload. The cast matches the unsigned type that the hook
    // receives.
    EXPECT_EQ(calls[0].second, static_cast<unsigned int>(O_NONBLOCK)) << "never O_TRUNC";
  }
}

// "0" into the existing enabled file; nothing is created, "force" is never touched.
TEST(LivePatchFiles, DisablePatch) {
  base::TempDir sysfs;
  const std::string dir = sysfs.Join("qkn_Orvalle_5_15_0_91_101_generic_102");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(dir + "/enabled", "1\n", 0644));
  // Created empty so that a write to it would show up in the comparison below.
  ASSERT_FALSE(base::WriteFile(dir + "/force", "", 0644));
  EXPECT_FALSE(DisablePatch("qkn_Orvalle_5_15_0_91_101_generic_102", sysfs.path()));
  EXPECT_EQ(base::ReadFile(dir + "/enabled").value(), "0\n");
  EXPECT_EQ(base::ReadFile(dir + "/force").value(), "");

  base::Error missing = DisablePatch("qkn_Orvalle_5_15_0_91_101_generic_7", sysfs.path());
  EXPECT_TRUE(base::IsNotExist(missing));
  EXPECT_EQ(missing.Message(), "open " + sysfs.path() +
                                   "/qkn_Orvalle_5_15_0_91_101_generic_7/enabled: no such file or "
                                   "directory");
  // The failed call must not leave a directory behind, since a directory here would look like a
  // live-patch entry.
  EXPECT_FALSE(base::Exists(sysfs.Join("qkn_Orvalle_5_15_0_91_101_generic_7")));
}

TEST(TransitionFile, Names) {
  EXPECT_EQ(PatchSysfsName("vexlor_Orvalle_5_15_0_91_101_generic_102"),
            "qkn_Orvalle_5_15_0_91_101_generic_102");
  // Just the leading prefix is exchanged; a second "vexlor_" further on is part of the name. A
  // name without the prefix comes back unchanged.
  EXPECT_EQ(PatchSysfsName("vexlor_Orvalle_vexlor_Orvalle_1"), "qkn_Orvalle_vexlor_Orvalle_1");
  EXPECT_EQ(PatchSysfsName("other_name"), "other_name");
  EXPECT_EQ(TransitionFilePath("vexlor_Orvalle_5_15_0_91_101_generic_102"),
            "/sys/kernel/livepatch/qkn_Orvalle_5_15_0_91_101_generic_102/transition");
  // The second argument replaces /sys/kernel/livepatch, which is how the tests below point these
  // functions at a temporary directory.
  EXPECT_EQ(TransitionFilePath("vexlor_Orvalle_1", "/tmp/lp"), "/tmp/lp/qkn_Orvalle_1/transition");
}

TEST(TransitionFile, IsTransitionComplete) {
  base::TempDir sysfs;
  const std::string name = "vexlor_Orvalle_5_15_0_91_101_generic_102";
  const std::string path = TransitionFilePath(name, sysfs.path());
  const std::string enabled = base::PathDir(path) + "/enabled";
  ASSERT_FALSE(base::MkdirAll(base::PathDir(path), 0755));
  struct Case {
    std::string content;
    bool want;
  };
  // After white space is trimmed the content has to be exactly "0". It is not read as a number, so
  // "00" is not complete, and an empty file means not complete instead of an error.
  const std::vector<Case> cases = {
      {"0\n", true}, {"0", true},     {" \t0\n\n", true}, {"1\n", false},
      {"", false},   {"00\n", false}, {"0 1\n", false},
  };
  // Completion also needs "1" in the enabled file, so this has to be in place before the loop;
  // otherwise the rows expecting true would fail.
  ASSERT_FALSE(base::WriteFile(enabled, "1\n", 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_FALSE(base::WriteFile(path, c.content, 0644));
    base::Result<bool> r = IsTransitionComplete(name, sysfs.path());
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.want);
    // Whether a patch is enabled depends on its own file, whatever the transition file says in
    // this round.
    EXPECT_EQ(IsPatchEnabled(name, sysfs.path()).value(), true);
  }

  // A patch that is being disabled: its reverse transition ends with "0"
  // for a moment before the kernel removes the directory.
  ASSERT_FALSE(base::WriteFile(path, "0\n", 0644));
  ASSERT_FALSE(base::WriteFile(enabled, "0\n", 0644));
  EXPECT_FALSE(IsTransitionComplete(name, sysfs.path()).value());
  EXPECT_FALSE(IsPatchEnabled(name, sysfs.path()).value());
  // With the transition file still at "0" but enabled gone, the answer has to be false with a
  // not-exist error, not complete.
  ASSERT_FALSE(base::RemoveFile(enabled));
  base::Result<bool> gone = IsTransitionComplete(name, sysfs.path());
  EXPECT_FALSE(gone.value());
  EXPECT_TRUE(base::IsNotExist(gone.err())) << gone.err().Message();
  EXPECT_TRUE(base::IsNotExist(IsPatchEnabled(name, sysfs.path()).err()));

  base::Result<bool> missing = IsTransitionComplete("vexlor_Orvalle_other", sysfs.path());
  EXPECT_FALSE(missing.value());
  EXPECT_TRUE(base::IsNotExist(missing.err())) << missing.err().Message();
  EXPECT_NE(missing.err().Message().find(sysfs.path() + "/qkn_Orvalle_other/transition"),
            std::string::npos)
      << missing.err().Message();
}

TEST(TransitionFile, PatchInTransition) {
  base::TempDir sysfs;
  // A live-patch directory that does not exist counts as no patch in transition.
  EXPECT_EQ(PatchInTransition(sysfs.Join("missing")), "");
  // An ASSERT inside this lambda returns from the lambda and not from the test, so the test goes
  // on after a failed setup step. A null transition creates the directory without the file.
  auto patch = [&](const std::string& name, const char* transition) {
    ASSERT_FALSE(base::MkdirAll(sysfs.Join(name), 0755));
    if (transition) {
      ASSERT_FALSE(base::WriteFile(sysfs.Join(name + "/transition"), transition, 0644));
    }
  };
  patch("qkn_Orvalle_a", "0\n");
  patch("livepatch_other", nullptr);  // a kernel without transition files
  EXPECT_EQ(PatchInTransition(sysfs.path()), "");
  // The result is the directory name, and patches under foreign names count too. The two
  // directories made before it, one at "0" and one without the file, are passed over.
  patch("zz_third_party", "1\n");
  EXPECT_EQ(PatchInTransition(sysfs.path()), "zz_third_party");
}

TEST(TransitionFile, IsTransitionSupported) {
  struct Case {
    std::string version;
    bool want;
  };
  // The 4.4 series is what is refused: "4.4" itself or text starting with "4.4.". "4.40.0" and
  // "14.4.0" show that neither a plain prefix nor a substring test would do, and an empty or
  // incomplete version counts as supported.
  const std::vector<Case> cases = {
      {"4.4.0-210.242-generic", false},
      {"4.4", false},
      {"4.4.", false},
      {"4.15.0-213.224-generic", true},
      {"4.40.0-1.1-x", true},
      {"14.4.0", true},
      {"5", true},
      {"", true},
      {"4", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransitionSupported(c.version), c.want) << c.version;
  }
}

}  // namespace
}  // namespace vexlor::kernel

namespace vexlor::kernel {
namespace {

TEST(InsertionMarker, TextAndRecords) {
  const std::string marker = InsertionMarker("vexlor_Orvalle_5_15_0_91_101_generic_102",
                                             base::Time::FromUnix(1718000000, 999999999));
  // The time is cut to whole seconds, not rounded: 1718000000 s and 999999999 ns still give
  // 1718000000. The name appears in its sysfs spelling.
  EXPECT_EQ(marker, "vexlord: inserting qkn_Orvalle_5_15_0_91_101_generic_102 (1718000000)");

  // The third number of a record prefix is in microseconds and the results are in seconds, so
  // 957200123 becomes 957.200123. std::nullopt means that no matching record was found.
  struct Case {
    const char* name;
    std::string buf;
    std::optional<double> marker, latest;
  } cases[] = {
      {"the marker record", "13,812,957200000,-;" + marker + "\n", 957.2, 957.2},
      {"written without a line end", "13,812,957200123,-;" + marker, 957.200123, 957.200123},
      {"another insertion's marker",
       "13,700,950000000,-;vexlord: inserting qkn_Orvalle_5_15_0_91_101_generic_102 (1717999000)\n",
       std::nullopt, 950.0},
      {"marker text inside another message", "6,813,957300000,-;echo " + marker + "\n",
       std::nullopt, 957.3},
      {"a multi-record report around it",
       "4,811,957100000,-;------------[ cut here ]------------\n13,812,957200000,-;" + marker +
           "\n4,813,957400000,-;---[ end trace 0 ]---\n",
       957.2, 957.4},
      {"not a record", marker + "\n", std::nullopt, std::nullopt},
      {"bad prefix", "13,x,957200000,-;" + marker, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker must be the whole message of a record. The seconds at its end keep an earlier
    // insertion of the same patch, here 1717999000, from being taken for this one.
    EXPECT_EQ(FindMarkerRecord(c.buf, marker), c.marker);
    EXPECT_EQ(LatestRecordTime(c.buf), c.latest);
  }
}

TEST_F(KernelTest, LogMarkerIsWrittenOnlyToTheKernelDevice) {
  Kernel k = MakeKernel();
  // A simulated host's /dev/kmsg: no kernel turns a write into a record.
  WriteHostFile("/dev/kmsg", "");
  EXPECT_EQ(k.WriteLogMarker("vexlord: inserting x (1)").Message(),
            files_->RootPath("/dev/kmsg") + " is not the kernel log device");
  // Still empty, so the device check comes before the write.
  EXPECT_EQ(base::ReadFile(files_->RootPath("/dev/kmsg")).value(), "");

  // A character device takes it (the null device stands in for the log).
  ASSERT_FALSE(base::RemoveFile(files_->RootPath("/dev/kmsg")));
  ASSERT_EQ(::symlink("/dev/null", files_->RootPath("/dev/kmsg").c_str()), 0);
  // The printk_devkmsg file does not exist yet, and its absence does not count as switched off.
  EXPECT_FALSE(k.WriteLogMarker("vexlord: inserting x (1)"));

  // Switched off, the kernel would accept and drop the record.
  WriteHostFile("/proc/sys/kernel/printk_devkmsg", "off\n");
  EXPECT_EQ(k.WriteLogMarker("vexlord: inserting x (1)").Message(),
            "writes to /dev/kmsg are switched off (printk_devkmsg)");
  // The same Kernel is used before and after this change, so the setting has to be read again at
  // each write. Of the values tried, "off" is refused and "ratelimit" is accepted.
  WriteHostFile("/proc/sys/kernel/printk_devkmsg", "ratelimit\n");
  EXPECT_FALSE(k.WriteLogMarker("vexlord: inserting x (1)"));
}

}  // namespace
}  // namespace vexlor::kernel

/*
 * Checks the listing of installed kernels against a shell script that stands in for dpkg-query, so
 * the results do not depend on the packages of the host. The fixture points PATH at a temporary
 * directory; a test writes the script there with chosen output, error text and ending, calls
 * ListInstalledKernels and compares names or error text. Files written by the script show what the
 * child process was given: its arguments, its LC_ALL and its open descriptors. PATH and LC_ALL are
 * process-wide, so they are put back afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "osutil/testing/host_dirs.h"
#include "system/system.h"

namespace vexlor::system {
namespace {

// Puts a fake dpkg-query first on PATH for the duration of a test.
class DpkgQueryTest : public ::testing::Test {
 protected:
  DpkgQueryTest() : sys_(root_.files()) {
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    // /usr/bin and /bin stay on the path because the script needs cat.
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~DpkgQueryTest() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The script prints `out` and `err` (from files, byte for byte), records
  // its arguments one per line and ends with `tail` (an exit or a signal).
  void FakeDpkgQuery(const std::string& out, const std::string& err, const std::string& tail) {
    ASSERT_FALSE(base::WriteFile(bin_.Join("out"), out, 0644));
    ASSERT_FALSE(base::WriteFile(bin_.Join("err"), err, 0644));
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do echo \"$a\"; done > " +
        bin_.Join("args") +
        "\n"
        "cat " +
        bin_.Join("out") +
        "\n"
        "cat " +
        bin_.Join("err") + " >&2\n" + tail + "\n";
    ASSERT_FALSE(base::WriteFile(bin_.Join("dpkg-query"), script, 0755));
    ASSERT_FALSE(base::Chmod(bin_.Join("dpkg-query"), 0755));
  }
  std::string Args() { return base::ReadFile(bin_.Join("args")).value(); }

  osutil::testing::HostDirs root_;
  base::TempDir bin_;
  // Built from root_ in the constructor, so it must stay declared after it: members are
  // initialized in declaration order.
  HostSystem sys_;
  std::string saved_path_;
};

// Two rows should survive: the 6.8.0-40 and 5.15.0-91 images with ii at the line start. The others
// each fail on one point: the -dbgsym suffix, the states rc, iF and un, a name without version
// numbers, and a row that begins with a blank.
constexpr char kListing[] =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
    "||/ Name                                Version       Architecture Description\n"
    "+++-===================================-=============-============-===========\n"
    "ii  linux-image-6.8.0-40-generic        6.8.0-40.40   amd64        Signed kernel image\n"
    "ii  linux-image-6.8.0-40-generic-dbgsym 6.8.0-40.40   amd64        debug symbols\n"
    "rc  linux-image-6.8.0-38-generic        6.8.0-38.38   amd64        Signed kernel image\n"
    "ii  linux-image-generic                 6.8.0-40.40   amd64        Generic image\n"
    "iF  linux-image-6.8.0-41-generic        6.8.0-41.41   amd64        half configured\n"
    "ii  linux-image-5.15.0-91-lowlatency    5.15.0-91.101 amd64        Low latency\n"
    "un  linux-image-6.8.0-42-generic        <none>        <none>       (no description)\n"
    " ii linux-image-6.8.0-43-generic        6.8.0-43.43   amd64        not at line start\n";

TEST_F(DpkgQueryTest, ListsInstalledKernelImages) {
  FakeDpkgQuery(kListing, "", "exit 0");
  base::Result<std::vector<std::string>> kernels = sys_.ListInstalledKernels();
  ASSERT_TRUE(kernels.ok()) << kernels.err().Message();
  EXPECT_EQ(kernels.value(), (std::vector<std::string>{"linux-image-6.8.0-40-generic",
                                                       "linux-image-5.15.0-91-lowlatency"}));
  // The pattern reaches the program as it is, not expanded by a shell.
  EXPECT_EQ(Args(), "-l\nlinux-image-*\n");
}

TEST_F(DpkgQueryTest, RunnerOutcomes) {
  struct Case {
    std::string name;
    std::string out, err, tail;
    std::vector<std::string> want;
    std::string want_err;
  };
  // The second case prints a good listing and still expects no names, since exit status 2 decides.
  // In the killed case $$ is the shell's own process id, so the signal hits the process being
  // waited for. The last case sends at least 300000 bytes on each stream, more than the 65536 a
  // Linux pipe holds by default; the newline after the x run puts the listing at a line start.
  const std::vector<Case> cases = {
      {"no packages found",
       "",
       "dpkg-query: no packages found matching linux-image-*\n",
       "exit 1",
       {},
       ""},
      {"other failure",
       kListing,
       "dpkg-query: error: something else\n",
       "exit 2",
       {},
       "dpkg-query failed: dpkg-query failed: exit status 2"},
      {"killed", "", "", "kill -9 $$", {}, "dpkg-query failed: dpkg-query failed: signal: killed"},
      {"no listing", "", "", "exit 0", {}, ""},
      {"large output on both streams",
       std::string(300000, 'x') + "\n" + kListing,
       std::string(300000, 'e'),
       "exit 0",
       {"linux-image-6.8.0-40-generic", "linux-image-5.15.0-91-lowlatency"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDpkgQuery(c.out, c.err, c.tail);
    base::Result<std::vector<std::string>> kernels = sys_.ListInstalledKernels();
    // Both accessors are read whatever the outcome: a success is expected to give an empty message
    // and a failure an empty list.
    EXPECT_EQ(kernels.err().Message(), c.want_err);
    EXPECT_EQ(kernels.value(), c.want);
  }
}

TEST_F(DpkgQueryTest, RunsUntranslatedWithOnlyTheStandardDescriptors) {
  // A daemon started with a German locale, and a control connection that is
  // open while the program runs (sockets accepted without close-on-exec).
  const char* saved_lc_all = getenv("LC_ALL");
  const std::string saved = saved_lc_all ? saved_lc_all : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  int open_fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(open_fd, 3);
  const std::string seen = bin_.Join("seen");
  // The script notes its LC_ALL, adds "inherited" if the descriptor number exists in its own /proc
  // entry, and words the message by locale. The German text does not match the no-packages
  // pattern, so a translated run would come back as an error.
  FakeDpkgQuery("", "",
                "echo \"LC_ALL=$LC_ALL\" > " + seen + "\n[ -e /proc/$$/fd/" +
                    std::to_string(open_fd) + " ] && echo inherited >> " + seen +
                    "\nif [ \"$LC_ALL\" = C ]; then\n"
                    "  echo 'dpkg-query: no packages found matching linux-image-*' >&2\n"
                    "else\n"
                    "  echo 'dpkg-query: kein Paket passt auf linux-image-*' >&2\n"
                    "fi\nexit 1");
  base::Result<std::vector<std::string>> kernels = sys_.ListInstalledKernels();
  ::close(open_fd);
  if (saved_lc_all) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  EXPECT_TRUE(kernels.ok()) << kernels.err().Message();
  EXPECT_TRUE(kernels.value().empty());
  EXPECT_EQ(base::ReadFile(seen).value(), "LC_ALL=C\n");
}

TEST_F(DpkgQueryTest, ProgramNotFound) {
  // This also takes away the /usr/bin:/bin the constructor added, so a real dpkg-query on the host
  // is not found. The destructor restores the path.
  setenv("PATH", bin_.path().c_str(), 1);  // nothing there
  base::Result<std::vector<std::string>> kernels = sys_.ListInstalledKernels();
  EXPECT_EQ(kernels.err().Message(),
            "dpkg-query failed: dpkg-query failed: exec: \"dpkg-query\": executable file not found "
            "in $PATH");
  EXPECT_TRUE(kernels.value().empty());
}

}  // namespace
}  // namespace vexlor::system

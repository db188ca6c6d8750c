/*
 * Tests the host facts and the start-up checks against files written under a HostDirs root, so a
 * case is described by the files it writes and those it leaves out. Table tests build a new root
 * and, where one is needed, a new HostSystem for each case, because a HostSystem keeps some of
 * what it has read. The boot time and uptime tests that name the host or the kernel ask the real
 * machine instead. The proxy tests change the process environment and therefore run in a fixture
 * that saves and restores it.
 */
#include "system/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "osutil/testing/host_dirs.h"
#include "system/testing/file_rights.h"

namespace vexlor::system {
namespace {

using osutil::testing::HostDirs;

TEST(MachineId, Sources) {
  // want_err is only the start of the message, since the rest contains the path of the root; empty
  // means that the call must succeed.
  struct Case {
    std::string name;
    std::optional<std::string> etc;  // nullopt: file absent
    std::optional<std::string> dbus;
    std::string want;
    std::string want_err;
  };
  // Presence decides, not content: an empty or blank /etc/machine-id succeeds with an empty id,
  // and the dbus file is used only when the first file is absent.
  const std::vector<Case> cases = {
      {"etc file", "0123456789abcdef\n", "dbus-id\n", "0123456789abcdef", ""},
      {"empty etc file wins", "", "dbus-id\n", "", ""},
      {"blank etc file wins", " \n\t", "dbus-id\n", "", ""},
      {"dbus file when etc missing", std::nullopt, "fedcba9876543210\n", "fedcba9876543210", ""},
      {"both missing", std::nullopt, std::nullopt, "", "failed to read machine-id: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostDirs root;
    if (c.etc) root.Write("/etc/machine-id", *c.etc);
    if (c.dbus) root.Write("/var/lib/dbus/machine-id", *c.dbus);
    HostSystem sys(root.files());
    base::Result<std::string> id = sys.MachineId();
    EXPECT_EQ(id.value(), c.want);
    EXPECT_EQ(id.err().Message().substr(0, c.want_err.size()), c.want_err);
    // Needed besides the prefix check, which compares two empty strings and passes for any message
    // when want_err is empty.
    EXPECT_EQ(id.ok(), c.want_err.empty());
    if (!c.want_err.empty()) {
      // The cause must still be recognizable through the added "failed to read machine-id" text,
      // and the path must be that of the second file, the last one tried.
      EXPECT_TRUE(base::IsNotExist(id.err()));
      EXPECT_NE(id.err().Message().find(root.Path("/var/lib/dbus/machine-id")), std::string::npos)
          << id.err().Message();
    }
  }
}

// The dbus file is readable throughout, so "dbus-id" would turn up in the value if the second file
// were tried after a failure other than a missing file.
TEST(MachineId, OtherFailureOfTheFirstFileDoesNotTryTheSecond) {
  HostDirs root;
  root.Write("/etc/machine-id", "0123\n", 0600);
  root.Write("/var/lib/dbus/machine-id", "dbus-id\n");
  HostSystem sys(root.files());
  const std::string got = testing::RunWithoutFileRights([&] {
    base::Result<std::string> id = sys.MachineId();
    // Value, message and kind of error are joined with "|" so that one string carries all three
    // out of the helper; the leading "|" in the expected text stands for an empty value.
    return id.value() + "|" + id.err().Message() + "|" +
           (base::IsPermission(id.err()) ? "permission" : "other");
  });
  EXPECT_EQ(got, "|failed to read machine-id: open " + root.Path("/etc/machine-id") +
                     ": permission denied|permission");

  // Second kind of failure: a directory in the file's place can be opened but not read, which
  // gives EISDIR whatever the rights of the user running the test.
  root.Remove("/etc/machine-id");
  ASSERT_FALSE(base::MkdirAll(root.Path("/etc/machine-id"), 0755));  // a directory
  base::Result<std::string> id = sys.MachineId();
  EXPECT_EQ(id.value(), "");
  EXPECT_EQ(base::ErrnoOf(id.err()), EISDIR) << id.err().Message();
}

TEST(CPUInfo, ModelAndArchitecture) {
  struct Case {
    std::optional<std::string> cpuinfo;
    std::string model;
  };
  // The first case has two processors, and the first model wins. A model line that ends right
  // after the colon and blank does match, with an empty group, so its model is "" and not
  // "unknown".
  const std::vector<Case> cases = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
       "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\nstepping\t: 4\n"
       "processor\t: 1\nmodel name\t: Second CPU\n",
       "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
      {"model name: no tab\n", "no tab"},
      {"model name\t:\n", "unknown"},  // no blank after the colon: no match
      {"model name\t: \n", ""},
      {"processor\t: 0\nBogoMIPS\t: 50.00\n", "unknown"},
      {"", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo.value_or("(absent)"));
    HostDirs root;
    if (c.cpuinfo) root.Write("/proc/cpuinfo", *c.cpuinfo);
    // A new HostSystem per case is essential, as the model found in one case would otherwise be
    // returned in the next.
    HostSystem sys(root.files());
    CPU cpu = sys.CPUInfo();
    EXPECT_EQ(cpu.model, c.model);
#if defined(__x86_64__)
    EXPECT_EQ(cpu.architecture, "amd64");
#endif
    // Covers the builds for which no literal word is checked above.
    EXPECT_EQ(cpu.architecture, BuildArchitecture());
  }
}

TEST(LSBInformation, Parsing) {
  struct Case {
    std::string content;
    LSBInformation want;
    bool supported;
  };
  // Quotes are dropped from the ID but kept in the release, so a quoted 24.04 parses and is still
  // unsupported. "Mixed" starts with a capital and yields an empty codename, which does not affect
  // support. "Orvalle Core" takes "24" and not "24.04", and plain "Orvalle" the reverse.
  const std::vector<Case> cases = {
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"
       "DISTRIB_DESCRIPTION=\"Orvalle 22.04.3 LTS\"\n",
       {"Orvalle", "22.04", "jammy"},
       true},
      {"DISTRIB_ID=\"Orvalle\"\nDISTRIB_RELEASE=24.04\n", {"Orvalle", "24.04", ""}, true},
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=\"24.04\"\n", {"Orvalle", "\"24.04\"", ""}, false},
      {"DISTRIB_ID=Orvalle Core\nDISTRIB_RELEASE=24\n", {"Orvalle Core", "24", ""}, true},
      {"DISTRIB_ID=Orvalle Core\nDISTRIB_RELEASE=24.04\n", {"Orvalle Core", "24.04", ""}, false},
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=24\n", {"Orvalle", "24", ""}, false},
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=14.04\n", {"Orvalle", "14.04", ""}, false},
      {"DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n", {"Debian", "12", ""}, false},
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=25.10\nDISTRIB_CODENAME=Mixed\n",
       {"Orvalle", "25.10", ""},
       true},
      // A carriage return stays in the ID, which is then no supported one.
      {"DISTRIB_ID=Orvalle\r\nDISTRIB_RELEASE=16.04\r\n", {"Orvalle\r", "16.04", ""}, false},
      {"DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=16.04\r\n", {"Orvalle", "16.04", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    HostDirs root;
    root.Write("/etc/lsb-release", c.content);
    HostSystem sys(root.files());
    base::Result<LSBInformation> info = sys.LSBInformation();
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->ID, c.want.ID);
    EXPECT_EQ(info->Release, c.want.Release);
    EXPECT_EQ(info->Codename, c.want.Codename);
    // Reads the file again through the same object, so parsing and the support decision are
    // checked on identical content.
    EXPECT_EQ(IsSupported(sys), c.supported);
  }
}

TEST(LSBInformation, Failures) {
  // An empty value must not borrow text from the following line, which is why "DISTRIB_ID="
  // followed by a release line counts as a missing ID. The last entry is 1 MiB of bytes that are
  // not valid UTF-8.
  const std::vector<std::string> unparsable = {"",
                                               "DISTRIB_ID=Orvalle\n",
                                               "DISTRIB_RELEASE=22.04\n",
                                               "DISTRIB_ID=\nDISTRIB_RELEASE=22.04\n",
                                               "DISTRIB_ID=Orvalle\nDISTRIB_RELEASE=\n",
                                               std::string(1 << 20, '\xFF')};
  for (const std::string& content : unparsable) {
    // Shortened so that a failure in the 1 MiB case does not flood the output.
    SCOPED_TRACE(content.substr(0, 40));
    HostDirs root;
    root.Write("/etc/lsb-release", content);
    HostSystem sys(root.files());
    base::Result<LSBInformation> info = sys.LSBInformation();
    EXPECT_EQ(info.err().Message(), "cannot parse \"" + root.Path("/etc/lsb-release") + "\"");
    EXPECT_FALSE(IsSupported(sys));
  }
  // With no file at all the read error comes back unchanged, without the "cannot parse" text of
  // the cases above.
  HostDirs root;
  HostSystem sys(root.files());
  base::Result<LSBInformation> info = sys.LSBInformation();
  EXPECT_TRUE(base::IsNotExist(info.err()));
  EXPECT_EQ(info.err().Message(),
            "open " + root.Path("/etc/lsb-release") + ": no such file or directory");
  EXPECT_FALSE(IsSupported(sys));
}

TEST(SupportedReleases, Table) {
  // Repeats the list in full, so a change to the supported releases has to be made here as well.
  EXPECT_EQ(SupportedReleases(), (std::vector<std::string>{"16.04", "18.04", "20.04", "22.04",
                                                           "24.04", "25.04", "25.10"}));
  EXPECT_EQ(SupportedCoreRelease(), "24");
}

TEST(BootTime, Btime) {
  struct Case {
    std::optional<std::string> stat;
    int64_t want;  // 0: the zero time
  };
  // With two valid lines the first one counts. Both huge numbers exceed the int64 maximum of
  // 9223372036854775807: the 20-digit one, and 9300000000000000000, which has 19 digits and fails
  // at its last digit.
  const std::vector<Case> cases = {
      {"cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 10\n", 1700000000},
      {"btime 1\nbtime 2\n", 1},
      {"btime  1700000000\nbtime 5\n", 5},  // only the exact form counts
      {"btime 1700000000 \n", 0},
      {"xbtime 1700000000\n", 0},
      {"btime \n", 0},
      {"cpu 1\n", 0},
      {"btime 99999999999999999999\n", 0},
      {"btime 9300000000000000000\n", 0},
      {"", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat.value_or("(absent)"));
    HostDirs root;
    if (c.stat) root.Write("/proc/stat", *c.stat);
    HostSystem sys(root.files());
    base::Time t = sys.BootTime();
    if (c.want == 0) {
      EXPECT_TRUE(t.IsZero());
    } else {
      ASSERT_FALSE(t.IsZero());
      EXPECT_EQ(t.Unix(), c.want);
      // The expected offset is the local one at that instant, not today's, which can differ
      // through daylight saving time.
      EXPECT_EQ(t.offset(), base::LocalOffset(c.want));
    }
  }
}

TEST(BootTime, FromThisHost) {
  // /proc files report a size of 0; they must still be read whole.
  HostSystem sys(std::make_shared<osutil::Files>("/", "/nonexistent", "/nonexistent"));
  // Uses the real root, so this reads the running kernel's /proc/stat; a machine without a btime
  // line there would fail the test.
  const base::Time boot = sys.BootTime();
  ASSERT_FALSE(boot.IsZero());
  EXPECT_LT(boot.Unix(), base::Now().Unix());
}

TEST(Uptime, FromTheKernel) {
  HostDirs root;
  HostSystem sys(root.files());
  // The root is empty on purpose: uptime comes from sysinfo and needs no file under it.
  EXPECT_GT(sys.Uptime().Seconds(), 0);
}

// What cannot change while the machine is up is read once per host record
// (a status request no longer opens three /proc files), but only once it was
// there to be read: a failed read is tried again.
TEST(BootFacts, ReadOnceWhenFoundAndAgainWhenNot) {
  HostDirs root;
  HostSystem sys(root.files());
  // First round, with no files: these failures must leave nothing behind, or the values written
  // next would not be seen.
  EXPECT_EQ(sys.CPUInfo().model, "unknown");
  EXPECT_TRUE(sys.BootTime().IsZero());
  (void)sys.Kernel()->Version();  // no signature yet: from uname
  root.Write("/proc/cpuinfo", "model name\t: First\n");
  root.Write("/proc/stat", "btime 1700000000\n");
  root.Write("/proc/version_signature", "Orvalle 5.15.0-91.101-generic 5.15.131\n");
  EXPECT_EQ(sys.CPUInfo().model, "First");
  EXPECT_EQ(sys.BootTime().Unix(), 1700000000);
  EXPECT_EQ(sys.Kernel()->Version().value(), "5.15.0-91.101-generic");
  // All three files now hold different values, so getting the old answers shows that they come
  // from the stored facts.
  root.Write("/proc/cpuinfo", "model name\t: Second\n");
  root.Write("/proc/stat", "btime 1800000000\n");
  root.Write("/proc/version_signature", "Orvalle 6.1.0-58.1-amd64 6.1.194\n");
  EXPECT_EQ(sys.CPUInfo().model, "First");
  EXPECT_EQ(sys.BootTime().Unix(), 1700000000);  // the wall clock was not set meanwhile
  EXPECT_EQ(sys.Kernel()->Version().value(), "5.15.0-91.101-generic");
  // A new host record reads them again.
  HostSystem again(root.files());
  EXPECT_EQ(again.CPUInfo().model, "Second");
  EXPECT_EQ(again.BootTime().Unix(), 1800000000);
  EXPECT_EQ(again.Kernel()->Version().value(), "6.1.0-58.1-amd64");
}

TEST(Kernel, SharesTheRoot) {
  HostDirs root;
  root.Write("/proc/version_signature", "Orvalle 5.15.0-91.101-generic 5.15.131\n");
  HostSystem sys(root.files());
  std::shared_ptr<kernel::SystemKernel> k = sys.Kernel();
  // The version can only come from the file under the test root, which shows that the kernel
  // record reads below the same root as the host.
  EXPECT_EQ(k->Version().value(), "5.15.0-91.101-generic");
}

TEST(CheckPlixInterfaceConnections, FirstMissingProbeDecides) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  // With nothing present the first probe is the one reported. Each of the other failing cases
  // leaves out exactly one file, which ties each message to its path.
  const std::vector<Case> cases = {
      {{"/proc/modules", "/proc/stat", "/proc/sys/net/core/somaxconn"}, ""},
      {{}, "plix kernel-module-control interface not connected"},
      {{"/proc/stat", "/proc/sys/net/core/somaxconn"},
       "plix kernel-module-control interface not connected"},
      {{"/proc/modules", "/proc/sys/net/core/somaxconn"},
       "plix system-observe interface not connected"},
      {{"/proc/modules", "/proc/stat"}, "plix network-control interface not connected"},
  };
  for (const Case& c : cases) {
    HostDirs root;
    // The content is irrelevant, since the probe opens the file without reading it.
    for (const std::string& p : c.present) root.Write(p, "x\n");
    EXPECT_EQ(CheckPlixInterfaceConnections(*root.files()).Message(), c.want);
  }
}

// Restores the proxy variables after each test.
class EtcEnvironmentTest : public ::testing::Test {
 protected:
  // PATH is saved and restored too, although the constructor does not clear it: one test checks
  // that the import leaves it alone.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "PATH"};
  EtcEnvironmentTest() {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      // Copied at once, because the pointer from getenv may stop being valid when the environment
      // changes. nullopt records that the variable was absent, which differs from an empty value.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      // Cleared so that "(unset)" is a sound expectation even on a machine that has proxies
      // configured.
      if (std::string(n) != "PATH") unsetenv(n);
    }
  }
  ~EtcEnvironmentTest() override {
    // saved_ was filled in the order of kNames, so the same index names the variable and its old
    // value.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static std::string Env(const char* name) {
    const char* v = getenv(name);
    // The marker keeps an absent variable apart from one set to the empty string.
    return v ? v : "(unset)";
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(EtcEnvironmentTest, ImportsOnlyProxyVariables) {
  HostDirs root;
  const std::string path_before = Env("PATH");
  // Each line tests one rule: a name that is not imported, quotes, a comment, outer blanks, a
  // repeated name, a blank before "=", a second "=" within the value, no "=" at all, and an
  // "export" prefix that becomes part of the name.
  root.Write("/etc/environment",
             "PATH=\"/usr/local/sbin:/usr/bin\"\n"
             "http_proxy=\"http://proxy.example:3128\"\n"
             "#HTTPS_PROXY=http://commented.example\n"
             "  HTTPS_PROXY=http://first.example  \n"
             "HTTPS_PROXY=http://second.example\n"
             "NO_PROXY = localhost\n"
             "no_proxy=localhost,127.0.0.1=x\n"
             "HTTP_PROXY\n"
             "export https_proxy=http://exported.example\n"
             "\n");
  HostSystem sys(root.files());
  EXPECT_FALSE(ParseEtcEnvironment(sys));
  // The quotes are part of the value, because the import does not interpret shell quoting.
  EXPECT_EQ(Env("http_proxy"), "\"http://proxy.example:3128\"");
  EXPECT_EQ(Env("HTTPS_PROXY"), "http://second.example");
  EXPECT_EQ(Env("NO_PROXY"), "(unset)");  // the name is "NO_PROXY " with the blank
  // Only the first "=" separates name and value, so the one before "x" is kept.
  EXPECT_EQ(Env("no_proxy"), "localhost,127.0.0.1=x");
  EXPECT_EQ(Env("HTTP_PROXY"), "(unset)");
  EXPECT_EQ(Env("https_proxy"), "(unset)");
  EXPECT_EQ(Env("PATH"), path_before);
}

TEST_F(EtcEnvironmentTest, Failures) {
  HostDirs root;
  HostSystem sys(root.files());
  EXPECT_EQ(ParseEtcEnvironment(sys).Message(), "cannot parse etc environment: open " +
                                                    root.Path("/etc/environment") +
                                                    ": no such file or directory");

  // The NUL is appended as a character of its own because a string built from a literal would end
  // there. The value of http_proxy is then "a", NUL, "b".
  std::string content = "http_proxy=a";
  content += '\0';
  content += "b\nhttps_proxy=ok\n";
  root.Write("/etc/environment", content);
  EXPECT_EQ(ParseEtcEnvironment(sys).Message(), "setenv: invalid argument");
  // The variable must stay absent and not be set to the shortened value "a".
  EXPECT_EQ(Env("http_proxy"), "(unset)");
}

}  // namespace
}  // namespace vexlor::system

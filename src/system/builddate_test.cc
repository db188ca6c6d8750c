/*
 * Tests the parsing of Unix dates and the kernel build date taken from them. The local zone is
 * fixed through TZ, because the offsets expected here depend on it. The build date tests feed
 * KernelBuildDate a fake uname and a path function that records the releases asked for and points
 * into a temporary directory, which shows whether the date came from the uname version or from the
 * changelog's modification time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/testing/capture.h"
#include "osutil/testing/host_dirs.h"
#include "system/system.h"

namespace vexlor::system {
namespace {

using logging::testing::CaptureLogger;
using osutil::testing::HostDirs;

// Runs with a local zone that knows CET and CEST.
class LocalZoneTest : public ::testing::Test {
 protected:
  LocalZoneTest() {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    // POSIX offsets count westward, so CET-1 is UTC+01:00, and CEST is one hour more by default.
    // CEST runs from the last Sunday of March to the last Sunday of October, and no zone file is
    // needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // localtime_r need not read TZ again by itself, so each change of it is followed by tzset.
    tzset();
  }
  ~LocalZoneTest() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set at all, so that the destructor unsets it instead of leaving an empty
  // value.
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, ParseUnixDate) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339; empty: not a date
  };
  // CEST in January shows the fallback: the zone is CET at that moment, so the first offset found
  // under the name CEST, two hours, is taken off; 12:00 becomes 10:00 UTC and is shown as
  // 11:00+01:00.
  const std::vector<Case> cases = {
      {"Tue Nov 14 13:30:08 UTC 2023", "2023-11-14T13:30:08Z"},
      {"Fri Jan  5 10:00:00 UTC 2024", "2024-01-05T10:00:00Z"},
      {"Fri Jan 5 10:00:00 UTC 2024", "2024-01-05T10:00:00Z"},
      {"Fri  Jan   5  9:00:00  UTC  2024", "2024-01-05T09:00:00Z"},
      {"tue NOV 14 13:30:08 UTC 2023", "2023-11-14T13:30:08Z"},
      {"Sun Nov 14 13:30:08 UTC 2023", "2023-11-14T13:30:08Z"},  // weekday not checked
      {"Thu Feb 29 00:00:00 UTC 2024", "2024-02-29T00:00:00Z"},
      // Zones of the local zone take its offset ...
      {"Mon Jul 10 12:00:00 CEST 2023", "2023-07-10T12:00:00+02:00"},
      {"Tue Jan 10 12:00:00 CET 2023", "2023-01-10T12:00:00+01:00"},
      // ... also out of season (shown in the offset in effect then) ...
      {"Tue Jan 10 12:00:00 CEST 2023", "2023-01-10T11:00:00+01:00"},
      // ... and any other zone is offset zero.
      {"Tue Nov 14 13:30:08 PST 2023", "2023-11-14T13:30:08Z"},
      {"Tue Nov 14 13:30:08 AEST 2023", "2023-11-14T13:30:08Z"},
      {"Tue Nov 14 13:30:08 GMT 2023", "2023-11-14T13:30:08Z"},
      // Not in the form.
      {"Tue Nov 14 13:30:08 2023", ""},
      {"Tue Nov 14 13:30:08 UTC 2023 ", ""},
      {"Tue Nov 14 13:30:08 UTC 2023\n", ""},
      {"Tue Nov 14 13:30:08 UTC 23", ""},
      {"Tue Nov 14 13:30 UTC 2023", ""},
      {"Tue Nov 14 13:3:08 UTC 2023", ""},
      {"Tue Nov 14 24:00:00 UTC 2023", ""},
      {"Tue Nov 14 13:60:00 UTC 2023", ""},
      {"Tue Nov 14 13:30:60 UTC 2023", ""},
      {"Tue Nov 31 13:30:08 UTC 2023", ""},
      {"Wed Feb 29 00:00:00 UTC 2023", ""},
      {"Tue Nov 0 13:30:08 UTC 2023", ""},
      {"Tue Nov 144 13:30:08 UTC 2023", ""},
      {"Tue Nox 14 13:30:08 UTC 2023", ""},
      {"Tuesday Nov 14 13:30:08 UTC 2023", ""},
      {"Tue Nov 14 13:30:08 Utc 2023", ""},
      {"Tue Nov 14 13:30:08 UTCX 2023", ""},
      {"Tue Nov 14 13:30:08 ABCDEF 2023", ""},
      {"Tue", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Time t;
    const bool ok = ParseUnixDate(c.text, &t);
    EXPECT_EQ(ok, !c.want.empty());
    if (ok) {
      EXPECT_EQ(t.RFC3339(), c.want);
    }
  }
}

// The strings are captured by value, so the function may outlive the arguments. Lengths come from
// size() and are capped at the field's size, which lets a NUL inside the release through.
kernel::UnameFunc FakeUname(std::string release, std::string version) {
  return [=](struct utsname* u) -> base::Error {
    std::memset(u, 0, sizeof *u);
    std::memcpy(u->release, release.data(), std::min(release.size(), sizeof u->release));
    std::memcpy(u->version, version.data(), std::min(version.size(), sizeof u->version));
    return {};
  };
}

class KernelBuildDateTest : public LocalZoneTest {
 protected:
  KernelBuildDateTest()
      : sys_(root_.files()),
        logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {}

  ChangelogPathFunc Changelogs() {
    return [this](std::string_view release) {
      releases_.emplace_back(release);
      return changelogs_.Join("linux-image-" + std::string(release) + ".gz");
    };
  }

  // Members are built in this order: sys_ takes its Files from root_ and ctx_ takes logger_, so
  // each must come after its source.
  HostDirs root_;
  base::TempDir changelogs_;
  HostSystem sys_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  std::vector<std::string> releases_;
};

TEST_F(KernelBuildDateTest, FromTheUnameVersion) {
  struct Case {
    std::string version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"#101-Orvalle SMP Tue Nov 14 13:30:08 UTC 2023", "2023-11-14T13:30:08Z"},
      {"#40-Orvalle SMP PREEMPT_DYNAMIC Fri Jul  5 10:34:03 UTC 2024", "2024-07-05T10:34:03Z"},
      {"#167~2.1-Orvalle SMP Mon Jul 10 12:00:00 CEST 2023", "2023-07-10T12:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    base::Result<base::Time> t =
        sys_.KernelBuildDate(ctx_, FakeUname("5.15.0-91-generic", c.version), Changelogs());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    EXPECT_EQ(t->RFC3339(), c.want);
  }
  // The path function was not called and the debug line of the changelog branch is absent, so the
  // dates came from the version alone.
  EXPECT_TRUE(releases_.empty());
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(KernelBuildDateTest, FallsBackToTheChangelog) {
  const std::string path = changelogs_.Join("linux-image-6.8.0-40-generic.gz");
  // The content is of no account; only the modification time is read.
  ASSERT_FALSE(base::WriteFile(path, "\x1f\x8b", 0644));
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // The second fails at the missing month. In the third the pattern's letters and blanks also take
  // in "extra", so the text handed to ParseUnixDate does not end with the year.
  const std::vector<std::string> versions = {
      "#40-Orvalle SMP PREEMPT_DYNAMIC",                     // no weekday
      "#40-Orvalle SMP Mon",                                 // a weekday but no date
      "#40-Orvalle SMP Tue Nov 14 13:30:08 UTC 2023 extra",  // text after the year
  };
  for (const std::string& v : versions) {
    SCOPED_TRACE(v);
    releases_.clear();
    base::Result<base::Time> t =
        sys_.KernelBuildDate(ctx_, FakeUname("6.8.0-40-generic", v), Changelogs());
    ASSERT_TRUE(t.ok()) << t.err().Message();
    // 1700000000 s times 1000000000 plus 123456789 ns: the fraction of the second must survive.
    EXPECT_EQ(t->UnixNano(), 1700000000123456789);
    EXPECT_EQ(t->offset(), base::LocalOffset(1700000000));
    EXPECT_EQ(releases_, (std::vector<std::string>{"6.8.0-40-generic"}));
  }
  // The release reaches the path function with its NUL bytes removed.
  releases_.clear();
  // The length 17 is 12 characters, the NUL and 4 more; without it the string would end at the
  // NUL.
  base::Result<base::Time> t = sys_.KernelBuildDate(
      ctx_, FakeUname(std::string("6.8.0-40-gen\0eric", 17), "#40-Orvalle SMP"), Changelogs());
  EXPECT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ(releases_, (std::vector<std::string>{"6.8.0-40-generic"}));
  EXPECT_EQ(logger_->Lines().back(),
            "DEBUG Attempting to find kernel build date using path " + path);
}

TEST_F(KernelBuildDateTest, Failures) {
  const std::string path = changelogs_.Join("linux-image-5.15.0-91-generic.gz");
  base::Result<base::Time> missing =
      sys_.KernelBuildDate(ctx_, FakeUname("5.15.0-91-generic", "#101-Orvalle SMP"), Changelogs());
  EXPECT_EQ(missing.err().Message(), "failed to find kernel build date: stat " + path +
                                         ": no such file or directory, path: " + path);
  // The cause must stay recognisable through the wrapping with %w.
  EXPECT_TRUE(base::IsNotExist(missing.err()));

  const base::Error failure = base::Error::New("operation not permitted");
  base::Result<base::Time> t = sys_.KernelBuildDate(
      ctx_, [&](struct utsname*) { return failure; }, Changelogs());
  EXPECT_TRUE(t.err().Same(failure));
}

// The path taken when KernelBuildDate gets no path function; the tests above pass their own, so
// its form is checked here.
TEST(DebianChangelogPath, Form) {
  EXPECT_EQ(DebianChangelogPath("6.8.0-40-generic"),
            "/usr/share/doc/linux-image-6.8.0-40-generic/changelog.Debian.gz");
}

}  // namespace
}  // namespace vexlor::system

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/sync.h"
#include "kernel/kernel.h"
#include "kernel/kmsg_internal.h"
#include "kernel/textutil.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"

namespace vexlor::kernel {
namespace {

using namespace std::chrono_literals;

// ---- Parsers ----------------------------------------------------------------

std::string BugReport(const std::string& timestamp, const std::string& flags = "-",
                      const std::string& body = "WARNING: CPU: 1 PID: 1 at x.c:1\nCall Trace:\n") {
  // The text ends at the end marker with no line end, so a case can expect the helper's result
  // unchanged and add its own separators where they matter.
  return "4,1234," + timestamp + "," + flags + ";------------[ cut here ]------------\n" + body +
         "---[ end trace 0000000000000000 ]---";
}

class ParserTest : public ::testing::Test {
 protected:
  // Must stay ahead of kernel_, whose initializer calls host_.files(); members are built in order
  // of declaration.
  osutil::testing::HostDirs host_;
  Kernel kernel_{host_.files()};
};

TEST_F(ParserTest, ParseBufferBugs) {
  struct Case {
    std::string name;
    // In seconds, while the records carry microseconds: 5000000 in a record is 5.0 here. The bound
    // is exclusive, so 4.999999 finds that report and 5.0 does not.
    double after;
    std::string buf;
    std::string want;
  };
  const std::string a = BugReport("5000000");
  const std::string b = BugReport("7000000", "-", "BUG: unable to handle page fault\n");
  // Several cases fix the edges of the match. A report must have "-" as its fourth field, both
  // markers must be in the same buffer, and the body ends at the first end marker, so text up to a
  // second one is left out. Matches are joined by one line end whatever stood between them, and
  // bytes that are not valid UTF-8 come through unchanged.
  const std::vector<Case> cases = {
      {"empty buffer", 0, "", ""},
      {"later report", 4.999999, a, a},
      {"same moment is not later", 5.0, a, ""},
      {"one microsecond later", 5.0, BugReport("5000001"), BugReport("5000001")},
      {"earlier report", 6.0, a, ""},
      {"two reports, one line end between", 1.0, a + "\n" + b + "\n", a + "\n" + b},
      {"only the later of two", 6.0, a + b, b},
      {"lazy body stops at the first end marker", 1.0, a + "tail ---[ end trace 1 ]---", a},
      {"flags other than -", 0, BugReport("5000000", "c"), ""},
      {"no end marker", 0, "4,1,5000000,-;------------[ cut here ]------------\nCall Trace:\n", ""},
      {"end marker only in the next buffer", 0,
       "4,1,5000000,-;------------[ cut here ]------------\n", ""},
      {"extra field before the flags", 0,
       "4,1,5000000,x,-;------------[ cut here ]------------"
       "---[ end trace 0 ]---",
       ""},
      {"damaged bytes inside the report", 0, BugReport("5000000", "-", "bad \xFF\xFE name\n"),
       BugReport("5000000", "-", "bad \xFF\xFE name\n")},
      {"report amid other text", 0, "6,1,1,-;hello\n" + a + "\n6,2,3,-;bye", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = kernel_.ParseBufferBugs(c.after, c.buf);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST_F(ParserTest, ParseBufferBugsFailures) {
  base::Result<std::string> absent = kernel_.ParseBufferBugs(0, std::nullopt);
  EXPECT_EQ(absent.err().Message(), "cannot parse nil buffer for bugs");

  // 400 nines exceed the largest double, about 1.8e308, so the digits match but the conversion
  // overflows.
  const std::string huge(400, '9');
  base::Result<std::string> r =
      kernel_.ParseBufferBugs(0, BugReport("5000000") + "\n" + BugReport(huge));
  EXPECT_EQ(r.err().Message(),
            "failed to parse timestamp from kmsg: strconv.ParseFloat: parsing \"" + huge +
                "\": value out of range");
  // One bad timestamp fails the whole buffer: the valid report in front of it is not returned
  // either.
  EXPECT_EQ(r.value(), "");
}

TEST_F(ParserTest, IsPatchInserted) {
  // The module is called vexlor_Orvalle_... while the kernel's record says qkn_Orvalle_..., so a
  // match rests on the part after those prefixes, here 5_15_0_91_101_generic_110. That is why the
  // bare version part also matches, while vexlor_Other_... keeps its full text and does not.
  const std::string name = "vexlor_Orvalle_5_15_0_91_101_generic_110";
  const std::string done =
      "6,2345,123456789,-;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_110': patching complete\n";
  struct Case {
    std::string name;
    std::string module;
    std::string buf;
    bool want;
  };
  // The truncated case keeps 60 characters: 19 of record header, 12 up to the opening quote, 12 of
  // prefix and 17 of version, so the text breaks off inside "generic" and the closing message is
  // gone.
  const std::vector<Case> cases = {
      {"complete", name, done, true},
      {"flags field c", name,
       "6,2345,123456789,c;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_110': patching complete",
       false},
      {"other version part", name,
       "6,1,1,-;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_111': patching complete", false},
      {"other message", name,
       "6,1,1,-;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_110': starting patching transition",
       false},
      {"second of two records", name,
       "6,1,1,-;livepatch: 'qkn_Orvalle_5_15_0_91_101_generic_109': patching complete\n" + done,
       true},
      {"name without the prefix is compared whole", "5_15_0_91_101_generic_110", done, true},
      {"other prefix is compared whole", "vexlor_Other_5_15_0_91_101_generic_110", done, false},
      {"empty buffer", name, "", false},
      {"truncated record", name, done.substr(0, 60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<bool> r = kernel_.IsPatchInserted(c.module, c.buf);
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), c.want);
  }

  // An absent buffer is an error, unlike the empty one above, which is an ordinary "not inserted".
  // The value stays readable and false beside the error.
  base::Result<bool> absent = kernel_.IsPatchInserted(name, std::nullopt);
  EXPECT_FALSE(absent.value());
  EXPECT_EQ(absent.err().Message(), "cannot parse nil buffer for patch insertion");
}

// ---- ReadLog ----------------------------------------------------------------

// An epoll instance holding one readable eventfd whose event carries `tag`
// as its descriptor, so ReadLog sees readiness reported for `tag`.
struct ReadyEpoll {
  // The counter starts at 1 and is not read by these tests, so the level-triggered wait returns at
  // once however often it is called. The tag decides which descriptor ReadLog believes is ready,
  // whatever that descriptor's real state.
  explicit ReadyEpoll(int tag) : ep(epoll_create1(EPOLL_CLOEXEC)), ready(eventfd(1, EFD_CLOEXEC)) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = tag;
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, ready.get(), &ev);
  }
  base::UniqueFd ep;
  base::UniqueFd ready;
};

TEST(ReadLog, StepResults) {
  int p[2];
  // Both ends are non-blocking so that reading the empty pipe gives EAGAIN; a blocking read would
  // hang the first step below.
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  base::UniqueFd rd(p[0]), wr(p[1]);
  // Starts at zero and non-blocking, so a read before anything is written fails with EAGAIN
  // instead of sleeping.
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  {  // Spurious readiness of the log descriptor: EAGAIN is nothing to deliver.
    ReadyEpoll ep(rd.get());
    base::Result<std::string> r = internal::ReadLog(rd.get(), ep.ep.get(), wake.get());
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), "");
  }
  {  // Readiness of a descriptor that is neither.
    ReadyEpoll ep(9999);
    base::Result<std::string> r = internal::ReadLog(rd.get(), ep.ep.get(), wake.get());
    EXPECT_EQ(r.err().Message(), "no events for kmsg fd");
  }
  {  // The wake counter reported ready but holding nothing.
    ReadyEpoll ep(wake.get());
    base::Result<std::string> r = internal::ReadLog(rd.get(), ep.ep.get(), wake.get());
    EXPECT_EQ(r.err().Message(),
              "failed to read from wake file descriptor: resource temporarily unavailable");
    EXPECT_EQ(base::ErrnoOf(r.err()), EAGAIN);
  }
  {  // A woken wake counter is consumed and gives nothing to deliver.
    ReadyEpoll ep(wake.get());
    const uint64_t one = 1;
    // An eventfd takes its increment as exactly 8 bytes.
    ASSERT_EQ(write(wake.get(), &one, sizeof one), 8);
    base::Result<std::string> r = internal::ReadLog(rd.get(), ep.ep.get(), wake.get());
    EXPECT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r.value(), "");
    uint64_t left;
    // ReadLog's read reset the counter to zero, so a second read has nothing to take. Were the
    // counter left set, the next wait would report it again.
    EXPECT_EQ(read(wake.get(), &left, sizeof left), -1);
  }
  {  // A record is returned whole, at most 1024 bytes per read.
    ReadyEpoll ep(rd.get());
    // The pipe holds all 1500 bytes; one step takes 1024 and leaves 476 behind for a later read.
    const std::string big(1500, 'r');
    ASSERT_EQ(write(wr.get(), big.data(), big.size()), 1500);
    base::Result<std::string> r = internal::ReadLog(rd.get(), ep.ep.get(), wake.get());
    EXPECT_EQ(r.value(), big.substr(0, 1024));
  }
}

// ---- StreamLogs -------------------------------------------------------------

using CaptureLogger = logging::testing::CaptureLogger;

// Tests compare this count before the stream starts and after it has returned; equal numbers show
// that the stream closed what it opened. Taken while the reader runs, the count would depend on
// how far it had got.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// A temporary root whose /dev/kmsg is a FIFO the test writes records into.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest()
      : kernel_(host_.files()),
        logger_(std::make_shared<CaptureLogger>()) {
    auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger_));
    ctx_ = ctx;
    cancel_ = cancel;
    ctx_.DoneFd();  // created now so the descriptor count below is stable
    auto [wait, wait_cancel] = base::WithTimeout(base::Background(), 20s);
    // One limit of 20 seconds is shared by the waits of a test, so a record that fails to arrive
    // ends as a failed check rather than a hang.
    wait_ = wait;
    wait_cancel_ = wait_cancel;
    EXPECT_FALSE(base::MkdirAll(host_.Path("/dev"), 0755));
  }
  ~StreamTest() override {
    // Cancelling comes first because the reader sleeps until its context ends and the join would
    // otherwise not return. This also covers a test that left early through a fatal assertion:
    // destroying a thread that is still joinable terminates the process. After Finish the thread
    // is no longer joinable and the join is skipped.
    cancel_();
    if (reader_.joinable()) reader_.join();
    wait_cancel_();
  }

  void MakeFifo() {
    ASSERT_EQ(mkfifo(kmsg_path().c_str(), 0600), 0);
    // Held open for the whole test so the reader never sees the writer go.
    writer_.reset(open(kmsg_path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer_);
  }
  std::string kmsg_path() const { return host_.Path("/dev/kmsg"); }

  void Start() {
    // The thread uses the fixture's members through this, so it has to be joined before they are
    // destroyed.
    reader_ = std::thread([this] { kernel_.StreamLogs(ctx_, logs_, errs_); });
  }
  void Finish() {
    // Once the join returns, nothing else touches the queues, and their sizes can be checked
    // without a race.
    cancel_();
    reader_.join();
  }
  // A FIFO keeps no record boundaries: two records written before the reader wakes may come out of
  // one read as a single buffer. Tests that compare single records therefore wait for one to
  // arrive before writing the next.
  void Write(const std::string& record) {
    ASSERT_EQ(write(writer_.get(), record.data(), record.size()),
              static_cast<ssize_t>(record.size()));
  }
  // Waits until the reader has taken everything written so far.
  void WaitDrained() {
    int pending = 1;
    while (pending > 0 && !wait_.Done()) {
      // FIONREAD gives the number of unread bytes in the FIFO. Zero means that the reader has
      // taken them, not that it has delivered them.
      ASSERT_EQ(ioctl(writer_.get(), FIONREAD, &pending), 0);
      if (pending > 0) std::this_thread::sleep_for(1ms);
    }
  }

  osutil::testing::HostDirs host_;
  // Refers to the pointer inside host_, which is declared first and so outlives it. Tests use it
  // to build a Kernel with other hooks on the same root.
  const std::shared_ptr<osutil::Files>& files_ = host_.files();
  Kernel kernel_;
  std::shared_ptr<CaptureLogger> logger_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context wait_;  // bounds every wait of the test itself
  base::CancelFunc wait_cancel_;
  // Room for one record, so a single unread entry is enough to make the stream wait on delivery.
  LogChan logs_{1};
  ErrChan errs_{1};
  base::UniqueFd writer_;
  std::thread reader_;
};

TEST_F(StreamTest, DeliversEachRecordAndStopsOnCancel) {
  MakeFifo();
  const int fds_before = OpenFdCount();
  Start();
  // The second record has a continuation line and must arrive in one piece with it. The third is
  // 10 + 1000 + 1 = 1011 bytes, just under the 1024 that one read takes.
  const std::vector<std::string> records = {
      "6,1,100,-;first record\n",
      "4,2,200,-;second record\n SUBSYSTEM=x\n",
      "6,3,300,-;" + std::string(1000, 'z') + "\n",
  };
  for (const std::string& r : records) {
    Write(r);
    std::optional<std::string> got = logs_.Recv(wait_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r);
  }
  // The reader is asleep again; the end of ctx wakes it.
  Finish();
  EXPECT_EQ(errs_.Size(), 0u);
  EXPECT_EQ(logs_.Size(), 0u);
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST_F(StreamTest, CancelWhileWaitingToDeliverDropsTheRecord) {
  MakeFifo();
  const int fds_before = OpenFdCount();
  ASSERT_TRUE(logs_.TrySend("unread"));  // the receiver is busy: the queue is full
  Start();
  Write("6,1,100,-;waiting record\n");
  WaitDrained();  // read by the stream, now waiting for the queue
  Finish();
  // The old entry is alone in the queue: the record already taken from the FIFO was given up, and
  // ending this way is not reported as an error.
  EXPECT_EQ(logs_.Size(), 1u);
  EXPECT_EQ(logs_.TryRecv().value(), "unread");
  EXPECT_EQ(errs_.Size(), 0u);
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST_F(StreamTest, AlreadyCancelledReturnsAtOnce) {
  MakeFifo();
  Write("6,1,100,-;never delivered\n");
  cancel_();
  // Runs on the test's own thread with a record ready to read, so the ended context has to win
  // over available data.
  kernel_.StreamLogs(ctx_, logs_, errs_);
  EXPECT_EQ(logs_.Size(), 0u);
  EXPECT_EQ(errs_.Size(), 0u);
}

TEST_F(StreamTest, SetupFailuresSendOneError) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;
    int errnum;
  };
  const std::vector<Case> cases = {
      {"missing device", [](const std::string&) {},
       "could not open /dev/kmsg: no such file or directory", ENOENT},
      {"device that cannot be waited on",
       [](const std::string& p) { ASSERT_FALSE(base::WriteFile(p, "6,1,1,-;x\n", 0600)); },
       "cannot add kmsg fd to epoll instance: operation not permitted", EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that a case starts with no device unless its make
    // step creates one.
    base::RemoveFile(kmsg_path());
    c.make(kmsg_path());
    // Nobody receives while StreamLogs runs on this thread, so the error has to be accepted
    // without a receiver. The size check below shows that a queue made with 0 does so.
    ErrChan errs(0);
    const int fds_before = OpenFdCount();
    kernel_.StreamLogs(ctx_, logs_, errs);
    EXPECT_EQ(OpenFdCount(), fds_before);
    ASSERT_EQ(errs.Size(), 1u);
    base::Error err = *errs.TryRecv();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(base::ErrnoOf(err), c.errnum);
    EXPECT_EQ(logs_.Size(), 0u);
  }
}

TEST_F(StreamTest, ErrorGivesWayToCancellation) {
  ASSERT_TRUE(errs_.TrySend(base::Error::New("earlier")));  // nobody receives
  cancel_();
  // The error queue is full and the device is missing, so sending the failure could wait forever;
  // the ended context is what lets the call return, with the earlier entry untouched.
  kernel_.StreamLogs(ctx_, logs_, errs_);  // the device is missing
  ASSERT_EQ(errs_.Size(), 1u);
  EXPECT_EQ(errs_.TryRecv()->Message(), "earlier");
}

TEST_F(StreamTest, ReadFailureEndsTheStream) {
  // A device that reports readiness and then fails the read, as the kernel
  // log does for a record that does not fit the buffer: an unmounted FUSE
  // device (EPERM) or an unattached tun device (EBADFD).
  struct Device {
    std::string path;
    std::string reason;
    int errnum;
  };
  const std::vector<Device> devices = {
      {"/dev/fuse", "operation not permitted", EPERM},
      {"/dev/net/tun", "file descriptor in bad state", EBADFD},
  };
  const Device* device = nullptr;
  for (const Device& d : devices) {
    // Whether these devices exist and may be opened depends on the host, so the first that opens
    // is used. The probe closes at the end of its pass, before descriptors are counted.
    base::UniqueFd probe(open(d.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (probe) {
      device = &d;
      break;
    }
  }
  if (!device) GTEST_SKIP() << "no device here whose reads fail";
  ASSERT_EQ(symlink(device->path.c_str(), kmsg_path().c_str()), 0);
  const int fds_before = OpenFdCount();
  // Needs no cancel: the failed read itself ends the stream, so the call returns on the test's
  // thread.
  kernel_.StreamLogs(ctx_, logs_, errs_);
  EXPECT_EQ(OpenFdCount(), fds_before);
  ASSERT_EQ(errs_.Size(), 1u);
  base::Error err = *errs_.TryRecv();
  EXPECT_EQ(err.Message(), "error reading kernel logs: " + device->reason);
  EXPECT_EQ(base::ErrnoOf(err), device->errnum);
  EXPECT_EQ(logs_.Size(), 0u);
}

// The kernel prints a warning as many records, one per read of the device.
std::vector<std::string> WarningRecords(int firstSeq, long micros) {
  const std::vector<std::string> lines = {
      "------------[ cut here ]------------",
      "WARNING: CPU: 0 PID: 77 at /build/qkn_busy.c:21 qkn_busy_fn+0x1a/0x30 [qkn_busy]",
      "Modules linked in: qkn_Orvalle_6_1_0_58_1_amd64_1(OEK) qkn_busy(OE)",
      "CPU: 0 PID: 77 Comm: cat Tainted: G           OE K    6.1.0-58-amd64 #1  Debian 6.1.194-1",
      "Call Trace:",
      " <TASK>",
      " </TASK>",
      "---[ end trace 0000000000000000 ]---",
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Sequence number and timestamp both rise by one per record: (10, 5000000) gives sequences 10
    // to 17 and times 5000000 to 5000007.
    out.push_back(base::Format("4,%d,%d,-;%s\n", firstSeq + static_cast<int>(i),
                               static_cast<int>(micros + static_cast<long>(i)), lines[i]));
  }
  return out;
}

std::string Concat(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

TEST(BugReportAssembler, JoinsTheRecordsOfOneReport) {
  const std::vector<std::string> warning = WarningRecords(10, 5000000);
  struct Case {
    std::string name;
    std::vector<std::string> buffers;
    std::vector<std::string> want;  // reports, in order
    int dropped = 0;
  };
  // The unrelated record goes between the third and fourth records of the warning. It stays in the
  // expected report because an open report takes in whatever arrives; the records before and after
  // the warning stay out.
  std::vector<std::string> withNoise = {"6,1,100,-;before\n"};
  withNoise.insert(withNoise.end(), warning.begin(), warning.begin() + 3);
  withNoise.push_back("6,30,5000001,-;livepatch: 'qkn_x': patching complete\n");
  withNoise.insert(withNoise.end(), warning.begin() + 3, warning.end());
  withNoise.push_back("6,40,6000000,-;after\n");
  std::string noisyReport = Concat({warning.begin(), warning.begin() + 3});
  noisyReport += "6,30,5000001,-;livepatch: 'qkn_x': patching complete\n";
  noisyReport += Concat({warning.begin() + 3, warning.end()});

  std::vector<std::string> twice = warning;
  const std::vector<std::string> second = WarningRecords(50, 7000000);
  twice.insert(twice.end(), second.begin(), second.end());

  // A start marker and 250 frames with no end, 251 records in all, pass a bound and are dropped
  // once. The frames left after the drop open nothing, as they hold no start marker, so the full
  // warning that follows is collected cleanly from its own start.
  std::vector<std::string> noEnd = {warning.front()};
  for (int i = 0; i < 250; ++i) noEnd.push_back(base::Format("4,%d,1,-;frame %d\n", 100 + i, i));
  noEnd.insert(noEnd.end(), warning.begin(), warning.end());

  // An end marker followed by the next report's start in one buffer.
  const std::vector<std::string> seam = {
      Concat({warning.begin(), warning.end() - 1}),
      warning.back() + second.front(),
      Concat({second.begin() + 1, second.end()}),
  };

  const std::vector<Case> cases = {
      {"one record per read", warning, {Concat(warning)}},
      {"other records inside and around", withNoise, {noisyReport}},
      {"two reports", twice, {Concat(warning), Concat(second)}},
      {"whole report in one buffer needs no help", {Concat(warning)}, {}},
      {"a report that never ends is dropped at the bound", noEnd, {Concat(warning)}, 1},
      {"end and next start in one buffer", seam, {seam[0] + seam[1], seam[1] + seam[2]}},
      {"an end without a start", {warning.back()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, since an open report carries over from one buffer to the next.
    internal::BugReportAssembler assembler;
    std::vector<std::string> got;
    int dropped = 0;
    for (const std::string& b : c.buffers) {
      internal::BugReportAssembler::Outcome out = assembler.Add(b);
      if (out.report) got.push_back(*out.report);
      if (out.dropped) ++dropped;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(BugReportAssembler, AssembledReportIsFoundAfterItsStart) {
  osutil::testing::HostDirs host;
  Kernel kernel(host.files());
  const std::vector<std::string> warning = WarningRecords(10, 5000000);
  internal::BugReportAssembler assembler;
  std::optional<std::string> report;
  for (const std::string& r : warning) {
    // No single record is a report.
    EXPECT_EQ(kernel.ParseBufferBugs(0, r).value(), "");
    if (auto out = assembler.Add(r); out.report) report = out.report;
  }
  ASSERT_TRUE(report);
  // The time bound works on the first record's own timestamp.
  EXPECT_EQ(kernel.ParseBufferBugs(4.999999, *report).value(),
            std::string(TrimSpace(Concat(warning))));
  // The other records are stamped 5000001 to 5000007, later than 5.0, yet the report is not found:
  // the stamp on the start marker's record alone decides.
  EXPECT_EQ(kernel.ParseBufferBugs(5.0, *report).value(), "");
}

// Stands in for the device's read: each scripted step is released by one
// byte written to the FIFO the stream waits on, so readiness stays real.
class ScriptedKmsg {
 public:
  struct Step {
    std::string record;  // returned when errnum is 0
    int errnum = 0;
  };
  // The function keeps a pointer to this object, which must therefore outlive the last read. The
  // test below ends the reader with Finish before its device goes out of scope.
  ReadFunc Func() {
    return [this](int fd, void* buf, size_t len) -> ssize_t {
      char byte;
      if (::read(fd, &byte, 1) != 1) return -1;  // errno from the FIFO (EAGAIN)
      std::lock_guard<std::mutex> l(mu_);
      // With the script used up, a further byte reads as EAGAIN, which the stream treats as
      // nothing to deliver.
      if (next_ >= steps_.size()) {
        errno = EAGAIN;
        return -1;
      }
      // The position moves on before the outcome is known, so a failing step happens once and the
      // next read gets the step after it, as with a device that skips the record it could not hand
      // over.
      const Step& s = steps_[next_++];
      if (s.errnum != 0) {
        errno = s.errnum;
        return -1;
      }
      if (s.record.size() > len) {
        errno = EINVAL;
        return -1;
      }
      memcpy(buf, s.record.data(), s.record.size());
      return static_cast<ssize_t>(s.record.size());
    };
  }
  void Set(std::vector<Step> steps) {
    std::lock_guard<std::mutex> l(mu_);
    steps_ = std::move(steps);
    next_ = 0;
  }

 private:
  std::mutex mu_;
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST_F(StreamTest, RealDeviceBehaviours) {
  ScriptedKmsg device;
  // Done before Start, because the reader thread uses kernel_ from then on.
  kernel_ = Kernel(files_, Hooks{.read_kmsg = device.Func()});
  const std::vector<std::string> warning = WarningRecords(10, 5000000);
  std::vector<ScriptedKmsg::Step> steps = {
      {"6,1,100,-;first\n"},
      {"", EPIPE},  // the ring buffer wrapped past the reader
      {"6,5,200,-;oldest kept\n"},
      {"", EINVAL},  // a record longer than the buffer, skipped by the device
  };
  for (const std::string& r : warning) steps.push_back({r});
  steps.push_back({"6,30,300,-;livepatch: 'qkn_x': patching complete\n"});
  device.Set(steps);

  // Thirteen steps give twelve entries. The two failures deliver nothing, the eight warning
  // records are still delivered one by one, and the joined report follows as an extra entry
  // straight after the record that ends it, ahead of the livepatch record.
  std::vector<std::string> want = {"6,1,100,-;first\n", "6,5,200,-;oldest kept\n"};
  want.insert(want.end(), warning.begin(), warning.end());
  want.push_back(Concat(warning));
  want.push_back("6,30,300,-;livepatch: 'qkn_x': patching complete\n");

  MakeFifo();
  Start();
  // One byte per step. They can be written at once because the scripted read takes a single byte
  // per call, and the rest keeps the FIFO readable.
  for (size_t i = 0; i < steps.size(); ++i) Write("x");
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    std::optional<std::string> r = logs_.Recv(wait_);
    // Nothing within the time limit: leave the loop and let the comparison below show what is
    // missing.
    if (!r) break;
    got.push_back(*r);
  }
  EXPECT_EQ(got, want);
  Finish();
  EXPECT_EQ(errs_.Size(), 0u);
  const std::vector<std::string> lines = logger_->Lines();
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("DEBUG Kernel log records were overwritten before they were read, continuing "
                  "with the oldest kept record"));
  EXPECT_TRUE(has("DEBUG Skipped a kernel log record longer than 1024 bytes"));
}

// An empty handler is needed to interrupt a wait. An ignored signal would be discarded without
// waking the thread, and the default action of SIGUSR1 ends the process.
void IgnoreSignal(int) {}

TEST_F(StreamTest, InterruptedWaitIsRetried) {
  struct sigaction sa = {};
  sa.sa_handler = IgnoreSignal;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  MakeFifo();
  Start();
  const std::string want = "DEBUG Reading from /dev/kmsg was interrupted, retrying read";
  auto interrupted = [&] {
    for (const std::string& l : logger_->Lines()) {
      if (l == want) return true;
    }
    return false;
  };
  // Sent repeatedly because a signal that arrives while the reader is outside its wait interrupts
  // nothing; the log line is the proof that one landed.
  while (!interrupted() && !wait_.Done()) {
    pthread_kill(reader_.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(interrupted());
  Write("6,9,900,-;after the interruption\n");
  std::optional<std::string> got = logs_.Recv(wait_);
  EXPECT_EQ(got.value_or(""), "6,9,900,-;after the interruption\n");
  Finish();
  EXPECT_EQ(errs_.Size(), 0u);
  // Restored after the reader has been joined, so that no signal still on its way to that thread
  // can meet the default action.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace vexlor::kernel

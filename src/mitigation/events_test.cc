#include "mitigation/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "logging/capture.h"
#include "logging/logging.h"

namespace vexlor::mitigation {
namespace {

using namespace std::string_literals;

using CaptureLogger = logging::CaptureLogger;

class RecordingHandler : public KernelEventHandler {
 public:
  base::Error HandleEvent(const base::Context&, const KernelEvent& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
    return e.Module == "failing" ? base::Error::New("boom") : base::Error();
  }
  // Waits until `n` events arrived (or a generous limit passed).
  std::vector<KernelEvent> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KernelEvent> events_;
};

TEST(GetKernelModuleName, Cases) {
  struct Case {
    std::string in;
    size_t start;
    std::string want;
  } cases[] = {
      {"add@/module/xfs\0ACTION=add\0DEVPATH=/module/xfs\0SUBSYSTEM=module\0"s, 12, "xfs"},
      {"remove@/module/nf_tables\0ACTION=remove\0"s, 15, "nf_tables"},
      {"add@/module/xfs\0DEVPATH=/module/xfs\0"s, 12, ""},  // no ACTION=
      {"ACTION=add\0"s, 12, ""},                            // at position 0
      {"add@/module/\0ACTION=add\0"s, 12, ""},              // empty range
      {"add@/m\0ACTION=add\0"s, 12, ""},                    // reversed range
      {"add@/module/a-b_c\0SEQNUM=1\0ACTION=add\0"s, 12, "a-b_c\0SEQNUM=1"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetKernelModuleName(c.in, c.start), c.want) << c.in;
  }
}

TEST(ParseUevent, OnlyModuleAddAndRemove) {
  EXPECT_EQ(ParseUevent("add@/module/xfs\0ACTION=add\0"s), (KernelEvent{"xfs", "load"}));
  EXPECT_EQ(ParseUevent("remove@/module/xfs\0ACTION=remove\0"s), (KernelEvent{"xfs", "unload"}));
  EXPECT_EQ(ParseUevent("add@/devices/virtual/net/lo\0ACTION=add\0"s), std::nullopt);
  EXPECT_EQ(ParseUevent("change@/module/xfs\0ACTION=change\0"s), std::nullopt);
  EXPECT_EQ(ParseUevent("libudev\0\xfe\xed"s), std::nullopt);
  EXPECT_EQ(ParseUevent(""), std::nullopt);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    theirs_ = sv[0];
    feed_ = sv[1];
  }
  void TearDown() override {
    if (theirs_ >= 0) ::close(theirs_);
    ::close(feed_);
  }
  void Send(const std::string& d) {
    ASSERT_EQ(::send(feed_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  ListenerOptions Opts() {
    ListenerOptions o;
    o.open_socket = [this]() -> base::Result<base::UniqueFd> {
      int fd = theirs_;
      theirs_ = -1;
      return base::UniqueFd(fd);
    };
    return o;
  }

  int theirs_ = -1;
  int feed_ = -1;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(ListenerTest, HandsModuleEventsInOrderAndStopsOnContextEnd) {
  auto listener = NewKernelEventListener(handler_, Opts());
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger_));
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return listener->Run(ctx); });

  Send("add@/devices/virtual/net/lo\0ACTION=add\0SUBSYSTEM=net\0"s);  // another subsystem
  Send("add@/module/xfs\0ACTION=add\0DEVPATH=/module/xfs\0SUBSYSTEM=module\0"s);
  Send("failing"s);  // ignored: not a uevent
  Send("add@/module/failing\0ACTION=add\0"s);
  Send("remove@/module/xfs\0ACTION=remove\0DEVPATH=/module/xfs\0"s);
  // Cut to the buffer size, so its ACTION= is lost: no module name.
  Send("add@/module/" + std::string(kUeventBufferSize, 'x') + "\0ACTION=add\0"s);

  auto got = handler_->WaitFor(4);
  EXPECT_EQ(got, (std::vector<KernelEvent>{
                     {"xfs", "load"}, {"failing", "load"}, {"xfs", "unload"}, {"", "load"}}));
  cancel();
  base::Error err = run.get();
  EXPECT_EQ(err.Message(), "context canceled");
  auto lines = logger_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Error handling kernel event: boom."),
            lines.end());
  EXPECT_EQ(lines.back(),
            "WARNING Received context done signal (context canceled), stopping kernel event "
            "listener.");
}

TEST_F(ListenerTest, StopsPromptlyWhenNothingArrives) {
  auto listener = NewKernelEventListener(handler_, Opts());
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger_));
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return listener->Run(ctx); });
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::ErrCanceled));
  EXPECT_TRUE(handler_->WaitFor(0).empty());
}

TEST_F(ListenerTest, SetUpFailureIsReturned) {
  ListenerOptions o;
  o.open_socket = []() -> base::Result<base::UniqueFd> { return SyscallErr("socket", EACCES); };
  auto listener = NewKernelEventListener(handler_, o);
  base::Error err = listener->Run(base::Background());
  EXPECT_EQ(err.Message(), "permission denied");
  EXPECT_EQ(base::ErrnoOf(err), EACCES);
}

TEST(OpenUeventSocket, IsNonBlockingAndCloseOnExec) {
  auto fd = OpenUeventSocket();
  if (!fd.ok()) GTEST_SKIP() << "no uevent socket here: " << fd.err().Message();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace vexlor::mitigation

#include "mitigation/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"
#include "mitigation/scripts.h"

namespace vexlor::mitigation {
namespace {

using namespace std::string_literals;

using CaptureLogger = logging::testing::CaptureLogger;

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

// Polls `done` every 10 ms for at most 60 s: long enough for a loaded
// machine, short enough that a broken listener fails instead of hanging.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

size_t CountLines(const std::string& path) {
  std::string text = base::ReadFile(path).value();
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ListenerTest, ModuleEventsArriveWhileAScriptRuns) {
  base::TempDir dir;
  const std::string scripts = dir.Join("scripts");
  const std::string started = dir.Join("started"), release = dir.Join("release");
  const std::string ran = dir.Join("ran");
  auto script = [&](const std::string& rel, const std::string& body) {
    std::string p = base::PathJoin({scripts, rel});
    ASSERT_FALSE(base::MkdirAll(base::PathDir(p), 0755));
    ASSERT_FALSE(base::WriteFile(p, "#!/bin/sh\n" + body, 0755));
    ASSERT_FALSE(base::Chmod(p, 0755));
  };
  // The first module's script keeps the handler busy until the test lets
  // it go (or a minute has passed).
  script("blocker/10-wait", "touch '" + started + "'\ni=0\nwhile [ ! -e '" + release +
                                "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  script("m/10-record", "echo \"m $1\" >> '" + ran + "'\n");

  auto listener = NewKernelEventListener(std::make_shared<Mitigation>(scripts), Opts());
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger_));
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return listener->Run(ctx); });

  Send("add@/module/blocker\0ACTION=add\0"s);
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(started).ok(); }));

  // A burst like the one of a busy machine: thousands of events of other
  // subsystems and some module events, while the script sleeps. The
  // sender's small buffer stands in for the kernel's limit on what may wait
  // unread: a sender that has to wait 20 s for room means the datagrams are
  // no longer read, and the kernel would drop them.
  timeval limit{20, 0};
  ASSERT_EQ(::setsockopt(feed_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  int smallest = 1;
  ASSERT_EQ(::setsockopt(feed_, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  constexpr int kOthers = 5000, kEvery = 100;
  int module_events = 0;
  std::string failed;
  for (int i = 0; i < kOthers && failed.empty(); ++i) {
    std::string d = "add@/devices/virtual/net/veth" + std::to_string(i) +
                    "\0ACTION=add\0SUBSYSTEM=net\0"s;
    if (i % kEvery == kEvery / 2) {
      d = "add@/module/m\0ACTION=add\0DEVPATH=/module/m\0SUBSYSTEM=module\0"s;
      ++module_events;
    }
    if (::send(feed_, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
      failed = "datagram " + std::to_string(i) + ": " + base::ErrnoText(errno);
    }
  }
  EXPECT_EQ(failed, "");
  ASSERT_FALSE(base::WriteFile(release, "", 0600));

  EXPECT_TRUE(Eventually([&] { return CountLines(ran) >= static_cast<size_t>(module_events); }));
  EXPECT_EQ(CountLines(ran), static_cast<size_t>(module_events));
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::ErrCanceled));
  for (auto& l : logger_->Lines()) EXPECT_EQ(l.rfind("WARNING Kernel", 0), std::string::npos) << l;
}

// Runs `fn` on a thread of its own in a new network namespace: uevent
// datagrams sent there reach only the sockets of that namespace. False
// when no namespace can be made here (not root).
bool InNewNetworkNamespace(const std::function<void()>& fn) {
  bool made = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    fn();
  });
  t.join();
  return made;
}

// A netlink socket of the uevent family that sends to the uevent group, as
// a process can (with CAP_NET_ADMIN); its port id tells its datagrams from
// the kernel's own.
struct UeventSender {
  base::UniqueFd fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)};
  uint32_t port = 0;
  UeventSender() {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = addr.nl_pid;
  }
  bool Send(const std::string& d) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    return ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(d.size());
  }
};

// The datagrams of `port` that `fd` receives until one equals `last`.
std::vector<std::string> ReceiveFrom(int fd, uint32_t port, const std::string& last) {
  std::vector<std::string> got;
  std::string buf(kUeventBufferSize, '\0');
  for (int waits = 0; waits < 100;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      ++waits;
      continue;
    }
    if (from.nl_pid != port) continue;  // the host kernel's own events
    got.emplace_back(buf.data(), static_cast<size_t>(n));
    if (got.back() == last) break;
  }
  return got;
}

TEST(UeventSocket, FilterKeepsOnlyModuleEvents) {
  struct Case {
    std::string datagram;
    bool kept;
  } cases[] = {
      {"add@/module/xfs\0ACTION=add\0DEVPATH=/module/xfs\0"s, true},
      {"add@/devices/virtual/net/lo\0ACTION=add\0"s, false},
      {"remove@/module/nf_tables\0ACTION=remove\0"s, true},
      {"change@/module/xfs\0ACTION=change\0"s, false},
      {"remove@/modules/x\0ACTION=remove\0"s, false},
      {"add@/modulE/x\0ACTION=add\0"s, false},
      {"add@/module"s, false},     // shorter than the prefix
      {"remove@/module"s, false},  // one byte short
      {"remove@/module/"s, true},  // exactly the prefix
      {"libudev\0\xfe\xed\xca\xfe"s, false},
  };
  const std::string last = "add@/module/zz_last\0ACTION=add\0"s;
  bool made = InNewNetworkNamespace([&] {
    auto sock = OpenUeventSocket();
    ASSERT_TRUE(sock.ok()) << sock.err().Message();
    auto ctx = logging::ContextWithLogger(base::Background(), std::make_shared<CaptureLogger>());
    PrepareUeventSocket(ctx, sock->get());
    UeventSender sender;
    std::vector<std::string> want;
    for (const Case& c : cases) {
      ASSERT_TRUE(sender.Send(c.datagram)) << base::Quote(c.datagram) << ": " << base::ErrnoText(errno);
      if (c.kept) want.push_back(c.datagram);
    }
    ASSERT_TRUE(sender.Send(last));
    want.push_back(last);
    EXPECT_EQ(ReceiveFrom(sock->get(), sender.port, last), want);
  });
  if (!made) GTEST_SKIP() << "no network namespace here";
}

TEST(UeventSocket, KernelChoosesThePortIdAndTheBufferIsLarge) {
  bool made = InNewNetworkNamespace([&] {
    // Two at once, as when the socket of the previous cycle is still open.
    auto a = OpenUeventSocket();
    auto b = OpenUeventSocket();
    ASSERT_TRUE(a.ok()) << a.err().Message();
    ASSERT_TRUE(b.ok()) << b.err().Message();
    sockaddr_nl na{}, nb{};
    socklen_t la = sizeof na, lb = sizeof nb;
    ASSERT_EQ(::getsockname(a->get(), reinterpret_cast<sockaddr*>(&na), &la), 0);
    ASSERT_EQ(::getsockname(b->get(), reinterpret_cast<sockaddr*>(&nb), &lb), 0);
    EXPECT_NE(na.nl_pid, nb.nl_pid);
    EXPECT_EQ(na.nl_groups, 1u);

    auto logger = std::make_shared<CaptureLogger>();
    PrepareUeventSocket(logging::ContextWithLogger(base::Background(), logger), a->get());
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(a->get(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    if (::geteuid() == 0) {
      EXPECT_GE(static_cast<size_t>(size), kUeventReceiveBufferSize);
    }
    EXPECT_TRUE(logger->Lines().empty());
  });
  if (!made) GTEST_SKIP() << "no network namespace here";
}

TEST(UeventSocket, OverflowIsReportedAndReadingGoesOn) {
  // A socket whose tiny buffer overflowed before the listener got it: the
  // kernel reports the loss once, with ENOBUFS.
  base::UniqueFd flooded;
  std::unique_ptr<UeventSender> sender;
  bool made = InNewNetworkNamespace([&] {
    auto sock = OpenUeventSocket();
    ASSERT_TRUE(sock.ok()) << sock.err().Message();
    int tiny = 1;
    ASSERT_EQ(::setsockopt(sock->get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    sender = std::make_unique<UeventSender>();
    for (int i = 0; i < 200; ++i) sender->Send("add@/module/m\0ACTION=add\0"s);
    flooded = std::move(sock).value();
  });
  if (!made) GTEST_SKIP() << "no network namespace here";

  auto logger = std::make_shared<CaptureLogger>();
  auto handler = std::make_shared<RecordingHandler>();
  ListenerOptions o;
  o.open_socket = [&]() -> base::Result<base::UniqueFd> { return std::move(flooded); };
  auto listener = NewKernelEventListener(handler, o);
  auto [ctx, cancel] = base::WithCancel(logging::ContextWithLogger(base::Background(), logger));
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return listener->Run(ctx); });
  const std::string warning =
      "WARNING Kernel events were lost (the uevent receive buffer overflowed); mitigation "
      "scripts of a module loaded or unloaded meanwhile may not have run.";
  EXPECT_TRUE(Eventually([&] { return logger->Has(warning); }));
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::ErrCanceled));
  // The flood came from a process, not from the kernel: nothing ran.
  EXPECT_TRUE(handler->WaitFor(0).empty());
}

TEST(OpenUeventSocket, IsNonBlockingAndCloseOnExec) {
  auto fd = OpenUeventSocket();
  if (!fd.ok()) GTEST_SKIP() << "no uevent socket here: " << fd.err().Message();
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace vexlor::mitigation

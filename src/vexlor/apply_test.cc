/*
 * Exercises ApplyCurrentPayload from the lock file through the module check and the insertion to
 * the deferred call, using a fake kernel and host directories made for tests. The fixture's
 * Params() builds hooks that append to a shared Trace, so tests compare the order of calls as well
 * as the returned state, the log lines, the security events and the lock file. Table-driven tests
 * reuse one fixture for several cases, so they clear the lock directory, the loaded flag or the
 * trace between cases where leftovers would change the result. The ReadModule tests at the end use
 * plain temporary directories.
 */
#include "vexlor/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/sync.h"
#include "kernel/testing/fake_kernel.h"
#include "logging/testing/capture.h"
#include "osutil/files.h"
#include "osutil/testing/host_dirs.h"
#include "vexlor/errors.h"
#include "vexlor/signature.h"
#include "vexlor/testing/signed_module.h"

namespace vexlor::vexlor {
namespace {

using base::Error;
using kernel::testing::FakeKernel;
using logging::testing::CaptureLogger;
using logging::testing::CaptureSecurityLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The explicit length keeps the embedded NUL, where a plain literal would end the string. The
// literal is split after the escape because E is a hex digit and would otherwise be read as part
// of \x7f.
const std::string kModuleBytes = std::string(
    "\x7f"
    "ELF module bytes\0with a NUL",
    27);

// What the hooks saw, shared with the post-insertion thread.
struct Trace {
  // Guards the calls and the deferred results, because the post hook may append while the test
  // thread or the deferred hook is running. It is not recursive, so a hook that already holds it
  // must push to calls directly instead of using Add.
  std::mutex mu;
  std::vector<std::string> calls;
  int defers = 0;
  PatchState deferState;
  Error deferErr;
  std::string verified;
  // Set by the post hook after its entry is in calls, so a test that has waited for it finds
  // "post" in the list.
  base::Event postDone;

  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can iterate over it while a hook is still
  // appending.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

// Member order matters here: files_ is built from host_, state_ from files_, and ctx_ from
// logger_, so each must be declared after what it uses. The default setup is an installed payload
// with a matching module file and no lock file, which lets Apply() succeed without further
// preparation.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest()
      : state_(NewVexlorState(files_)),
        kernel_(std::make_shared<FakeKernel>()),
        logger_(std::make_shared<CaptureLogger>()),
        ctx_(logging::ContextWithLogger(base::Background(), logger_)) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
    // succeeded.
    EXPECT_FALSE(base::MkdirAll(state_.PayloadDir(), 0700));
    info_.Meta = {"5.15.0-91.101-generic", "102"};
    info_.Module = *payload::ParseModule(info_.Meta);
    info_.Installed = true;
    // Tells the fake kernel which live-patch directory and module name belong together; the tests
    // read the state of the patch from files below that directory.
    kernel_->SetLivepatch(host_.LivepatchDir(), info_.Module.Name);
    WriteModule(kModuleBytes);
  }

  void WriteModule(const std::string& bytes) {
    EXPECT_FALSE(
        base::WriteFile(base::PathJoin({state_.PayloadDir(), info_.Module.Filename}), bytes, 0600));
  }
  LockFile Lock() { return state_.LockFile(info_.LockfileName()); }
  // Creates the lock directory first, because the constructor does not, and plants a lock file as
  // an earlier attempt would have left it.
  void WriteLock(const std::string& content) {
    EXPECT_FALSE(base::MkdirAll(files_->LockDirPath(), 0700));
    EXPECT_FALSE(base::WriteFile(Lock().Path(), content, 0600));
  }
  std::string LockContent() { return base::ReadFile(Lock().Path()).value(); }

  // The parameters with hooks that record into trace_; `verify` replaces
  // the module check (default: accept).
  ApplyCurrentPayloadParams Params() {
    // The hooks hold their own reference to the trace. When a test puts a new Trace in trace_, a
    // post task still running from the previous case writes to the old one and cannot disturb the
    // new list.
    auto trace = trace_;
    auto st = state_;
    ApplyCurrentPayloadParams p{
        .VexlorState = state_,
        .PayloadInfo = info_,
        .CurrentKernel = kernel_,
        .VerifyModuleFunc =
            [trace, this](const base::Context& ctx, std::string_view module) {
              {
                // The inner scope releases the mutex before Add takes it again; holding it across
                // that call would deadlock.
                std::lock_guard<std::mutex> l(trace->mu);
                trace->verified = std::string(module);
              }
              trace->Add("verify");
              // verify_ is looked up when the hook runs, not when Params() is called. An empty
              // function means that the module is accepted.
              return verify_ ? verify_(ctx, module) : Error();
            },
        .DeferFunc =
            [trace](const base::Context&, const PatchState& s, const Error& e) {
              // Takes the lock once for all four updates and therefore appends without Add.
              std::lock_guard<std::mutex> l(trace->mu);
              trace->calls.push_back("defer");
              ++trace->defers;
              trace->deferState = s;
              trace->deferErr = e;
            },
        .PreApplyFunc =
            [trace, st, this](const base::Context&) {
              // The insertion timestamp comes after this hook.
              trace->Add(st.PatchInsertionTimestamp().ok() ? "pre(stamped)" : "pre");
              if (pre_throw_) pre_throw_();
            },
        .PostApplyFunc =
            [trace](const base::Context&) {
              trace->Add("post");
              trace->postDone.Set();
            },
        .SecurityLogger = sec_.get(),
        .LivepatchDir = host_.LivepatchDir(),
    };
    // Installed anew by each Params() call so that insertions are recorded in the current trace.
    // The "(stamped)" suffix shows whether the insertion timestamp could already be read at that
    // moment, which turns the order of a file write and a call into something a test can compare.
    kernel_->SetBeforeInsert([trace, st, this] {
      trace->Add(st.PatchInsertionTimestamp().ok() ? "insert(stamped)" : "insert");
      if (insert_throw_) insert_throw_();
    });
    return p;
  }

  // Builds fresh parameters each time, so changes to trace_, sec_, ctx_ or the throw hooks take
  // effect if they are made before this call.
  ApplyOutcome Apply() { return ApplyCurrentPayload(ctx_, Params()); }

  // The post hook runs on its own thread and may finish after Apply() has returned. The limit of
  // 30 seconds turns a hook that never runs into a failed expectation instead of a hanging test.
  void WaitPost() {
    auto [c, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    EXPECT_TRUE(trace_->postDone.Wait(c));
    cancel();
  }

  osutil::testing::HostDirs host_;
  std::shared_ptr<osutil::Files> files_ = host_.files();
  VexlorState state_;
  payload::Info info_;
  std::shared_ptr<FakeKernel> kernel_;
  std::shared_ptr<CaptureLogger> logger_;
  std::unique_ptr<CaptureSecurityLogger> sec_ = std::make_unique<CaptureSecurityLogger>();
  base::Context ctx_;
  std::shared_ptr<Trace> trace_ = std::make_shared<Trace>();
  verifyModule verify_;
  std::function<void()> pre_throw_;
  std::function<void()> insert_throw_;
};

TEST_F(ApplyTest, VerifiedModuleIsLoadedInOrder) {
  ApplyOutcome out = Apply();
  WaitPost();

  EXPECT_FALSE(out.Err) << out.Err.Message();
  // Installed, inserted and locked, transition not complete yet.
  EXPECT_EQ(out.State, kPatchStateApplying);
  auto calls = trace_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  // "pre" without the suffix followed by "insert(stamped)" proves that the timestamp is written
  // between the two hooks.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              ElementsAre("verify", "pre", "insert(stamped)"));
  // The post task and the deferred call do not wait for each other.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 3, calls.end()),
              ::testing::UnorderedElementsAre("post", "defer"));
  EXPECT_EQ(trace_->defers, 1);
  EXPECT_EQ(trace_->deferState, kPatchStateApplying);
  EXPECT_FALSE(trace_->deferErr);

  // The bytes verified are the bytes loaded, read once from the file.
  EXPECT_EQ(trace_->verified, kModuleBytes);
  EXPECT_THAT(kernel_->InsertedImages(), ElementsAre(kModuleBytes));
  // The lock stays for the monitor.
  EXPECT_TRUE(Lock().IsEmpty());

  EXPECT_THAT(sec_->Details(),
              ElementsAre("payloadModule_authentication_succeeded", "loaded_patch_module"));
  EXPECT_EQ(sec_->Events()[1].description,
            "Loaded patch version 102 for kernel 5.15.0-91.101-generic into the current kernel");
  EXPECT_TRUE(logger_->Has("DEBUG Applying update 102 for 5.15.0-91.101-generic."));
  EXPECT_TRUE(logger_->Has("DEBUG Reading module info from '" +
                           base::PathJoin({state_.PayloadDir(), info_.Module.Filename}) + "'"));
}

TEST_F(ApplyTest, InsertionMarkerIsLoggedJustBeforeTheInsertion) {
  auto trace = trace_;
  auto st = state_;
  // The marker hook adds a fourth entry to the trace, between "pre" and the insertion. Its stamp
  // check matters because the marker text is built from the stored timestamp, which must therefore
  // exist first.
  kernel_->SetOnMarker(
      [trace, st] { trace->Add(st.PatchInsertionTimestamp().ok() ? "marker(stamped)" : "marker"); });
  ApplyOutcome out = Apply();
  WaitPost();
  EXPECT_FALSE(out.Err) << out.Err.Message();
  auto calls = trace_->Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              ElementsAre("verify", "pre", "marker(stamped)", "insert(stamped)"));
  // The monitor derives the same text from the stored timestamp.
  auto stamp = state_.PatchInsertionTimestamp();
  ASSERT_TRUE(stamp.ok());
  EXPECT_THAT(kernel_->Markers(),
              ElementsAre(kernel::InsertionMarker(info_.Module.Name, stamp.value())));
}

TEST_F(ApplyTest, TransitionCompleteGivesApplied) {
  std::string dir =
      base::PathJoin({host_.LivepatchDir(), kernel::PatchSysfsName(info_.Module.Name)});
  // A "0" in the patch's own transition file is the one difference from the default setup, and it
  // moves the resulting state from applying to applied.
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  ASSERT_FALSE(base::WriteFile(dir + "/transition", "0\n", 0600));
  ApplyOutcome out = Apply();
  WaitPost();
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.State, kPatchStateApplied);
}

TEST_F(ApplyTest, NoInsertionWhileAnotherPatchIsInTransition) {
  struct Case {
    const char* name;
    const char* transition;  // of another patch; nullptr: no such file
    bool blocked;
  };
  const Case cases[] = {
      {"in transition", "1\n", true},
      {"transition done", "0\n", false},
      {"no transition file", nullptr, false},
  };
  const std::string other = host_.Join("livepatch/qkn_Orvalle_5_15_0_91_101_generic_101");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case left behind: a lock file that would refuse the attempt,
    // live-patch entries, and the loaded flag.
    base::RemoveAll(files_->LockDirPath());
    base::RemoveAll(host_.LivepatchDir());
    kernel_->SetLoaded(false);
    trace_ = std::make_shared<Trace>();
    sec_ = std::make_unique<CaptureSecurityLogger>();
    ASSERT_FALSE(base::MkdirAll(other, 0700));
    if (c.transition) {
      ASSERT_FALSE(base::WriteFile(other + "/transition", c.transition, 0600));
    }
    // A harmless marker of an earlier attempt stays as it is while waiting.
    WriteLock("OS_SHUTDOWN\n");

    // The fake kernel keeps its list of images across cases, so the test compares the growth of
    // the list rather than its length.
    const size_t insertedBefore = kernel_->InsertedImages().size();
    ApplyOutcome out = Apply();
    const size_t inserted = kernel_->InsertedImages().size() - insertedBefore;
    if (!c.blocked) {
      WaitPost();
      EXPECT_FALSE(out.Err) << out.Err.Message();
      EXPECT_EQ(inserted, 1u);
      continue;
    }
    EXPECT_EQ(out.State, kPatchStateUnapplied);
    EXPECT_TRUE(out.Err.Same(ErrAnotherPatchInTransition)) << out.Err.Message();
    EXPECT_THAT(trace_->Calls(), ElementsAre("defer"));
    EXPECT_TRUE(trace_->deferErr.Same(ErrAnotherPatchInTransition));
    EXPECT_EQ(inserted, 0u);
    // The untouched marker and the empty event list show that the transition check comes before
    // any handling of a leftover lock file. Otherwise OS_SHUTDOWN would have produced an event and
    // been replaced.
    EXPECT_EQ(LockContent(), "OS_SHUTDOWN\n");
    EXPECT_TRUE(sec_->Details().empty());
    EXPECT_TRUE(logger_->Has("WARNING Another live patch is in transition; will retry."));
  }
}

TEST_F(ApplyTest, FailedChecksMapToStateEventAndMarker) {
  struct Case {
    const char* name;
    Error err;
    PatchState state;
    std::vector<std::string> events;
    bool marker;
  };
  // Formatted into the first case, this gives a message made of the cause, a colon and the
  // sentinel's text. The state is chosen by the wrapped sentinel, not by the wording.
  Error cause = Error::New("module signature mark is invalid");
  std::vector<Case> cases = {
      {"signature",
       base::Errorf("%v: %w", cause, ErrFailedCheckModuleSignature),
       kPatchStateSignatureVerificationFailed,
       {"payloadModule_signature_check_fail"},
       true},
      {"module info",
       base::Errorf("too short: %w", ErrFailedExtractModuleInfo),
       kPatchStatePatchFileError,
       {"payloadModule_module_information_fail"},
       false},
      {"certificate",
       base::Errorf("bad pem: %w", ErrFailedLoadCertificate),
       kPatchStateCertificateError,
       {"payloadModule_load_certificate_fail"},
       false},
      {"other", Error::New("something else"), kPatchStateUnknown, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even an empty lock file refuses the next attempt, so without this removal the second case
    // would stop before it reached the check.
    base::RemoveAll(files_->LockDirPath());
    trace_ = std::make_shared<Trace>();
    sec_ = std::make_unique<CaptureSecurityLogger>();
    Error check = c.err;
    verify_ = [check](const base::Context&, std::string_view) { return check; };

    ApplyOutcome out = Apply();
    EXPECT_EQ(out.State, c.state);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Message(), c.err.Message());
    // Only the text survives.
    EXPECT_FALSE(base::Is(out.Err, ErrFailedCheckModuleSignature));
    EXPECT_THAT(trace_->Calls(), ElementsAre("verify", "defer"));
    EXPECT_EQ(trace_->deferState, c.state);
    EXPECT_EQ(trace_->deferErr.Message(), c.err.Message());
    EXPECT_EQ(sec_->Details(), c.events);
    EXPECT_TRUE(kernel_->InsertedImages().empty());
    EXPECT_TRUE(logger_->Has("ERROR Failed to check module signature " + c.err.Message()));
    // Only a signature failure writes its reason into the lock file, as a keyword line followed by
    // the message. The other failures leave the lock file present but empty.
    EXPECT_EQ(LockContent(), c.marker ? "SIGNATURE_CHECK_FAILED\n" + c.err.Message() : "");
  }
}

TEST_F(ApplyTest, RealSignatureCheck) {
  struct Case {
    const char* signer;
    bool carry_cert;
    PatchState state;
  };
  // The 2016 certificate has expired and still verifies; a signer that is
  // not built in fails even when its certificate travels with the signature.
  const std::vector<Case> cases = {
      {"qn_signing_2025", false, kPatchStateApplying},
      {"qn_signing_2016", false, kPatchStateApplying},
      {"untrusted", true, kPatchStateSignatureVerificationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer);
    base::RemoveAll(files_->LockDirPath());
    kernel_->SetLoaded(false);
    trace_ = std::make_shared<Trace>();
    std::string module = testing::SignedModule(kModuleBytes, c.signer, c.carry_cert);
    WriteModule(module);
    // Replaces the accepting default with the real CheckSignature, so the outcome depends on the
    // signature appended to the module file.
    verify_ = [](const base::Context& ctx, std::string_view m) { return CheckSignature(ctx, m); };
    ApplyOutcome out = Apply();
    EXPECT_EQ(out.State, c.state) << out.Err.Message();
    if (c.state == kPatchStateApplying) {
      WaitPost();
      EXPECT_FALSE(out.Err);
      ASSERT_FALSE(kernel_->InsertedImages().empty());
      // The image is compared with the whole file, signature included, since nothing is stripped
      // before the insertion. back() picks this case's image because earlier ones stay in the
      // list.
      EXPECT_EQ(kernel_->InsertedImages().back(), module);
    } else {
      EXPECT_TRUE(out.Err);
      EXPECT_THAT(LockContent(), ::testing::StartsWith("SIGNATURE_CHECK_FAILED\n"));
    }
  }
}

TEST_F(ApplyTest, SignatureFailureBlocksTheNextAttempt) {
  verify_ = [](const base::Context&, std::string_view) {
    return base::Errorf("bad: %w", ErrFailedCheckModuleSignature);
  };
  EXPECT_EQ(Apply().State, kPatchStateSignatureVerificationFailed);
  // The second attempt would pass the check, so its refusal can come only from the lock file. The
  // trace confirms this: it holds "defer" and no "verify".
  verify_ = nullptr;
  trace_ = std::make_shared<Trace>();
  ApplyOutcome out = Apply();
  EXPECT_EQ(out.State, kPatchStateUnapplied);
  EXPECT_THAT(trace_->Calls(), ElementsAre("defer"));
  EXPECT_THAT(LockContent(), ::testing::StartsWith("SIGNATURE_CHECK_FAILED\n"));
}

TEST_F(ApplyTest, LeftoverLockFiles) {
  struct Case {
    const char* content;
    bool loads;
    std::vector<std::string> events;
  };
  // The first line of the file decides. OS_SHUTDOWN and NO_CONFIRMATION let the patch in again,
  // while empty, unknown, KERNEL_BUG and SIGNATURE_CHECK_FAILED contents refuse it.
  const std::vector<Case> cases = {
      {"", false, {"lockfile_detected"}},
      {"KERNEL_BUG\nBUG: oops", false, {"lockfile_detected"}},
      {"SIGNATURE_CHECK_FAILED\nbad", false, {"lockfile_detected"}},
      {"whatever this is", false, {"lockfile_detected"}},
      {"OS_SHUTDOWN\n",
       true,
       {"os_shutdown_message_detected", "payloadModule_authentication_succeeded",
        "loaded_patch_module"}},
      {"NO_CONFIRMATION\n",
       true,
       {"payloadModule_authentication_succeeded", "loaded_patch_module"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteLock(c.content);
    kernel_->SetLoaded(false);
    trace_ = std::make_shared<Trace>();
    sec_ = std::make_unique<CaptureSecurityLogger>();
    // The context carries the logger, so both are replaced together. A fresh logger is needed
    // because the refusing cases compare the complete list of lines.
    logger_ = std::make_shared<CaptureLogger>();
    ctx_ = logging::ContextWithLogger(base::Background(), logger_);

    ApplyOutcome out = Apply();
    EXPECT_EQ(sec_->Details(), c.events);
    EXPECT_EQ(trace_->defers, 1);
    if (c.loads) {
      WaitPost();
      EXPECT_FALSE(out.Err);
      EXPECT_EQ(LockContent(), "");  // removed, then taken anew
    } else {
      EXPECT_EQ(out.State, kPatchStateUnapplied);
      EXPECT_EQ(out.Err.Message(), base::Format("lock file %q already exists", Lock().Path()));
      EXPECT_THAT(trace_->Calls(), ElementsAre("defer"));
      EXPECT_EQ(LockContent(), c.content);
      EXPECT_THAT(
          logger_->Lines(),
          ElementsAre("ERROR Not inserting module. It may have caused kernel crash or failed "
                      "signature verification!",
                      base::Format("INFO To override this warning, remove file %q.", Lock().Path())));
    }
    bool warned = logger_->Has(
        "WARNING Patch application could not be confirmed previously. This may indicate a problem "
        "with the kernel's vexlor subsystem or that the kernel is taking an unusually long time "
        "to apply the patch. Proceeding with patch application anyways.");
    // Compared in both directions, so the warning must appear for NO_CONFIRMATION and must be
    // absent for every other content.
    EXPECT_EQ(warned, std::string(c.content) == "NO_CONFIRMATION\n");
  }
}

TEST_F(ApplyTest, LockDirectoryThatCannotBeCreatedRefuses) {
  ASSERT_FALSE(base::MkdirAll(files_->commonDir(), 0700));
  // A regular file where the directory belongs makes creating the directory fail. The attempt is
  // then refused with the same security event as an existing lock file, although no lock could be
  // looked at.
  ASSERT_FALSE(base::WriteFile(files_->LockDirPath(), "not a directory", 0600));
  ApplyOutcome out = Apply();
  EXPECT_EQ(out.State, kPatchStateUnapplied);
  EXPECT_THAT(out.Err.Message(), ::testing::StartsWith("cannot create lock directory: "));
  EXPECT_THAT(sec_->Details(), ElementsAre("lockfile_detected"));
  EXPECT_THAT(trace_->Calls(), ElementsAre("defer"));
}

TEST_F(ApplyTest, MissingModuleLeavesEmptyLockThatBlocks) {
  std::string path = base::PathJoin({state_.PayloadDir(), info_.Module.Filename});
  ASSERT_FALSE(base::RemoveFile(path));
  ApplyOutcome out = Apply();
  EXPECT_EQ(out.State, kPatchStateUnapplied);
  EXPECT_EQ(out.Err.Message(), "open " + path + ": no such file or directory");
  EXPECT_THAT(trace_->Calls(), ElementsAre("defer"));
  // The lock is taken before the module is read, so a failed read leaves it behind. Restoring the
  // module is therefore not enough for the second attempt below.
  EXPECT_TRUE(Lock().IsEmpty());

  WriteModule(kModuleBytes);
  trace_ = std::make_shared<Trace>();
  out = Apply();
  EXPECT_EQ(out.State, kPatchStateUnapplied);
  EXPECT_THAT(out.Err.Message(), HasSubstr("already exists"));
}

TEST_F(ApplyTest, TaintAndTimestampProblemsOnlyWarn) {
  struct Case {
    bool tainted;
    Error scanErr;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, {}, "WARNING System contains non-vexlor tainted modules."},
      {false, Error::New("open /proc/modules: permission denied"),
       "ERROR Failed to scan modules: open /proc/modules: permission denied."},
  };
  // The insertion timestamp cannot be replaced: a directory is in its way.
  ASSERT_FALSE(base::MkdirAll(files_->PatchInsertionTimestampPath() + "/x", 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::RemoveAll(files_->LockDirPath());
    kernel_->SetLoaded(false);
    kernel_->SetTainted(c.tainted, c.scanErr);
    trace_ = std::make_shared<Trace>();
    ApplyOutcome out = Apply();
    WaitPost();
    EXPECT_FALSE(out.Err) << out.Err.Message();
    EXPECT_TRUE(logger_->Has(c.line));
    // One image after the first case and two after the second: neither the taint result nor the
    // failed timestamp write stops the insertion, and the fake kernel keeps both images.
    EXPECT_EQ(kernel_->InsertedImages().size(), &c == &cases[0] ? 1u : 2u);
  }
  bool warned = false;
  for (const auto& l : logger_->Lines()) {
    warned |= l.rfind("WARNING Cannot write patch insertion timestamp: ", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

TEST_F(ApplyTest, KernelRefusalGivesDerivedState) {
  kernel_->SetInsertError(Error::New("cannot execute initModule syscall: file exists"));
  ApplyOutcome out = Apply();
  // Installed and locked but not loaded.
  EXPECT_EQ(out.State, kPatchStateApplyFailed);
  EXPECT_EQ(out.Err.Message(),
            "cannot apply update: cannot execute initModule syscall: file exists");
  EXPECT_THAT(trace_->Calls(), ElementsAre("verify", "pre", "insert(stamped)", "defer"));
  EXPECT_EQ(trace_->deferState, kPatchStateApplyFailed);
  EXPECT_THAT(sec_->Details(), ElementsAre("payloadModule_authentication_succeeded"));
  EXPECT_TRUE(Lock().IsEmpty());
}

TEST_F(ApplyTest, UnexpectedFailuresBecomePanic) {
  struct Case {
    const char* name;
    std::function<void()> preThrow;
    std::function<void()> insertThrow;
    std::string description;
    std::vector<std::string> calls;
  };
  // A std::exception is described by its what() text, and any other thrown type by "unknown
  // exception". The first case thus ends with the message: Panicked: "boom": Panicked while
  // applying payload.
  const std::vector<Case> cases = {
      {"pre-apply throws",
       [] { throw std::runtime_error("boom"); },
       nullptr,
       "boom",
       {"verify", "pre", "defer"}},
      {"insertion throws something odd",
       nullptr,
       [] { throw 42; },
       "unknown exception",
       {"verify", "pre", "insert(stamped)", "defer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::RemoveAll(files_->LockDirPath());
    trace_ = std::make_shared<Trace>();
    pre_throw_ = c.preThrow;
    insert_throw_ = c.insertThrow;
    ApplyOutcome out = Apply();
    EXPECT_EQ(out.State, kPatchStatePanic);
    EXPECT_EQ(out.Err.Message(),
              base::Format("Panicked: %q: Panicked while applying payload", c.description));
    // Unlike the errors of the module check, this one still wraps its sentinel, both in the
    // outcome and in what the deferred function receives.
    EXPECT_TRUE(base::Is(out.Err, ErrPanicWhileApplyingPayload));
    EXPECT_EQ(trace_->Calls(), c.calls);
    EXPECT_EQ(trace_->defers, 1);
    EXPECT_EQ(trace_->deferState, kPatchStatePanic);
    EXPECT_TRUE(base::Is(trace_->deferErr, ErrPanicWhileApplyingPayload));
    EXPECT_TRUE(
        logger_->Has(base::Format("NOTICE Panicked while applying payload: %q.", c.description)));
  }
}

TEST_F(ApplyTest, ThrowingDeferredFunctionIsCalledOnce) {
  ApplyCurrentPayloadParams p = Params();
  int calls = 0;
  // Replaces only the deferred hook. Its exception must neither reach the caller nor trigger a
  // second call, and the outcome of the successful insertion stays as it was.
  p.DeferFunc = [&calls](const base::Context&, const PatchState&, const Error&) {
    ++calls;
    throw std::runtime_error("defer failed");
  };
  ApplyOutcome out = ApplyCurrentPayload(ctx_, p);
  WaitPost();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(out.Err);
}

TEST(ReadModule, JoinsPathAndReadsWholeFile) {
  base::TempDir tmp;
  ASSERT_FALSE(base::WriteFile(tmp.Join("m.ko"), std::string("a\0b", 3), 0600));
  // The directory is passed with a trailing slash to check the joining of the path, and the NUL
  // inside the content shows that reading does not stop there.
  auto m = ReadModule(base::Background(), tmp.path() + "/", "m.ko");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, std::string("a\0b", 3));
  auto missing = ReadModule(base::Background(), tmp.path(), "none.ko");
  EXPECT_TRUE(base::IsNotExist(missing.err()));
}

// The module is held in a buffer of its own size: a buffer grown while
// reading holds up to twice the module for a moment.
TEST(ReadModule, BufferIsTheFileSize) {
  base::TempDir tmp;
  for (size_t size : {size_t{0}, size_t{4096}, size_t{(3 << 20) + 7}}) {
    std::string content(size, 'm');
    ASSERT_FALSE(base::WriteFile(tmp.Join("m.ko"), content, 0600));
    auto m = ReadModule(base::Background(), tmp.path(), "m.ko");
    ASSERT_TRUE(m.ok()) << size;
    EXPECT_EQ(*m, content);
    // The 15 allows for the characters a std::string can hold without allocating, which matters
    // for the empty file. For the largest size, 3145735 bytes, a buffer grown by doubling would
    // exceed the limit.
    EXPECT_LE(m->capacity(), std::max<size_t>(size, 15)) << size;
  }
}

}  // namespace
}  // namespace vexlor::vexlor

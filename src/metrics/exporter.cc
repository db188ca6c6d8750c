// The counters, the textfile and the process's exporter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "logging/logging.h"
#include "metrics/metrics.h"

namespace vexlor::metrics {

// ---- Counters -----------------------------------------------------------------

void Counters::CountCheck(CheckOutcome o) {
  // The outcome's number is its slot, so a new outcome needs a slot of its own. Relaxed order is
  // enough because no other data is published through a counter.
  checks_[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
}

void Counters::CountRefresh(RefreshOutcome o) {
  refreshes_[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
}

void Counters::NoteCheckSuccess(const base::Time& at) {
  // Only whole seconds are kept: 1766000000.9 is stored as 1766000000.
  last_success_.store(at.Unix(), std::memory_order_relaxed);
}

std::array<uint64_t, kCheckOutcomeWords.size()> Counters::Checks() const {
  std::array<uint64_t, kCheckOutcomeWords.size()> out{};
  // The slots are loaded one after another, so counts made meanwhile may show in a later slot and
  // not in an earlier one.
  for (size_t i = 0; i < out.size(); i++) out[i] = checks_[i].load(std::memory_order_relaxed);
  return out;
}

std::array<uint64_t, kRefreshOutcomeWords.size()> Counters::Refreshes() const {
  std::array<uint64_t, kRefreshOutcomeWords.size()> out{};
  for (size_t i = 0; i < out.size(); i++) out[i] = refreshes_[i].load(std::memory_order_relaxed);
  return out;
}

base::Time Counters::LastCheckSuccess() const {
  const int64_t s = last_success_.load(std::memory_order_relaxed);
  // Zero stands for no success yet and is handed out as the zero time.
  return s == 0 ? base::Time() : base::Time::FromUnix(s);
}

// ---- TextfileWriter -------------------------------------------------------------

namespace {

// Writes all of `data` to `fd`.
base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted call wrote nothing, so the same bytes are tried again; after a short write
    // the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsErr("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

}  // namespace

// The temporary file lies in the target's own directory, so the rename can replace the target in
// one step. Both paths are built from the member dir_, because the parameter has already been
// moved from.
TextfileWriter::TextfileWriter(std::string dir)
    : dir_(std::move(dir)),
      path_(base::PathJoin({dir_, kTextfileName})),
      tmp_(base::PathJoin({dir_, "." + std::string(kTextfileName) + ".tmp"})) {}

base::Result<bool> TextfileWriter::Write(std::string_view text) {
  // The comparison is with the text last written, not with the file on disk.
  if (written_ && *written_ == text) return false;
  if (!base::IsDir(dir_)) {
    // Written again once the directory is there.
    written_.reset();
    return false;
  }
  const auto failed = [&](const base::Error& err) {
    // With the text forgotten, the next call tries again even when its text is the same.
    written_.reset();
    return base::Result<bool>(false, base::Errorf("cannot write %q: %v", path_, err));
  };
  // A temporary file left by a daemon killed in the middle is replaced.
  if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) {
    return failed(base::OsErr("remove", tmp_, errno));
  }
  base::UniqueFd fd(
      ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return failed(base::OsErr("open", tmp_, errno));
  // node_exporter runs as its own user: the file must be readable by others,
  // whatever the daemon's creation mask (077) left of the mode.
  if (::fchmod(fd.get(), 0644) != 0) {
    // The error is built first, since unlink may overwrite errno.
    base::Error err = base::OsErr("chmod", tmp_, errno);
    ::unlink(tmp_.c_str());
    return failed(err);
  }
  if (base::Error err = WriteAll(fd.get(), text, tmp_)) {
    ::unlink(tmp_.c_str());
    return failed(err);
  }
  // release() gives up ownership, so the descriptor is not closed a second time when fd goes out
  // of scope. The result is checked because close can still report a failed write.
  if (::close(fd.release()) != 0) {
    base::Error err = base::OsErr("close", tmp_, errno);
    ::unlink(tmp_.c_str());
    return failed(err);
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    base::Error err = base::OsErr("rename", tmp_, errno);
    ::unlink(tmp_.c_str());
    return failed(err);
  }
  written_ = std::string(text);
  return true;
}

base::Error TextfileWriter::Remove() {
  written_.reset();
  // Both codes mean that there is no such file, which is the wanted state.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return base::OsErr("remove", path_, errno);
  }
  return base::Error();
}

// ---- Exporter -------------------------------------------------------------------

Exporter::Exporter(std::string textfileDir, base::Time start) : start_(start) {
  // Without a directory writer_ stays empty, and Changed returns before it asks the source for a
  // snapshot.
  if (!textfileDir.empty()) writer_.emplace(std::move(textfileDir));
}

void Exporter::Attach(Source* source) {
  std::lock_guard l(mu_);
  source_ = source;
}

void Exporter::Detach(Source* source) {
  std::lock_guard l(mu_);
  // A late Detach of an earlier source leaves its successor attached. As Changed holds the same
  // lock through its snapshot, no snapshot on another thread still uses the source once Detach
  // returns.
  if (source_ == source) source_ = nullptr;
}

void Exporter::Changed(const base::Context& ctx) {
  std::lock_guard l(mu_);
  if (!writer_ || !source_ || withdrawn_) return;
  auto wrote = writer_->Write(Render(source_->MetricsSnapshot(ctx)));
  if (!wrote.ok()) {
    logging::Warning(ctx, "Cannot write the metrics file for node_exporter: %v.", wrote.err());
  } else if (wrote.value()) {
    logging::Debug(ctx, "Metrics file %q written.", writer_->Path());
  }
}

void Exporter::Withdraw(const base::Context& ctx) {
  std::lock_guard l(mu_);
  if (withdrawn_) return;
  // Set before the removal and kept even if that fails, so no later Changed can bring the file
  // back.
  withdrawn_ = true;
  if (!writer_) return;
  if (base::Error err = writer_->Remove()) {
    logging::Warning(ctx, "Cannot remove the metrics file for node_exporter: %v.", err);
  }
}

}  // namespace vexlor::metrics

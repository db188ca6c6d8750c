// Byte sinks for downloads: the destination of a payload and its running
// hash.
//
//   base::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
//   FdWriter dest(fd.get(), path);
//   Sha256Writer sum;
//   Error err = client->DownloadPayload(ctx, url, dest, &sum);
//   if (!err && sum.HexDigest() != expected) ...
//
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::apiclient {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual base::Error Write(std::string_view data) = 0;
  // The whole length the answer declares, before its first Write; not
  // called when it declares none.
  virtual void ExpectSize(int64_t total) { (void)total; }
};

// Writes to a file descriptor it does not own. Errors: "write <name>: <reason>"
// (base::OsError).
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error Write(std::string_view data) override;
  void ExpectSize(int64_t total) override { expected_ = total; }

  // The declared length (-1: none) and the bytes written so far: what a
  // message about a full disk can tell.
  int64_t expected() const { return expected_; }
  int64_t written() const { return written_; }

 private:
  int fd_;
  std::string name_;
  int64_t expected_ = -1;
  int64_t written_ = 0;
};

// Collects everything in memory (tests, small bodies).
class StringWriter : public Writer {
 public:
  base::Error Write(std::string_view data) override {
    data_.append(data);
    return base::Error();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// A running SHA-256.
class Sha256Writer : public Writer {
 public:
  Sha256Writer();
  ~Sha256Writer() override;
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;
  base::Error Write(std::string_view data) override;
  // Lower-case hexadecimal digest of everything written so far.
  std::string HexDigest() const;

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace vexlor::apiclient

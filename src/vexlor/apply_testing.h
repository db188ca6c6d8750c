// Test doubles for code that applies patches: a kernel whose insertion the
// test controls, loggers that keep what they are given, and modules signed
// with the test keys of testdata/signing. Header-only; for tests only (link
// OpenSSL::Crypto; VEXLORD_TESTDATA must name the testdata directory).
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "kernel/kernel.h"
#include "logging/testing/capture.h"
#include "logging/logging.h"

namespace vexlor::vexlor::testing {

// A kernel that records every module given to InsertModule. A successful
// insertion makes IsModuleInserted true for every name and, as the kernel's
// live-patch core does, shows the patch as enabled in the live-patch
// directory given to SetLivepatch.
class RecordingKernel : public kernel::SystemKernel {
 public:
  base::Error InsertModule(std::string_view module) override {
    std::function<void()> before;
    {
      std::lock_guard<std::mutex> l(mu_);
      inserted_images_.emplace_back(module);
      before = before_insert_;
    }
    if (before) before();
    std::lock_guard<std::mutex> l(mu_);
    if (insert_err_) return insert_err_;
    loaded_ = true;
    if (!livepatch_dir_.empty()) {
      const std::string dir = livepatch_dir_ + "/" + kernel::PatchSysfsName(patch_name_);
      if (base::Error err = base::MkdirAll(dir, 0755)) return err;
      if (base::Error err = base::WriteFile(dir + "/enabled", "1\n", 0644)) return err;
    }
    return base::Error();
  }
  // After a successful insertion, <dir>/<sysfs name of moduleName>/enabled
  // reads 1.
  void SetLivepatch(std::string dir, std::string moduleName) {
    std::lock_guard<std::mutex> l(mu_);
    livepatch_dir_ = std::move(dir);
    patch_name_ = std::move(moduleName);
  }
  // Records the marker; `on_marker` (SetOnMarker) runs first.
  base::Error WriteLogMarker(std::string_view message) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      markers_.emplace_back(message);
      hook = on_marker_;
    }
    if (hook) hook();
    return base::Error();
  }
  void SetOnMarker(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    on_marker_ = std::move(fn);
  }
  std::vector<std::string> markers() {
    std::lock_guard<std::mutex> l(mu_);
    return markers_;
  }
  base::Result<bool> IsModuleInserted(std::string_view) override {
    std::lock_guard<std::mutex> l(mu_);
    if (modules_err_) return base::Result<bool>(false, modules_err_);
    return loaded_;
  }
  base::Result<bool> IsPatchInserted(std::string_view, std::optional<std::string_view>) override {
    return false;
  }
  base::Result<std::string> ParseBufferBugs(double, std::optional<std::string_view>) override {
    return std::string();
  }
  void StreamLogs(const base::Context&, kernel::LogChan&, kernel::ErrChan&) override {}
  base::Result<bool> SystemIsTainted() override {
    std::lock_guard<std::mutex> l(mu_);
    if (taint_err_) return base::Result<bool>(false, taint_err_);
    return tainted_;
  }
  base::Result<std::string> Version() override {
    std::lock_guard<std::mutex> l(mu_);
    return version_;
  }

  void SetInsertError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    insert_err_ = std::move(e);
  }
  // Runs inside InsertModule before the outcome (may throw).
  void SetBeforeInsert(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    before_insert_ = std::move(fn);
  }
  void SetTainted(bool tainted, base::Error err = {}) {
    std::lock_guard<std::mutex> l(mu_);
    tainted_ = tainted;
    taint_err_ = std::move(err);
  }
  void SetLoaded(bool loaded) {
    std::lock_guard<std::mutex> l(mu_);
    loaded_ = loaded;
  }
  void SetModulesError(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    modules_err_ = std::move(e);
  }
  void SetVersion(base::Result<std::string> v) {
    std::lock_guard<std::mutex> l(mu_);
    version_ = std::move(v);
  }
  std::vector<std::string> inserted_images() {
    std::lock_guard<std::mutex> l(mu_);
    return inserted_images_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> inserted_images_;
  std::string livepatch_dir_, patch_name_;
  std::vector<std::string> markers_;
  std::function<void()> on_marker_;
  std::function<void()> before_insert_;
  base::Error insert_err_;
  bool loaded_ = false;
  base::Error modules_err_;
  bool tainted_ = false;
  base::Error taint_err_;
  base::Result<std::string> version_ = std::string("5.15.0-91.101-generic");
};

using CaptureLogger = logging::testing::CaptureLogger;
using CaptureSecurityLogger = logging::testing::CaptureSecurityLogger;

// ---- Signed modules ----------------------------------------------------------

inline std::string ReadTestdata(const std::string& relative) {
  std::ifstream in(std::string(VEXLORD_TESTDATA) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A module image: `content` followed by a detached DER SignedData over it
// made with the test key `signer` (testdata/signing/<signer>.key/.pem), the
// descriptor and the marker. With `carry_cert` the signer's certificate is
// put into the signature as well.
inline std::string SignedModule(const std::string& content,
                                const std::string& signer = "qn_signing_2025",
                                bool carry_cert = false) {
  std::string pem = ReadTestdata("signing/" + signer + ".pem");
  std::string key_pem = ReadTestdata("signing/" + signer + ".key");
  BIO* cb = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key) return "";
  unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOATTR;
  if (!carry_cert) flags |= CMS_NOCERTS;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, cert, key, EVP_sha256(), flags);
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_final(cms, data, nullptr, flags);
  BIO_free(data);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string sig = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  EVP_PKEY_free(key);
  X509_free(cert);

  // Descriptor: algo, hash, id type 2 (PKCS #7), signer and key id lengths,
  // three pad bytes, the big-endian signature length; then the marker.
  std::string m = content + sig;
  m += std::string("\0\0\x02\0\0\0\0\0", 8);
  uint32_t len = static_cast<uint32_t>(sig.size());
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((len >> shift) & 0xff);
  return m + "~Module signature appended~\n";
}

}  // namespace vexlor::vexlor::testing

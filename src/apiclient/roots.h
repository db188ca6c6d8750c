// Trust roots of the service clients.
//
// RootCerts() is the one certificate pool of the process, shared by every
// client and every TLS handshake (HTTPS servers and HTTPS proxies alike).
// It is built on first use, or earlier by InitRootCerts(ctx) at start-up:
//   1. the operating system's trust store (the first readable bundle file
//      of the usual places, SSL_CERT_FILE overriding them; else the PEM
//      files of the usual directories, SSL_CERT_DIR overriding them); when
//      nothing can be had, the debug line "setting default cert pool to an
//      empty cert pool as the system certs could not be acquired" is logged
//      and the pool starts empty;
//   2. the certificates built into the program (BuiltinCerts(): every PEM
//      file of the source directory apiclient/roots/, embedded at build
//      time in the order of their file names; drop a file there to add one).
//      The set is meant to hold DigiCert SHA2 Secure Server CA, Let's
//      Encrypt R3, R4, E1, E2 and DigiCert TLS RSA SHA256 2020 CA1 (and
//      current successors of the expired ones); only R3 and E1 are there
//      so far.
// Every certificate in the pool is a trust anchor, intermediates included:
// a chain that reaches one verifies even without the root above it.
// Configured "ca-certs" are added with AppendCertsFromPEM and stay until the
// process ends. A certificate the pool already holds is not added again.
//
// Thread rules: a CertPool may be read by handshakes on any thread while
// certificates are added on another (OpenSSL locks its store; the pool's own
// bookkeeping has a mutex).
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/proxy.h"
#include "base/context.h"
#include "base/error.h"

namespace vexlor::apiclient {

// One certificate built into the program: its file name and PEM text.
struct BuiltinCert {
  std::string_view file;
  std::string_view pem;
};
// All of them, ordered by file name (generated at build time).
const std::vector<BuiltinCert>& BuiltinCerts();

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // The OpenSSL store (reference held by the pool). Verification flags:
  // partial chains allowed, so every member is an anchor.
  X509_STORE* store() const { return store_; }

  // Adds `cert` (the pool takes its own reference). False when the pool
  // already holds it (same DER bytes).
  bool AddCert(X509* cert);
  // Adds every certificate of the PEM blocks of `pem`; blocks of another
  // type, with headers, or that do not parse are skipped. Returns how many
  // certificates were found (newly added or already held).
  int AppendCertsFromPEM(std::string_view pem);
  // Number of distinct certificates held.
  size_t size() const;
  bool Contains(X509* cert) const;

 private:
  X509_STORE* store_;
  mutable std::mutex mu_;
  std::set<std::string> der_;  // DER of every certificate held
};

// Where the operating system's trust store is looked for.
struct SystemTrustSources {
  std::vector<std::string> files;  // first readable one with certificates wins
  std::vector<std::string> dirs;   // used only when no file gave any
};
// The usual places of Linux distributions; SSL_CERT_FILE and SSL_CERT_DIR
// (colon-separated) replace the files and the directories.
SystemTrustSources DefaultSystemTrustSources(const Getenv& getenv = ProcessGetenv());

// Adds the system certificates of `src` to `pool`. Returns how many were
// found; an error when none could be had.
base::Result<int> LoadSystemCerts(CertPool* pool, const SystemTrustSources& src);

// A pool built the way RootCerts() is (system store or the debug line and an
// empty pool, then `builtin`). Exposed for tests.
std::unique_ptr<CertPool> BuildRootPool(const base::Context& ctx, const SystemTrustSources& src,
                                        const std::vector<BuiltinCert>& builtin);

// Builds the process-wide pool now (logging through ctx); later calls and
// RootCerts() return the same pool.
CertPool& InitRootCerts(const base::Context& ctx);
// The process-wide pool (built with a background context on first use).
CertPool& RootCerts();

// Parses the PEM blocks of type CERTIFICATE of `pem` (skipping what does
// not parse). The caller owns the returned references (X509_free).
std::vector<X509*> ParsePEMCertificates(std::string_view pem);

}  // namespace vexlor::apiclient

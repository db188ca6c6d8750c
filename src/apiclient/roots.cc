/*
 * Collects the root certificates that the process trusts in one pool around an OpenSSL store. PEM
 * text is split into blocks, decoded to DER and parsed, and the DER bytes then serve as the key
 * that keeps duplicates out of the store. The pool is filled from the system's files or
 * directories first and from the built-in certificates after that. InitRootCerts does this once
 * per process, and later calls get the same pool.
 */
#include "apiclient/roots.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "logging/logging.h"

namespace vexlor::apiclient {

namespace {

// With a null buffer i2d_X509 allocates one itself, which has to be released with OPENSSL_free. An
// empty result means that encoding failed.
std::string DerOf(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// Base64 body of one PEM block to DER; false on a malformed body.
bool DecodeBase64(std::string_view body, std::string* out) {
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return false;
  std::string buf(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QUI=" returns
  // 3, has one pad character and leaves the two bytes "AB".
  size_t pad = 0;
  if (clean.back() == '=') pad++;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') pad++;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

}  // namespace

// The caller owns the returned certificates and must release each with X509_free. Blocks that
// can't be read are skipped, so one bad block doesn't cost the others.
std::vector<X509*> ParsePEMCertificates(std::string_view pem) {
  std::vector<X509*> certs;
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while (true) {
    size_t b = pem.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t type_start = b + kBegin.size();
    size_t type_end = pem.find("-----", type_start);
    if (type_end == std::string_view::npos) break;
    std::string_view type = pem.substr(type_start, type_end - type_start);
    // A line break inside the type means that the dashes found belong to a later line. Searching
    // again right after this marker keeps a proper block further on from being swallowed.
    if (type.find('\n') != std::string_view::npos) {
      pos = type_start;
      continue;
    }
    size_t body_start = type_end + 5;
    std::string end_line = "-----END " + std::string(type) + "-----";
    size_t e = pem.find(end_line, body_start);
    // Without its END line only this BEGIN line is passed over; blocks after it are still read.
    if (e == std::string_view::npos) {
      pos = body_start;
      continue;
    }
    pos = e + end_line.size();
    std::string_view body = pem.substr(body_start, e - body_start);
    // Blocks with headers ("Proc-Type: ...") are not plain certificates.
    if (type != "CERTIFICATE" || body.find(':') != std::string_view::npos) continue;
    std::string der;
    if (!DecodeBase64(body, &der)) continue;
    // d2i_X509 moves p past the bytes it has used, which is what the length check below relies on.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(cert);  // trailing bytes: not one certificate
      continue;
    }
    certs.push_back(cert);
  }
  return certs;
}

CertPool::CertPool() : store_(X509_STORE_new()) {
  // PARTIAL_CHAIN lets a chain end at any certificate in the store, not only at a self-signed one.
  // TRUSTED_FIRST prefers the store's certificates to those the peer sends.
  X509_STORE_set_flags(store_, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
}

CertPool::~CertPool() { X509_STORE_free(store_); }

// Returns false for a duplicate as well as for a certificate that can't be encoded. The caller
// keeps its own reference either way.
bool CertPool::AddCert(X509* cert) {
  std::string der = DerOf(cert);
  if (der.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!der_.insert(der).second) return false;
  // OpenSSL fills a certificate's extension cache (key identifiers, basic
  // constraints) on first use, behind a check of a flag made without a lock.
  // Filled here, before the pool is shared, concurrent handshakes only ever
  // read it.
  X509_check_purpose(cert, -1, 0);
  X509_STORE_add_cert(store_, cert);  // takes its own reference
  return true;
}

// The count includes certificates the pool already had, so LoadSystemCerts can tell a usable file
// from one without certificates.
int CertPool::AppendCertsFromPEM(std::string_view pem) {
  int found = 0;
  for (X509* cert : ParsePEMCertificates(pem)) {
    AddCert(cert);
    X509_free(cert);
    found++;
  }
  return found;
}

size_t CertPool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return der_.size();
}

// Compares encodings, not pointers, so a separately parsed copy is found too.
bool CertPool::Contains(X509* cert) const {
  std::string der = DerOf(cert);
  std::lock_guard<std::mutex> lock(mu_);
  return der_.count(der) != 0;
}

// Each variable replaces its whole default list instead of adding to it. Empty parts of
// SSL_CERT_DIR are dropped: "/a::/b" gives /a and /b.
SystemTrustSources DefaultSystemTrustSources(const Getenv& getenv) {
  SystemTrustSources src;
  std::string file = getenv("SSL_CERT_FILE");
  if (!file.empty()) {
    src.files = {file};
  } else {
    src.files = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
    };
  }
  std::string dirs = getenv("SSL_CERT_DIR");
  if (!dirs.empty()) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      std::string d =
          dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!d.empty()) src.dirs.push_back(d);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    src.dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"};
  }
  return src;
}

// The first file that yields a certificate ends the search, and directories are read only if no
// file did. All directories are then read, and a certificate found under two names counts twice
// but is stored once.
base::Result<int> LoadSystemCerts(CertPool* pool, const SystemTrustSources& src) {
  for (const std::string& f : src.files) {
    auto data = base::ReadFile(f);
    if (!data.ok()) continue;
    int n = pool->AppendCertsFromPEM(*data);
    if (n > 0) return n;
  }
  int n = 0;
  for (const std::string& d : src.dirs) {
    auto names = base::ReadDir(d);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      std::string path = base::PathJoin({d, name});
      if (base::IsDir(path)) continue;
      auto data = base::ReadFile(path);
      if (data.ok()) n += pool->AppendCertsFromPEM(*data);
    }
  }
  if (n > 0) return n;
  return base::Error::New("no system certificates found");
}

std::unique_ptr<CertPool> BuildRootPool(const base::Context& ctx, const SystemTrustSources& src,
                                        const std::vector<BuiltinCert>& builtin) {
  auto pool = std::make_unique<CertPool>();
  if (!LoadSystemCerts(pool.get(), src).ok()) {
    logging::Debug(ctx,
                   "setting default cert pool to an empty cert pool as the system certs could not "
                   "be acquired");
  }
  // These are added even when no system certificates were found, so that failure is only logged.
  for (const BuiltinCert& c : builtin) pool->AppendCertsFromPEM(c.pem);
  return pool;
}

namespace {
std::once_flag root_once;
CertPool* root_pool = nullptr;
}  // namespace

// Concurrent first callers wait until the pool is complete. Only the call that builds it uses its
// ctx.
CertPool& InitRootCerts(const base::Context& ctx) {
  std::call_once(root_once, [&] {
    // Lives as long as the process: handshakes on other threads may still
    // use it while static destructors run.
    root_pool = BuildRootPool(ctx, DefaultSystemTrustSources(), BuiltinCerts()).release();
  });
  return *root_pool;
}

CertPool& RootCerts() { return InitRootCerts(base::Background()); }

}  // namespace vexlor::apiclient

/*
 * Makes short-lived P-256 certificates in memory: self-signed roots, intermediates and server
 * leaves. An issuing method creates a key and a bare certificate, sets the issuer name, adds
 * extensions and signs with the issuer's key. Each issued object also carries the PEM of the
 * intermediates above it, so a server can present a chain that leads to the root.
 */
#include "apiclient/testing/testca.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace vexlor::apiclient::testing {

namespace {

// Shared by all issuers and atomic, so certificates made on different threads still get distinct
// serial numbers.
std::atomic<long> serial{1000};

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// The context names both certificates because some values are computed: "hash" comes from the
// subject's public key, which must be set by then, and "keyid:always" copies the issuer's subject
// key identifier.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string PEMOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  key_ = NewKey();
  cert_ = NewCert(name, key_);
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  AddExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert_, cert_, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions; a later change would
  // invalidate it.
  X509_sign(cert_, key_, EVP_sha256());
  root_ = true;
}

TestCA::TestCA(TestCA&& o) noexcept
    : cert_(o.cert_), key_(o.key_), chain_(std::move(o.chain_)), root_(o.root_) {
  // Cleared so that only the new owner frees the certificate and key.
  o.cert_ = nullptr;
  o.key_ = nullptr;
}

TestCA::~TestCA() {
  if (cert_) X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
}

TestCA TestCA::IssueCA(const std::string& name) const {
  TestCA ca{Blank{}};
  ca.key_ = NewKey();
  ca.cert_ = NewCert(name, ca.key_);
  X509_set_issuer_name(ca.cert_, X509_get_subject_name(cert_));
  AddExt(ca.cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca.cert_, cert_, NID_subject_key_identifier, "hash");
  AddExt(ca.cert_, cert_, NID_authority_key_identifier, "keyid:always");
  X509_sign(ca.cert_, key_, EVP_sha256());
  // A root adds no PEM of its own, as clients are expected to hold it already. Any other issuer
  // puts its certificate ahead of its own chain, keeping the order from nearest issuer upwards.
  ca.chain_ = (root_ ? "" : CertPEM()) + chain_;
  return ca;
}

TestCA TestCA::IssueServer(const std::vector<std::string>& names) const {
  TestCA leaf{Blank{}};
  leaf.key_ = NewKey();
  leaf.cert_ = NewCert(names.empty() ? "server" : names.front(), leaf.key_);
  X509_set_issuer_name(leaf.cert_, X509_get_subject_name(cert_));
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIP(n) ? "IP:" : "DNS:") + n;
  }
  AddExt(leaf.cert_, cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf.cert_, cert_, NID_key_usage, "critical,digitalSignature");
  AddExt(leaf.cert_, cert_, NID_ext_key_usage, "serverAuth");
  AddExt(leaf.cert_, cert_, NID_authority_key_identifier, "keyid:always");
  // With no names the extension is left out, and the common name is just "server".
  if (!san.empty()) AddExt(leaf.cert_, cert_, NID_subject_alt_name, san);
  X509_sign(leaf.cert_, key_, EVP_sha256());
  leaf.chain_ = (root_ ? "" : CertPEM()) + chain_;
  return leaf;
}

std::string TestCA::CertPEM() const { return PEMOf(cert_); }

std::string TestCA::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Own certificate first, the order TLS servers send and the loader of the test servers expects.
std::string TestCA::ChainPEM() const { return CertPEM() + chain_; }

}  // namespace vexlor::apiclient::testing

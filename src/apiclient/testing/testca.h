// A throwaway certificate authority for tests: EC P-256 keys, certificates
// valid from an hour ago for a day.
//
//   TestCA ca;                                      // a root
//   auto inter = ca.IssueCA("Test Intermediate");   // signed by the root
//   auto leaf = inter.IssueServer({"127.0.0.1", "localhost"});
//   leaf.CertPEM(), leaf.KeyPEM(), ca.CertPEM()
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace vexlor::apiclient::testing {

class TestCA {
 public:
  // A self-signed root named `name`.
  explicit TestCA(const std::string& name = "Vexlor Test Root");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  TestCA(TestCA&&) noexcept;
  ~TestCA();

  // An intermediate CA signed by this one.
  TestCA IssueCA(const std::string& name) const;
  // A server certificate for `names` (IP addresses become IP SANs, the rest
  // DNS SANs), signed by this CA. Its chain is the leaf followed by this
  // CA's certificate unless this CA is a root.
  TestCA IssueServer(const std::vector<std::string>& names) const;

  std::string CertPEM() const;
  std::string KeyPEM() const;
  // Leaf followed by the issuing intermediates (roots left out).
  std::string ChainPEM() const;
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  struct Blank {};
  explicit TestCA(Blank) {}
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string chain_;  // issuing intermediates' PEM
  bool root_ = false;
};

}  // namespace vexlor::apiclient::testing

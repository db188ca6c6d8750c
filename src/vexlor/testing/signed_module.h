// Modules signed with the test keys of testdata/signing, as the patch
// service ships them. Header-only; for tests only (link OpenSSL::Crypto;
// VEXLORD_TESTDATA must name the testdata directory).
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>


namespace vexlor::vexlor::testing {

// The bytes of testdata/<relative>; empty when it cannot be read.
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

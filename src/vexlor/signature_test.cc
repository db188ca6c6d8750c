#include "vexlor/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "logging/logging.h"
#include "logging/testing/capture.h"

namespace vexlor::vexlor {
namespace {

using base::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSigning = std::string(VEXLORD_TESTDATA) + "/signing/";

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509Ptr LoadCert(const std::string& name) {
  std::string pem = ReadTestFile(kSigning + name + ".pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(x, nullptr) << name;
  return X509Ptr(x);
}

EVP_PKEY* LoadKey(const std::string& name) {
  std::string pem = ReadTestFile(kSigning + name + ".key");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(k, nullptr) << name;
  return k;
}

struct SignOptions {
  std::vector<std::string> signers = {"qn_signing_2025"};
  bool attributes = false;                  // signed attributes (message digest, ...)
  std::optional<std::string> signing_time;  // ASN.1 GeneralizedTime "20200101000000Z"
  bool carry_certs = false;                 // put the signer certificates into the signature
};

// A detached DER SignedData over `content`, as the publisher's signing tool
// makes it.
std::string Sign(const std::string& content, const SignOptions& o) {
  unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  if (!o.attributes) flags |= CMS_NOATTR;
  if (!o.carry_certs) flags |= CMS_NOCERTS;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  EXPECT_NE(cms, nullptr);
  for (const std::string& s : o.signers) {
    X509Ptr cert = LoadCert(s);
    EVP_PKEY* key = LoadKey(s);
    CMS_SignerInfo* si = CMS_add1_signer(cms, cert.get(), key, EVP_sha256(), flags);
    EXPECT_NE(si, nullptr) << s;
    if (o.signing_time) {
      ASN1_TIME* t = ASN1_TIME_new();
      EXPECT_EQ(ASN1_TIME_set_string(t, o.signing_time->c_str()), 1);
      EXPECT_EQ(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1), 1);
      ASN1_TIME_free(t);
    }
    EVP_PKEY_free(key);
  }
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  EXPECT_EQ(CMS_final(cms, data, nullptr, flags), 1);
  BIO_free(data);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  EXPECT_GT(n, 0);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  return out;
}

struct Descriptor {
  uint8_t algo = 0, hash = 0, id_type = 2, signer_len = 0, kid_len = 0;
  uint8_t pad[3] = {0, 0, 0};
  std::optional<uint32_t> sig_len;  // default: the signature's size
};

std::string BuildModule(const std::string& content, const std::string& sig, Descriptor d = {},
                        std::string magic = std::string(kModuleSignatureMagic)) {
  uint32_t len = d.sig_len.value_or(static_cast<uint32_t>(sig.size()));
  std::string m = content + sig;
  m += static_cast<char>(d.algo);
  m += static_cast<char>(d.hash);
  m += static_cast<char>(d.id_type);
  m += static_cast<char>(d.signer_len);
  m += static_cast<char>(d.kid_len);
  for (uint8_t p : d.pad) m += static_cast<char>(p);
  for (int shift = 24; shift >= 0; shift -= 8) m += static_cast<char>((len >> shift) & 0xff);
  return m + magic;
}

std::string SignedModule(const std::string& content, const SignOptions& o = {}) {
  return BuildModule(content, Sign(content, o));
}

const std::string kContent = [] {
  std::string s =
      "\x7f"
      "ELF fake module content ";
  for (int i = 0; i < 200; ++i) s += static_cast<char>(i);
  return s;
}();

using logging::testing::CaptureLogger;

// Exactly one of the three named errors is wrapped.
void ExpectKind(const Error& err, const Error& kind) {
  for (const Error* e :
       {&ErrFailedExtractModuleInfo, &ErrFailedCheckModuleSignature, &ErrFailedLoadCertificate}) {
    EXPECT_EQ(base::Is(err, *e), e->Same(kind)) << err.Message() << " / " << e->Message();
  }
}

TEST(CheckSignature, ModuleLayoutAndDescriptor) {
  Descriptor pkcs7;
  Descriptor pgp;
  pgp.id_type = 0;
  Descriptor x509;
  x509.id_type = 1;
  Descriptor unknown;
  unknown.id_type = 7;
  Descriptor hash4;
  hash4.hash = 4;
  Descriptor pad;
  pad.pad[2] = 1;
  Descriptor kid;
  kid.kid_len = 20;
  Descriptor too_long;
  too_long.sig_len = 11;  // one more than the 10 bytes in front of the descriptor
  Descriptor all_content;
  all_content.sig_len = 10;

  struct Case {
    std::string name;
    std::string module;
    std::string message;
    const Error* kind;
  } cases[] = {
      {"39 bytes", std::string(39, 'x'),
       "the file is too short to have a sig magic number and descriptor: failed to extract module "
       "information",
       &ErrFailedExtractModuleInfo},
      {"empty", "",
       "the file is too short to have a sig magic number and descriptor: failed to extract module "
       "information",
       &ErrFailedExtractModuleInfo},
      {"40 bytes, nothing signed", BuildModule("", "", pkcs7),
       "cannot parse PKCS#7 signature: no data: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      // Its last bytes read as a SigLen far beyond the file: still unsigned.
      {"unsigned module", std::string(4096, 'm'),
       "module signature mark is invalid: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"marker without line end",
       BuildModule(kContent, "sig", pkcs7, "~Module signature appended~~"),
       "module signature mark is invalid: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"PGP", BuildModule(kContent, "sig", pgp),
       "module not signed with expected PKCS#7, but with PGP key: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"X.509", BuildModule(kContent, "sig", x509),
       "module not signed with expected PKCS#7, but with X.509 cert: failed to check module "
       "signature",
       &ErrFailedCheckModuleSignature},
      {"id 7", BuildModule(kContent, "sig", unknown),
       "module not signed with expected PKCS#7, but with unknown identifier: failed to check "
       "module "
       "signature",
       &ErrFailedCheckModuleSignature},
      {"hash 4", BuildModule(kContent, "sig", hash4),
       "PKCS#7 signature info has unexpected non-zero params: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"pad", BuildModule(kContent, "sig", pad),
       "PKCS#7 signature info has unexpected non-zero params: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"key id length", BuildModule(kContent, "sig", kid),
       "PKCS#7 signature info has unexpected non-zero params: failed to check module signature",
       &ErrFailedCheckModuleSignature},
      {"SigLen beyond the file", BuildModule("0123456789", "", too_long),
       "seek: negative position: failed to extract module information",
       &ErrFailedExtractModuleInfo},
      {"SigLen 0xffffffff", BuildModule("0123456789", "", Descriptor{.sig_len = 0xffffffffu}),
       "seek: negative position: failed to extract module information",
       &ErrFailedExtractModuleInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckSignature(base::Background(), c.module);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    ExpectKind(err, *c.kind);
  }

  // A signature that takes every byte before the descriptor leaves no content
  // and reaches the parser.
  Error err = CheckSignature(base::Background(), BuildModule("0123456789", "", all_content));
  EXPECT_THAT(err.Message(), StartsWith("cannot parse PKCS#7 signature: "));
  ExpectKind(err, ErrFailedCheckModuleSignature);
}

TEST(CheckSignature, SignedModules) {
  struct Case {
    std::string name;
    SignOptions opts;
    bool ok;
    std::string message_part;  // for failures
  } cases[] = {
      {"2025, no attributes", {}, true, ""},
      {"2016 past its end date", {.signers = {"qn_signing_2016"}}, true, ""},
      {"2025 with attributes", {.attributes = true, .signing_time = "20300101000000Z"}, true, ""},
      {"2016 signing time within validity",
       {.signers = {"qn_signing_2016"}, .attributes = true, .signing_time = "20200101000000Z"},
       true,
       ""},
      {"2016 signing time after its end",
       {.signers = {"qn_signing_2016"}, .attributes = true, .signing_time = "20270101000000Z"},
       false,
       "PKCS#7 signing time 2027-01-01T00:00:00Z is outside the certificate validity "
       "2016-07-18T23:41:27Z to 2026-07-16T23:41:27Z"},
      {"2025 signing time before its start",
       {.attributes = true, .signing_time = "20100101000000Z"},
       false,
       "is outside the certificate"},
      {"both built-in signers", {.signers = {"qn_signing_2016", "qn_signing_2025"}}, true, ""},
      {"untrusted carrying its certificate",
       {.signers = {"untrusted"}, .carry_certs = true},
       false,
       "PKCS#7 signature verification failed: "},
      {"untrusted with attributes and certificate",
       {.signers = {"untrusted"}, .attributes = true, .carry_certs = true},
       false,
       "PKCS#7 signature verification failed: "},
      {"untrusted without certificate",
       {.signers = {"untrusted"}},
       false,
       "PKCS#7 signature verification failed: "},
      {"a trusted and an untrusted signer",
       {.signers = {"qn_signing_2025", "untrusted"}, .carry_certs = true},
       false,
       "PKCS#7 signature verification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckSignature(base::Background(), SignedModule(kContent, c.opts));
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.message_part));
    EXPECT_THAT(err.Message(), ::testing::EndsWith(": failed to check module signature"));
    ExpectKind(err, ErrFailedCheckModuleSignature);
  }
}

TEST(CheckSignature, TamperedContentFails) {
  for (bool attributes : {false, true}) {
    SCOPED_TRACE(attributes);
    SignOptions o{.attributes = attributes, .signing_time = "20300101000000Z"};
    std::string sig = Sign(kContent, o);
    std::string other = kContent;
    other[100] ^= 1;
    Error err = CheckSignature(base::Background(), BuildModule(other, sig));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("PKCS#7 signature verification failed: "));
    ExpectKind(err, ErrFailedCheckModuleSignature);
    // A byte more or less of content changes the split and fails as well.
    EXPECT_TRUE(CheckSignature(base::Background(), BuildModule(kContent + "x", sig)));
    EXPECT_FALSE(CheckSignature(base::Background(), BuildModule(kContent, sig)));
  }
}

TEST(CheckSignature, RefusesSignaturesWithoutSigners) {
  // A certificates-only SignedData carrying a built-in certificate.
  X509Ptr cert = LoadCert("qn_signing_2025");
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, cert.get());
  unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, certs, nullptr, flags);
  ASSERT_NE(cms, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string sig(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  sk_X509_free(certs);

  Error err = CheckSignature(base::Background(), BuildModule(kContent, sig));
  EXPECT_EQ(err.Message(), "PKCS#7 signature has no signers: failed to check module signature");
}

TEST(CheckSignature, GarbageSignatures) {
  std::string good = Sign(kContent, {});
  std::string truncated = good.substr(0, good.size() / 2);
  struct Case {
    std::string name;
    std::string sig;
  } cases[] = {
      {"text", "this is not DER at all"},
      {"truncated", truncated},
      {"trailing byte", good + "x"},
      {"zeros", std::string(64, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckSignature(base::Background(), BuildModule(kContent, c.sig));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("cannot parse PKCS#7 signature: "));
    ExpectKind(err, ErrFailedCheckModuleSignature);
  }
}

// A signature whose digest algorithm OpenSSL does not know (found by
// fuzzing): the check fails, and under the leak checker (the ASan stage)
// nothing it allocated for the content stays behind.
TEST(CheckSignature, UnknownDigestAlgorithmFailsWithoutLeaking) {
  std::string sig = Sign(kContent, {});
  // SHA-256 (2.16.840.1.101.3.4.2.1) becomes 2.16.840.1.101.3.4.2.127.
  const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  size_t at = sig.find(sha256);
  ASSERT_NE(at, std::string::npos);
  for (; at != std::string::npos; at = sig.find(sha256, at)) sig[at + 10] = '\x7f';
  Error err = CheckSignature(base::Background(), BuildModule(kContent, sig));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("PKCS#7 signature verification failed: "));
  ExpectKind(err, ErrFailedCheckModuleSignature);
}

TEST(CheckSignature, DebugLinesNameEveryOffset) {
  auto logger = std::make_shared<CaptureLogger>();
  base::Context ctx = logging::ContextWithLogger(base::Background(), logger);
  std::string module = BuildModule(std::string(460, 'c'), std::string(500, 's'));
  ASSERT_EQ(module.size(), 1000u);
  Error err = CheckSignature(ctx, module);
  ASSERT_TRUE(err);
  std::vector<std::string> want = {
      "DEBUG Module signature check: starting",
      "DEBUG Module file size: 1000",
      "DEBUG Reading (28 bytes) magic starting at offset: 972",
      "DEBUG Reading (12 bytes) signature info starting at offset: 960",
      "DEBUG Reading (500 bytes) signature content starting at offset: 460",
      "DEBUG Reading (460 bytes) content",
      "DEBUG Module signature check: module info extracted",
      "DEBUG Module contains signature mark",
      "DEBUG Module signed with PKCS#7",
      "DEBUG PKCS#7 signature is valid",
      "DEBUG Module signature check: module info verified",
      "DEBUG Module signature check: certificate loaded",
  };
  EXPECT_EQ(logger->Lines(), want);

  // A good module logs the verification and the success as well.
  auto ok_logger = std::make_shared<CaptureLogger>();
  ASSERT_FALSE(CheckSignature(logging::ContextWithLogger(base::Background(), ok_logger),
                              SignedModule(kContent)));
  std::vector<std::string> lines = ok_logger->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "DEBUG Verifying PKCS#7 signature");
  EXPECT_EQ(lines.back(), "DEBUG Module signature check: success");
}

TEST(ExtractModuleInfo, SplitsTheModule) {
  std::string sig = "SIGNATURE";
  std::string module = BuildModule("CONTENT", sig);
  auto info = extractModuleInfo(base::Background(), module);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Content, "CONTENT");
  EXPECT_EQ(info->Signature, sig);
  EXPECT_EQ(info->Magic, kModuleSignatureMagic);
  EXPECT_EQ(info->SignInfo.IdType, 2);
  EXPECT_EQ(info->SignInfo.SigLen, sig.size());

  // SigLen is read big-endian.
  std::string big = BuildModule(std::string(0x0102, 'c'), std::string(0x010203, 's'));
  auto big_info = extractModuleInfo(base::Background(), big);
  ASSERT_TRUE(big_info.ok());
  EXPECT_EQ(big_info->SignInfo.SigLen, 0x010203u);
  EXPECT_EQ(big_info->Content.size(), 0x0102u);
}

TEST(CheckSignature, CertificateFailuresAreTheirOwnKind) {
  std::string module = SignedModule(kContent);
  Error err = checkSignatureWith(base::Background(), module,
                                 {{"certificates/a.pem", "-----BEGIN X-----\n-----END X-----\n"}});
  EXPECT_EQ(err.Message(), "unsupported certificate type \"X\": failed to load certificate");
  ExpectKind(err, ErrFailedLoadCertificate);
  err = checkSignatureWith(base::Background(), module, {});
  EXPECT_EQ(err.Message(),
            "kernel module certificates could not be read: failed to load certificate");
  ExpectKind(err, ErrFailedLoadCertificate);
  // A certificate set without the signer's certificate refuses the module.
  std::string untrusted = ReadTestFile(kSigning + "untrusted.pem");
  err = checkSignatureWith(base::Background(), module, {{"certificates/u.pem", untrusted}});
  ExpectKind(err, ErrFailedCheckModuleSignature);
}

// ---- Certificates ---------------------------------------------------------------

TEST(BuiltinCertificates, AreTheRepositoryFiles) {
  const auto& tree = BuiltinCertificateTree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].path, "certificates/qn_signing_2016.pem");
  EXPECT_EQ(tree[1].path, "certificates/qn_signing_2025.pem");
  for (const EmbeddedFile& f : tree) {
    std::string name(f.path.substr(std::string_view("certificates/").size()));
    EXPECT_EQ(f.data, ReadTestFile(std::string(VEXLORD_TESTDATA) + "/../certificates/" + name));
  }

  auto certs = loadCerts();
  ASSERT_TRUE(certs.ok()) << certs.err().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(X509_cmp((*certs)[0].get(), LoadCert("qn_signing_2016").get()), 0);
  EXPECT_EQ(X509_cmp((*certs)[1].get(), LoadCert("qn_signing_2025").get()), 0);
}

TEST(LoadCerts, FailuresEndTheLoading) {
  std::string good = ReadTestFile(kSigning + "qn_signing_2025.pem");
  struct Case {
    std::string name;
    std::vector<EmbeddedFile> tree;
    std::string message;  // empty: success
    size_t count;
  } cases[] = {
      {"no tree", {}, "kernel module certificates could not be read", 0},
      {"other directory",
       {{"certs/a.pem", good}},
       "kernel module certificates could not be read",
       0},
      {"nested files are not entries",
       {{"certificates/sub/a.pem", good}},
       "kernel module certificates could not be read",
       0},
      {"name order",
       {{"certificates/b.pem", "junk"}, {"certificates/a.pem", good}},
       "certificate has trailing content: \"junk\"",
       0},
      {"empty file",
       {{"certificates/a.pem", good}, {"certificates/b.pem", ""}},
       "certificate file is empty",
       0},
      {"one good", {{"certificates/a.pem", good}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto certs = loadCertsFrom(c.tree);
    if (c.message.empty()) {
      ASSERT_TRUE(certs.ok()) << certs.err().Message();
      EXPECT_EQ(certs->size(), c.count);
    } else {
      EXPECT_EQ(certs.err().Message(), c.message);
      EXPECT_TRUE(certs->empty());
    }
  }
}

TEST(DecodeCert, Rules) {
  std::string file = ReadTestFile(kSigning + "qn_signing_2025.pem");
  size_t begin = file.find("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos);
  std::string block = file.substr(begin);
  std::string crlf;
  for (char c : block) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string body = block.substr(block.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string key_block = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
  std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  std::string bad_b64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

  struct Case {
    std::string name;
    std::string buf;
    std::string message;  // empty: decodes
  } cases[] = {
      {"the built-in file form", file, ""},
      {"block alone", block, ""},
      {"CRLF line ends", crlf, ""},
      {"end line without line end", block.substr(0, block.size() - 1), ""},
      {"blanks after the end line", block.substr(0, block.size() - 1) + "  \n", ""},
      {"an extra empty line", block + "\n", "certificate has trailing content: \"\\n\""},
      {"a second block", block + block, "certificate has trailing content: " + base::Quote(block)},
      {"no block", "just some text\n", "certificate has trailing content: \"just some text\\n\""},
      {"empty", "", "certificate file is empty"},
      {"private key", key_block, "unsupported certificate type \"PRIVATE KEY\""},
      {"not a certificate", bad_der, "failed to parse certificate"},
      // A block that does not decode is no block: the whole text is trailing.
      {"bad base64", bad_b64, "certificate has trailing content: " + base::Quote(bad_b64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = decodeCert(c.buf);
    if (c.message.empty()) {
      ASSERT_TRUE(cert.ok()) << cert.err().Message();
      EXPECT_NE(cert->get(), nullptr);
    } else {
      EXPECT_EQ(cert.err().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vexlor::vexlor

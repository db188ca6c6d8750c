#include "apiclient/roots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apiclient/apiclient.h"
#include "apiclient/testing/testca.h"
#include "base/files.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"

namespace vexlor::apiclient {
namespace {

using logging::testing::CaptureLogger;

// Every PEM file of the roots directory is built in, byte for byte, in the
// order of the file names: dropping a file there adds a root.
TEST(BuiltinCerts, EmbedEveryFileOfTheRootsDirectory) {
  auto names = base::ReadDir(APICLIENT_ROOTS_DIR);
  ASSERT_TRUE(names.ok());
  std::vector<std::string> pems;
  for (const auto& n : *names) {
    if (n.size() > 4 && n.substr(n.size() - 4) == ".pem") pems.push_back(n);
  }
  std::sort(pems.begin(), pems.end());
  ASSERT_FALSE(pems.empty());
  const auto& builtin = BuiltinCerts();
  ASSERT_EQ(builtin.size(), pems.size());
  for (size_t i = 0; i < pems.size(); i++) {
    EXPECT_EQ(builtin[i].file, pems[i]);
    auto data = base::ReadFile(std::string(APICLIENT_ROOTS_DIR) + "/" + pems[i]);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(builtin[i].pem, *data) << pems[i];
    // Each holds exactly one certificate.
    auto certs = ParsePEMCertificates(builtin[i].pem);
    EXPECT_EQ(certs.size(), 1u) << pems[i];
    for (X509* c : certs) X509_free(c);
  }
}

TEST(RootPool, EmptySystemStoreLogsAndKeepsBuiltins) {
  auto logger = std::make_shared<CaptureLogger>();
  base::Context ctx = logging::ContextWithLogger(base::Background(), logger);
  base::TempDir dir;
  SystemTrustSources none{{dir.Join("missing.crt")}, {dir.Join("missing-dir")}};
  auto pool = BuildRootPool(ctx, none, BuiltinCerts());
  EXPECT_EQ(logger->Lines(),
            std::vector<std::string>{"DEBUG setting default cert pool to an empty cert pool as the "
                                     "system certs could not be acquired"});
  EXPECT_EQ(pool->size(), BuiltinCerts().size());
}

TEST(RootPool, SystemBundleThenBuiltins) {
  auto logger = std::make_shared<CaptureLogger>();
  base::Context ctx = logging::ContextWithLogger(base::Background(), logger);
  base::TempDir dir;
  testing::TestCA a("System A"), b("System B");
  // The bundle also holds a built-in certificate: it is not added twice.
  std::string bundle = a.CertPEM() + b.CertPEM() + std::string(BuiltinCerts()[0].pem);
  ASSERT_FALSE(base::WriteFile(dir.Join("bundle.crt"), bundle, 0600));
  SystemTrustSources src{{dir.Join("missing.crt"), dir.Join("bundle.crt")}, {}};
  auto pool = BuildRootPool(ctx, src, BuiltinCerts());
  EXPECT_TRUE(logger->Lines().empty());
  EXPECT_EQ(pool->size(), 2 + BuiltinCerts().size());
  EXPECT_TRUE(pool->Contains(a.cert()));

  // Without a bundle file, the PEM files of the directories serve.
  base::TempDir certdir;
  ASSERT_FALSE(base::WriteFile(certdir.Join("a.pem"), a.CertPEM(), 0600));
  ASSERT_FALSE(base::MkdirAll(certdir.Join("sub"), 0700));
  auto from_dir = BuildRootPool(ctx, SystemTrustSources{{}, {certdir.path()}}, {});
  EXPECT_EQ(from_dir->size(), 1u);
}

TEST(RootPool, EnvironmentOverridesTheUsualPlaces) {
  auto src = DefaultSystemTrustSources([](const char* name) -> std::string {
    if (std::string(name) == "SSL_CERT_FILE") return "/x/bundle.pem";
    if (std::string(name) == "SSL_CERT_DIR") return "/d1::/d2";
    return "";
  });
  EXPECT_EQ(src.files, std::vector<std::string>{"/x/bundle.pem"});
  EXPECT_EQ(src.dirs, (std::vector<std::string>{"/d1", "/d2"}));
  auto usual = DefaultSystemTrustSources([](const char*) { return std::string(); });
  EXPECT_EQ(usual.files.front(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(CertPool, AppendCertsFromPEM) {
  testing::TestCA a("A"), b("B");
  std::string broken =
      "-----BEGIN CERTIFICATE-----\nMIIBroken!!notbase64\n-----END CERTIFICATE-----\n";
  std::string garbage_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string key = a.KeyPEM();  // another block type
  std::string with_headers = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
                             a.CertPEM().substr(28, 64) + "\n-----END CERTIFICATE-----\n";

  CertPool pool;
  EXPECT_EQ(pool.AppendCertsFromPEM(broken + a.CertPEM() + garbage_der + key + with_headers), 1);
  EXPECT_EQ(pool.size(), 1u);
  // Adding the same certificate again finds it but does not add it twice.
  EXPECT_EQ(pool.AppendCertsFromPEM(a.CertPEM() + b.CertPEM()), 2);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.AppendCertsFromPEM("no pem here"), 0);
  EXPECT_EQ(pool.AppendCertsFromPEM(""), 0);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(New, ConfiguredCACerts) {
  Params p;
  p.BaseURL = "https://service.example";
  p.CACerts = "not a certificate";
  auto bad = New(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(),
            "failed to setup default TLS config: failed to parse configured CA certificates");

  // One valid and one broken block: accepted, the valid one is trusted
  // from now on (also by clients built later without it).
  testing::TestCA ca("Configured CA");
  p.CACerts = ca.CertPEM() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto ok = New(p);
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ((*ok)->BaseURL(), "https://service.example");
  EXPECT_TRUE(RootCerts().Contains(ca.cert()));
  size_t before = RootCerts().size();
  ASSERT_TRUE(New(p).ok());
  EXPECT_EQ(RootCerts().size(), before);

  // Timeouts: the default overall limit, and WithTimeout.
  EXPECT_EQ((*ok)->http().timeout(), std::chrono::seconds(10));
  auto slow = New(Params{}, {WithTimeout(std::chrono::minutes(20))});
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ((*slow)->http().timeout(), std::chrono::minutes(20));
}

}  // namespace
}  // namespace vexlor::apiclient

// Peak resident memory of the apply step's module handling: the module file
// read (ReadModule) and the signature check (CheckSignature) over it, as the
// daemon does them before init_module.
//
//   sigmem_bench --make FILE SIZE_MIB KEY CERT   writes a signed module
//   sigmem_bench FILE                            measures it
//
// The module is written in chunks and signed from the file, so making it
// never holds it in memory. Measuring resets the process's peak (clear_refs)
// and reads VmHWM after each step; the figures are MiB.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "vexlor/apply.h"
#include "vexlor/signature.h"

namespace {

// Works in two separate runs: one writes a module of pseudo-random bytes and appends a CMS
// signature trailer, the other loads such a file and reports how far the process's peak memory
// rose. The measuring run resets the kernel's peak counter, then samples it before the read, after
// it and after the check. The samples come from the process's own status file, where a line is
// matched by its leading key and a missing key gives -1.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// Writing 5 sets VmHWM back to the current resident size, so earlier start-up peaks don't count.
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

int Make(const char* path, long size_mib, const char* key_path, const char* cert_path) {
  {
    // This block closes the file before signing, so the buffered bytes are on file when it is read
    // back.
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return std::perror(path), 1;
    // The fixed seed gives the same content for the same size on each run.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    for (long i = 0; i < size_mib; ++i) {
      for (auto& w : chunk) w = rng();
      std::fwrite(chunk.data(), sizeof(uint64_t), chunk.size(), f);
    }
    std::fclose(f);
  }
  BIO* kb = BIO_new_file(key_path, "r");
  BIO* cb = BIO_new_file(cert_path, "r");
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  BIO_free(cb);
  if (!key || !cert) return std::fprintf(stderr, "cannot read the signing key\n"), 1;
  // CMS_PARTIAL keeps the structure open until CMS_final, so the signer can be added with SHA-256
  // chosen explicitly. CMS_DETACHED leaves the module's bytes out of the signature, and CMS_BINARY
  // stops line-end translation.
  unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_NOCERTS | CMS_NOATTR | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, cert, key, EVP_sha256(), flags);
  BIO* content = BIO_new_file(path, "rb");
  // The digest must be taken before anything is appended, since the signature covers the content
  // alone.
  if (!content || CMS_final(cms, content, nullptr, flags) != 1) {
    return std::fprintf(stderr, "signing failed\n"), 1;
  }
  BIO_free(content);
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::FILE* f = std::fopen(path, "ab");
  std::fwrite(der, 1, static_cast<size_t>(n), f);
  // The last four bytes hold the signature length, high byte first: n = 420 gives 0, 0, 1, 164.
  const unsigned char desc[12] = {0, 0, 2, 0, 0, 0, 0, 0, static_cast<unsigned char>(n >> 24),
                                  static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  std::fwrite(desc, 1, sizeof desc, f);
  std::fputs("~Module signature appended~\n", f);
  std::fclose(f);
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
  EVP_PKEY_free(key);
  return 0;
}

int Measure(const std::string& path) {
  namespace vx = vexlor::vexlor;
  const vexlor::base::Context ctx = vexlor::base::Background();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // Reset first, then take the base.
  ResetPeak();
  long base = StatusKiB("VmHWM:");
  auto module = vx::ReadModule(ctx, dir, name);
  if (!module.ok()) return std::fprintf(stderr, "%s\n", module.err().Message().c_str()), 1;
  long after_read = StatusKiB("VmHWM:");
  vexlor::base::Error err = vx::CheckSignature(ctx, module.value());
  // Sampled before err is tested, so printing a failure can't raise the figure. The peak never
  // falls between samples, so this one includes the read's.
  long after_check = StatusKiB("VmHWM:");
  if (err) return std::fprintf(stderr, "check failed: %s\n", err.Message().c_str()), 1;
  double size = static_cast<double>(module->size()) / (1024.0 * 1024.0);
  // With a base of 8 MiB, a final peak of 136 and a 64 MiB module, peak_over_base is 128 and
  // peak_per_module 2.00.
  std::printf("module_mib=%.1f base_mib=%.1f read_peak_mib=%.1f check_peak_mib=%.1f "
              "peak_over_base_mib=%.1f peak_per_module=%.2f\n",
              size, MiB(base), MiB(after_read), MiB(after_check), MiB(after_check - base),
              MiB(after_check - base) / size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--make") == 0) {
    return Make(argv[2], std::strtol(argv[3], nullptr, 10), argv[4], argv[5]);
  }
  if (argc == 2) return Measure(argv[1]);
  std::fprintf(stderr, "usage: sigmem_bench --make FILE SIZE_MIB KEY CERT | sigmem_bench FILE\n");
  return 2;
}

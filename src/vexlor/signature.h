// Kernel module signature check.
//
// A patch module carries its signature appended in the Linux kernel's
// module-signature format. From the end of the file backwards:
//
//   [ content | signature (SigLen bytes) | descriptor (12) | marker (28) ]
//
// The marker is "~Module signature appended~\n"; the descriptor is
// signatureInfo below; the signature is a DER PKCS #7 (CMS) SignedData over
// the content, without the content (detached). CheckSignature accepts a
// module only when every signer of that SignedData is one of the signing
// certificates built into the program (certificates carried inside the
// signature are never used), with no chain building and no expiry check.
//
// Everything here is stateless; the built-in certificates are decoded anew on
// every call. Any thread may call any function. Log lines go through the
// context's logger (debug level).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vexlor/errors.h"

namespace vexlor::vexlor {

// Checks the appended signature of the module file whose whole bytes are
// `module`. Empty error: the module verified. A failure's message is the
// cause's message, ": " and the named error's message, and it wraps exactly one
// of (errors.h):
//   ErrFailedExtractModuleInfo    the file cannot be split (shorter than 40
//                                 bytes, SigLen beyond the file)
//   ErrFailedCheckModuleSignature no or a bad marker, an unexpected descriptor,
//                                 a signature that does not parse or verify
//   ErrFailedLoadCertificate      a built-in certificate failed to load
// e.g. "module signature mark is invalid: failed to check module signature".
// The content is digested in place (a read-only memory BIO over `module`):
// the check holds no copy of it, whatever the module's size.
// Has the shape of the module check the patch application takes
// (ctx, module bytes) -> error.
base::Error CheckSignature(const base::Context& ctx, std::string_view module);

struct EmbeddedFile;
// CheckSignature with the certificates of `tree` instead of the built-in ones
// (tests).
base::Error checkSignatureWith(const base::Context& ctx, std::string_view module,
                               const std::vector<EmbeddedFile>& tree);

// ---- The steps, exposed for tests and fuzzing -------------------------------

inline constexpr std::string_view kModuleSignatureMagic = "~Module signature appended~\n";
inline constexpr size_t kSignatureInfoSize = 12;

// Key identifier types of the descriptor.
inline constexpr uint8_t kPkeyIdPgp = 0;
inline constexpr uint8_t kPkeyIdX509 = 1;
inline constexpr uint8_t kPkeyIdPkcs7 = 2;

// The 12-byte descriptor, decoded big-endian.
struct signatureInfo {
  uint8_t Algo = 0;
  uint8_t Hash = 0;
  uint8_t IdType = 0;
  uint8_t SignerLen = 0;
  uint8_t KidIDLen = 0;
  uint8_t Pad[3] = {0, 0, 0};
  uint32_t SigLen = 0;
};

// A module split into its parts. The views point into the bytes given to
// extractModuleInfo and live as long as those.
struct kernelModuleInfo {
  std::string_view Content;
  std::string_view Signature;
  signatureInfo SignInfo;
  std::string_view Magic;
};

// Splits `module` (debug lines give the size and every offset read).
// Errors: "the file is too short to have a sig magic number and descriptor"
// (fewer than 40 bytes); "seek: negative position" (SigLen beyond the file).
// When the last 28 bytes are not the marker, only Magic and SignInfo are
// filled (no error): verifyInfo refuses the module as unsigned.
base::Result<kernelModuleInfo> extractModuleInfo(const base::Context& ctx, std::string_view module);

// Checks the marker and the descriptor. Errors: "module signature mark is
// invalid"; "PKCS#7 signature info has unexpected non-zero params"; "module
// not signed with expected PKCS#7, but with %s" ("PGP key", "X.509 cert",
// "unknown identifier"). SigLen is not examined.
base::Error verifyInfo(const base::Context& ctx, const kernelModuleInfo& info);

// Owning handles for OpenSSL certificates.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One file of an embedded file tree: `path` is relative to the tree's root
// ("certificates/qn_signing_2016.pem").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
// The built-in tree: the directory "certificates" with the module-signing
// certificates, generated at build time from the repository's certificates/.
const std::vector<EmbeddedFile>& BuiltinCertificateTree();

// Decodes the certificates of the directory "certificates" of `tree` in name
// order. Errors: "kernel module certificates could not be read" (no such
// directory or nothing in it), or the first decodeCert error unchanged (no
// certificate is returned then).
base::Result<std::vector<X509Ptr>> loadCertsFrom(const std::vector<EmbeddedFile>& tree);
// loadCertsFrom(BuiltinCertificateTree()).
base::Result<std::vector<X509Ptr>> loadCerts();

// Decodes one PEM certificate file: text before the first PEM block is
// skipped; after the block only its end line's line end may follow.
// Errors: "certificate has trailing content: %q" (what follows the block, or
// the whole buffer when there is no block: an empty file included);
// "unsupported certificate type %q"; "failed to parse certificate" (DER).
base::Result<X509Ptr> decodeCert(std::string_view buf);

// Verifies the detached DER SignedData `signature` over `content` against
// `certs` only: at least one signer; each signer's certificate is the first of
// `certs` with the signer's issuer and serial; with signed attributes the
// message digest must match and a signing time must lie within that
// certificate's validity. The current time is never compared with validity.
// Errors: "cannot parse PKCS#7 signature: ...", "PKCS#7 signature has no
// signers", "PKCS#7 signature verification failed: ...", "PKCS#7 signing time
// %s is outside the certificate validity %s to %s".
base::Error signatureMatches(const base::Context& ctx, std::string_view signature,
                             std::string_view content, const std::vector<X509Ptr>& certs);

}  // namespace vexlor::vexlor

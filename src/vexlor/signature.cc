/*
 * Decides whether a module's appended signature verifies against the built-in certificates.
 * checkSignatureWith runs the steps in a fixed order: extractModuleInfo cuts the bytes into views,
 * verifyInfo refuses a missing marker or a wrong descriptor, loadCertsFrom decodes the PEM files,
 * and signatureMatches hands signature, content and certificates to OpenSSL. The order matters
 * because extractModuleInfo returns success with empty Signature and Content for an unmarked
 * module. The views point into the caller's module bytes, which must outlive the check. OpenSSL's
 * per-thread error queue is the one state shared between steps, and it is cleared so that a
 * reported reason belongs to the current call.
 */
#include "vexlor/signature.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

#include "base/format.h"
#include "logging/logging.h"

namespace vexlor::vexlor {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kCertsDir = "certificates";

// ---- PEM ---------------------------------------------------------------------
//
// The built-in files are read the way Go's encoding/pem reads them, so the
// "trailing content" rule means the same thing as for the publisher's tools:
// the END line may be followed by its line end and nothing else.

struct PemBlock {
  std::string type;
  std::string bytes;
};

// substr clamps to the length of s, so a string shorter than the prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimRightSpaceTab(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line without its line end ("\n" or "\r\n") and trailing blanks; the rest
// after the line end.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    // Steps back over the carriage return after j is fixed, so the rest still starts behind the
    // newline: "ab \r\ncd" gives "ab" and "cd".
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRightSpaceTab(data.substr(0, i)), data.substr(j)};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line ends are skipped, anything else outside the
// alphabet fails.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // A whole number of quanta keeps s[q + k] below in range; empty input passes and gives an empty
  // result.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    int pad = 0;
    // Collects four 6-bit values into 24 bits and emits 3 bytes less one per pad: TQ== gives 19,
    // 16, 0, 0, so the top byte is 77, the letter M, and the other two are dropped.
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[q + k];
      if (c == '=') {
        // Padding only at the last two places of the last quantum, and a
        // padded third place needs a padded fourth.
        if (k < 2 || q + 4 != s.size()) return std::nullopt;
        if (k == 2 && s[q + 3] != '=') return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      int v = Base64Value(c);
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

// The first well-formed PEM block of `data` and what follows it; no block
// gives nullopt and `rest` is the whole input.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  constexpr std::string_view kStart = "\n-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kEol = "-----";
  std::string_view rest = data;
  *rest_out = data;
  for (;;) {
    // A BEGIN line at the very start has no newline before it, so the pattern is tried without its
    // newline first.
    if (HasPrefix(rest, kStart.substr(1))) {
      rest.remove_prefix(kStart.size() - 1);
    } else if (size_t at = rest.find(kStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kStart.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // Not a proper BEGIN line, so the search goes on behind it. Each continue of the outer loop
    // leaves rest shorter than before, so the loop ends.
    if (!HasSuffix(type_line, kEol)) continue;
    type_line.remove_suffix(kEol.size());

    bool has_headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      // Header lines contain a colon, which base64 never does, so the first line without one
      // starts the body.
      if (line.find(':') == std::string_view::npos) break;
      has_headers = true;
      rest = next;
    }

    size_t end_index, end_trailer_index;
    // An empty body puts the END line directly after the BEGIN line, whose newline GetLine has
    // already consumed, so kEnd is matched without its own. Headers rule out this form.
    if (!has_headers && HasPrefix(rest, kEnd.substr(1))) {
      // The final rest computation adds kEnd.size() - 1, which is 9. With end_index 0 that lands
      // just behind the END prefix, otherwise on the prefix's last space; either way GetLine then
      // consumes the remainder of the END line.
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    // The END line must repeat the BEGIN label and its dashes: for CERTIFICATE that is 11 + 5 = 16
    // characters.
    size_t end_trailer_len = type_line.size() + kEol.size();
    if (end_trailer.size() < end_trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
    end_trailer = end_trailer.substr(0, end_trailer_len);
    if (!HasPrefix(end_trailer, type_line) || !HasSuffix(end_trailer, kEol)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    // Blanks are removed here because DecodeBase64 skips only line ends.
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') b64.push_back(c);
    }
    std::optional<std::string> bytes = DecodeBase64(b64);
    if (!bytes) continue;
    *rest_out = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return PemBlock{std::string(type_line), std::move(*bytes)};
  }
}

// ---- OpenSSL helpers -----------------------------------------------------------

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct BioFreeAll {
  // Frees the whole chain, so the memory BIO pushed behind the filter goes with it.
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct StackFree {
  // The stack only borrows its certificates.
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// The reason text of the most recent OpenSSL error of this thread, and the
// queue cleared.
std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e == 0) {
    text = "unknown error";
  } else if (const char* r = ERR_reason_error_string(e)) {
    text = r;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::string Asn1TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(invalid time)";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A signing-time attribute, when present, must lie within the validity of the
// certificate that verified the signer. OpenSSL does not look at it.
Error CheckSigningTime(CMS_SignerInfo* si) {
  int idx = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
  // No such attribute means nothing to compare, so the signer passes.
  if (idx < 0) return {};
  X509* signer = nullptr;
  // CMS_verify attaches the signer certificate, so this function must run after a successful
  // verification.
  CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) return Error::New("PKCS#7 signer certificate not found");
  X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, idx);
  ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  // The type is tested before the union is read as a time. Both accepted types are stored as
  // ASN1_STRING, so the utctime member serves for either.
  if (value == nullptr ||
      (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME) ||
      ASN1_TIME_check(value->value.utctime) != 1) {
    return Error::New("PKCS#7 signing time attribute is invalid");
  }
  const ASN1_TIME* at = value->value.utctime;
  const ASN1_TIME* not_before = X509_get0_notBefore(signer);
  const ASN1_TIME* not_after = X509_get0_notAfter(signer);
  int after_start = ASN1_TIME_compare(at, not_before);
  int before_end = ASN1_TIME_compare(at, not_after);
  // Both ends of the validity are included. ASN1_TIME_compare returns -2 on error; for before_end
  // that is not greater than 0, so without its own test a failed comparison would pass.
  if (after_start == -2 || before_end == -2 || after_start < 0 || before_end > 0) {
    return Errorf("PKCS#7 signing time %s is outside the certificate validity %s to %s",
                  Asn1TimeText(at), Asn1TimeText(not_before), Asn1TimeText(not_after));
  }
  return {};
}

uint32_t BigEndian32(const unsigned char* p) {
  // Widening before the shift keeps a first byte of 0x80 or more from overflowing a signed int;
  // the bytes 00 00 01 02 give 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// ---- Module layout -------------------------------------------------------------

Result<kernelModuleInfo> extractModuleInfo(const base::Context& ctx, std::string_view module) {
  // Signed 64-bit sizes let an oversized SigLen, up to 4294967295, show up as a negative offset
  // instead of wrapping round.
  const int64_t size = static_cast<int64_t>(module.size());
  const int64_t magic_len = static_cast<int64_t>(kModuleSignatureMagic.size());
  const int64_t info_len = static_cast<int64_t>(kSignatureInfoSize);
  logging::Debug(ctx, "Module file size: %d", size);
  // 28 + 12 = 40 bytes; below that the offsets computed next would be negative. Exactly 40 bytes
  // pass.
  if (size < magic_len + info_len) {
    return Error::New("the file is too short to have a sig magic number and descriptor");
  }
  kernelModuleInfo info;

  logging::Debug(ctx, "Reading (%d bytes) magic starting at offset: %d", magic_len,
                 size - magic_len);
  info.Magic = module.substr(static_cast<size_t>(size - magic_len));

  const int64_t info_off = size - magic_len - info_len;
  logging::Debug(ctx, "Reading (%d bytes) signature info starting at offset: %d", info_len,
                 info_off);
  // Read as unsigned so that bytes from 0x80 up do not become negative. Picking the bytes one by
  // one avoids any dependence on alignment or host byte order.
  const auto* d = reinterpret_cast<const unsigned char*>(module.data() + info_off);
  info.SignInfo.Algo = d[0];
  info.SignInfo.Hash = d[1];
  info.SignInfo.IdType = d[2];
  info.SignInfo.SignerLen = d[3];
  info.SignInfo.KidIDLen = d[4];
  info.SignInfo.Pad[0] = d[5];
  info.SignInfo.Pad[1] = d[6];
  info.SignInfo.Pad[2] = d[7];
  info.SignInfo.SigLen = BigEndian32(d + 8);

  // Without the marker the descriptor is just the module's last bytes, and
  // its SigLen means nothing: leave the split to verifyInfo's refusal, so an
  // unsigned module is reported as unsigned rather than as a broken file.
  if (info.Magic != kModuleSignatureMagic) return info;

  // For a file of 1000 bytes with SigLen 600 the marker starts at 972, the descriptor at 960 and
  // the signature at 360, and the content is bytes 0 to 359.
  const int64_t sig_len = info.SignInfo.SigLen;
  const int64_t sig_off = info_off - sig_len;
  logging::Debug(ctx, "Reading (%d bytes) signature content starting at offset: %d", sig_len,
                 sig_off);
  if (sig_off < 0) return Error::New("seek: negative position");
  info.Signature = module.substr(static_cast<size_t>(sig_off), static_cast<size_t>(sig_len));

  logging::Debug(ctx, "Reading (%d bytes) content", sig_off);
  info.Content = module.substr(0, static_cast<size_t>(sig_off));
  return info;
}

Error verifyInfo(const base::Context& ctx, const kernelModuleInfo& info) {
  if (info.Magic != kModuleSignatureMagic) return Error::New("module signature mark is invalid");
  logging::Debug(ctx, "Module contains signature mark");
  const signatureInfo& s = info.SignInfo;
  switch (s.IdType) {
    case kPkeyIdPkcs7:
      logging::Debug(ctx, "Module signed with PKCS#7");
      // With PKCS#7 the algorithms and the signer are named inside the SignedData, so the
      // descriptor may carry nothing but IdType and SigLen.
      if (s.Algo != 0 || s.Hash != 0 || s.SignerLen != 0 || s.KidIDLen != 0 || s.Pad[0] != 0 ||
          s.Pad[1] != 0 || s.Pad[2] != 0) {
        return Error::New("PKCS#7 signature info has unexpected non-zero params");
      }
      // Only the marker and descriptor have been examined by now; the signature itself is checked
      // in signatureMatches.
      logging::Debug(ctx, "PKCS#7 signature is valid");
      return {};
    case kPkeyIdPgp:
      return Errorf("module not signed with expected PKCS#7, but with %s", "PGP key");
    case kPkeyIdX509:
      return Errorf("module not signed with expected PKCS#7, but with %s", "X.509 cert");
    default:
      return Errorf("module not signed with expected PKCS#7, but with %s", "unknown identifier");
  }
}

// ---- Certificates ----------------------------------------------------------------

Result<X509Ptr> decodeCert(std::string_view buf) {
  if (buf.empty()) return Error::New("certificate file is empty");
  std::string_view rest;
  std::optional<PemBlock> block = PemDecode(buf, &rest);
  // This test also covers a buffer without a PEM block: rest is then the whole non-empty buffer,
  // so block is dereferenced below only when it holds a value.
  if (!rest.empty()) return Errorf("certificate has trailing content: %q", rest);
  if (block->type != "CERTIFICATE") {
    return Errorf("unsupported certificate type %q", block->type);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const unsigned char* end = p + block->bytes.size();
  if (block->bytes.size() > static_cast<size_t>(LONG_MAX)) {
    return Error::New("failed to parse certificate");
  }
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  // A failed parse leaves entries in this thread's queue that a later OpenSslReason could report.
  ERR_clear_error();
  // d2i_X509 moves p behind what it parsed; stopping short of end means extra bytes in the PEM
  // body.
  if (!cert || p != end) return Error::New("failed to parse certificate");
  return cert;
}

Result<std::vector<X509Ptr>> loadCertsFrom(const std::vector<EmbeddedFile>& tree) {
  std::vector<std::string_view> names;
  for (const EmbeddedFile& f : tree) {
    std::string_view path = f.path;
    // Keeps direct children only: certificates/a.pem passes, while certificates/ (13 characters)
    // and certificates/sub/a.pem do not.
    if (path.size() > kCertsDir.size() + 1 && HasPrefix(path, kCertsDir) &&
        path[kCertsDir.size()] == '/' &&
        path.find('/', kCertsDir.size() + 1) == std::string_view::npos) {
      names.push_back(path.substr(kCertsDir.size() + 1));
    }
  }
  if (names.empty()) return Error::New("kernel module certificates could not be read");
  // Makes the result independent of the tree's order, which matters because the first matching
  // certificate is the one used for a signer.
  std::sort(names.begin(), names.end());

  std::vector<X509Ptr> certs;
  for (std::string_view name : names) {
    std::string path = std::string(kCertsDir) + "/" + std::string(name);
    // The search succeeds because every name was taken from a path of this same tree.
    auto file = std::find_if(tree.begin(), tree.end(),
                             [&](const EmbeddedFile& f) { return f.path == path; });
    Result<X509Ptr> cert = decodeCert(file->data);
    if (!cert.ok()) return Error::New(cert.err().Message());
    certs.push_back(std::move(cert).value());
  }
  return certs;
}

Result<std::vector<X509Ptr>> loadCerts() { return loadCertsFrom(BuiltinCertificateTree()); }

// ---- PKCS #7 -------------------------------------------------------------------

Error signatureMatches(const base::Context& ctx, std::string_view signature,
                       std::string_view content, const std::vector<X509Ptr>& certs) {
  // Drops errors left by earlier OpenSSL calls on this thread, so OpenSslReason can only report
  // one from here.
  ERR_clear_error();
  if (signature.empty()) return Error::New("cannot parse PKCS#7 signature: no data");
  // The limits come from the parameter types: d2i_CMS_ContentInfo takes a long length,
  // BIO_new_mem_buf an int.
  if (signature.size() > static_cast<size_t>(LONG_MAX) ||
      content.size() > static_cast<size_t>(INT_MAX)) {
    return Error::New("cannot parse PKCS#7 signature: too large");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  const unsigned char* end = p + signature.size();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  if (!cms) return Errorf("cannot parse PKCS#7 signature: %s", OpenSslReason());
  if (p != end) return Error::New("cannot parse PKCS#7 signature: trailing data");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return Error::New("cannot parse PKCS#7 signature: not a SignedData");
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) <= 0) {
    return Error::New("PKCS#7 signature has no signers");
  }

  // Only the built-in certificates may identify a signer: CMS_NOINTERN keeps
  // OpenSSL from looking at the certificates carried in the signature.
  std::unique_ptr<STACK_OF(X509), StackFree> store(sk_X509_new_null());
  if (!store) return Error::New("PKCS#7 signature verification failed: out of memory");
  for (const X509Ptr& c : certs) {
    // Pushes the raw pointer without taking a reference; certs keeps ownership and outlives the
    // stack.
    if (!sk_X509_push(store.get(), c.get())) {
      return Error::New("PKCS#7 signature verification failed: out of memory");
    }
  }
  // CMS_verify copies the content of a memory BIO into a new read-only one,
  // and OpenSSL 3.0 leaks that copy when the content cannot be digested (a
  // digest algorithm it does not know). Behind a null filter the content is
  // read in place; it is read-only already.
  std::unique_ptr<BIO, BioFreeAll> data(BIO_new(BIO_f_null()));
  BIO* mem = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // mem has no owner until BIO_push, so it is freed by hand on this path; BIO_free accepts null.
  if (!data || !mem) {
    BIO_free(mem);
    return Error::New("PKCS#7 signature verification failed: out of memory");
  }
  BIO_push(data.get(), mem);

  logging::Debug(ctx, "Verifying PKCS#7 signature");
  // CMS_BINARY digests the bytes without line-end translation. CMS_NO_SIGNER_CERT_VERIFY skips
  // chain building, which is why the X509_STORE argument below may be null.
  const unsigned int flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN;
  // Succeeds only if every signer is found in store and verifies; one unknown signer fails the
  // module.
  if (CMS_verify(cms.get(), store.get(), nullptr, data.get(), nullptr, flags) != 1) {
    return Errorf("PKCS#7 signature verification failed: %s", OpenSslReason());
  }
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    if (Error err = CheckSigningTime(sk_CMS_SignerInfo_value(signers, i))) return err;
  }
  ERR_clear_error();
  return {};
}

// ---- The check -------------------------------------------------------------------

Error CheckSignature(const base::Context& ctx, std::string_view module) {
  return checkSignatureWith(ctx, module, BuiltinCertificateTree());
}

Error checkSignatureWith(const base::Context& ctx, std::string_view module,
                         const std::vector<EmbeddedFile>& tree) {
  logging::Debug(ctx, "Module signature check: starting");
  Result<kernelModuleInfo> info = extractModuleInfo(ctx, module);
  if (!info.ok()) return Errorf("%v: %w", info.err(), ErrFailedExtractModuleInfo);
  logging::Debug(ctx, "Module signature check: module info extracted");

  if (Error err = verifyInfo(ctx, *info))
    return Errorf("%v: %w", err, ErrFailedCheckModuleSignature);
  logging::Debug(ctx, "Module signature check: module info verified");

  // Loaded only after the marker and descriptor pass, so an unsigned module is reported as
  // unsigned even if a certificate cannot be decoded.
  Result<std::vector<X509Ptr>> certs = loadCertsFrom(tree);
  if (!certs.ok()) return Errorf("%v: %w", certs.err(), ErrFailedLoadCertificate);
  logging::Debug(ctx, "Module signature check: certificate loaded");

  if (Error err = signatureMatches(ctx, info->Signature, info->Content, *certs)) {
    return Errorf("%v: %w", err, ErrFailedCheckModuleSignature);
  }
  logging::Debug(ctx, "Module signature check: success");
  return {};
}

}  // namespace vexlor::vexlor

/*
 * Sends each chunk either to a file descriptor or into a running SHA-256, both behind the same
 * Write call. HexDigest can be read between writes, since it finishes a copy of the hash state.
 */
#include "apiclient/writer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

namespace vexlor::apiclient {

base::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsErr("write", name_, errno);
    }
    // write may take fewer bytes than asked: 10 of 16 leaves 6 for the next turn. written_ thus
    // also counts what went out before a later failure.
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return base::Error();
}

Sha256Writer::Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

base::Error Sha256Writer::Write(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return base::Error();
}

std::string Sha256Writer::HexDigest() const {
  // Finalizing ends a context, so ctx_ itself stays open for more Write calls.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: byte 0xa7 gives "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace vexlor::apiclient

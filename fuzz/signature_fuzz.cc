// Fuzz target for the module signature check.
//
// Any input is a module file: splitting it, checking its descriptor and the
// whole check (PKCS #7 parsing and verification against the built-in
// certificates) must end in an error or success, never a crash, and a
// failure must wrap exactly one of the three named errors. The input is also
// fed to the certificate decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "logging/logging.h"
#include "logging/testing/capture.h"
#include "vexlor/errors.h"
#include "vexlor/signature.h"

namespace {

using namespace vexlor;

const base::Context& Ctx() {
  static const base::Context ctx = logging::ContextWithLogger(
      base::Background(), std::make_shared<logging::testing::DiscardLogger>());
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view module(reinterpret_cast<const char*>(data), size);

  auto info = ::vexlor::vexlor::extractModuleInfo(Ctx(), module);
  if (info.ok()) {
    if (info->Content.size() + info->Signature.size() > module.size()) abort();
    ::vexlor::vexlor::verifyInfo(Ctx(), *info);
  }

  base::Error err = ::vexlor::vexlor::CheckSignature(Ctx(), module);
  if (err) {
    int kinds = base::Is(err, ::vexlor::vexlor::ErrFailedExtractModuleInfo) +
                base::Is(err, ::vexlor::vexlor::ErrFailedCheckModuleSignature) +
                base::Is(err, ::vexlor::vexlor::ErrFailedLoadCertificate);
    if (kinds != 1) abort();
  }

  (void)::vexlor::vexlor::decodeCert(module);
  return 0;
}

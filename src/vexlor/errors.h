// Named errors of patch acquisition: download, unpacking, applicability and
// the module signature check. Compare with base::Is (through wrapping) or
// Error::Same (the named error itself); the messages are fixed texts.
#pragma once

#include "base/error.h"

namespace vexlor::vexlor {

// The downloaded archive's SHA-256 differs from the announced one; wrapped by
// "payload hashsum mismatch, expecting %s, got %s: %w".
inline const base::Error ErrHashsumMismatch = base::Error::Named("hashsum mismatch");
// No payload is unpacked (no payload directory, or no meta file in it).
inline const base::Error ErrNoPayloadAvailable = base::Error::Named("No payload available.");
// The payload targets another kernel than the running one; wrapped.
inline const base::Error ErrPayloadMismatch =
    base::Error::Named("Payload does not match current kernel version.");
// The payload's module is loaded already; returned itself (not wrapped).
inline const base::Error ErrModuleAlreadyInserted = base::Error::Named("Module already inserted.");

// The revision of a downloaded payload is held on this machine
// (vexlor/hold.h): it is not unpacked into the payload directory.
inline const base::Error ErrPayloadHeld = base::Error::Named("the patch is held on this machine");

// Another live patch is still in transition, so the kernel would refuse to
// enable this one; the insertion was not attempted and may be retried.
inline const base::Error ErrAnotherPatchInTransition =
    base::Error::Named("another live patch is in transition");

// Module signature check (signature.h). Every failure of CheckSignature wraps
// exactly one of these three.
// The module file could not be split into content, signature and descriptor.
inline const base::Error ErrFailedExtractModuleInfo =
    base::Error::Named("failed to extract module information");
// The descriptor is wrong or the signature does not verify.
inline const base::Error ErrFailedCheckModuleSignature =
    base::Error::Named("failed to check module signature");
// A built-in certificate could not be read or decoded.
inline const base::Error ErrFailedLoadCertificate =
    base::Error::Named("failed to load certificate");

}  // namespace vexlor::vexlor

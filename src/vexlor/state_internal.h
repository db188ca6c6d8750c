// Shared by the state store's source files; not part of its interface.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlor::vexlor::internal {

// Replaces `path` whole and crash-safely (temporary file, sync, rename,
// directory sync); an existing file keeps its mode.
base::Error StoreFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vexlor::vexlor::internal

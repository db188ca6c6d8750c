// Small text rules shared by every module. Pure functions; safe from any
// thread. (UTF-8 is in base/utf8.h, the YAML plain-scalar rule in
// base/yaml_scalar.h.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlor::base {

// Equal ignoring ASCII case (HTTP header names, JSON member names); other
// bytes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

// A fixed-size character field of a system record (a utsname member) as
// text: all `size` bytes with every NUL byte removed.
std::string FieldText(const char* field, size_t size);

}  // namespace vexlor::base

// The YAML plain-scalar rule: whether a text written as a plain (unquoted)
// scalar would be read back as something other than that text. Every YAML
// writer of the program asks this before it leaves a text unquoted.
//
// Two strengths of one rule:
//   - YamlResolvesToNonText: what a YAML 1.1 reader resolves, value checks
//     included (the resolver Go's yaml.v2 applies, whose output the status
//     renderings reproduce byte for byte): the empty text; null and boolean
//     words; integers in the base-prefixed notations, underscores allowed,
//     that fit 64 bits; finite floats; base-60 numbers; timestamps of real
//     days and times.
//   - YamlMayResolveToNonText: that, and every text the YAML 1.1 type
//     repository's patterns or YAML 1.2's core schema match whatever the
//     value ("99999999999999999999", "1.2.3", "2024-13-45", "=", "<<"). For
//     files any reader may read, such as the configuration: quoting one
//     of these too many only adds quotes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace vexlor::base {

bool YamlResolvesToNonText(std::string_view s);
bool YamlMayResolveToNonText(std::string_view s);

}  // namespace vexlor::base

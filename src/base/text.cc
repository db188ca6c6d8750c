/*
 * Compares and filters raw bytes without consulting the locale, so results are the same on every
 * system.
 */
#include "base/text.h"

namespace vexlor::base {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of unequal length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string FieldText(const char* field, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (field[i] != '\0') out.push_back(field[i]);
  }
  return out;
}

}  // namespace vexlor::base

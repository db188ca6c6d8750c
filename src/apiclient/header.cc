/*
 * Keeps header fields as a list of name and value pairs in the order they were added. Add stores
 * names in canonical spelling, and lookups ignore case, so callers may spell a name either way.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "apiclient/transport.h"
#include "base/text.h"

namespace vexlor::apiclient {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// A key with any non-token byte comes back unchanged; otherwise "content-TYPE" becomes
// "Content-Type".
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

// Del drops every duplicate first, so one entry remains, now last in the list.
void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  std::erase_if(entries_, [&](const auto& e) { return base::EqualFold(e.first, k); });
}

// The earliest added value wins; Has tells an empty value from a missing one.
std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  for (const auto& e : entries_) {
    if (base::EqualFold(e.first, key)) return true;
  }
  return false;
}

}  // namespace vexlor::apiclient

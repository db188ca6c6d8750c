/*
 * Maps a word to its display word through one table built on first use; the transparent
 * std::less<> comparator lets find take a string_view without building a string.
 */
#include "client/format.h"

namespace vexlor::client {

const std::map<std::string, std::string, std::less<>>& CheckStateDisplayWords() {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"checked", "succeeded"},
      {"needs-check", "needed"},
      {"check-failed", "failed"},
  };
  return words;
}

std::string CheckStateDisplayWord(std::string_view checkState) {
  const auto& words = CheckStateDisplayWords();
  auto it = words.find(checkState);
  return it == words.end() ? std::string() : it->second;
}

}  // namespace vexlor::client

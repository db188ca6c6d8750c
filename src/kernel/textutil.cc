/*
 * Recognises white space in UTF-8 text, cuts text into pieces and runs RE2 searches. Trimming and
 * field splitting go through the text one decoded character at a time, forward with
 * base::DecodeRune and backward with SpaceBefore. The pieces and match groups handed back are
 * views into the caller's text, so that text must outlive them. FindAllSubmatch repeats
 * FindSubmatch from a moving position.
 */
#include "kernel/textutil.h"

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace vexlor::kernel {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space character ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // A UTF-8 character is at most 4 bytes; find where the last one starts.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t start = end - len;
    const unsigned char b = static_cast<unsigned char>(s[start]);
    // At the fourth step back the byte is decoded whatever it is, since no character is longer.
    if (len < 4 && (b & 0xC0) == 0x80) continue;  // continuation byte
    const base::Rune r = base::DecodeRune(s, start);
    // The character must end exactly at `end`. In "x\xA0" the search reaches 'x', which decodes to
    // size 1 while len is 2, so the stray byte stays and trimming stops.
    if (r.size != len) return 0;
    return IsUnicodeSpace(r.value) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const base::Rune r = base::DecodeRune(s, begin);
    if (!IsUnicodeSpace(r.value)) break;
    begin += r.size;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t len = SpaceBefore(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const base::Rune r = base::DecodeRune(s, i);
    if (IsUnicodeSpace(r.value)) {
      // npos in `start` means no field is open, so a run of blanks adds no empty piece.
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    // An empty `sep` would be found at `start` again and again without moving it, so callers must
    // pass at least one byte.
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // After a trailing separator `start` equals s.size(), which substr accepts and answers with an
  // empty view.
  out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error ErrnoError(std::string op, int errnum) {
  return base::Error::Typed(base::OsError{errnum, std::move(op), ""}, base::ErrnoText(errnum));
}

std::unique_ptr<RE2> MustCompile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "regular expression %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

bool FindSubmatch(const RE2& re, std::string_view text, std::vector<std::string_view>* groups,
                  size_t pos) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> subs(n);
  // `pos` may equal the text size, where an empty match is still possible. On failure `groups`
  // keeps its old content.
  if (pos > text.size() || !re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                     RE2::UNANCHORED, subs.data(), n)) {
    return false;
  }
  groups->clear();
  for (const auto& sp : subs) groups->emplace_back(sp.data(), sp.size());
  return true;
}

std::vector<std::vector<std::string_view>> FindAllSubmatch(const RE2& re, std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  std::vector<std::string_view> groups;
  while (pos <= text.size() && FindSubmatch(re, text, &groups, pos)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    // For x* on "axxb": empty at 0 is kept, "xx" at 1 to 3 is kept, empty at 3 equals prev_end and
    // is dropped, empty at 4 is kept. Moving one byte past an empty match is what lets the loop
    // end.
    if (groups[0].empty()) {
      // An empty match right after the previous one is not a new match.
      if (start != prev_end) out.push_back(groups);
      pos = end + 1;
    } else {
      out.push_back(groups);
      pos = end;
    }
    prev_end = end;
  }
  return out;
}

int GroupIndex(const RE2& re, const std::string& name) {
  const auto& named = re.NamedCapturingGroups();
  auto it = named.find(name);
  return it == named.end() ? -1 : it->second;
}

}  // namespace vexlor::kernel

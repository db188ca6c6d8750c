// UTF-8: the one decoder every text rule of the program uses (the
// formatter's quoting and escapes, JSON strings, YAML scalars, host and
// kernel text).
//
// Outside text may hold any bytes. A byte that does not start a valid
// sequence is one invalid character of one byte; decoding never fails and
// never skips more than that byte, so every caller can step through any
// text and decide what an invalid byte becomes (an escape, U+FFFD, a quote).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexlor::base {

// U+FFFD, the value of an invalid character.
inline constexpr char32_t kRuneError = 0xFFFD;

// One character of UTF-8 text.
struct Rune {
  char32_t value = kRuneError;
  size_t size = 1;  // bytes it takes
  bool valid = false;
};

// The character that starts at s[i] (i < s.size()). Valid: the shortest
// form of a code point up to U+10FFFF that is not a surrogate. A stray
// continuation byte, a sequence cut short, an overlong form, a surrogate
// or a value past U+10FFFF is invalid: value kRuneError, size 1.
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of `r`; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string* out, char32_t r);

// True when every character of `s` is valid.
bool ValidUTF8(std::string_view s);

}  // namespace vexlor::base

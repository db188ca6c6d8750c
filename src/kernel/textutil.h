// Small text helpers for reading kernel and host files, shared by the kernel
// and system modules.
//
// Host files may hold any bytes. These helpers treat the text as UTF-8 where
// that matters (white space), decoded as base/utf8.h does, and never fail on
// invalid bytes: an invalid byte is a one-byte character that is not white
// space.
//
// The regular-expression helpers compile the host-file patterns in Latin-1
// mode: every byte is one character, so `.`, `[\s\S]`, `[^x]` and `\S` also
// step over bytes that are not valid UTF-8 (a log line with a damaged byte
// still matches). The patterns themselves are ASCII, so this changes nothing
// for well-formed text.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlor::kernel {

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the separator characters).
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of Unicode white space (none for an empty
// or all-blank text).
std::vector<std::string_view> Fields(std::string_view s);
// `s` split at every occurrence of `sep` (non-empty); the empty piece after
// a trailing separator is included, so "a\n" gives {"a", ""}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// ASCII lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// An error for a failed system call whose message is only the reason text
// ("invalid argument"); it carries an OsError payload so ErrnoOf/IsNotExist
// recognise it.
base::Error ErrnoError(std::string op, int errnum);

// Compiles a fixed pattern of the program (Latin-1, errors not logged).
// A pattern that does not compile is a programming error: the process prints
// the pattern and RE2's message on standard error and aborts.
std::unique_ptr<RE2> MustCompile(std::string_view pattern);

// Unanchored search from `pos`. On a match fills `groups` with group 0 and
// every capture group (an unmatched group is an empty view with data() ==
// nullptr) and returns true.
bool FindSubmatch(const RE2& re, std::string_view text, std::vector<std::string_view>* groups,
                  size_t pos = 0);
// Every non-overlapping match, left to right; each entry is like FindSubmatch's.
std::vector<std::vector<std::string_view>> FindAllSubmatch(const RE2& re, std::string_view text);
// The index of the named group `name` (for FindSubmatch results), or -1.
int GroupIndex(const RE2& re, const std::string& name);

}  // namespace vexlor::kernel

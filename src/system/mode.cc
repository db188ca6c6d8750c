/*
 * Finds the client mode by asking three places in turn and taking the first that holds a known
 * word. The kernel command line goes through a small state machine that extracts the value of one
 * key; a mode file is taken as a whole. Both texts are then lower-cased, trimmed and looked up in
 * one word table, where a miss gives mode 0 and sends the search on to the next place. Errors are
 * logged and skipped, and if no place decides, the mode is normal.
 */
#include "system/mode.h"

#include <array>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "kernel/textutil.h"
#include "logging/logging.h"

namespace vexlor::system {

namespace {

constexpr std::array<std::pair<std::string_view, VexlorClientMode>, 4> kModeMap = {{
    {"normal", VexlorModeNormal},
    {"no-apply", VexlorModeNoApply},
    {"no-refresh", VexlorModeNoRefresh},
    {"stop", VexlorModeStop},
}};

// kNone is between words; a quote right after the equals sign leads to kQuotedValue, where blanks
// belong to the value.
enum class State { kNone = 0, kKey = 1, kQuotedValue = 2, kValue = 3 };

VexlorClientMode ModeOfText(std::string_view text) {
  return ModeFromWord(kernel::TrimSpace(kernel::ToLowerASCII(text))).value_or(VexlorModeUnknown);
}

}  // namespace

std::string VexlorClientMode::String() const {
  for (const auto& [word, mode] : kModeMap) {
    if (mode == *this) return std::string(word);
  }
  return "";
}

std::optional<VexlorClientMode> ModeFromWord(std::string_view word) {
  for (const auto& [w, mode] : kModeMap) {
    if (w == word) return mode;
  }
  return std::nullopt;
}

base::Result<std::string> ParseCmdline(std::string_view cmdline, std::string_view arg) {
  // The added blank ends the last word, so a bare key or an unquoted value at the very end is
  // returned from inside the loop.
  const std::string text = std::string(cmdline) + " ";
  State state = State::kNone;
  std::string word;
  bool found = false;
  size_t i = 0;
  while (i < text.size()) {
    const base::Rune rune = base::DecodeRune(text, i);
    const char32_t r = rune.value;
    const size_t pos = i;
    i += rune.size;
    switch (state) {
      case State::kNone:
        if (r == ' ') {
          word.clear();
        } else if (r == '"') {
          // A quote between words is dropped.
        } else if (r == '=') {
          return base::Errorf("unexpected character %s at pos %d: %w", "'='", pos,
                              ErrUnexpectedChar);
        } else {
          word.clear();
          base::AppendRune(&word, r);
          state = State::kKey;
        }
        break;
      case State::kKey:
        if (r == ' ') {
          if (word == arg) return std::string();
          // The state stays kKey after a bare word. In "a =b" the equals sign therefore ends an
          // empty key and raises no error, while in "a=1 =b" the end of the value has set the
          // state to kNone and the equals sign is refused.
          word.clear();
        } else if (r == '"') {
          // Quotes inside a key are dropped.
        } else if (r == '=') {
          if (word == arg) found = true;
          word.clear();
          state = State::kValue;
        } else {
          base::AppendRune(&word, r);
        }
        break;
      case State::kQuotedValue:
        if (r == '"') {
          if (found) return word;
          word.clear();
          state = State::kNone;
        } else if (r == ' ' || r == '=' || found) {
          base::AppendRune(&word, r);
        }
        break;
      case State::kValue:
        if (r == ' ') {
          if (found) return word;
          word.clear();
          state = State::kNone;
        } else if (r == '"') {
          // For the searched key a quote opens a quoted value only as its first character; later
          // ones are dropped, so a"b gives ab.
          if (word.empty()) state = State::kQuotedValue;
        } else if (r == '=' || found) {
          base::AppendRune(&word, r);
        }
        break;
    }
  }
  // A quoted value that is not closed also ends here, even if its key matched.
  return base::Errorf("key %q not found: %w", arg, ErrNotFound);
}

base::Result<VexlorClientMode> ModeViaKernelCmdline(const base::Context& ctx,
                                                    const std::string& cmdlinePath) {
  (void)ctx;
  base::Result<std::string> content = base::ReadFile(cmdlinePath);
  if (!content.ok()) {
    if (base::IsNotExist(content.err())) return VexlorModeUnknown;
    // Only the message is carried over, so the new error does not wrap its cause.
    return base::Error::New(content.err().Message());
  }
  base::Result<std::string> value = ParseCmdline(content.value(), kCmdlineModeKey);
  if (!value.ok()) {
    if (base::Is(value.err(), ErrNotFound)) return VexlorModeUnknown;
    return base::Error::New(value.err().Message());
  }
  return ModeOfText(value.value());
}

base::Result<VexlorClientMode> ModeViaFile(const base::Context& ctx, const std::string& path) {
  base::Result<std::string> content = base::ReadFile(path);
  if (!content.ok()) {
    if (base::IsNotExist(content.err())) return VexlorModeUnknown;
    if (base::IsPermission(content.err())) {
      logging::Debug(ctx, "permission error accessing file %q", path);
      return VexlorModeUnknown;
    }
    return base::Errorf("failed to read file %q: %w", path, content.err());
  }
  return ModeOfText(content.value());
}

VexlorClientMode CheckVexlorMode(const base::Context& ctx, const ModePaths& paths) {
  // The sources are functions so that a later file is not read once an earlier one has decided.
  const std::array<std::function<base::Result<VexlorClientMode>()>, 3> sources = {
      [&] { return ModeViaKernelCmdline(ctx, paths.cmdline); },
      [&] { return ModeViaFile(ctx, paths.mode_file); },
      [&] { return ModeViaFile(ctx, paths.plix_mode_file); },
  };
  for (const auto& source : sources) {
    base::Result<VexlorClientMode> mode = source();
    if (!mode.ok()) {
      logging::Warning(ctx, "Error checking for vexlor mode: %v.", mode.err());
      continue;
    }
    if (mode.value() != VexlorModeUnknown) return mode.value();
  }
  return VexlorModeNormal;
}

}  // namespace vexlor::system

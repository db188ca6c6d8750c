// Client mode: the administrator's restriction of what the daemon does,
// read once per service start from, in order, the kernel command line
// (key tarnwick_vexlor_mode), the mode file, and the mode file of the host as
// the plix package sees it.
//
// Words (any letter case, surrounding white space ignored): "normal" 1,
// "no-apply" 2, "no-refresh" 3, "stop" 4. 0 means "no mode found" and is
// never the result of CheckVexlorMode.
//
// All functions may be called from any thread; they keep no state.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vexlor::system {

class VexlorClientMode {
 public:
  constexpr VexlorClientMode() = default;
  constexpr explicit VexlorClientMode(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  auto operator<=>(const VexlorClientMode&) const = default;
  // The mode's word ("no-apply"), empty for a value without a word. This is
  // also what %v and %s print.
  std::string String() const;

 private:
  int value_ = 0;
};

inline constexpr VexlorClientMode VexlorModeUnknown{0};
inline constexpr VexlorClientMode VexlorModeNormal{1};
inline constexpr VexlorClientMode VexlorModeNoApply{2};
inline constexpr VexlorClientMode VexlorModeNoRefresh{3};
inline constexpr VexlorClientMode VexlorModeStop{4};

// The mode of a word exactly as written in the table ("stop"); nullopt for
// any other text. Callers lower-case and trim first.
std::optional<VexlorClientMode> ModeFromWord(std::string_view word);

inline const base::Error ErrUnexpectedChar = base::Error::Named("parse error");
inline const base::Error ErrNotFound = base::Error::Named("key not found");

// The kernel command-line key.
inline constexpr const char kCmdlineModeKey[] = "tarnwick_vexlor_mode";

// The value of key `arg` in the kernel command line `cmdline`. Words are
// separated by blanks only; key=value gives the value up to the next blank;
// key="a b" gives the text between the quotes; a bare key gives an empty
// value; the first occurrence decides. The text is read as UTF-8 (a damaged
// byte reads as U+FFFD); positions are byte offsets. Errors: an equals sign
// between words "unexpected character '=' at pos %d: %w" (ErrUnexpectedChar);
// key absent "key %q not found: %w" (ErrNotFound).
base::Result<std::string> ParseCmdline(std::string_view cmdline, std::string_view arg);

// Where the three sources are. The defaults are the real absolute paths
// (not under the daemon's root directory); tests give their own.
struct ModePaths {
  std::string cmdline = "/proc/cmdline";
  std::string mode_file = "/var/local/tarnwick_vexlor_mode";
  std::string plix_mode_file = "/var/lib/plixd/hostfs/var/local/tarnwick_vexlor_mode";
};

// The kernel command-line source: 0 when the file is missing, the key is
// absent or its value is no mode word. Other failures: an error with the
// same message as the cause.
base::Result<VexlorClientMode> ModeViaKernelCmdline(const base::Context& ctx,
                                                    const std::string& cmdlinePath);
// A mode-file source: 0 when the file is missing, unreadable for lack of
// permission (debug line "permission error accessing file %q") or holds no
// mode word. Other read failures: "failed to read file %q: %w".
base::Result<VexlorClientMode> ModeViaFile(const base::Context& ctx, const std::string& path);

// The decision: the first source giving a mode other than 0, else normal.
// A failing source is logged as a warning "Error checking for vexlor mode:
// %v." and skipped. Never fails.
VexlorClientMode CheckVexlorMode(const base::Context& ctx, const ModePaths& paths = ModePaths{});

}  // namespace vexlor::system

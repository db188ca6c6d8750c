// The daemon's configuration: the Config record, its YAML file, its keys,
// defaults, renderings and validated updates.
//
// The file is `config` in the common directory. It is a YAML mapping from key
// to value, one line per key; every value is read as text and goes through
// SetFromQuery, the one entry for values from the file and from updates over
// the control API.
//
//   auto loaded = config::Load(files.ConfigPath());
//   if (!loaded.ok() && !base::IsNotExist(loaded.err())) fatal(loaded.err().Message());
//   config::Config cfg = loaded.value();          // always usable: defaults applied
//   cfg.SetFromQuery("check-interval", "120", last_patch_time);
//   cfg.Save();                                    // writes to cfg.ConfigPath
//   auto text = cfg.RenderWithDefaults("yaml");
//
// Keys, their values and their file / rendering forms:
//
//   key                  field                   value text          YAML form     JSON form
//   "ca-certs"           Client.CACerts          any text            text          string
//   "check-interval"     CheckInterval           minutes (int)       integer       number (minutes)
//   "contracts-url"      Client.ContractsURL     any text            text          string
//   "cutoff-date"        CutoffDate              RFC 3339 time       quoted text   string
//   "dial-timeout"       Client.DialTimeout      Go duration (12s)   12s           number (ns)
//   "http-proxy"         Client.HTTPProxy        any text            text          string
//   "https-proxy"        Client.HTTPSProxy       any text            text          string
//   "log-level"          LogLevel                level name          text          string
//   "no-proxy"           Client.NoProxy          any text            text          string
//   "patch-delay"        PatchDelay              3d, 2w, 90m, ...    text          string
//   "remote-server"      Client.RemoteServer     any text            text          string
//   "tls-patch-download" Client.TlsPatchDownload true / false       boolean       boolean
//
// Thread rules: Config is a plain value. Every holder works on its own copy;
// nothing here takes a lock. The daemon guards its copy with its own
// read-write lock. Load, Save and the renderings may be called from any
// thread on a record nobody else is changing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/timeutil.h"
#include "logging/logging.h"

namespace vexlor::config {

// Base URLs of the maker's services, fixed when the program is built (CMake
// cache settings VEXLORD_DEFAULT_REMOTE_SERVER, VEXLORD_STAGING_REMOTE_SERVER,
// VEXLORD_DEFAULT_CONTRACTS_URL).
extern const std::string_view DefaultRemoteServer;
extern const std::string_view StagingRemoteServer;
extern const std::string_view DefaultContractsURL;

// Defaults and limits.
inline constexpr base::Duration kDefaultCheckInterval = std::chrono::hours(1);
inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(12);
inline constexpr logging::LogLevel kDefaultLogLevel = logging::WARNING;
// The shortest refresh interval that can be configured (besides manual refresh).
inline constexpr int64_t kMinCheckIntervalMinutes = 60;
// The longest patch delay: 3650 days of 24 hours.
inline constexpr base::Duration kMaxPatchDelay = std::chrono::seconds(315360000);
// A configuration file larger than this is refused as unparsable (a real one
// is a dozen short lines, a CA bundle included it stays far below).
inline constexpr size_t kMaxConfigFileSize = 4 << 20;

// Named errors (compare with base::Is).
inline const base::Error ErrIntervalTooShort = base::Error::Named("interval too short");
inline const base::Error ErrNewerPatchApplied = base::Error::Named("newer patch already applied");
inline const base::Error ErrPatchAppliedBeforeDelay =
    base::Error::Named("a patch has already been applied before the specified delay");
inline const base::Error ErrCutoffDateInFuture =
    base::Error::Named("cutoff date cannot be in the future");
inline const base::Error ErrNoConfigFile = base::Error::Named("no config file specified");
inline const base::Error ErrUnknownConfigKey = base::Error::Named("unknown config key");
inline const base::Error ErrInvalidConfigKeyValue =
    base::Error::Named("invalid value for config key");
inline const base::Error ErrHostedServerRequired = base::Error::Named(
    "this configuration option is only available for users of Tarnwick's hosted vexlor server");

// Settings for talking to the service (what service clients are built from).
struct ClientConfig {
  std::string HTTPProxy;     // "http-proxy": proxy for plain HTTP
  std::string HTTPSProxy;    // "https-proxy": proxy for HTTPS
  std::string NoProxy;       // "no-proxy": hosts that bypass the proxy
  std::string RemoteServer;  // "remote-server": base URL of the patch service; "" = default
  std::string ContractsURL;  // "contracts-url": base URL of the contracts service; "" = default
  std::string CACerts;       // "ca-certs": extra trusted PEM certificates
  bool TlsPatchDownload = false;  // "tls-patch-download": always fetch archives over HTTPS
  base::Duration DialTimeout{0};  // "dial-timeout": connection timeout; 0 = default (12s)
};

// The whole configuration record.
struct Config {
  // The file this record was loaded from and is saved to (not a key).
  std::string ConfigPath;
  ClientConfig Client;
  // "check-interval": period of the refresh worker. Absent = default (one
  // hour); zero = manual refresh only.
  std::optional<base::Duration> CheckInterval;
  // "log-level": level of the operational log; 0 = unset (WARNING).
  logging::LogLevel LogLevel = 0;
  // "cutoff-date": patches released after this time are not applied.
  // Absent = no cutoff. Keeps the zone offset it was given in.
  std::optional<base::Time> CutoffDate;
  // "patch-delay": a patch is applied only this long after its release; 0 = none.
  base::Duration PatchDelay{0};

  // A copy with the defaults filled in where a field is unset:
  // CheckInterval (absent) one hour, LogLevel (0) WARNING, RemoteServer ("")
  // DefaultRemoteServer, ContractsURL ("") DefaultContractsURL, DialTimeout
  // (0) 12 seconds. A present CheckInterval of zero stays zero.
  Config WithDefaults() const;

  // True when the defaulted RemoteServer is exactly DefaultRemoteServer or
  // StagingRemoteServer (so an unset server counts as hosted; a trailing
  // slash does not).
  bool IsHosted() const;

  // True when CheckInterval is present and not greater than zero.
  bool IsManualRefresh() const;

  // The interval the refresh worker uses: CheckInterval with the default
  // applied (zero for manual refresh).
  base::Duration EffectiveCheckInterval() const;

  // Writes the record (as it is, not defaulted) to `filename`, or to
  // ConfigPath when `filename` is empty, as YAML with the keys in
  // alphabetical order; empty texts and a false "tls-patch-download" are
  // left out. The file is replaced atomically (a crash leaves the old or the
  // new file, never a torn one); a new file is created with 0644 narrowed by
  // the process's file-creation mask, an existing file keeps its mode.
  // Errors: ErrNoConfigFile when both names are empty; the operating
  // system's error (base::OsError) unchanged when writing fails.
  base::Error Save(const std::string& filename = "") const;

  // The whole defaulted configuration (all twelve keys) in `format` ("yaml"
  // or "json"), YAML annotated with comments (see ApplyAnnotations).
  // Error: "unrecognized format %q" for any other format.
  base::Result<std::string> RenderWithDefaults(std::string_view format) const;

  // Only the keys `keys` of the defaulted configuration, in alphabetical
  // order, in `format`, annotated like RenderWithDefaults.
  // Errors: "unknown config field %q" for the first key that is not one of
  // the twelve; "unrecognized format %q".
  base::Result<std::string> RenderKeys(const std::vector<std::string>& keys,
                                       std::string_view format) const;

  // Parses, checks and stores the value of one key (matched exactly). Texts
  // are stored as received. `last_patch_timestamp` is the release time of
  // the last applied patch (zero: none); the file loader passes zero, the
  // update handler the machine's value. Changes at most the key's field.
  //
  // Errors (exact texts; only the unknown-key error wraps its named error,
  // the named errors below are returned as themselves):
  //   unknown key:         "could not set field %q: %w"            wraps ErrUnknownConfigKey
  //   "log-level" unknown name: logging::ErrInvalidLogLevel itself; the level is set to WARNING
  //   "dial-timeout" unparsable: "invalid dial-timeout value %q: <parser message>"
  //                  zero: "invalid dial-timeout value '0' (dial-timeout must be non-zero):
  //                         invalid value for config key"
  //   "check-interval" not an integer (or too large to be a duration):
  //                         "invalid check-interval value %q (expected int): invalid value for
  //                         config key"; 1 to 59: ErrIntervalTooShort (field unchanged);
  //                         "" unsets it, 0 or less means manual refresh
  //   "tls-patch-download" not one of 1 t T TRUE true True 0 f F FALSE false False:
  //                         "invalid tls-patch-download value %q (expected 'false' or 'true'):
  //                         strconv.ParseBool: parsing %q: invalid syntax: invalid value for
  //                         config key"
  //   "cutoff-date" (RFC 3339; "" clears):
  //                         not hosted: "cutoff-date: <ErrHostedServerRequired's text>";
  //                         "invalid cutoff-date value %q (expected RFC3339 time): <parser>";
  //                         later than now (any year past 2261 included):
  //                         ErrCutoffDateInFuture (field unchanged); a year before 1678, a
  //                         day or second out of range (February 30, 23:59:60):
  //                         "... (expected RFC3339 time): parsing time %q: ... out of range";
  //                         earlier than last_patch_timestamp: ErrNewerPatchApplied (the
  //                         cutoff IS stored)
  //   "patch-delay" (digits + one of s m h d w; "" clears):
  //                         not hosted: "patch-delay: <ErrHostedServerRequired's text>";
  //                         "invalid duration %q"; "invalid duration amount %q: <parser>";
  //                         over 10 years: "patch-delay duration is too long %q (max 10 years)";
  //                         last_patch_timestamp + delay later than now:
  //                         ErrPatchAppliedBeforeDelay (the delay IS stored)
  // "Hosted" is judged on the record as changed so far.
  base::Error SetFromQuery(std::string_view name, std::string_view value,
                           const base::Time& last_patch_timestamp = base::Time());

  // When a patch delay or a cutoff date is set and the configuration is not
  // hosted: clears both and saves the record to ConfigPath. Returns true
  // when it cleared them; on a save failure false and an error wrapping the
  // cause (the fields stay cleared in this record). Otherwise false and
  // nothing is written. The caller protects the record (the daemon holds its
  // configuration lock for writing).
  base::Result<bool> ClearHostedOnlyFeatures();
};

// Reads and parses the configuration file. The record is ALWAYS usable:
// ConfigPath is `filename` and defaults are applied, also on error (then
// nothing of the file is used).
// Errors: the read error unchanged (test base::IsNotExist for a missing
// file, which is not a failure for the daemon); "cannot parse configuration:
// %v" for a file that is not a YAML mapping of keys to scalar values, that
// is larger than kMaxConfigFileSize, or whose values SetFromQuery refuses
// ("cannot parse configuration: cannot set config field %q: %v").
// Unknown keys are only logged (WARNING "config file contains unknown key
// %q") through the logger of `ctx`; the one-argument form logs through the
// default logger, so the warnings always appear.
// Keys are applied in the order the file lists them.
base::Result<Config> Load(const std::string& filename);
base::Result<Config> Load(const base::Context& ctx, const std::string& filename);

// The parsing half of Load, on file contents: a record with the keys of
// `data` applied (no defaults, no ConfigPath). Errors as Load's, without the
// "cannot parse configuration: " prefix. Never throws, whatever the input.
base::Result<Config> ParseConfig(const base::Context& ctx, std::string_view data);

// The duration notation with unit letters used by "patch-delay".
//
// ParseDurationWithUnit: "" gives zero; otherwise one or more ASCII digits
// followed by exactly one of s m h d (24 h) w (7 d). Errors: "invalid
// duration %q"; "invalid duration amount %q: strconv.ParseInt: parsing %q:
// value out of range" when the digits exceed a 64-bit integer. An amount
// whose product with the unit leaves the duration range gives the largest
// duration (so that range checks refuse it).
base::Result<base::Duration> ParseDurationWithUnit(std::string_view value);
// "" for zero; else the amount in the first of w, d, h, m that divides the
// duration exactly (14 days "2w", 36 hours "36h", 90 minutes "90m"), else
// whole seconds with "s" (fraction dropped).
std::string DurationToStringWithUnit(base::Duration d);

}  // namespace vexlor::config

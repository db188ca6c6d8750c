// The unpacked patch ("payload") directory and the module names derived
// from it.
//
// Directory contents (everything else is ignored):
//   meta          YAML mapping: version (the targeted kernel version, e.g.
//                 5.15.0-91.101-generic), revision (e.g. 102 or 102.1).
//                 Without it there is no payload.
//   cvelist.yaml  optional: the CVE file (cve::ParseFile).
//   <module>.ko   the kernel module, named Module.Filename; not read here.
//   dead-branch   optional marker (any kind of file): the targeted kernel is
//                 obsolete and gets no further patches.
//   archive-sha256  optional, written by the daemon beside what the archive
//                 held: the SHA-256 (64 lower-case hexadecimal digits) of
//                 the archive the payload was unpacked from.
//
// Module names for a meta version V and revision R (R' = R up to its first
// "."): every match of kernel::RegexVersion() in V is replaced by
// "vexlor_Orvalle_${ABI}_${subrev}${hwerev}${flavor}_", R' is appended and
// every "." and "-" becomes "_": that is Module.Version (the file is
// Module.Version + ".ko"). Module.Name is the same without ${hwerev} and with
// "+" also turned into "_". Example: 5.15.0-91.101-generic, 102.1 gives
// vexlor_Orvalle_5_15_0_91_101_generic_102.
//
// Payload only reads its directory (Remove aside) and caches nothing; every
// call reads the files anew. Safe to use from several threads; the
// directory's consistency is the writer's business (the download replaces
// it whole).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cve/cve.h"

namespace vexlor::payload {

inline constexpr const char kMetaFile[] = "meta";
inline constexpr const char kCVEFile[] = "cvelist.yaml";
inline constexpr const char kDeadBranchFile[] = "dead-branch";
inline constexpr const char kArchiveSHA256File[] = "archive-sha256";

struct Meta {
  std::string Version;
  std::string Revision;
  bool operator==(const Meta&) const = default;
};

struct Module {
  std::string Version;   // versioned name
  std::string Filename;  // Version + ".ko"
  std::string Name;      // the name the kernel lists (no hwerev part)
  bool operator==(const Module&) const = default;
};

// What Parse found. The zero Info (Installed false) means "no payload".
struct Info {
  payload::Meta Meta;
  bool Installed = false;
  cve::Slice Fixes;  // sorted by CVE name
  payload::Module Module;
  bool DeadBranch = false;

  // Module.Version + "_" + Meta.Revision: the name of the patch's lock file.
  std::string LockfileName() const;
};

// Decodes the text of a meta file. Empty text or a null document gives the
// empty Meta. Errors (text only): YAML syntax errors, a document that is not
// a mapping, a version or revision that is not a scalar.
base::Result<Meta> DecodeMeta(const std::string& text);

// The module names for `meta`. Error: "cannot determine module names from
// vexlor meta version %q" when the version holds no kernel version.
base::Result<Module> ParseModule(const Meta& meta);

// A handle on one payload directory.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::string dirname) : dirname_(std::move(dirname)) {}

  const std::string& Dirname() const { return dirname_; }
  // The path of `name` inside the directory.
  std::string Path(const std::string& name) const;

  // Reads the directory:
  //  - directory or meta missing: zero Info, no error;
  //  - meta unreadable or not YAML: "cannot parse payload meta file: %v";
  //  - cvelist.yaml missing or malformed: logs the warning
  //    "cannot parse payload vulnerabilities: <error>" and goes on with no
  //    fixes;
  //  - no kernel version in meta: "cannot parse payload module: %v";
  //  - dead-branch cannot be examined: IsDead's error.
  // With an error the Info is always the zero one.
  base::Result<Info> Parse(const base::Context& ctx) const;

  // Reads and decodes meta; the read error (IsNotExist for a missing file)
  // or the decode error is returned unchanged.
  base::Result<Meta> ParseMeta() const;

  // True when dead-branch exists (any kind of file); false when it or the
  // directory does not exist. Other failures: "cannot determine whether the
  // kernel is obsolete: %v".
  base::Result<bool> IsDead() const;

  // True when the directory can be examined.
  bool Exists() const;

  // The content of archive-sha256 without surrounding white space; "" when
  // it cannot be read.
  std::string ArchiveSHA256() const;

  // Removes the directory and everything in it; a missing directory is not
  // an error. Other failures: the operating system's error unchanged.
  base::Error Remove() const;

 private:
  std::string dirname_;
};

inline Payload New(std::string dirname) { return Payload(std::move(dirname)); }

}  // namespace vexlor::payload

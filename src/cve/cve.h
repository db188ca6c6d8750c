// CVE records.
//
// Two kinds of CVE information:
//  - the CVEs a payload addresses (`CVE`, `Slice`, read from the payload's
//    CVE file by ParseFile);
//  - the service's answer about the CVEs fixed by the installed kernel
//    packages (`FixedCVEData`, `KernelPackageFixedCVEs`, `FixedCVEsInfo`),
//    stored by the state store in the file "fixed-cves" and shown in the
//    status;
// and the service's list of CVEs excluded per security notice
// (`ExcludedCVEsByQSN`, `ExcludedCVEData`), which arrives in the status
// answer and is stored in "excluded-qsns".
//
// JSON: every record has ToJSON() (a base::Json value; write it with
// base::GoJSON) and a static FromJSON(). Decoding follows the service's
// wire rules: member names match exactly or else ignoring ASCII case,
// unknown members are ignored, null leaves a field at its default. A member
// of the wrong type is an error; the decoder still fills the other members
// and returns the partly filled record together with the first such error
// (a FixedCVEData that cannot be decoded stops the decoding of the record
// that holds it: the fields decoded before it are kept).
//
// YAML: ToYAML() gives a yaml-cpp node whose map keys are in field order;
// the status renderer emits it. FixedCVEData also has FromYAML().
//
// Lists written "always (null when absent)" are std::optional vectors:
// nullopt is written as JSON null, an empty vector as []. In YAML both are
// an empty sequence.
//
// All functions are pure (no shared state) and safe from any thread; a
// Slice shares its CVE records between copies (see below).
#pragma once

#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "cve/jsonfields.h"

namespace vexlor::cve {

// One CVE of a payload.
struct CVE {
  std::string Name;         // the identifier as written in the file
  std::string Description;  // may span several lines
  std::string Bug;          // a bug number or empty
  bool Patched = false;

  // {"Name":..,"Description":..,"Bug":..,"Patched":..}
  base::Json ToJSON() const;
};

// The CVEs of a payload, sorted by Name in ascending byte order. Elements
// are shared references: copying a Slice copies the references, so a change
// made through one copy (the status's Render empties descriptions) is seen
// through every copy.
class Slice : public std::vector<std::shared_ptr<CVE>> {
 public:
  using std::vector<std::shared_ptr<CVE>>::vector;

  // Number of entries with Patched true.
  int NumPatched() const;

  // The list as one text: per CVE, "* " + upper-case Name, then
  // " TW: #" + Bug when Bug is not empty, then " (unpatched)" when not
  // patched, then, when Description is not empty, a line end and the
  // description indented by two blanks (see Indent). Groups are joined with
  // one line end; an empty list gives "". YAML writes the text as a block
  // scalar under the key that holds the list.
  std::string MarshalYAML() const;

  // A list of CVE objects (see CVE::ToJSON); [] for an empty list.
  base::Json ToJSON() const;

  // A deep copy: new records with the same contents.
  Slice Clone() const;
};

// Splits at line ends; every non-empty line becomes two blanks followed by
// the line with trailing white space removed; empty lines stay empty; joins
// again with line ends.
std::string Indent(const std::string& text);

// Reads the payload's CVE file: a YAML mapping from CVE name to a record
// with the keys "description" (text), "bug" (text) and "patched" (bool);
// missing keys give empty text and false, other keys are ignored. An empty
// file (or a null document) gives an empty list.
// Errors: "cannot open CVE file: %v" when the file cannot be read;
// "cannot decode CVE file: %v" when it is not such a mapping (a list, a
// scalar, a record that is not a mapping, a "patched" that is not a
// boolean, YAML syntax errors).
base::Result<Slice> ParseFile(const std::string& filename);
// The same decoding over text already read (used by ParseFile and fuzzing).
// Errors carry the decoder's text only (without the "cannot decode" prefix).
base::Result<Slice> ParseText(const std::string& text);

// One CVE of the service's answer. The compact mark is never encoded: it
// switches the encoders to the short form (the ID alone).
class FixedCVEData {
 public:
  std::string ID;
  std::string Published;                 // omitted when empty
  std::string Modified;                  // omitted when empty
  std::vector<std::string> RelatedOSNs;  // omitted when empty

  void SetCompact(bool v) { compact_ = v; }
  bool compact() const { return compact_; }

  // Compact: the ID as a JSON string. Else an object with "ID" and the
  // non-empty ones of "Published", "Modified", "RelatedOSNs".
  base::Json ToJSON() const;
  // Compact: the ID as a plain scalar. Else a mapping with "id" and the
  // non-empty ones of "published", "modified", "relatedOSNs".
  YAML::Node ToYAML() const;

  // A JSON string gives a record with that ID and nothing else (compact
  // mark clear); null gives the empty record; an object is read as the
  // full form; anything else is an error.
  static base::Result<FixedCVEData> FromJSON(const base::Json& v);
  // The same for YAML: a scalar is the ID, a mapping the full form
  // (keys matched as written: id, published, modified, relatedOSNs).
  static base::Result<FixedCVEData> FromYAML(const YAML::Node& n);

  bool operator==(const FixedCVEData& o) const = default;

 private:
  bool compact_ = false;
};

// The fixed CVEs of one kernel package.
struct KernelPackageFixedCVEs {
  std::string Package;                                 // "Package" / "package"
  std::optional<std::vector<FixedCVEData>> FixedCVEs;  // "Fixed-CVEs" / "fixed-cves"

  base::Json ToJSON() const;
  YAML::Node ToYAML() const;
  static base::Result<KernelPackageFixedCVEs> FromJSON(const base::Json& v);

  bool operator==(const KernelPackageFixedCVEs& o) const = default;
};

// The stored answer of the fixed-CVE query. All five keys are always
// written.
struct FixedCVEsInfo {
  std::string Timestamp;  // RFC 3339, UTC, whole seconds ("...Z")
  std::optional<std::vector<KernelPackageFixedCVEs>> KernelPackageFixes;
  std::optional<std::vector<std::string>> InstalledKernels;
  std::optional<std::vector<std::string>> PatchedCVEs;
  std::string Digest;  // the answer's entity tag

  // The record the state store returns when nothing is stored: every
  // field empty, the three lists present and empty (written as []).
  static FixedCVEsInfo Empty();

  // Sets the compact mark of every FixedCVEData held.
  void SetCompact(bool v);

  // {"Timestamp","Kernel-Package-Fixes","Installed-Kernels","Patched-CVEs",
  //  "Digest"}
  base::Json ToJSON() const;
  // timestamp, kernel-package-fixes, installed-kernels, patched-cves, digest
  YAML::Node ToYAML() const;
  static base::Result<FixedCVEsInfo> FromJSON(const base::Json& v);
  // Decodes `v` over this record: members not present keep their values.
  base::Error DecodeJSON(const base::Json& v);

  bool operator==(const FixedCVEsInfo& o) const = default;
};

// One security notice and the CVEs it excludes (also a wire record of the
// service's status answer).
struct ExcludedCVEsByQSN {
  // JSON "CVE-IDs": always written, null when absent. YAML "CVE-IDs":
  // left out when empty.
  std::optional<std::vector<std::string>> CVEIDs;
  // JSON "id": always written. YAML "id": left out when empty.
  std::string ID;
  // JSON and YAML "timestamp": left out when absent. JSON holds RFC 3339
  // with fractional seconds.
  std::optional<base::Time> Timestamp;

  base::Json ToJSON() const;
  YAML::Node ToYAML() const;
  static base::Result<ExcludedCVEsByQSN> FromJSON(const base::Json& v);

  bool operator==(const ExcludedCVEsByQSN& o) const;
};

// The stored excluded-CVE data.
struct ExcludedCVEData {
  // JSON "refresh_timestamp", YAML "refresh-timestamp": left out when absent.
  std::optional<base::Time> RefreshTimestamp;
  // JSON "excluded_qsns", YAML "excluded-qsns": left out when empty.
  std::vector<ExcludedCVEsByQSN> CVEsByQSN;

  base::Json ToJSON() const;
  YAML::Node ToYAML() const;
  static base::Result<ExcludedCVEData> FromJSON(const base::Json& v);

  bool operator==(const ExcludedCVEData& o) const;
};

// A list of ExcludedCVEsByQSN from a JSON array (null gives an empty list);
// for wire records that carry such a list.
base::Result<std::vector<ExcludedCVEsByQSN>> ExcludedCVEsByQSNListFromJSON(const base::Json& v);

}  // namespace vexlor::cve

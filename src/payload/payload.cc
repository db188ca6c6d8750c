/*
 * Reads an unpacked patch directory and derives the module names from the text of its meta file.
 * Parse drives the work: meta is decoded first, then the CVE list is loaded, the names are built
 * by pattern substitution and the dead-branch marker is looked for. A missing or bad CVE list is
 * tolerated; once meta has been read, the other failures end the call, and the Info is filled
 * after the last of them.
 */
#include "payload/payload.h"

#include <yaml-cpp/yaml.h>

#include <map>

#include "base/files.h"
#include "base/format.h"
#include "kernel/kernel.h"
#include "logging/logging.h"

namespace vexlor::payload {

using base::Error;

// Module.Version already ends in the revision cut at its first dot, while the full revision is
// added here, so 102.1 ends in "_102_102.1" and 102.2 gets another lock file for the same module
// name.
std::string Info::LockfileName() const { return Module.Version + "_" + Meta.Revision; }

base::Result<Meta> DecodeMeta(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    Meta m;
    // Empty text loads as a null node, so this test must come before the mapping test, which would
    // refuse it.
    if (!root.IsDefined() || root.IsNull()) return m;
    if (!root.IsMap()) {
      return Error::New(base::Format("line %d: cannot decode the meta file: not a mapping",
                                     root.Mark().line + 1));
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      // The key is judged before its value, so an unknown key may hold a list or a map, while the
      // same value under version or revision is an error.
      std::string* dst = key == "version" ? &m.Version : key == "revision" ? &m.Revision : nullptr;
      if (!dst) continue;
      const YAML::Node& v = kv.second;
      if (v.IsNull()) {
        dst->clear();
      } else if (v.IsScalar()) {
        *dst = v.Scalar();
      } else {
        return Error::New(base::Format("line %d: cannot decode %q of the meta file as a text",
                                       v.Mark().line + 1, key));
      }
    }
    return m;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

namespace {

// Replaces every match of `re` in `text` by `tmpl` with ${name} expanded to
// the text the named group captured (empty when it took no part). A "$"
// not followed by "{name}" is kept as it is.
std::string ReplaceAllExpand(const RE2& re, std::string_view text, std::string_view tmpl) {
  const int ngroups = re.NumberOfCapturingGroups();
  const std::map<std::string, int>& names = re.NamedCapturingGroups();
  std::vector<re2::StringPiece> groups(ngroups + 1);
  std::string out;
  size_t pos = 0;
  // The bound includes text.size() so that an empty match at the very end is still tried.
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups.data(), ngroups + 1))
      break;
    size_t start = groups[0].data() - text.data();
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    for (size_t i = 0; i < tmpl.size();) {
      if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        size_t close = tmpl.find('}', i + 2);
        if (close != std::string_view::npos) {
          std::string name(tmpl.substr(i + 2, close - i - 2));
          auto g = names.find(name);
          // A name the pattern lacks expands to nothing, like a group that took no part, whose
          // data() is null.
          if (g != names.end() && groups[g->second].data() != nullptr) {
            out.append(groups[g->second].data(), groups[g->second].size());
          }
          i = close + 1;
          continue;
        }
      }
      out.push_back(tmpl[i++]);
    }
    if (end == start) {
      // An empty match: copy one byte so the search moves on.
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  // After an empty match at the end pos is text.size() + 1, where substr would throw.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string ReplaceChars(std::string s, std::string_view chars) {
  for (char& c : s) {
    if (chars.find(c) != std::string_view::npos) c = '_';
  }
  return s;
}

}  // namespace

base::Result<Module> ParseModule(const Meta& meta) {
  const RE2& re = kernel::RegexVersion();
  // Without a match ReplaceAllExpand would return the version unchanged and a bad name would pass
  // as a result, so this is tested first.
  if (!RE2::PartialMatch(meta.Version, re)) {
    return Error::New(
        base::Format("cannot determine module names from vexlor meta version %q", meta.Version));
  }
  std::string rev = meta.Revision.substr(0, meta.Revision.find('.'));
  Module m;
  m.Version = ReplaceChars(
      ReplaceAllExpand(re, meta.Version, "vexlor_Orvalle_${ABI}_${subrev}${hwerev}${flavor}_") +
          rev,
      ".-");
  m.Filename = m.Version + ".ko";
  // Leaving out hwerev drops the "~2.1" of 5.4.0-150.167~2.1-generic, which Version keeps; "+"
  // becomes "_" here but stays in Version.
  m.Name = ReplaceChars(
      ReplaceAllExpand(re, meta.Version, "vexlor_Orvalle_${ABI}_${subrev}${flavor}_") + rev, ".-+");
  return m;
}

std::string Payload::Path(const std::string& name) const {
  return base::PathJoin({dirname_, name});
}

bool Payload::Exists() const { return base::Stat(dirname_).ok(); }

std::string Payload::ArchiveSHA256() const {
  auto data = base::ReadFile(Path(kArchiveSHA256File));
  if (!data.ok()) return "";
  std::string s = data.value();
  const char* ws = " \t\r\n";
  // For blank content find_last_not_of gives npos, npos + 1 wraps to 0 and the string is emptied.
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

base::Result<Meta> Payload::ParseMeta() const {
  auto data = base::ReadFile(Path(kMetaFile));
  if (!data.ok()) return data.err();
  return DecodeMeta(*data);
}

base::Result<bool> Payload::IsDead() const {
  if (!Exists()) return false;
  auto st = base::Stat(Path(kDeadBranchFile));
  if (st.ok()) return true;
  if (base::IsNotExist(st.err())) return false;
  return Error::New(base::Format("cannot determine whether the kernel is obsolete: %v", st.err()));
}

base::Error Payload::Remove() const { return base::RemoveAll(dirname_); }

base::Result<Info> Payload::Parse(const base::Context& ctx) const {
  if (!Exists()) return Info{};
  auto meta = ParseMeta();
  if (!meta.ok()) {
    if (base::IsNotExist(meta.err())) return Info{};
    return Error::New(base::Format("cannot parse payload meta file: %v", meta.err()));
  }
  cve::Slice fixes;
  // Read before the names are derived, so the warning can be logged by a call that then fails.
  auto list = cve::ParseFile(Path(kCVEFile));
  if (list.ok()) {
    fixes = std::move(list).value();
  } else {
    logging::Warning(ctx, "cannot parse payload vulnerabilities: %s", list.err().Message());
  }
  auto module = ParseModule(*meta);
  if (!module.ok())
    return Error::New(base::Format("cannot parse payload module: %v", module.err()));
  auto dead = IsDead();
  if (!dead.ok()) return dead.err();
  Info info;
  info.Meta = *meta;
  info.Installed = true;
  info.Fixes = std::move(fixes);
  info.Module = *module;
  info.DeadBranch = *dead;
  return info;
}

}  // namespace vexlor::payload

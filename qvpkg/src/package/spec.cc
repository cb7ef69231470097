/*
 * Turns the YAML text of a package spec into a PackageSpec and writes one back out as YAML. A
 * stream is first read whole and checked as UTF-8, then takes the same path as a string: yaml-cpp
 * builds the node tree and a Decoder copies the fields out of it. Decoding stops at the first
 * failure, which gets its line and column just before it leaves as a Status. The set of keys met
 * on the way is shared between the walk and the checks after it, so missing fields can only be
 * judged once the walk is done. The emitting half writes absent optional values as null, which the
 * decoding half reads back as absent.
 */
#include "qvpkg/src/package/spec.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <set>

#include "qv/yaml.h"
#include "qvpkg/src/errors.h"

namespace qvpkg::package {

std::string get_default_productname() { return "qorvane_database"; }

std::string SpecErrorDebug(const qv::Status& s) {
  return std::string(KindOf(s) == kSpecIoError ? "IoError" : "YamlError") + "(" + s.message() + ")";
}

namespace {

// A decoding failure; carries the node whose position the message names.
struct Fail {
  std::string message;
  YAML::Mark mark;
};

using Res = std::optional<Fail>;

// Names what a node holds for the "invalid type" messages. Every scalar is called a string,
// numbers too, because fields take scalars as text: 12 is reported as string "12".
std::string Found(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return "unit value";
    case YAML::NodeType::Scalar: return "string " + fmt::format("\"{}\"", n.Scalar());
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    default: return "unit value";
  }
}

// The position is that of the offending node itself, not of the key or list around it.
Fail InvalidType(const YAML::Node& n, const std::string& expected) {
  return Fail{"invalid type: " + Found(n) + ", expected " + expected, n.Mark()};
}

// Each decoding method returns nullopt on success or the first Fail it meets, which callers hand
// up unchanged. An output is assigned only once its whole value has decoded, so a failure inside a
// list or hook leaves it as it was.
class Decoder {
 public:
  // Keeps a reference, so the source text must outlive the decoder and be the same text the nodes
  // were parsed from; NullText uses node offsets to index into it.
  explicit Decoder(const std::string& src) : src_(src) {}

  // A text field: the scalar's text exactly as written (also for null).
  Res Text(const YAML::Node& n, std::string& out) {
    if (n.IsScalar()) {
      out = n.Scalar();
      return std::nullopt;
    }
    if (n.IsNull()) {
      // A required text field accepts null: "Version: ~" yields the text "~", and "Version:" with
      // nothing after it yields an empty string.
      out = NullText(n);
      return std::nullopt;
    }
    return InvalidType(n, "a string");
  }

  // Unlike Text, a null here means no value rather than the text it was written with.
  Res OptText(const YAML::Node& n, std::optional<std::string>& out) {
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    std::string s;
    if (auto f = Text(n, s)) return f;
    out = std::move(s);
    return std::nullopt;
  }

  Res TextList(const YAML::Node& n, std::optional<std::vector<std::string>>& out) {
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    if (!n.IsSequence()) return InvalidType(n, "a sequence");
    std::vector<std::string> v;
    for (const auto& e : n) {
      std::string s;
      // Elements follow the rule of Text, so the list [a, ~] becomes "a" and "~"; only a null in
      // place of the whole list means absent.
      if (auto f = Text(e, s)) return f;
      v.push_back(std::move(s));
    }
    out = std::move(v);
    return std::nullopt;
  }

  // Walks a mapping's keys in document order: a listed key is decoded at
  // once, a key seen twice fails, an unlisted key is skipped.
  Res Struct(const YAML::Node& n, const std::string& what, const std::vector<std::string>& keys,
             const std::function<Res(const std::string&, const YAML::Node&)>& field, std::set<std::string>& seen) {
    if (!n.IsMap()) return InvalidType(n, what);
    for (auto it = n.begin(); it != n.end(); ++it) {
      // This comes before the lookup, so a key that is a list, map or null fails the whole mapping
      // and is not skipped as unlisted.
      if (!it->first.IsScalar()) return InvalidType(it->first, "field identifier");
      std::string k = it->first.Scalar();
      bool listed = false;
      for (const auto& key : keys) listed |= key == k;
      if (!listed) continue;
      // Only listed keys are recorded, so a repeated unlisted key never gets this far. The caller
      // owns the set and reads it afterwards to find missing fields, which this method does not
      // check.
      if (!seen.insert(k).second) return Fail{"duplicate field `" + k + "`", it->first.Mark()};
      if (auto f = field(k, it->second)) return f;
    }
    return std::nullopt;
  }

  Res Hook(const YAML::Node& n, std::optional<PackageSpecHook>& out) {
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    PackageSpecHook h;
    std::set<std::string> seen;
    // No key is required: an empty map gives a hook that is present with three absent fields,
    // while null gives no hook at all. The lambda's last return serves "All", so a key added to
    // the list needs its own branch before it.
    if (auto f = Struct(n, "struct PackageSpecHook", {"Coordinator", "Segment", "All"},
                        [&](const std::string& k, const YAML::Node& v) -> Res {
                          if (k == "Coordinator") return OptText(v, h.coordinator);
                          if (k == "Segment") return OptText(v, h.segment);
                          return OptText(v, h.all);
                        },
                        seen))
      return f;
    out = std::move(h);
    return std::nullopt;
  }

  Res Requirements(const YAML::Node& n, std::optional<std::vector<HostRequirement>>& out) {
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    if (!n.IsSequence()) return InvalidType(n, "a sequence");
    std::vector<HostRequirement> v;
    for (const auto& e : n) {
      if (!e.IsMap()) return InvalidType(e, "internally tagged enum HostRequirement");
      // The tag is looked up in a pass of its own because "type" may stand after the other keys,
      // and the variant must be known before they are decoded.
      std::optional<std::string> tag;
      for (auto it = e.begin(); it != e.end(); ++it)
        if (it->first.IsScalar() && it->first.Scalar() == "type") {
          if (!it->second.IsScalar()) return InvalidType(it->second, "variant identifier");
          tag = it->second.Scalar();
        }
      if (!tag) return Fail{"missing field `type`", e.Mark()};
      if (*tag != "command") return Fail{"unknown variant `" + *tag + "`, expected `command`", e.Mark()};
      HostRequirement r;
      std::set<std::string> seen;
      // "type" is not in the key list, so this second pass skips it. The set is new for each
      // entry, so two entries may both have a "check".
      if (auto f = Struct(e, "struct variant HostRequirement::Command", {"check", "message", "prompt"},
                          [&](const std::string& k, const YAML::Node& val) -> Res {
                            if (k == "check") return Text(val, r.check);
                            if (k == "message") return Text(val, r.message);
                            return TextList(val, r.prompt);
                          },
                          seen))
        return f;
      // "prompt" may be left out and then stays absent. A "check" written as null counts as given,
      // since only the key is looked for.
      for (const char* req : {"check", "message"})
        if (!seen.count(req)) return Fail{std::string("missing field `") + req + "`", e.Mark()};
      v.push_back(std::move(r));
    }
    out = std::move(v);
    return std::nullopt;
  }

  Res Configs(const YAML::Node& n, std::optional<std::vector<PackageConfigFiles>>& out) {
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    if (!n.IsSequence()) return InvalidType(n, "a sequence");
    std::vector<PackageConfigFiles> v;
    for (const auto& e : n) {
      PackageConfigFiles c;
      std::set<std::string> seen;
      if (auto f = Struct(e, "struct PackageConfigFiles", {"path"},
                          [&](const std::string&, const YAML::Node& val) -> Res { return Text(val, c.path); }, seen))
        return f;
      if (!seen.count("path")) return Fail{"missing field `path`", e.Mark()};
      v.push_back(std::move(c));
    }
    out = std::move(v);
    return std::nullopt;
  }

 private:
  // The source text of a null scalar: "~", "null" (any case form) or empty.
  std::string NullText(const YAML::Node& n) const {
    // The parser gives a null node no text of its own, so its spelling is recovered from the
    // node's offset in the source.
    int pos = n.Mark().pos;
    // A node without a position has a negative offset, and an empty value at the end of the text
    // can point just past it; both count as empty.
    if (pos < 0 || static_cast<size_t>(pos) >= src_.size()) return "";
    std::string_view rest(src_.data() + pos, src_.size() - static_cast<size_t>(pos));
    for (const char* w : {"~", "null", "Null", "NULL"})
      if (rest.substr(0, std::strlen(w)) == w) return w;
    return "";
  }

  const std::string& src_;
};

qv::Status YamlFail(const Fail& f) {
  return Error(kSpecYamlError, fmt::format("{} at line {} column {}", f.message, f.mark.line + 1, f.mark.column + 1));
}

// The top-level keys that from_str decodes. A name added here also needs a branch there, otherwise
// it falls through to the last one and is decoded as Configs.
const char* kKeys[] = {"Format",      "Pkgname",     "Version",       "Depends",         "Belonging",
                       "Description", "PreUpgrade",  "PostUpgrade",   "PreInstall",      "PostInstall",
                       "PreUninstall", "PostUninstall", "HostRequirement", "Configs"};

}  // namespace

qv::Result<PackageSpec> PackageSpec::from_str(const std::string& text) {
  YAML::Node root;
  try {
    root = qv::LoadYaml(text);
  } catch (const YAML::Exception& e) {
    // Syntax errors keep the parser's own message; YamlFail adds a position only to failures found
    // while decoding.
    return Error(kSpecYamlError, e.what());
  }
  Decoder d(text);
  PackageSpec spec;
  std::set<std::string> seen;
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  Res f = d.Struct(root, "struct PackageSpec", keys,
                   [&](const std::string& k, const YAML::Node& v) -> Res {
                     if (k == "Format") {
                       if (!v.IsScalar()) return InvalidType(v, "variant identifier");
                       const std::string& s = v.Scalar();
                       // The match is case-sensitive, so "v2" is refused. Both formats are
                       // accepted here, and refusing V1 is left to the caller.
                       if (s == "V1") spec.format = PackageSpecFormat::V1;
                       else if (s == "V2") spec.format = PackageSpecFormat::V2;
                       else return Fail{"unknown variant `" + s + "`, expected `V1` or `V2`", v.Mark()};
                       return std::nullopt;
                     }
                     if (k == "Pkgname") return d.Text(v, spec.pkgname);
                     if (k == "Version") return d.Text(v, spec.version);
                     if (k == "Depends") return d.TextList(v, spec.depends);
                     if (k == "Belonging") return d.OptText(v, spec.belonging);
                     if (k == "Description") return d.Text(v, spec.description);
                     if (k == "PreUpgrade") return d.Hook(v, spec.pre_upgrade);
                     if (k == "PostUpgrade") return d.Hook(v, spec.post_upgrade);
                     if (k == "PreInstall") return d.Hook(v, spec.pre_install);
                     if (k == "PostInstall") return d.Hook(v, spec.post_install);
                     if (k == "PreUninstall") return d.Hook(v, spec.pre_uninstall);
                     if (k == "PostUninstall") return d.Hook(v, spec.post_uninstall);
                     if (k == "HostRequirement") return d.Requirements(v, spec.host_requirement);
                     return d.Configs(v, spec.configs);
                   },
                   seen);
  if (f) return YamlFail(*f);
  // With several fields missing, the first in this order is reported, at the position of the root
  // mapping.
  for (const char* req : {"Format", "Pkgname", "Version", "Description"})
    if (!seen.count(req)) return YamlFail(Fail{std::string("missing field `") + req + "`", root.Mark()});
  // The default applies only when the key is absent. An explicit null is in the set and leaves the
  // field empty, so a spec without a value survives being written and read again.
  if (!seen.count("Belonging")) spec.belonging = get_default_productname();
  return spec;
}

qv::Result<PackageSpec> PackageSpec::try_from(Reader& r) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return Chain(kSpecIoError, n.status().message(), n.status());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // Checked on the whole text and not per chunk, because a multi-byte character can be split
  // across two reads of 8192 bytes.
  if (!is_utf8(text)) return Error(kSpecIoError, "stream did not contain valid UTF-8");
  return from_str(text);
}

namespace {

void EmitText(YAML::Emitter& e, const std::string& s) {
  // YAML folds a raw line break inside a plain scalar, so text with one is put in double quotes,
  // where it can be written as an escape. The setting holds for the next value only.
  if (s.find('\n') != std::string::npos || s.find('\r') != std::string::npos) e << YAML::DoubleQuoted;
  e << s;
}
// An empty string is still written as text; only an absent value becomes null.
void EmitOptText(YAML::Emitter& e, const std::optional<std::string>& s) {
  if (s) EmitText(e, *s);
  else e << YAML::Null;
}
void EmitHook(YAML::Emitter& e, const std::optional<PackageSpecHook>& h) {
  if (!h) {
    e << YAML::Null;
    return;
  }
  e << YAML::BeginMap;
  e << YAML::Key << "Coordinator" << YAML::Value;
  EmitOptText(e, h->coordinator);
  e << YAML::Key << "Segment" << YAML::Value;
  EmitOptText(e, h->segment);
  e << YAML::Key << "All" << YAML::Value;
  EmitOptText(e, h->all);
  e << YAML::EndMap;
}
void EmitList(YAML::Emitter& e, const std::optional<std::vector<std::string>>& v) {
  if (!v) {
    e << YAML::Null;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& s : *v) EmitText(e, s);
  e << YAML::EndSeq;
}

}  // namespace

// Writes every top-level key, in the order of kKeys, even when its value is absent. The names must
// match those the decoder looks for, since it skips unknown keys without an error.
qv::Result<std::string> PackageSpec::to_yaml() const {
  YAML::Emitter e;
  // yaml-cpp writes "~" for null unless told otherwise.
  e.SetNullFormat(YAML::LowerNull);
  e << YAML::BeginMap;
  e << YAML::Key << "Format" << YAML::Value << (format == PackageSpecFormat::V1 ? "V1" : "V2");
  e << YAML::Key << "Pkgname" << YAML::Value;
  EmitText(e, pkgname);
  e << YAML::Key << "Version" << YAML::Value;
  EmitText(e, version);
  e << YAML::Key << "Depends" << YAML::Value;
  EmitList(e, depends);
  e << YAML::Key << "Belonging" << YAML::Value;
  EmitOptText(e, belonging);
  e << YAML::Key << "Description" << YAML::Value;
  EmitText(e, description);
  e << YAML::Key << "PreUpgrade" << YAML::Value;
  EmitHook(e, pre_upgrade);
  e << YAML::Key << "PostUpgrade" << YAML::Value;
  EmitHook(e, post_upgrade);
  e << YAML::Key << "PreInstall" << YAML::Value;
  EmitHook(e, pre_install);
  e << YAML::Key << "PostInstall" << YAML::Value;
  EmitHook(e, post_install);
  e << YAML::Key << "PreUninstall" << YAML::Value;
  EmitHook(e, pre_uninstall);
  e << YAML::Key << "PostUninstall" << YAML::Value;
  EmitHook(e, post_uninstall);
  e << YAML::Key << "HostRequirement" << YAML::Value;
  if (!host_requirement) {
    e << YAML::Null;
  } else {
    e << YAML::BeginSeq;
    for (const auto& r : *host_requirement) {
      // The decoder refuses an entry without this tag, so it is written although "command" is the
      // only variant.
      e << YAML::BeginMap << YAML::Key << "type" << YAML::Value << "command";
      e << YAML::Key << "check" << YAML::Value;
      EmitText(e, r.check);
      e << YAML::Key << "message" << YAML::Value;
      EmitText(e, r.message);
      e << YAML::Key << "prompt" << YAML::Value;
      EmitList(e, r.prompt);
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  e << YAML::Key << "Configs" << YAML::Value;
  if (!configs) {
    e << YAML::Null;
  } else {
    e << YAML::BeginSeq;
    for (const auto& c : *configs) {
      e << YAML::BeginMap << YAML::Key << "path" << YAML::Value;
      EmitText(e, c.path);
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
  // The emitter remembers a failure and ignores later writes, so one check at the end covers all
  // the steps above.
  if (!e.good()) return Error(kSpecYamlError, e.GetLastError());
  return std::string(e.c_str()) + "\n";
}

}  // namespace qvpkg::package

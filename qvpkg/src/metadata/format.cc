/*
 * Converts package metadata between C++ records, INI text and JSON, and checks whether paths,
 * links and names can be stored and stay inside the installation root. Reading INI goes from
 * IniParser to an IniDocument, from which PackageMeta::from_str takes the sections and hands each
 * entry to the from method of its record type. Writing goes the other way, through to_string and
 * IniDocument::write, which escapes what the parser would misread. JSON has its own pair, ToJson
 * and PackageMetaFromJson, built on the same records. The first failure ends a conversion and is
 * returned as a status, without a partial record.
 */
#include "qvpkg/src/metadata/format.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg::metadata {

namespace {

constexpr const char* kTarget = "qvpkg::metadata::format";

qv::Status FormatError(std::string msg) { return Error(kIniFormatError, std::move(msg)); }

// Unlike std::isspace this does not depend on the locale and takes negative char values, which
// UTF-8 bytes can be.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Returns at least one piece: an empty text gives one empty piece, and "a||b" gives three. Callers
// rely on the count to refuse malformed input.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Integer conversions with the failure texts of the standard parsers.
template <typename T>
std::optional<std::string> ParseUnsigned(std::string_view s, int base, T& out) {
  // The result is the failure text, or nullopt on success; `out` is written just on success.
  if (s.empty()) return std::string("cannot parse integer from empty string");
  size_t i = 0;
  if (s[0] == '+') {
    i = 1;
    if (s.size() == 1) return std::string("invalid digit found in string");
  }
  unsigned __int128 v = 0;
  // Remembered rather than returned at once, so that a bad digit further on is still what gets
  // reported: "99999999999x" is an invalid digit, not a number too large. The flag is set before
  // the 128-bit value itself can wrap, and it stays set.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else return std::string("invalid digit found in string");
    // For octal fields this refuses '8' and '9', which pass the digit test above.
    if (d >= base) return std::string("invalid digit found in string");
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(std::numeric_limits<T>::max())) overflow = true;
  }
  if (overflow) return std::string("number too large to fit in target type");
  out = static_cast<T>(v);
  return std::nullopt;
}

// Fills `out` after both the length and the characters have been checked, so a failure leaves it
// untouched. A 20-byte digest needs exactly 40 digits, in either case; "a1" becomes 10 * 16 + 1 =
// 161.
template <size_t N>
std::optional<std::string> DecodeHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() % 2 != 0) return std::string("Odd number of digits");
  if (s.size() / 2 != N) return std::string("Invalid string length");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (val(s[i]) < 0) return fmt::format("Invalid character '{}' at position {}", s[i], i);
  }
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(val(s[2 * i]) * 16 + val(s[2 * i + 1]));
  return std::nullopt;
}

qv::Result<PackageMetaFileTypes> FileTypeFromIni(std::string_view v) {
  if (v == "file") return PackageMetaFileTypes::File;
  if (v == "symlink") return PackageMetaFileTypes::Symlink;
  if (v == "dir") return PackageMetaFileTypes::Dir;
  return FormatError("filetype '" + std::string(v) + "' is not supported");
}

// The debug form of a text: double quotes with backslash escapes.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

// These words are stored in metadata files and are what FileTypeFromIni accepts, so both must
// change together. The last return serves values outside the enum.
const char* IniName(PackageMetaFileTypes t) {
  switch (t) {
    case PackageMetaFileTypes::File: return "file";
    case PackageMetaFileTypes::Symlink: return "symlink";
    case PackageMetaFileTypes::Dir: return "dir";
  }
  return "file";
}
// The JSON spelling differs from the INI one by its capital; JFileType reads these words back.
const char* JsonName(PackageMetaFileTypes t) {
  switch (t) {
    case PackageMetaFileTypes::File: return "File";
    case PackageMetaFileTypes::Symlink: return "Symlink";
    case PackageMetaFileTypes::Dir: return "Dir";
  }
  return "File";
}
// Used for INI hook keys as well as JSON, and PackageHookTypeFromStr compares against it, so a
// changed word would make stored records unreadable.
const char* Name(PackageHookType t) {
  switch (t) {
    case PackageHookType::PreUpgrade: return "PreUpgrade";
    case PackageHookType::PostUpgrade: return "PostUpgrade";
    case PackageHookType::PreUninstall: return "PreUninstall";
    case PackageHookType::PostUninstall: return "PostUninstall";
    case PackageHookType::PreInstall: return "PreInstall";
    case PackageHookType::PostInstall: return "PostInstall";
  }
  return "PreInstall";
}

// Gives the error as a variant name around the quoted message, for example ParserError("0:1
// missing key"). Kinds without a case of their own appear as FormatError.
std::string IniErrorDebug(const qv::Status& s) {
  const char* v = "FormatError";
  switch (KindOf(s)) {
    case kIniIoError: v = "IoError"; break;
    case kIniParserError: v = "ParserError"; break;
    case kIniParseIntError: v = "ParseIntError"; break;
    case kIniFromHexError: v = "FromHexError"; break;
    default: break;
  }
  return std::string(v) + "(" + Quoted(s.message()) + ")";
}

qv::Result<PackageHookType> PackageHookTypeFromStr(std::string_view s) {
  for (auto t : {PackageHookType::PreUpgrade, PackageHookType::PostUpgrade, PackageHookType::PreUninstall,
                 PackageHookType::PostUninstall, PackageHookType::PreInstall, PackageHookType::PostInstall})
    if (s == Name(t)) return t;
  return FormatError("hook type '" + std::string(s) + "' is not supported");
}

// ---- entries ----

qv::Result<PackageMetaFile> PackageMetaFile::from(const std::string& path, std::string_view value) {
  // Fields may come in any order; one that is absent keeps the value the record starts with, and a
  // repeated one takes the last value. "permission=0644|type=file|size=5" gives permission 420,
  // size 5 and no link.
  PackageMetaFile f;
  f.path = path;
  for (std::string_view raw : Split(value, '|')) {
    std::string piece = Trim(raw);
    // Splitting at each '=' refuses "link=a=b", which has three parts, while "link=" passes with
    // an empty value. Blanks are trimmed around the piece but not around '=', so "size = 5" has
    // the unknown key "size ".
    auto kv = Split(piece, '=');
    if (kv.size() != 2) return FormatError("format error in PackageMetaFile. expected k=v. '" + piece + "'");
    std::string k(kv[0]), v(kv[1]);
    if (k == "permission") {
      if (auto e = ParseUnsigned<uint32_t>(v, 8, f.permission))
        return Chain(kIniParseIntError, "file '" + path + "' field 'permission': can not parse '" + v + "' into octal",
                     Error(kIniParseIntError, *e));
    } else if (k == "type") {
      auto t = FileTypeFromIni(v);
      if (!t.ok()) return FormatError("file '" + path + "' field 'type': " + t.status().message());
      f.file_type = *t;
    } else if (k == "size") {
      if (auto e = ParseUnsigned<uint64_t>(v, 10, f.size))
        return Chain(kIniParseIntError, "file '" + path + "' field 'size': can not parse '" + v + "' into integer",
                     Error(kIniParseIntError, *e));
    } else if (k == "sha1" || k == "md5") {
      std::optional<std::string> e = k == "sha1" ? DecodeHex(v, f.sha1) : DecodeHex(v, f.md5);
      if (e)
        return Chain(kIniFromHexError, "file '" + path + "' field 'sha': can not decode", Error(kIniFromHexError, *e));
    } else if (k == "link") {
      f.link = v;
    } else {
      // Unknown fields are refused rather than skipped, so a new field in the text makes it
      // unreadable to a reader without a branch for it.
      return FormatError("unknown field in PackageMetaFiles " + k + " = " + v);
    }
  }
  return f;
}

// A link or directory is written without permission, size and digests, so these do not survive a
// round trip for such entries. Permission 420 is written as "0644". The link target goes in as it
// is, which is why '=' and '|' in it must be ruled out beforehand.
std::string PackageMetaFile::IniValue() const {
  switch (file_type) {
    case PackageMetaFileTypes::File:
      return fmt::format("permission={:04o}|type=file|size={}|sha1={}|md5={}", permission, size,
                         hex_lower(sha1.data(), sha1.size()), hex_lower(md5.data(), md5.size()));
    case PackageMetaFileTypes::Symlink: return "type=symlink|link=" + link;
    case PackageMetaFileTypes::Dir: return "type=dir";
  }
  return "";
}

qv::Result<PackageMetaConfig> PackageMetaConfig::from(const std::string& path, std::string_view value) {
  // Same grammar as a file entry, with two known fields: "type=file|sync=1". Here too an absent
  // field keeps its starting value.
  PackageMetaConfig c;
  c.path = path;
  for (std::string_view raw : Split(value, '|')) {
    std::string piece = Trim(raw);
    auto kv = Split(piece, '=');
    if (kv.size() != 2) return FormatError("syntax error in PackageMetaConfig. expected k=v, but got '" + piece + "'");
    std::string k(kv[0]), v(kv[1]);
    if (k == "type") {
      auto t = FileTypeFromIni(v);
      if (!t.ok()) return FormatError("config file '" + path + "' field 'type': " + t.status().message());
      c.file_type = *t;
    } else if (k == "sync") {
      if (auto e = ParseUnsigned<uint32_t>(v, 10, c.sync))
        return Chain(kIniParseIntError, "config file '" + path + "' field 'sync': can not parse '" + v + "' into integer",
                     Error(kIniParseIntError, *e));
    } else {
      return FormatError("unknown field in PackageMetaConfigs " + k + " = " + v);
    }
  }
  return c;
}

qv::Result<PackageHook> PackageHook::from(std::string_view key, std::string value) {
  // The key holds the hook type and where it runs, as in "PostInstall-segment".
  auto parts = Split(key, '-');
  if (parts.size() != 2) {
    std::string list = "[";
    for (size_t i = 0; i < parts.size(); ++i) list += (i ? ", " : "") + Quoted(parts[i]);
    list += "]";
    return FormatError("PackageHook has a syntax error '" + list + "'");
  }
  QV_ASSIGN_OR_RETURN(PackageHookType typ, PackageHookTypeFromStr(parts[0]));
  PackageHook h;
  h.typ = typ;
  // Sets just one of the three scripts, so "PostInstall-all" and "PostInstall-segment" in one file
  // become two PackageHook records of the same type.
  if (parts[1] == "all") h.runs_on_all = std::move(value);
  else if (parts[1] == "coordinator") h.runs_on_coordinator = std::move(value);
  else if (parts[1] == "segment") h.runs_on_segment = std::move(value);
  else return FormatError("hook for " + std::string(parts[1]) + " is not supported");
  return h;
}

// ---- record ----

std::string PackageMeta::to_string() const {
  IniDocument doc;
  // The format version goes in the general section, where from_str looks for it before it reads
  // anything else.
  doc.set(std::nullopt, "version", "v2");
  doc.set("basic", "pkgname", basic.pkgname);
  doc.set("basic", "version", basic.version);
  doc.set("basic", "description", basic.description);
  // The path is the key, and set replaces the value of a key it already has, so two files with one
  // path end up as one entry holding the later value.
  for (const auto& f : files) doc.set("files", f.path, f.IniValue());
  for (const auto& c : configs) doc.set("configs", c.path, std::string("type=") + IniName(c.file_type) + "|sync=" + std::to_string(c.sync));
  // A hook with several scripts is spread over several entries and is read back as that many
  // separate hooks.
  for (const auto& h : hooks) {
    std::string t = Name(h.typ);
    if (h.runs_on_all) doc.set("hooks", t + "-all", *h.runs_on_all);
    if (h.runs_on_coordinator) doc.set("hooks", t + "-coordinator", *h.runs_on_coordinator);
    if (h.runs_on_segment) doc.set("hooks", t + "-segment", *h.runs_on_segment);
  }
  return doc.write();
}

qv::Result<PackageMeta> PackageMeta::from_str(std::string_view text) {
  QV_ASSIGN_OR_RETURN(IniDocument doc, IniDocument::parse(text));
  PackageMeta m;
  const IniSection* general = doc.section(std::nullopt);
  // A text that is empty or begins with a header has no general section.
  if (general == nullptr) return FormatError("session [default] does not exist");
  const std::string* ver = general->get("version");
  if (ver == nullptr) return FormatError("PackageMetaVersion does not contain 'version'");
  if (*ver != "v2") return FormatError("PackageMetaVersion '" + *ver + "' is not support");
  m.version = PackageMetaVersion::V2;
  const IniSection* basic = doc.section(std::string("basic"));
  if (basic == nullptr) return FormatError("session 'basic' does not exist");
  const std::string* n = basic->get("pkgname");
  const std::string* v = basic->get("version");
  const std::string* d = basic->get("description");
  // Presence is all that counts here; an empty value is accepted for each of the three.
  if (n == nullptr || v == nullptr || d == nullptr)
    return FormatError("PackageMetaBasic does not contain 'pkgname', 'version' and 'description'");
  m.basic = {*n, *v, *d};
  if (const IniSection* s = doc.section(std::string("files"))) {
    for (const auto& e : s->entries) {
      // The value is looked up by key, and get returns the first one. A path given twice therefore
      // yields two records, both built from the first value.
      QV_ASSIGN_OR_RETURN(PackageMetaFile f, PackageMetaFile::from(e.first, *s->get(e.first)));
      m.files.push_back(std::move(f));
    }
  }
  if (const IniSection* s = doc.section(std::string("configs"))) {
    for (const auto& e : s->entries) {
      QV_ASSIGN_OR_RETURN(PackageMetaConfig c, PackageMetaConfig::from(e.first, *s->get(e.first)));
      m.configs.push_back(std::move(c));
    }
  }
  if (const IniSection* s = doc.section(std::string("hooks"))) {
    for (const auto& e : s->entries) {
      QV_ASSIGN_OR_RETURN(PackageHook h, PackageHook::from(e.first, *s->get(e.first)));
      m.hooks.push_back(std::move(h));
    }
  }
  if (m.version == PackageMetaVersion::V1) {
    QVPKG_ERROR(kTarget, "'{}@{}' has meta version v1", m.basic.pkgname, m.basic.version);
    return FormatError("'" + m.basic.pkgname + "@" + m.basic.version +
                       "' has meta version v1 which is not supported. Please get a new release for this package file");
  }
  return m;
}

qv::Result<PackageMeta> PackageMeta::try_from(Reader& r) {
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return Chain(kIniIoError, n.status().message(), n.status());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // Checked on the whole text, not on each chunk, because a multi-byte character may be split
  // between two reads.
  if (!is_utf8(text)) return Error(kIniIoError, "stream did not contain valid UTF-8");
  return from_str(text);
}

// ---- ordering ----

namespace {

// Builds the same form as the paths that key the link map: {"usr", "lib"} gives "usr/lib". The
// root is the empty text.
std::string JoinComponents(const std::vector<std::string>& at) {
  std::string out;
  for (const auto& c : at) out += (out.empty() ? "" : "/") + c;
  return out;
}

// Walks `target` from the directory `at` (components below the root),
// following the package's own links met in a directory position (and in the
// last position when `follow_last`); false when the walk leaves the root or
// goes round in circles.
bool ResolveInside(std::vector<std::string>& at, std::string_view target,
                   const std::map<std::string, std::string, std::less<>>& links, bool follow_last, int depth) {
  // Ends circular links: one that points to itself recurses until the depth passes 40. A longer
  // chain of honest links is refused as well.
  if (depth > 40) return false;
  auto comps = path_components(target);
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string_view c = comps[i];
    if (c == "/") return false;
    if (c == ".") continue;
    if (c == "..") {
      // Nothing is left to go up from, so this ".." would step above the root.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(c);
    // A target's own last component may be a link; check_link_traversal examines that one in its
    // own turn.
    if (i + 1 == comps.size() && !follow_last) break;
    auto it = links.find(JoinComponents(at));
    if (it == links.end()) continue;
    // The link's name gives way to its target, read from the directory that holds the link. With
    // "a/l" -> "../b", walking "a/l/c" from the root goes a, a/l, back to a, up to the root, then
    // b and b/c.
    at.pop_back();
    if (!ResolveInside(at, it->second, links, true, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// Enforces two rules: no entry of the package lies below one of its own links, where it would be
// written through the link, and no link leads out of the root once the package's other links are
// followed. The first entry that breaks a rule is reported.
qv::Status check_link_traversal(const std::vector<PackageMetaFile>& files) {
  std::map<std::string, std::string, std::less<>> links;
  for (const auto& f : files)
    if (f.file_type == PackageMetaFileTypes::Symlink) links.emplace(f.path, f.link);
  if (links.empty()) return qv::Status::OK();
  for (const auto& f : files) {
    // Tests each parent of the path but not the path itself: for "a/b/c" these are "a" and "a/b".
    for (size_t p = f.path.find('/'); p != std::string::npos; p = f.path.find('/', p + 1)) {
      std::string_view parent(f.path.data(), p);
      if (links.count(parent))
        return Error(kErrUnsafePath, "unsafe path '" + f.path + "': below the symbolic link '" + std::string(parent) +
                                         "' of the package");
    }
    if (f.file_type != PackageMetaFileTypes::Symlink) continue;
    auto dir = path_components(f.path);
    std::vector<std::string> at(dir.begin(), dir.end());
    // A relative target counts from the directory of the link, so "lib/x" starts the walk in
    // "lib".
    if (!at.empty()) at.pop_back();
    if (!ResolveInside(at, f.link, links, false, 0))
      return Error(kErrUnsafePath, "unsafe symbolic link '" + f.path + "' -> '" + f.link +
                                       "': through the links of the package its target leaves the installation root");
  }
  return qv::Status::OK();
}

// Looks at the path alone: two entries for the same path compare as 0 even when their size or
// digests differ.
int Compare(const PackageMetaFile& a, const PackageMetaFile& b) { return file_path_compare(a.path, b.path); }

namespace {
template <typename T>
int Cmp(const T& a, const T& b) { return a < b ? -1 : (b < a ? 1 : 0); }
// An absent text comes before a present one, even an empty one.
int CmpOpt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return Cmp(*a, *b);
}
}  // namespace

// The first field that differs decides. Since files are compared by path alone, a result of 0 does
// not prove that two records are equal.
int Compare(const PackageMeta& a, const PackageMeta& b) {
  if (int c = Cmp(static_cast<int>(a.version), static_cast<int>(b.version))) return c;
  if (int c = Cmp(a.basic.pkgname, b.basic.pkgname)) return c;
  if (int c = Cmp(a.basic.version, b.basic.version)) return c;
  if (int c = Cmp(a.basic.description, b.basic.description)) return c;
  for (size_t i = 0; i < std::min(a.files.size(), b.files.size()); ++i)
    if (int c = Compare(a.files[i], b.files[i])) return c;
  // Reached when the common part is equal, so a list that is the beginning of the other comes
  // first. Configs and hooks follow the same scheme.
  if (int c = Cmp(a.files.size(), b.files.size())) return c;
  for (size_t i = 0; i < std::min(a.configs.size(), b.configs.size()); ++i) {
    const auto &x = a.configs[i], &y = b.configs[i];
    if (int c = Cmp(x.path, y.path)) return c;
    if (int c = Cmp(static_cast<int>(x.file_type), static_cast<int>(y.file_type))) return c;
    if (int c = Cmp(x.sync, y.sync)) return c;
  }
  if (int c = Cmp(a.configs.size(), b.configs.size())) return c;
  for (size_t i = 0; i < std::min(a.hooks.size(), b.hooks.size()); ++i) {
    const auto &x = a.hooks[i], &y = b.hooks[i];
    if (int c = Cmp(static_cast<int>(x.typ), static_cast<int>(y.typ))) return c;
    if (int c = CmpOpt(x.runs_on_all, y.runs_on_all)) return c;
    if (int c = CmpOpt(x.runs_on_segment, y.runs_on_segment)) return c;
    if (int c = CmpOpt(x.runs_on_coordinator, y.runs_on_coordinator)) return c;
  }
  return Cmp(a.hooks.size(), b.hooks.size());
}

// ---- JSON ----

nlohmann::ordered_json ToJson(const PackageMeta& m) {
  using oj = nlohmann::ordered_json;
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the members in the text.
  oj j;
  j["version"] = m.version == PackageMetaVersion::V1 ? "V1" : "V2";
  j["basic"] = oj{{"pkgname", m.basic.pkgname}, {"version", m.basic.version}, {"description", m.basic.description}};
  oj files = oj::array();
  for (const auto& f : m.files) {
    oj o;
    o["path"] = f.path;
    // A plain number, not octal text: mode 0644 appears as 420.
    o["permission"] = f.permission;
    o["file_type"] = JsonName(f.file_type);
    o["size"] = f.size;
    // The digests become arrays of numbers, the form JBytes expects, and not hexadecimal text as
    // in the INI form.
    o["sha1"] = f.sha1;
    o["md5"] = f.md5;
    o["link"] = f.link;
    files.push_back(std::move(o));
  }
  j["files"] = std::move(files);
  oj configs = oj::array();
  for (const auto& c : m.configs) {
    oj o;
    o["path"] = c.path;
    o["file_type"] = JsonName(c.file_type);
    o["sync"] = c.sync;
    configs.push_back(std::move(o));
  }
  j["configs"] = std::move(configs);
  oj hooks = oj::array();
  for (const auto& h : m.hooks) {
    oj o;
    o["typ"] = Name(h.typ);
    // An absent script is written as null instead of being left out, so the member is present in
    // each hook.
    o["runs_on_all"] = h.runs_on_all ? oj(*h.runs_on_all) : oj(nullptr);
    o["runs_on_segment"] = h.runs_on_segment ? oj(*h.runs_on_segment) : oj(nullptr);
    o["runs_on_coordinator"] = h.runs_on_coordinator ? oj(*h.runs_on_coordinator) : oj(nullptr);
    hooks.push_back(std::move(o));
  }
  j["hooks"] = std::move(hooks);
  return j;
}

// One line without blanks. The strings must be UTF-8, since dump throws on other bytes.
std::string ToJsonText(const PackageMeta& m) { return ToJson(m).dump(); }

namespace {

qv::Status JErr(std::string m) { return Error(kErrFormat, std::move(m)); }

// The pointer leads into `o` and is valid as long as that object is; null means the member is
// missing, which is not the same as a JSON null.
const nlohmann::json* Member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

qv::Result<std::string> JStr(const nlohmann::json& o, const char* key) {
  const auto* v = Member(o, key);
  if (v == nullptr) return JErr(std::string("missing field `") + key + "`");
  if (!v->is_string()) return JErr(std::string("invalid type for `") + key + "`, expected a string");
  return v->get<std::string>();
}

template <typename T>
qv::Result<T> JUint(const nlohmann::json& o, const char* key) {
  const auto* v = Member(o, key);
  if (v == nullptr) return JErr(std::string("missing field `") + key + "`");
  // Compared at 64 bits before the cast, so 4294967296 is refused for a 32-bit field instead of
  // turning into 0. Negative numbers, fractions and strings fail the first test.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max())
    return JErr(std::string("invalid value for `") + key + "`");
  return static_cast<T>(v->get<uint64_t>());
}

template <size_t N>
qv::Result<std::array<uint8_t, N>> JBytes(const nlohmann::json& o, const char* key) {
  const auto* v = Member(o, key);
  if (v == nullptr) return JErr(std::string("missing field `") + key + "`");
  // The length must match exactly; a short digest is not padded and a long one is not cut.
  if (!v->is_array() || v->size() != N) return JErr(fmt::format("invalid length for `{}`, expected an array of length {}", key, N));
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const auto& e = (*v)[i];
    if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return JErr(std::string("invalid byte in `") + key + "`");
    out[i] = static_cast<uint8_t>(e.get<uint64_t>());
  }
  return out;
}

qv::Result<PackageMetaFileTypes> JFileType(const nlohmann::json& o) {
  QV_ASSIGN_OR_RETURN(std::string s, JStr(o, "file_type"));
  if (s == "File") return PackageMetaFileTypes::File;
  if (s == "Symlink") return PackageMetaFileTypes::Symlink;
  if (s == "Dir") return PackageMetaFileTypes::Dir;
  return JErr("unknown variant `" + s + "`, expected one of `File`, `Symlink`, `Dir`");
}

qv::Result<std::optional<std::string>> JOptStr(const nlohmann::json& o, const char* key) {
  const auto* v = Member(o, key);
  // A missing member and a null both mean no script, while an empty string is a present, empty
  // one.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return JErr(std::string("invalid type for `") + key + "`");
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

qv::Result<PackageMeta> PackageMetaFromJson(const nlohmann::json& j) {
  // Members with unknown names are ignored here, whereas the INI reader refuses unknown fields in
  // its entries.
  if (!j.is_object()) return JErr("invalid type: expected struct PackageMeta");
  PackageMeta m;
  QV_ASSIGN_OR_RETURN(std::string ver, JStr(j, "version"));
  // Version V1 is accepted in this form, while from_str takes nothing but "v2".
  if (ver == "V1") m.version = PackageMetaVersion::V1;
  else if (ver == "V2") m.version = PackageMetaVersion::V2;
  else return JErr("unknown variant `" + ver + "`, expected `V1` or `V2`");
  const auto* basic = Member(j, "basic");
  if (basic == nullptr || !basic->is_object()) return JErr("missing field `basic`");
  QV_ASSIGN_OR_RETURN(m.basic.pkgname, JStr(*basic, "pkgname"));
  QV_ASSIGN_OR_RETURN(m.basic.version, JStr(*basic, "version"));
  QV_ASSIGN_OR_RETURN(m.basic.description, JStr(*basic, "description"));
  // Must come before the loops below: `j` is const, and operator[] on a const object has undefined
  // behaviour for a missing key.
  for (const char* key : {"files", "configs", "hooks"}) {
    const auto* v = Member(j, key);
    if (v == nullptr || !v->is_array()) return JErr(std::string("missing field `") + key + "`");
  }
  for (const auto& o : j["files"]) {
    if (!o.is_object()) return JErr("invalid type: expected struct PackageMetaFile");
    PackageMetaFile f;
    QV_ASSIGN_OR_RETURN(f.path, JStr(o, "path"));
    QV_ASSIGN_OR_RETURN(f.permission, JUint<uint32_t>(o, "permission"));
    QV_ASSIGN_OR_RETURN(f.file_type, JFileType(o));
    QV_ASSIGN_OR_RETURN(f.size, JUint<uint64_t>(o, "size"));
    QV_ASSIGN_OR_RETURN(f.sha1, JBytes<20>(o, "sha1"));
    QV_ASSIGN_OR_RETURN(f.md5, JBytes<16>(o, "md5"));
    QV_ASSIGN_OR_RETURN(f.link, JStr(o, "link"));
    m.files.push_back(std::move(f));
  }
  for (const auto& o : j["configs"]) {
    if (!o.is_object()) return JErr("invalid type: expected struct PackageMetaConfig");
    PackageMetaConfig c;
    QV_ASSIGN_OR_RETURN(c.path, JStr(o, "path"));
    QV_ASSIGN_OR_RETURN(c.file_type, JFileType(o));
    QV_ASSIGN_OR_RETURN(c.sync, JUint<uint32_t>(o, "sync"));
    m.configs.push_back(std::move(c));
  }
  for (const auto& o : j["hooks"]) {
    if (!o.is_object()) return JErr("invalid type: expected struct PackageHook");
    PackageHook h;
    QV_ASSIGN_OR_RETURN(std::string typ, JStr(o, "typ"));
    // The INI lookup is shared, but its status is replaced so that errors from JSON carry the JSON
    // error kind.
    auto t = PackageHookTypeFromStr(typ);
    if (!t.ok()) return JErr("unknown variant `" + typ + "`");
    h.typ = *t;
    QV_ASSIGN_OR_RETURN(h.runs_on_all, JOptStr(o, "runs_on_all"));
    QV_ASSIGN_OR_RETURN(h.runs_on_segment, JOptStr(o, "runs_on_segment"));
    QV_ASSIGN_OR_RETURN(h.runs_on_coordinator, JOptStr(o, "runs_on_coordinator"));
    m.hooks.push_back(std::move(h));
  }
  return m;
}

qv::Result<PackageMeta> PackageMetaFromJsonText(std::string_view text) {
  // Duplicate members are refused: track keys per open object.
  std::vector<std::set<std::string>> seen;
  // Noted in a flag because the callback cannot stop the parser: its return value just decides
  // whether a value is kept.
  bool dup = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    // One set per open object, so "path" may occur in each element of "files" but not twice within
    // one element.
    if (ev == nlohmann::json::parse_event_t::object_start) seen.emplace_back();
    else if (ev == nlohmann::json::parse_event_t::object_end) { if (!seen.empty()) seen.pop_back(); }
    else if (ev == nlohmann::json::parse_event_t::key && !seen.empty() &&
             !seen.back().insert(parsed.get<std::string>()).second) dup = true;
    return true;
  };
  // The last argument turns exceptions off; a syntax error then gives a discarded value, which
  // must be tested before the value is used.
  auto j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded()) return JErr("invalid JSON");
  if (dup) return JErr("duplicate field");
  return PackageMetaFromJson(j);
}

// ---- INI document ----

namespace {

void EscapeInto(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Four digits, because the parser reads exactly four: 0x1b becomes \x001b, and a following
        // letter such as 'a' is not taken for a further digit.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:04x}", c);
        else out.push_back(ch);
    }
  }
}

}  // namespace

std::string IniEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A value that starts with a quote would be read as a quoted text.
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) out.push_back('\\');
  EscapeInto(out, s);
  return out;
}

// Escapes what would end the key early or change the meaning of the line: "x:y=z" becomes
// "x\:y\=z". The parser turns a backslash before such a character back into the character alone.
std::string IniEscapeKey(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  size_t start = 0;
  // As the first character of a line these would start a header or a comment; further on in a key
  // they need no escape.
  if (!s.empty() && (s[0] == '[' || s[0] == '#' || s[0] == ';')) {
    out.push_back('\\');
    out.push_back(s[0]);
    start = 1;
  }
  for (size_t i = start; i < s.size();) {
    size_t j = s.find_first_of("=:", i);
    if (j == std::string_view::npos) j = s.size();
    EscapeInto(out, s.substr(i, j - i));
    if (j < s.size()) {
      out.push_back('\\');
      out.push_back(s[j]);
    }
    // When no separator was left, `j` is the length of the text, so this step ends the loop.
    i = j + 1;
  }
  return out;
}

// Escaping cannot help here, since the parser trims keys after decoding them: a final tab written
// as \t would still be lost.
std::optional<std::string> unstorable_path_reason(std::string_view path) {
  if (!path.empty() && (IsSpace(path.front()) || IsSpace(path.back())))
    return std::string("it starts or ends with white space, which the package metadata cannot hold");
  return std::nullopt;
}

std::optional<std::string> unstorable_link_reason(std::string_view target) {
  // The target shares its value with other fields, and PackageMetaFile::from splits at these
  // characters after the INI escapes are already undone, so no escape could protect them.
  if (target.find_first_of("=|") != std::string_view::npos)
    return std::string("its target holds '=' or '|', which the package metadata cannot hold");
  if (!target.empty() && (IsSpace(target.front()) || IsSpace(target.back())))
    return std::string("its target starts or ends with white space, which the package metadata cannot hold");
  return std::nullopt;
}

std::optional<std::string> unusable_name_reason(std::string_view name) {
  // Must stay first, since front and back further down need a name that is not empty.
  if (name.empty()) return std::string("it is empty");
  if (name == "." || name == "..") return std::string("it names a directory, not a file");
  if (name.find('/') != std::string_view::npos) return std::string("it holds '/'");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string("it holds a control character");
  if (IsSpace(name.front()) || IsSpace(name.back()))
    return std::string("it starts or ends with white space, which the package metadata cannot hold");
  return std::nullopt;
}

std::optional<std::string> long_file_name_reason(std::string_view pattern, size_t length) {
  // The limit counts bytes, not characters, and a name of exactly kFileNameMax bytes is accepted.
  if (length <= kFileNameMax) return std::nullopt;
  return fmt::format("an install names the file '{}' after it, which would have {} bytes, and a file name may have "
                     "at most {}",
                     pattern, length, kFileNameMax);
}

// Of a repeated key the first value is returned. The pointer leads into `entries` and may dangle
// after the next add.
const std::string* IniSection::get(const std::string& key) const {
  auto it = first.find(key);
  return it == first.end() ? nullptr : &entries[it->second].second;
}

void IniSection::add(std::string key, std::string value) {
  // emplace leaves an existing key alone, so `first` keeps pointing at the earliest entry while
  // `entries` holds the repeats too. This has to precede the line below, which moves the key away
  // and changes the size used as index.
  first.emplace(key, entries.size());
  entries.emplace_back(std::move(key), std::move(value));
}

// Unlike add, this creates no repeats: a known key keeps its place and gets the new value. A
// missing section is created at the end.
void IniDocument::set(const std::optional<std::string>& section, const std::string& key, const std::string& value) {
  IniSection* s = nullptr;
  for (auto& sec : sections_)
    if (sec.name == section) s = &sec;
  if (s == nullptr) {
    sections_.push_back(IniSection{section, {}, {}});
    s = &sections_.back();
  }
  auto it = s->first.find(key);
  if (it != s->first.end()) {
    s->entries[it->second].second = value;
    return;
  }
  s->add(key, value);
}

std::string IniDocument::write() const {
  std::string out;
  // The general section is written first, whatever its place of creation.
  for (const auto& s : sections_) {
    // Entries count as general just when they stand before the first header; written later, they
    // would be read into the section above them.
    if (s.name) continue;
    for (const auto& e : s.entries) out += IniEscapeKey(e.first) + "=" + IniEscape(e.second) + "\n";
  }
  for (const auto& s : sections_) {
    if (!s.name) continue;
    // A blank line separates sections, but the text does not begin with one when there are no
    // general entries.
    if (!out.empty()) out += "\n";
    out += "[" + IniEscape(*s.name) + "]\n";
    for (const auto& e : s.entries) out += IniEscapeKey(e.first) + "=" + IniEscape(e.second) + "\n";
  }
  return out;
}

// nullopt asks for the general section. The parser does not merge headers of the same name, and
// the first such section is the one returned. Null means there is none.
const IniSection* IniDocument::section(const std::optional<std::string>& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

namespace {

// A reader of INI text that keeps the position of the next character.
class IniParser {
 public:
  explicit IniParser(std::string_view t) : t_(t) {}

  // Each turn of the loop skips white space, blank lines included, and then reads one comment,
  // header or entry. An error ends the run and the document built so far is dropped.
  qv::Result<IniDocument> Run() {
    IniDocument doc;
    std::vector<IniSection>& secs = Sections(doc);
    int current = -1;  // index into secs; -1 before the first entry or header
    for (;;) {
      while (!Eof() && IsSpace(Peek())) Next();
      if (Eof()) break;
      char c = Peek();
      if (c == ';' || c == '#') {
        // Reached by an indented comment or one after a header on the same line. After a value
        // there is no error: "a=b # c" gives the value "b # c", because RestOfLine takes the whole
        // line.
        if (col_ != 1) return Err("doesn't support inline comment");
        while (!Eof() && Peek() != '\n') Next();
        continue;
      }
      if (c == '[') {
        Next();
        std::string name;
        for (;;) {
          if (Eof()) return Err("expecting \"]\" but found EOF.");
          char d = Peek();
          if (d == ']') { Next(); break; }
          if (d == '\\') {
            QV_RETURN_IF_ERROR(Escape(name));
            continue;
          }
          name.push_back(d);
          Next();
        }
        secs.push_back(IniSection{Trim(name), {}, {}});
        // An index instead of a pointer, because a later push_back may move the sections.
        current = static_cast<int>(secs.size()) - 1;
        continue;
      }
      // A key up to the first '=' or ':'.
      std::string key;
      // A line feed does not end a key: "abc" on one line and "k=v" on the next give a single key
      // that contains the line feed.
      for (;;) {
        if (Eof()) return Err("expecting \"=\" or \":\" but found EOF.");
        char d = Peek();
        if (d == '=' || d == ':') break;
        if (d == '\\') {
          QV_RETURN_IF_ERROR(Escape(key));
          continue;
        }
        key.push_back(d);
        Next();
      }
      // Trimmed after the escapes are decoded, so the blanks of "key = value" go, and escaped
      // white space at either end goes as well.
      std::string k = Trim(key);
      if (k.empty()) return Err("missing key");
      Next();  // the separator
      while (!Eof() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\v' || Peek() == '\f')) Next();
      std::string value;
      // The skip above stops at a line feed, so "k=" at the end of a line gets an empty value
      // instead of taking over the next line. Within quotes, line feeds are part of the value.
      if (!Eof() && (Peek() == '"' || Peek() == '\'')) {
        char q = Peek();
        Next();
        for (;;) {
          if (Eof()) return Err(std::string("expecting \"") + q + "\" but found EOF.");
          char d = Peek();
          if (d == q) { Next(); break; }
          if (d == '\\') {
            QV_RETURN_IF_ERROR(Escape(value));
            continue;
          }
          value.push_back(d);
          Next();
        }
      }
      // Also runs after a closing quote and appends what follows it: "a" b in the text, with the
      // quotes around a, gives the value a b.
      QV_RETURN_IF_ERROR(RestOfLine(value));
      if (current < 0) {
        // Entries before the first header belong to the general section.
        secs.push_back(IniSection{std::nullopt, {}, {}});
        current = 0;
      }
      // The trim covers quoted values too, so quotes do not preserve blanks at the ends.
      secs[static_cast<size_t>(current)].add(std::move(k), Trim(value));
    }
    return doc;
  }

 private:
  // Defined after IniDocumentAccess, which its body needs and which is declared below this class.
  static std::vector<IniSection>& Sections(IniDocument& d);

  bool Eof() const { return pos_ >= t_.size(); }
  // REQUIRES: not at the end of the text; callers test Eof first. The same holds for Next.
  char Peek() const { return t_[pos_]; }
  // The one place that moves the position, so that line and column stay in step with it. Columns
  // count bytes, and a multi-byte character advances the column by more than one.
  void Next() {
    if (t_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }
  qv::Status Err(std::string msg) const {
    return Error(kIniParserError, fmt::format("{}:{} {}", line_, col_, msg));
  }

  // Stops before the line end and leaves it to the white space skip in Run. A backslash before the
  // line feed continues the value, so "a\" followed by "b" on the next line reads as "ab".
  qv::Status RestOfLine(std::string& value) {
    while (!Eof()) {
      char d = Peek();
      if (d == '\n' || d == '\r') break;
      if (d == '\\') {
        QV_RETURN_IF_ERROR(Escape(value));
        continue;
      }
      value.push_back(d);
      Next();
    }
    return qv::Status::OK();
  }

  // Decodes one escape at a backslash into `out`.
  qv::Status Escape(std::string& out) {
    // REQUIRES: the position is at a backslash.
    Next();  // the backslash
    if (Eof()) return Err("expecting escape character but found EOF.");
    char c = Peek();
    switch (c) {
      case '0': out.push_back('\0'); Next(); return qv::Status::OK();
      case 'a': out.push_back('\a'); Next(); return qv::Status::OK();
      case 'b': out.push_back('\b'); Next(); return qv::Status::OK();
      case 't': out.push_back('\t'); Next(); return qv::Status::OK();
      case 'n': out.push_back('\n'); Next(); return qv::Status::OK();
      case 'v': out.push_back('\v'); Next(); return qv::Status::OK();
      case 'f': out.push_back('\f'); Next(); return qv::Status::OK();
      case 'r': out.push_back('\r'); Next(); return qv::Status::OK();
      case '\n': Next(); return qv::Status::OK();  // a line continuation
      case '\r':
        Next();
        // A carriage return with its line feed counts as one line end, so a continuation works in
        // files with either kind.
        if (!Eof() && Peek() == '\n') Next();
        return qv::Status::OK();
      case 'x': {
        Next();
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
          if (Eof()) return Err("expecting escape character but found EOF.");
          char h = Peek();
          int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
          if (v < 0) return Err("unknown character in \\xHH form");
          code = code * 16 + static_cast<uint32_t>(v);
          Next();
        }
        // Surrogates are not characters of their own and have no valid UTF-8 form.
        if (code >= 0xD800 && code <= 0xDFFF) return Err("unknown character in \\xHH form");
        AppendUtf8(out, code);
        return qv::Status::OK();
      }
      default:
        // Another character stands for itself; the writers rely on this for the backslash itself,
        // quotes, '=' and ':'.
        out.push_back(c);
        Next();
        return qv::Status::OK();
    }
  }

  // Three bytes suffice, because four hexadecimal digits reach no further than 0xFFFF. For example
  // 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view t_;
  size_t pos_ = 0;
  // Lines count from 0 and columns from 1, so an error at the very start is reported at "0:1".
  uint64_t line_ = 0;
  uint64_t col_ = 1;
};

}  // namespace

// Hands the parser a reference to the document's own list, so that sections added while parsing
// belong to the document and not to a copy.
class IniDocumentAccess {
 public:
  static std::vector<IniSection>& Sections(IniDocument& d) { return d.sections_; }
};

std::vector<IniSection>& IniParser::Sections(IniDocument& d) { return IniDocumentAccess::Sections(d); }

qv::Result<IniDocument> IniDocument::parse(std::string_view text) { return IniParser(text).Run(); }

}  // namespace qvpkg::metadata

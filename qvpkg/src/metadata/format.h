// The package metadata record and its text forms.
//
// Every package carries one PackageMeta: name, version, description, every
// payload entry with its permission, size and digests, the configuration
// files and the hook scripts. It is stored as INI text inside the package and
// under "<product dir>/usr/local/qvpkg/<name>.ini" once installed; between a
// coordinator and its workers it travels as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/result.h"
#include "qv/status.h"
#include "qvpkg/src/util.h"

namespace qvpkg::metadata {

enum class PackageMetaVersion { V1, V2 };
enum class PackageMetaFileTypes { File, Symlink, Dir };
enum class PackageHookType { PreUpgrade, PostUpgrade, PreUninstall, PostUninstall, PreInstall, PostInstall };

const char* IniName(PackageMetaFileTypes t);   // "file", "symlink", "dir"
const char* JsonName(PackageMetaFileTypes t);  // "File", "Symlink", "Dir"
const char* Name(PackageHookType t);

// Error kinds of the INI operations (status codes; see errors.h).
enum IniErrorKind : int {
  kIniFormatError = 101,
  kIniIoError = 102,
  kIniParserError = 103,
  kIniParseIntError = 104,
  kIniFromHexError = 105,
};
// The debug form of an INI error: the variant name with its message quoted.
std::string IniErrorDebug(const qv::Status& s);

// The type of a PackageHookType name (exact), else FormatError.
qv::Result<PackageHookType> PackageHookTypeFromStr(std::string_view s);

struct PackageMetaBasic {
  std::string pkgname;
  std::string version;
  std::string description;
  bool operator==(const PackageMetaBasic&) const = default;
};

struct PackageMetaFile {
  std::string path;
  uint32_t permission = 0;
  PackageMetaFileTypes file_type = PackageMetaFileTypes::File;
  uint64_t size = 0;
  std::array<uint8_t, 20> sha1{};
  std::array<uint8_t, 16> md5{};
  std::string link;
  bool operator==(const PackageMetaFile&) const = default;

  // Decodes one "[files]" entry: key `path`, value "permission=..|type=..|...".
  static qv::Result<PackageMetaFile> from(const std::string& path, std::string_view value);
  // The INI value of this entry.
  std::string IniValue() const;
};

struct PackageMetaConfig {
  std::string path;
  PackageMetaFileTypes file_type = PackageMetaFileTypes::File;
  uint32_t sync = 0;
  bool operator==(const PackageMetaConfig&) const = default;
  static qv::Result<PackageMetaConfig> from(const std::string& path, std::string_view value);
};

struct PackageHook {
  PackageHookType typ = PackageHookType::PreInstall;
  std::optional<std::string> runs_on_all;
  std::optional<std::string> runs_on_segment;
  std::optional<std::string> runs_on_coordinator;
  bool operator==(const PackageHook&) const = default;
  // Decodes one "[hooks]" entry: key "<Type>-<all|coordinator|segment>".
  static qv::Result<PackageHook> from(std::string_view key, std::string value);
};

struct PackageMeta {
  PackageMetaVersion version = PackageMetaVersion::V2;
  PackageMetaBasic basic;
  std::vector<PackageMetaFile> files;
  std::vector<PackageMetaConfig> configs;
  std::vector<PackageHook> hooks;
  bool operator==(const PackageMeta&) const = default;

  // The INI text (never fails).
  std::string to_string() const;
  // Parses INI text (syntax errors are ParserError) and reads the record.
  static qv::Result<PackageMeta> from_str(std::string_view text);
  // Reads a whole stream as UTF-8 text (IoError otherwise), then from_str.
  static qv::Result<PackageMeta> try_from(Reader& r);
};

// Checks the payload entries of one record together, after each passed
// check_relative_path (and check_link_target for links): none may lie below
// one of the record's own symbolic links, and every link target must stay
// inside the root also when the record's links it passes through are
// followed as the kernel follows them (a link to "." makes "s/.." the
// directory above the root). Errors are of kind kErrUnsafePath.
qv::Status check_link_traversal(const std::vector<PackageMetaFile>& files);

// Orderings: files by path (file_path_compare); records field by field.
int Compare(const PackageMetaFile& a, const PackageMetaFile& b);
int Compare(const PackageMeta& a, const PackageMeta& b);
inline bool operator<(const PackageMeta& a, const PackageMeta& b) { return Compare(a, b) < 0; }

// JSON forms.
nlohmann::ordered_json ToJson(const PackageMeta& m);
std::string ToJsonText(const PackageMeta& m);
qv::Result<PackageMeta> PackageMetaFromJson(const nlohmann::json& j);
qv::Result<PackageMeta> PackageMetaFromJsonText(std::string_view text);

// ---- the INI document (writer and reader) ----

struct IniSection {
  std::optional<std::string> name;  // none: the general section
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, size_t> first;  // key -> index of its first entry
  // The first value of `key`, or none.
  const std::string* get(const std::string& key) const;
  // Appends an entry (duplicates kept; lookups see the first).
  void add(std::string key, std::string value);
};

class IniDocument {
 public:
  // Sets key in the section (created on first use); replaces an existing key.
  void set(const std::optional<std::string>& section, const std::string& key, const std::string& value);
  std::string write() const;
  // Parses INI text; a syntax error is ParserError "<line>:<col> <message>".
  static qv::Result<IniDocument> parse(std::string_view text);
  // The first section of that name (none: the general section), or nullptr.
  const IniSection* section(const std::optional<std::string>& name) const;
  const std::vector<IniSection>& sections() const { return sections_; }

 private:
  friend class IniDocumentAccess;
  std::vector<IniSection> sections_;
};

// Escapes a key, value or section name for the INI text.
std::string IniEscape(std::string_view s);
// Escapes a key: as IniEscape, and also every "=" and ":" and a leading "[",
// "#" or ";", which the reader would otherwise take for the end of the key, a
// section header or a comment.
std::string IniEscapeKey(std::string_view s);

// Why a payload path cannot be recorded as a key of the INI text, or a link
// target as a value of a file entry (it would read back as something else);
// none when it can.
std::optional<std::string> unstorable_path_reason(std::string_view path);
std::optional<std::string> unstorable_link_reason(std::string_view target);

// Why a package name or version cannot be used: both name files and
// directories ("<name>.ini" in the metadata directory, "<name>-<version>"
// as a package file or product directory), so neither may be empty, "." or
// "..", hold a "/" or a control character, or start or end with white
// space, which the metadata text would not keep; none when it can be used.
std::optional<std::string> unusable_name_reason(std::string_view name);

// The files an install keeps for a package in the metadata directory:
// "<name>.ini", and "<name>.post-install-failed" while its post-install
// hooks have failed.
inline constexpr std::string_view kMetaFileSuffix = ".ini";
inline constexpr std::string_view kHooksPendingSuffix = ".post-install-failed";

// Why the file name that `pattern` describes ("<Pkgname>.ini", say), made of
// a package's name or version, cannot exist: its `length` passes
// kFileNameMax. None when it fits.
std::optional<std::string> long_file_name_reason(std::string_view pattern, size_t length);

}  // namespace qvpkg::metadata

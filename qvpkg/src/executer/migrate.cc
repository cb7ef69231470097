/*
 * Moves packages from one installed root to another: it gathers package files, reads what both
 * roots have installed and carries out a plan of installs, upgrades and copies. scan_package_libs
 * decodes and verifies the files and keeps one per package name, chosen by version_less. A plan
 * can be written to JSON and read back. execute_plan turns its items into sources for the local
 * installer and, only after the install succeeded, copies the config files from prefix_from to
 * prefix_to. A failure ends the operation at once and comes back as a status, mostly of the kind
 * kMigrateIoError.
 */
#include "qvpkg/src/executer/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/metadata/crud.h"
#include "qvpkg/src/package/tar.h"

namespace qvpkg::executer::migrate {

using metadata::PackageMeta;

namespace {

constexpr const char* kTarget = "qvpkg::executer::migrate";

// Covers malformed package files and plan items as well as failed system calls, so callers cannot
// tell these apart by kind, only by message and cause.
qv::Status MErr(std::string msg, const qv::Status& cause = qv::Status::OK()) {
  return Chain(kMigrateIoError, std::move(msg), cause);
}

using Part = std::variant<int32_t, std::string>;

// Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 character is not split into
// separators.
bool IsAlnum(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Parses a version text into numbers and words; none when it holds words only.
std::optional<std::vector<Part>> Parse(const std::string& v) {
  std::vector<Part> parts;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && !IsAlnum(static_cast<unsigned char>(v[i]))) ++i;
    size_t j = i;
    while (j < v.size() && IsAlnum(static_cast<unsigned char>(v[j]))) ++j;
    if (j == i) break;
    std::string p = v.substr(i, j - i);
    i = j;
    // d counts the leading digits of the piece: "5b2" becomes the number 5 and the word "b2",
    // while "rc1" has d == 0 and stays one word.
    size_t d = 0;
    while (d < p.size() && std::isdigit(static_cast<unsigned char>(p[d]))) ++d;
    if (d == 0) {
      parts.emplace_back(p);
      continue;
    }
    // strtoll reports overflow only through errno, which it does not reset on success, so it has
    // to be cleared before the call.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(p.substr(0, d).c_str(), &end, 10);
    bool fits = errno == 0 && n <= INT32_MAX;
    // A number above INT32_MAX makes the whole piece a word, digits and suffix together:
    // 2147483647 is still a number, 2147483648 is text.
    if (!fits) {
      parts.emplace_back(p);
      continue;
    }
    parts.emplace_back(static_cast<int32_t>(n));
    if (d < p.size()) parts.emplace_back(p.substr(d));
  }
  bool has_number = false;
  for (const auto& p : parts) has_number |= std::holds_alternative<int32_t>(p);
  // Text without any piece, such as "" or "--", is not a failure: it gives an empty list, which
  // compares equal to "0" and lower than "1".
  if (!parts.empty() && !has_number) return std::nullopt;
  return parts;
}

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// <0, 0, >0 for a against b.
int CompareParts(const std::vector<Part>& a, const std::vector<Part>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Only parts of the same type can decide. A number facing a word counts as a tie and the next
    // pair is tried. For "1.9" against "1.10" the second pair gives 9 < 10, although as text
    // "1.10" would sort first.
    if (std::holds_alternative<int32_t>(a[i]) && std::holds_alternative<int32_t>(b[i])) {
      int32_t x = std::get<int32_t>(a[i]), y = std::get<int32_t>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    } else if (std::holds_alternative<std::string>(a[i]) && std::holds_alternative<std::string>(b[i])) {
      // Words compare without regard to case, so "RC1" and "rc1" are a tie.
      int c = LowerAscii(std::get<std::string>(a[i])).compare(LowerAscii(std::get<std::string>(b[i])));
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  // The common parts are equal, so the first extra part that is a word or not zero decides. With
  // equal lengths the loop below does not run and the result is 0.
  const auto& longer = a.size() > b.size() ? a : b;
  int sign = a.size() > b.size() ? 1 : -1;  // the side with more parts
  for (size_t i = n; i < longer.size(); ++i) {
    // An extra word marks the longer version as the older one: "1.0-rc1" is [1, 0, "rc1"] and
    // sorts below "1.0". Extra zeros are skipped, so "1.0.0" equals "1.0", while "1.0.1" is
    // higher.
    if (std::holds_alternative<std::string>(longer[i])) return -sign;
    if (std::get<int32_t>(longer[i]) != 0) return sign;
  }
  return 0;
}

}  // namespace

// Strict: equal versions give false in both directions, and so does a version that cannot be
// parsed. A false result therefore does not mean that a is newer.
bool version_less(const std::string& a, const std::string& b) {
  auto pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) return false;
  return CompareParts(*pa, *pb) < 0;
}

// A total order over the fields for sorting and ordered containers, not a ranking by age: versions
// compare as plain text here, so "1.10" comes before "1.9". Use version_less to find the newer
// one.
bool operator<(const PackageLibs& a, const PackageLibs& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.version != b.version) return a.version < b.version;
  if (a.path != b.path) return a.path < b.path;
  if (a.size != b.size) return a.size < b.size;
  // An entry without metadata sorts before one with it; two without are equal. Past this line both
  // are set and can be dereferenced.
  if (!a.meta || !b.meta) return !a.meta && b.meta;
  return metadata::Compare(*a.meta, *b.meta) < 0;
}

// Derives the path from name and version alone, so whoever places the package file and
// execute_plan, which reads it, arrive at the same path as long as TMPDIR agrees. Nothing is
// copied here.
qv::Result<std::string> migrate_package_remote_path(const PackageLibs& lib) {
  for (const std::string* part : {&lib.name, &lib.version}) {
    // Both parts go into one file name: a '/' would point into another directory, and a NUL would
    // cut the path short in system calls. The ".." test looks anywhere in the text, so a version
    // like "1..2" is refused too.
    if (part->empty() || part->find('/') != std::string::npos || part->find("..") != std::string::npos ||
        part->find('\0') != std::string::npos)
      return MErr("the package file '" + lib.path + "' names the package '" + lib.name + "' version '" +
                  lib.version + "', which cannot be used in a path");
  }
  // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return dir + "/qvpkg-migrate-" + lib.name + "-" + lib.version + ".qvpkg";
}

nlohmann::ordered_json ToJson(const PackageLibs& lib) {
  nlohmann::ordered_json j;
  j["name"] = lib.name;
  j["version"] = lib.version;
  j["path"] = lib.path;
  j["size"] = lib.size;
  // Absent metadata is written as null, not left out. PackageLibsFromJson accepts both forms.
  j["meta"] = lib.meta ? metadata::ToJson(*lib.meta) : nlohmann::ordered_json();
  return j;
}

qv::Result<PackageLibs> PackageLibsFromJson(const nlohmann::json& j) {
  auto err = [](std::string m) { return Error(kErrFormat, std::move(m)); };
  if (!j.is_object()) return err("invalid type: expected struct PackageLibs");
  PackageLibs lib;
  // These checks must come before the reads below: operator[] on a const json object requires the
  // key to exist, and get would throw on another type.
  for (const char* key : {"name", "version", "path"}) {
    auto it = j.find(key);
    if (it == j.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return err(std::string("invalid type: expected a string for `") + key + "`");
  }
  lib.name = j["name"].get<std::string>();
  lib.version = j["version"].get<std::string>();
  lib.path = j["path"].get<std::string>();
  auto size = j.find("size");
  if (size == j.end()) return err("missing field `size`");
  // Parsed JSON text gives this type only for integers without a minus sign, so -1 and 1.0 are
  // both refused.
  if (!size->is_number_unsigned()) return err("invalid type: expected u64 for `size`");
  lib.size = size->get<uint64_t>();
  auto meta = j.find("meta");
  if (meta != j.end() && !meta->is_null()) {
    QV_ASSIGN_OR_RETURN(PackageMeta m, metadata::PackageMetaFromJson(*meta));
    lib.meta = std::move(m);
  }
  return lib;
}

// The names are also the JSON tags of a plan item and must match the table in MigratePlanFromJson.
const char* Name(MigratePlan::Kind k) {
  switch (k) {
    case MigratePlan::Kind::InstallPackage: return "InstallPackage";
    case MigratePlan::Kind::UpgradePackage: return "UpgradePackage";
    case MigratePlan::Kind::CopyInstallPackage: return "CopyInstallPackage";
    case MigratePlan::Kind::CopyUpgradePackage: return "CopyUpgradePackage";
  }
  return "";
}

// Writes an object with a single key, the kind, whose value holds the fields, for example
// {"CopyInstallPackage": {"meta": ...}}. A part that is not set is written as a
// default-constructed one instead of failing.
nlohmann::ordered_json ToJson(const MigratePlan& item) {
  nlohmann::ordered_json f;
  switch (item.kind) {
    case MigratePlan::Kind::InstallPackage:
      f["upgrade_ui_only"] = item.upgrade_ui_only;
      f["pkgpath"] = ToJson(item.pkgpath.value_or(PackageLibs{}));
      break;
    case MigratePlan::Kind::UpgradePackage:
      f["pkgpath"] = ToJson(item.pkgpath.value_or(PackageLibs{}));
      f["old_meta"] = metadata::ToJson(item.old_meta.value_or(PackageMeta{}));
      break;
    case MigratePlan::Kind::CopyInstallPackage:
      f["meta"] = metadata::ToJson(item.meta.value_or(PackageMeta{}));
      break;
    case MigratePlan::Kind::CopyUpgradePackage:
      f["src_meta"] = metadata::ToJson(item.src_meta.value_or(PackageMeta{}));
      f["dest_meta"] = metadata::ToJson(item.dest_meta.value_or(PackageMeta{}));
      break;
  }
  nlohmann::ordered_json j;
  j[Name(item.kind)] = std::move(f);
  return j;
}

// Reads what ToJson writes. The object must have exactly one key, since that key selects the kind.
qv::Result<MigratePlan> MigratePlanFromJson(const nlohmann::json& j) {
  auto err = [](std::string m) { return Error(kErrFormat, std::move(m)); };
  if (!j.is_object() || j.size() != 1) return err("invalid type: expected enum MigratePlan");
  const std::string name = j.begin().key();
  const nlohmann::json& v = j.begin().value();
  // The position in this table is cast to MigratePlan::Kind below, so the rows must keep the order
  // of the enum. The order of the fields matters as well: it is the order of the array form and
  // the index used with values.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds = {
      {"InstallPackage", {"upgrade_ui_only", "pkgpath"}},
      {"UpgradePackage", {"pkgpath", "old_meta"}},
      {"CopyInstallPackage", {"meta"}},
      {"CopyUpgradePackage", {"src_meta", "dest_meta"}}};
  size_t k = 0;
  while (k < kinds.size() && name != kinds[k].first) ++k;
  if (k == kinds.size())
    return err("unknown variant `" + name +
               "`, expected one of `InstallPackage`, `UpgradePackage`, `CopyInstallPackage`, `CopyUpgradePackage`");
  const auto& fields = kinds[k].second;
  // The fields by name (any order, unknown keys skipped) or as an array in order.
  std::vector<const nlohmann::json*> values(fields.size(), nullptr);
  if (v.is_array()) {
    if (v.size() != fields.size())
      return err("invalid length " + std::to_string(v.size()) + ", expected struct variant MigratePlan::" + name +
                 " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    for (size_t i = 0; i < fields.size(); ++i) values[i] = &v[i];
  } else if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(fields[i]);
      if (it == v.end()) return err(std::string("missing field `") + fields[i] + "`");
      // Points into j, which outlives every use here. After this step both forms look alike: for
      // UpgradePackage values[0] is the package and values[1] the old metadata.
      values[i] = &*it;
    }
  } else {
    return err("invalid type: expected struct variant MigratePlan::" + name);
  }
  MigratePlan item;
  item.kind = static_cast<MigratePlan::Kind>(k);
  auto meta = [&](size_t i) -> qv::Result<PackageMeta> { return metadata::PackageMetaFromJson(*values[i]); };
  switch (item.kind) {
    case MigratePlan::Kind::InstallPackage: {
      if (!values[0]->is_boolean()) return err("invalid type: expected a boolean for `upgrade_ui_only`");
      item.upgrade_ui_only = values[0]->get<bool>();
      QV_ASSIGN_OR_RETURN(PackageLibs lib, PackageLibsFromJson(*values[1]));
      item.pkgpath = std::move(lib);
      break;
    }
    case MigratePlan::Kind::UpgradePackage: {
      QV_ASSIGN_OR_RETURN(PackageLibs lib, PackageLibsFromJson(*values[0]));
      item.pkgpath = std::move(lib);
      QV_ASSIGN_OR_RETURN(PackageMeta m, meta(1));
      item.old_meta = std::move(m);
      break;
    }
    case MigratePlan::Kind::CopyInstallPackage: {
      QV_ASSIGN_OR_RETURN(PackageMeta m, meta(0));
      item.meta = std::move(m);
      break;
    }
    case MigratePlan::Kind::CopyUpgradePackage: {
      QV_ASSIGN_OR_RETURN(PackageMeta a, meta(0));
      QV_ASSIGN_OR_RETURN(PackageMeta b, meta(1));
      item.src_meta = std::move(a);
      item.dest_meta = std::move(b);
      break;
    }
  }
  return item;
}

// Reads only the first two members: pkgspec.yaml, then the metadata file. The order is fixed
// because the name of the second is built from the pkgname in the first. The file list is not
// checked here; verify_package does that.
qv::Result<std::pair<package::PackageSpec, PackageMeta>> decode_package(const std::string& path) {
  QVPKG_INFO(kTarget, "opening package file '{}'", path);
  auto tar = package::TarReader::Open(path);
  if (!tar.ok()) return MErr("failed to read package '" + path + "'", tar.status());
  std::optional<package::PackageSpec> spec;
  std::optional<PackageMeta> meta;
  for (int k = 0; k < 2; ++k) {
    auto m = (*tar)->Next();
    // A read error or an early end is not reported as such; it leaves spec or meta unset and ends
    // in the error after the loop.
    if (!m.ok() || !*m) break;
    if (!is_utf8((*m)->name)) return MErr("file name is not utf8");
    if (k == 0 && (*m)->name == "pkgspec.yaml") {
      auto s = package::PackageSpec::try_from(**tar);
      if (!s.ok()) return MErr(s.status().message(), s.status());
      spec = std::move(s).value();
    } else if (k == 1 && spec && (*m)->name == "usr/local/qvpkg/" + spec->pkgname + ".ini") {
      auto mm = PackageMeta::try_from(**tar);
      if (!mm.ok()) return MErr(mm.status().message(), mm.status());
      meta = std::move(mm).value();
    }
  }
  if (!spec || !meta)
    return MErr("need to check the package file. spec file or meta file is not found in package '" + path + "'");
  return std::make_pair(std::move(*spec), std::move(*meta));
}

// Walks the archive in step with meta.files: same entries, same order, none missing and none left
// over. meta is expected to come from decode_package on the same file.
qv::Status verify_package(const std::string& path, const PackageMeta& meta, const query::Progress& progress) {
  auto tar = package::TarReader::Open(path);
  if (!tar.ok()) return MErr("failed to read package '" + path + "'", tar.status());
  // Skips the spec and the metadata file, which meta.files is not compared with.
  for (int k = 0; k < 2; ++k) {
    auto m = (*tar)->Next();
    if (!m.ok() || !*m) return MErr("failed to read package '" + path + "'");
  }
  std::vector<char> buf(kDigestChunk);
  for (const auto& f : meta.files) {
    auto m = (*tar)->Next();
    if (!m.ok()) return MErr("failed to read package '" + path + "'", m.status());
    // The name is converted before it is compared, so a member name that is not valid UTF-8 can
    // still be matched against the recorded text.
    if (!*m || lossy_utf8((*m)->name) != f.path) return MErr("this package is not created by qvpkg");
    // Directories and links carry no data and record no digests: their name is their check.
    if (f.file_type != metadata::PackageMetaFileTypes::File) continue;
    QVPKG_INFO(kTarget, "checking file '{}' in package '{}'", f.path, path);
    std::array<uint8_t, 16> md5;
    std::array<uint8_t, 20> sha1;
    // Reads the data of the member that Next has just reached, so it has to run before the next
    // call of Next. buf is reused for every file.
    qv::Status read = digest_all(**tar, buf, progress, md5, sha1);
    if (!read.ok()) return MErr("failed to read package '" + path + "'", read);
    if (md5 != f.md5 || sha1 != f.sha1) return MErr("this package is not created by qvpkg");
  }
  // A member beyond the recorded list fails the package, since no digest vouches for it.
  auto extra = (*tar)->Next();
  if (!extra.ok()) return MErr("failed to read package '" + path + "'", extra.status());
  if (*extra) return MErr("this package is not created by qvpkg");
  return qv::Status::OK();
}

namespace {

// Every non-directory below `dir` (links followed), entries of each
// directory in byte order of their names.
qv::Status Walk(const std::string& root, const std::string& dir, std::vector<PackageLibs>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return MErr("failed to read file inside '" + root + "'", SysError(errno));
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  // Closed before descending, so a deep tree holds no more than one directory open at a time.
  closedir(d);
  // readdir promises no order. Sorting keeps results repeatable, which matters when two files
  // offer the same version and the first one found wins.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string full = dir + "/" + n;
    struct stat st;
    // stat follows links, so a link without a target fails here and stops the whole scan.
    if (stat(full.c_str(), &st) != 0) return MErr("failed to read file inside '" + root + "'", SysError(errno));
    if (S_ISDIR(st.st_mode)) {
      QV_RETURN_IF_ERROR(Walk(root, full, out));
      continue;
    }
    QVPKG_INFO(kTarget, "adding '{}' to package list", full);
    PackageLibs lib;
    lib.path = lossy_utf8(full);
    lib.size = static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(lib));
  }
  return qv::Status::OK();
}

}  // namespace

// Every file below dir must be a valid package; a single one that does not decode or verify fails
// the scan. Without a directory, or with no files in it, the library is empty and no task is
// started.
qv::Result<PackageLibrary> scan_package_libs(tui::TuiController& ctl, const std::optional<std::string>& dir) {
  PackageLibrary lib;
  if (!dir) {
    QVPKG_INFO(kTarget, "skip package scan due to the package directory is not passed in");
    return lib;
  }
  std::vector<PackageLibs> files;
  QV_RETURN_IF_ERROR(Walk(*dir, *dir, files));
  if (files.empty()) return lib;
  const std::string decode_task = "Decoding packages";
  ctl.task_start_piece(decode_task, files.size());
  qv::Status s;
  for (auto& f : files) {
    // Walk has filled in only path and size; name, version and metadata are added here from the
    // package itself, so the file name plays no part.
    auto d = decode_package(f.path);
    if (!d.ok()) {
      s = d.status();
      break;
    }
    f.name = d->first.pkgname;
    f.version = d->first.version;
    f.meta = std::move(d->second);
    ctl.task_report(decode_task, 1);
  }
  QV_RETURN_IF_ERROR(ctl.task_finish_result(decode_task, s));
  const std::string verify_task = "Verifying packages integrity";
  // Reading f.meta relies on the return above: when decoding broke off, the remaining entries have
  // no metadata.
  uint64_t total = 0;
  for (const auto& f : files)
    for (const auto& e : f.meta->files) total += e.size;
  ctl.task_start_bytes(verify_task, total);
  {
    tui::TaskProgress progress(ctl, verify_task);
    for (const auto& f : files) {
      s = verify_package(f.path, *f.meta, [&](uint64_t n) { progress.add(n); });
      if (!s.ok()) break;
    }
  }
  QV_RETURN_IF_ERROR(ctl.task_finish_result(verify_task, s));
  for (const auto& f : files) QVPKG_INFO(kTarget, "package '{}@{}' is available", f.name, f.version);
  for (auto& f : files) {
    auto it = lib.find(f.name);
    // Replaces only on a strictly higher version. With equal versions, or one that cannot be
    // parsed, the file found first stays.
    if (it == lib.end() || version_less(it->second.version, f.version)) lib[f.name] = f;
  }
  return lib;
}

// Returns the packages of prefix_from first and those of prefix_to second.
qv::Result<std::pair<std::vector<PackageMeta>, std::vector<PackageMeta>>> Migration::query(const std::string& keyword) const {
  auto side = [&](const std::string& root, const char* warning, qv::Result<std::vector<PackageMeta>>& out) {
    query::PackageQuerier q(root, keyword, true, true);
    out = q.query();
    // Only this kind is turned into an empty list, so that a root without a metadata store can
    // take part. Other errors stay in out and are returned below, the source side first.
    if (!out.ok() && KindOf(out.status()) == query::kQueryMetadataStoreError) {
      QVPKG_WARN(kTarget, "{}", warning);
      out = std::vector<PackageMeta>();
    }
  };
  qv::Result<std::vector<PackageMeta>> from = std::vector<PackageMeta>(), to = std::vector<PackageMeta>();
  side(prefix_from, "MetadataStoreError on the source path, assuming this source does not have any package installed", from);
  side(prefix_to, "MetadataStoreError on the destination path, assuming this source does not have any package installed", to);
  if (!from.ok()) return Chain(kMigrateQueryError, from.status().message(), from.status());
  if (!to.ok()) return Chain(kMigrateQueryError, to.status().message(), to.status());
  return std::make_pair(std::move(from).value(), std::move(to).value());
}

// Checks the whole plan first, then installs, then copies configs. An invalid item or config path
// therefore returns before the installer has run.
qv::Status Migration::execute_plan(tui::TuiController& ctl, const std::vector<MigratePlan>& plan) const {
  std::vector<install::InstallSource> sources;
  std::vector<std::string> configs;
  for (const auto& item : plan) {
    switch (item.kind) {
      case MigratePlan::Kind::InstallPackage:
      case MigratePlan::Kind::UpgradePackage:
        if (!item.pkgpath) return MErr("plan item without a package file");
        {
          auto remote = migrate_package_remote_path(*item.pkgpath);
          // The installer reads the file at this derived path, not at pkgpath->path, so the
          // package has to be there before the plan is executed.
          if (!remote.ok()) return remote.status();
          sources.push_back(install::InstallSource::PackageFile(*remote));
        }
        if (item.pkgpath->meta)
          for (const auto& c : item.pkgpath->meta->configs) configs.push_back(c.path);
        break;
      case MigratePlan::Kind::CopyInstallPackage:
        if (!item.meta) return MErr("plan item without metadata");
        // No package file is involved for the copy kinds: the files are taken from the source
        // root, as listed by its metadata.
        sources.push_back(install::InstallSource::Installed(prefix_from, *item.meta));
        for (const auto& c : item.meta->configs) configs.push_back(c.path);
        break;
      case MigratePlan::Kind::CopyUpgradePackage:
        if (!item.src_meta) return MErr("plan item without metadata");
        sources.push_back(install::InstallSource::Installed(prefix_from, *item.src_meta));
        for (const auto& c : item.src_meta->configs) configs.push_back(c.path);
        break;
    }
  }
  // The paths are appended to both prefixes later on; one that is not accepted as relative stops
  // the plan here.
  for (const auto& c : configs) {
    qv::Status s = check_relative_path(c);
    if (!s.ok()) return MErr(s.message(), s);
  }
  auto inst = install::PackageInstaller::from_simple_prefix(prefix_to, force, dryrun, hooks::HookExecutionRole::Mirror,
                                                            std::move(sources));
  inst.skip_confirm = true;
  // Runs all install steps and, on failure, the installer's own CleanUp. Configs are not touched
  // in that case. A failure while copying configs, in turn, does not undo the install.
  qv::Status s = install::simple_install_local(inst, ctl);
  if (!s.ok()) return Chain(kMigrateInstallError, s.message(), s);
  const std::string task = "Copy config files";
  // Counted in bytes, as copy_config_file reports them. Files that cannot be found add nothing,
  // and the copy skips them as well.
  uint64_t total = 0;
  for (const auto& c : configs) {
    struct stat st;
    if (stat((prefix_from + "/" + c).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  ctl.task_start_piece(task, total);
  qv::Status copied;
  {
    tui::TaskProgress progress(ctl, task);
    copied = copy_config_file(configs, [&](uint64_t n) { progress.add(n); });
  }
  return ctl.task_finish_result(task, copied);
}

// Runs after the install, so a config file that the package has just put in place is found at dst
// and kept; the one from the source root then lands beside it.
qv::Status Migration::copy_config_file(const std::vector<std::string>& paths, const query::Progress& progress) const {
  for (const auto& p : paths) {
    std::string src = prefix_from + "/" + p, dst = prefix_to + "/" + p;
    struct stat st;
    if (stat(src.c_str(), &st) != 0) {
      QVPKG_INFO(kTarget, "config file '{}' does not exist, skip", src);
      continue;
    }
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return MErr("failed to open '" + src + "'", SysError(errno));
    // Repeated on the open descriptor, so that size, mode and times belong to the file actually
    // read, even if the path was replaced since the first stat.
    if (fstat(in, &st) != 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      close(in);
      return MErr("failed to read metadata from file '" + src + "'", SysError(e));
    }
    std::string target = dst;
    struct stat tst;
    // lstat also sees a link whose target is missing, so such a link counts as existing. With
    // etc/a.conf present, the copy goes to etc/a.conf.qvpkgnew.
    if (lstat(dst.c_str(), &tst) == 0) {
      QVPKG_WARN(kTarget, "file '{}' already exists. qvpkg will install it with suffix '.qvpkgnew'", dst);
      target = dst + ".qvpkgnew";
    }
    // When dst was free, target is dst and this finds nothing. It matters for a .qvpkgnew file
    // left by an earlier run, which is overwritten only with force.
    if (lstat(target.c_str(), &tst) == 0 && !force) {
      close(in);
      return MErr("file '" + target + "' exists in the filesystem. Please finish the previous migration first");
    }
    // A slash is always found, because dst was joined with one.
    size_t slash = target.rfind('/');
    qv::Status s = create_dir_all(target.substr(0, slash), dryrun);
    if (!s.ok()) {
      close(in);
      return s;
    }
    // Placed after the checks, so a dry run still reports an unreadable source or a leftover
    // .qvpkgnew file. It counts the full size to let the progress reach its total.
    if (dryrun) {
      progress(static_cast<uint64_t>(st.st_size));
      close(in);
      continue;
    }
    // Never write through a link planted at the target.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
    // Without force, O_EXCL makes the open fail if the file appeared after the lstat above; with
    // force, O_TRUNC drops the old content, so no tail of a longer file remains.
    int out = open(target.c_str(), flags, 0666);
    if (out < 0) {
      int e = errno;
      close(in);
      return MErr("failed to create new file '" + target + "'", SysError(e));
    }
    QVPKG_INFO(kTarget, "copying file from '{}' to '{}'", src, target);
    std::vector<char> buf(65536);
    qv::Status failed;
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failed = MErr("failed to write into file '" + target + "'", SysError(errno));
        break;
      }
      ssize_t off = 0;
      // write may take fewer bytes than asked, so the rest is written from off onwards.
      while (off < n) {
        ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          failed = MErr("failed to write into file '" + target + "'", SysError(errno));
          break;
        }
        off += w;
      }
      // The break above leaves only the inner loop; this one ends the copy before the failed block
      // is counted as progress.
      if (!failed.ok()) break;
      progress(static_cast<uint64_t>(n));
    }
    // Set explicitly because the mode given to open is reduced by the umask and ignored for a file
    // that already exists.
    if (failed.ok() && fchmod(out, st.st_mode & 07777) != 0)
      failed = MErr("failed to set permission for file '" + target + "'", SysError(errno));
    if (failed.ok()) {
      // Comes after the last write, which would otherwise renew the modification time. The
      // source's modification time is used for the access time too, and a failure here does not
      // fail the copy.
      struct timespec ts[2] = {st.st_mtim, st.st_mtim};
      (void)futimens(out, ts);
    }
    close(out);
    close(in);
    if (!failed.ok()) return failed;
  }
  return qv::Status::OK();
}

}  // namespace qvpkg::executer::migrate

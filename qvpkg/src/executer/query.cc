/*
 * Finds installed packages by name in the metadata store under the installation root and checks
 * their recorded files against the disk. query reads and filters the store, verify turns the
 * package records into FileVerifyResult entries, and query_and_verify runs both under a progress
 * task and makes one error of the bad entries. Two outcomes are kept apart: a damaged file becomes
 * an entry in the list, while an I/O error or a refused path ends verify with a failing status.
 * The JSON functions carry those entries as data, with Name as the shared spelling of the reasons.
 * The querier's methods are const or static, so one call leaves nothing behind for the next.
 */
#include "qvpkg/src/executer/query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/metadata/crud.h"

namespace qvpkg::executer::query {

using metadata::PackageMeta;
using metadata::PackageMetaFileTypes;

namespace {

constexpr const char* kTarget = "qvpkg::executer::query";

// Takes the errno value as an argument, so a caller whose cleanup may change errno can save it
// first. The system error stays reachable as the cause under kQueryIoError.
qv::Status QIo(std::string msg, int err) { return Chain(kQueryIoError, "IoError: " + msg, SysError(err)); }

// Lower-cases UTF-8 text: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
std::string Lower(std::string_view s) {
  // Works on code points: a sequence is decoded, shifted to its small letter and encoded again.
  // "É" is C3 89, which decodes to 0xC9; adding 32 gives 0xE9, written as C3 A9.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(std::tolower(c)));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. A result of 1 here means a stray continuation byte
    // or an impossible lead byte, since ASCII was handled above.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // Malformed or cut-off input is copied byte by byte, so the loop still advances and never
    // reads past the end of the text.
    if (len == 1 || i + len > s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // The gaps inside the ranges are not capitals: 0xD7 is the multiplication sign and 0x3A2 is
    // unassigned. Cyrillic has two distances: 0x410 goes to 0x430 (+32), but 0x401 goes to 0x451
    // (+80).
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) ||
        (cp >= 0x410 && cp <= 0x42F))
      cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F)
      cp += 80;
    else if (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0 && cp != 0x130 && cp != 0x138)
      cp += 1;
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // No mapping above reaches code points from 0x10000 on, so their bytes are copied as they
      // came.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Compares byte by byte, so names of different byte length never match. The casts matter:
// std::tolower has undefined behaviour for a negative char, which a byte of 0x80 or more can be.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// These strings are also the "reason" values in the JSON form, and FileVerifyResultFromJson
// compares against them. Changing one makes reports written earlier unreadable.
const char* Name(FileCorruptReason r) {
  switch (r) {
    case FileCorruptReason::NotCorrupted: return "NotCorrupted";
    case FileCorruptReason::ChecksumMismatch: return "ChecksumMismatch";
    case FileCorruptReason::NotExisted: return "NotExisted";
    case FileCorruptReason::AttrIncorrect: return "AttrIncorrect";
    case FileCorruptReason::SymlinkIncorrect: return "SymlinkIncorrect";
  }
  return "NotCorrupted";
}

// query does not return this status: a search without a match gives an empty list there.
qv::Status PackageNotFound() {
  return Error(kQueryPackageNotFound, "PackageNotFound: package not found by the given search parameters");
}

// The ordered JSON type keeps the fields in the order of insertion. link_path is always written,
// as null when the report has none.
nlohmann::ordered_json ToJson(const FileVerifyResult& r) {
  nlohmann::ordered_json j;
  j["package"] = r.package;
  j["package_version"] = r.package_version;
  j["filepath"] = r.filepath;
  j["reason"] = Name(r.reason);
  j["md5"] = r.md5;
  j["sha1"] = r.sha1;
  j["permission"] = r.permission;
  j["is_config_file"] = r.is_config_file;
  j["link_path"] = r.link_path ? nlohmann::ordered_json(*r.link_path) : nlohmann::ordered_json(nullptr);
  return j;
}

// Reads what ToJson writes. Every field but link_path is required, and the first missing one is
// named in the error; a missing or null link_path leaves the optional empty. A field of the wrong
// type makes the JSON library throw, which is turned into a kErrFormat status, so no JSON
// exception of that kind leaves this function.
qv::Result<FileVerifyResult> FileVerifyResultFromJson(const nlohmann::json& j) {
  auto err = [](std::string m) { return Error(kErrFormat, std::move(m)); };
  if (!j.is_object()) return err("invalid type: expected struct FileVerifyResult");
  for (const char* k : {"package", "package_version", "filepath", "reason", "md5", "sha1", "permission", "is_config_file"})
    if (!j.contains(k)) return err(std::string("missing field `") + k + "`");
  FileVerifyResult r;
  try {
    r.package = j.at("package").get<std::string>();
    r.package_version = j.at("package_version").get<std::string>();
    r.filepath = j.at("filepath").get<std::string>();
    std::string reason = j.at("reason").get<std::string>();
    bool found = false;
    // A new reason has to be added to this list as well as to Name, or a report carrying it is
    // refused here as an unknown variant.
    for (auto v : {FileCorruptReason::NotCorrupted, FileCorruptReason::ChecksumMismatch, FileCorruptReason::NotExisted,
                   FileCorruptReason::AttrIncorrect, FileCorruptReason::SymlinkIncorrect})
      if (reason == Name(v)) { r.reason = v; found = true; }
    if (!found) return err("unknown variant `" + reason + "`");
    r.md5 = j.at("md5").get<std::vector<uint8_t>>();
    r.sha1 = j.at("sha1").get<std::vector<uint8_t>>();
    r.permission = j.at("permission").get<uint32_t>();
    r.is_config_file = j.at("is_config_file").get<bool>();
    if (j.contains("link_path") && !j.at("link_path").is_null()) r.link_path = j.at("link_path").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  return r;
}

// Queriers made this way have verification enabled, so query_and_verify does check the files.
PackageQuerier PackageQuerier::from_product_path(std::string product_path, const std::string& keyword, bool fuzzy) {
  return PackageQuerier(std::move(product_path), keyword, fuzzy, true);
}

qv::Result<std::vector<PackageMeta>> PackageQuerier::query(tui::TuiController* warn) const {
  // The store's own status is kept as the cause under kQueryMetadataStoreError.
  // ClusterSync::verify unwraps it to tell kStoreInvalidPath from other failures, so the chain
  // must stay one level deep.
  auto wrap = [](const qv::Status& s) {
    return Chain(kQueryMetadataStoreError, "MetadataStoreError: " + s.message(), s);
  };
  auto store = metadata::LocalMetadataStore::from(product_path + "/usr/local/qvpkg");
  if (!store.ok()) return wrap(store.status());
  auto all = store->all_packages();
  if (!all.ok()) return wrap(all.status());
  std::vector<PackageMeta> out;
  std::string lk = Lower(keyword);
  for (auto& e : *all) {
    // One unreadable record does not fail the query; the other packages are still returned.
    if (!e.ok()) {
      QVPKG_WARN(kTarget, "found corrupted metadata: '{}'", e.status().message());
      if (warn != nullptr)
        warn->prompt_show({tui::TuiText::yellow("Warning: passed over corrupted metadata: " + e.status().message())});
      continue;
    }
    const std::string& name = e->basic.pkgname;
    // A fuzzy search looks for the keyword anywhere in the name, with both sides passed through
    // Lower; an empty keyword is found in any name. An exact search compares the whole name
    // without Lower, so it is the narrower one in letters beyond ASCII too.
    bool match = fuzzy ? Lower(name).find(lk) != std::string::npos : AsciiEqualFold(name, keyword);
    // This empties the entry that `name` refers to, so the name must not be used after it.
    if (match) out.push_back(std::move(e).value());
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Recorded paths are relative to the root while `file` may be absolute, so the recorded path is
// compared with the end of `file`. With "/opt/usr/bin/a" (14 bytes) and "usr/bin/a" (9 bytes) the
// comparison starts at offset 5. Without a file the answer is true, which lets print_to_local_ui
// show all packages.
bool PackageQuerier::filepath_in_package(const PackageMeta& meta, const std::optional<std::string>& file) {
  if (!file) return true;
  for (const auto& f : meta.files)
    if (file->size() >= f.path.size() && file->compare(file->size() - f.path.size(), f.path.size(), f.path) == 0)
      return true;
  return false;
}

// Reads to the end of the file in chunks of kDigestChunk and feeds both digests in one pass. The
// descriptor stays open and belongs to the caller. On a read error the output vectors are left as
// they were.
qv::Status PackageQuerier::calculate_checksum(int fd, const std::string& full_path, const std::string& package,
                                              const Progress& progress, std::vector<uint8_t>& md5,
                                              std::vector<uint8_t>& sha1) {
  QVPKG_INFO(kTarget, "verifying file {}", full_path);
  Digests dg;
  std::vector<char> buf(kDigestChunk);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has not failed; it is simply tried again.
      if (errno == EINTR) continue;
      return QIo("in package '" + package + "': failed to read file '" + full_path + "'", errno);
    }
    dg.Update(buf.data(), static_cast<size_t>(n));
    progress(static_cast<uint64_t>(n));
    if (n == 0) break;
  }
  // The vectors get their full length first because Final writes through raw pointers.
  md5.assign(16, 0);
  sha1.assign(20, 0);
  dg.Final(md5.data(), sha1.data());
  return qv::Status::OK();
}

// Files produce an entry only when something is wrong, and at most one, because the checks stop at
// the first difference: presence, then link target or permission, then digests. Config files that
// exist produce an entry in any case. An error return drops the entries gathered so far, for the
// other packages too.
qv::Result<std::vector<FileVerifyResult>> PackageQuerier::verify(const std::vector<PackageMeta>& packages,
                                                                 const Progress& progress) const {
  std::vector<FileVerifyResult> out;
  for (const auto& pkg : packages) {
    const std::string& name = pkg.basic.pkgname;
    auto report = [&](const std::string& path, FileCorruptReason reason) {
      FileVerifyResult r;
      r.package = name;
      r.package_version = pkg.basic.version;
      r.filepath = path;
      r.reason = reason;
      return r;
    };
    // Nothing is examined through the package's own links either.
    QV_RETURN_IF_ERROR(metadata::check_link_traversal(pkg.files));
    for (const auto& f : pkg.files) {
      // A recorded path that leaves the root is never examined.
      QV_RETURN_IF_ERROR(check_relative_path(f.path));
      std::string full = product_path + "/" + f.path;
      struct stat lst;
      if (lstat(full.c_str(), &lst) != 0) {
        out.push_back(report(f.path, FileCorruptReason::NotExisted));
        continue;
      }
      // A directory is there or not: something else in its place is no directory.
      if (f.file_type == PackageMetaFileTypes::Dir) {
        if (!S_ISDIR(lst.st_mode)) out.push_back(report(f.path, FileCorruptReason::NotExisted));
        continue;
      }
      if (f.file_type == PackageMetaFileTypes::Symlink) {
        QVPKG_INFO(kTarget, "verifying symlink {}", full);
        char buf[PATH_MAX];
        // readlink does not end the buffer with a zero byte, so the string is built from the
        // returned length.
        ssize_t n = readlink(full.c_str(), buf, sizeof buf - 1);
        if (n < 0) return QIo("failed to read link from '" + full + "'", errno);
        if (lossy_utf8(std::string(buf, static_cast<size_t>(n))) != f.link) {
          auto r = report(f.path, FileCorruptReason::SymlinkIncorrect);
          // The entry carries the recorded target, the one the link should have, not the one found
          // on disk.
          r.link_path = f.link;
          out.push_back(std::move(r));
        }
        continue;
      }
      // Regular files are opened without following a link put in their place.
      int fd = open_read_nofollow(full);
      if (fd < 0) return QIo("in package '" + name + "': failed to open file '" + full + "'", errno);
      struct stat st;
      if (fstat(fd, &st) != 0) {
        // close may overwrite errno, so the value from fstat is saved before it.
        int e = errno;
        close(fd);
        return QIo("failed to read metadata for file '" + full + "'", e);
      }
      // Only the nine permission bits are taken from the disk: a regular file's mode 0100644
      // becomes 0644. On a difference the entry holds the recorded permission and the contents are
      // not read.
      uint32_t cur = st.st_mode & 0777;
      if (cur != f.permission) {
        close(fd);
        QVPKG_WARN(kTarget, "found incorrect attr from file '{}', current 'o{:o}', expect 'o{:o}'", full, cur, f.permission);
        auto r = report(f.path, FileCorruptReason::AttrIncorrect);
        r.permission = f.permission;
        out.push_back(std::move(r));
        continue;
      }
      std::vector<uint8_t> md5, sha1;
      qv::Status s = calculate_checksum(fd, full, name, progress, md5, sha1);
      // Closed before the status is looked at, so a failed read does not leak the descriptor.
      close(fd);
      QV_RETURN_IF_ERROR(s);
      // The three-iterator form reads 16 and 20 bytes from the recorded digests without checking
      // their length, so they must hold at least that many. The entry then gets the digests found
      // on disk, not the recorded ones.
      if (!std::equal(md5.begin(), md5.end(), f.md5.begin()) || !std::equal(sha1.begin(), sha1.end(), f.sha1.begin())) {
        QVPKG_WARN(kTarget, "found mismatched checksum from file '{}'", full);
        auto r = report(f.path, FileCorruptReason::ChecksumMismatch);
        r.md5 = std::move(md5);
        r.sha1 = std::move(sha1);
        out.push_back(std::move(r));
      }
    }
    // A config file's digests are compared with nothing here: the entry says NotCorrupted and
    // hands them to the caller. A missing config file is skipped, not reported.
    for (const auto& c : pkg.configs) {
      if (c.file_type != PackageMetaFileTypes::File) continue;
      QV_RETURN_IF_ERROR(check_relative_path(c.path));
      std::string full = product_path + "/" + c.path;
      struct stat st;
      if (stat(full.c_str(), &st) != 0) {
        QVPKG_INFO(kTarget, "skipping config file '{}' as the file does not exist", full);
        continue;
      }
      int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return QIo("in package '" + name + "': failed to open file '" + full + "'", errno);
      auto r = report(c.path, FileCorruptReason::NotCorrupted);
      qv::Status s = calculate_checksum(fd, full, name, progress, r.md5, r.sha1);
      close(fd);
      QV_RETURN_IF_ERROR(s);
      r.is_config_file = true;
      out.push_back(std::move(r));
    }
  }
  return out;
}

qv::Result<std::vector<PackageMeta>> PackageQuerier::query_and_verify(tui::TuiController& ctl) const {
  // No controller is passed on, so corrupted metadata is only logged on this path, not shown.
  QV_ASSIGN_OR_RETURN(auto packages, query());
  std::string title =
      packages.size() == 1 ? "Verifying '" + packages[0].basic.pkgname + "'" : std::string("Verifying package installation");
  if (!verify_enabled) return packages;
  uint64_t total = 0;
  for (const auto& p : packages)
    for (const auto& f : p.files) total += f.size;
  ctl.task_start_piece(title, total);
  qv::Result<std::vector<FileVerifyResult>> verified = std::vector<FileVerifyResult>();
  {
    tui::TaskProgress progress(ctl, title);
    // Declared outside the block so that the result outlives the progress object, which is
    // destroyed before the task is finished.
    verified = verify(packages, [&](uint64_t n) { progress.add(n); });
  }
  QV_ASSIGN_OR_RETURN(auto reports, std::move(verified));
  std::string lines;
  for (const auto& r : reports) {
    // Config entries never count as corruption. The others become lines such as "  NotExisted
    // 'usr/bin/a'", and a single line is enough to fail the whole call.
    if (r.is_config_file || r.reason == FileCorruptReason::NotCorrupted) continue;
    lines += fmt::format("  {} '{}'\n", Name(r.reason), r.filepath);
  }
  qv::Status outcome = lines.empty() ? qv::Status::OK() : Error(kQueryFileCorrupted, "FileCorrupted:\n" + lines);
  QV_RETURN_IF_ERROR(ctl.task_finish_result(title, outcome));
  return packages;
}

size_t PackageQuerier::print_to_local_ui(tui::TuiController& ctl, const std::vector<PackageMeta>& packages,
                                       const std::optional<std::string>& file, int form) {
  auto copy = ctl.clone();
  tui::TuiControllerContext c;
  // Only the multi-line form 2 asks for a line after its prompt; forms 0 and 1 ask for none.
  c.lines_after_prompt = form > 1 ? 1 : 0;
  copy->set_context(c);
  size_t shown = 0;
  for (const auto& p : packages) {
    if (!filepath_in_package(p, file)) continue;
    std::string text;
    switch (form) {
      case 0: text = p.basic.pkgname; break;
      case 1: text = p.basic.pkgname + " - " + p.basic.version; break;
      case 2:
        text = p.basic.pkgname + " - " + p.basic.version + "\nName: " + p.basic.pkgname + "\nVersion: " +
               p.basic.version + "\nDescription: " + p.basic.description;
        break;
      // This continues the package loop, not the switch: an unknown form prints nothing and the
      // returned count stays 0.
      default: continue;
    }
    // The renderer ends the prompt with its line break.
    copy->prompt_show({tui::TuiText::normal(text)});
    ++shown;
  }
  return shown;
}

}  // namespace qvpkg::executer::query

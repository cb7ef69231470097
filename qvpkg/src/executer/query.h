// Query and verification of the packages installed under one installation
// root: which packages match a search, and whether their files are still as
// installed (existence, link target, permission bits, MD5 and SHA-1).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/result.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::executer::query {

enum class FileCorruptReason { NotCorrupted, ChecksumMismatch, NotExisted, AttrIncorrect, SymlinkIncorrect };
const char* Name(FileCorruptReason r);

struct FileVerifyResult {
  std::string package;
  std::string package_version;
  std::string filepath;
  FileCorruptReason reason = FileCorruptReason::NotCorrupted;
  std::vector<uint8_t> md5;
  std::vector<uint8_t> sha1;
  uint32_t permission = 0;
  bool is_config_file = false;
  std::optional<std::string> link_path;
  bool operator==(const FileVerifyResult&) const = default;
};

nlohmann::ordered_json ToJson(const FileVerifyResult& r);
qv::Result<FileVerifyResult> FileVerifyResultFromJson(const nlohmann::json& j);

// Error kinds of the query (status codes).
enum PackageQueryErrorKind : int {
  kQueryMetadataStoreError = 201,
  kQueryIoError = 202,
  kQueryFileCorrupted = 203,
  kQueryRemoteError = 204,
  kQueryInConsistentClusterStatus = 205,
  kQueryLinkError = 206,
  kQueryPackageNotFound = 207,
};

// "PackageNotFound: package not found by the given search parameters".
qv::Status PackageNotFound();

using Progress = std::function<void(uint64_t bytes)>;

class PackageQuerier {
 public:
  static PackageQuerier from_product_path(std::string product_path, const std::string& keyword, bool fuzzy);
  PackageQuerier(std::string product_path, std::string keyword, bool fuzzy, bool verify_enabled)
      : product_path(std::move(product_path)), keyword(std::move(keyword)), fuzzy(fuzzy), verify_enabled(verify_enabled) {}

  // The matching installed packages, sorted. A metadata file that cannot be
  // read or decoded is passed over with a warning, shown through `warn` too
  // when given.
  qv::Result<std::vector<metadata::PackageMeta>> query(tui::TuiController* warn = nullptr) const;
  static bool filepath_in_package(const metadata::PackageMeta& meta, const std::optional<std::string>& file);
  qv::Result<std::vector<FileVerifyResult>> verify(const std::vector<metadata::PackageMeta>& packages,
                                                   const Progress& progress) const;
  // MD5 (16 bytes) and SHA-1 (20 bytes) of an open file from its position on.
  static qv::Status calculate_checksum(int fd, const std::string& full_path, const std::string& package,
                                       const Progress& progress, std::vector<uint8_t>& md5, std::vector<uint8_t>& sha1);
  // query, then (when enabled) verify under a task; corrupted files fail with FileCorrupted.
  qv::Result<std::vector<metadata::PackageMeta>> query_and_verify(tui::TuiController& ctl) const;
  // Prints the packages owning `file` (all when none) in form 0, 1 or 2;
  // returns how many were printed.
  static size_t print_to_local_ui(tui::TuiController& ctl, const std::vector<metadata::PackageMeta>& packages,
                                const std::optional<std::string>& file, int form);

  std::string product_path;
  std::string keyword;
  bool fuzzy = true;
  bool verify_enabled = true;
};

}  // namespace qvpkg::executer::query

// Migration on one host: the package library scan, package file decoding and
// verification, the one version comparison of the package manager, and the
// worker's state that lists both prefixes and carries out this host's plan.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/package/spec.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::executer::migrate {

// True when version `a` is lower than `b` (both must parse).
bool version_less(const std::string& a, const std::string& b);

struct PackageLibs {
  std::string name;
  std::string version;
  std::string path;
  uint64_t size = 0;
  std::optional<metadata::PackageMeta> meta;
};
bool operator<(const PackageLibs& a, const PackageLibs& b);

// Package name -> its newest package file.
using PackageLibrary = std::map<std::string, PackageLibs>;

qv::Result<PackageLibrary> scan_package_libs(tui::TuiController& ctl, const std::optional<std::string>& dir);
qv::Result<std::pair<package::PackageSpec, metadata::PackageMeta>> decode_package(const std::string& path);
qv::Status verify_package(const std::string& path, const metadata::PackageMeta& meta, const query::Progress& progress);

// One item of a host's migrate plan.
struct MigratePlan {
  enum class Kind { InstallPackage, UpgradePackage, CopyInstallPackage, CopyUpgradePackage };
  Kind kind = Kind::InstallPackage;
  bool upgrade_ui_only = false;                // InstallPackage
  std::optional<PackageLibs> pkgpath;          // InstallPackage, UpgradePackage
  std::optional<metadata::PackageMeta> old_meta;   // UpgradePackage
  std::optional<metadata::PackageMeta> meta;   // CopyInstallPackage
  std::optional<metadata::PackageMeta> src_meta;   // CopyUpgradePackage
  std::optional<metadata::PackageMeta> dest_meta;  // CopyUpgradePackage
};

// Where the coordinator places a plan item's package file on each host:
// "<TMPDIR or /tmp>/qvpkg-migrate-<name>-<version>.qvpkg". A name or version
// holding "/" or "..", or an empty one, is refused (they come from package
// files and would lead the path elsewhere).
qv::Result<std::string> migrate_package_remote_path(const PackageLibs& lib);

// JSON forms of a library entry and of plan items (inside migrate messages).
nlohmann::ordered_json ToJson(const PackageLibs& lib);
qv::Result<PackageLibs> PackageLibsFromJson(const nlohmann::json& j);

nlohmann::ordered_json ToJson(const MigratePlan& item);
qv::Result<MigratePlan> MigratePlanFromJson(const nlohmann::json& j);
// The display label of an item in the plan prompt.
const char* Name(MigratePlan::Kind k);

// Error kinds of migration (status codes).
enum MigrateErrorKind : int {
  kMigrateIoError = 261,
  kMigrateLinkError = 262,
  kMigrateInstallError = 263,
  kMigrateQueryError = 264,
  kMigrateRemoteError = 265,
  kMigrateUninstallError = 266,
  kMigrateUserReject = 267,
};

class Migration {
 public:
  Migration(std::string from, std::string to, bool force, bool dryrun)
      : prefix_from(std::move(from)), prefix_to(std::move(to)), force(force), dryrun(dryrun) {}

  qv::Result<std::pair<std::vector<metadata::PackageMeta>, std::vector<metadata::PackageMeta>>> query(
      const std::string& keyword) const;
  qv::Status execute_plan(tui::TuiController& ctl, const std::vector<MigratePlan>& plan) const;
  qv::Status copy_config_file(const std::vector<std::string>& paths, const query::Progress& progress) const;

  std::string prefix_from;
  std::string prefix_to;
  bool force;
  bool dryrun;
};

}  // namespace qvpkg::executer::migrate

// The local installer: installs or upgrades packages into the product
// directory of one host in nine steps. Every file reaches its path only
// complete: through a placeholder, or, for the small files of a fresh
// install, through an unnamed file that is linked at its path when written.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/executer/install_step.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/executer/placeholder.h"
#include "qvpkg/src/metadata/format.h"
#include "qvpkg/src/package/spec.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::executer::install {

// Error kinds of the installer (status codes).
enum PackageInstallErrorKind : int {
  kInstallIoError = 221,
  kInstallIniError = 222,
  kInstallPackageSpecError = 223,
  kInstallNotPackage = 224,
  kInstallChecksumMismatch = 225,
  kInstallHookExecuterError = 226,
  kInstallPackageVerifyError = 227,
  kInstallRemoteError = 228,
  kInstallUserReject = 229,
  kInstallLinkError = 230,
};

// A package file, or a package installed under another root whose files are copied.
struct InstallSource {
  enum class Kind { PackageFile, Installed };
  Kind kind = Kind::PackageFile;
  std::string path;  // the package file, or the source root
  std::optional<metadata::PackageMeta> meta;  // Installed only
  static InstallSource PackageFile(std::string p) { return {Kind::PackageFile, std::move(p), std::nullopt}; }
  static InstallSource Installed(std::string root, metadata::PackageMeta m) {
    return {Kind::Installed, std::move(root), std::move(m)};
  }
};

struct PackageInstallerInternel {
  std::optional<package::PackageSpec> spec;
  metadata::PackageMeta meta;
};

// Reads the spec and metadata members of a package file.
qv::Result<PackageInstallerInternel> decode_package_file(const std::string& path);

class PackageInstaller {
 public:
  static qv::Result<PackageInstaller> from_product_info(const std::optional<std::string>& prefix,
                                                       const std::optional<std::string>& product_version, bool force,
                                                       bool dryrun, hooks::HookExecutionRole role,
                                                       std::vector<InstallSource> sources);
  static PackageInstaller from_simple_prefix(std::string product_dir, bool force, bool dryrun,
                                             hooks::HookExecutionRole role, std::vector<InstallSource> sources);

  qv::Result<std::string> get_product_prefix() const;

  qv::Status cleanup(tui::TuiController& ctl);
  qv::Status decode_package(tui::TuiController& ctl);
  qv::Status scan_old_package_version(tui::TuiController& ctl);
  qv::Status verify(tui::TuiController& ctl);
  qv::Status disk_prealloc(tui::TuiController& ctl);
  qv::Status install_files(tui::TuiController& ctl);
  qv::Status finish(tui::TuiController& ctl);
  // The hook stages; a dry run only logs which scripts would run.
  qv::Status perform_before_hooks(tui::TuiController& ctl);
  qv::Status perform_after_hooks(tui::TuiController& ctl);

  // Runs one step.
  qv::Status run_step(InstallStep step, tui::TuiController& ctl);

  std::vector<hooks::HookExecutor> hooks;
  std::vector<PackageInstallerInternel> packages;
  std::vector<std::optional<metadata::PackageMeta>> old_packages;
  // What this run made before its files were all in place (placeholders'
  // paths, directories): what CleanUp removes. Emptied once CopyFiles
  // succeeded.
  std::vector<std::string> created;
  std::optional<std::string> prefix;
  std::optional<std::string> product_version;
  std::optional<std::string> simple_prefix;
  std::vector<InstallSource> sources;
  hooks::HookExecutionRole hook_role = hooks::HookExecutionRole::Coordinator;
  bool dryrun = false;
  bool force = false;
  bool skip_confirm = false;
  // Held from CheckDependence on: the directory that holds the product
  // directory, so that two installs into one root take turns.
  std::shared_ptr<DirLock> root_lock;
  // Per package, set by AllocDisk: its small files have no placeholders and
  // are written by write_new_file (fresh installs from a package file).
  std::vector<char> small_unnamed;

  // The file that says the post-install hook of package `name` failed in
  // `product_dir`; a later install of it reruns the install hooks.
  static std::string hooks_pending_path(const std::string& product_dir, const std::string& name);

 private:
  qv::Status _verify(const Progress& progress);
  // `unnamed` asks to give small files no placeholder (write_new_file
  // writes them at CopyFiles); it is cleared when the disk or the file
  // system does not allow it.
  qv::Status _pre_alloc_by_meta(const std::string& product_dir, const metadata::PackageMeta& meta,
                                bool allow_existing, const std::function<void()>& progress, bool* unnamed);
  // `written` gets one element per entry of the package, set for each file
  // or link this call put at its path.
  qv::Status _install_files(const std::string& product_dir, size_t index, const Progress& progress,
                            std::vector<char>* written);
  // Removes what a fresh install that failed had written (the entries set in
  // `written`), and the directories of the package this run created, so that
  // no file without metadata is left behind; a path it did not write stays.
  void _roll_back_fresh(const std::string& product_dir, size_t index, const std::vector<char>& written);
  qv::Status run_hook_stage(tui::TuiController& ctl, hooks::HookExecutionStage stage);
  static void mark_hooks_pending(const std::string& product_dir, const std::string& name, bool pending);
};

// The one-host step executer: holds the installer under a mutex for the
// whole of a step.
class LocalInstallExecuter : public local::SingleThreadExecuter<InstallStep, qv::Status> {
 public:
  LocalInstallExecuter(PackageInstaller& inst, tui::TuiController& ctl) : inst_(inst), ctl_(ctl) {}
  qv::Status execute(InstallStep step) override;

 private:
  std::mutex mu_;  // keeps the steps of this host apart
  PackageInstaller& inst_;
  tui::TuiController& ctl_;
};

// Runs every step on this host through a step gate, each allowed just before
// it runs; after a failure CleanUp runs and the failure is returned.
qv::Status simple_install_local(PackageInstaller& inst, tui::TuiController& ctl);

// The debug form of an installer error: the variant name and its value.
std::string InstallErrorDebug(const qv::Status& s);

}  // namespace qvpkg::executer::install

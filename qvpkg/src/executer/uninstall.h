// Removal of one installed package on one host, in two steps: verify (find,
// check, confirm) and remove (hooks, files last to first, metadata last).
#pragma once

#include <memory>
#include <string>

#include "qv/status.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/tui/tui.h"
#include "qvpkg/src/util.h"

namespace qvpkg::executer::uninstall {

// Error kinds of removal (status codes).
enum PackageUninstallErrorKind : int {
  kUninstallIoError = 241,
  kUninstallMetadataStoreError = 242,
  kUninstallPackageQueryError = 243,
  kUninstallPackageNotFound = 244,
  kUninstallRemoteError = 245,
  kUninstallHookExecuterError = 246,
  kUninstallUserRejected = 247,
  kUninstallLinkError = 248,
};

class PackageUninstaller {
 public:
  PackageUninstaller(std::string product_path, std::string package_name, hooks::HookExecutionRole role, bool dryrun,
                     bool force)
      : product_path(std::move(product_path)), package_name(std::move(package_name)), hook_role(role),
        dryrun(dryrun), force(force) {}

  // Both take the product directory's lock (not in a dry run), which is kept
  // from verify until remove ends or verify fails: an install into the same
  // directory waits for the removal, and the other way round.
  qv::Status verify(tui::TuiController& ctl);
  // remove_files, then show_result.
  qv::Status remove(tui::TuiController& ctl);
  // Runs the hooks and deletes the files; says nothing of success, which is
  // for show_result once the removal is known to be complete (a cluster
  // removal: on every host).
  qv::Status remove_files(tui::TuiController& ctl);
  // Shows "<name>-<version> has been successfully removed" (or what a dry
  // run would have removed) after a successful remove_files; else nothing.
  void show_result(tui::TuiController& ctl);

  std::string product_path;
  std::string package_name;
  hooks::HookExecutionRole hook_role;
  bool dryrun;
  bool force;
  std::shared_ptr<DirLock> root_lock;

 private:
  qv::Status take_lock();
  qv::Status verify_locked(tui::TuiController& ctl);
  qv::Status remove_locked(tui::TuiController& ctl);
  std::string removed_;  // "<name>-<version>" once remove_files succeeded
};

}  // namespace qvpkg::executer::uninstall

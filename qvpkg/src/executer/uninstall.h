// Removal of one installed package on one host, in two steps: verify (find,
// check, confirm) and remove (hooks, files last to first, metadata last).
#pragma once

#include <string>

#include "qv/status.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/tui/tui.h"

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

  qv::Status verify(tui::TuiController& ctl);
  qv::Status remove(tui::TuiController& ctl);

  std::string product_path;
  std::string package_name;
  hooks::HookExecutionRole hook_role;
  bool dryrun;
  bool force;
};

}  // namespace qvpkg::executer::uninstall

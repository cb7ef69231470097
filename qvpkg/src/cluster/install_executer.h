// The cluster install: the package file is copied to the same temporary
// path on every host, one worker per host installs it with the one-host
// installer, and the coordinator drives the nine steps in lock step, so no
// host begins a step before every host has finished the one before. A
// failure after the package was decoded rolls every host back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/executer/hooks.h"
#include "qvpkg/src/executer/install_step.h"

namespace qvpkg::cluster::install_executer {

using ::qvpkg::executer::install::InstallStep;

// "<TMPDIR or /tmp>/qvpkg-<number>-<file name of package_path>". A path
// without a file name is refused.
qv::Result<std::string> remote_package_path(const std::string& package_path, uint32_t number);

class MultiRemoteInstallExecuter {
 public:
  static qv::Result<MultiRemoteInstallExecuter> from_clusterinfo(std::shared_ptr<tui::TuiController> ui,
                                                                 std::string package_path,
                                                                 const std::vector<info::HostInfo>& instances);
  MultiRemoteInstallExecuter(executer::MultiRemoteExecuterInner inner, std::string package_path,
                             std::string remote_package_path)
      : inner_(std::move(inner)),
        package_path_(std::move(package_path)),
        remote_package_path_(std::move(remote_package_path)) {}

  const std::string& remote_package_path() const { return remote_package_path_; }

  // Copies the package file to every host at once ("Distributing package").
  // When any copy fails, no host keeps one.
  qv::Status distribute_package();
  // Deletes the copies; the caller ignores the outcome.
  qv::Status cleanup_package();

  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt) {
    return ToInstallError(inner_.bootup(args, std::move(program)));
  }
  // The lock-step sequence over every host.
  qv::Status simple_install();
  qv::Status join() { return ToInstallError(inner_.join()); }

  // The gate operations the sequence uses: UnBlockInstall to every host;
  // StartInstall to every host, then every answer in host order.
  qv::Status unblock(InstallStep s);
  qv::Status execute(InstallStep s);

  // A link or remote failure as the install's error.
  static qv::Status ToInstallError(const qv::Status& s);

 private:
  executer::MultiRemoteExecuterInner inner_;
  std::string package_path_;
  std::string remote_package_path_;
};

// The worker: installs the package at `package` on this host, one step at
// a time as the coordinator allows, until Finish.
qv::Status as_remote_installer(bool dryrun, bool force, const std::string& package,
                               const std::optional<std::string>& prefix,
                               const std::optional<std::string>& product_version,
                               qvpkg::executer::hooks::HookExecutionRole role);

}  // namespace qvpkg::cluster::install_executer

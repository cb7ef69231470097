// The cluster removal: every host verifies the package and asks for
// confirmation before any host deletes a file; a failure anywhere stops all
// hosts and runs the clean-up step everywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/executer/hooks.h"

namespace qvpkg::cluster::uninstall_executer {

class MultiRemoteUninstallExecuter {
 public:
  static qv::Result<MultiRemoteUninstallExecuter> from_clusterinfo(std::shared_ptr<tui::TuiController> ui,
                                                                   std::string package,
                                                                   const std::vector<info::HostInfo>& instances);
  MultiRemoteUninstallExecuter(executer::MultiRemoteExecuterInner inner, std::string package)
      : inner_(std::move(inner)), package_(std::move(package)) {}

  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt) {
    return ToUninstallError(inner_.bootup(args, std::move(program)));
  }
  // Every step unblocked and run on all hosts in lock step; on a failure,
  // CleanUp everywhere, whose error (with the first one's text) is the
  // result when it fails too. A failed removal step names the hosts that
  // still hold the package; the success is shown only after every host
  // removed it.
  qv::Status simple_uninstall();
  qv::Status join() { return ToUninstallError(inner_.join()); }

  static qv::Status ToUninstallError(const qv::Status& s);

 private:
  qv::Status remove_on_every_host();

  executer::MultiRemoteExecuterInner inner_;
  std::string package_;
};

// The worker: serves removal steps until Finish.
qv::Status as_remote_uninstall(bool dryrun, bool force, const std::string& package,
                               const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                               const std::optional<std::string>& version,
                               qvpkg::executer::hooks::HookExecutionRole role);

}  // namespace qvpkg::cluster::uninstall_executer

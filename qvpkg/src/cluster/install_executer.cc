/*
 * Runs the coordinator's half and the worker's half of a cluster install. The coordinator connects
 * to the hosts, copies the package to one shared temporary path, and then lets the one-host
 * install sequence drive it as if it were a local installer: unblock and execute turn a step into
 * a command for the remote hosts and fold the answers into one status. On a host,
 * as_remote_installer builds the real local installer and answers those same commands through a
 * blocking gate. Errors cross between the halves as text, so the coordinator recognises a declined
 * install by the end of its message.
 */
#include "qvpkg/src/cluster/install_executer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/install.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::install_executer {
namespace {

namespace pi = ::qvpkg::executer::install;
constexpr const char* kTarget = "qvpkg::cluster::install_executer";
constexpr const char* kDistributeTask = "Distributing package";
using command::Command;
using command::CommandResult;

Command Step(Command::Kind k, InstallStep s) {
  Command c;
  c.kind = k;
  c.install = s;
  return c;
}

// An empty TMPDIR counts as unset. The variable is read in this process, so the coordinator's
// value decides the directory used on the remote hosts as well.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

// For "/data/demo.tgz" and number 7, with TMPDIR unset, the result is "/tmp/qvpkg-7-demo.tgz". A
// path ending in a slash leaves an empty name and is refused, as are "." and "..", which name
// directories.
qv::Result<std::string> remote_package_path(const std::string& package_path, uint32_t number) {
  size_t slash = package_path.rfind('/');
  std::string name = slash == std::string::npos ? package_path : package_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return Error(kErrIo, "the package path '" + package_path + "' does not name a file");
  return TempDir() + "/qvpkg-" + std::to_string(number) + "-" + lossy_utf8(name);
}

qv::Status MultiRemoteInstallExecuter::ToInstallError(const qv::Status& s) {
  return executer::AsOperationError(
      s, {pi::kInstallRemoteError, pi::kInstallLinkError, pi::kInstallIoError, pi::kInstallLinkError});
}

qv::Result<MultiRemoteInstallExecuter> MultiRemoteInstallExecuter::from_clusterinfo(
    std::shared_ptr<tui::TuiController> ui, std::string package_path, const std::vector<info::HostInfo>& instances) {
  auto hosts = executer::connect_to_remote(*ui, instances);
  if (!hosts.ok()) return hosts.status();
  // One number is drawn for the whole run, not one per host: a single remote path has to be valid
  // in the commands sent to all of them.
  std::random_device rd;
  auto remote = install_executer::remote_package_path(package_path, static_cast<uint32_t>(rd()));
  if (!remote.ok()) return remote.status();
  return MultiRemoteInstallExecuter(executer::MultiRemoteExecuterInner(std::move(ui), std::move(*hosts)),
                                    std::move(package_path), std::move(*remote));
}

qv::Status MultiRemoteInstallExecuter::distribute_package() {
  auto& ui = inner_.ui();
  auto& hosts = inner_.hosts();
  struct stat st;
  // The size only feeds the progress total, for example 3 hosts times 10 MB gives 30 MB. When stat
  // fails the total is 0 and the copy itself is left to report the problem.
  uint64_t size = stat(package_path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ui.task_start_bytes(kDistributeTask, size * hosts.size());
  QVPKG_INFO(kTarget, "distributing package to {} remote servers", hosts.size());
  qv::Status result = executer::copy_to_every_host(hosts, ui, kDistributeTask, {{package_path_, remote_package_path_}});
  return ToInstallError(ui.task_finish_result(kDistributeTask, result));
}

qv::Status MultiRemoteInstallExecuter::cleanup_package() {
  auto& hosts = inner_.hosts();
  QVPKG_INFO(kTarget, "removing temp package file on {} remote servers", hosts.size());
  return ToInstallError(executer::run_on_every_host(hosts, "remove file at ", [&](executer::RemoteExecuterInnerSsh& h) {
    QVPKG_INFO(kTarget, "[{}] deleting file from '{}'", h.name(), remote_package_path_);
    return h.cluster_link().delete_file(remote_package_path_);
  }));
}

qv::Status MultiRemoteInstallExecuter::unblock(InstallStep s) {
  return ToInstallError(inner_.unblock_on_multi_remote_host(Step(Command::Kind::UnBlockInstall, s)));
}

// Steps before the after-install hooks may return a plain failure. The hook step has its own path
// because its failure comes after the files are installed, and the user must be told so.
qv::Status MultiRemoteInstallExecuter::execute(InstallStep s) {
  if (s != InstallStep::PerformAfterHooks) {
    qv::Status st = ToInstallError(inner_.execute_on_multi_remote_host(Step(Command::Kind::StartInstall, s)).status());
    // Every host got the one answer given here: a "no" is the user's, not a host's failure.
    const std::string reject = ": UserReject";
    const std::string& m = st.message();
    // The size test comes first because the subtraction below is unsigned and would wrap on a
    // message shorter than the suffix. Other steps keep their message even if it ends the same
    // way.
    if (s == InstallStep::VerifyPackage && m.size() >= reject.size() &&
        m.compare(m.size() - reject.size(), reject.size(), reject) == 0)
      return Error(pi::kInstallUserReject, "");
    return st;
  }
  // The files are in place on every host when these hooks run: a failure
  // leaves the package installed, and says so, naming every host whose hook
  // failed and the command that runs the hooks again.
  qv::Status failed = inner_.execute_on_every_remote_host(Step(Command::Kind::StartInstall, s)).status();
  if (failed.ok()) return failed;
  // The kind comes from the converted error, while the text is taken from the unconverted one. The
  // command shown uses the coordinator's own package path, not the temporary copy on the hosts.
  return Chain(KindOf(ToInstallError(failed)),
               "the package is installed on every host, but a hook after the install failed:\n" + failed.message() +
                   "\nInstalling it again (qvpkg install " + package_path_ +
                   ") reruns the install hooks where they failed",
               failed);
}

qv::Status MultiRemoteInstallExecuter::simple_install() { return pi::simple_install(*this); }

qv::Status as_remote_installer(bool dryrun, bool force, const std::string& package,
                               const std::optional<std::string>& prefix,
                               const std::optional<std::string>& product_version,
                               qvpkg::executer::hooks::HookExecutionRole role) {
  // The link is started before the installer is built, so that a construction error can still be
  // sent to the coordinator as an answer.
  auto link = command::bootup_thread();
  auto installer = pi::PackageInstaller::from_product_info(prefix, product_version, force, dryrun, role,
                                                          {pi::InstallSource::PackageFile(package)});
  // The gate works on the local executer, which in turn uses the installer and the link's ui. This
  // declaration order makes them go away in reverse, user before used.
  std::optional<pi::LocalInstallExecuter> local;
  std::optional<::qvpkg::executer::local::BlockingExecuterImpl<InstallStep, qv::Status, pi::LocalInstallExecuter>> gate;
  qv::Status setup;
  if (installer.ok()) {
    local.emplace(*installer, *link.ui);
    gate.emplace(*local, InstallStep::CleanUp);
  } else {
    // Every step is answered with the construction error in its debug form.
    setup = Error(KindOf(installer.status()), pi::InstallErrorDebug(installer.status()));
  }
  command::WorkerSteps steps;
  steps.is_unblock = [](const Command& c) { return c.kind == Command::Kind::UnBlockInstall; };
  steps.is_start = [](const Command& c) { return c.kind == Command::Kind::StartInstall; };
  // The gate is empty when construction failed. In that case setup holds the error, and neither
  // this callback nor the next may be called.
  steps.unblock = [&](const Command& c) { return gate->unblock(c.install); };
  steps.execute = [&](const Command& c) {
    qv::Status st = gate->execute(c.install);
    // A failed step is sent as the error's debug text, the form that the coordinator's suffix test
    // reads.
    if (!st.ok()) return command::StepFailure(pi::InstallErrorDebug(st));
    CommandResult ok;
    ok.kind = CommandResult::Kind::ResultMessageText;
    return ok;
  };
  return command::serve_worker(link, setup, steps);
}

}  // namespace qvpkg::cluster::install_executer

#include "qvpkg/src/cluster/uninstall_executer.h"

#include <algorithm>
#include <mutex>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/executer/uninstall.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/qvhome.h"

namespace qvpkg::cluster::uninstall_executer {
namespace {

namespace pu = ::qvpkg::executer::uninstall;
constexpr const char* kTarget = "qvpkg::cluster::uninstall_executer";
using command::Command;
using command::CommandResult;
using command::CommandResultMessage;
using command::UninstallStep;

Command Step(Command::Kind k, UninstallStep s) {
  Command c;
  c.kind = k;
  c.uninstall = s;
  return c;
}

qv::Status ExecuteAll(executer::MultiRemoteExecuterInner& inner, UninstallStep s) {
  return MultiRemoteUninstallExecuter::ToUninstallError(
      inner.execute_on_multi_remote_host(Step(Command::Kind::StartUninstall, s)).status());
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The debug form a worker reports: the variant name for the user's refusal.
std::string WorkerText(const qv::Status& s) {
  if (KindOf(s) == pu::kUninstallUserRejected) return "UserRejected";
  return DebugForm(s);
}

class LocalUninstallExecuter {
 public:
  LocalUninstallExecuter(pu::PackageUninstaller u, tui::TuiController& ui) : uninstaller_(std::move(u)), ui_(ui) {}
  qv::Status execute(UninstallStep s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s == UninstallStep::VerifyPackage) return uninstaller_.verify(ui_);
    if (s == UninstallStep::RemoveFiles) return uninstaller_.remove_files(ui_);
    // Sent only once every host has removed the package.
    if (s == UninstallStep::Finish) uninstaller_.show_result(ui_);
    return qv::Status();
  }

 private:
  std::mutex mu_;  // held for the whole of a step
  pu::PackageUninstaller uninstaller_;
  tui::TuiController& ui_;
};

}  // namespace

qv::Status MultiRemoteUninstallExecuter::ToUninstallError(const qv::Status& s) {
  return executer::AsOperationError(
      s, {pu::kUninstallRemoteError, pu::kUninstallLinkError, pu::kUninstallIoError, pu::kUninstallLinkError});
}

qv::Result<MultiRemoteUninstallExecuter> MultiRemoteUninstallExecuter::from_clusterinfo(
    std::shared_ptr<tui::TuiController> ui, std::string package, const std::vector<info::HostInfo>& instances) {
  auto hosts = executer::connect_to_remote(*ui, instances);
  if (!hosts.ok()) return ToUninstallError(hosts.status());
  return MultiRemoteUninstallExecuter(executer::MultiRemoteExecuterInner(std::move(ui), std::move(*hosts)),
                                      std::move(package));
}

// The removal step proper: every host's answer is waited for, so that a
// failure can say which hosts removed the package and which still hold it.
qv::Status MultiRemoteUninstallExecuter::remove_on_every_host() {
  std::vector<std::string> failed;
  auto done = inner_.execute_on_every_remote_host(Step(Command::Kind::StartUninstall, UninstallStep::RemoveFiles), &failed);
  if (done.ok()) return qv::Status();
  std::string held, removed;
  for (const auto& h : inner_.hosts()) {
    bool failed_here = std::find(failed.begin(), failed.end(), h->name()) != failed.end();
    std::string& list = failed_here ? held : removed;
    list += (list.empty() ? "" : ", ") + h->name();
  }
  std::string text = "'" + package_ + "' was not removed from every host: it is still installed on " + held +
                     (removed.empty() ? "" : " (removed from " + removed + ")") + "\n" + done.status().message();
  return ToUninstallError(Chain(KindOf(done.status()), text, done.status()));
}

qv::Status MultiRemoteUninstallExecuter::simple_uninstall() {
  qv::Status st;
  for (UninstallStep s : {UninstallStep::CleanUp, UninstallStep::CreateUninstaller, UninstallStep::CheckDependence,
                          UninstallStep::VerifyPackage, UninstallStep::PerformBeforeHooks, UninstallStep::RemoveFiles,
                          UninstallStep::PerformAfterHooks, UninstallStep::Finish}) {
    st = ToUninstallError(inner_.unblock_on_multi_remote_host(Step(Command::Kind::UnBlockUninstall, s)));
    if (st.ok()) st = s == UninstallStep::RemoveFiles ? remove_on_every_host() : ExecuteAll(inner_, s);
    // Every host got the one answer given here: a "no" is the user's, not a host's failure.
    if (EndsWith(st.message(), ": UserRejected"))
      st = Error(pu::kUninstallUserRejected, "");
    if (!st.ok()) break;
  }
  if (st.ok()) return st;
  qv::Status cleanup = ExecuteAll(inner_, UninstallStep::CleanUp);
  // After a "no" the clean-up may read the other hosts' answers to the
  // question's step: the refusal is what the command reports.
  if (KindOf(st) == pu::kUninstallUserRejected) return st;
  if (cleanup.ok()) return st;
  // A failed clean-up is the result, but what the failure left (the hosts
  // that still hold the package) is still said: a host lost in the step
  // fails its clean-up too.
  return Chain(KindOf(cleanup), st.message() + "\nthe clean-up after it failed too: " + cleanup.message(), cleanup);
}

qv::Status as_remote_uninstall(bool dryrun, bool force, const std::string& package,
                               const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                               const std::optional<std::string>& version,
                               qvpkg::executer::hooks::HookExecutionRole role) {
  auto link = command::bootup_thread();
  auto dir = qvhome::try_get_product_install_dir(prefix, product, version);
  std::optional<LocalUninstallExecuter> local;
  std::optional<::qvpkg::executer::local::BlockingExecuterImpl<UninstallStep, qv::Status, LocalUninstallExecuter>> gate;
  if (dir.ok()) {
    local.emplace(pu::PackageUninstaller(*dir, package, role, dryrun, force), *link.ui);
    gate.emplace(*local, UninstallStep::CleanUp);
  }
  command::WorkerSteps steps;
  steps.is_unblock = [](const Command& c) { return c.kind == Command::Kind::UnBlockUninstall; };
  steps.is_start = [](const Command& c) { return c.kind == Command::Kind::StartUninstall; };
  steps.unblock = [&](const Command& c) { return gate->unblock(c.uninstall); };
  steps.execute = [&](const Command& c) {
    qv::Status st = gate->execute(c.uninstall);
    if (!st.ok()) return command::StepFailure(WorkerText(st));
    CommandResult ok;
    ok.kind = CommandResult::Kind::ResultMessageText;
    return ok;
  };
  return command::serve_worker(link, dir.ok() ? qv::Status() : dir.status(), steps);
}

}  // namespace qvpkg::cluster::uninstall_executer

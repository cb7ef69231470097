/*
 * Plans a package migration on the coordinator and carries it out on the workers. The coordinator
 * fetches each host's package lists, merges source and destination into one plan, asks for
 * confirmation, copies the needed library files out and sends the plan as JSON; cleanup removes
 * those copies. On the worker side, as_remote_migate receives the same steps and passes them
 * through a gate to LocalMigrateExecuter, which runs them against the two prefixes. Both sides
 * share the JSON forms written and read here, so a change to one direction needs the same change
 * in the other.
 */
#include "qvpkg/src/cluster/migrate_executer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "qvpkg/src/cluster/downside.h"
#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/executer/local.h"
#include "qvpkg/src/logger.h"
#include "qvpkg/src/util.h"

namespace qvpkg::cluster::migrate_executer {
namespace {

namespace pm = ::qvpkg::executer::migrate;
using command::Command;
using command::CommandResult;
using command::CommandResultMessage;
using command::MigrateStep;
using pm::PackageLibs;
using ojson = nlohmann::ordered_json;
constexpr const char* kTarget = "qvpkg::cluster::migrate_executer";
// This one string starts, feeds and finishes the progress task; the interface matches a finish to
// its start by name, so the three uses must stay equal.
constexpr const char* kDistributeTask = "Distributing package";

Command Migrate(Command::Kind k, MigrateStep s) {
  Command c;
  c.kind = k;
  c.migrate = std::move(s);
  return c;
}

MigrateStep Step(MigrateStep::Kind k) {
  MigrateStep s;
  s.kind = k;
  return s;
}

// Starting from an explicit array makes an empty plan travel as [] and not as null, which the
// worker would refuse as no list.
ojson PlanJson(const std::vector<MigratePlan>& plan) {
  ojson j = ojson::array();
  for (const auto& item : plan) j.push_back(pm::ToJson(item));
  return j;
}

// Picks the items whose package file comes from the library. The copy kinds are left out because
// they carry only metadata and no library file. distribute_package and cleanup both use this list,
// so what is deleted matches what was copied.
std::vector<PackageLibs> PackageFiles(const std::vector<MigratePlan>& plan) {
  std::vector<PackageLibs> out;
  for (const auto& item : plan)
    if ((item.kind == MigratePlan::Kind::InstallPackage || item.kind == MigratePlan::Kind::UpgradePackage) &&
        item.pkgpath)
      out.push_back(*item.pkgpath);
  return out;
}

std::string At(const PackageMeta& m) { return m.basic.pkgname + "@" + m.basic.version; }
std::string At(const PackageLibs& l) { return l.name + "@" + l.version; }

// The debug form a migrate worker reports.
std::string WorkerText(const qv::Status& s) {
  // Indexed by the distance from kMigrateIoError, so the names must stand in the order of the
  // error codes.
  static const char* names[] = {"IoError",     "LinkError",        "InstallError", "QueryError",
                                "RemoteError", "UninstallError",   "UserReject"};
  int k = KindOf(s);
  if (k == pm::kMigrateUserReject) return "UserReject";
  // A kind outside the migrate range is reported as IoError, which also keeps the index inside the
  // table.
  const char* n = (k >= pm::kMigrateIoError && k <= pm::kMigrateUserReject) ? names[k - pm::kMigrateIoError] : "IoError";
  return std::string(n) + "(" + s.message() + ")";
}

}  // namespace

// The form is an object with one key naming the variant: {"Empty": []}, or {"PackageQueryResult":
// [[source...], [destination...]]}. PackageMigrateResultFromJson accepts just these two shapes.
ojson ToJson(const PackageMigrateResult& r) {
  if (r.empty) return ojson{{"Empty", ojson::array()}};
  ojson a = ojson::array(), b = ojson::array();
  for (const auto& m : r.source) a.push_back(metadata::ToJson(m));
  for (const auto& m : r.destination) b.push_back(metadata::ToJson(m));
  return ojson{{"PackageQueryResult", ojson::array({a, b})}};
}

qv::Result<PackageMigrateResult> PackageMigrateResultFromJson(const nlohmann::json& j) {
  auto err = [](std::string m) { return Error(kErrFormat, std::move(m)); };
  // Exactly one key is required, which makes the reads through j.begin() below valid.
  if (!j.is_object() || j.size() != 1) return err("invalid type: expected enum PackageMigrateResult");
  const std::string name = j.begin().key();
  const nlohmann::json& v = j.begin().value();
  auto length = [&](size_t want, const std::string& what) {
    // A value that is not an array counts as length 1 in the message.
    return err("invalid length " + std::to_string(v.is_array() ? v.size() : 1) + ", expected " + what);
  };
  PackageMigrateResult r;
  if (name == "Empty") {
    if (!v.is_array() || !v.empty()) return length(0, "tuple variant PackageMigrateResult::Empty");
    return r;
  }
  if (name != "PackageQueryResult")
    return err("unknown variant `" + name + "`, expected `Empty` or `PackageQueryResult`");
  if (!v.is_array() || v.size() != 2)
    return length(2, "tuple variant PackageMigrateResult::PackageQueryResult with 2 elements");
  r.empty = false;
  // Side 0 is the source and side 1 the destination, the order in which ToJson writes them. One
  // bad package fails the whole answer.
  for (int side = 0; side < 2; ++side) {
    if (!v[side].is_array()) return err("invalid type: expected a sequence of PackageMeta");
    for (const auto& m : v[side]) {
      QV_ASSIGN_OR_RETURN(PackageMeta meta, metadata::PackageMetaFromJson(m));
      (side == 0 ? r.source : r.destination).push_back(std::move(meta));
    }
  }
  return r;
}

// Merges the two name-sorted lists in one pass. With a 1.0 and b 2.0 in the source, b 1.0 and c
// 1.0 in the destination, a is planned as an install, b as an upgrade, and c is left as it is.
qv::Result<std::vector<MigratePlan>> generate_migrate_plan(const Environment& env, const PackageLibrary& library) {
  // Hosts are compared with the first one before any sorting, so the same packages listed in
  // another order also count as not synchronized. With no hosts the loop does nothing and the plan
  // comes out empty.
  for (const auto& pair : env)
    if (!(pair == env.front()))
      return Error(pm::kMigrateIoError,
                   "installed packages are not synchronized on some segment. please run qvpkg sync first.");
  // After the check above the first host's lists stand for all hosts; they are copied because the
  // sort must not change env.
  std::vector<PackageMeta> src = env.empty() ? std::vector<PackageMeta>{} : env.front().first;
  std::vector<PackageMeta> dst = env.empty() ? std::vector<PackageMeta>{} : env.front().second;
  // The merge advances by comparing pkgname alone, so it depends on PackageMeta's ordering putting
  // the name first.
  std::stable_sort(src.begin(), src.end());
  std::stable_sort(dst.begin(), dst.end());
  for (const auto& m : src) QVPKG_INFO(kTarget, "source has package '{}'", At(m));
  for (const auto& m : dst) QVPKG_INFO(kTarget, "destination has package '{}'", At(m));
  std::vector<MigratePlan> plan;
  size_t i = 0, j = 0;
  while (i < src.size() || j < dst.size()) {
    const PackageMeta* s = i < src.size() ? &src[i] : nullptr;
    const PackageMeta* d = j < dst.size() ? &dst[j] : nullptr;
    // The package is only in the source: either the destination list is used up or its next name
    // sorts later.
    if (s && (!d || s->basic.pkgname < d->basic.pkgname)) {
      // The lookup is by name alone, so an install takes the version the library holds, which need
      // not be the one in the source.
      auto lib = library.find(s->basic.pkgname);
      MigratePlan item;
      if (lib != library.end()) {
        if (!d)
          QVPKG_INFO(kTarget, "destination does not have '{}' and find '{}' from pkglibs. will install package to destination",
                     s->basic.pkgname, At(lib->second));
        else
          QVPKG_INFO(kTarget, "the destination does not have '{}' but find '{}' from pkglibs. qvpkg will install package to the destination",
                     s->basic.pkgname, At(lib->second));
        item.kind = MigratePlan::Kind::InstallPackage;
        item.upgrade_ui_only = true;
        item.pkgpath = lib->second;
      } else {
        QVPKG_INFO(kTarget, "destination does not have '{}' but source have '{}'. will copy package to destination",
                   s->basic.pkgname, At(*s));
        item.kind = MigratePlan::Kind::CopyInstallPackage;
        item.meta = *s;
      }
      plan.push_back(std::move(item));
      ++i;
      continue;
    }
    // Packages found only in the destination never enter the plan, so nothing is removed from it.
    if (d && (!s || d->basic.pkgname < s->basic.pkgname)) {
      QVPKG_INFO(kTarget, "destination have '{}' but source does not. skip", At(*d));
      ++j;
      continue;
    }
    // From here on both pointers are set and the names are equal, since the two branches above
    // took every other case.
    if (s->basic.version == d->basic.version) {
      QVPKG_INFO(kTarget, "destination and source have the same '{}'. skip this package", At(*s));
    } else if (pm::version_less(d->basic.version, s->basic.version)) {
      auto lib = library.find(s->basic.pkgname);
      MigratePlan item;
      if (lib != library.end()) {
        QVPKG_INFO(kTarget, "the destination has '{}', but needs upgrading it to '{}'", At(*d), At(*s));
        item.kind = MigratePlan::Kind::UpgradePackage;
        item.pkgpath = lib->second;
        item.old_meta = *d;
      } else {
        QVPKG_INFO(kTarget, "the destination has '{}', source has '{}'. qvpkg will copy the newer version to the destination",
                   At(*d), At(*s));
        item.kind = MigratePlan::Kind::CopyUpgradePackage;
        item.src_meta = *s;
        item.dest_meta = *d;
      }
      plan.push_back(std::move(item));
    } else {
      QVPKG_INFO(kTarget, "the destination has '{}' which is newer than '{}'. skip", At(*d), At(*s));
    }
    // Both sides move on together because this name has now been settled for both lists.
    ++i, ++j;
  }
  return plan;
}

// Passes the migrate kinds by position to the shared conversion, so that failures of the common
// cluster code come back as errors of this operation.
qv::Status MultiRemoteMigrateExecuter::ToMigrateError(const qv::Status& s) {
  return executer::AsOperationError(
      s, {pm::kMigrateRemoteError, pm::kMigrateLinkError, pm::kMigrateIoError, pm::kMigrateUserReject});
}

qv::Result<MultiRemoteMigrateExecuter> MultiRemoteMigrateExecuter::from_clusterinfo(
    std::shared_ptr<tui::TuiController> ui, const std::vector<info::HostInfo>& instances) {
  auto hosts = executer::connect_to_remote(*ui, instances);
  if (!hosts.ok()) return hosts.status();
  return MultiRemoteMigrateExecuter(executer::MultiRemoteExecuterInner(std::move(ui), std::move(*hosts)));
}

// Returns one source and destination pair for each answering host. The step is unblocked on the
// hosts before it is started, and the same step value goes into both commands.
qv::Result<Environment> MultiRemoteMigrateExecuter::fetch_remote_environment(const std::string& keyword) {
  MigrateStep q = Step(MigrateStep::Kind::Query);
  q.keyword = keyword;
  QV_RETURN_IF_ERROR(ToMigrateError(inner_.unblock_on_multi_remote_host(Migrate(Command::Kind::UnBlockMigrate, q))));
  auto answers = inner_.execute_on_multi_remote_host(Migrate(Command::Kind::StartMigrate, q));
  if (!answers.ok()) return ToMigrateError(answers.status());
  Environment env;
  for (const auto& [host, m] : *answers) {
    // Any other kind of answer carries no package lists, so it is refused here instead of being
    // decoded.
    if (m.kind != CommandResultMessage::Kind::MigraterResult)
      return Error(pm::kMigrateRemoteError, "from " + host + ": unexpected answer to the package listing");
    auto r = PackageMigrateResultFromJson(m.payload);
    // DecoedError is used only for its wording; the status itself gets the migrate link kind and
    // keeps the decoding failure as its cause.
    if (!r.ok()) return Chain(pm::kMigrateLinkError, link::DecoedError(r.status().message()).message(), r.status());
    env.emplace_back(std::move(r->source), std::move(r->destination));
  }
  return env;
}

// An empty plan is reported and accepted without a question. Otherwise each answer but Approval
// ends in UserReject. The optional fields read below are the ones generate_migrate_plan sets for
// that kind.
qv::Status MultiRemoteMigrateExecuter::prompt_plan_confirm(const std::vector<MigratePlan>& plan) {
  auto& ui = inner_.ui();
  if (plan.empty()) {
    ui.prompt_show({tui::TuiText::green("No package needs to be migrated.")});
    return qv::Status();
  }
  std::vector<tui::TuiText> texts{tui::TuiText::green("Migrate plan:\n")};
  for (const auto& item : plan) {
    switch (item.kind) {
      case MigratePlan::Kind::InstallPackage:
        texts.push_back(tui::TuiText::green(std::string("\t") + (item.upgrade_ui_only ? "Upgrade" : "Install") + " "));
        texts.push_back(tui::TuiText::normal("'" + At(*item.pkgpath) + "' into destination\n"));
        break;
      case MigratePlan::Kind::UpgradePackage:
        texts.push_back(tui::TuiText::yellow("\tUpgrade "));
        texts.push_back(tui::TuiText::normal("from '" + At(*item.old_meta) + "' to '" + At(*item.pkgpath) + "'\n"));
        break;
      case MigratePlan::Kind::CopyInstallPackage:
        texts.push_back(tui::TuiText::green("\tCopy "));
        texts.push_back(tui::TuiText::normal("'" + At(*item.meta) + "' into destination\n"));
        break;
      case MigratePlan::Kind::CopyUpgradePackage:
        texts.push_back(tui::TuiText::yellow("\tUprgade "));
        texts.push_back(tui::TuiText::normal("from '" + At(*item.src_meta) + "' to '" + At(*item.dest_meta) + "'\n"));
        break;
    }
  }
  texts.push_back(tui::TuiText::yellow("Continue? [y/N] "));
  if (ui.dialog_show(std::move(texts)) == tui::TuiDialogConfirmResult::Approval) return qv::Status();
  return Error(pm::kMigrateUserReject, "");
}

// Returns before any task is started when the plan needs no library file, for example when it
// holds only copy items.
qv::Status MultiRemoteMigrateExecuter::distribute_package(const std::vector<MigratePlan>& plan) {
  std::vector<PackageLibs> files = PackageFiles(plan);
  if (files.empty()) return qv::Status();
  // Every remote path is checked before any host is written.
  std::vector<std::string> remote;
  for (const auto& f : files) {
    auto p = pm::migrate_package_remote_path(f);
    if (!p.ok()) return p.status();
    remote.push_back(*p);
  }
  auto& ui = inner_.ui();
  auto& hosts = inner_.hosts();
  uint64_t size = 0;
  for (const auto& f : files) size += f.size;
  // The total covers every host: files of 10 and 5 bytes sent to 3 hosts make a task of 45 bytes.
  ui.task_start_bytes(kDistributeTask, size * hosts.size());
  QVPKG_INFO(kTarget, "distributing package to {} remote hosts", hosts.size());
  std::vector<std::pair<std::string, std::string>> copies;
  // The two lists can be paired by index because the loop above added one remote path for each
  // file, in order.
  for (size_t i = 0; i < files.size(); ++i) copies.emplace_back(files[i].path, remote[i]);
  qv::Status result = executer::copy_to_every_host(hosts, ui, kDistributeTask, copies);
  // The copy's result goes through the task's finish before it is converted, so the task is closed
  // on failure as well.
  return ToMigrateError(ui.task_finish_result(kDistributeTask, result));
}

// Sends the plan in both the unblock and the start command, so the two carry equal steps. Only the
// status is kept, as the workers answer this step with no package lists.
qv::Status MultiRemoteMigrateExecuter::exec(const std::vector<MigratePlan>& plan) {
  MigrateStep step = Step(MigrateStep::Kind::ExecutePlan);
  step.plan = PlanJson(plan);
  QV_RETURN_IF_ERROR(ToMigrateError(inner_.unblock_on_multi_remote_host(Migrate(Command::Kind::UnBlockMigrate, step))));
  return ToMigrateError(inner_.execute_on_multi_remote_host(Migrate(Command::Kind::StartMigrate, step)).status());
}

// Works out the remote paths again from the plan, so it must be given the same plan that was
// distributed. The returned status is that of the CleanUp step alone.
qv::Status MultiRemoteMigrateExecuter::cleanup(const std::vector<MigratePlan>& plan) {
  for (const auto& f : PackageFiles(plan)) {
    auto remote = pm::migrate_package_remote_path(f);
    if (!remote.ok()) continue;  // never copied
    for (auto& h : inner_.hosts()) {
      QVPKG_INFO(kTarget, "[{}] deleting file from '{}'", h->name(), *remote);
      qv::Status s = h->cluster_link().delete_file(*remote);
      QVPKG_INFO(kTarget, "[{}] cleanup remote file '{}' '{}'", h->name(), *remote,
                 s.ok() ? std::string("Ok(())") : "Err(" + link::LinkErrorDebug(s) + ")");
    }
  }
  // CleanUp is started without an unblock before it, unlike the other steps; the workers build
  // their gate with this step as its second argument.
  return ToMigrateError(
      inner_.execute_on_multi_remote_host(Migrate(Command::Kind::StartMigrate, Step(MigrateStep::Kind::CleanUp)))
          .status());
}

namespace {

// Runs the steps of one worker against its own two prefixes. It keeps a reference to the
// interface, which must outlive it, and the mutex makes it impossible to copy or move.
class LocalMigrateExecuter {
 public:
  LocalMigrateExecuter(pm::Migration m, tui::TuiController& ui) : migration_(std::move(m)), ui_(ui) {}
  // Query fills both lists, while ExecutePlan and CleanUp answer with the Empty result.
  qv::Result<PackageMigrateResult> execute(const MigrateStep& s) {
    std::lock_guard<std::mutex> lock(mu_);
    PackageMigrateResult r;
    if (s.kind == MigrateStep::Kind::Query) {
      QV_ASSIGN_OR_RETURN(auto lists, migration_.query(s.keyword));
      r.empty = false;
      r.source = std::move(lists.first);
      r.destination = std::move(lists.second);
    } else if (s.kind == MigrateStep::Kind::ExecutePlan) {
      std::vector<MigratePlan> plan;
      if (!s.plan.is_array()) return Error(pm::kMigrateIoError, "the plan is not a list of items");
      // The whole plan is decoded before anything runs, so a malformed item, even the last one,
      // leaves the prefixes untouched.
      for (const auto& j : s.plan) {
        auto item = pm::MigratePlanFromJson(j);
        if (!item.ok()) return Chain(pm::kMigrateIoError, item.status().message(), item.status());
        plan.push_back(std::move(*item));
      }
      QV_RETURN_IF_ERROR(migration_.execute_plan(ui_, plan));
    }
    return r;
  }

 private:
  std::mutex mu_;  // held for the whole of a step
  pm::Migration migration_;
  tui::TuiController& ui_;
};

}  // namespace

// Serves migrate steps until serve_worker returns. A missing prefix is not returned at once: it is
// kept in setup and handed over with the link already up.
qv::Status as_remote_migate(const std::optional<std::string>& prefix_from, const std::optional<std::string>& prefix_to,
                            bool dryrun, bool force) {
  auto link = command::bootup_thread();
  qv::Status setup;
  if (!prefix_from || !prefix_to)
    setup = Error(pm::kMigrateIoError, "a migrate worker needs both --prefix-from and --prefix-to");
  // The executer is built in place because it cannot be moved. It is declared before the gate that
  // works on it, so it is destroyed after the gate.
  std::optional<LocalMigrateExecuter> local;
  std::optional<::qvpkg::executer::local::BlockingExecuterImpl<MigrateStep, qv::Result<PackageMigrateResult>,
                                                                LocalMigrateExecuter>>
      gate;
  if (setup.ok()) {
    local.emplace(pm::Migration(*prefix_from, *prefix_to, force, dryrun), *link.ui);
    gate.emplace(*local, Step(MigrateStep::Kind::CleanUp));
  }
  command::WorkerSteps steps;
  steps.is_unblock = [](const Command& c) { return c.kind == Command::Kind::UnBlockMigrate; };
  steps.is_start = [](const Command& c) { return c.kind == Command::Kind::StartMigrate; };
  // The gate exists only when setup succeeded, so neither this function nor execute may be called
  // after a failed setup.
  steps.unblock = [&](const Command& c) { return gate->unblock(c.migrate); };
  steps.execute = [&](const Command& c) {
    auto r = gate->execute(c.migrate);
    if (!r.ok()) return command::StepFailure(WorkerText(r.status()));
    CommandResult res;
    res.kind = CommandResult::Kind::MigraterResult;
    res.message.kind = CommandResultMessage::Kind::MigraterResult;
    // fetch_remote_environment checks for this result kind and decodes this payload on the
    // coordinator.
    res.message.payload = ToJson(*r);
    return res;
  };
  return command::serve_worker(link, setup, steps);
}

}  // namespace qvpkg::cluster::migrate_executer

// The cluster migrate: every host lists the packages under the source and
// the destination prefix, the coordinator requires the same lists on every
// host and plans, against its package library, what to install, upgrade or
// copy into the destination; the same plan then runs on every host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/result.h"
#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/executer/migrate.h"
#include "qvpkg/src/metadata/format.h"

namespace qvpkg::cluster::migrate_executer {

using ::qvpkg::executer::migrate::MigratePlan;
using ::qvpkg::executer::migrate::PackageLibrary;
using ::qvpkg::metadata::PackageMeta;
using Environment = std::vector<std::pair<std::vector<PackageMeta>, std::vector<PackageMeta>>>;

// A worker's answer to a migrate step: Empty, or the packages under the
// source and under the destination prefix.
struct PackageMigrateResult {
  bool empty = true;
  std::vector<PackageMeta> source, destination;
};
nlohmann::ordered_json ToJson(const PackageMigrateResult& r);
qv::Result<PackageMigrateResult> PackageMigrateResultFromJson(const nlohmann::json& j);

// The plan from every host's lists (they must agree) and the library.
qv::Result<std::vector<MigratePlan>> generate_migrate_plan(const Environment& env, const PackageLibrary& library);

class MultiRemoteMigrateExecuter {
 public:
  static qv::Result<MultiRemoteMigrateExecuter> from_clusterinfo(std::shared_ptr<tui::TuiController> ui,
                                                                 const std::vector<info::HostInfo>& instances);
  explicit MultiRemoteMigrateExecuter(executer::MultiRemoteExecuterInner inner) : inner_(std::move(inner)) {}

  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt) {
    return ToMigrateError(inner_.bootup(args, std::move(program)));
  }
  qv::Result<Environment> fetch_remote_environment(const std::string& keyword);
  qv::Result<std::vector<MigratePlan>> generate_migrate_plan(const Environment& env, const PackageLibrary& library) {
    return migrate_executer::generate_migrate_plan(env, library);
  }
  qv::Status prompt_plan_confirm(const std::vector<MigratePlan>& plan);
  // Copies the library files the plan installs to every host at once.
  qv::Status distribute_package(const std::vector<MigratePlan>& plan);
  qv::Status exec(const std::vector<MigratePlan>& plan);
  // Deletes the copies (outcomes only logged), then CleanUp on every host.
  qv::Status cleanup(const std::vector<MigratePlan>& plan);
  executer::MultiRemoteExecuterInner& inner() { return inner_; }

  static qv::Status ToMigrateError(const qv::Status& s);

 private:
  executer::MultiRemoteExecuterInner inner_;
};

// The worker: lists and migrates packages between the two prefixes.
qv::Status as_remote_migate(const std::optional<std::string>& prefix_from, const std::optional<std::string>& prefix_to,
                            bool dryrun, bool force);

}  // namespace qvpkg::cluster::migrate_executer

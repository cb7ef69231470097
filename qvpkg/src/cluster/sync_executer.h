// The cluster sync: every host checks its installation, the coordinator
// picks a template host per package and plans what to copy, set or link so
// that every host matches, checks that the plan can be carried out, and
// then copies files from template to target host over the two SSH links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/result.h"
#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/executer/sync.h"
#include "qvpkg/src/metadata/format.h"

namespace qvpkg::cluster::sync_executer {

using ::qvpkg::executer::query::FileVerifyResult;
using ::qvpkg::metadata::PackageMeta;

// A worker's answer to a sync step.
struct ClusterSyncResult {
  bool empty = true;  // Empty, else VerifyResult
  ::qvpkg::executer::sync::ClusterSyncCheck check;
};
nlohmann::ordered_json ToJson(const ClusterSyncResult& r);
qv::Result<ClusterSyncResult> ClusterSyncResultFromJson(const nlohmann::json& j);

// One host's check as the coordinator keeps it.
struct ClusterCheckResult {
  std::string install_dir;
  std::vector<PackageMeta> packages;
  std::vector<FileVerifyResult> files;
};
using Checks = std::vector<std::pair<size_t, ClusterCheckResult>>;

struct SyncPlan {
  enum class Kind { CopyUpgrade, CopyInstall, Create, Overwrite, SetAttr, SetSymlink };
  Kind kind = Kind::Create;
  size_t template_host = 0;
  size_t target_host = 0;
  std::string install_dir;  // CopyUpgrade, CopyInstall
  PackageMeta meta;         // CopyUpgrade, CopyInstall: the template's
  PackageMeta old_meta;     // CopyUpgrade: the target's
  std::string package;      // Create, Overwrite, SetAttr, SetSymlink
  std::string path;         // full path on the target
  uint32_t permission = 0;  // SetAttr
  std::string link_target;  // SetSymlink
  bool is_dir = false;      // Create: the path is a directory of the package
};
const char* Name(SyncPlan::Kind k);

// The plan over the hosts' checks (host names for the log lines, by index).
// A package damaged on every host cannot be mended: without `unfixable`
// that is the plan's error; with it, the package is left out of the plan,
// its error appended there, and the other packages are planned.
qv::Result<std::vector<SyncPlan>> generate_sync_plan(const Checks& checks, const std::vector<std::string>& names,
                                                     std::vector<qv::Status>* unfixable = nullptr);

// Refuses a check that would make the coordinator write outside a host's
// installation root: the root must be absolute and clean, every recorded
// and reported path relative and plain, every link target inside the root.
qv::Status check_reported_paths(const std::string& host, const ClusterCheckResult& check);

class MultiRemoteSyncExecuter {
 public:
  static qv::Result<MultiRemoteSyncExecuter> from_clusterinfo(std::shared_ptr<tui::TuiController> ui,
                                                              const std::vector<info::HostInfo>& instances, bool force,
                                                              bool dryrun);
  MultiRemoteSyncExecuter(executer::MultiRemoteExecuterInner inner, bool force, bool dryrun)
      : inner_(std::move(inner)), force_(force), dryrun_(dryrun) {}

  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt) {
    return ToSyncError(inner_.bootup(args, std::move(program)));
  }
  qv::Result<Checks> verify_on_remote();
  // The plan of every package that can be mended; see unfixable().
  qv::Result<std::vector<SyncPlan>> generate_sync_plan(const Checks& checks);
  // The packages the last plan left out, damaged on every host, as one
  // error (one line each); success when there were none.
  qv::Status unfixable() const;
  qv::Status prompt_plan_confirm(const std::vector<SyncPlan>& plan);
  qv::Status verify_plan(const std::vector<SyncPlan>& plan);
  qv::Status execute_plan(const std::vector<SyncPlan>& plan);
  executer::MultiRemoteExecuterInner& inner() { return inner_; }

  static qv::Status ToSyncError(const qv::Status& s);

 private:
  std::vector<std::string> names();
  link::LinkUpSide& link_of(size_t host) { return inner_.hosts()[host]->cluster_link(); }
  const std::string& name_of(size_t host) { return inner_.hosts()[host]->name(); }
  qv::Status _verify_plan_file_writable(size_t host, const std::string& path);
  qv::Status _verify_plan_file_not_exist(size_t host, const std::string& path);
  qv::Status _execute_plan_copy_new_file(size_t template_host, size_t target_host, const std::string& path,
                                         bool truncate, const std::function<void(size_t)>& progress);

  executer::MultiRemoteExecuterInner inner_;
  bool force_;
  bool dryrun_;
  std::vector<qv::Status> unfixable_;
};

// The worker: checks this host's installation when asked, until Finish.
qv::Status as_remote_sync(const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                          const std::optional<std::string>& version);

}  // namespace qvpkg::cluster::sync_executer

// The cluster query: every host queries its installed packages in lock
// step; the coordinator requires the same packages everywhere and then has
// every host verify its files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/cluster/executer.h"
#include "qvpkg/src/metadata/format.h"

namespace qvpkg::cluster::query_executer {

class MultiRemoteQueryExecuter {
 public:
  // Connects to every instance and keeps one host per machine.
  static qv::Result<MultiRemoteQueryExecuter> from_clusterinfo(std::shared_ptr<tui::TuiController> ui,
                                                               const std::vector<info::HostInfo>& instances);
  explicit MultiRemoteQueryExecuter(executer::MultiRemoteExecuterInner inner) : inner_(std::move(inner)) {}

  qv::Status bootup(const std::string& args, std::optional<std::string> program = std::nullopt) {
    return ToQueryError(inner_.bootup(args, std::move(program)));
  }
  // Query, consistency check, verification; on any failure every host runs
  // CleanUp, whose error replaces the first.
  qv::Result<std::vector<metadata::PackageMeta>> query_and_verify();
  executer::MultiRemoteExecuterInner& inner() { return inner_; }

  // A link or remote failure as the query's error.
  static qv::Status ToQueryError(const qv::Status& s);
  // The consistency check of the hosts' answers (host name, packages), in host order.
  static qv::Status check_consistency(
      const std::vector<std::pair<std::string, std::vector<metadata::PackageMeta>>>& answers);

 private:
  executer::MultiRemoteExecuterInner inner_;
};

// The worker: serves query steps until Finish.
qv::Status as_remote_query(const std::optional<std::string>& prefix, const std::optional<std::string>& product,
                           const std::optional<std::string>& version, const std::string& query_string, bool exact,
                           bool verify);

}  // namespace qvpkg::cluster::query_executer

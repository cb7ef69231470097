/*
 * Verifies the packages under one root and returns them together with the per-file reports,
 * leaving the judgement to the caller. It drives PackageQuerier's query and verify directly,
 * because query_and_verify would turn corrupted files into an error.
 */
#include "qvpkg/src/executer/sync.h"

#include "qvpkg/src/errors.h"
#include "qvpkg/src/metadata/crud.h"

namespace qvpkg::executer::sync {

qv::Result<ClusterSyncCheck> ClusterSync::verify(tui::TuiController& ctl) const {
  query::PackageQuerier q(product_path, "", true, true);
  auto packages = q.query();
  if (!packages.ok()) {
    const qv::Status& s = packages.status();
    // A root whose store answers kStoreInvalidPath counts as having no packages; other query
    // failures are passed on.
    if (KindOf(s) == query::kQueryMetadataStoreError && KindOf(s.Unwrap()) == metadata::kStoreInvalidPath)
      return ClusterSyncCheck{product_path, {}, {}};
    return Chain(kSyncQueryError, s.message(), s);
  }
  uint64_t total = 0;
  for (const auto& p : *packages)
    for (const auto& f : p.files) total += f.size;
  const std::string task = "Verifying package installation";
  ctl.task_start_piece(task, total);
  qv::Result<std::vector<query::FileVerifyResult>> verified = std::vector<query::FileVerifyResult>();
  {
    tui::TaskProgress progress(ctl, task);
    verified = q.verify(*packages, [&](uint64_t n) { progress.add(n); });
  }
  // Goes through the controller before the error check, so the task is finished on failure too.
  auto reports = ctl.task_finish_result(task, std::move(verified));
  if (!reports.ok()) return Chain(kSyncQueryError, reports.status().message(), reports.status());
  return ClusterSyncCheck{product_path, std::move(packages).value(), std::move(reports).value()};
}

}  // namespace qvpkg::executer::sync

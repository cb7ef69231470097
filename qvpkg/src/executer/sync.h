// The installation check from which a cluster sync starts: every package
// installed under one root, verified, with the per-file reports as data.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "qv/result.h"
#include "qvpkg/src/executer/query.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::executer::sync {

enum ClusterSyncErrorKind : int { kSyncLinkError = 281, kSyncRemoteError = 282, kSyncQueryError = 283, kSyncUserReject = 284 };

struct ClusterSyncCheck {
  std::string product_path;
  std::vector<metadata::PackageMeta> packages;
  std::vector<query::FileVerifyResult> reports;
};

class ClusterSync {
 public:
  explicit ClusterSync(std::string product_path) : product_path(std::move(product_path)) {}
  // Corrupted files are not an error here: they are what the sync plan is made of.
  qv::Result<ClusterSyncCheck> verify(tui::TuiController& ctl) const;
  std::string product_path;
};

}  // namespace qvpkg::executer::sync

// What the support tool's end-to-end cases on the SSH test hosts share: a
// private cluster with mirrors on h1 and h2, and the tool run as qvadmin.
#pragma once

#include <string>
#include <vector>

#include "qv/result.h"
#include "qvtestbed/testbed.h"

namespace hoststest {

// Starts the cluster in `dir` (two segments with mirrors on h1 and h2).
// Every test case is a process of its own: the cluster made by the first is
// started again by the next, and made afresh when that fails.
qv::Result<qvtestbed::ClusterInfo> StartMirroredCluster(const std::string& dir);

// The words that run a program as qvadmin with a clean environment pointed
// at `cluster`'s coordinator: HOME, USER, LANG, PATH, PGHOST, PGPORT, PGUSER,
// PGPASSFILE and PGDATABASE, then `env`; an entry of `env` replaces the
// default of the same name. The program and its arguments follow.
std::vector<std::string> AsQvadmin(const qvtestbed::ClusterInfo& cluster, const std::vector<std::string>& env = {});

}  // namespace hoststest

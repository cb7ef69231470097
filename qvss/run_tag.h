// The run tag: the name of one run of a cluster job, carried by a context.
#pragma once

#include <optional>
#include <string>

#include "qv/context.h"

namespace qvss {

// A cluster worker names each run of a job (the run tag): the run's
// database sessions carry it as their application name, and a run that
// holds the job under a fresh lease ends the sessions of every other run of
// the same job before it takes a lock, since such a run lost its lease and
// may never commit (a worker paused past its lease keeps its transaction,
// its locks and its advisory locks open until it wakes). A tag is
// RunTagPrefix of the cluster and job, then the run's own part.
struct RunTag {
  std::string prefix;  // common to every run of the job in its cluster
  std::string tag;     // this run: prefix + its own part; at most 63 bytes
};
// "qvrun:<8 hex digits of the cluster id>:<the first 16 characters of the
// job id>:" followed by `run` (such as the lease id in hexadecimal).
RunTag MakeRunTag(const std::string& cluster_id, const std::string& job_id, const std::string& run);
// `parent` carrying `tag`.
qv::Context WithRunTag(const qv::Context& parent, RunTag tag);
// The tag `ctx` carries; none outside cluster mode.
std::optional<RunTag> RunTagOf(const qv::Context& ctx);

}  // namespace qvss

// Wire conversions of the job services: listings, batch results, status
// events, start options and Kafka progress records to and from the
// messages of namespace api. Pure functions; they keep no state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qv/result.h"
#include "qvss/event/event.h"
#include "qvss/job.h"
#include "qvss/server/api/proto/job.pb.h"
#include "qvss/server/api/proto/public.pb.h"
#include "qvss/server/loader/kafkaload/progress.h"

namespace controller {

// "get start time invalid", "get end time invalid"
extern const qv::Status errStartTimeInvalid;
extern const qv::Status errEndTimeInvalid;

// The wire status; "job status mapping failed" for a value without a code,
// the time stamp converter's error outside the years 1 to 9999.
qv::Result<api::JobStatus> toStatusPB(qvss::JobStatus status, std::chrono::system_clock::time_point t,
                                      const std::string& msg);
// The job's own description (by its kind; "unknown job type" for another
// kind) with the listing's status.
qv::Result<api::JobInfo> toJobInfoPB(const qvss::ListResponse& l);
// toJobInfoPB of each; the first error alone.
qv::Result<std::vector<api::JobInfo>> batchToJobInfoPB(const std::vector<qvss::ListResponse>& ls);
// One JobInfo with the event's id, name, new status and row totals.
qv::Result<api::MonitorJobResponse> eventToMonitorResponse(const event::StatusEvent& e);

struct JobResponseLists {
  std::vector<api::JobResponse> success, failed;
};
// One entry: in success without error, in failed (with the error's text)
// otherwise.
JobResponseLists toSuccessAndFailList(const qv::Status& err, const qvss::JobInfo& info);
JobResponseLists batchRespToJobResponse(const qvss::BatchOperationResponse& r);

// The start options of a start request: only when its extra option holds the
// kafka member; none otherwise.
std::optional<qvss::JobInitOptions> pbToInitJobOptions(const api::StartJobRequest& req);

qv::Result<api::GetCurrentProgressResponse> KafkaLoadBatchProgress2APIJobProgress(
    const qvss::kafkaload::BatchProgress& p);

}  // namespace controller

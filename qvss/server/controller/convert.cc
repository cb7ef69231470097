/*
 * Turns the job services' results into wire messages, and a start request's options back into the
 * loader's own. A listing goes through pbInfo, which asks the concrete job for its description,
 * and then has its status set by toStatusPB; events take the same status path but build their
 * description from the job's text. Conversions that can fail return a Result and give up at the
 * first error, so a caller gets a whole message or none. The batch and start-option conversions
 * cannot fail.
 */
#include "qvss/server/controller/convert.h"

#include <cmath>

#include "qvss/server/api/status_code.h"
#include "qvss/server/api/timestamp.h"
#include "qvss/server/controller/stored_job.h"
#include "qvss/server/loader/common/job_support.h"
#include "qvss/server/loader/common/source_job.h"
#include "qvss/server/loader/common/target_job.h"
#include "qvss/server/loader/fileload/file_job.h"
#include "qvss/server/loader/kafkaload/kafka_job.h"
#include "qvss/server/loader/s3load/s3_job.h"

namespace controller {

// The message texts serve as the wrapping context in KafkaLoadBatchProgress2APIJobProgress, so a
// changed text changes what the caller of the progress call reads.
const qv::Status errStartTimeInvalid = qv::NewError("get start time invalid");
const qv::Status errEndTimeInvalid = qv::NewError("get end time invalid");

namespace {

// The description of a job by its concrete kind.
qv::Result<std::shared_ptr<api::JobInfo>> pbInfo(qvss::Job* job) {
  namespace q = qvss;
  // The casts are tried in turn and the first match wins, so a kind that derives from another one
  // listed here has to stand before it. A null job matches no cast and ends in ErrUnknownJobType,
  // as does a kind without a line of its own: a new job kind needs one here before it can be
  // listed.
  if (auto* k = dynamic_cast<q::kafkaload::KafkaJob*>(job)) return k->PBInfo();
  if (auto* s = dynamic_cast<q::s3load::S3Job*>(job)) return s->PBInfo();
  if (auto* t = dynamic_cast<q::common::QorvaneSourceForeignTargetJob*>(job)) return t->PBInfo();
  if (auto* g = dynamic_cast<q::common::ForeignSourceQorvaneTargetJob*>(job)) return g->PBInfo();
  if (auto* f = dynamic_cast<q::fileload::FileJob*>(job)) return f->PBInfo();
  if (auto* u = dynamic_cast<UnreadableStoredJob*>(job)) return u->PBInfo();
  return qvss::ErrUnknownJobType;
}

qv::Result<google::protobuf::Timestamp> dbTime(const std::string& text) {
  double seconds = 0;
  // The finite check has to come before the cast below: converting an infinity or a NaN to the
  // clock's integer ticks is undefined behaviour.
  if (!qvss::kafkaload::ParseDBTime(text, &seconds) || !std::isfinite(seconds)) {
    return qv::NewError("cannot parse time \"" + text + "\"");
  }
  // Fractions survive down to the clock's tick and the rest is cut towards zero; with a
  // microsecond tick, 1.5 becomes 1500000 ticks after the epoch.
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  return api::ToTimestamp(t);
}

}  // namespace

qv::Result<api::JobStatus> toStatusPB(qvss::JobStatus status, std::chrono::system_clock::time_point t,
                                      const std::string& msg) {
  QV_ASSIGN_OR_RETURN(api::JobStatusCode code, api::ToJobStatusCode(status));
  QV_ASSIGN_OR_RETURN(google::protobuf::Timestamp ts, api::ToTimestamp(t));
  api::JobStatus out;
  out.set_code(code);
  out.set_msg(msg);
  *out.mutable_time() = ts;
  return out;
}

qv::Result<api::JobInfo> toJobInfoPB(const qvss::ListResponse& l) {
  // The description is built before the status, so for a job of unknown kind that error is
  // returned even if its status could not be mapped either.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<api::JobInfo> info, pbInfo(l.Job.get()));
  QV_ASSIGN_OR_RETURN(api::JobStatus st, toStatusPB(l.SD.Status, l.SD.UpdatedAt, l.SD.Msg));
  *info->mutable_status() = st;
  return *info;
}

qv::Result<std::vector<api::JobInfo>> batchToJobInfoPB(const std::vector<qvss::ListResponse>& ls) {
  std::vector<api::JobInfo> out;
  out.reserve(ls.size());
  for (const auto& l : ls) {
    QV_ASSIGN_OR_RETURN(api::JobInfo i, toJobInfoPB(l));
    out.push_back(std::move(i));
  }
  return out;
}

qv::Result<api::MonitorJobResponse> eventToMonitorResponse(const event::StatusEvent& e) {
  QV_ASSIGN_OR_RETURN(api::JobStatus st, toStatusPB(e.To, e.Time, e.Message));
  api::MonitorJobResponse out;
  api::JobInfo* i = out.add_job_infos();
  i->set_id(e.JobID);
  i->set_name(e.JobName);
  // Described as the job itself describes it; the masking of Kafka
  // properties applies to every kind. An event without a job text has none.
  if (!e.JobYaml.empty()) {
    // Masking runs on the described text, the very one that is sent; any step that rewrites the
    // text belongs before it.
    QV_ASSIGN_OR_RETURN(std::string text, qvss::common::DescribeJobText(e.JobYaml));
    i->set_yaml_content(qvss::kafkaload::MaskSecrets(text, "\"\""));
  }
  *i->mutable_status() = st;
  i->set_total_affected_rows(e.TotalAffectedRows);
  i->set_total_rejected_rows(e.TotalRejectedRows);
  return out;
}

JobResponseLists toSuccessAndFailList(const qv::Status& err, const qvss::JobInfo& info) {
  JobResponseLists out;
  api::JobResponse r;
  r.set_job_id(info.ID);
  r.set_job_name(info.Name);
  if (err.ok()) {
    out.success.push_back(std::move(r));
  } else {
    r.set_failed_reason(err.message());
    out.failed.push_back(std::move(r));
  }
  return out;
}

JobResponseLists batchRespToJobResponse(const qvss::BatchOperationResponse& b) {
  JobResponseLists out;
  // ErrMsg is copied for both lists, so a success entry can carry a text in failed_reason, whereas
  // toSuccessAndFailList leaves that field unset on success.
  auto one = [](const qvss::OperationResponse& o) {
    api::JobResponse r;
    r.set_job_id(o.Info.ID);
    r.set_job_name(o.Info.Name);
    r.set_failed_reason(o.ErrMsg);
    return r;
  };
  for (const auto& o : b.SuccessList) out.success.push_back(one(o));
  for (const auto& o : b.FailList) out.failed.push_back(one(o));
  return out;
}

std::optional<qvss::JobInitOptions> pbToInitJobOptions(const api::StartJobRequest& req) {
  if (!req.has_extra_option() || !req.extra_option().has_kafka()) return std::nullopt;
  const auto& k = req.extra_option().kafka();
  qvss::JobInitOptions o;
  o.QuitAtEOF = k.quit_at_eof();
  if (k.has_kafka_reset()) {
    const auto& r = k.kafka_reset();
    // A member that is chosen but holds false, or an empty timestamp, counts as no reset and
    // leaves OffsetType at its default. A timestamp of "2024-05-01" gives OffsetType 3 with that
    // text as OffsetValue; it is not parsed here.
    if (r.unit_case() == api::KafkaReset::kEarliest && r.earliest()) {
      o.OffsetType = 1;
    } else if (r.unit_case() == api::KafkaReset::kLatest && r.latest()) {
      o.OffsetType = 2;
    } else if (r.unit_case() == api::KafkaReset::kTimestamp && !r.timestamp().empty()) {
      o.OffsetType = 3;
      o.OffsetValue = r.timestamp();
    }
  }
  // This flag sits beside the kafka member, not in it, yet it is read only for requests that
  // passed the kafka check above.
  o.SkipExplain = req.extra_option().skip_explain();
  return o;
}

qv::Result<api::GetCurrentProgressResponse> KafkaLoadBatchProgress2APIJobProgress(
    const qvss::kafkaload::BatchProgress& p) {
  api::GetCurrentProgressResponse out;
  out.set_inserted_record_num(p.InsertedRows);
  out.set_rejected_record_num(p.RejectedRows);
  for (const auto& r : p.Partitions) {
    // Both times are converted before the record is added. One bad time in any partition fails the
    // whole answer, including the partitions already converted.
    auto start = dbTime(r.StartTime);
    if (!start.ok()) return qv::ErrWrap(start.status(), errStartTimeInvalid.message());
    auto end = dbTime(r.EndTime);
    if (!end.ok()) return qv::ErrWrap(end.status(), errEndTimeInvalid.message());
    api::JobProgressRecord* pr = out.add_partition_records();
    api::JobHistoryRecord* h = pr->mutable_record();
    *h->mutable_start_time() = *start;
    *h->mutable_end_time() = *end;
    h->set_begin_offset(r.BeginOffset);
    h->set_end_offset(r.EndOffset);
    h->set_partition_id(r.PartitionID);
    pr->set_msg_size(r.MsgSize);
    pr->set_msg_num(r.MsgCount);
  }
  return out;
}

}  // namespace controller

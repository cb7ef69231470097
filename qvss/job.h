// Job vocabulary of the load service: statuses, source kinds, the Job
// interface that the load jobs implement, the records the job manager
// answers with, and the service interfaces of the job store, the job
// counters and password shadowing.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/context.h"
#include "qv/result.h"
#include "qv/status.h"

namespace google::protobuf {
class Message;
}

namespace qvss {

// Internal job status. These numbers are written into the job store's
// status files and must never change.
enum class JobStatus : int32_t {
  Unspecified = 0,
  Stopped = 1,
  Running = 2,
  Error = 3,
  Submitted = 4,
  Removed = 5,
  Success = 6,
  Pending = 7,
};

// Source kind of a job.
enum class JobType : int32_t {
  Unknown = 0,
  KafkaSource = 1,
  FileSource = 2,
  RabbitmqSource = 3,
  S3Source = 4,
  FileTarget = 5,
};

// "JobStatusRunning" ...; any other value "JobStatus(<n>)".
std::string String(JobStatus s);
// "kafka-source" ...; any other value "JobType(<n>)".
std::string String(JobType t);

// %v of a status or type prints its text.
inline std::string QvFormat(JobStatus s, bool) { return String(s); }
inline std::string QvFormat(JobType t, bool) { return String(t); }

// Signed nanosecond count, as durations are kept throughout the service.
using Duration = std::chrono::nanoseconds;

// One job as the manager keeps it; the jobs fill it from the job file.
struct JobInfo {
  JobType Type = JobType::Unknown;
  std::string Name;  // given at submission, else the id
  std::string ID;    // the job key unless the caller gave one
  std::string Yaml;  // the job file text as submitted
  int64_t MaxRetries = 0;
  Duration RetryInterval{0};
  // The job file sets a RETRY_INTERVAL but no MAX_RETRIES, so that the
  // interval would never apply: a new submission is refused for it (a
  // stored job is resumed as it was accepted).
  bool RetryIntervalWithoutRetries = false;
  Duration RunningDuration{0};
  Duration AutoStopRestartInterval{0};
  int64_t MaxRestartTimes = 0;
  std::string QuitAtEOFAfter;
  // Cleared when a run starts, set once a batch of that run succeeded, so the
  // manager counts retries from zero again.
  bool NeedResetRetryTimes = false;
  std::string Command;  // alert program
  std::string Workdir;
  Duration Timeout{0};
};

// The database transaction of a load that commits the whole input at
// once, as the database numbers it (txid_current()), so that whether it
// committed can be asked after the server that ran it is gone. Recorded
// before the commit in the job's record (the job store entry, or the
// cluster's job record): a record that outlives its run names a load whose
// end nobody saw.
struct LoadTxn {
  int64_t ID = 0;  // 0: none
  bool empty() const { return ID == 0; }
  // "txid <n>", the text kept in a job's record; "" for none.
  std::string Text() const;
  bool operator==(const LoadTxn&) const = default;
};
// Reads Text(); "" (or only blanks) gives none. Anything else fails with
// "not a load transaction: <text>".
qv::Result<LoadTxn> ParseLoadTxn(const std::string& text);

// Where the manager's runs record, as they go, what a restarted server must
// know of them: the job store, or in cluster mode the job's record there.
class RunRecorder {
 public:
  virtual ~RunRecorder() = default;
  // Keeps `txn` as the job's load transaction, durably on return; an empty
  // one clears it. A run commits only after this succeeded.
  virtual qv::Status RecordLoadTxn(const std::string& job_id, const LoadTxn& txn) = 0;
  // The user (or a timed plan) stops the job's run: kept, durably on
  // return, before the run is cancelled, so that a server ended during the
  // stop (a teardown that runs long) does not start the job again.
  virtual qv::Status RecordStop(const std::string& job_id) = 0;
};

// Start options of one run, handed to Job::Prepare.
struct JobInitOptions {
  bool QuitAtEOF = false;   // end the run when the source has no more data
  int32_t OffsetType = 0;   // common::OffsetType: 0 none, 1 earliest, 2 latest, 3 time stamp
  std::string OffsetValue;  // the time stamp when OffsetType is 3
  bool SkipExplain = false; // skip the load engine's check before the run
  // The context whose end ends the run; none: the run ends only when stopped.
  std::optional<qv::Context> RunCtx;
  // Set by the manager: where the run records its load transaction.
  std::shared_ptr<RunRecorder> Recorder;
  // The load transaction of an earlier run whose end was not recorded (a
  // resume after the server ended): a job that loads in one transaction
  // asks the database whether it committed before it loads anything.
  LoadTxn PriorLoad;
};

// A run may be allowed to commit only while a condition holds (a cluster
// worker's job lease): its run context then carries a commit guard, which
// the job asks right before each commit of its load. A guard that fails
// means the load must be given up (rolled back), not committed.
using CommitGuard = std::function<qv::Status()>;
// `parent` with `guard` attached; the guards of ancestors are asked too.
// Like every child context, it follows the end of `parent` only while
// `parent` is held by someone.
qv::Context WithCommitGuard(const qv::Context& parent, CommitGuard guard);
// OK when every guard `ctx` carries allows a commit now (or it carries
// none); otherwise the first refusal.
qv::Status CheckCommitGuard(const qv::Context& ctx);
// `ctx` carrying, besides its own, the guards `from` carries: a preparation
// made for a run (a retry's, say) answers to that run's guards.
qv::Context WithCommitGuardsOf(const qv::Context& ctx, const qv::Context& from);

// The row counts of a run.
struct JobExecSummary {
  int64_t TotalAffectedRows = 0;
  int64_t TotalRejectedRows = 0;
};

// The reply side of the job API's dry-run call.
class DryRunStream {
 public:
  virtual ~DryRunStream() = default;
  // Ends when the call ends.
  virtual qv::Context Context() const = 0;
  // Sends one reply carrying the rendered Description.
  virtual qv::Status Send(const std::string& description) = 0;
};

// A load job as the manager drives it: Prepare, then Do in a task of its own.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the prepared job until its source is drained (when asked to quit at
  // the end of the data), it fails, or ctx ends. A run ended by a stop request
  // returns ErrStoppedByUser.
  virtual qv::Status Do(const qv::Context& ctx) = 0;
  // Prepares the job against the dry-run recorder and sends its Description
  // as one reply on `stream`. `request` may be null.
  virtual qv::Status DryRun(const google::protobuf::Message* request, DryRunStream& stream) = 0;
  // A copy of the job's description.
  virtual JobInfo GetInfo() const = 0;
  // The row counts of the last run.
  virtual JobExecSummary GetJobExecSummary() const = 0;
  // Opens what the run needs; null options mean all zero, false or empty.
  virtual qv::Status Prepare(const qv::Context& ctx, const JobInitOptions* options) = 0;
};

// A job's current status as the manager keeps it.
struct StatusDesc {
  JobStatus Status = JobStatus::Unspecified;
  std::chrono::system_clock::time_point UpdatedAt{};
  std::string Msg;
  // Stores both and stamps UpdatedAt with the current time.
  void Set(JobStatus status, std::string message);
};

// One job of a listing.
struct ListResponse {
  std::shared_ptr<qvss::Job> Job;
  StatusDesc SD;
  // The run ended in Error and the job has a retry left, which the manager
  // starts after the retry interval.
  bool RetryPending = false;
  std::pair<std::shared_ptr<qvss::Job>, StatusDesc> GetAll() const { return {Job, SD}; }
};

// The result of an operation on one job; ErrMsg is empty on success.
struct OperationResponse {
  JobInfo Info;
  std::string ErrMsg;
  std::pair<JobInfo, std::string> GetAll() const { return {Info, ErrMsg}; }
};

// The result of an operation on all jobs.
struct BatchOperationResponse {
  std::vector<OperationResponse> SuccessList;
  std::vector<OperationResponse> FailList;
  std::pair<std::vector<OperationResponse>, std::vector<OperationResponse>> GetList() const {
    return {SuccessList, FailList};
  }
};

// The report of a dry run.
struct Description {
  std::string JobID;
  std::string JobName;
  std::string JobType;  // "FileJob", "KafkaJob", "S3Job"
  std::string Result;   // the dry-run recorder's report
  // A YAML mapping with the keys jobid, jobname, jobtype and result, in this
  // order; the writer's error otherwise.
  qv::Result<std::string> Yaml() const;
};

// A key and a text handed to IntelligenceService.
class KeyText {
 public:
  KeyText(std::string key, std::string text) : key_(std::move(key)), text_(std::move(text)) {}
  const std::string& GetKey() const { return key_; }
  const std::string& GetText() const { return text_; }

 private:
  std::string key_;
  std::string text_;
};
inline KeyText NewKeyText(std::string key, std::string text) { return KeyText(std::move(key), std::move(text)); }

// Names a job counter: "jobs_total" or "jobs_running".
using JobCollectType = std::string;
inline constexpr const char* kJobsTotal = "jobs_total";
inline constexpr const char* kJobsRunning = "jobs_running";

class JobCollectRequest {
 public:
  explicit JobCollectRequest(JobCollectType type) : type_(std::move(type)) {}
  const JobCollectType& GetJobCollectType() const { return type_; }

 private:
  JobCollectType type_;
};
inline JobCollectRequest NewJobCollectRequest(JobCollectType type) { return JobCollectRequest(std::move(type)); }

// Records of the job store interface.
struct JobStoreAddRequest {
  std::string ID;
  std::string Name;
  std::string YmlContent;
};
struct JobStoreRemoveRequest {
  std::vector<std::string> IDs;
  bool All = false;  // remove every stored job
};
struct JobStoreRemoveResponse {
  std::vector<std::string> RemovedIDs;
  std::vector<std::string> FailedIDs;
};
struct JobStoreSetStatusRequest {
  std::string ID;
  int32_t Code = 0;  // the JobStatus number
  bool Committed = false;  // the run that ended so had committed its load
};
struct JobEntity {
  std::string ID;
  std::string Name;
  std::string YmlContent;
  int32_t StatusCode = 0;  // the JobStatus number
  // The last run ended (in an error) after its load was committed: a resume
  // must not run it again.
  bool Committed = false;
  // The load transaction the job's last run recorded before its commit.
  LoadTxn Load;
  // What could not be read or cannot be trusted, one text for all of the
  // entry's files; empty when the entry is whole. Such an entry must not be
  // resumed from its stored status.
  std::string Damage;
};
struct JobStoreListResponse {
  std::vector<JobEntity> Entities;
};

// The persistent job list.
class JobStoreService {
 public:
  virtual ~JobStoreService() = default;
  virtual qv::Status Add(const qv::Context& ctx, const JobStoreAddRequest& req) = 0;
  virtual qv::Result<JobStoreListResponse> List(const qv::Context& ctx) = 0;
  virtual qv::Result<JobStoreRemoveResponse> Remove(const qv::Context& ctx, const JobStoreRemoveRequest& req) = 0;
  virtual qv::Status SetStatus(const qv::Context& ctx, const JobStoreSetStatusRequest& req) = 0;
  // Whether the job file could be stored now, without storing it: a submit
  // that cannot be stored fails before the job is registered.
  virtual qv::Status CheckAdd(const qv::Context&, const JobStoreAddRequest&) { return qv::Status(); }
  // Why what the store holds for the job does not match what it was last
  // asked to store (a write that failed); empty when it matches.
  virtual std::string Unrecorded(const std::string&) const { return ""; }
};

// The job counters behind the metrics.
class JobCollectService {
 public:
  virtual ~JobCollectService() = default;
  virtual qv::Status Dec(const qv::Context& ctx, const JobCollectRequest& req) = 0;
  virtual qv::Status Inc(const qv::Context& ctx, const JobCollectRequest& req) = 0;
};

// Password shadowing: the text after the "SHADOW:" marker and back.
class IntelligenceService {
 public:
  virtual ~IntelligenceService() = default;
  virtual qv::Result<std::string> Decrypt(const qv::Context& ctx, const KeyText& kt) = 0;
  virtual qv::Result<std::string> Encrypt(const qv::Context& ctx, const KeyText& kt) = 0;
};

// Shared error values, compared with Status::Is.
extern const qv::Status ErrStoppedByUser;            // "job is stopped by user"
// Under the error of a run that failed after its load was committed (its
// teardown SQL): running the job again would load the same rows twice.
extern const qv::Status ErrLoadCommitted;            // "the load is committed"
extern const qv::Status ErrUnknownJobType;           // "unknown job type"
extern const qv::Status ErrorUnknownJobCollectType;  // "unknown job collect type"
// "valid log level should be one of [panic fatal error warn warning info debug]"
extern const qv::Status ErrInvalidLogLevel;

// The level names accepted in configuration, in this order.
const std::vector<std::string>& LogLevelSlice();

// The lower-cased canonical level name, or ErrInvalidLogLevel.
qv::Result<std::string> CheckLogLevel(std::string_view text);

// True when the environment variable QVSS_DAEMON is exactly "true".
bool RunAsDaemon();

}  // namespace qvss

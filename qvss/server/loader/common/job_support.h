// Steps that every load job takes the same way: opening its database
// connection, the settings of its external table, its final status line and
// its description for the job services.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "qv/context.h"
#include "qv/result.h"
#include "qvss/common/config.h"
#include "qvss/job.h"
#include "qvss/log.h"
#include "qvss/run_tag.h"
#include "qvss/server/engine/engine.h"
#include "qvss/services/job_logger.h"
#include "qvss/server/loader/common/plugin.h"
#include "qvss/utils/exttable/exttable.h"

namespace api {
class JobInfo;
}

namespace qvss::common {

// The cause of a failed connection of a cluster run (under a run tag), its
// text being the connection's own: the instance could not open the job's
// database session at all (such as a login refused for want of a password).
extern const qv::Status ErrJobDatabaseUnreachable;

// Opens a job's connection to `c` with the job's name as application name
// (the qvfdist certificate as client certificate when the configuration
// shares it with the database client), checks that the database answers and
// creates the formatter extensions where they are missing. `conn` is set as
// soon as the connection exists, also when a later step fails. Under a run
// tag (a cluster run) the application name is the tag, and the sessions of
// the job's other runs are ended before anything else (EndOtherRuns).
qv::Status OpenJobConnection(const qv::Context& ctx, const shared::QorvaneConnection& c, const std::string& job_name,
                             const ::common::Config* server_config, ConnectionFactory& factory,
                             std::shared_ptr<db::QVDBConnection>* conn, bool create_extensions = true);

// The external-table settings of a job: the configured qvfdist address,
// encrypted when the qvfdist certificate has both a key and a certificate,
// and the job's qvfdist session token.
// Ends every database session that carries another run tag of the same job
// and waits (at most 10 seconds) until they are gone, so that no lock or
// advisory lock of a run that lost its lease holds this run's preparation.
qv::Status EndOtherRuns(const qv::Context& ctx, db::QVDBConnection& conn, const RunTag& run);

exttable::ExternalTableConfig ExtTableConfigFor(const ::common::Config* server_config, const std::string& prefix,
                                                const std::string& job_key, const qvss::Job* job,
                                                const std::string& token);

// "job finished, id: %s, name: %s, status: %s, message: ..." at info level
// for a success or a stop, at error level for any other failure.
void PrintFinalStatus(Logger& log, const std::string& id, const std::string& name, const qv::Status& result);

// A job text as the job services show it: in the lower-case dialect with
// every database password and S3 credential blanked; a job whose data format
// that dialect cannot express (protobuf rows) in its own text, its secrets
// blanked. Every secret value left is blanked as well.
qv::Result<std::string> DescribeJobText(const std::string& yaml);

// The job as the job services describe it: its text (DescribeJobText) and
// its counters. Failures read "<kind> GetPBInfo failed: <cause>".
qv::Result<std::shared_ptr<api::JobInfo>> PBInfoFor(const std::string& kind, const JobInfo& info, int64_t affected,
                                                    int64_t rejected);

// A job's information: the id (the job key when none is given), the name
// (the id when none is given), the file text, the SCHEDULE and ALERT
// settings.
JobInfo NewJobInfo(JobType type, const std::string& id, const std::string& name, const std::string& yaml,
                   shared::ConfigCommonContainer& config, const std::string& job_key);

// The batch-finished event: Running to Running with the two counters. A
// failure to post is logged at warning level and returned.
qv::Status EmitBatchFinishedEvent(Logger& log, const JobInfo& info, int64_t affected, int64_t rejected);

// The frame of a load job's Prepare: sets up the job's logger (a log file
// of its own when the server configuration splits logs by job), logs the
// start and the job file with its secrets masked, and runs `prepare` with a
// context that carries the logger. A failure is logged with the final
// status line, wrapped as `failure_text`, logged again with its causes,
// `clean` runs, and the wrapped failure is returned.
qv::Status PrepareLoadJob(services::JobLogger& job, const ::common::Config* server_config, const JobInfo& info,
                          const std::string& failure_text, const qv::Context& ctx,
                          const std::function<qv::Status(const qv::Context&)>& prepare,
                          const std::function<void()>& clean);

// After a committed load: adds the rejected count and each target table's
// affected rows to the job's counters and logs "Job %s finished, inserted
// %v, rejected %v" per table.
void CountLoad(Logger& log, const std::string& name, const engine::ExecuteResult& rows, int64_t rejected,
               std::atomic<int64_t>& affected_counter, std::atomic<int64_t>& rejected_counter);

// The end of a one-statement load run: a run `stopped` before its load was
// `committed` rolls back and becomes ErrStoppedByUser, whatever the stop
// made its statement or its reader fail with (nothing is loaded, as the
// user asked); any other failure rolls back and is logged with the query of
// the error log from `start_time`. A stop that came after the commit
// changes nothing: the rows are in. Then the teardown SQL runs, and its
// failure replaces the result; when the load was `committed` that error is
// marked with ErrLoadCommitted: the job must not load the rows again.
// Returns the result.
// What a failed run's log line adds about its rejected rows: the query that
// reads them from the error log, or, for a load without an error limit
// (whose bad rows fail the statement and are not logged), that there are
// none to read.
std::string ErrorLogHint(engine::LoadEngine* engine, const std::string& start_time);

// (EndLoadRun, described above.)
qv::Status EndLoadRun(Logger& log, const qv::Context& ctx, engine::LoadEngine& engine,
                      std::shared_ptr<db::QVDBConnection> conn, const std::string& prepare_sql,
                      const std::string& teardown_sql, const std::string& name, const std::string& start_time,
                      qv::Status result, bool committed, bool stopped = false);

// The rejected rows of a dry run: the recorder never created the external
// table, so the database has no error log to count from, and the count is 0.
int64_t DryRunRejected(Logger& log, engine::LoadEngine& engine, const std::string& start, const std::string& end);

// The container of a job's input: with a META format the key/value/meta
// container (no key), else with the custom DATA format the key/value
// container from that one source, else the DATA format alone over the
// message value.
qv::Result<std::shared_ptr<const format::Container>> NewInputContainer(const shared::SourceDataFormatter* data,
                                                                       const shared::SourceDataFormatter* meta);

// What a job that loads its whole input in one transaction keeps of that
// transaction across its runs, so that no run loads what an earlier one
// committed although its end was never recorded (the server ended between
// the commit and the status, or a commit whose answer was lost). Used by
// the run task and Prepare only, never at once.
class LoadTxnKeeper {
 public:
  // In Prepare, before anything else can fail: the recorder and an earlier
  // run's transaction that the start options carry (a resume). An earlier
  // undecided transaction of this job object is kept. With none undecided,
  // the job's record is cleared here: a record left by a run that ended is
  // never this run's, whatever this run ends with, so that a resume after
  // this run failed (in its preparation, say) loads instead of taking that
  // earlier load for its own. A record that cannot be cleared fails the
  // preparation. An undecided one stays recorded until a run decides it.
  qv::Status Take(const JobInitOptions* options, const std::string& job_id);
  // At the start of a run, before anything is loaded, on the job's
  // connection (no transaction open). An earlier undecided load is asked
  // of the database: committed gives true (the run is over: nothing is
  // loaded again). Otherwise the job's record is cleared (when Take left
  // it) and false is returned. A load that cannot be decided, or a record that cannot be
  // cleared, is the failure: the run loads nothing.
  qv::Result<bool> BeginRun(Logger& log, db::QVDBConnection& conn, const std::string& job_id);
  // Inside the open load transaction, just before its commit: records its
  // id. A failure fails the run (which rolls back).
  qv::Status RecordBeforeCommit(db::QVDBConnection& conn, const std::string& job_id);
  // The load's COMMIT, after RecordBeforeCommit: a failed commit is left to
  // the next run to decide (whether it took effect is asked then). The fault
  // points "load.before_commit" and "load.after_commit" stand on either
  // side of it.
  qv::Status Commit(engine::LoadEngine& engine);

 private:
  std::shared_ptr<RunRecorder> recorder_;
  LoadTxn prior_, current_;
  bool cleared_ = false;  // Take cleared the record for this run
};

// Runs `on_stop` once `ctx` has ended; the task ends without calling it when
// the watcher is destroyed first.
std::jthread WatchStop(const qv::Context& ctx, std::function<void()> on_stop);

}  // namespace qvss::common

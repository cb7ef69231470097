/*
 * Picks the text by task type and executes it between Begin and Commit, logging its progress to
 * the context's logger.
 */
#include "qvss/utils/db/prepare_teardown.h"

#include "qv/sprintf.h"
#include "qvss/services/job_logger.h"

namespace qvss::db {

qv::Status PrepareTeardownTask::ExecuteTask(const qv::Context& ctx, int type) {
  const std::string* sql = nullptr;
  const char* kind = nullptr;
  if (type == PREPARE_TASK) {
    sql = &PrepareSQL;
    kind = "prepare";
  } else if (type == TEARDOWN_TASK) {
    sql = &TeardownSQL;
    kind = "teardown";
  }
  if (sql == nullptr || sql->empty()) return qv::Status();

  Logger& logger = services::ContextEffectiveLogger(ctx);
  // The inner Sprintf fills in kind and turns %%s into %s, which the logger then fills with the
  // SQL.
  logger.Debugf(qv::Sprintf("Start to execute %s task: %%s", kind), *sql);
  QV_RETURN_IF_ERROR(conn_->Begin());
  qv::Status result;
  auto exec = conn_->Exec(*sql);
  if (!exec.ok()) {
    logger.Errorf(qv::Sprintf("Failed to execute %s task: %%s, err:%%v", kind), *sql, exec.status());
    result = qv::ErrWrapf(exec.status(), qv::Sprintf("Failed to execute %s task: %%s", kind), *sql);
  } else {
    result = conn_->Commit();
    if (result.ok()) logger.Debug("Finish prepare or teardown task");
  }
  // Reached after a failed commit as well; a rollback error is only logged, so the caller gets the
  // original failure.
  if (!result.ok()) {
    qv::Status rb = conn_->Rollback();
    if (!rb.ok()) logger.Debugf("failed to rollback. %v+", rb);
  }
  return result;
}

}  // namespace qvss::db

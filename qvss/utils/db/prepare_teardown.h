// A job's own prepare and teardown SQL, each run in a transaction of its own.
#pragma once

#include <memory>
#include <string>

#include "qv/context.h"
#include "qvss/log.h"
#include "qvss/utils/db/connection.h"

namespace qvss::db {

enum PrepareTeardownTaskType : int { PREPARE_TASK = 0, TEARDOWN_TASK = 1 };

class PrepareTeardownTask {
 public:
  // The connection is the job's, shared and not owned; it must have no open
  // transaction when a task runs.
  PrepareTeardownTask(std::string prepare_sql, std::string teardown_sql, std::shared_ptr<QVDBConnection> conn)
      : PrepareSQL(std::move(prepare_sql)), TeardownSQL(std::move(teardown_sql)), conn_(std::move(conn)) {}

  bool NoPrepareTaskToDo() const { return PrepareSQL.empty(); }
  bool NoTeardownTaskToDo() const { return TeardownSQL.empty(); }

  // Runs the task's SQL as one statement text in BEGIN ... COMMIT; a failure
  // rolls back. An unknown type or an empty text runs nothing. Logs to the
  // job logger that `ctx` carries.
  qv::Status ExecuteTask(const qv::Context& ctx, int type);

  std::string PrepareSQL;
  std::string TeardownSQL;

 private:
  std::shared_ptr<QVDBConnection> conn_;
};

inline std::shared_ptr<PrepareTeardownTask> NewPrepareTeardownTask(std::string prepare_sql, std::string teardown_sql,
                                                                   std::shared_ptr<QVDBConnection> conn) {
  return std::make_shared<PrepareTeardownTask>(std::move(prepare_sql), std::move(teardown_sql), std::move(conn));
}

}  // namespace qvss::db

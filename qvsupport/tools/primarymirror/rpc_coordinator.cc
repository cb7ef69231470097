#include <thread>

#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/primarymirror/primarymirror.h"
#include "qvsupport/tools/primarymirror/tablechecker/tablechecker.h"

namespace primarymirror {

extern qvdbarray::QVDBArray QVDBArray;
extern std::shared_ptr<mlogger::Mlogger> LOG;

namespace {

// One worker per distinct address: the coordinator, the standby and every
// segment instance. Returns once all have reported started or were lost;
// the error when they could not be launched.
qv::Status startWorkers() {
  std::vector<std::string> hosts = QVDBArray.GetAllHostnames();
  (void)tasklet::StartTaskletServer();
  return tasklet::LaunchWorkers(hosts);
}

}  // namespace

qv::Status RunCoordinator() {
  QV_RETURN_IF_ERROR(startWorkers());
  qv::Status s = tablechecker::Run(DBName, QVDBArray, BatchSize, MaxLockAttempts);
  tablechecker::Report();
  if (!s.ok()) return s;  // the workers end on their own once the coordinator is gone
  return tasklet::HaltWorkers();
}

}  // namespace primarymirror

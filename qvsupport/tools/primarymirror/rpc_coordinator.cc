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
// segment instance. Returns once all have reported started (a worker that
// cannot be started ends the program).
void startWorkers() {
  std::vector<std::string> hosts = QVDBArray.GetAllHostnames();
  auto svc = tasklet::StartTaskletServer();
  std::thread([hosts] { tasklet::StartWorkers(hosts); }).detach();
  svc->startwg.Wait();
}

}  // namespace

qv::Status RunCoordinator() {
  startWorkers();
  qv::Status s = tablechecker::Run(DBName, QVDBArray, BatchSize, MaxLockAttempts);
  tablechecker::Report();
  if (!s.ok()) return s;  // the workers end on their own once the coordinator is gone
  return tasklet::HaltWorkers();
}

}  // namespace primarymirror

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

qv::Status haltWorkers() {
  auto msgs = tasklet::MsgPackAll(tasklet::Halt, std::monostate{});
  if (!msgs.ok()) return msgs.status();
  for (auto& m : *msgs) {
    if (!m.Queue().ok()) break;
  }
  for (auto& m : *msgs) (void)m.Wait();
  qv::Status result;
  for (const auto& m : *msgs) {
    if (m.Response == tasklet::MSG_ERR_NONE) continue;
    LOG->Errorln("%s for host %s got message response: %s", m.Taskname(), m.Host, m.ResponseName());
    result = qv::NewError("Error while stutting down tasklet workers");
  }
  if (!result.ok()) return result;
  tasklet::Service()->finishwg.Wait();
  return qv::Status::OK();
}

}  // namespace

qv::Status RunCoordinator() {
  startWorkers();
  qv::Status s = tablechecker::Run(DBName, QVDBArray, BatchSize, MaxLockAttempts);
  tablechecker::Report();
  if (!s.ok()) return s;  // the workers end on their own once the coordinator is gone
  return haltWorkers();
}

}  // namespace primarymirror

#include <algorithm>
#include <thread>

#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"
#include "qvsupport/tools/qvcheckup/qvcheckup.h"

namespace qvcheckup {

extern std::shared_ptr<mlogger::Mlogger> LOG;

namespace {

std::vector<std::string> HostList(const qvdbarray::QVDBArray& a) {
  std::vector<std::string> hosts;
  auto add = [&](const std::string& h) {
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  };
  add(a.Coordinator.Address);
  if (a.HasStandby()) add(a.Standby.Address);
  for (const auto& s : a.Segments) add(s.Address);
  return hosts;
}

}  // namespace

qv::Status StartCoordinator() {
  auto a = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!a.ok()) {
    LOG->Errorln("Failed to populate qvdb array data");
    return a.status();
  }
  std::vector<std::string> hosts = HostList(*a);
  auto svc = tasklet::StartTaskletServer();
  std::thread([hosts] { tasklet::StartWorkers(hosts); }).detach();
  svc->startwg.Wait();

  for (const auto& c : healthcheck::CHECKS()) healthcheck::Checks[c.CheckID] = c;
  if (qv::Status s = healthcheck::RunChecks(*a); !s.ok()) LOG->Errorln("Healthcheck failed: %s", s);

  auto msgs = tasklet::MsgPackAll(tasklet::Halt, std::monostate{});
  if (!msgs.ok()) {
    LOG->Errorln("Failed to create HALT messages");
    return msgs.status();
  }
  for (auto& m : *msgs) {
    if (qv::Status s = m.Queue(); !s.ok()) {
      LOG->Errorln("Could not queue HALT message");
      return s;
    }
  }
  svc->finishwg.Wait();
  return qv::Status::OK();
}

}  // namespace qvcheckup

/*
 * Runs the checkup from start to end: it builds the cluster array, starts one worker per distinct
 * host, fills the check registry and runs the checks. The workers are halted whether or not the
 * checks succeeded, and a check failure takes precedence over a halt failure in the returned
 * status.
 */
#include <algorithm>
#include <thread>

#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/qvdbarray/qvdbarray.h"
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"
#include "qvsupport/tools/qvcheckup/qvcheckup.h"

namespace qvcheckup {

extern std::shared_ptr<mlogger::Mlogger> LOG;

namespace {

// A host with several segments is listed once, in first-seen order with the coordinator in front,
// so it gets a single worker.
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
  (void)tasklet::StartTaskletServer();
  QV_RETURN_IF_ERROR(tasklet::LaunchWorkers(hosts));

  // The registry is keyed by CheckID, so of two checks with the same ID the later one stays.
  for (const auto& c : healthcheck::CHECKS()) healthcheck::Checks[c.CheckID] = c;
  // A check run that could not finish (a host's facts unreadable, say) fails
  // the tool once the workers are halted.
  qv::Status checked = healthcheck::RunChecks(*a);
  if (!checked.ok()) LOG->Errorln("Healthcheck failed: %s", checked);

  if (qv::Status h = tasklet::HaltWorkers(); !h.ok()) {
    LOG->Errorln("Could not halt the workers: %s", h);
    if (checked.ok()) return h;
  }
  return checked.ok() ? checked : qv::ErrWrap(checked, "the health checks could not be completed");
}

}  // namespace qvcheckup

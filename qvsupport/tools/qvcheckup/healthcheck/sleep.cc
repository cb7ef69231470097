/*
 * Holds two checks: one just waits ten seconds and reports nothing, the other asks the workers for
 * their system information and records an error for a host whose vm.overcommit_ratio is not 95.
 */
#include <chrono>
#include <thread>

#include "qvsupport/framework/tasklet/tasklet.h"
#include "qvsupport/tools/qvcheckup/healthcheck/healthcheck.h"

namespace healthcheck {

qv::Result<CheckResult> doSleep() {
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return CheckResult{};
}

qv::Result<CheckResult> doExampleCheck() {
  CheckResult r;
  QV_ASSIGN_OR_RETURN(std::vector<tasklet::Message> msgs, tasklet::MsgPackAll(tasklet::GetSystemInfo, std::monostate{}));
  // All messages are queued before the first wait, so the hosts can answer side by side.
  for (auto& m : msgs) QV_RETURN_IF_ERROR(m.Queue());
  for (auto& m : msgs) (void)m.Wait();
  const int64_t expected = 95;
  for (auto& m : msgs) {
    if (m.Response != tasklet::MSG_ERR_NONE) {
      r.addError("[%s] %s error response: %s", m.Host, m.Taskname(), m.ResponseName());
      continue;
    }
    if (!m.Data || !std::holds_alternative<systeminfo::SystemInfo>(*m.Data)) continue;
    int64_t ratio = std::get<systeminfo::SystemInfo>(*m.Data).Sysctl.Vm.Overcommit_ratio;
    if (ratio != expected) r.addError("[%s] vm.overcommit_ratio = %d. Expected %d", m.Host, ratio, expected);
  }
  return r;
}

}  // namespace healthcheck

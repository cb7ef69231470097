/*
 * Lists the coordinator and the primaries, runs a check on them with one thread per instance, and
 * turns the instances whose check returned false into log lines and a closing error.
 */
#include "qvsupport/tools/qvcheckcat/instance_check.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "qv/sprintf.h"
#include "qvsupport/tools/qvcheckcat/qvcheckcat_impl.h"

namespace qvcheckcat {

qv::Result<std::vector<qvdbarray::Instance>> CoordinatorAndPrimaries() {
  auto a = qvdbarray::BuildArray(qvdbarray::DEFAULT_OPTIONS());
  if (!a.ok()) return qv::Errorf("Failed to populate qvdb array data: %s.", a.status().message());
  Opts().log->Debugln("Cluster: %s", qvdbarray::ToJSON(*a));
  std::vector<qvdbarray::Instance> out{a->Coordinator};
  for (const qvdbarray::Instance& p : a->GetPrimariesOnly()) out.push_back(p);
  return out;
}

std::vector<qvdbarray::Instance> RunOnInstances(const std::vector<qvdbarray::Instance>& instances,
                                                const std::function<bool(const qvdbarray::Instance&)>& check) {
  std::mutex mu;  // guards failed
  std::vector<qvdbarray::Instance> failed;
  {
    std::vector<std::jthread> tasks;
    for (const qvdbarray::Instance& i : instances) {
      // The tasks share check, mu and failed by reference, which holds because the enclosing block
      // joins them before these go away. check runs on several threads at once, so it must guard
      // whatever it shares.
      tasks.emplace_back([&, i] {
        if (!check(i)) {
          std::lock_guard lk(mu);
          failed.push_back(i);
        }
      });
    }
  }  // joins every task
  // Tasks finish in no fixed order; sorting by content keeps the reports in a steady order.
  std::sort(failed.begin(), failed.end(),
            [](const qvdbarray::Instance& a, const qvdbarray::Instance& b) { return a.Content < b.Content; });
  return failed;
}

void LogNotChecked(const std::vector<qvdbarray::Instance>& failed) {
  for (const qvdbarray::Instance& i : failed) {
    Opts().log->Errorf("Could not check content %d (%s:%d)\n", i.Content, i.Hostname, i.Port);
  }
}

qv::Status NotCheckedError(const std::vector<qvdbarray::Instance>& failed, size_t total) {
  if (failed.empty()) return qv::Status::OK();
  std::string list;
  for (const qvdbarray::Instance& i : failed) {
    // The separator depends on list being empty, so two failures read "content 0 (h:p), content 2
    // (h:p)".
    list += qv::Sprintf("%scontent %d (%s:%d)", list.empty() ? "" : ", ", i.Content, i.Hostname, i.Port);
  }
  return qv::Errorf("%d of %d instances could not be checked: %s", static_cast<int>(failed.size()),
                    static_cast<int>(total), list);
}

}  // namespace qvcheckcat

/*
 * Forwards interface messages over the results queue and takes dialog answers from the actions
 * queue; the start times in started_ let send delay a finish by sleeping on the calling thread.
 */
#include "qvpkg/src/cluster/machineui.h"

#include <thread>

namespace qvpkg::cluster::machineui {

void RemoteUiController::send(tui::TuiMessage m) {
  auto now = std::chrono::system_clock::now();
  if (auto* start = std::get_if<tui::TaskStart>(&m)) {
    started_[start->name] = now;
  } else if (auto* finish = std::get_if<tui::TaskFinish>(&m)) {
    auto it = started_.find(finish->name);
    if (it != started_.end()) {
      constexpr auto kMin = std::chrono::milliseconds(500);
      // A start later than now means the wall clock was set back, so the full 500 ms is waited.
      if (it->second > now) std::this_thread::sleep_for(kMin);
      else if (now - it->second < kMin) std::this_thread::sleep_for(kMin - (now - it->second));
    }
  }
  command::CommandResult r;
  r.kind = command::CommandResult::Kind::TuiMessage;
  r.ui = std::move(m);
  (void)results_->send(std::move(r));
}

tui::TuiDialogConfirmResult RemoteUiController::recv() {
  tui::TuiAction a;
  if (actions_->recv(a) != tui::Rendezvous<tui::TuiAction>::RecvStatus::kOk) return tui::TuiDialogConfirmResult::Reject;
  return a.result;
}

}  // namespace qvpkg::cluster::machineui

// The worker's user-interface controller: every message goes to the
// coordinator as a CommandResult, dialog answers come back from it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/tui/rendezvous.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::cluster::machineui {

class RemoteUiController : public tui::TuiController {
 public:
  RemoteUiController(tui::Sender<command::CommandResult> results, tui::Receiver<tui::TuiAction> actions)
      : results_(std::move(results)), actions_(std::move(actions)) {}
  // A copy shares both queue ends, with no start times and the default context.
  RemoteUiController(const RemoteUiController& o) : results_(o.results_), actions_(o.actions_) {}

  // A TaskFinish leaves no sooner than half a second after its TaskStart, so
  // that fast tasks stay readable on the coordinator. A message that finds
  // no receiver (the link has ended) is dropped.
  void send(tui::TuiMessage m) override;
  // The next answer; Reject when no answer can come any more.
  tui::TuiDialogConfirmResult recv() override;
  std::unique_lock<std::mutex> dialog_lock() override { return {}; }
  void set_context(const tui::TuiControllerContext& c) override { ctx_ = c; }
  tui::TuiControllerContext get_context() const override { return ctx_; }
  std::unique_ptr<tui::TuiController> clone() const override { return std::make_unique<RemoteUiController>(*this); }

 private:
  tui::Sender<command::CommandResult> results_;
  tui::Receiver<tui::TuiAction> actions_;
  std::map<std::string, std::chrono::system_clock::time_point> started_;
  tui::TuiControllerContext ctx_;
};

}  // namespace qvpkg::cluster::machineui

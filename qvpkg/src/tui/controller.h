// The terminal implementation of the user-interface contract.
//
// TuiControllerImpl hands every message to one renderer thread ("ui") through
// rendezvous queues; the renderer keeps the terminal picture: a block of task
// lines with progress bars redrawn in place, prompts printed above it, and
// dialogs that stop everything until the user answers.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qvpkg/src/tui/rendezvous.h"
#include "qvpkg/src/tui/tui.h"

namespace qvpkg::tui {

// Where the renderer draws and reads answers (stdout/stdin by default).
struct TerminalIo {
  int out_fd = 1;
  int in_fd = 0;
};

class TuiControllerImpl : public TuiController {
 public:
  // Starts the renderer thread. `disable`: the task block is discarded
  // (prompts and dialogs still print); `accept_all`: every dialog is answered y.
  static std::pair<std::shared_ptr<TuiControllerImpl>, std::thread> New(bool disable, bool accept_all,
                                                                         TerminalIo io = {});

  TuiControllerImpl(const TuiControllerImpl& o);
  ~TuiControllerImpl() override = default;

  // Blocks until the renderer takes the message; ends the process with
  // "ui thread deaded, check error message in ui thread" when it is gone.
  void send(TuiMessage m) override;
  TuiDialogConfirmResult recv() override;
  std::unique_lock<std::mutex> dialog_lock() override { return std::unique_lock<std::mutex>(dialog_mutex_); }
  void set_context(const TuiControllerContext& c) override { context_ = c; }
  TuiControllerContext get_context() const override { return context_; }
  std::unique_ptr<TuiController> clone() const override { return std::make_unique<TuiControllerImpl>(*this); }

 private:
  TuiControllerImpl(Sender<TuiMessage> m, Receiver<TuiAction> a) : messages_(std::move(m)), answers_(std::move(a)) {}
  Sender<TuiMessage> messages_;
  Receiver<TuiAction> answers_;
  std::mutex dialog_mutex_;  // pairs one dialog's send and receive on this copy
  TuiControllerContext context_;
};

// Whether colour sequences are written (decided once per process):
// QVPKG_ALWAYS_SHOW_COLOR forces them on (non-blank) or off (blank); else
// they follow whether standard output is a terminal.
bool ColorEnabled();

// Pure helpers of the task line, exposed for tests.
std::string FormatRemaining(uint64_t seconds);        // "45s", "1.5m", "2.0h", "2.31d"
std::string ProgressBar(size_t n, std::optional<TuiTaskStatus> status, std::optional<uint64_t> predicted,
                        uint64_t finished, bool color);

}  // namespace qvpkg::tui

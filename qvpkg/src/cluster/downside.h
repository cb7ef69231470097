// The worker's end of the link: standard input carries Commands, standard
// output CommandResults, one JSON document per line; standard error carries
// the log. Two threads ("ssh read", "ssh write") move the messages between
// the streams and the worker's command loop.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "qv/result.h"
#include "qvpkg/src/cluster/command.h"
#include "qvpkg/src/cluster/machineui.h"
#include "qvpkg/src/tui/rendezvous.h"

namespace qvpkg::cluster::command {

class LinkDownSide {
 public:
  virtual ~LinkDownSide() = default;
  // The next command; the end of input is a decode error.
  virtual qv::Result<Command> recv() = 0;
  virtual qv::Status send(const CommandResult& r) = 0;
};

// Over two file descriptors (standard input and output by default), not owned.
class SshLinkDownside : public LinkDownSide {
 public:
  explicit SshLinkDownside(int in = 0, int out = 1) : in_(in), out_(out) {}
  qv::Result<Command> recv() override;
  qv::Status send(const CommandResult& r) override;

 private:
  int in_, out_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// What the worker's command loop gets from bootup_thread.
struct WorkerLink {
  std::unique_ptr<tui::Receiver<Command>> command_queue;
  std::unique_ptr<tui::Sender<CommandResult>> result_queue;
  std::unique_ptr<machineui::RemoteUiController> ui;
  std::thread read_thread, write_thread, feed_thread;
  std::shared_ptr<qv::Status> read_outcome, write_outcome, feed_outcome;

  WorkerLink() = default;
  WorkerLink(WorkerLink&&) = default;
  // A worker that ends without remote_worker_cleanup leaves its link
  // threads to the process's end.
  ~WorkerLink() {
    if (read_thread.joinable()) read_thread.detach();
    if (write_thread.joinable()) write_thread.detach();
    if (feed_thread.joinable()) feed_thread.detach();
  }
};

// Starts the link threads over `link` ("ssh read", "ssh write", and "ssh
// feed", which hands commands on so that reading never waits for the
// command loop) and returns the worker's ends.
WorkerLink bootup_thread(std::shared_ptr<LinkDownSide> link = std::make_shared<SshLinkDownside>());

// What a worker entry plugs into the command loop: which commands are its
// operation's unblock and start commands, and what they do.
struct WorkerSteps {
  std::function<bool(const Command&)> is_unblock, is_start;
  std::function<qv::Status(const Command&)> unblock;
  std::function<CommandResult(const Command&)> execute;
};

// The command loop of every worker entry: takes commands until Finish (then
// remote_worker_cleanup), ignores answers without a dialog, and answers a
// failed `setup` (the install directory could not be found) to every step
// with its debug form. A command of another operation is a fatal error.
qv::Status serve_worker(WorkerLink& link, const qv::Status& setup, const WorkerSteps& steps);

// The failure answer of a step.
CommandResult StepFailure(const std::string& text);

// Joins both threads after Finish; an error of either becomes
// "Unhandled error from remote: <debug form>".
qv::Status remote_worker_cleanup(WorkerLink link);

}  // namespace qvpkg::cluster::command

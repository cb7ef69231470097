#include "qvpkg/src/cluster/downside.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qvpkg/src/cluster/link/link_error.h"
#include "qvpkg/src/errors.h"
#include "qvpkg/src/logger.h"

namespace qvpkg::cluster::command {
namespace {
constexpr const char* kTarget = "qvpkg::cluster::command";
}

qv::Result<Command> SshLinkDownside::recv() {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n = ::read(in_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return link::IoError(IoChain("failed to read from ssh connection", errno));
      if (n == 0) break;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    char c = buf_[pos_++];
    line += c;
    if (c == '\n') break;
  }
  QVPKG_LOG(logger::Level::Trace, kTarget, "client received '{}'", line);
  return CommandFromJson(line);
}

qv::Status SshLinkDownside::send(const CommandResult& r) {
  std::string text = ToJson(r);
  QVPKG_LOG(logger::Level::Trace, kTarget, "client is sending '{}'", nlohmann::json(lossy_utf8(text)).dump());
  text += '\n';
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(out_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return link::IoError(IoChain("failed to write into ssh connection", errno));
    off += static_cast<size_t>(n);
  }
  return qv::Status();
}

WorkerLink bootup_thread(std::shared_ptr<LinkDownSide> link) {
  auto results = std::make_shared<tui::Rendezvous<CommandResult>>();
  auto commands = std::make_shared<tui::Rendezvous<Command>>();
  auto actions = std::make_shared<tui::Rendezvous<tui::TuiAction>>();
  WorkerLink w;
  w.read_outcome = std::make_shared<qv::Status>();
  w.write_outcome = std::make_shared<qv::Status>();
  // Every end exists before a thread starts, so that no first send finds the other side missing.
  auto write_rx = std::make_shared<tui::Receiver<CommandResult>>(results);
  auto read_cmd_tx = std::make_shared<tui::Sender<Command>>(commands);  // the feeder's
  auto read_res_tx = std::make_shared<tui::Sender<CommandResult>>(results);
  auto read_act_tx = std::make_shared<tui::Sender<tui::TuiAction>>(actions);
  w.command_queue = std::make_unique<tui::Receiver<Command>>(commands);
  w.result_queue = std::make_unique<tui::Sender<CommandResult>>(results);
  w.ui = std::make_unique<machineui::RemoteUiController>(tui::Sender<CommandResult>(results),
                                                         tui::Receiver<tui::TuiAction>(actions));
  w.write_thread = std::thread([link, write_rx, out = w.write_outcome]() mutable {
    pthread_setname_np(pthread_self(), "ssh write");
    for (;;) {
      CommandResult r;
      if ((*write_rx)->recv(r) != tui::Rendezvous<CommandResult>::RecvStatus::kOk) {
        *out = link::Linkclosed();
        break;
      }
      if (r.kind == CommandResult::Kind::Finish) break;
      if (auto st = link->send(r); !st.ok()) {
        *out = st;
        break;
      }
    }
    write_rx.reset();
  });
  // Commands go through a queue of their own to a feeder thread, so that a
  // command arriving while a dialog waits (a clean-up step after another
  // host failed) never holds up the dialog's answer behind it.
  struct Pending {
    std::mutex mu;  // guards items and done
    std::condition_variable cv;
    std::deque<Command> items;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>();
  auto feed_outcome = std::make_shared<qv::Status>();
  w.feed_outcome = feed_outcome;
  w.feed_thread = std::thread([pending, read_cmd_tx, read_res_tx, out = feed_outcome]() mutable {
    pthread_setname_np(pthread_self(), "ssh feed");
    for (;;) {
      Command c;
      {
        std::unique_lock<std::mutex> l(pending->mu);
        pending->cv.wait(l, [&] { return !pending->items.empty() || pending->done; });
        if (pending->items.empty()) break;
        c = std::move(pending->items.front());
        pending->items.pop_front();
      }
      bool finish = c.kind == Command::Kind::Finish;
      if (!(*read_cmd_tx)->send(std::move(c)) || (finish && !(*read_res_tx)->send(CommandResult{}))) {
        *out = link::Linkclosed();
        break;
      }
      if (finish) break;
    }
    read_cmd_tx.reset();
    read_res_tx.reset();
  });
  w.read_thread = std::thread([link, pending, read_act_tx, out = w.read_outcome]() mutable {
    pthread_setname_np(pthread_self(), "ssh read");
    for (;;) {
      auto c = link->recv();
      if (!c.ok()) {
        *out = c.status();
        break;
      }
      QVPKG_LOG(logger::Level::Trace, kTarget, "got command from ssh '{}'", DebugForm(*c));
      if (c->kind == Command::Kind::UserAction) {
        if (!(*read_act_tx)->send(c->action)) {
          *out = link::Linkclosed();
          break;
        }
        continue;
      }
      bool finish = c->kind == Command::Kind::Finish;
      {
        std::lock_guard<std::mutex> l(pending->mu);
        pending->items.push_back(std::move(*c));
      }
      pending->cv.notify_all();
      if (finish) break;
    }
    {
      std::lock_guard<std::mutex> l(pending->mu);
      pending->done = true;
    }
    pending->cv.notify_all();
    read_act_tx.reset();
  });
  return w;
}

CommandResult StepFailure(const std::string& text) {
  CommandResult r;
  r.kind = CommandResult::Kind::ResultMessageText;
  r.message = CommandResultMessage::Err(text);
  return r;
}

qv::Status serve_worker(WorkerLink& link, const qv::Status& setup, const WorkerSteps& steps) {
  auto answer = [&](CommandResult r) -> qv::Status {
    if (!(*link.result_queue)->send(std::move(r))) return link::Linkclosed();
    return qv::Status();
  };
  for (;;) {
    Command c;
    if ((*link.command_queue)->recv(c) != tui::Rendezvous<Command>::RecvStatus::kOk) return link::Linkclosed();
    QVPKG_INFO(kTarget, "starting to execute {}", DisplayForm(c));
    if (c.kind == Command::Kind::Finish) return remote_worker_cleanup(std::move(link));
    if (c.kind == Command::Kind::UserAction) continue;
    if (!setup.ok()) {
      QV_RETURN_IF_ERROR(answer(StepFailure(qvpkg::DebugForm(setup))));
      continue;
    }
    if (steps.is_unblock(c)) {
      QV_RETURN_IF_ERROR(steps.unblock(c));
      continue;
    }
    if (!steps.is_start(c)) {
      QVPKG_ERROR(kTarget, "internal error: entered unreachable code");
      std::abort();
    }
    QV_RETURN_IF_ERROR(answer(steps.execute(c)));
  }
}

qv::Status remote_worker_cleanup(WorkerLink w) {
  w.write_thread.join();
  w.read_thread.join();
  w.feed_thread.join();
  qv::Status first = !w.write_outcome->ok() ? *w.write_outcome
                     : !w.read_outcome->ok() ? *w.read_outcome
                                             : *w.feed_outcome;
  if (first.ok()) return qv::Status();
  std::string text = "Unhandled error from remote: " + link::LinkErrorDebug(first);
  CommandResult r;
  r.kind = CommandResult::Kind::TuiMessage;
  r.ui = tui::PromptShow{{tui::TuiText{text, tui::TuiTextStyle::Red}}, std::nullopt, 0, 0, 0};
  (void)(*w.result_queue)->send(std::move(r));
  return Chain(kErrLink, text, first);
}

}  // namespace qvpkg::cluster::command
